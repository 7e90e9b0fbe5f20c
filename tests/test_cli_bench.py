"""The benchmark report: which rows count as a peer being faster, the ratio plots' shape, and a
suite that runs with some of its peers missing."""

from __future__ import annotations

import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from benchmarks import harness  # noqa: E402
from zavmir_native_cli import bench  # noqa: E402


def row(case: str, ours: float, **peers: float) -> dict:
    return {"suite": "s", "case": case, "ours_s": ours, "ours_min_s": ours,
            "peers": {name.replace("_", " "): {"median_s": t, "min_s": t, "ratio": ours / t}
                      for name, t in peers.items()}}


ROWS = [
    row("get", 2.0, sqlite3=1.0, ours_no_budget=0.5),          # a real peer faster; our own config
    row("hamming", 3.0, bare_native_call=1.0, numpy=30.0),     # a floor, and a slower peer
    row("scan", 1.0, lmdb=0.1),
]


def test_where_a_peer_is_faster_lists_peers_only():
    text = bench.markdown({"s": ROWS}, {}, {}, quick=True, missing=["igraph"])
    faster = text.split("## Where a peer is faster", 1)[1].split("## Suite", 1)[0]
    listed = [line for line in faster.splitlines() if line.startswith("- ")]
    assert listed == ["- s: get: sqlite3 (2.00x)", "- s: scan: lmdb (10.00x)"]
    assert "Not installed (their rows are left out):" in text and "igraph" in text
    assert "quick run" in text.splitlines()[0]
    summary = text.split("## Summary", 1)[1].split("## Suite", 1)[0]
    mains = [line.split(" | ")[3] for line in summary.splitlines() if line.startswith("| s |")]
    assert mains == ["sqlite3", "numpy", "lmdb"]  # the first peer that is neither ours nor a floor


def test_ratio_plot_bars_start_at_one_on_a_log_axis(tmp_path, monkeypatch):
    plt = pytest.importorskip("matplotlib.pyplot")
    figures = []
    monkeypatch.setattr(plt, "close", figures.append)
    path = bench.ratio_plot("s", ROWS, tmp_path)
    assert (tmp_path / path).read_bytes()[:4] == b"\x89PNG"
    ax = figures[0].axes[0]
    assert ax.get_xscale() == "log"
    ratios = sorted(v["ratio"] for r in ROWS for v in r["peers"].values())
    spans = sorted((p.get_x(), p.get_x() + p.get_width()) for p in ax.patches)
    assert len(spans) == len(ratios)
    for (a, b), ratio in zip(sorted(spans, key=lambda s: s[0] + s[1]), ratios):
        assert {round(a, 9), round(b, 9)} == {1.0, round(ratio, 9)}  # from 1× to the ratio
    labels = [t.get_text() for t in ax.get_xticklabels()]
    assert "1×" in labels and all(label.endswith("×") for label in labels)
    figures[0].canvas.draw()
    title = ax.title.get_window_extent()
    assert title.x0 >= 0 and title.x1 <= figures[0].bbox.width  # the whole title is on the figure


def test_suite_keeps_ours_and_present_peers_when_one_is_missing(monkeypatch):
    monkeypatch.setattr(harness, "MISSING", set())
    assert harness.optional("surely_not_an_installed_peer") is None

    def needs_missing_peer():
        import surely_not_an_installed_peer  # noqa: F401

    case = harness.Case("c", lambda: None, {"present": lambda: None, "absent": needs_missing_peer},
                        repeat=1, min_batch_seconds=0.0)
    (result,) = harness.run_cases("s", [case])
    assert list(result["peers"]) == ["present"] and result["ours_s"] >= 0
    assert harness.MISSING == {"surely_not_an_installed_peer"}


def test_quick_sizes_follow_the_environment(monkeypatch):
    monkeypatch.delenv(harness.QUICK_ENV, raising=False)
    assert harness.pick(100_000, 1_000) == 100_000
    monkeypatch.setenv(harness.QUICK_ENV, "1")
    assert harness.pick(100_000, 1_000) == 1_000


def test_a_failing_suite_or_case_costs_its_own_rows_only(tmp_path, monkeypatch):
    """The report is written whatever one suite does; the failure is named in it."""
    import types

    def broken_case():
        raise RuntimeError("this case broke")

    suites = {
        "good": lambda: [harness.Case("fine", lambda: None, {"peer": lambda: None}, repeat=1,
                                      min_batch_seconds=0.0),
                         harness.Case("bad", broken_case, repeat=1, min_batch_seconds=0.0)],
        "broken": lambda: (_ for _ in ()).throw(AttributeError("no encode_many here")),
    }
    for name, cases in suites.items():
        monkeypatch.setitem(sys.modules, f"benchmarks.suites.{name}", types.SimpleNamespace(cases=cases))
    measured = [row("sized n=1000", 1.0, sqlite3=2.0)]  # a suite timing in its own processes
    monkeypatch.setitem(sys.modules, "benchmarks.suites.measured",
                        types.SimpleNamespace(rows=lambda: measured, cases=lambda: []))
    monkeypatch.setattr(bench, "available_suites", lambda root: sorted([*suites, "measured"]))
    monkeypatch.setattr(bench, "write_plots", lambda results, out: {})
    for key, value in bench.QUICK_ENV.items():  # set here so that the test leaves no trace
        monkeypatch.setenv(key, value)
    assert bench.run(None, True, tmp_path) == 0
    report = (tmp_path / "report.md").read_text()
    assert "| fine |" in report and "- bad: RuntimeError: this case broke" in report
    assert "Skipped: failed while building its cases: AttributeError: no encode_many here" in report
    assert "| measured | sized n=1000 | 1 s | sqlite3 | 2 s | 0.50 |" in report


@pytest.mark.parametrize("lo, hi, ticks", [
    (0.3, 5.0, [0.5, 1, 2, 5]),                                         # narrow: 1-2-5
    (0.0002, 8000.0, [0.001, 0.01, 0.1, 1, 10, 100, 1000]),              # wide: one per decade
    (1e-6, 1e6, [1e-6, 1e-4, 0.01, 1, 100, 1e4, 1e6]),                  # very wide: every other
])
def test_ratio_ticks_stay_apart(lo, hi, ticks):
    assert bench.ratio_ticks(lo, hi) == pytest.approx(ticks)
