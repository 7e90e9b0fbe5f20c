"""Cost of one Python-to-native call, the floor under every API of the module: the cheapest
existing call, `hd.bsc_hamming` of two empty byte strings (two argument conversions, no work)."""

import functools

from benchmarks.harness import Case


def _python_hamming(a, b):
    return 0.0


def cases() -> list[Case]:
    from zavmir_native import hd

    # Every callable is a zero-argument partial called directly, so the timing is the call itself.
    return [
        Case("hd.bsc_hamming(b'', b'')", functools.partial(hd.bsc_hamming, b"", b""),
             {"builtin max(b'', b'')": functools.partial(max, b"", b""),
              "python def": functools.partial(_python_hamming, b"", b"")}),
    ]
