"""The files of a store folder: the records table and the store's identity (engine connection)
and the vector index beside it."""

from __future__ import annotations

import pathlib
import time
from typing import Any, Callable, Iterable, Sequence, TypeVar

from .errors import CliError

DB_FILE = "records.db"
INDEX_FILE = "vectors.bin"
DIM = 384
FORMAT = "1"  # the identity table's layout and the records table's columns

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS records (vec_label INTEGER PRIMARY KEY, id TEXT, kind TEXT, "
    "ts TEXT, body TEXT, hv BLOB, digest TEXT)",
    "CREATE INDEX IF NOT EXISTS records_id ON records (id)",
    "CREATE INDEX IF NOT EXISTS records_kind ON records (kind)",
    "CREATE INDEX IF NOT EXISTS records_ts ON records (ts)",
    "CREATE INDEX IF NOT EXISTS records_digest ON records (digest)",
    # What built the store: one row per name (format, model, dim, corpus). Kept in the database
    # itself so that no side file can go missing and let another corpus or model in.
    "CREATE TABLE IF NOT EXISTS store_identity (name TEXT PRIMARY KEY, value TEXT)",
)
INSERT = "INSERT INTO records (vec_label, id, kind, ts, body, hv, digest) VALUES (?, ?, ?, ?, ?, ?, ?)"
READ_ATTEMPTS = 6
CACHE_BUDGET_KIB = 64 * 1024  # the writer's page cache: 64 MiB

T = TypeVar("T")


def engine_connection_class() -> Any:
    import zavmir_native

    cls = getattr(zavmir_native.engine, "Connection", None)
    if cls is None:
        raise CliError("this build of zavmir_native has no engine.Connection (the SQL engine's "
                       "Python classes are missing); rebuild from a newer source checkout")
    return cls


def snapshot_fence_class() -> type[BaseException] | None:
    import zavmir_native

    return getattr(zavmir_native.engine, "SnapshotFenceError", None)


def corrupted(path: pathlib.Path, what: str) -> str:
    """The one wording for a damaged database, shared by every command."""
    return f"{path} is corrupted: {what}; `zavmir-native inspect --db {path.parent}` shows the damage"


def describe_open_error(path: pathlib.Path, e: BaseException) -> str:
    text = str(e)
    low = text.lower()
    if isinstance(e, PermissionError) or "permission denied" in low or "read-only file system" in low:
        why = "the file system is read-only" if "read-only file system" in low else "permission denied"
        return (f"cannot write {path}: {why} (a read-only folder or file); recall and inspect "
                f"can still read it")
    if "would block" in low or "locked" in low:
        return (f"{path} is locked by another process (a running demo or daemon holds it open); "
                f"stop that process and retry")
    if any(w in low for w in ("checksum", "corrupt", "not a ", "truncated", "out of range", "magic",
                              "fill whole buffer", "out of bounds", "short read")):
        return corrupted(path, truncated_words(path, text))
    return f"cannot open {path}: {text}"


def truncated_words(path: pathlib.Path, text: str) -> str:
    """A short read means the file was cut; the store's own check names how (the same words
    `inspect` prints)."""
    if "fill whole buffer" not in text and "short read" not in text.lower():
        return text
    from .inspection import META_ROOT, integrity

    problems = [p for p in integrity(path, {"engine meta table": META_ROOT}) if "reachable" not in p]
    if problems:
        return problems[0].split(": ", 1)[-1] if problems[0].startswith("engine meta table") else problems[0]
    return f"it ends inside a page ({text})"


def connect(path: pathlib.Path, read_only: bool = False) -> Any:
    """An engine connection to `path`; read-only opens take no lock and never create."""
    cls = engine_connection_class()
    if read_only and not path.is_file():
        raise CliError(f"no database at {path} (run `zavmir-native demo --db {path.parent}` first)")
    opener = getattr(cls, "open_read_only" if read_only else "open", None) or cls
    try:
        conn = opener(str(path))
    except Exception as e:  # the engine raises the host's error classes or OSError
        fence = snapshot_fence_class()
        if fence is not None and isinstance(e, fence):
            raise
        raise CliError(describe_open_error(path, e)) from None
    if not read_only:
        # The writer's page cache is unbounded by default; the command keeps it to a budget.
        try:
            conn.execute(f"PRAGMA cache_size = -{CACHE_BUDGET_KIB}")
        except BaseException:
            conn.close()
            raise
    return conn


class _NeverRaised(Exception):
    """Stands for the fence error in a build without one."""


def read_retrying(path: pathlib.Path, read: Callable[[Any], T]) -> T:
    """Runs `read` on a fresh read-only connection; a writer's checkpoint can invalidate a
    reader's snapshot midway (SnapshotFenceError), so the read is retried a few times."""
    fence = snapshot_fence_class() or _NeverRaised
    for attempt in range(READ_ATTEMPTS):
        conn = None
        try:
            conn = connect(path, read_only=True)
            return read(conn)
        except fence:
            time.sleep(0.02 * 2 ** attempt)
        finally:
            if conn is not None:
                conn.close()
    raise CliError(f"{path} kept changing while being read ({READ_ATTEMPTS} attempts; a writer is "
                   f"busy with it); try again in a moment")


