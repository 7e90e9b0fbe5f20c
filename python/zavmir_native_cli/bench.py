"""`zavmir-native bench`: runs the benchmark suites of the source checkout (benchmarks/) against
the peers installed here and writes report.md, PNG plots and the raw results as JSON.

The suites are not part of the installed wheel (they build their data from the checkout's
tools), so the command needs the checkout: it runs inside it, or with $ZAVMIR_SOURCE_DIR set.
"""

from __future__ import annotations

import datetime
import importlib
import importlib.metadata
import json
import math
import os
import pathlib
import platform
import re
import sqlite3
import sys
from typing import Any

from . import progress, source
from .errors import CliError

PEERS = ("numpy", "scipy", "networkx", "igraph", "rustworkx", "networkit", "faiss-cpu", "hnswlib",
         "torch", "torch-hd", "transformers", "tokenizers", "onnxruntime", "lmdb", "threadpoolctl")
SIZE_PATTERNS = (
    (re.compile(r"\bn=(\d+)(?: m=\d+)?"), 1),
    (re.compile(r"\b(\d+)k x \d+"), 1000),
    (re.compile(r"\b(\d+)k rows\b"), 1000),
)
QUICK_ENV = {"ZAVMIR_BENCH_QUICK": "1", "VEC_BENCH_SIZES": "10000"}
DISTRIBUTIONS = {"faiss": "faiss-cpu", "torchhd": "torch-hd", "igraph": "igraph"}  # import -> package
RATIO_TICKS = (0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000)


def benchmarks_root() -> pathlib.Path:
    root = source.checkout_root()
    if root is None:
        raise CliError("the benchmark suites live in the source checkout (benchmarks/); run this "
                       f"command inside the checkout or set {source.SOURCE_ENV} to its folder")
    return root


def available_suites(root: pathlib.Path) -> list[str]:
    return sorted(p.stem for p in (root / "benchmarks" / "suites").glob("*.py") if not p.stem.startswith("_"))


def run_suite(name: str) -> tuple[list[dict], str | None, list[str]]:
    """(rows, None, failed cases) or ([], reason it was skipped, []). Quick runs are told by
    the environment (the harness and the suites read it). A suite or case that fails is
    reported and the run goes on: one broken suite costs its own rows, not the report."""
    from benchmarks.harness import run_cases

    try:
        module = importlib.import_module(f"benchmarks.suites.{name}")
        if hasattr(module, "rows"):  # a suite that times in processes of its own gives its rows
            return list(module.rows()), None, []
        cases = module.cases()
    except ImportError as e:
        return [], f"{e.name or e} is not installed (the suite needs it for every case)", []
    except SystemExit as e:
        return [], str(e), []
    except Exception as e:
        return [], f"failed while building its cases: {type(e).__name__}: {e}", []
    rows: list[dict] = []
    failed: list[str] = []
    with progress.bar(len(cases), f"suite {name}", "case") as bar:
        for case in cases:
            try:
                rows += run_cases(name, [case])
            except Exception as e:
                failed.append(f"{case.name}: {type(e).__name__}: {e}")
            bar.update(1)
    return rows, None, failed


def run(suites: list[str] | None, quick: bool, out: pathlib.Path) -> int:
    root = benchmarks_root()
    names = available_suites(root)
    chosen = suites or names
    unknown = [s for s in chosen if s not in names]
    if unknown:
        raise CliError(f"no such suite: {', '.join(unknown)} (available: {', '.join(names)})", exit_code=2)
    if quick:
        for k, v in QUICK_ENV.items():
            os.environ.setdefault(k, v)
    else:
        os.environ.pop("ZAVMIR_BENCH_QUICK", None)
    sys.path.insert(0, str(root))
    from benchmarks import harness
    out.mkdir(parents=True, exist_ok=True)
    results: dict[str, list[dict]] = {}
    skipped: dict[str, str] = {}
    failures: dict[str, list[str]] = {}
    for name in chosen:
        print(f"== suite {name}", flush=True)
        rows, reason, failed = run_suite(name)
        if reason:
            print(f"   skipped: {reason}")
            skipped[name] = reason
            continue
        for line in failed:
            print(f"   case failed: {line}")
        failures[name] = failed
        results[name] = rows
        (out / f"{name}.json").write_text(json.dumps(rows, indent=2))
    plots = write_plots(results, out)
    report = out / "report.md"
    report.write_text(markdown(results, skipped, plots, quick, sorted(harness.MISSING), failures))
    print(f"== report: {report}" + (f" with {len(plots)} plots" if plots else ""))
    return 0


# ---- report ----

