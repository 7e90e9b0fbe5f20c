"""`zavmir-native demo`: build a memory store from texts, then measure and query it.

Steps (a second run on the same folder reuses what the first one finished):
1. texts: standard-library docstrings, or the --texts file (or standard input);
2. embed each text, project it to a hypervector, store the record and its vector through
   `MemoryStore` (committed and saved in batches, so an interrupted run resumes where it
   stopped; texts already stored are skipped by content);
3. the k-nearest-neighbour similarity graph and its measures;
4. recall queries, and the recall@10 of hypervector Hamming search against exact cosine search.
"""

from __future__ import annotations

import pathlib
import time
from typing import Any, Callable

import numpy as np

from . import corpus, database, knn, memory, progress, recall
from .errors import CliError

NEIGHBOURS = 10
# Showcase queries over the standard library's docstrings, each with the top-level modules a
# person would name for it.
QUERIES = (
    ("parse command line options and arguments", ("argparse", "getopt", "optparse")),
    ("compress and decompress data", ("gzip", "bz2", "lzma", "zlib", "zipfile")),
    ("send an email message over SMTP", ("smtplib",)),
    ("generate random numbers", ("random", "secrets")),
    ("read and write CSV files", ("csv",)),
    ("add days to a date", ("datetime",)),
    ("wait until a lock is released by another thread", ("threading",)),
    ("match a regular expression against a string", ("re",)),
    ("serialize Python objects to bytes", ("pickle", "marshal", "copyreg", "shelve")),
    ("copy a file and remove a directory tree", ("shutil",)),
)


def excerpt(text: str, width: int = 90) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[:width - 3] + "..."


def load_texts(texts_path: pathlib.Path | None, limit: int,
               use_stdlib: bool) -> tuple[str, Callable[[], list[corpus.Text]], str]:
    """(corpus signature, reader of the texts, description). A texts file (or standard input)
    is read and checked here, before anything is written."""
    if use_stdlib:
        def stdlib() -> list[corpus.Text]:
            with progress.bar(limit, "reading docstrings", "text") as bar:
                return corpus.stdlib_texts(limit, bar.update)
        return corpus.stdlib_signature(), stdlib, "Python standard library docstrings"
    raw, name = corpus.read_texts_bytes(texts_path)
    texts = corpus.file_texts(texts_path, limit, raw=raw)
    return corpus.file_signature(raw), lambda: texts, name


def run(db_dir: pathlib.Path, texts_path: pathlib.Path | None, limit: int, model_choice: str,
        say: Callable[[str], None] = print) -> int:
    started = time.monotonic()
    signature, read_texts, described = load_texts(texts_path, limit, texts_path is None)
    store = memory.MemoryStore.open(db_dir, model_choice, create=True, say=say)
    try:
        build(store, signature, read_texts, described, limit, say)
        report(store, texts_path is None, say)
    except BaseException:
        store.discard_if_empty()
        raise
    finally:
        store.close()
    say(f"== done in {time.monotonic() - started:.1f} s; try: zavmir-native recall --db {db_dir} \"your question\"")
    return 0


def build(store: memory.MemoryStore, signature: str, read_texts: Callable[[], list[corpus.Text]],
          described: str, limit: int, say: Callable[[str], None]) -> None:
    conn, db_dir = store.connection, store.folder
    say(f"== model: {store.model.name}")
    stored = database.count(conn)
    if stored == 0 and store.identity.get("corpus") != signature:
        store.set_corpus(signature)
    elif store.identity.get("corpus") != signature:
        raise CliError(f"{db_dir} holds {plural(stored, 'record')} of another corpus "
                       f"({store.identity.get('corpus')}); the demo does not mix corpora: use another "
                       f"--db folder, or add texts to this store with `zavmir-native add --db {db_dir}`")
    live = len(database.live_labels(store.index))
    say(f"== {db_dir}: {plural(stored, 'record')} stored, {plural(live, 'vector')} indexed")

    embedded = 0
    missing = len(database.labels(conn) - database.live_labels(store.index))
    with progress.bar(missing, "re-embedding records missing from the index", "text",
                      disable=not missing) as bar:
        again, hidden = store.repair(bar.update)
    embedded += again
    if hidden:
        say(f"   {plural(hidden, 'vector')} without a record marked deleted")
    done = int(store.identity.get("demo_texts", "0"))
    if limit > done:
        texts = read_texts()
        say(f"== texts: {len(texts)} ({described})")
        with progress.bar(len(texts), "embedding", "text") as bar:
            added = store.add(texts, progress=bar.update)
        embedded += added.added
        database.set_identity(conn, {"demo_texts": str(limit)})
        store.identity["demo_texts"] = str(limit)
    else:
        say(f"== texts: the first {limit} are stored, nothing to read")
    if embedded:
        say(f"   embedded {plural(embedded, 'text')}")
    else:
        say("   every record is embedded and indexed already: nothing to do")


def plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def report(store: memory.MemoryStore, showcase: bool, say: Callable[[str], None]) -> None:
    conn = store.connection
    labels = sorted(database.labels(conn))
    report_graph(conn, store.index, labels, say)
    report_recall(store, showcase, say)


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


def report_recall(store: memory.MemoryStore, showcase: bool, say: Callable[[str], None]) -> None:
    from zavmir_native import hd

    hamming = recall.HammingSearch(*database.hypervectors(store.connection))
    scores = []
    named = 0
    say("== recall (exact cosine top 3 of each query)")
    for query, modules in QUERIES:
        hits = store.recall(query, 10)
        say(f'   "{query}"')
        for hit in hits[:3]:
            say(f"     {hit.distance:.3f}  {hit.id}: {excerpt(hit.body, 70)}")
        if showcase and hits:
            top = hits[0].id.split(".")[0]
            named += top in modules
            verdict = "yes" if top in modules else "no"
            say(f"     top hit from {' or '.join(modules)}: {verdict} ({top})")
        vector = store.model.encode(query)
        exact = [h.label for h in hits]
        scores.append(recall.recall_at_k(exact, hamming.top(hd.project(vector), 10), 10))
    if showcase:
        say(f"== top hit from the module a person would name: {named} of {len(QUERIES)} queries")
    say(f"== recall@10 of hypervector Hamming search against exact cosine search: "
        f"{float(np.mean(scores)):.2f} (over {len(QUERIES)} queries; per query: "
        f"{', '.join(f'{s:.1f}' for s in scores)})")
