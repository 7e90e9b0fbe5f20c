"""Mistakes a user makes with the zavmir-native command, and what it answers: never a traceback,
never a silently mixed store, and a line that names the real cause.

Commands run in a child interpreter where the fault can be set up from outside; a few faults
that need a hook (a reader's snapshot invalidated mid-read, a file vanishing mid-listing, a
read-only folder, which root cannot make) run the command in this process.
"""

from __future__ import annotations

import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

import pytest

from test_cli import (_cache_env, demo_dir, minilm_dir, needs_engine, run_cli, texts_file,  # noqa: F401
                      user_cache)
from zavmir_native_cli import cli, corpus, database

pytestmark = needs_engine


def bodies(db_dir: pathlib.Path) -> list[str]:
    conn = database.connect(db_dir / database.DB_FILE, read_only=True)
    try:
        return [str(r[0]) for r in conn.execute("SELECT body FROM records ORDER BY vec_label").fetchall()]
    finally:
        conn.close()


def write_lines(path: pathlib.Path, lines: list[str]) -> pathlib.Path:
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


@pytest.fixture
def small_store(demo_dir, tmp_path) -> pathlib.Path:
    texts = write_lines(tmp_path / "fruit.txt", ["apple", "banana"])
    proc = run_cli("demo", "--db", str(demo_dir), "--texts", str(texts))
    assert proc.returncode == 0, proc.stderr
    return demo_dir


# ---- 1: one store, one corpus, one model ----

def test_demo_refuses_another_corpus_without_any_side_file(small_store, tmp_path):
    (small_store / "demo.json").unlink(missing_ok=True)  # the side file is gone, as a user may do
    other = write_lines(tmp_path / "vehicles.txt", ["car", "bus", "train"])
    proc = run_cli("demo", "--db", str(small_store), "--texts", str(other))
    assert proc.returncode == 1 and "of another corpus" in proc.stderr, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr
    assert bodies(small_store) == ["apple", "banana"]
    assert run_cli("add", "--db", str(small_store), "--texts", str(other)).returncode == 0  # the way to mix
    assert bodies(small_store) == ["apple", "banana", "car", "bus", "train"]


def test_store_refuses_another_model_or_dimension(small_store, tmp_path):
    texts = tmp_path / "fruit.txt"
    proc = run_cli("demo", "--db", str(small_store), "--texts", str(texts), "--model", "hub")
    assert proc.returncode == 1 and "was built with the standin model" in proc.stderr
    conn = database.connect(small_store / database.DB_FILE)
    database.set_identity(conn, {"dim": "768"})
    conn.close()
    for args in (["add", "--texts", str(texts)], ["recall", "fruit"]):
        proc = run_cli(*args, "--db", str(small_store))
        assert proc.returncode == 1 and "768-dimensional vectors" in proc.stderr, proc.stderr


# ---- 2: one line instead of a traceback ----

def test_recall_retries_a_read_whose_snapshot_a_writer_fenced(small_store, monkeypatch, capsys):
    from zavmir_native import engine

    real = engine.Connection
    failures = {"left": 0}

    class Fenced:
        open = staticmethod(real.open)

        @staticmethod
        def open_read_only(path):
            if failures["left"]:
                failures["left"] -= 1
                raise engine.SnapshotFenceError("snapshot fence: a checkpoint overtook this reader")
            return real.open_read_only(path)

    monkeypatch.setattr(database, "engine_connection_class", lambda: Fenced)
    monkeypatch.setattr(database.time, "sleep", lambda s: None)
    failures["left"] = 3
    assert cli.main(["recall", "--db", str(small_store), "yellow fruit", "-k", "1"]) == 0
    assert "banana" in capsys.readouterr().out
    failures["left"] = 1000
    assert cli.main(["recall", "--db", str(small_store), "yellow fruit"]) == 1
    err = capsys.readouterr().err.strip()
    assert err.count("\n") == 0 and "kept changing while being read" in err


