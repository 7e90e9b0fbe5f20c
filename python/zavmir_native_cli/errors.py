"""The one error the command reports as a plain message (no traceback) and an exit code."""

from __future__ import annotations


class CliError(Exception):
    """A failure the user can act on; `str()` is the whole message."""

    def __init__(self, message: str, exit_code: int = 1):
        super().__init__(message)
        self.exit_code = exit_code
