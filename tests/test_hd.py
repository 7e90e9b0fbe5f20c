"""zavmir_native.hd: the BSC, FHRR and sparse algebra against the reference implementations."""

import json
import random
import threading

import pytest
from hypothesis import given, settings, strategies as st

import test_hd_oracle as ref
import zavmir_native.hd as hd

LENGTHS = [0, 1, 7, 8, 9, 1250, 10000]
SHIFTS = [0, 1, -1, 7, 8, 9, -13, 1000, 80001, -(2**63), 2**63 - 1]


def rbytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


@pytest.fixture
def rng():
    return random.Random(1234)


def test_functions_are_registered_in_order():
    assert hd.__all__ == [
        "project", "bsc_bind", "bsc_bundle", "bsc_permute", "bsc_hamming", "bsc_cosine_packed",
        "fhrr_bind", "fhrr_unbind", "fhrr_bundle", "fhrr_permute", "fhrr_similarity",
        "sparse_bind", "sparse_unbind", "sparse_bundle", "sparse_permute", "sparse_similarity"]
    assert all(getattr(hd, name).__module__ == "zavmir_native.hd" for name in hd.__all__)


# ---- binary spatter codes -------------------------------------------------------------

@pytest.mark.parametrize("n", LENGTHS)
def test_bsc_pairwise_functions_match_reference(rng, n):
    a, b = rbytes(rng, n), rbytes(rng, n)
    assert hd.bsc_bind(a, b) == ref.bsc_bind(a, b)
    assert hd.bsc_bind(a=a, b=b) == ref.bsc_bind(a, b)
    assert hd.bsc_hamming(a, b) == ref.bsc_hamming(a, b)
    assert hd.bsc_cosine_packed(a, b) == ref.bsc_cosine_packed(a, b)
    for shift in SHIFTS:
        assert hd.bsc_permute(a, shift) == ref.bsc_permute(a, shift), shift


def test_bsc_fixed_cases():
    assert hd.bsc_permute(b"\x80", 1) == b"\x40"
    assert hd.bsc_permute(b"\x80", -1) == b"\x01"
    assert hd.bsc_permute(b"\x80", 8) == b"\x80"
    assert hd.bsc_permute(b"", 5) == b""
    assert hd.bsc_hamming(b"\x00", b"\x00\x00") == 1.0
    assert hd.bsc_hamming(b"", b"") == 0.0
    assert hd.bsc_cosine_packed(b"", b"") == 0.0
    assert hd.bsc_cosine_packed(b"\x00", b"\x00\x00") == 0.0
    v = bytes(range(256))
    assert hd.bsc_cosine_packed(v, v) == 1.0
    assert hd.bsc_cosine_packed(v, bytes(255 - x for x in v)) == -1.0
    with pytest.raises(ValueError, match=r"^operands differ in length: 2 vs 3$"):
        hd.bsc_bind(b"ab", b"abc")


@pytest.mark.parametrize("nbytes", LENGTHS)
@pytest.mark.parametrize("count", [0, 1, 2, 3, 4, 9, 64])
def test_bsc_bundle_matches_reference(rng, nbytes, count):
    hvs = [rbytes(rng, nbytes) for _ in range(count)]
    assert hd.bsc_bundle(hvs, 8 * nbytes) == ref.bsc_bundle(hvs, 8 * nbytes)


def test_bsc_bundle_fixed_cases():
    a, b = b"\x00\x00", b"\x00\x10"
    assert hd.bsc_bundle([a, b], 16) == b"\x00\x10"  # a tie goes to 1
    assert hd.bsc_bundle([a, b, a], 16) == b"\x00\x00"  # strict majority of three
    assert hd.bsc_bundle([b, b, a], 16) == b"\x00\x10"
    assert hd.bsc_bundle([], 16) == b"\x00\x00"
    assert hd.bsc_bundle([], 0) == b""
    # Items may be any sequence of ints 0 to 255.
    assert hd.bsc_bundle([[0, 16], bytearray(b"\x00\x10"), (0, 0)], 16) == b"\x00\x10"
    assert hd.bsc_bundle(bound_hvs=[memoryview(b"\xff")], d=8) == b"\xff"


def test_bsc_bundle_errors():
    with pytest.raises(ValueError, match=r"^length mismatch: expected 16, got 12$"):
        hd.bsc_bundle([b"\x00\x00"], 12)
    # The first input of the wrong length is reported, before later items are looked at.
    with pytest.raises(ValueError, match=r"^length mismatch: expected 2, got 3$"):
        hd.bsc_bundle([b"ab", b"abc", b"a", "not bytes"], 16)
    with pytest.raises(TypeError, match="bound_hvs"):
        hd.bsc_bundle((b"ab",), 16)
    with pytest.raises(TypeError, match="bound_hvs"):
        hd.bsc_bundle([b"ab", 3.5], 16)
    with pytest.raises(OverflowError, match="bound_hvs"):
        hd.bsc_bundle([[0, 256]], 16)
    with pytest.raises(OverflowError, match="'d'"):
        hd.bsc_bundle([], -8)
    with pytest.raises(TypeError, match="'d'"):
        hd.bsc_bundle([], 8.0)