def test_inspect_survives_a_journal_that_vanishes_while_listing(small_store, monkeypatch, capsys):
    from zavmir_native_cli import inspection

    listing = pathlib.Path.iterdir

    def with_ghost(self):
        yield from listing(self)
        if self == small_store:
            yield self / "records.db.journal"  # listed, then removed by its writer

    monkeypatch.setattr(pathlib.Path, "iterdir", with_ghost)
    assert inspection.run(small_store) == 0
    assert "records.db.journal" in capsys.readouterr().out


def test_inspect_starts_a_check_over_when_a_checkpoint_overtakes_it(small_store, monkeypatch, capsys):
    import zavmir_native.store
    from zavmir import errors

    from zavmir_native_cli import inspection

    real = zavmir_native.store.Store
    overtaken = {"left": 2}

    class Overtaken:
        @staticmethod
        def open_read_only(path):
            store = real.open_read_only(path)

            class Checked:
                def check_integrity(self, root):
                    if overtaken["left"]:
                        overtaken["left"] -= 1
                        raise errors.OperationalError("snapshot fence: a checkpoint moved on")
                    return store.check_integrity(root)
            return Checked()

    monkeypatch.setattr(zavmir_native.store, "Store", Overtaken)
    monkeypatch.setattr(inspection.time, "sleep", lambda s: None)
    assert inspection.run(small_store) == 0
    assert "PROBLEM" not in capsys.readouterr().out
    overtaken["left"] = 10 ** 6
    assert inspection.run(small_store) == 1
    assert "kept changing while being checked" in capsys.readouterr().out


@pytest.mark.parametrize("setup, args, words", [
    ("db is a file", ["demo", "--db", "{tmp}/plain-file", "--texts", "{texts}"], "is a file, not a store folder"),
    ("texts is a folder", ["demo", "--db", "{tmp}/new", "--texts", "{tmp}"], "is a folder, not a file of texts"),
    ("no store", ["add", "--db", "{tmp}/none", "--texts", "{texts}"], "no such folder"),
    ("no store", ["forget", "--db", "{tmp}", "someid"], "no store in"),
])
def test_wrong_paths_get_one_line(tmp_path, texts_file, user_cache, setup, args, words):
    (tmp_path / "plain-file").write_text("not a folder")
    args = [a.format(tmp=tmp_path, texts=texts_file) for a in args]
    proc = run_cli(*args)
    assert proc.returncode == 1, proc.stderr
    assert words in proc.stderr and proc.stderr.count("\n") == 1, proc.stderr
    assert not (tmp_path / "new").exists()


def test_demo_ignores_a_side_file_that_is_a_folder(demo_dir, texts_file):
    (demo_dir / "demo.json").mkdir()
    proc = run_cli("demo", "--db", str(demo_dir), "--texts", str(texts_file), "--limit", "3")
    assert proc.returncode == 0, proc.stderr


def test_recall_k_beyond_int64_lists_every_record(small_store):
    proc = run_cli("recall", "--db", str(small_store), "fruit", "-k", str(2 ** 70))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith('2 records nearest to "fruit"')


def test_errors_are_explained_by_class_not_by_module_name(tmp_path):
    from zavmir import errors
    from zavmir_native import engine

    class StoreDamage(errors.DatabaseError):  # a subclass from anywhere, not named like the host's
        __module__ = "elsewhere"

    args = cli.parser().parse_args(["recall", "--db", str(tmp_path), "q"])
    db = tmp_path / database.DB_FILE
    cases = [
        (engine.SnapshotFenceError("fence"), "changed while being read"),
        (StoreDamage("page 7: checksum mismatch"), f"{db} is corrupted: page 7: checksum mismatch"),
        (errors.OperationalError("database is locked"), "is locked by another process"),
        (PermissionError(13, "Permission denied", str(db)), f"{db}: permission denied"),
        (FileNotFoundError(2, "No such file or directory", "x"), "x: No such file or directory"),
        (ValueError("a bug of ours"), None),
        (KeyError("a bug of ours"), None),
    ]
    for error, words in cases:
        line = cli.explain(error, args)
        assert (line is None) if words is None else (words in line), (error, line)


