"""The `zavmir-native` command line over the `zavmir_native` extension: a memory store of texts
(`MemoryStore`: embed, store, recall, forget), its demo, inspection and benchmarks."""

from __future__ import annotations

from typing import Any

__all__ = ["MemoryStore", "Hit"]


def __getattr__(name: str) -> Any:
    # Imported on first use: `python -m zavmir_native_cli --help` loads neither NumPy nor the extension.
    if name in __all__:
        from . import memory

        return getattr(memory, name)
    raise AttributeError(name)
