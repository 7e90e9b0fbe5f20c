"""gnm_random_graph: the PCG-XSL-RR 128/64 sequence, the uniform draw and the G(n, m) edge choice.

The reference below is written from the generator's definition alone; the table of
expected lists was computed once with it.
"""

import numpy as np
import pytest

import zavmir_native.graph as graph

M32, M64, M128 = 2**32 - 1, 2**64 - 1, 2**128 - 1
MULTIPLIER = (0x2360ED051FC65DA4 << 64) | 0x4385DF649FCCF645


def expand_seed(seed):
    state, out = seed, b""
    for _ in range(8):
        state = (state * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & M64
        word = (((state >> 18) ^ state) >> 27) & M32
        rot = state >> 59
        out += (((word >> rot) | (word << (32 - rot))) & M32).to_bytes(4, "little")
    return out


class Pcg64:
    def __init__(self, seed):
        raw = expand_seed(seed)
        self.inc = int.from_bytes(raw[16:], "little") | 1
        self.state = (int.from_bytes(raw[:16], "little") + self.inc) & M128
        self.state = (self.state * MULTIPLIER + self.inc) & M128

    def next_u64(self):
        self.state = (self.state * MULTIPLIER + self.inc) & M128
        rot = self.state >> 122
        xsl = ((self.state >> 64) ^ self.state) & M64
        return ((xsl >> rot) | (xsl << (64 - rot))) & M64

    def below(self, n):
        if n <= 2**32:
            threshold = (2**32 - n) % n
            while True:
                product = n * (self.next_u64() & M32)
                if product & M32 >= threshold:
                    return product >> 32
        threshold = (2**64 - n) % n
        while True:
            product = n * self.next_u64()
            if product & M64 >= threshold:
                return product >> 64


def gnm(n, m, seed):
    top = n * (n - 1) // 2
    if m == 0:
        return [], []
    if m == top:
        pairs = [(u, v) for u in range(n) for v in range(u + 1, n)]
        return [p[0] for p in pairs], [p[1] for p in pairs]
    rng, seen, us, vs = Pcg64(seed), set(), [], []
    while len(us) < m:
        u = rng.below(n)
        v = rng.below(n)
        if u == v or (min(u, v), max(u, v)) in seen:
            continue
        seen.add((min(u, v), max(u, v)))
        us.append(u)
        vs.append(v)
    return us, vs


# (n, m, seed) -> (u_list, v_list), from the reference above.
EXPECTED = {
    (10, 5, 0): ([8, 0, 7, 3, 1], [1, 6, 1, 7, 0]),
    (10, 5, 42): ([6, 6, 2, 2, 9], [1, 8, 5, 8, 1]),
    (7, 20, 2**64 - 1): ([4, 0, 1, 4, 4, 0, 4, 3, 2, 1, 0, 5, 2, 5, 1, 3, 3, 4, 0, 3],
                         [2, 2, 2, 1, 3, 5, 5, 6, 6, 6, 1, 3, 5, 6, 5, 0, 2, 6, 6, 1]),
    (2, 1, 123456789): ([0], [1]),
    (1000, 8, 7): ([816, 246, 126, 671, 109, 140, 106, 797],
                   [332, 65, 841, 220, 328, 578, 847, 895]),
    # n = 2^32 (largest allowed) and n = 2^31 + 1 (about half of all draws rejected).
    (2**32, 4, 99): ([2098308831, 2710854707, 2614880190, 4133231596],
                     [373018110, 2392491533, 4037950250, 1561165600]),
    (2**31 + 1, 6, 3): ([1175967113, 1544890940, 1712027599, 450938052, 241671997, 1080612435],
                        [1141610143, 781500410, 951079090, 83212828, 1037519305, 949848936]),
}


@pytest.mark.parametrize("args", list(EXPECTED))
def test_fixed_seeds_give_fixed_lists(args):
    assert graph.gnm_random_graph(*args) == EXPECTED[args]
    assert gnm(*args) == EXPECTED[args]


def test_reference_core_matches_numpy_pcg64():
    # NumPy's PCG64 is the same XSL-RR 128/64 generator: from the state after seeding both
    # must give the same outputs.
    for seed in (0, 1, 2**63 + 5):
        ours = Pcg64(seed)
        bits = np.random.PCG64()
        bits.state = {"bit_generator": "PCG64", "state": {"state": ours.state, "inc": ours.inc},
                      "has_uint32": 0, "uinteger": 0}
        assert [ours.next_u64() for _ in range(20)] == bits.random_raw(20).tolist()


@pytest.mark.parametrize("seed", [3, 17, 2**40 + 1])
@pytest.mark.parametrize("n, m", [(30, 200), (500, 2000), (2**20, 3000)])
def test_matches_reference_and_draws_distinct_pairs(n, m, seed):
    u, v = graph.gnm_random_graph(n, m, seed)
    assert (u, v) == gnm(n, m, seed)
    pairs = {(min(a, b), max(a, b)) for a, b in zip(u, v)}
    assert len(pairs) == m and all(a != b and 0 <= a < n and 0 <= b < n for a, b in zip(u, v))


@pytest.mark.parametrize("n", [1, 2, 4, 9])
def test_zero_edges_and_complete_graph_ignore_the_seed(n):
    top = n * (n - 1) // 2
    complete = ([a for a in range(n) for b in range(a + 1, n)],
                [b for a in range(n) for b in range(a + 1, n)])
    for seed in (0, 7):
        assert graph.gnm_random_graph(n, 0, seed) == ([], [])
        assert graph.gnm_random_graph(n, top, seed) == complete


@pytest.mark.parametrize("args, exc, message", [
    ((0, 0, 1), ValueError, "n must be >= 1 (G(n, m) is undefined for n=0)"),
    ((4, 7, 1), ValueError, "m=7 exceeds n*(n-1)/2=6 for undirected G(n, m) with n=4"),
    ((1, 1, 1), ValueError, "m=1 exceeds n*(n-1)/2=0 for undirected G(n, m) with n=1"),
    ((2**32 + 1, 1, 1), ValueError, "n=4294967297 overflows usize arithmetic"),
    ((2**64 - 1, 0, 1), ValueError, "n=18446744073709551615 overflows usize arithmetic"),
    ((-1, 1, 1), OverflowError, "n must be non-negative, got -1"),
    ((5, 1, 2**64), OverflowError, "seed is too large: 18446744073709551616"),
    ((5, 1, -3), OverflowError, "seed must be non-negative, got -3"),
    ((5, 1.0, 1), TypeError, "m must be a non-negative int, not float"),
])
def test_errors(args, exc, message):
    with pytest.raises(exc) as info:
        graph.gnm_random_graph(*args)
    assert str(info.value) == message
