#!/usr/bin/env python3
"""Writes the fixed projection matrix: 384 x 10000 standard-normal float32, little-endian,
row-major (15,360,000 bytes).

The values come from NumPy's PCG64 generator with a fixed seed, drawn in float64 and
rounded to float32, so every build produces the same bytes. With --sha256 the digest of
the output is checked and the build stops if it differs (a NumPy that changed its
normal stream must not silently ship a different matrix).

    python3 gen_projection.py OUT [--sha256 HEX]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import sys

ROWS = 384
COLS = 10000
SEED = 0x5A564D4952  # fixed forever: changing it changes every hypervector


def matrix_bytes() -> bytes:
    import numpy as np

    rng = np.random.Generator(np.random.PCG64(SEED))
    values = rng.standard_normal(ROWS * COLS).astype("<f4")
    return values.tobytes()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--sha256", help="expected lowercase hex digest of the output")
    args = parser.parse_args()
    data = matrix_bytes()
    digest = hashlib.sha256(data).hexdigest()
    if args.sha256 and digest != args.sha256.lower():
        print(f"projection matrix digest {digest} differs from the locked {args.sha256}",
              file=sys.stderr)
        return 1
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
