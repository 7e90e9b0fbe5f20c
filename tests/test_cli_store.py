"""The everyday commands (add, recall --json/--kind/--since, forget) and the MemoryStore class
beneath them, end to end on the stand-in model, plus the command's help and exit codes."""

from __future__ import annotations

import argparse
import hashlib
import json
import pathlib

import pytest

from test_cli import (_cache_env, demo_dir, minilm_dir, needs_engine, run_cli, user_cache)  # noqa: F401
from zavmir_native_cli import cli, database

NOTES = [
    {"id": "standup", "kind": "meeting", "text": "The daily standup moved to ten in the morning."},
    {"id": "review", "kind": "meeting", "text": "Design review of the storage layer on Thursday."},
    {"id": "milk", "kind": "errand", "text": "Buy milk and bread on the way home."},
    {"id": "dentist", "kind": "errand", "text": "Call the dentist to move the appointment."},
    {"id": "paper", "kind": "reading", "text": "Read the paper on write-ahead logging and recovery."},
]


def jsonl(path: pathlib.Path, items: list[dict]) -> pathlib.Path:
    path.write_text("".join(json.dumps(i) + "\n" for i in items), encoding="utf-8")
    return path


def recall_json(db: pathlib.Path, query: str, *extra: str) -> list[dict]:
    proc = run_cli("recall", "--db", str(db), query, "--json", *extra)
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


@needs_engine
def test_add_recall_forget_inspect(demo_dir, tmp_path):
    first = jsonl(tmp_path / "first.jsonl", NOTES[:3])
    assert run_cli("demo", "--db", str(demo_dir), "--texts", str(first)).returncode == 0
    more = jsonl(tmp_path / "more.jsonl", NOTES)  # three already stored, two new
    add = run_cli("add", "--db", str(demo_dir), "--texts", str(more))
    assert add.returncode == 0, add.stderr
    assert "added 2 of 5 texts" in add.stdout and "3 already stored, skipped" in add.stdout

    hits = recall_json(demo_dir, "when is the standup meeting", "-k", "5")
    assert [h["id"] for h in hits][:1] == ["standup"] and len(hits) == 5
    assert set(hits[0]) == {"id", "kind", "ts", "distance", "body"}
    assert [h["distance"] for h in hits] == sorted(h["distance"] for h in hits)
    assert {h["id"] for h in recall_json(demo_dir, "things to do", "--kind", "errand")} == {"milk", "dentist"}
    assert recall_json(demo_dir, "anything", "--since", "2999-01-01") == []
    assert len(recall_json(demo_dir, "anything", "--since", "2000-01-01", "--kind", "meeting")) == 2

    plain = tmp_path / "plain.txt"
    plain.write_text("Water the plants on Sunday.\n", encoding="utf-8")
    assert run_cli("add", "--db", str(demo_dir), "--texts", str(plain), "--kind", "chore").returncode == 0
    assert [h["body"] for h in recall_json(demo_dir, "garden", "--kind", "chore")] == ["Water the plants on Sunday."]

    forget = run_cli("forget", "--db", str(demo_dir), "standup", "milk")
    assert forget.returncode == 0 and "forgot 2 records" in forget.stdout, forget.stderr
    plant = hashlib.sha256(b"Water the plants on Sunday.").hexdigest()[:12]  # the id of a text without one
    assert {h["id"] for h in recall_json(demo_dir, "standup meeting", "-k", "10")} == {"review", "dentist",
                                                                                       "paper", plant}
    inspect = run_cli("inspect", "--db", str(demo_dir))
    assert inspect.returncode == 0, inspect.stdout
    assert "records: 4" in inspect.stdout and "(4 live, 2 deleted)" in inspect.stdout
    assert "in step with the records table" in inspect.stdout

    again = run_cli("forget", "--db", str(demo_dir), "standup")
    assert again.returncode == 1 and "no record with id 'standup'" in again.stderr


@needs_engine
def test_memory_store_class(tmp_path, user_cache):
    from zavmir_native_cli import MemoryStore

    folder = tmp_path / "notes"
    with MemoryStore.open(folder, "standin") as store:
        added = store.add([n["text"] for n in NOTES] + [NOTES[0]["text"], "  "], kind="note")
        assert (added.added, added.skipped) == (5, 1)  # the repeat skipped, the blank ignored
        hit = store.recall("buy groceries", k=1)[0]
        assert hit.body == NOTES[2]["text"] and hit.kind == "note"
        assert store.forget([hit.id, "no-such-id"]) == {hit.id: 1, "no-such-id": 0}
        assert store.count() == 4

    reader = MemoryStore.open_read_only(folder)  # no lock: a writer may hold the folder meanwhile
    writer = MemoryStore.open(folder)
    try:
        assert writer.add(["Water the plants on Sunday."]).added == 1
        assert [h.body for h in reader.recall("plants", k=1)] == ["Water the plants on Sunday."]
        assert all(h.body != NOTES[2]["text"] for h in reader.recall("buy groceries", k=10))
    finally:
        writer.close()
        reader.close()


@needs_engine
def test_filters_are_served_by_the_engine_s_indexes(tmp_path, user_cache):
    from zavmir_native_cli import MemoryStore

    with MemoryStore.open(tmp_path / "s", "standin") as store:
        store.add([n["text"] for n in NOTES[:3]], kind="meeting")
        store.add([n["text"] for n in NOTES[3:]], kind="errand")
        conn = store.connection
        conn.reset_full_scan_count()
        assert len(store.recall("x", 10, kind="errand")) == 2
        assert len(store.recall("x", 10, since="2000-01-01")) == 5
        assert len(store.recall("x", 10, kind="meeting", since="2000-01-01T00:00")) == 3
        assert conn.full_scan_count() == 0


