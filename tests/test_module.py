"""The module shell: one import, six registered submodules, the internal-fault boundary."""

import json

SUBMODULES = ["embed", "graph", "vec", "hd", "store", "engine"]


def test_dotted_import_registers_every_submodule(run_python):
    out = run_python("""
        import json, sys
        import zavmir_native.engine as e
        import zavmir_native as z
        print(json.dumps({
            "same": sys.modules["zavmir_native.engine"] is z.engine is e,
            "all": z.__all__,
            "doc": z.__doc__,
            "names": [getattr(z, s).__name__ for s in z.__all__],
            "registered": [sys.modules["zavmir_native." + s] is getattr(z, s) for s in z.__all__],
            "subdocs": [getattr(z, s).__doc__ for s in z.__all__],
            "own": sorted(k for k in vars(z) if not k.startswith("__")),
        }))
    """).stdout
    got = json.loads(out)
    assert got["same"] is True
    assert got["all"] == SUBMODULES
    assert got["doc"] == ""
    assert got["names"] == [f"zavmir_native.{s}" for s in SUBMODULES]
    assert all(got["registered"])
    assert got["subdocs"] == [None] * 6
    assert got["own"] == sorted(SUBMODULES)


def test_graph_lists_its_kernels_in_all_and_no_test_entry_point():
    import zavmir_native

    graph = zavmir_native.graph
    assert graph.__all__[0] == "betweenness_centrality"
    assert all(callable(getattr(graph, name)) for name in graph.__all__)
    assert graph.betweenness_centrality.__module__ == "zavmir_native.graph"
    assert not hasattr(graph, "answer")


def test_reimport_after_removal_keeps_the_same_submodules(run_python):
    run_python("""
        import sys, zavmir_native as z1
        engine = z1.engine
        for name in [n for n in sys.modules if n.startswith("zavmir_native")]:
            del sys.modules[name]
        import zavmir_native as z2
        assert z2.engine is engine and z2.__all__ == z1.__all__
    """)


def test_import_opens_no_file_and_starts_no_thread(run_python):
    run_python("""
        import os, threading
        before = set(os.listdir("/proc/self/fd"))
        import zavmir_native
        after = set(os.listdir("/proc/self/fd"))
        assert threading.active_count() == 1
        assert len(os.listdir("/proc/self/task")) == 1, os.listdir("/proc/self/task")
        assert after - before <= set(), after - before
    """)


def test_missing_host_errors_module_fails_import_with_internal_fault(run_python):
    out = run_python("""
        import sys
        sys.modules["zavmir"] = None  # hide the host package
        try:
            import zavmir_native
        except Exception as e:
            print("Exception subclass:", type(e))
        except BaseException as e:
            print(type(e).__name__, "|", e)
            print(BaseException in type(e).__mro__, Exception not in type(e).__mro__)
            print("zavmir_native" in sys.modules, "zavmir_native.engine" in sys.modules)
    """).stdout.splitlines()
    name, message = out[0].split(" | ", 1)
    assert name == "InternalFault"
    assert message.startswith("failed to import exception zavmir.errors.OperationalError: ")
    assert "zavmir.errors" in message[len("failed to import exception zavmir.errors.OperationalError: "):]
    assert out[1] == "True True"
    assert out[2] == "False False"


def test_engine_fence_error_derives_from_host_operational_error():
    import zavmir.errors
    import zavmir_native

    cls = zavmir_native.engine.SnapshotFenceError
    assert issubclass(cls, zavmir.errors.OperationalError)
    assert f"{cls.__module__}.{cls.__name__}" == "zavmir_native.engine.SnapshotFenceError"


def test_subinterpreter_import_does_not_crash(run_python):
    # A second interpreter must get ImportError or a working shared module, never a crash.
    run_python("""
        import zavmir_native
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            raise SystemExit(0)
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import zavmir_native")
        except Exception as e:
            assert "ImportError" in str(e) or "sub-interpreter" in str(e), e
    """)


def test_shared_object_exports_only_the_init_function():
    import shutil
    import subprocess

    import pytest
    import zavmir_native

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", zavmir_native.__file__],
                         capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_zavmir_native"]


def test_exit_while_a_daemon_thread_holds_native_objects_is_quiet(run_python, tmp_path):
    # The daemon thread's frame is never unwound, so its objects outlive the interpreter; that
    # is no leak and must print nothing.
    proc = run_python(f"""
        import threading
        import numpy as np
        from zavmir_native.engine import Connection
        from zavmir_native.store import Store
        from zavmir_native.vec import ExactIndex

        ready = threading.Event()

        def hold():
            conn = Connection.open({str(tmp_path / "e.db")!r})
            conn.execute("CREATE TABLE t (a INTEGER)")
            cur = conn.execute("SELECT * FROM t")
            store = Store.open({str(tmp_path / "s.db")!r})
            index = ExactIndex(4, 1)
            index.add_items(np.ones(4, np.float32), [1])
            ready.set()
            threading.Event().wait()

        threading.Thread(target=hold, daemon=True).start()
        assert ready.wait(60)
        print("exiting")
    """)
    assert proc.stdout == "exiting\n"
    assert proc.stderr == ""
