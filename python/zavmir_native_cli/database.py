"""The demo's files: the records table (engine connection) and the vector index beside it."""

from __future__ import annotations

import json
import pathlib
from typing import Any, Iterable, Sequence

from .errors import CliError

DB_FILE = "records.db"
INDEX_FILE = "vectors.bin"
STATE_FILE = "demo.json"
DIM = 384

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS records (vec_label INTEGER PRIMARY KEY, id TEXT, kind TEXT, "
    "ts TEXT, body TEXT, hv BLOB)",
    "CREATE INDEX IF NOT EXISTS records_id ON records (id)",
    "CREATE INDEX IF NOT EXISTS records_kind ON records (kind)",
    "CREATE INDEX IF NOT EXISTS records_ts ON records (ts)",
)
INSERT = "INSERT INTO records (vec_label, id, kind, ts, body, hv) VALUES (?, ?, ?, ?, ?, ?)"


def engine_connection_class() -> Any:
    import zavmir_native

    cls = getattr(zavmir_native.engine, "Connection", None)
    if cls is None:
        raise CliError("this build of zavmir_native has no engine.Connection (the SQL engine's "
                       "Python classes are missing); rebuild from a newer source checkout")
    return cls


def describe_open_error(path: pathlib.Path, e: BaseException) -> str:
    text = str(e)
    low = text.lower()
    if "would block" in low or "locked" in low:
        return (f"{path} is locked by another process (a running demo or daemon holds it open); "
                f"stop that process and retry")
    if any(w in low for w in ("checksum", "corrupt", "not a ", "truncated", "out of range", "magic")):
        return f"{path} is corrupted: {text}"
    return f"cannot open {path}: {text}"


def connect(path: pathlib.Path, read_only: bool = False) -> Any:
    """An engine connection to `path`; read-only opens take no lock and never create."""
    cls = engine_connection_class()
    if read_only and not path.is_file():
        raise CliError(f"no database at {path} (run `zavmir-native demo --db {path.parent}` first)")
    opener = getattr(cls, "open_read_only" if read_only else "open", None) or cls
    try:
        return opener(str(path))
    except Exception as e:  # the engine raises the host's error classes or OSError
        raise CliError(describe_open_error(path, e)) from None


def ensure_schema(conn: Any) -> None:
    for sql in SCHEMA:
        conn.execute(sql)
    conn.commit()


def labels(conn: Any) -> set[int]:
    return {int(r[0]) for r in conn.execute("SELECT vec_label FROM records").fetchall()}


def insert_rows(conn: Any, rows: Sequence[tuple]) -> None:
    conn.executemany(INSERT, rows)
    conn.commit()


def rows_by_label(conn: Any, wanted: Iterable[int]) -> dict[int, Any]:
    """label -> row (vec_label, id, kind, ts, body) for the labels present."""
    wanted = list(wanted)
    out: dict[int, Any] = {}
    for start in range(0, len(wanted), 500):
        chunk = wanted[start:start + 500]
        marks = ", ".join("?" * len(chunk))
        sql = f"SELECT vec_label, id, kind, ts, body FROM records WHERE vec_label IN ({marks})"
        for row in conn.execute(sql, chunk).fetchall():
            out[int(row[0])] = row
    return out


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
        raise CliError(f"{path} is corrupted: {e}; delete it and rerun the demo to rebuild it "
                       f"from the records") from None


def load_state(db_dir: pathlib.Path) -> dict:
    path = db_dir / STATE_FILE
    if not path.exists():
        return {}
    try:
        state = json.loads(path.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise CliError(f"{path} is corrupted: {e}") from None
    if not isinstance(state, dict):
        raise CliError(f"{path} is corrupted: not a JSON object")
    return state


def save_state(db_dir: pathlib.Path, state: dict) -> None:
    path = db_dir / STATE_FILE
    part = path.with_suffix(".json.part")
    part.write_text(json.dumps(state, indent=2) + "\n", encoding="utf-8")
    part.replace(path)