def fmt_seconds(s: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def machine() -> list[str]:
    cpu = platform.processor() or "?"
    try:
        for line in open("/proc/cpuinfo", encoding="utf-8"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = "?"
    try:
        for line in open("/proc/meminfo", encoding="utf-8"):
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / 2**20:.1f} GiB"
                break
    except OSError:
        pass
    return [f"- {platform.platform()}", f"- CPU: {cpu}, {os.cpu_count()} logical cores; memory {mem}",
            f"- Python {platform.python_version()}; zavmir_native {version('zavmir_native') or 'source build'}"]


def version(dist: str) -> str | None:
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return None


def peer_versions(missing_imports: list[str]) -> str:
    parts = [f"{d} {version(d)}" for d in PEERS if version(d)]
    missing = sorted(set(d for d in PEERS if not version(d))
                     | {DISTRIBUTIONS.get(m, m) for m in missing_imports})
    text = ", ".join(parts + [f"SQLite {sqlite3.sqlite_version}"])
    if missing:
        text += f". Not installed (their rows are left out): {', '.join(missing)}"
    return text


def spread(row: dict) -> str:
    median, low = row["ours_s"], row["ours_min_s"]
    return f"-{(median - low) / median * 100:.0f}%" if median else "-"


def suite_table(rows: list[dict]) -> list[str]:
    lines = ["| case | ours (median) | spread (min) | peer | peer (median) | ours / peer |",
             "|---|---:|---:|---|---:|---:|"]
    for row in rows:
        peers = list(row["peers"].items()) or [("", None)]
        for i, (peer, p) in enumerate(peers):
            first = i == 0
            lines.append("| " + " | ".join([
                row["case"] if first else "",
                fmt_seconds(row["ours_s"]) if first else "",
                spread(row) if first else "",
                peer or "-",
                fmt_seconds(p["median_s"]) if p else "-",
                f"{p['ratio']:.2f}" if p else "-",
            ]) + " |")
    return lines


def summary_table(results: dict[str, list[dict]]) -> list[str]:
    """One line per case: ours against the case's main peer (the first one that is not our own
    configuration or a lower bound), misses included as measured."""
    from benchmarks.harness import is_reference

    lines = ["| suite | case | zavmir_native | peer | peer time | ours / peer |",
             "|---|---|---:|---|---:|---:|"]
    for name, rows in results.items():
        for r in rows:
            main = next(((p, v) for p, v in r["peers"].items() if not is_reference(p)), None)
            if main is None:
                continue
            peer, v = main
            lines.append(f"| {name} | {r['case']} | {fmt_seconds(r['ours_s'])} | {peer} | "
                         f"{fmt_seconds(v['median_s'])} | {v['ratio']:.2f} |")
    return lines


def markdown(results: dict[str, list[dict]], skipped: dict[str, str], plots: dict[str, list[str]],
             quick: bool, missing: list[str] | None = None,
             failures: dict[str, list[str]] | None = None) -> str:
    from benchmarks.harness import FLOORS, OWN_PREFIX, is_reference

    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [f"# zavmir_native benchmarks ({now}{', quick run' if quick else ''})", "",
             "Per-call medians over repeated batches in one process; spread is how far the fastest "
             "batch was below the median; ours / peer below 1 means zavmir_native is faster.", "",
             "## Machine", "", *machine(), "", f"Peers: {peer_versions(missing or [])}.", ""]
    slower = [(s, r["case"], p, v["ratio"]) for s, rows in results.items() for r in rows
              for p, v in r["peers"].items() if v["ratio"] > 1.05 and not is_reference(p)]
    lines += ["## Where a peer is faster", "",
              f"(Columns named \"{OWN_PREFIX}...\" are our own configurations and "
              f"{', '.join(sorted(FLOORS))} are lower bounds; neither is a peer, so they are left out.)", ""]
    if slower:
        lines += [f"- {s}: {case}: {peer} ({ratio:.2f}x)" for s, case, peer, ratio in slower]
    else:
        lines.append("- nowhere in this run")
    lines += ["", "## Summary: the main peer of each case", "",
              "(The first peer a suite names for a case; every peer is in the suite tables below.)", "",
              *summary_table(results), ""]
    for name, rows in results.items():
        lines += [f"## Suite {name}", "", *suite_table(rows), ""]
        failed = (failures or {}).get(name)
        if failed:
            lines += ["Cases that failed (no row):", "", *[f"- {f}" for f in failed], ""]
        lines += [f"![{name}: {pathlib.Path(p).stem}]({p})" for p in plots.get(name, [])]
        lines.append("")
    for name, reason in skipped.items():
        lines += [f"## Suite {name}", "", f"Skipped: {reason}", ""]
    return "\n".join(lines)


# ---- plots ----

def size_of(case: str) -> tuple[str, int] | None:
    """(case name without its size, size) when the name carries a size."""
    for pattern, scale in SIZE_PATTERNS:
        m = pattern.search(case)
        if m:
            key = " ".join((case[:m.start()] + case[m.end():]).split())
            return key, int(m.group(1)) * scale
    return None


def write_plots(results: dict[str, list[dict]], out: pathlib.Path) -> dict[str, list[str]]:
    if not any(rows for rows in results.values()):
        return {}
    try:
        import matplotlib
    except ImportError:
        print("   no plots: matplotlib is not installed (pip install matplotlib)")
        return {}
    matplotlib.use("Agg")
    made: dict[str, list[str]] = {}
    for name, rows in results.items():
        files = []
        if any(r["peers"] for r in rows):
            files.append(ratio_plot(name, rows, out))
        latency = latency_plot(name, rows, out)
        if latency:
            files.append(latency)
        made[name] = files
    return made


def ratio_plot(name: str, rows: list[dict], out: pathlib.Path) -> str:
    """Horizontal bars of ours / peer on a log axis, each starting at 1×: a bar to the left
    means zavmir_native is faster, its length by how much. Our own configurations and the
    lower-bound columns are grey."""
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator

    from benchmarks.harness import is_reference

    bars = [(f"{r['case']} | {peer}", v["ratio"], is_reference(peer))
            for r in rows for peer, v in r["peers"].items() if v["ratio"] > 0]
    bars.reverse()  # barh draws from the bottom up; the table's first row goes on top
    labels = [b[0] for b in bars]
    values = [b[1] for b in bars]
    colours = ["#b0b0b0" if ref else "#2a9d8f" if v <= 1 else "#e76f51" for _, v, ref in bars]
    fig, ax = plt.subplots(figsize=(10, 0.3 * len(bars) + 1.6))
    y = list(range(len(bars)))
    ax.barh(y, [v - 1.0 for v in values], left=1.0, color=colours, height=0.7)
    ax.set_yticks(y, labels, fontsize=7)
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xscale("log")
    lo, hi = min(values + [1.0]), max(values + [1.0])
    ax.set_xlim(lo / 4, hi * 4)  # room for the value written past each bar's end
    ax.xaxis.set_major_locator(FixedLocator(ratio_ticks(lo / 4, hi * 4)))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x:g}×"))
    ax.xaxis.set_minor_locator(NullLocator())
    for yi, v in zip(y, values):
        ax.text(v * (0.9 if v < 1 else 1.1), yi, fmt_ratio(v), va="center",
                ha="right" if v < 1 else "left", fontsize=6)
    ax.set_xlabel("ours / peer, median time per call (left of 1×: zavmir_native faster; grey: our own "
                  "configurations and lower bounds)", fontsize=8)
    ax.set_title(f"suite {name}: zavmir_native against its peers")
    path = f"{name}-ratios.png"
    fig.savefig(out / path, dpi=110, bbox_inches="tight")  # the tight box keeps long labels and titles whole
    plt.close(fig)
    return path


