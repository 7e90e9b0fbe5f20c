"""`MemoryStore`: a store folder as a Python object; texts in, nearest texts out.

    from zavmir_native_cli import MemoryStore

    with MemoryStore.open("notes") as store:             # creates the folder when new
        store.add(["The meeting moved to Tuesday", "Buy milk on the way home"])
        hit = store.recall("when do we meet?", k=1)[0]   # nearest first, cosine distance
        store.forget([hit.id])

A folder holds `records.db` (the `records` table and the store's identity, through the SQL
engine) and `vectors.bin` (the exact vector index, labels = the records' `vec_label`). Writes
go in batches: each batch is committed to the table, then its vectors are added and the index
saved, so an interruption loses at most the batch in flight and the next writer's open puts
the two files back in step (`repair`).
"""

from __future__ import annotations

import datetime
import hashlib
import os
import pathlib
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Sequence

import numpy as np

from . import corpus, database, model
from .errors import CliError

BATCH = 64
NO_CORPUS = "added texts"  # the corpus of a store not built by the demo


@dataclass
class Hit:
    label: int
    distance: float
    id: str
    kind: str
    ts: str
    body: str

    def as_json(self) -> dict:
        return {"id": self.id, "kind": self.kind, "ts": self.ts, "distance": round(self.distance, 6),
                "body": self.body}


@dataclass
class Added:
    added: int
    skipped: int  # texts already stored (same content) or repeated in the input


def digest(body: str) -> str:
    return hashlib.sha256(body.encode("utf-8")).hexdigest()


def utc_now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat(" ")


def parse_since(text: str) -> str:
    """A date or date-time (ISO 8601; UTC unless it names an offset) in the stored ts form."""
    try:
        when = datetime.datetime.fromisoformat(text.strip())
    except ValueError:
        raise ValueError(f"not an ISO date or date-time: {text!r} (for example 2025-01-31 or "
                         f"2025-01-31T14:00)") from None
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    return when.astimezone(datetime.timezone.utc).replace(microsecond=0).isoformat(" ")


