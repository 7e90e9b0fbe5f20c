import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

# The stand-in of the host's zavmir.errors (python/zavmir-errors-standin): scripts/setup.sh
# installs it; a checkout that has not is given it here, for this process and its children.
try:
    import zavmir.errors  # noqa: F401
except ImportError:
    _STANDIN = str(pathlib.Path(__file__).resolve().parents[1] / "python" / "zavmir-errors-standin")
    sys.path.insert(0, _STANDIN)
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (_STANDIN, os.environ.get("PYTHONPATH")) if p)


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter; returns the completed process (text mode)."""

    def run(code: str, check: bool = True) -> subprocess.CompletedProcess:
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=120)
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run