# ---- Fourier holographic reduced representations ---------------------------------------

@pytest.mark.parametrize("n", LENGTHS)
def test_fhrr_pairwise_functions_match_reference(rng, n):
    a, b = rbytes(rng, n), rbytes(rng, n)
    bound = hd.fhrr_bind(a, b)
    assert bound == bytes((x + y) % 256 for x, y in zip(a, b))
    assert hd.fhrr_unbind(bound, b) == a
    assert hd.fhrr_unbind(bound=a, key=b) == bytes((x - y) % 256 for x, y in zip(a, b))
    assert hd.fhrr_similarity(a, b) == ref.fhrr_similarity(a, b)
    for shift in SHIFTS:
        s = shift % n if n else 0
        assert hd.fhrr_permute(a, shift) == a[n - s:] + a[:n - s], shift


def test_fhrr_fixed_cases():
    assert hd.fhrr_bind(bytes([200]), bytes([100])) == bytes([44])
    assert hd.fhrr_unbind(bytes([44]), bytes([100])) == bytes([200])
    assert hd.fhrr_permute(b"", -3) == b""
    assert hd.fhrr_similarity(b"ab", b"abc") == 0.0
    assert hd.fhrr_similarity(b"", b"") == 0.0
    assert hd.fhrr_similarity(b"\x00\x80", b"\x00\x80") == 1.0
    with pytest.raises(ValueError, match=r"^operands differ in length: 1 vs 0$"):
        hd.fhrr_bind(b"a", b"")
    with pytest.raises(ValueError, match=r"^operands differ in length: 2 vs 1$"):
        hd.fhrr_unbind(b"ab", b"a")


@pytest.mark.parametrize("count", [2, 3, 4, 17])
def test_fhrr_bundle_matches_reference(rng, count):
    hvs = [rbytes(rng, 10000) for _ in range(count)]
    # Opposite phases make sums near zero, where the rounding rules matter most.
    hvs.append(bytes((x + 128) % 256 for x in hvs[0]))
    assert hd.fhrr_bundle(hvs) == ref.fhrr_bundle(hvs)


def test_fhrr_bundle_fixed_cases(rng):
    v = rbytes(rng, 10000)
    assert hd.fhrr_bundle([v]) == v
    assert hd.fhrr_bundle([]) == bytes(10000)
    zeros, quarter = bytes(10000), bytes([64]) * 10000
    assert hd.fhrr_bundle([zeros, quarter]) == bytes([32]) * 10000
    assert hd.fhrr_bundle(hvs=[zeros, zeros, quarter]) == ref.fhrr_bundle([zeros, zeros, quarter])
    with pytest.raises(ValueError, match=r"^length mismatch: expected 10000, got 9999$"):
        hd.fhrr_bundle([v, v[:-1]])
    with pytest.raises(TypeError, match="hvs"):
        hd.fhrr_bundle((v,))


# ---- sparse codes ----------------------------------------------------------------------

def random_code(rng, size, top=2048):
    return [rng.randrange(top) for _ in range(size)]


@pytest.mark.parametrize("size_a,size_b", [(0, 0), (1, 0), (7, 8), (9, 9), (20, 20), (30, 5),
                                           (0, 40), (12, 12), (1250, 10000)])
def test_sparse_functions_match_reference(rng, size_a, size_b):
    for top in (16, 2048, 65536):  # small ranges give duplicates and overlaps
        a, b = random_code(rng, size_a, top), random_code(rng, size_b, top)
        assert hd.sparse_bind(a, b) == ref.sparse_bind(a, b)
        assert hd.sparse_unbind(a, b) == ref.sparse_unbind(a, b)
        assert hd.sparse_similarity(a, b) == ref.sparse_similarity(a, b)
        assert hd.sparse_bundle([a, b, a[:3]]) == ref.sparse_bundle([a, b, a[:3]])
        for shift in SHIFTS:
            assert hd.sparse_permute(a, shift) == ref.sparse_permute(a, shift), shift


def test_sparse_bundle_ranking(rng):
    hvs = [random_code(rng, 20, 64) for _ in range(50)]
    assert hd.sparse_bundle(hvs) == ref.sparse_bundle(hvs)
    assert hd.sparse_bundle([]) == []
    assert hd.sparse_bundle([[5, 5, 1], (1, 9)]) == [1, 5, 9]  # inner sequences may be tuples


