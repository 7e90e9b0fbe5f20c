"""Typed use of the engine classes, checked by mypy against the generated stubs (never run)."""

from __future__ import annotations

from zavmir_native import engine


def first_body(path: str) -> str | None:
    conn = engine.Connection.open(path)
    conn.row_factory = None
    factory: object = conn.row_factory
    conn.executemany("INSERT INTO records (vec_label, body) VALUES (?, ?)", [(1, "a"), (2, "b")])
    conn.commit()
    row = conn.execute("SELECT body FROM records WHERE vec_label = ?", (1,)).fetchone()
    conn.close()
    if not isinstance(row, engine.Row) or factory is not None:
        return None
    same: bool = row == row
    return str(row["body"]) if same and row.keys() == ["body"] else None