class MemoryStore:
    """One store folder, open for writing (`open`) or reading (`open_read_only`).

    The model that embeds texts is recorded in the store when it is created and enforced
    afterwards, as are the vector dimension and (for demo stores) the corpus. The model is
    loaded on first use, so `forget` and `count` need none."""

    def __init__(self, folder: pathlib.Path, conn: Any, index: Any, ident: dict[str, str],
                 read_only: bool, say: Callable[[str], None]):
        self.folder = folder
        self._conn = conn
        self._index = index
        self.identity = ident
        self.read_only = read_only
        self._say = say
        self._model: model.Model | None = None
        self.created = False  # this open made the database (and `created_folder`: the folder)
        self.created_folder = False
        self._index_stamp: tuple[int, int, int] | None = None
        self._had: set[str] = set()  # names in the folder before this open created the store

    # ---- opening ----

    @classmethod
    def open(cls, folder: str | pathlib.Path, model_choice: str = "auto", create: bool = True,
             say: Callable[[str], None] = lambda s: None) -> "MemoryStore":
        """Opens the folder for writing (takes the database's lock). A new store records
        `model_choice` ("auto" resolves to the real model when available, else the stand-in);
        an existing one refuses a different explicit choice."""
        folder = pathlib.Path(folder)
        check_folder(folder, create)
        db_path = folder / database.DB_FILE
        fresh = not db_path.exists()
        if fresh and not create:
            raise CliError(f"no store in {folder} (create one with `zavmir-native demo --db {folder}`, "
                           f"with --texts FILE for your own texts)")
        new_folder = not folder.exists()
        had = set(os.listdir(folder)) if not new_folder else set()
        # A new store gets its model before anything is written: a missing model leaves nothing.
        mdl = model.load(model_choice, None, say) if fresh else None
        try:
            folder.mkdir(parents=True, exist_ok=True)
        except OSError as e:  # a read-only parent (permission or file system)
            raise CliError(f"cannot create {folder}: {e.strerror or e} (its parent folder is "
                           f"read-only)") from None
        try:
            conn = database.connect(db_path)
        except BaseException:
            if fresh:
                remove_new_store(folder, new_folder, had)
            raise
        try:
            ident = check_identity(db_path, conn, model_choice)
            if not ident:
                database.ensure_schema(conn)
            index = database.load_index(folder / database.INDEX_FILE, create=True)
            store = cls(folder, conn, index, ident, False, say)
            store.created = fresh
            store.created_folder = new_folder
            store._had = had
            if not ident:
                store._model = mdl or model.load(model_choice, None, say)
                ident = {"format": database.FORMAT, "model": store._model.kind,
                         "dim": str(database.DIM), "corpus": NO_CORPUS}
                database.set_identity(conn, ident)
                store.identity = ident
            return store
        except BaseException:
            conn.close()
            if fresh:
                remove_new_store(folder, new_folder, had)
            raise

    @classmethod
    def open_read_only(cls, folder: str | pathlib.Path,
                       say: Callable[[str], None] = lambda s: None) -> "MemoryStore":
        """Opens the folder for reading: no lock, a writer may work on it meanwhile."""
        folder = pathlib.Path(folder)
        check_folder(folder, create=False)
        db_path = folder / database.DB_FILE
        ident = database.read_retrying(db_path, lambda conn: check_identity(db_path, conn, "auto"))
        if not ident:
            raise CliError(f"{folder} holds no store yet (run `zavmir-native demo --db {folder}` first)")
        store = cls(folder, None, None, ident, True, say)
        store._fresh_index()
        return store

    def _fresh_index(self) -> Any:
        """The index; a reader loads it again when a writer has saved a newer one since."""
        if self._conn is not None:
            return self._index
        path = self.folder / database.INDEX_FILE
        try:
            st = path.stat()
            stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        except FileNotFoundError:
            stamp = None
        if self._index is None or stamp != self._index_stamp:
            self._index = database.load_index(path, create=False)
            self._index_stamp = stamp
        return self._index

    def close(self) -> None:
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def discard_if_empty(self) -> None:
        """Closes the store and, when this open created it and nothing was stored since,
        removes what the open wrote (a failed first run leaves no empty store behind)."""
        if self._conn is None:
            return
        try:
            empty = self.created and database.count(self._conn) == 0
        except Exception:  # a failing database is reported by the caller; keep it as it is
            empty = False
        self.close()
        if empty:
            remove_new_store(self.folder, self.created_folder, self._had)

    def __enter__(self) -> "MemoryStore":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- reading ----

    def _read(self, fn: Callable[[Any], Any]) -> Any:
        if self._conn is not None:
            return fn(self._conn)
        return database.read_retrying(self.folder / database.DB_FILE, fn)

    @property
    def model(self) -> model.Model:
        if self._model is None:
            self._model = model.load(self.identity.get("model", "auto"), None, self._say)
        return self._model

    def count(self) -> int:
        return self._read(database.count)

    def recall(self, query: str, k: int = 10, kind: str | None = None,
               since: str | None = None) -> list[Hit]:
        """The k records nearest to `query` (cosine distance, nearest first), optionally only
        those of `kind` and stored at or after `since` (ISO date or date-time)."""
        if k < 1:
            return []
        since_ts = parse_since(since) if since is not None else None
        vector = self.model.encode(query)
        index = self._fresh_index()
        if kind is None and since_ts is None:
            labels, distances = index.knn_query(vector, min(k, index.get_current_count()))
            ranked = list(zip(labels[0].tolist(), distances[0].tolist()))
        else:
            wanted = self._read(lambda conn: database.filtered_labels(conn, kind, since_ts))
            ranked = rank(index, vector, wanted, k)

        def fetch(conn: Any) -> dict[int, Any]:
            return database.rows_by_label(conn, [label for label, _ in ranked])

        rows = self._read(fetch)
        return [Hit(int(label), float(dist), str(rows[label][1]), str(rows[label][2]),
                    str(rows[label][3]), str(rows[label][4]))
                for label, dist in ranked if label in rows][:k]

    # ---- writing ----

    def _writable(self) -> Any:
        if self._conn is None:
            raise CliError(f"{self.folder} is open read-only")
        return self._conn

    def add(self, texts: Iterable[str | corpus.Text], kind: str = "text",
            progress: Callable[[int], None] | None = None) -> Added:
        """Embeds and stores the texts not stored yet (same content = same text); blank texts
        are skipped. Texts given as plain strings get `kind` and an id made of their digest."""
        conn = self._writable()
        seen = database.digests(conn)
        todo: list[tuple[corpus.Text, str]] = []
        skipped = 0
        for item in texts:
            text = item if isinstance(item, corpus.Text) else corpus.Text("", kind, item)
            if not text.body.strip():
                continue
            d = digest(text.body)
            if d in seen:
                skipped += 1
                continue
            seen.add(d)
            todo.append((text, d))
        if progress and skipped:
            progress(skipped)
        next_label = database.max_label(conn) + 1
        for start in range(0, len(todo), BATCH):
            batch = todo[start:start + BATCH]
            labels = list(range(next_label, next_label + len(batch)))
            next_label += len(batch)
            self._store_batch(conn, labels, batch)
            if progress:
                progress(len(batch))
        return Added(len(todo), skipped)

    def _store_batch(self, conn: Any, labels: list[int], batch: list[tuple[corpus.Text, str]]) -> None:
        from zavmir_native import hd

        vectors = self.model.encode_many([t.body for t, _ in batch])
        now = utc_now()
        rows = [(label, t.id or d[:12], t.kind, now, t.body, hd.project(vectors[i]), d)
                for i, (label, (t, d)) in enumerate(zip(labels, batch))]
        database.insert_rows(conn, rows)
        self._index.add_items(vectors, labels)
        self.save_index()

    def save_index(self) -> None:
        self._index.save_index(str(self.folder / database.INDEX_FILE))

    def forget(self, ids: Sequence[str]) -> dict[str, int]:
        """Removes the records with these ids: the rows first (committed), then their vectors
        are marked deleted and the index saved. Returns id -> records removed (0: unknown)."""
        conn = self._writable()
        found = database.labels_by_id(conn, ids)
        doomed = [label for labels in found.values() for label in labels]
        if doomed:
            database.delete_labels(conn, doomed)
            live = database.live_labels(self._index)
            for label in doomed:
                if label in live:
                    self._index.mark_deleted(label)
            self.save_index()
        return {i: len(found.get(i, ())) for i in ids}

    def repair(self, progress: Callable[[int], None] | None = None, embed: bool = True) -> tuple[int, int]:
        """Puts the index back in step with the table after an interruption: live vectors
        without a record are marked deleted and (unless `embed` is false) records without a
        live vector are embedded again. Returns (re-embedded, hidden)."""
        conn = self._writable()
        stored = database.labels(conn)
        live = database.live_labels(self._index)
        extra = sorted(live - stored)
        for label in extra:
            self._index.mark_deleted(label)
        missing = sorted(stored - live) if embed else []
        rows = database.rows_by_label(conn, missing)
        for start in range(0, len(missing), BATCH):
            chunk = missing[start:start + BATCH]
            vectors = self.model.encode_many([str(rows[label][4]) for label in chunk])
            self._index.add_items(vectors, chunk)
            self.save_index()
            if progress:
                progress(len(chunk))
        if extra and not missing:
            self.save_index()
        return len(missing), len(extra)

    def set_corpus(self, signature: str) -> None:
        database.set_identity(self._writable(), {"corpus": signature})
        self.identity["corpus"] = signature

    @property
    def index(self) -> Any:
        return self._fresh_index()

    @property
    def connection(self) -> Any:
        return self._writable()


