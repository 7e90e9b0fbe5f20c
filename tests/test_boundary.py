"""The Python boundary shared by every library: GIL release at interpreter exit, a retried
import, type names, and a wheel that installs the extension module only."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import zavmir_native

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "libs" / "zavmir_embed_core" / "tools"))
import model_cache  # noqa: E402

# A daemon thread loops on one call that releases the GIL while the main thread returns:
# the interpreter must exit with status 0 whether the thread is inside the call or taking
# the GIL back when finalization begins.
DAEMON_CALLS = {
    "hd.fhrr_bundle": (
        "import zavmir_native.hd as hd\nhvs = [bytes(range(256)) * 39 + bytes(16)] * 64",
        "hd.fhrr_bundle(hvs)",
    ),
    "vec.ExactIndex.knn_query": (
        "import numpy as np\nimport zavmir_native.vec as vec\n"
        "ix = vec.ExactIndex(64, 4096)\n"
        "ix.add_items(np.random.default_rng(1).random((4096, 64), np.float32), list(range(4096)))\n"
        "q = np.ones(64, np.float32)",
        "ix.knn_query(q, 10)",
    ),
    "graph.connected_components": (
        "import numpy as np\nimport zavmir_native.graph as graph\n"
        "n = 20000\nindptr = np.arange(n + 1, dtype=np.int64)\n"
        "indices = np.roll(np.arange(n, dtype=np.int64), 1)",
        "graph.connected_components(indptr, indices, n)",
    ),
}


def daemon_program(setup: str, call: str) -> str:
    return "\n".join([
        "import threading, time",
        setup,
        "started = threading.Event()",
        "def loop():",
        "    while True:",
        f"        {call}",
        "        started.set()",
        "threading.Thread(target=loop, daemon=True).start()",
        "started.wait(60)",
        "time.sleep(0.2)",
    ])


def run_daemon_program(setup: str, call: str, env: dict[str, str] | None = None) -> None:
    import os

    for _ in range(3):  # the window at exit is wide, but try it more than once
        proc = subprocess.run([sys.executable, "-c", daemon_program(setup, call)],
                              capture_output=True, text=True, timeout=120,
                              env={**os.environ, **(env or {})})
        assert proc.returncode == 0, f"exit status {proc.returncode}:\n{proc.stderr}"


@pytest.mark.parametrize("name", list(DAEMON_CALLS))
def test_exit_while_a_daemon_thread_is_in_a_gil_released_call(name):
    run_daemon_program(*DAEMON_CALLS[name])


def test_exit_while_a_daemon_thread_encodes(tmp_path):
    if not model_cache.available():
        pytest.skip("test model files missing (run fetch_test_model.py)")
    model_cache.write_cache(tmp_path, model_cache.file_contents(model_cache.bge_shaped_weights()))
    run_daemon_program("import zavmir_native.embed as embed\ne = embed.Embedder()",
                       "e.encode('a daemon thread encodes')",
                       env={"HF_HOME": str(tmp_path), "ZAVMIR_EMBED_OFFLINE": "1"})


# The classes of the failed attempt either still exist (the garbage collector has not run)
# or are gone; the retry must work both ways.
@pytest.mark.parametrize("between", ["pass", "gc.collect()"])
def test_import_retried_after_a_failed_first_attempt_gives_a_working_module(run_python, between):
    out = run_python(f"""
        import gc, sys, warnings as w
        gc.disable()
        sys.modules["zavmir"] = None  # no zavmir.errors: the first import fails
        try:
            import zavmir_native
        except BaseException as e:
            print("first:", type(e).__name__)
        del sys.modules["zavmir"]
        {between}
        w.simplefilter("always")
        with w.catch_warnings(record=True) as warnings:
            import zavmir_native
        print("warnings:", [str(x.message) for x in warnings])
        import numpy as np
        from zavmir_native import embed, engine, graph, hd, store, vec
        ix = vec.ExactIndex(2, 4)
        ix.add_items(np.ones((1, 2), np.float32), [7])
        print("vec:", ix.get_ids_list(), type(ix) is vec.ExactIndex, vec.__all__)
        print("store:", store.Store.__name__, store.__all__)
        print("embed:", embed.Embedder.__name__, embed.__all__)
        print("graph:", graph.is_connected(np.array([0, 1, 2]), np.array([1, 0]), 2),
              len(graph.__all__), "hd:", len(hd.__all__))
        print("engine:", engine.SnapshotFenceError.__name__)
    """).stdout.splitlines()
    assert out == [
        "first: InternalFault",
        "warnings: []",
        "vec: [7] True ['ExactIndex']",
        "store: Store ['Store']",
        "embed: Embedder ['Embedder']",
        "graph: True 8 hd: 16",
        "engine: SnapshotFenceError",
    ]


def test_exact_index_type_name_carries_no_module():
    ExactIndex = zavmir_native.vec.ExactIndex
    ix = ExactIndex(2, 1)
    assert repr(ExactIndex) == "<class 'ExactIndex'>"
    assert repr(ix).startswith("<ExactIndex object at ")
    # The other classes keep their submodule in the type name.
    assert repr(zavmir_native.store.Store) == "<class 'zavmir_native.store.Store'>"
    assert repr(zavmir_native.embed.Embedder) == "<class 'zavmir_native.embed.Embedder'>"


def test_wheel_installs_no_zavmir_package(tmp_path):
    # Reuses the build folder that scripts/setup.sh filled (build/<wheel tag>).
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot create a virtual environment: {made.stderr.strip()}")
    wheels = tmp_path / "wheels"
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                    "-w", str(wheels), str(ROOT)], check=True, timeout=1800)
    (wheel,) = wheels.glob("zavmir_native-*.whl")
    top_level = {name.split("/")[0] for name in zipfile.ZipFile(wheel).namelist()}
    assert not any(t == "zavmir" or t.startswith("zavmir.") for t in top_level), top_level

    python = venv / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q",
                    "--no-deps", "--no-index", str(wheel)], check=True, timeout=300)
    listing = subprocess.run(
        [str(python), "-c", "import os, sysconfig; print(*sorted(os.listdir(sysconfig.get_paths()['purelib'])))"],
        capture_output=True, text=True, check=True).stdout.split()
    assert any(n.startswith("zavmir_native") and n.endswith(".so") for n in listing), listing
    assert not any(n == "zavmir" or n.startswith("zavmir.") or n.startswith("zavmir-") for n in listing), listing


class RaisingIndex:
    def __index__(self):
        raise ValueError("index refused")


class Seven:
    def __index__(self):
        return 7


def _index(dim=3):
    return zavmir_native.vec.ExactIndex(dim, 4)


# Integer arguments of every library go through one conversion with one set of messages.
INT_ARGUMENTS = [
    (lambda: zavmir_native.vec.ExactIndex(-1, 0), OverflowError,
     "ExactIndex() argument 'dim' must be non-negative, got -1"),
    (lambda: _index().knn_query(np.zeros(3, np.float32), "3"), TypeError,
     "knn_query() argument 'k' must be a non-negative int, not str"),
    (lambda: _index().mark_deleted(2**64), OverflowError,
     "mark_deleted() argument 'label' is too large: 18446744073709551616"),
    (lambda: _index().add_items(np.zeros((2, 3), np.float32), [1, -2**63 - 1]), OverflowError,
     "add_items() argument 'labels' item 1 is too small: -9223372036854775809"),
    (lambda: zavmir_native.hd.bsc_permute(b"a", 1.5), TypeError,
     "bsc_permute() argument 'shift' must be an int, not float"),
    (lambda: zavmir_native.hd.sparse_bind([1, 70000], []), OverflowError,
     "sparse_bind() argument 'a' item 1 is too large: 70000"),
    (lambda: zavmir_native.graph.gnm_random_graph(5, RaisingIndex(), 1), ValueError,
     "index refused"),
]


@pytest.mark.parametrize("call, error, message", INT_ARGUMENTS)
def test_integer_arguments_share_one_conversion(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


def test_integer_arguments_accept_index_objects():
    ix = _index()
    ix.add_items(np.ones((1, 3), np.float32), [Seven()])
    assert ix.get_ids_list() == [7]
    assert zavmir_native.graph.gnm_random_graph(Seven(), 0, True) == ([], [])
