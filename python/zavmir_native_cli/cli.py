"""zavmir-native: a memory store of texts on the command line (embed, store, recall, forget),
its demo on the Python standard library's docstrings, and benchmarks."""

from __future__ import annotations

import argparse
import json
import pathlib
import shutil
import sys
from typing import Sequence

from .errors import CliError

DEFAULT_DB = "zavmir-demo"
DEFAULT_LIMIT = 2000
DEFAULT_K = 10
EXIT_CODES = """exit codes:
  0    done
  1    error (a one-line message says what and where)
  2    usage error (a wrong option or value)
  130  interrupted (Ctrl-C)"""
INTERRUPTED = {
    "demo": "interrupted; what was saved is kept, and a rerun resumes from the last saved batch",
    "add": "interrupted; the texts saved so far are kept, and the same add again skips them",
    "forget": "interrupted; run the same forget again to finish it",
    "bench": "interrupted; no report was written (a rerun starts the suites over)",
}


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _since(text: str) -> str:
    from .memory import parse_since

    try:
        return parse_since(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def version() -> str:
    import importlib.metadata

    try:
        return importlib.metadata.version("zavmir_native")
    except importlib.metadata.PackageNotFoundError:
        return "(source checkout)"


def parser() -> argparse.ArgumentParser:
    fmt = argparse.RawDescriptionHelpFormatter
    p = argparse.ArgumentParser(prog="zavmir-native", description=__doc__, epilog=EXIT_CODES,
                                formatter_class=fmt)
    p.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        return sub.add_parser(name, help=help_text, description=help_text, epilog=EXIT_CODES,
                              formatter_class=fmt)

    def db_option(cmd: argparse.ArgumentParser, extra: str = "") -> None:
        cmd.add_argument("--db", type=pathlib.Path, default=pathlib.Path(DEFAULT_DB), metavar="DIR",
                         help=f"store folder (default: ./{DEFAULT_DB}){extra}")

    demo = command("demo", "build a store from texts, then measure it and query it")
    db_option(demo, "; a second run reuses it")
    demo.add_argument("--texts", type=pathlib.Path, metavar="FILE",
                      help='texts, one per line or JSON lines with a "text" field; "-" reads standard '
                           "input (default: docstrings sampled across the Python standard library)")
    demo.add_argument("--limit", type=_count, default=DEFAULT_LIMIT, metavar="N",
                      help=f"at most this many texts (default: {DEFAULT_LIMIT})")
    demo.add_argument("--model", choices=("auto", "hub", "standin"), default="auto",
                      help="hub: BAAI/bge-small-en-v1.5; standin: all-MiniLM-L6-v2 in its shape; "
                           "auto: hub when available, else the stand-in (default: auto)")

    add = command("add", "embed texts and append them to an existing store (same model)")
    db_option(add)
    add.add_argument("--texts", type=pathlib.Path, metavar="FILE", required=True,
                     help='texts, one per line or JSON lines with "text" (and optional "id", "kind"); '
                          '"-" reads standard input. Texts already stored are skipped')
    add.add_argument("--kind", default="text",
                     help="kind of the texts that do not name one (default: text)")

    forget = command("forget", "remove records by id (from the table and the vector index)")
    db_option(forget)
    forget.add_argument("ids", nargs="+", metavar="ID", help="record id, as recall shows it")

    recall = command("recall", "the records nearest to a text")
    recall.add_argument("query", help="the text to recall by")
    db_option(recall)
    recall.add_argument("-k", type=_count, default=DEFAULT_K, metavar="N",
                        help=f"number of records (default: {DEFAULT_K})")
    recall.add_argument("--kind", help="only records of this kind (default: any)")
    recall.add_argument("--since", type=_since, metavar="TS",
                        help="only records stored at or after this UTC date or date-time, e.g. "
                             "2025-01-31 or 2025-01-31T14:00 (default: any)")
    recall.add_argument("--json", action="store_true",
                        help="one JSON object per hit (id, kind, ts, distance, body) (default: text)")
    recall.add_argument("--full", action="store_true",
                        help="print whole bodies (default: one line of each)")

    inspect = command("inspect", "files, schema, row counts, integrity and index state of a store")
    db_option(inspect)

    bench = command("bench", "benchmark against the installed peers; Markdown report and plots")
    bench.add_argument("--suite", action="append", dest="suites", metavar="NAME",
                       help="suite to run (repeatable; default: all)")
    bench.add_argument("--quick", action="store_true",
                       help="small sizes and few repeats, a few minutes in all (default: full sizes)")
    bench.add_argument("--out", type=pathlib.Path, default=pathlib.Path("bench-report"), metavar="DIR",
                       help="folder for report.md, plots and raw results (default: ./bench-report)")
    return p


def say_err(text: str) -> None:
    print(text, file=sys.stderr)


def run_recall(db_dir: pathlib.Path, query: str, k: int, kind: str | None = None,
               since: str | None = None, as_json: bool = False, full: bool = False) -> int:
    from .memory import MemoryStore

    with MemoryStore.open_read_only(db_dir, say=say_err) as store:
        hits = store.recall(query, k, kind=kind, since=since)
        name = store.model.name
    if as_json:
        for hit in hits:
            print(json.dumps(hit.as_json(), ensure_ascii=False))
        return 0
    filters = "".join([f", kind {kind}" if kind else "", f", since {since}" if since else ""])
    print(f'{len(hits)} record{"" if len(hits) == 1 else "s"} nearest to "{one_line(query, 60)}" '
          f"(cosine distance, {name}{filters}):")
    width = max(40, shutil.get_terminal_size((100, 20)).columns - 7)
    for rank, hit in enumerate(hits, start=1):
        print(f"{rank:>3}. {hit.distance:.3f}  {hit.id} ({hit.kind}, {hit.ts})")
        print(f"       {hit.body if full else one_line(hit.body, width)}")
    return 0


def one_line(text: str, width: int) -> str:
    """The text on one line, cut to `width` characters with the length of the whole."""
    flat = " ".join(text.split())
    if len(flat) <= width:
        return flat
    note = f"... ({len(text)} characters; --full prints all)"
    return flat[:max(10, width - len(note))] + note


def run_add(db_dir: pathlib.Path, texts_path: pathlib.Path, kind: str) -> int:
    from . import corpus, progress
    from .memory import MemoryStore

    raw, name = corpus.read_texts_bytes(texts_path)
    texts = corpus.file_texts(texts_path, raw=raw, kind=kind)
    with MemoryStore.open(db_dir, create=False, say=say_err) as store:
        store.repair()  # after an interrupted run: the table and the index in step again
        with progress.bar(len(texts), "embedding", "text") as bar:
            added = store.add(texts, kind=kind, progress=bar.update)
        total = store.count()
    skipped = f"; {added.skipped} already stored, skipped" if added.skipped else ""
    print(f"added {added.added} of {len(texts)} texts from {name} to {db_dir}{skipped}; "
          f"{total} record{'' if total == 1 else 's'} now")
    return 0


def run_forget(db_dir: pathlib.Path, ids: list[str]) -> int:
    from .memory import MemoryStore

    with MemoryStore.open(db_dir, create=False, say=say_err) as store:
        store.repair(embed=False)
        removed = store.forget(ids)
    unknown = [i for i, n in removed.items() if n == 0]
    gone = sum(removed.values())
    print(f"forgot {gone} record{'' if gone == 1 else 's'} of {db_dir}")
    for i in unknown:
        say_err(f"zavmir-native: no record with id {i!r} in {db_dir}")
    return 1 if unknown else 0


def dispatch(args: argparse.Namespace) -> int:
    if args.command == "demo":
        from . import demo

        return demo.run(args.db, args.texts, args.limit, args.model)
    if args.command == "add":
        return run_add(args.db, args.texts, args.kind)
    if args.command == "forget":
        return run_forget(args.db, args.ids)
    if args.command == "recall":
        return run_recall(args.db, args.query, args.k, args.kind, args.since, args.json, args.full)
    if args.command == "inspect":
        from . import inspection

        return inspection.run(args.db)
    from . import bench

    return bench.run(args.suites, args.quick, args.out)


def host_error_base() -> tuple[type[BaseException], ...]:
    """The host's error classes (the store and the engine raise them and their subclasses)."""
    try:
        from zavmir import errors
    except ImportError:
        return ()
    return (errors.Error,)


def explain(e: BaseException, args: argparse.Namespace) -> str | None:
    """One line for a failure that is ours to explain (the host's database errors, OSError),
    None for anything else (a fault in this program, which keeps its traceback)."""
    from . import database

    db = getattr(args, "db", None)
    path = db / database.DB_FILE if db is not None else pathlib.Path("the database")
    fence = database.snapshot_fence_class()
    if fence is not None and isinstance(e, fence):
        return f"{path} changed while being read (a writer is checkpointing it); try again"
    if isinstance(e, host_error_base()):
        from zavmir import errors

        if isinstance(e, errors.OperationalError):
            return database.describe_open_error(path, e).replace("cannot open", "failed on", 1)
        if isinstance(e, errors.DatabaseError):
            return database.corrupted(path, database.truncated_words(path, str(e)))
        return f"{path}: {e}"
    if isinstance(e, OSError):
        where = f"{e.filename}: " if e.filename else ""
        if isinstance(e, PermissionError):
            return f"{where}permission denied (a read-only file or folder)"
        return f"{where}{e.strerror or e}"
    return None


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return dispatch(args)
    except CliError as e:
        print(f"zavmir-native: error: {e}", file=sys.stderr)
        return e.exit_code
    except KeyboardInterrupt:
        print(f"zavmir-native: {INTERRUPTED.get(args.command, 'interrupted')}", file=sys.stderr)
        return 130
    except Exception as e:
        line = explain(e, args)
        if line is None:
            raise
        print(f"zavmir-native: error: {line}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