# ---- 3: the line names the real cause ----

def test_read_only_cache_is_not_reported_as_missing_model_files(tmp_path, texts_file, monkeypatch, capsys):
    cache = tmp_path / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(cache))
    monkeypatch.setenv("HF_HOME", str(tmp_path / "no-hub"))
    monkeypatch.setenv("ZAVMIR_EMBED_OFFLINE", "1")
    monkeypatch.delenv("ZAVMIR_EMBED_TEST_MODEL", raising=False)
    making = pathlib.Path.mkdir

    def read_only(self, *a, **k):  # root ignores permission bits, so the refusal is simulated
        if cache in (self, *self.parents):
            raise PermissionError(13, "Permission denied", str(self))
        return making(self, *a, **k)

    monkeypatch.setattr(pathlib.Path, "mkdir", read_only)
    assert cli.main(["demo", "--db", str(tmp_path / "store"), "--texts", str(texts_file)]) == 1
    err = capsys.readouterr().err
    assert "permission denied" in err and "missing model files" not in err, err
    assert not (tmp_path / "store").exists()


def _read_only_mount_works(tmp: pathlib.Path) -> bool:
    probe = subprocess.run(["unshare", "-m", "sh", "-c", f"mount --bind -o ro {tmp} {tmp} && touch {tmp}/x"],
                           capture_output=True, text=True)
    return probe.returncode != 0 and "Read-only file system" in probe.stderr


@pytest.mark.parametrize("args, code, words", [
    (["add", "--texts", "{texts}"], 1, "the file system is read-only"),
    (["forget", "someid"], 1, "the file system is read-only"),
    (["demo", "--texts", "{texts}"], 1, "the file system is read-only"),
    (["recall", "fruit", "-k", "1"], 0, "banana"),
    (["inspect"], 0, "in step with the records table"),
])
def test_read_only_folder(small_store, tmp_path, texts_file, args, code, words):
    """A store on a read-only mount (what a read-only folder is for a user; root ignores mode
    bits): writers say so in one line, readers work."""
    if shutil.which("unshare") is None or not _read_only_mount_works(tmp_path):
        pytest.skip("no mount namespace here for a read-only bind mount")
    args = [a.format(texts=texts_file) for a in args]
    command = " ".join(shlex.quote(a) for a in [sys.executable, "-m", "zavmir_native_cli", *args,
                                                  "--db", str(small_store)])
    script = f"mount --bind -o ro {shlex.quote(str(small_store))} {shlex.quote(str(small_store))} && {command}"
    proc = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True,
                          timeout=600, env={**os.environ, "ZAVMIR_EMBED_OFFLINE": "1"})
    assert proc.returncode == code, proc.stdout + proc.stderr
    assert words in proc.stdout + proc.stderr and "Traceback" not in proc.stderr
    assert "missing model files" not in proc.stderr


def test_truncated_database_is_named_in_inspect_s_words(small_store):
    db = small_store / database.DB_FILE
    with open(db, "r+b") as f:
        f.truncate(8192 * 3 + 100)
    inspect = run_cli("inspect", "--db", str(small_store))
    assert inspect.returncode == 1
    problem = next(line for line in inspect.stdout.splitlines() if "PROBLEM" in line and "root page 3" in line)
    words = problem.split("): ", 1)[1]
    recall = run_cli("recall", "--db", str(small_store), "fruit")
    assert recall.returncode == 1
    assert f"{db} is corrupted: {words}" in recall.stderr, recall.stderr
    assert "fill whole buffer" not in recall.stderr and "Traceback" not in recall.stderr


def test_interrupted_bench_promises_no_resume(tmp_path, monkeypatch, capsys):
    from zavmir_native_cli import bench

    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.chdir(pathlib.Path(__file__).resolve().parents[1])
    monkeypatch.setattr(bench, "run_suite", interrupted)
    assert cli.main(["bench", "--suite", "call", "--out", str(tmp_path / "r")]) == 130
    err = capsys.readouterr().err
    assert "interrupted" in err and "resume" not in err