def ensure_schema(conn: Any) -> None:
    for sql in SCHEMA:
        conn.execute(sql)
    conn.commit()


def table_names(conn: Any) -> set[str]:
    return {str(r[0]) for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()}


def identity(conn: Any) -> dict[str, str]:
    """name -> value of the store's identity; empty for a new database."""
    if "store_identity" not in table_names(conn):
        return {}
    return {str(r[0]): str(r[1]) for r in conn.execute("SELECT name, value FROM store_identity").fetchall()}


def set_identity(conn: Any, values: dict[str, str]) -> None:
    have = identity(conn)
    for name, value in values.items():
        if name in have:
            conn.execute("UPDATE store_identity SET value = ? WHERE name = ?", (value, name))
        else:
            conn.execute("INSERT INTO store_identity (name, value) VALUES (?, ?)", (name, value))
    conn.commit()


def labels(conn: Any) -> set[int]:
    return {int(r[0]) for r in conn.execute("SELECT vec_label FROM records").fetchall()}


def count(conn: Any) -> int:
    return int(conn.execute("SELECT COUNT(*) FROM records").fetchone()[0])


def digests(conn: Any) -> set[str]:
    return {str(r[0]) for r in conn.execute("SELECT digest FROM records").fetchall()}


def max_label(conn: Any) -> int:
    value = conn.execute("SELECT MAX(vec_label) FROM records").fetchone()[0]
    return int(value) if value is not None else 0


def insert_rows(conn: Any, rows: Sequence[tuple]) -> None:
    conn.executemany(INSERT, rows)
    conn.commit()


def _chunks(items: list, size: int = 500) -> Iterable[list]:
    for start in range(0, len(items), size):
        yield items[start:start + size]


def rows_by_label(conn: Any, wanted: Iterable[int]) -> dict[int, Any]:
    """label -> row (vec_label, id, kind, ts, body) for the labels present."""
    out: dict[int, Any] = {}
    for chunk in _chunks(list(wanted)):
        marks = ", ".join("?" * len(chunk))
        sql = f"SELECT vec_label, id, kind, ts, body FROM records WHERE vec_label IN ({marks})"
        for row in conn.execute(sql, chunk).fetchall():
            out[int(row[0])] = row
    return out


def labels_by_id(conn: Any, ids: Sequence[str]) -> dict[str, list[int]]:
    """id -> labels of the records with that id (served by the id index)."""
    out: dict[str, list[int]] = {}
    for chunk in _chunks(list(dict.fromkeys(ids))):
        marks = ", ".join("?" * len(chunk))
        for row in conn.execute(f"SELECT id, vec_label FROM records WHERE id IN ({marks})", chunk).fetchall():
            out.setdefault(str(row[0]), []).append(int(row[1]))
    return out


def delete_labels(conn: Any, doomed: Sequence[int]) -> None:
    for chunk in _chunks(list(doomed)):
        marks = ", ".join("?" * len(chunk))
        conn.execute(f"DELETE FROM records WHERE vec_label IN ({marks})", chunk)
    conn.commit()


def filtered_labels(conn: Any, kind: str | None, since: str | None) -> list[int]:
    """Labels of the records of `kind` stored at or after `since`: the kind through the column
    index, the time alone through the ordered index on ts."""
    if kind is not None and since is not None:
        rows = conn.execute("SELECT vec_label FROM records WHERE kind = ? AND ts >= ?", (kind, since))
    elif kind is not None:
        rows = conn.execute("SELECT vec_label FROM records WHERE kind = ?", (kind,))
    else:
        rows = conn.execute("SELECT vec_label FROM records WHERE ts >= ? ORDER BY ts DESC LIMIT ?",
                            (since, 2 ** 62))
    return [int(r[0]) for r in rows.fetchall()]


def hypervectors(conn: Any) -> tuple[list[int], list[bytes]]:
    rows = conn.execute("SELECT vec_label, hv FROM records").fetchall()
    return [int(r[0]) for r in rows], [bytes(r[1]) for r in rows]


def load_index(path: pathlib.Path, create: bool) -> Any:
    """The vector index saved at `path`; a new empty one when absent and `create` is set."""
    from zavmir_native.vec import ExactIndex

    if not path.exists():
        if create:
            return ExactIndex(DIM, 1024)
        raise CliError(f"no vector index at {path} (run `zavmir-native demo --db {path.parent}` first)")
    try:
        return ExactIndex.load(str(path), 0)
    except RuntimeError as e:
        if str(e).startswith("read "):  # the file could not be read at all: not damage
            raise CliError(f"cannot read {path}: {str(e).split(': ', 1)[-1]}") from None
        raise CliError(f"{path} is corrupted: {e}; delete it and the next demo or add "
                       f"rebuilds it from the records") from None


def live_labels(index: Any) -> set[int]:
    """Labels of the vectors not marked deleted (a search over every slot returns exactly them)."""
    import numpy as np

    total = index.get_current_count()
    if total == 0:
        return set()
    found, _ = index.knn_query(np.zeros(DIM, dtype=np.float32), total)
    return {int(x) for x in found[0]}