def test_sparse_fixed_cases():
    a = list(range(0, 40, 2))
    b = list(range(1, 41, 2))
    assert hd.sparse_bind(a, b) == list(range(20))
    assert hd.sparse_bind(a, a) == a
    ten = list(range(100, 110))
    filled = hd.sparse_bind(ten, ten)
    assert len(filled) == 20 and set(ten) <= set(filled) and filled == sorted(filled)
    assert filled == hd.sparse_bind(ten, ten) == ref.sparse_bind(ten, ten)
    assert hd.sparse_similarity(a, a) == 1.0
    assert hd.sparse_similarity(a, b) == 0.0
    assert hd.sparse_similarity([], []) == 0.0
    assert hd.sparse_permute([2047, 0, 5], -1) == [4, 2046, 2047]
    assert hd.sparse_permute([2047, 0, 5], 1) == [0, 1, 6]
    assert hd.sparse_permute([3, 3], -4) == [2047, 2047]


def test_sparse_fill_is_stable_across_processes(run_python):
    ten = list(range(100, 110))
    out = run_python(f"""
        import json, zavmir_native.hd as hd
        print(json.dumps([hd.sparse_bind({ten}, {ten}), hd.sparse_unbind([1, 2], [2])]))
    """).stdout
    assert json.loads(out) == [hd.sparse_bind(ten, ten), hd.sparse_unbind([1, 2], [2])]


@pytest.mark.parametrize("call,exc,name", [
    (lambda: hd.sparse_bind((1, 2), [3]), TypeError, "'a'"),
    (lambda: hd.sparse_bind([1], [65536]), OverflowError, "'b'"),
    (lambda: hd.sparse_bind([1, 2**40], []), OverflowError, "'a'"),
    (lambda: hd.sparse_bind(list(range(70)) + [-1], []), OverflowError, "'a'"),
    (lambda: hd.sparse_unbind([-1], []), OverflowError, "'bound'"),
    (lambda: hd.sparse_unbind([], ["x"]), TypeError, "'key'"),
    (lambda: hd.sparse_similarity([1.0], []), TypeError, "'a'"),
    (lambda: hd.sparse_permute([1], 2**64), OverflowError, "'shift'"),
    (lambda: hd.sparse_permute([1], 1.5), TypeError, "'shift'"),
    (lambda: hd.sparse_bundle([[1], 7]), TypeError, "'hvs'"),
    (lambda: hd.bsc_bind(bytearray(b"a"), b"a"), TypeError, "'a'"),
    (lambda: hd.bsc_hamming(b"a", memoryview(b"a")), TypeError, "'b'"),
    (lambda: hd.bsc_permute(b"a", 2**63), OverflowError, "'shift'"),
    (lambda: hd.fhrr_unbind(b"a", "a"), TypeError, "'key'"),
    (lambda: hd.fhrr_similarity(bytearray(), b""), TypeError, "'a'"),
    (lambda: hd.fhrr_permute([1], 1), TypeError, "'hv'"),
])
def test_argument_conversion_errors_name_the_argument(call, exc, name):
    with pytest.raises(exc, match=name):
        call()


def test_bool_and_index_objects_are_ints():
    import numpy as np

    assert hd.bsc_permute(b"\x80", True) == b"\x40"
    assert hd.sparse_permute([np.int64(1)], np.int16(-2)) == [2047]


def test_bundles_run_concurrently_with_the_same_results(rng):
    hvs = [rbytes(rng, 1250) for _ in range(101)]
    fh = [rbytes(rng, 10000) for _ in range(5)]
    want = (ref.bsc_bundle(hvs, 10000), ref.fhrr_bundle(fh))
    results = []

    def work():
        for _ in range(5):
            results.append((hd.bsc_bundle(hvs, 10000), hd.fhrr_bundle(fh)))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 20


# ---- properties ------------------------------------------------------------------------

positions = st.lists(st.integers(0, 65535) | st.integers(0, 40), max_size=90)


@settings(max_examples=150, deadline=None)
@given(positions, positions, st.integers(-(2**63), 2**63 - 1))
def test_sparse_properties(a, b, shift):
    assert hd.sparse_bind(a, b) == ref.sparse_bind(a, b)
    assert hd.sparse_unbind(a, b) == ref.sparse_unbind(a, b)
    assert hd.sparse_bundle([a, b]) == ref.sparse_bundle([a, b])
    assert hd.sparse_permute(a, shift) == ref.sparse_permute(a, shift)
    assert hd.sparse_similarity(a, b) == ref.sparse_similarity(a, b)


@settings(max_examples=150, deadline=None)
@given(st.integers(0, 20).flatmap(
    lambda n: st.lists(st.binary(min_size=n, max_size=n), max_size=12)),
    st.integers(-(2**63), 2**63 - 1))
def test_bsc_properties(hvs, shift):
    d = 8 * len(hvs[0]) if hvs else 16
    assert hd.bsc_bundle(hvs, d) == ref.bsc_bundle(hvs, d)
    for h in hvs[:2]:
        assert hd.bsc_permute(h, shift) == ref.bsc_permute(h, shift)