# ---- 4: texts files ----

@pytest.mark.parametrize("raw, want", [
    (b'\xef\xbb\xbf{"text": "first"}\n{"text": "second", "kind": "note"}\n',
     [("text", "first"), ("note", "second")]),
    (b'\xef\xbb\xbfplain first\nplain second\n', [("text", "plain first"), ("text", "plain second")]),
    (b'{"text": "kept"}\n{"text": ""}\n{"text": "   "}\n\n{"text": " also kept "}\n',
     [("text", "kept"), ("text", "also kept")]),
])
def test_texts_file_encodings_and_blank_texts(tmp_path, raw, want):
    path = tmp_path / "texts.jsonl"
    path.write_bytes(raw)
    assert [(t.kind, t.body) for t in corpus.file_texts(path)] == want


def test_only_blank_texts_is_an_error(tmp_path):
    path = tmp_path / "blank.jsonl"
    path.write_bytes(b'{"text": ""}\n{"text": " "}\n')
    proc = run_cli("demo", "--db", str(tmp_path / "s"), "--texts", str(path))
    assert proc.returncode == 1 and "no texts" in proc.stderr
    assert not (tmp_path / "s").exists()


def test_texts_from_standard_input(demo_dir):
    lines = "\ufeff" + json.dumps({"text": "a red fruit", "id": "apple"}) + "\n"
    proc = subprocess.run(
        [sys.executable, "-m", "zavmir_native_cli", "demo", "--db", str(demo_dir), "--texts", "-"],
        input=lines.encode(), capture_output=True, timeout=600,
        env={**os.environ, "ZAVMIR_EMBED_OFFLINE": "1"})
    assert proc.returncode == 0, proc.stderr.decode()
    assert bodies(demo_dir) == ["a red fruit"]


# ---- 5: output ----

def test_recall_shows_a_line_of_each_body_unless_asked(demo_dir, tmp_path):
    huge = "word " * 200_000
    texts = tmp_path / "huge.jsonl"
    texts.write_text(json.dumps({"text": huge.strip(), "id": "huge"}) + "\n", encoding="utf-8")
    assert run_cli("demo", "--db", str(demo_dir), "--texts", str(texts)).returncode == 0
    short = run_cli("recall", "--db", str(demo_dir), "word")
    assert short.returncode == 0
    lines = short.stdout.splitlines()
    assert lines[0].startswith('1 record nearest to "word"') and len(lines) == 3
    assert len(short.stdout) < 400 and "--full prints all" in lines[2]
    full = run_cli("recall", "--db", str(demo_dir), "word", "--full")
    assert huge.strip() in full.stdout


def test_stores_share_one_stand_in_and_hold_no_model_files(tmp_path, texts_file, user_cache):
    for name in ("one", "two"):
        proc = run_cli("demo", "--db", str(tmp_path / name), "--texts", str(texts_file), "--limit", "2")
        assert proc.returncode == 0, proc.stderr
        assert sorted(p.name for p in (tmp_path / name).iterdir()) == [database.DB_FILE, database.INDEX_FILE]
        assert "building the stand-in" not in proc.stdout + proc.stderr  # built once, in the cache


def test_first_demo_interrupted_before_a_record_takes_back_only_its_own_files(demo_dir, texts_file,
                                                                               monkeypatch, capsys):
    from zavmir_native_cli import memory

    (demo_dir / "keep.txt").write_text("the user's own file")

    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setenv("ZAVMIR_EMBED_OFFLINE", "1")
    monkeypatch.setattr(memory.MemoryStore, "add", interrupted)
    assert cli.main(["demo", "--db", str(demo_dir), "--texts", str(texts_file)]) == 130
    assert [p.name for p in demo_dir.iterdir()] == ["keep.txt"]