def rank(index: Any, vector: np.ndarray, wanted: list[int], k: int) -> list[tuple[int, float]]:
    """Exact cosine ranking of the indexed labels among `wanted` (nearest first, ties by order)."""
    have = database.live_labels(index)
    wanted = [label for label in wanted if label in have]
    if not wanted:
        return []
    stored = np.asarray(index.get_items(wanted), dtype=np.float32)
    q = vector / max(float(np.linalg.norm(vector)), 1e-30)
    distances = 1.0 - stored @ q.astype(np.float32)
    order = np.argsort(distances, kind="stable")[:k]
    return [(wanted[i], float(distances[i])) for i in order]


def check_folder(folder: pathlib.Path, create: bool) -> None:
    if folder.exists() and not folder.is_dir():
        raise CliError(f"{folder} is a file, not a store folder; give --db a folder (new or existing)")
    if not folder.exists() and not create:
        raise CliError(f"no such folder: {folder} (run `zavmir-native demo --db {folder}` first)")


def check_identity(db_path: pathlib.Path, conn: Any, model_choice: str) -> dict[str, str]:
    """The store's identity, refusing a store of another format or dimension and a model other
    than the one it was built with. Empty for a new, empty database."""
    tables = database.table_names(conn)
    if "records" in tables and "store_identity" not in tables:
        raise CliError(f"{db_path} was written by an earlier version of zavmir-native and does not "
                       f"record which corpus and model built it; delete {db_path.parent} and run the "
                       f"demo again")
    ident = database.identity(conn)
    if not ident:
        return {}
    if ident.get("format") != database.FORMAT or ident.get("dim") != str(database.DIM):
        raise CliError(f"{db_path} holds a store of format {ident.get('format')} with {ident.get('dim')}-"
                       f"dimensional vectors; this command reads format {database.FORMAT}, "
                       f"{database.DIM} dimensions")
    if model_choice not in ("auto", ident.get("model")):
        raise CliError(f"{db_path.parent} was built with the {ident.get('model')} model; its vectors "
                       f"only compare with that model's, so --model {model_choice} cannot use it")
    return ident


def remove_new_store(folder: pathlib.Path, with_folder: bool, had: set[str]) -> None:
    """Takes back the files (and the folder, when it made it) of a store this process created
    and left without a record; names in `had` were there before and stay."""
    for name in (database.DB_FILE, database.DB_FILE + ".journal", database.DB_FILE + "-wal",
                 "records.colindex", database.INDEX_FILE):
        if name in had:
            continue
        try:
            (folder / name).unlink()
        except OSError:
            pass
    if with_folder:
        try:
            folder.rmdir()
        except OSError:
            pass
