"""`zavmir-native demo`: build a memory store from texts, then measure and query it.

Steps (a second run on the same folder reuses what the first one finished):
1. texts: standard-library docstrings, or the --texts file;
2. embed each text, project it to a hypervector, store the record and its vector
   (committed and saved in batches, so an interrupted run resumes where it stopped);
3. the k-nearest-neighbour similarity graph and its measures;
4. recall queries, and the recall@10 of hypervector Hamming search against exact cosine search.
"""

from __future__ import annotations

import datetime
import pathlib
import time
from typing import Any, Callable

import numpy as np

from . import corpus, database, knn, model, progress, recall
from .errors import CliError

BATCH = 64
NEIGHBOURS = 10
QUERIES = (
    "parse command line options and arguments",
    "compress and decompress data",
    "send an email message over SMTP",
    "generate random numbers",
    "read and write CSV files",
    "add days to a date",
    "wait until a lock is released by another thread",
    "match a regular expression against a string",
    "serialize Python objects to bytes",
    "open a network connection to a server",
)


def excerpt(text: str, width: int = 90) -> str:
    return text if len(text) <= width else text[:width - 3] + "..."


def load_texts(texts_path: pathlib.Path | None, limit: int) -> tuple[str, Callable[[], list[corpus.Text]]]:
    if texts_path is None:
        def stdlib() -> list[corpus.Text]:
            with progress.bar(limit, "reading docstrings", "text") as bar:
                return corpus.stdlib_texts(limit, bar.update)
        return corpus.stdlib_signature(), stdlib
    if not texts_path.is_file():
        raise CliError(f"no such file: {texts_path}")
    texts = corpus.file_texts(texts_path, limit)  # cheap: checked before any other work
    return corpus.file_signature(texts_path), lambda: texts


def embed_and_store(conn: Any, index: Any, mdl: model.Model, work: list[tuple[int, corpus.Text, bool]],
                    index_path: pathlib.Path) -> None:
    """Embeds each (label, text, new) item; new ones become records, all go into the index.
    Each batch is committed, then added to the index and the index saved."""
    from zavmir_native import hd

    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat(" ")
    with progress.bar(len(work), "embedding", "text") as bar:
        for start in range(0, len(work), BATCH):
            batch = work[start:start + BATCH]
            vectors = np.empty((len(batch), database.DIM), dtype=np.float32)
            rows = []
            for i, (label, text, new) in enumerate(batch):
                vectors[i] = recall.embed(mdl, text.body)
                if new:
                    rows.append((label, text.id, text.kind, now, text.body, hd.project(vectors[i])))
                bar.update(1)
            if rows:
                database.insert_rows(conn, rows)
            index.add_items(vectors, [label for label, _, _ in batch])
            index.save_index(str(index_path))


def run(db_dir: pathlib.Path, texts_path: pathlib.Path | None, limit: int, model_choice: str,
        say: Callable[[str], None] = print) -> int:
    started = time.monotonic()
    db_dir.mkdir(parents=True, exist_ok=True)
    state = database.load_state(db_dir)
    signature, read_texts = load_texts(texts_path, limit)
    if state.get("corpus") not in (None, signature):
        raise CliError(f"{db_dir} holds records of another corpus ({state['corpus']}); use another --db "
                       f"folder or delete this one")
    if state.get("model") and model_choice not in ("auto", state["model"]):
        raise CliError(f"{db_dir} was built with the {state['model']} model; recall needs the same "
                       f"model, so --model {model_choice} cannot extend it")

    mdl = model.load(state.get("model", model_choice), db_dir / "model", say)
    say(f"== model: {mdl.name}")
    db_path, index_path = db_dir / database.DB_FILE, db_dir / database.INDEX_FILE
    conn = database.connect(db_path)
    try:
        database.ensure_schema(conn)
        stored = database.labels(conn)
        index = database.load_index(index_path, create=True)
        indexed = set(index.get_ids_list())
        say(f"== {db_dir}: {len(stored)} records stored, {len(indexed)} vectors indexed")

        texts: list[corpus.Text] = []
        if len(stored) < limit:
            texts = read_texts()
            say(f"== texts: {len(texts)} ({'file ' + str(texts_path) if texts_path else 'Python standard library docstrings'})")
        else:
            say("== texts: all records present, nothing to read")
        work = [(label, t, True) for label, t in enumerate(texts, start=1) if label not in stored]
        missing = sorted(stored - indexed)
        if missing:
            rows = database.rows_by_label(conn, missing)
            work += [(label, corpus.Text(str(r[1]), str(r[2]), str(r[4])), False) for label, r in rows.items()]

        state.update(corpus=signature, model=mdl.kind)
        database.save_state(db_dir, state)
        if work:
            embed_and_store(conn, index, mdl, work, index_path)
            say(f"   embedded {len(work)} texts")
        else:
            say("   every record is embedded and indexed already: nothing to do")
        labels = sorted(database.labels(conn))
        state["records"] = len(labels)
        database.save_state(db_dir, state)

        report_graph(conn, index, labels, say)
        report_recall(conn, index, mdl, say)
    finally:
        conn.close()
    say(f"== done in {time.monotonic() - started:.1f} s; try: zavmir-native recall --db {db_dir} \"your question\"")
    return 0


def report_graph(conn: Any, index: Any, labels: list[int], say: Callable[[str], None]) -> None:
    if len(labels) < 2:
        say("== graph: fewer than two records, nothing to measure")
        return
    k = min(NEIGHBOURS, len(labels) - 1)
    csr = knn.knn_graph(index, labels, k)
    started = time.monotonic()
    m = knn.measures(csr)
    say(f"== similarity graph ({k} nearest neighbours): {m.nodes} nodes, {m.edges} edges")
    say(f"   connected components: {m.components} (largest {m.largest_component} nodes)")
    say(f"   average clustering: {m.clustering:.3f}; mean shortest path (64 sources): {m.mean_distance:.2f}")
    rows = database.rows_by_label(conn, [labels[node] for node, _ in m.central])
    say("   most central records by betweenness:")
    for node, value in m.central:
        row = rows[labels[node]]
        say(f"     {value:.4f}  {row[1]} ({row[2]}): {excerpt(str(row[4]), 70)}")
    say(f"   measures computed in {time.monotonic() - started:.2f} s")


def report_recall(conn: Any, index: Any, mdl: model.Model, say: Callable[[str], None]) -> None:
    from zavmir_native import hd

    hamming = recall.HammingSearch(*database.hypervectors(conn))
    scores = []
    say("== recall (exact cosine top 3 of each query)")
    for query in QUERIES:
        vector = recall.embed(mdl, query)
        hits = recall.search(conn, index, vector, 10)
        say(f'   "{query}"')
        for hit in hits[:3]:
            say(f"     {hit.distance:.3f}  {hit.id}: {excerpt(hit.body, 70)}")
        exact = [h.label for h in hits]
        scores.append(recall.recall_at_k(exact, hamming.top(hd.project(vector), 10), 10))
    say(f"== recall@10 of hypervector Hamming search against exact cosine search: "
        f"{float(np.mean(scores)):.2f} (over {len(QUERIES)} queries; per query: "
        f"{', '.join(f'{s:.1f}' for s in scores)})")
