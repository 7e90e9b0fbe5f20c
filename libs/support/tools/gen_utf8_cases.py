"""Writes utf8_cases.txt: random byte strings and Python's bytes.decode("utf-8", "replace")
of each, re-encoded, as two hex columns. The bytes favour the boundaries of the UTF-8
ranges (lead bytes, continuation limits, surrogate and overlong leads), so that every
ill-formed shape appears many times. Run: python3 gen_utf8_cases.py > ../tests/utf8_cases.txt
"""

import random

EDGES = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
         0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF]


def random_bytes(rng: random.Random) -> bytes:
    n = rng.randint(0, 9)
    return bytes(rng.choice(EDGES) if rng.random() < 0.7 else rng.randrange(256)
                 for _ in range(n))


def main() -> None:
    rng = random.Random(20261212)
    for _ in range(2000):
        raw = random_bytes(rng)
        fixed = raw.decode("utf-8", "replace").encode("utf-8")
        print(raw.hex() or "-", fixed.hex() or "-")


if __name__ == "__main__":
    main()
