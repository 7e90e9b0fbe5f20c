"""`zavmir-native inspect`: what a demo folder holds and whether it is sound."""

from __future__ import annotations

import pathlib
import re
from typing import Any, Callable

import numpy as np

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
    return sum(p.stat().st_size for p in d.rglob("*") if p.is_file() and not p.is_symlink())


def integrity(db_path: pathlib.Path, roots: dict[str, int]) -> list[str]:
    """Problems of every tree of the store (empty when sound). Each tree's own check reports
    the other trees' pages as unreachable; a page is orphaned only when no tree reaches it."""
    from zavmir_native.store import Store

    try:
        store = Store.open_read_only(str(db_path))
    except Exception as e:
        return [f"cannot open the store: {e}"]
    problems: list[str] = []
    orphans: set[int] | None = None
    for name, root in roots.items():
        try:
            lines = store.check_integrity(root)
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


def live_count(index: Any, total: int) -> int:
    if total == 0:
        return 0
    labels, _ = index.knn_query(np.zeros(database.DIM, dtype=np.float32), total)
    return int(labels.shape[1])


def run(db_dir: pathlib.Path, say: Callable[[str], None] = print) -> int:
    if not db_dir.is_dir():
        raise CliError(f"no such folder: {db_dir}")
    db_path, index_path = db_dir / database.DB_FILE, db_dir / database.INDEX_FILE
    faults = 0
    say(f"== files in {db_dir}")
    for p in sorted(db_dir.iterdir()):
        size = folder_size(p) if p.is_dir() else p.stat().st_size
        say(f"   {p.name + ('/' if p.is_dir() else ''):<24} {human_size(size):>10}")
    state = database.load_state(db_dir)
    if state:
        say(f"== demo state: corpus {state.get('corpus')}, model {state.get('model')}, "
            f"{state.get('records', '?')} records")

    roots = {"engine meta table": META_ROOT}
    stored: set[int] = set()
    conn = database.connect(db_path, read_only=True)
    try:
        schema = conn.execute("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master").fetchall()
        say("== schema")
        tables = []
        for kind, name, _table, root, sql in schema:
            say(f"   {kind:<6} {name}: {sql}")
            if kind == "table":
                tables.append(name)
                if root:
                    roots[f"table {name}"] = int(root)
        say("== rows")
        for name in tables:
            count = conn.execute(f"SELECT COUNT(*) FROM {name}").fetchone()[0]
            say(f"   {name}: {count}")
        stored = database.labels(conn) if "records" in tables else set()
    except Exception as e:  # the engine's errors (zavmir.errors) or OSError
        say(f"   PROBLEM {db_path} cannot be read: {e}")
        faults += 1
    finally:
        conn.close()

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
            ids = set(index.get_ids_list())
            total = index.get_current_count()
            live = live_count(index, total)
            say(f"   {total} vectors ({live} live, {total - live} deleted), capacity {index.get_max_elements()}")
            missing, extra = stored - ids, ids - stored
            if missing or extra:
                say(f"   PROBLEM out of step with the records: {len(missing)} records have no vector, "
                    f"{len(extra)} vectors have no record (rerun the demo to repair)")
                faults += 1
            else:
                say("   in step with the records table")
    return 1 if faults else 0
