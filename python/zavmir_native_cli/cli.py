"""The `zavmir-native` command: demo, recall, inspect, bench."""

from __future__ import annotations

import argparse
import pathlib
import sys
from typing import Sequence

from .errors import CliError

DEFAULT_DB = "zavmir-demo"
DEFAULT_LIMIT = 2000


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="zavmir-native", description=__doc__)
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    demo = sub.add_parser("demo", help="build a memory store from texts, measure it and query it")
    demo.add_argument("--db", type=pathlib.Path, default=pathlib.Path(DEFAULT_DB),
                      help=f"folder of the store (default ./{DEFAULT_DB}); a second run reuses it")
    demo.add_argument("--texts", type=pathlib.Path,
                      help='file of texts: one per line, or JSON lines with a "text" field '
                           "(default: Python standard library docstrings)")
    demo.add_argument("--limit", type=_positive, default=DEFAULT_LIMIT,
                      help=f"at most this many texts (default {DEFAULT_LIMIT})")
    demo.add_argument("--model", choices=("auto", "hub", "standin"), default="auto",
                      help="auto: BAAI/bge-small-en-v1.5 when available, else the stand-in (default)")

    recall = sub.add_parser("recall", help="the records nearest to a text")
    recall.add_argument("query", help="the text to recall by")
    recall.add_argument("--db", type=pathlib.Path, default=pathlib.Path(DEFAULT_DB))
    recall.add_argument("-k", type=_positive, default=10, help="number of records (default 10)")

    inspect = sub.add_parser("inspect", help="schema, row counts, integrity, file sizes, index state")
    inspect.add_argument("--db", type=pathlib.Path, default=pathlib.Path(DEFAULT_DB))

    bench = sub.add_parser("bench", help="benchmark against the installed peers; Markdown report and plots")
    bench.add_argument("--suite", action="append", dest="suites", metavar="NAME",
                       help="suite to run (repeatable; default all)")
    bench.add_argument("--quick", action="store_true", help="fewer repeats and the smallest sizes")
    bench.add_argument("--out", type=pathlib.Path, default=pathlib.Path("bench-report"),
                       help="folder for report.md, plots and raw results (default ./bench-report)")
    return p


def run_recall(db_dir: pathlib.Path, query: str, k: int) -> int:
    from . import database, model, recall

    state = database.load_state(db_dir)
    if not state.get("model"):
        raise CliError(f"{db_dir} holds no demo store (run `zavmir-native demo --db {db_dir}` first)")
    index = database.load_index(db_dir / database.INDEX_FILE, create=False)
    conn = database.connect(db_dir / database.DB_FILE, read_only=True)
    try:
        mdl = model.load(state["model"], db_dir / "model", lambda s: print(s, file=sys.stderr))
        hits = recall.search(conn, index, recall.embed(mdl, query), k)
    finally:
        conn.close()
    print(f'{len(hits)} records nearest to "{query}" (cosine distance, {mdl.name}):')
    for rank, hit in enumerate(hits, start=1):
        print(f"{rank:>3}. {hit.distance:.3f}  {hit.id} ({hit.kind})\n       {hit.body}")
    return 0


def dispatch(args: argparse.Namespace) -> int:
    if args.command == "demo":
        from . import demo

        return demo.run(args.db, args.texts, args.limit, args.model)
    if args.command == "recall":
        return run_recall(args.db, args.query, args.k)
    if args.command == "inspect":
        from . import inspection

        return inspection.run(args.db)
    from . import bench

    return bench.run(args.suites, args.quick, args.out)


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return dispatch(args)
    except CliError as e:
        print(f"zavmir-native: error: {e}", file=sys.stderr)
        return e.exit_code
    except Exception as e:
        if type(e).__module__ != "zavmir.errors":
            raise
        # The engine's DatabaseError/OperationalError from a statement on an open database.
        db = getattr(args, "db", None)
        path = db / "records.db" if db is not None else "the database"
        what = "is corrupted" if type(e).__name__ == "DatabaseError" else "failed"
        print(f"zavmir-native: error: {path} {what}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("zavmir-native: interrupted; a rerun resumes from the last saved batch", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
