"""zavmir_native.hd.project: bit-exact against a float32 reference that accumulates in the
same order, its input checks, the built-in matrix and the ZAVMIR_HDC_FIXTURES override."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import test_hd_oracle as ref
import zavmir_native.hd as hd

LOCKED_DIGEST = "6e874e5b7c1252be2a3b769a1ca0cab863846bc91e2c323c09ef9f39c41e51e1"


@pytest.fixture(scope="module")
def matrix_bytes():
    return ref.matrix_bytes()


@pytest.fixture(scope="module")
def matrix(matrix_bytes):
    return np.frombuffer(matrix_bytes, dtype="<f4").reshape(384, 10000)


def embeddings():
    rng = np.random.default_rng(99)
    unit = rng.standard_normal(384).astype(np.float32)
    unit /= np.linalg.norm(unit)
    sparse = np.zeros(384, dtype=np.float32)
    sparse[[0, 17, 383]] = [1.5, -2.0, 1e-3]
    tiny = (rng.standard_normal(384) * 1e-42).astype(np.float32)  # subnormal products
    huge = (rng.standard_normal(384) * 1e38).astype(np.float32)  # overflow to inf and NaN
    return {"unit": unit, "sparse": sparse, "tiny": tiny, "huge": huge,
            "integers": rng.integers(-3, 4, 384).astype(np.float32)}


def test_generator_reproduces_the_locked_matrix(matrix_bytes, matrix):
    import hashlib

    assert len(matrix_bytes) == 15_360_000
    assert hashlib.sha256(matrix_bytes).hexdigest() == LOCKED_DIGEST
    assert abs(float(matrix.mean())) < 0.01 and abs(float(matrix.std()) - 1) < 0.01
    assert float(np.abs(matrix).max()) < 5.1


@pytest.mark.parametrize("name", list(embeddings()))
def test_project_is_bit_exact_against_float32_reference(matrix, name):
    emb = embeddings()[name]
    got = hd.project(emb)
    assert isinstance(got, bytes) and len(got) == 1250
    assert got == ref.project(matrix, emb)


def test_zero_embedding_sets_every_bit():
    assert hd.project(np.zeros(384, dtype=np.float32)) == b"\xff" * 1250
    assert hd.project(np.full(384, -0.0, dtype=np.float32)) == b"\xff" * 1250


def test_negation_complements_every_bit_with_a_nonzero_accumulator(matrix):
    emb = embeddings()["integers"]
    acc = ref.project_accumulators(matrix, emb)
    a = np.unpackbits(np.frombuffer(hd.project(emb), np.uint8))
    b = np.unpackbits(np.frombuffer(hd.project(-emb), np.uint8))
    nonzero = acc != 0
    assert np.all(a[nonzero] != b[nonzero])
    assert np.all(a[~nonzero] == 1) and np.all(b[~nonzero] == 1)


@pytest.mark.parametrize("n", [0, 1, 383, 385, 768])
def test_wrong_length_names_384(n):
    with pytest.raises(ValueError, match=rf"^length mismatch: expected 384, got {n}$"):
        hd.project(np.ones(n, dtype=np.float32))


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_input(bad):
    emb = np.ones(384, dtype=np.float32)
    emb[200] = bad
    with pytest.raises(ValueError, match=r"^input contains a non-finite value$"):
        hd.project(emb)


@pytest.mark.parametrize("arg", [
    np.ones(384, dtype=np.float64),
    np.ones((1, 384), dtype=np.float32),
    np.ones(768, dtype=np.float32)[::2],
    [0.0] * 384,
    b"\x00" * 1536,
])
def test_array_conversion_refuses_other_types(arg):
    with pytest.raises(TypeError):
        hd.project(arg)


def test_keyword_and_readonly_array():
    emb = embeddings()["unit"].copy()
    emb.flags.writeable = False
    assert hd.project(emb=emb) == hd.project(emb.copy())


# ---- first load, in fresh processes ----------------------------------------------------

CHILD = """
import json, sys, threading
import numpy as np
import zavmir_native.hd as hd

emb = np.random.default_rng(5).standard_normal(384).astype(np.float32)
outcomes = []
for _ in range(3):
    try:
        outcomes.append(["ok", hd.project(emb).hex()])
    except BaseException as e:
        outcomes.append([type(e).__name__, str(e), isinstance(e, Exception)])
print(json.dumps(outcomes))
"""


def run_child(fixtures=None, code=CHILD):
    env = dict(os.environ)
    env.pop("ZAVMIR_HDC_FIXTURES", None)
    if fixtures is not None:
        env["ZAVMIR_HDC_FIXTURES"] = str(fixtures)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def plain_outcome():
    return run_child()


def test_plain_process_projects(plain_outcome, matrix):
    emb = np.random.default_rng(5).standard_normal(384).astype(np.float32)
    assert plain_outcome == [["ok", ref.project(matrix, emb).hex()]] * 3


def test_override_directory_without_file_is_ignored(tmp_path, plain_outcome):
    assert run_child(tmp_path) == plain_outcome
    assert run_child(tmp_path / "missing") == plain_outcome
    (tmp_path / "projection.bin").mkdir()  # unreadable as a file: no override
    assert run_child(tmp_path) == plain_outcome


def test_override_with_the_same_matrix_is_used(tmp_path, plain_outcome, matrix_bytes):
    (tmp_path / "projection.bin").write_bytes(matrix_bytes)
    assert run_child(tmp_path) == plain_outcome


@pytest.mark.parametrize("change,message", [
    ("flip", "projection matrix hash drifted from the locked value"),
    ("short", "projection matrix length is not 15360000 bytes"),
    ("long", "projection matrix length is not 15360000 bytes"),
    ("empty", "projection matrix length is not 15360000 bytes"),
])
def test_override_with_other_content_faults_on_every_call(tmp_path, matrix_bytes, change,
                                                          message):
    data = {"flip": matrix_bytes[:100] + bytes([matrix_bytes[100] ^ 1]) + matrix_bytes[101:],
            "short": matrix_bytes[:-4],
            "long": matrix_bytes + b"\0",
            "empty": b""}[change]
    (tmp_path / "projection.bin").write_bytes(data)
    outcomes = run_child(tmp_path)
    assert len(outcomes) == 3
    for kind, text, is_exception in outcomes:
        assert kind == "InternalFault" and message in text and is_exception is False


def test_concurrent_first_callers_share_one_load(plain_outcome):
    code = CHILD.replace("outcomes = []", """
barrier = threading.Barrier(8)
results = []
def first_call():
    barrier.wait()
    results.append(hd.project(emb).hex())
threads = [threading.Thread(target=first_call) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert len(set(results)) == 1 and len(results) == 8, results
outcomes = []""")
    assert run_child(code=code) == plain_outcome
