"""zavmir_native.vec.ExactIndex: results bit-identical to a NumPy model of the index, the
method surface and its errors, the index file, threads."""

import os
import struct
import threading
import time
import zlib

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from zavmir_native.vec import ExactIndex

F32 = np.float32


# ---- the NumPy model: float32 products, then a sequential float32 running sum

def seq_sum(prods):
    """Row sums accumulated left to right in float32 (cumsum is sequential)."""
    if prods.shape[1] == 0:
        return np.zeros(prods.shape[0], F32)
    return np.cumsum(prods, axis=1, dtype=F32)[:, -1]


def normalise(rows):
    rows = np.asarray(rows, F32).reshape(len(rows), -1)
    with np.errstate(all="ignore"):
        s = seq_sum(rows * rows)
        out = np.zeros_like(rows)
        ok = s > 0
        out[ok] = rows[ok] / np.sqrt(s[ok])[:, None]
    return out


class Model:
    """The index in plain NumPy: slots, labels, flags, stored normalised vectors."""

    def __init__(self, dim):
        self.dim = dim
        self.store = np.zeros((16, dim), F32)
        self.labels = []
        self.deleted = []
        self.slot = {}

    @property
    def vectors(self):
        return self.store[:len(self.labels)]

    def add(self, rows, labels):
        rows = normalise(rows)
        for row, label in zip(rows, labels):
            if label not in self.slot:
                self.slot[label] = len(self.labels)
                self.labels.append(label)
                self.deleted.append(False)
                if len(self.labels) > len(self.store):
                    self.store = np.vstack([self.store, np.zeros_like(self.store)])
            s = self.slot[label]
            self.store[s] = row
            self.deleted[s] = False

    def query(self, q, k):
        qn = normalise(np.asarray(q, F32).reshape(1, -1))[0]
        with np.errstate(all="ignore"):
            dist = F32(1) - seq_sum(self.vectors * qn)
        live = np.flatnonzero(~np.array(self.deleted, bool))
        order = live[np.argsort(dist[live], kind="stable")][:k]  # NaN sorts last
        return np.array(self.labels, np.int64)[order], dist[order]


def assert_same_result(got, want):
    labels, dists = got
    want_labels, want_dists = want
    assert labels.dtype == np.int64 and dists.dtype == F32
    assert labels.shape == dists.shape == (1, len(want_labels))
    np.testing.assert_array_equal(labels[0], want_labels)
    nan = np.isnan(want_dists)
    np.testing.assert_array_equal(np.isnan(dists[0]), nan)
    np.testing.assert_array_equal(dists[0][~nan].view(np.uint32), want_dists[~nan].view(np.uint32))


def awkward_rows(rng, n, dim):
    """Random rows, some replaced by zeros, NaN, infinities, huge, tiny and denormal values."""
    rows = rng.standard_normal((n, dim)).astype(F32)
    specials = [0.0, -0.0, np.nan, np.inf, -np.inf, 1e30, -1e30, 1e-30, 1e-45, 3e38]
    mask = rng.random((n, dim)) < 0.03
    rows[mask] = rng.choice(np.array(specials, F32), size=int(mask.sum()))
    rows[1] = 0.0
    rows[2] = 1e30
    rows[3] = 1e-30
    rows[4, :] = 1e-20
    return rows