def ratio_ticks(lo: float, hi: float) -> list[float]:
    """1-2-5 ticks over a narrow range, one per decade over a wider one (the labels never run
    into each other), every other decade over a very wide one."""
    decades = math.log10(hi / lo)
    if decades <= 3:
        return [t for t in RATIO_TICKS if lo <= t <= hi]
    step = 1 if decades <= 10 else 2
    first, last = math.floor(math.log10(lo)), math.ceil(math.log10(hi))
    return [10.0 ** e for e in range(first, last + 1) if e % step == 0 and lo <= 10.0 ** e <= hi]


def fmt_ratio(v: float) -> str:
    if v >= 10:
        return f"{v:,.0f}×"
    return f"{v:.2g}×" if v >= 0.01 else f"{v:.1g}×"


def latency_plot(name: str, rows: list[dict], out: pathlib.Path) -> str | None:
    import matplotlib.pyplot as plt

    groups: dict[str, dict[str, dict[int, float]]] = {}
    for r in rows:
        sized = size_of(r["case"])
        if not sized:
            continue
        key, size = sized
        series = groups.setdefault(key, {})
        series.setdefault("zavmir_native", {})[size] = r["ours_s"]
        for peer, v in r["peers"].items():
            series.setdefault(peer, {})[size] = v["median_s"]
    groups = {k: s for k, s in groups.items() if len(s["zavmir_native"]) >= 2}
    if not groups:
        return None
    keys = sorted(groups)[:6]
    fig, axes = plt.subplots(1, len(keys), figsize=(4.2 * len(keys), 3.6), squeeze=False)
    for ax, key in zip(axes[0], keys):
        for label, points in groups[key].items():
            xs = sorted(points)
            ax.plot(xs, [points[x] for x in xs], marker="o", label=label,
                    linewidth=2.2 if label == "zavmir_native" else 1.0)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("size (nodes or vectors)")
        ax.set_ylabel("seconds per call")
        ax.set_title(key, fontsize=9)
        ax.legend(fontsize=6)
    fig.tight_layout()
    path = f"{name}-latency.png"
    fig.savefig(out / path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return path