@needs_engine
def test_an_interrupted_forget_is_finished_by_the_next_writer(demo_dir, tmp_path):
    """A forget that committed its rows but stopped before saving the index leaves live vectors
    without records; the next writer marks them deleted, so inspect is clean again."""
    texts = jsonl(tmp_path / "t.jsonl", NOTES)
    assert run_cli("demo", "--db", str(demo_dir), "--texts", str(texts)).returncode == 0
    conn = database.connect(demo_dir / database.DB_FILE)
    database.delete_labels(conn, [1, 2])
    conn.close()
    assert run_cli("inspect", "--db", str(demo_dir)).returncode == 1
    assert run_cli("forget", "--db", str(demo_dir), "paper").returncode == 0
    inspect = run_cli("inspect", "--db", str(demo_dir))
    assert inspect.returncode == 0 and "(2 live, 3 deleted)" in inspect.stdout, inspect.stdout


def test_version_help_defaults_and_exit_codes():
    proc = run_cli("--version")
    assert proc.returncode == 0 and proc.stdout.startswith("zavmir-native ")
    help_text = run_cli("--help").stdout
    for line in ("0    done", "1    error", "2    usage error", "130  interrupted"):
        assert line in help_text
    commands = next(a for a in cli.parser()._actions if isinstance(a, argparse._SubParsersAction))
    assert set(commands.choices) == {"demo", "add", "forget", "recall", "inspect", "bench"}
    for name, sub in commands.choices.items():
        for action in sub._actions:
            if action.option_strings and action.dest != "help" and not action.required:
                assert "default" in (action.help or ""), (name, action.dest)
    assert run_cli("recall", "q", "--since", "last tuesday").returncode == 2
    assert run_cli("add", "--db", "x").returncode == 2  # --texts is required


@needs_engine
@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGKILL"])
def test_interrupted_demo_resumes_exactly(demo_dir, tmp_path, signal_name):
    import os
    import signal
    import subprocess
    import sys
    import time

    lines = [f"Note number {i}: {' '.join(['word%d' % (i * 7 % 97 + j) for j in range(12)])}." for i in range(400)]
    texts = tmp_path / "many.txt"
    texts.write_text("\n".join(lines) + "\n", encoding="utf-8")
    args = [sys.executable, "-m", "zavmir_native_cli", "demo", "--db", str(demo_dir), "--texts", str(texts)]
    env = {**os.environ, "ZAVMIR_EMBED_OFFLINE": "1"}
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    deadline = time.monotonic() + 300
    while not (demo_dir / database.INDEX_FILE).exists() and time.monotonic() < deadline:
        time.sleep(0.05)  # the first batch is committed and its vectors saved
    child.send_signal(getattr(signal, signal_name))
    _, err = child.communicate(timeout=120)
    if signal_name == "SIGINT":
        assert child.returncode == 130, err
        assert "interrupted; what was saved is kept" in err and "Traceback" not in err
    conn = database.connect(demo_dir / database.DB_FILE, read_only=True)
    stored = database.count(conn)
    conn.close()
    assert 0 < stored < len(lines), "the signal came too late to interrupt the run"

    again = subprocess.run(args, capture_output=True, text=True, env=env, timeout=600)
    assert again.returncode == 0, again.stderr
    conn = database.connect(demo_dir / database.DB_FILE, read_only=True)
    bodies = [str(r[0]) for r in conn.execute("SELECT body FROM records ORDER BY vec_label").fetchall()]
    conn.close()
    assert bodies == lines  # each text once, in order
    inspect = run_cli("inspect", "--db", str(demo_dir))
    assert inspect.returncode == 0 and f"({len(lines)} live, 0 deleted)" in inspect.stdout, inspect.stdout


def test_model_embeds_a_batch_in_one_call_when_the_embedder_can():
    import numpy as np

    from zavmir_native_cli import model

    def vector(text):
        v = np.zeros(384, dtype=np.float32)
        v[len(text) % 384] = 1.0
        return v

    class Single:
        def __init__(self):
            self.calls = []

        def encode(self, text):
            self.calls.append(text)
            return vector(text).tolist()

    class Batched(Single):
        def encode_many(self, texts):
            self.calls.append(tuple(texts))
            return np.stack([vector(t) for t in texts])

    texts = ["a", "bb", "ccc"]
    single, batched = model.Model("standin", Single()), model.Model("standin", Batched())
    a, b = single.encode_many(texts), batched.encode_many(texts)
    assert a.dtype == b.dtype == np.float32 and a.shape == b.shape == (3, 384)
    assert np.array_equal(a, b)
    assert single.embedder.calls == texts
    assert batched.embedder.calls == [tuple(texts)]  # one call for the batch
    assert model.Model("standin", Batched()).encode_many([]).shape == (0, 384)


def test_writer_connections_keep_the_page_cache_to_a_budget(tmp_path, monkeypatch):
    """The engine's writer cache is unbounded by default: the command bounds it (64 MiB)."""
    seen = []

    class Engine:
        @classmethod
        def open(cls, path):
            return cls()

        def execute(self, sql, *args):
            seen.append(sql)

        def close(self):
            pass

    monkeypatch.setattr(database, "engine_connection_class", lambda: Engine)
    database.connect(tmp_path / "records.db")
    assert seen == ["PRAGMA cache_size = -65536"]