@pytest.mark.parametrize("n,dim", [(50, 5), (300, 384), (40_000, 24)])
def test_search_matches_model_bit_for_bit(n, dim):
    rng = np.random.default_rng(n + dim)
    rows = awkward_rows(rng, n, dim)
    # Equal vectors give equal distances across chunk boundaries (8192 slots).
    for s in [7, n // 3, n // 2, n - 1]:
        rows[s] = rows[10]
    with np.errstate(all="ignore"):
        rows[n // 4] = -rows[10] * 3
    labels = list(rng.permutation(np.arange(-n, n))[:n] * 1000)
    ix, model = ExactIndex(dim, 16), Model(dim)
    half = n // 2
    ix.add_items(rows[:half], labels[:half])
    ix.add_items(rows[half:], np.array(labels[half:], np.int64))
    model.add(rows, labels)
    for s in range(0, n, 9):
        ix.mark_deleted(labels[s])
        model.deleted[s] = True
    queries = [rows[10], rows[11], rows[1], rows[2], rows[5] * 1e-25,
               np.full(dim, np.nan, F32), rng.standard_normal(dim).astype(F32)]
    for q in queries:
        for k in [0, 1, 10, 100, n + 1]:
            assert_same_result(ix.knn_query(q, k), model.query(q, k))
    np.testing.assert_array_equal(np.array(ix.get_items(labels[:50]), F32).view(np.uint32),
                                  model.vectors[:50].view(np.uint32))


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_any_sequence_of_operations_matches_model(data):
    dim = data.draw(st.integers(1, 20))
    ix, model = ExactIndex(dim, data.draw(st.integers(0, 5))), Model(dim)
    values = st.sampled_from([0.0, 1.0, -1.0, 0.5, 2.0, 1e-30, 1e30, np.inf, np.nan, 3.0])
    for _ in range(data.draw(st.integers(1, 8))):
        op = data.draw(st.sampled_from(["add", "add", "mark", "unmark", "query"]))
        if op == "add":
            m = data.draw(st.integers(1, 6))
            rows = np.array(data.draw(st.lists(values, min_size=m * dim, max_size=m * dim)),
                            F32).reshape(m, dim)
            labels = data.draw(st.lists(st.integers(-3, 8), min_size=m, max_size=m))
            ix.add_items(rows, labels)
            model.add(rows, labels)
        elif op in ("mark", "unmark") and model.labels:
            label = data.draw(st.sampled_from(model.labels))
            s = model.slot[label]
            if model.deleted[s] == (op == "mark"):
                with pytest.raises(RuntimeError):
                    getattr(ix, op + "_deleted")(label)
            else:
                getattr(ix, op + "_deleted")(label)
                model.deleted[s] = op == "mark"
        elif op == "query":
            q = np.array(data.draw(st.lists(values, min_size=dim, max_size=dim)), F32)
            k = data.draw(st.integers(0, 12))
            assert_same_result(ix.knn_query(q, k), model.query(q, k))
    assert ix.get_ids_list() == model.labels
    assert ix.get_current_count() == len(model.labels)


# ---- the method surface

def test_replace_growth_deletion_and_ties():
    ix = ExactIndex(2, 10)
    assert ix.get_max_elements() == 10
    ix.add_items(np.array([[1, 0]] * 10, F32), list(range(10)))
    ix.add_items(np.array([0, 1], F32), [10])
    assert ix.get_max_elements() == 16  # the eleventh label grows the capacity
    labels, dists = ix.knn_query(np.array([1, 0], F32), 3)
    assert labels.tolist() == [[0, 1, 2]] and dists.tolist() == [[0.0, 0.0, 0.0]]

    ix.mark_deleted(0)
    with pytest.raises(RuntimeError, match="^label 0 is already deleted$"):
        ix.mark_deleted(0)
    assert ix.knn_query(np.array([1, 0], F32), 1)[0].tolist() == [[1]]
    assert ix.get_current_count() == 11 and ix.get_ids_list()[0] == 0
    assert ix.get_items([0]) == [[1.0, 0.0]]

    ix.add_items(np.array([[0, 3]], F32), [0])  # replaces and undeletes, same slot
    assert ix.get_current_count() == 11 and ix.get_ids_list() == list(range(11))
    assert ix.get_items([0, 10]) == [[0.0, 1.0], [0.0, 1.0]]
    assert ix.knn_query(np.array([0, 1], F32), 5)[0].tolist() == [[0, 10, 1, 2, 3]]
    with pytest.raises(RuntimeError, match="^label 1 is not deleted$"):
        ix.unmark_deleted(1)

    labels, dists = ix.knn_query(np.array([[1, 1]], F32), 100)
    assert labels.shape == dists.shape == (1, 11)
    empty = ix.knn_query(np.array([1, 1], F32), 0)
    assert empty[0].shape == empty[1].shape == (1, 0)
    assert (ExactIndex(3, 0).knn_query(np.zeros(3, F32), 5)[0].shape) == (1, 0)


def test_zero_query_is_at_distance_one_from_everything():
    ix = ExactIndex(3, 4)
    ix.add_items(np.array([[1, 2, 3], [0, 0, 0], [-1, 0, 0]], F32), [5, 6, 7])
    labels, dists = ix.knn_query(np.zeros(3, F32), 3)
    assert labels.tolist() == [[5, 6, 7]] and dists.tolist() == [[1.0, 1.0, 1.0]]


def test_labels_take_the_whole_int64_range_and_several_forms():
    ix = ExactIndex(2, 0)
    extremes = [-(2**63), 2**63 - 1, -1, 0]
    ix.add_items(np.eye(2, dtype=F32)[[0, 1, 0, 1]], extremes)
    ix.add_items(np.ones((2, 2), F32), np.array([7, 8], np.int32))
    ix.add_items(np.ones((2, 2), F32), (np.int64(9), True))
    assert ix.get_ids_list() == extremes + [7, 8, 9, 1]
    ix.mark_deleted(-(2**63))
    ix.unmark_deleted(np.int64(-(2**63)))


def test_read_only_arrays_are_accepted():
    rows = np.frombuffer(np.arange(6, dtype=F32).tobytes(), F32).reshape(2, 3)
    assert not rows.flags.writeable
    ix = ExactIndex(3, 0)
    ix.add_items(rows, [1, 2])
    assert ix.knn_query(rows[1], 1)[0].tolist() == [[2]]


def test_memory_layouts_give_the_same_result():
    rng = np.random.default_rng(1)
    base = rng.standard_normal((40, 9)).astype(F32)
    forms = [base, np.asfortranarray(base), base.T.copy().T, np.repeat(base, 2, axis=1)[:, ::2],
             np.ascontiguousarray(base[::-1])[::-1]]
    q = rng.standard_normal(9).astype(F32)
    results = []
    for form in forms:
        ix = ExactIndex(9, 0)
        ix.add_items(form, list(range(40)))
        results.append(ix.knn_query(q[::1], 40))
        assert_same_result(ix.knn_query(np.repeat(q, 3)[::3], 40), (results[0][0][0], results[0][1][0]))
    for labels, dists in results:
        assert labels.tolist() == results[0][0].tolist()
        assert dists.tobytes() == results[0][1].tobytes()


ERRORS = [
    ("add 3-D", lambda ix: ix.add_items(np.zeros((1, 1, 3), F32), [1]),
     ValueError, "expected 1-D or 2-D vector array, got 3-D"),
    ("add 0-D", lambda ix: ix.add_items(np.zeros((), F32), [1]),
     ValueError, "expected 1-D or 2-D vector array, got 0-D"),
    ("add 1-D length", lambda ix: ix.add_items(np.zeros(4, F32), [1]),
     ValueError, "vector length 4 != index dim 3"),
    ("add 2-D columns", lambda ix: ix.add_items(np.zeros((2, 2), F32), [1, 2]),
     ValueError, "vector length 2 != index dim 3"),
    ("add count", lambda ix: ix.add_items(np.zeros((2, 3), F32), [1, 2, 3]),
     ValueError, "2 vectors for 3 labels"),
    ("add float64", lambda ix: ix.add_items(np.zeros((1, 3)), [1]), TypeError, None),
    ("add big-endian", lambda ix: ix.add_items(np.zeros((1, 3), ">f4"), [1]), TypeError, None),
    ("add list", lambda ix: ix.add_items([[0.0, 0.0, 0.0]], [1]), TypeError, None),
    ("add str labels", lambda ix: ix.add_items(np.zeros((1, 3), F32), "1"), TypeError, None),
    ("add float label", lambda ix: ix.add_items(np.zeros((1, 3), F32), [1.5]), TypeError, None),
    ("add huge label", lambda ix: ix.add_items(np.zeros((1, 3), F32), [2**63]), OverflowError, None),
    ("add uint64 label", lambda ix: ix.add_items(np.zeros((1, 3), F32), np.array([2**64 - 1], np.uint64)),
     OverflowError, None),
    ("query rows", lambda ix: ix.knn_query(np.zeros((2, 3), F32), 1),
     ValueError, "knn_query expects exactly one query vector"),
    ("query no rows", lambda ix: ix.knn_query(np.zeros((0, 3), F32), 1),
     ValueError, "knn_query expects exactly one query vector"),
    ("query length", lambda ix: ix.knn_query(np.zeros(2, F32), 1),
     ValueError, "vector length 2 != index dim 3"),
    ("query negative k", lambda ix: ix.knn_query(np.zeros(3, F32), -1), OverflowError, None),
    ("query float64", lambda ix: ix.knn_query(np.zeros(3), 1), TypeError, None),
    ("mark missing", lambda ix: ix.mark_deleted(-4), RuntimeError, "label -4 not in index"),
    ("unmark missing", lambda ix: ix.unmark_deleted(4), RuntimeError, "label 4 not in index"),
    ("mark huge", lambda ix: ix.mark_deleted(2**64), OverflowError, None),
    ("items missing", lambda ix: ix.get_items([1, 99, 98]), RuntimeError, "label 99 not in index"),
    ("items str", lambda ix: ix.get_items("1"), TypeError, None),
    ("shrink", lambda ix: ix.resize_index(1), ValueError, "cannot shrink below element count 2"),
    ("resize negative", lambda ix: ix.resize_index(-1), OverflowError, None),
    ("new negative dim", lambda ix: ExactIndex(-1, 0), OverflowError, None),
    ("new negative capacity", lambda ix: ExactIndex(3, -1), OverflowError, None),
    ("load negative capacity", lambda ix: ExactIndex.load("x", -1), OverflowError, None),
]


@pytest.mark.parametrize("name,call,exc,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(name, call, exc, message):
    ix = ExactIndex(3, 0)
    ix.add_items(np.ones((2, 3), F32), [1, 2])
    with pytest.raises(exc) as info:
        call(ix)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert ix.get_ids_list() == [1, 2]  # a refused call changes nothing


def test_resize_sets_the_capacity_without_limiting_adds():
    ix = ExactIndex(1, 0)
    ix.resize_index(3)
    ix.add_items(np.ones((5, 1), F32), [1, 2, 3, 4, 5])
    assert ix.get_max_elements() == 8
    ix.resize_index(5)
    assert ix.get_max_elements() == 5
    ix.resize_index(2**62)  # only a bound: nothing is allocated for it
    ix.add_items(np.ones((40, 1), F32), list(range(10, 50)))
    assert ix.get_current_count() == 45 and ix.get_max_elements() == 2**62


@pytest.mark.parametrize("dim", [0, 3, 384])
def test_a_capacity_too_large_to_reserve_is_still_a_valid_bound(dim):
    ix = ExactIndex(dim, 2**63)
    assert ix.get_max_elements() == 2**63
    ix.add_items(np.ones((3, dim), F32), [1, 2, 3])
    assert ix.get_current_count() == 3 and ix.get_max_elements() == 2**63


def test_dim_zero_is_a_degenerate_but_working_index(tmp_path):
    ix = ExactIndex(0, 0)
    ix.add_items(np.zeros((3, 0), F32), [4, 5, 6])
    ix.add_items(np.zeros(0, F32), [7])
    ix.mark_deleted(5)
    labels, dists = ix.knn_query(np.zeros((1, 0), F32), 10)
    assert labels.tolist() == [[4, 6, 7]] and dists.tolist() == [[1.0, 1.0, 1.0]]
    assert ix.get_items([4, 5]) == [[], []]
    ix.save_index(str(tmp_path / "z.bin"))
    back = ExactIndex.load(str(tmp_path / "z.bin"), 0)
    assert back.get_ids_list() == [4, 5, 6, 7]
    assert back.knn_query(np.zeros(0, F32), 10)[0].tolist() == [[4, 6, 7]]


def test_argument_names_are_part_of_the_interface(tmp_path):
    ix = ExactIndex(dim=2, max_elements=1)
    ix.add_items(vecs=np.eye(2, dtype=F32), labels=[1, 2])
    assert ix.knn_query(vec=np.array([1, 0], F32), k=1)[0].tolist() == [[1]]
    ix.mark_deleted(label=1)
    ix.unmark_deleted(label=1)
    ix.resize_index(new_size=7)
    assert ix.get_items(labels=[2]) == [[0.0, 1.0]]
    ix.save_index(path=str(tmp_path / "v"))
    assert ExactIndex.load(path=str(tmp_path / "v"), max_elements=0).get_max_elements() == 2


def test_docstrings_state_the_contracts():
    assert ExactIndex.__doc__ == "Exact cosine index with the ANN-shaped surface the storage layer calls."
    assert "deleted ones included" in ExactIndex.get_current_count.__doc__
    assert "missing" in ExactIndex.get_items.__doc__
    assert "already deleted" in ExactIndex.mark_deleted.__doc__
    assert "not deleted" in ExactIndex.unmark_deleted.__doc__


# ---- the index file

def small_index():
    rng = np.random.default_rng(3)
    ix = ExactIndex(5, 0)
    ix.add_items(awkward_rows(rng, 12, 5), [3 * i - 20 for i in range(12)])
    ix.mark_deleted(-17)
    return ix


def with_crc(body):
    return b"KVECIDX1" + struct.pack("<I", zlib.crc32(body)) + body


def test_save_load_round_trip_bit_for_bit(tmp_path):
    ix = small_index()
    path = tmp_path / "vectors.bin"
    ix.save_index(str(path))
    data = path.read_bytes()
    assert len(data) == 28 + 9 * 12 + 4 * 12 * 5
    assert data[:8] == b"KVECIDX1" and struct.unpack("<I", data[8:12])[0] == zlib.crc32(data[12:])
    assert struct.unpack("<QQ", data[12:28]) == (5, 12)
    assert list(struct.unpack("<12q", data[28:124])) == ix.get_ids_list()
    assert data[124:136] == bytes([0, 1] + [0] * 10)
    assert (path.stat().st_mode & 0o777) == 0o666 & ~current_umask()
    assert not (tmp_path / "vectors.tmp-vecidx").exists()

    back = ExactIndex.load(str(path), 3)
    assert back.get_max_elements() == 12
    assert ExactIndex.load(str(path), 100).get_max_elements() == 100
    assert back.get_ids_list() == ix.get_ids_list()
    labels = ix.get_ids_list()
    assert np.array(back.get_items(labels), F32).tobytes() == np.array(ix.get_items(labels), F32).tobytes()
    with pytest.raises(RuntimeError, match="already deleted"):
        back.mark_deleted(-17)
    q = np.arange(5, dtype=F32)
    for a, b in zip(back.knn_query(q, 12), ix.knn_query(q, 12)):
        assert a.tobytes() == b.tobytes()
    back.save_index(str(tmp_path / "again"))
    assert (tmp_path / "again").read_bytes() == data


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_load_reads_flags_and_duplicate_labels_as_stored(tmp_path):
    body = struct.pack("<QQ", 1, 3) + struct.pack("<3q", 9, 4, 9) + bytes([0, 7, 0])
    body += struct.pack("<3f", 0.5, 2.0, -1.0)  # stored values are not normalised again
    (tmp_path / "f").write_bytes(with_crc(body))
    ix = ExactIndex.load(str(tmp_path / "f"), 0)
    assert ix.get_ids_list() == [9, 4, 9]
    assert ix.get_items([9, 4]) == [[-1.0], [2.0]]  # the later slot wins the label
    ix.unmark_deleted(4)  # any non-zero flag means deleted
    assert ix.knn_query(np.ones(1, F32), 5)[0].tolist() == [[4, 9, 9]]


def test_every_load_error_has_its_message(tmp_path):
    small_index().save_index(str(tmp_path / "good"))
    good = (tmp_path / "good").read_bytes()
    body = good[12:]
    cases = {
        "empty": (b"", "not an exact-vec index file"),
        "twelve bytes": (good[:12], "not an exact-vec index file"),
        "wrong magic": (b"KVECIDX2" + good[8:], "not an exact-vec index file"),
        "short body": (with_crc(body[:15]), "exact-vec index truncated header"),
        "cut after 30": (with_crc(body[:18]), f"exact-vec index length 18 != expected {len(body)}"),
        "one extra byte": (with_crc(body + b"\0"), f"exact-vec index length {len(body) + 1} != expected {len(body)}"),
        "huge claims": (with_crc(struct.pack("<QQ", 2**64 - 1, 2**64 - 1)),
                        f"exact-vec index length 16 != expected {16 + 9 * (2**64 - 1) + 4 * (2**64 - 1)**2}"),
        "wrapping claims": (with_crc(struct.pack("<QQ", 2**62, 2**62) + body[16:]),
                            f"exact-vec index length {len(body)} != expected {16 + 9 * 2**62 + 4 * 2**124}"),
    }
    for name, (data, message) in cases.items():
        (tmp_path / name).write_bytes(data)
        with pytest.raises(RuntimeError) as info:
            ExactIndex.load(str(tmp_path / name), 0)
        assert str(info.value) == message, name
    for offset in range(12, len(good)):
        damaged = bytearray(good)
        damaged[offset] ^= 0x01 << (offset % 8)
        (tmp_path / "flip").write_bytes(damaged)
        with pytest.raises(RuntimeError, match="^exact-vec index CRC mismatch$"):
            ExactIndex.load(str(tmp_path / "flip"), 0)


def test_unreadable_paths_name_the_path_and_the_system_error(tmp_path):
    missing = str(tmp_path / 'no "such" file')
    with pytest.raises(RuntimeError) as info:
        ExactIndex.load(missing, 0)
    quoted = '"' + missing.replace('"', '\\"') + '"'
    assert str(info.value) == f"read {quoted}: No such file or directory (os error 2)"
    with pytest.raises(RuntimeError) as info:
        ExactIndex.load(str(tmp_path), 0)
    assert str(info.value).endswith("Is a directory (os error 21)")
    # An embedded NUL is refused, not used to cut the path short.
    (tmp_path / "a").write_bytes(b"")
    with pytest.raises(RuntimeError) as info:
        ExactIndex.load(str(tmp_path / "a\0b"), 0)
    assert str(info.value) == 'read "' + str(tmp_path) + '/a\\0b": Invalid argument (os error 22)'
    with pytest.raises(OSError) as info:
        small_index().save_index(str(tmp_path / "a\0b"))
    assert info.value.errno == 22 and (tmp_path / "a").read_bytes() == b""


def test_failed_save_leaves_the_old_file_intact(tmp_path):
    ix = small_index()
    path = tmp_path / "vectors.bin"
    ix.save_index(str(path))
    old = path.read_bytes()
    ix.add_items(np.ones(5, F32), [1000])
    (tmp_path / "vectors.tmp-vecidx").mkdir()  # the temporary file cannot be created
    with pytest.raises(IsADirectoryError):
        ix.save_index(str(path))
    assert path.read_bytes() == old
    with pytest.raises(FileNotFoundError):
        ix.save_index(str(tmp_path / "missing" / "v.bin"))
    (tmp_path / "target").mkdir()  # rename onto a directory fails after writing
    (tmp_path / "target" / "keep").write_bytes(b"x")
    with pytest.raises(OSError):
        ix.save_index(str(tmp_path / "target"))
    assert (tmp_path / "target" / "keep").read_bytes() == b"x"
    assert not (tmp_path / "target.tmp-vecidx").exists()


def test_save_replaces_the_extension_for_its_temporary_file(tmp_path):
    ix = small_index()
    (tmp_path / "plain.tmp-vecidx").mkdir()  # blocks the temp file of "plain"
    with pytest.raises(IsADirectoryError):
        ix.save_index(str(tmp_path / "plain"))
    (tmp_path / "v.tar.tmp-vecidx").mkdir()
    with pytest.raises(IsADirectoryError):
        ix.save_index(str(tmp_path / "v.tar.gz"))


# ---- threads

def test_threads_adding_and_querying_agree_with_serial_execution():
    rng = np.random.default_rng(7)
    dim, per_thread, threads = 16, 3000, 4
    rows = rng.standard_normal((threads, per_thread, dim)).astype(F32)
    queries = rng.standard_normal((20, dim)).astype(F32)
    ix = ExactIndex(dim, 0)
    errors = []

    def work(t):
        try:
            for start in range(0, per_thread, 500):
                ix.add_items(rows[t, start:start + 500], list(range(t * per_thread + start, t * per_thread + start + 500)))
                labels, dists = ix.knn_query(queries[t], 5)
                assert labels.shape == (1, 5)
        except BaseException as e:  # reported below
            errors.append(e)

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    assert not errors
    serial = ExactIndex(dim, 0)
    serial.add_items(rows.reshape(-1, dim), list(range(threads * per_thread)))
    assert sorted(ix.get_ids_list()) == serial.get_ids_list()
    for q in queries:
        for a, b in zip(ix.knn_query(q, 10), serial.knn_query(q, 10)):
            assert a.tobytes() == b.tobytes()


def test_search_releases_the_gil():
    rng = np.random.default_rng(0)
    ix = ExactIndex(128, 0)
    ix.add_items(rng.standard_normal((100_000, 128)).astype(F32), np.arange(100_000))
    q = rng.standard_normal(128).astype(F32)
    ix.knn_query(q, 10)
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    th = threading.Thread(target=spin)
    th.start()
    try:
        time.sleep(0.01)
        progressed = 0
        for _ in range(20):
            before = counter[0]
            ix.knn_query(q, 10)  # each call scans 51 MB
            progressed = max(progressed, counter[0] - before)
    finally:
        stop.set()
        th.join()
    assert progressed > 1000
