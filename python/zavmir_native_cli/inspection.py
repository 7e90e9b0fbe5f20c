"""`zavmir-native inspect`: what a demo folder holds and whether it is sound."""

from __future__ import annotations

import pathlib
import re
import time
from typing import Any, Callable

from . import database
from .errors import CliError

META_ROOT = 3  # the engine's own tree
ORPHAN = re.compile(r"^page (\d+): allocated but not reachable")


def human_size(n: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024  # type: ignore[assignment]
    return str(n)


def folder_size(d: pathlib.Path) -> int:
    total = 0
    for p in d.rglob("*"):
        try:
            if p.is_file() and not p.is_symlink():
                total += p.stat().st_size
        except OSError:  # gone since the listing
            pass
    return total


def entry_size(p: pathlib.Path) -> int | None:
    """Size of a file or folder; None when it vanished after the listing (a journal or log
    that a writer just removed)."""
    try:
        return folder_size(p) if p.is_dir() else p.stat().st_size
    except FileNotFoundError:
        return None


class _Overtaken(Exception):
    """A writer's checkpoint overtook the read-only snapshot mid-check."""


def integrity(db_path: pathlib.Path, roots: dict[str, int]) -> list[str]:
    """Problems of every tree of the store (empty when sound). Each tree's own check reports
    the other trees' pages as unreachable; a page is orphaned only when no tree reaches it.
    A check that a writer's checkpoint overtakes (the store's OperationalError) starts over."""
    for attempt in range(database.READ_ATTEMPTS):
        try:
            return _integrity_once(db_path, roots)
        except _Overtaken:
            time.sleep(0.02 * 2 ** attempt)
    return [f"the store kept changing while being checked ({database.READ_ATTEMPTS} attempts); "
            f"inspect it again when its writer is idle"]


def _integrity_once(db_path: pathlib.Path, roots: dict[str, int]) -> list[str]:
    from zavmir_native.store import Store

    overtaken: tuple[type[BaseException], ...] = ()
    try:
        from zavmir.errors import OperationalError

        overtaken = (OperationalError,)
    except ImportError:
        pass
    try:
        store = Store.open_read_only(str(db_path))
    except overtaken:
        raise _Overtaken() from None
    except Exception as e:
        return [f"cannot open the store: {e}"]
    problems: list[str] = []
    orphans: set[int] | None = None
    for name, root in roots.items():
        try:
            lines = store.check_integrity(root)
        except overtaken:
            raise _Overtaken() from None
        except Exception as e:
            problems.append(f"{name} (root page {root}): {e}")
            continue
        mine = set()
        for line in lines:
            m = ORPHAN.match(line)
            if m:
                mine.add(int(m.group(1)))
            else:
                problems.append(f"{name} (root page {root}): {line}")
        orphans = mine if orphans is None else orphans & mine
    problems += [f"page {p}: allocated but reachable from no tree and not on the freelist"
                 for p in sorted(orphans or ())]
    return problems


def run(db_dir: pathlib.Path, say: Callable[[str], None] = print) -> int:
    if db_dir.exists() and not db_dir.is_dir():
        raise CliError(f"{db_dir} is a file, not a store folder")
    if not db_dir.is_dir():
        raise CliError(f"no such folder: {db_dir}")
    db_path, index_path = db_dir / database.DB_FILE, db_dir / database.INDEX_FILE
    faults = 0
    say(f"== files in {db_dir}")
    for p in sorted(db_dir.iterdir()):
        size = entry_size(p)
        shown = human_size(size) if size is not None else "(removed while listing)"
        say(f"   {p.name + ('/' if p.is_dir() else ''):<24} {shown:>10}")

    roots = {"engine meta table": META_ROOT}

    def read_tables(conn: Any) -> tuple[list[str], set[int]]:
        out: list[str] = []
        ident = database.identity(conn)
        if ident:
            out.append("== identity: " + ", ".join(f"{k} {v}" for k, v in ident.items()))
        schema = conn.execute("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master").fetchall()
        out.append("== schema")
        tables = []
        for kind, name, _table, root, sql in schema:
            out.append(f"   {kind:<6} {name}: {sql}")
            if kind == "table":
                tables.append(name)
                if root:
                    roots[f"table {name}"] = int(root)
        out.append("== rows")
        for name in tables:
            count = conn.execute(f"SELECT COUNT(*) FROM {name}").fetchone()[0]
            out.append(f"   {name}: {count}")
        return out, (database.labels(conn) if "records" in tables else set())

    stored: set[int] = set()
    unreadable = False
    try:
        lines, stored = database.read_retrying(db_path, read_tables)  # retried past a checkpoint
        for line in lines:
            say(line)
    except CliError:
        raise
    except Exception as e:  # the engine's errors (zavmir.errors) or OSError
        say(f"   PROBLEM {db_path} cannot be read: {database.truncated_words(db_path, str(e))}")
        faults += 1
        unreadable = True

    say("== integrity of every tree")
    problems = integrity(db_path, roots)
    for line in problems:
        say(f"   PROBLEM {line}")
    if not problems:
        say(f"   sound: {', '.join(f'{n} (root page {r})' for n, r in roots.items())}")
    faults += len(problems)

    say("== vector index")
    if not index_path.exists():
        say(f"   none at {index_path}")
        faults += bool(stored)
    else:
        try:
            index = database.load_index(index_path, create=False)
        except CliError as e:
            say(f"   PROBLEM {e}")
            faults += 1
        else:
            total = index.get_current_count()
            live = database.live_labels(index)
            say(f"   {total} vectors ({len(live)} live, {total - len(live)} deleted), "
                f"capacity {index.get_max_elements()}")
            missing, extra = stored - live, live - stored
            if unreadable:
                say("   not compared with the records (the table cannot be read)")
            elif missing or extra:
                say(f"   PROBLEM out of step with the records: {len(missing)} records have no live vector, "
                    f"{len(extra)} live vectors have no record (the next demo, add or forget repairs it)")
                faults += 1
            else:
                say("   in step with the records table")
    return 1 if faults else 0
