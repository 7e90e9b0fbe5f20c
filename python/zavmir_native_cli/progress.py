"""Progress bars (tqdm) on standard error, with rates."""

from __future__ import annotations

from typing import Any

from tqdm import tqdm


def bar(total: int | None, desc: str, unit: str, initial: int = 0, disable: bool = False) -> Any:
    return tqdm(total=total, desc=desc, unit=unit, initial=initial, dynamic_ncols=True,
                smoothing=0.1, mininterval=0.5, disable=disable)
