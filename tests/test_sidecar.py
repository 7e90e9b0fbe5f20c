"""The column-index sidecar records.colindex: its bytes read back by an independent CBOR
reader (cbor2 plus a head-by-head walk checking the encoding rules), and the files an open
must skip while still succeeding."""

import os
import random
import shutil
import struct
import threading
import zlib

import cbor2
import pytest

from zavmir.errors import OperationalError
from zavmir_native.engine import Connection

TABLE_KEYS = ["table", "columns", "generation", "row_count", "index", "id_index", "ordered_index"]


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "records.db")
    conn = Connection.open(path)
    conn.execute("CREATE TABLE records (id TEXT, kind TEXT, score REAL, b BLOB)")
    conn.execute("CREATE INDEX records_kind ON records (kind)")
    conn.execute("CREATE INDEX records_score ON records (score)")
    conn.execute("CREATE TABLE plain (x INTEGER)")
    conn.execute("CREATE TABLE noid (k TEXT, b BLOB)")
    conn.execute("CREATE INDEX noid_k ON noid (k)")
    conn.execute("CREATE INDEX noid_b ON noid (b)")
    conn.executemany("INSERT INTO records (id, kind, score, b) VALUES (?, ?, ?, ?)",
                     [(f"r{i}", f"k{i % 3}", [1.5, 0.1, None, -2.0, 65504.0, 1e300][i % 6], None)
                      for i in range(30)])
    conn.executemany("INSERT INTO noid (k, b) VALUES (?, ?)",
                     [("a", b"\x00\xff"), ("b", b""), (None, b"\x01")])
    # Build the ordered indexes the way queries do.
    conn.execute("SELECT score FROM records ORDER BY score LIMIT 3").fetchall()
    conn.execute("SELECT b FROM noid ORDER BY b LIMIT 3").fetchall()
    yield conn, path
    conn.close()


_spellings = iter(range(1, 1 << 30))


def fresh_reader(path):
    """A read-only open under a path spelling of its own ("dir/././db"): the process-wide
    registries are keyed by the path as given, so nothing published by the writer of this
    process is adopted and only the sidecar can provide indexes."""
    d, f = os.path.split(path)
    return Connection.open_read_only(os.path.join(d, *(["."] * next(_spellings)), f))


def sidecar(path):
    return os.path.join(os.path.dirname(path), "records.colindex")


def persisted(db):
    conn, path = db
    conn.persist_col_indexes()
    with open(sidecar(path), "rb") as f:
        return f.read()


def _half_exact(x):
    try:
        return struct.unpack("<e", struct.pack("<e", x))[0] == x
    except OverflowError:
        return False


def _single_exact(x):
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0] == x
    except OverflowError:
        return False


def walk_heads(data):
    """Checks every item: definite lengths, shortest arguments, shortest exact floats; the
    file's last item, the CRC-32, is always four bytes wide."""
    pos = 0

    def item():
        nonlocal pos
        b = data[pos]
        pos += 1
        major, info = b >> 5, b & 31
        assert info != 31, "indefinite length"
        if major == 7:
            if info in (20, 21, 22):
                return
            width = {25: 2, 26: 4, 27: 8}[info]
            raw = data[pos:pos + width]
            pos += width
            value = struct.unpack({2: ">e", 4: ">f", 8: ">d"}[width], raw)[0]
            if value != value:  # NaN: half is always enough
                assert width == 2
            elif width > 2:
                assert not _half_exact(value), f"{value} fits half precision"
                if width == 8:
                    assert not _single_exact(value), f"{value} fits single precision"
            return
        if info < 24:
            arg = info
        else:
            width = {24: 1, 25: 2, 26: 4, 27: 8}[info]
            arg = int.from_bytes(data[pos:pos + width], "big")
            pos += width
            if pos != len(data):
                assert arg >= {1: 24, 2: 256, 4: 65536, 8: 1 << 32}[width], "longer than needed"
        if major in (2, 3):
            pos += arg
        elif major == 4:
            for _ in range(arg):
                item()
        elif major == 5:
            for _ in range(2 * arg):
                item()
        else:
            assert major in (0, 1)

    item()
    assert pos == len(data)


def test_every_field_and_encoding_rule(db):
    data = persisted(db)
    walk_heads(data)
    doc = cbor2.loads(data)
    assert list(doc) == ["format_version", "database_id", "tables", "crc32"]
    assert doc["format_version"] == 3
    assert data[-5] == 0x1a and doc["crc32"] == zlib.crc32(data[:-5])
    assert len(doc["database_id"]) == 32
    assert [t["table"] for t in doc["tables"]] == ["noid", "records"]  # plain has no index
    noid, records = doc["tables"]
    for t in (noid, records):
        assert list(t) == TABLE_KEYS
        assert list(t["index"]) == ["columns", "map", "built"]
        assert list(t["id_index"]) == ["map", "built"]
        assert list(t["ordered_index"]) == ["column", "map", "built"]
        assert t["index"]["built"] is True
        assert isinstance(t["generation"], int)
    assert records["columns"] == ["kind", "score"] and records["row_count"] == 30
    assert sorted(records["index"]["columns"]) == ["kind", "score"]
    kinds = {key[1]: rows for key, rows in records["index"]["map"].items() if key[0] == "kind"}
    assert len(kinds) == 3 and all(len(rows) == 10 for rows in kinds.values())
    assert all(isinstance(key, tuple) and len(key) == 2 for key in records["index"]["map"])
    assert records["id_index"]["built"] is True
    assert sorted(records["id_index"]["map"]) == sorted(f"r{i}" for i in range(30))
    assert len(set(records["id_index"]["map"].values())) == 30

    ordered = records["ordered_index"]
    assert ordered["column"] == "score" and ordered["built"] is True
    keys = list(ordered["map"])
    assert keys[0] == (0, "Null")
    floats = [k[1]["Float"] for k in keys if hasattr(k[1], "keys") and "Float" in k[1]]
    assert floats == sorted(floats) == [-2.0, 0.1, 1.5, 65504.0, 1e300]
    assert b"\x65Float\xf9\x3e\x00" in data  # 1.5 as a half
    assert b"\x65Float\xf9\x7b\xff" in data  # 65504 as a half
    assert b"\x65Float\xfb" in data  # 0.1 and 1e300 need doubles

    assert noid["columns"] == ["b", "k"] and noid["row_count"] == 3
    assert noid["id_index"] == {"map": {}, "built": False}
    assert noid["ordered_index"]["column"] == "b"
    blobs = [k for k in noid["ordered_index"]["map"] if hasattr(k[1], "keys")]
    assert (3, {"Blob": (0, 255)}) in [(c, dict(v)) for c, v in blobs]
    assert b"\xa1\x64Blob\x82\x00\x18\xff" in data


def test_no_ordered_index_and_errors(tmp_path):
    path = str(tmp_path / "x.db")
    conn = Connection.open(path)
    conn.execute("CREATE TABLE t (id TEXT, k TEXT)")
    conn.execute("CREATE UNIQUE INDEX t_k ON t (k)")
    conn.execute("INSERT INTO t (id, k) VALUES ('a', 'x')")
    conn.execute("BEGIN")
    with pytest.raises(OperationalError,
                       match="^persist_col_indexes: cannot persist while a transaction is open$"):
        conn.persist_col_indexes()
    conn.execute("COMMIT")
    conn.persist_col_indexes()
    (t,) = cbor2.loads(open(sidecar(path), "rb").read())["tables"]
    assert t["ordered_index"] == {"column": "", "map": {}, "built": False}
    assert not os.path.exists(sidecar(path) + ".tmp")
    reader = fresh_reader(path)
    os.remove(sidecar(path))
    reader.persist_col_indexes()  # read-only: nothing written
    assert not os.path.exists(sidecar(path))
    reader.close()
    conn.close()


QUERIES = [
    "SELECT id, kind FROM records WHERE kind = 'k1' ORDER BY id",
    "SELECT id FROM records WHERE id = 'r7'",
    "SELECT score FROM records ORDER BY score LIMIT 5",
    "SELECT COUNT(*) FROM records WHERE kind = 'k2'",
    "SELECT k FROM noid WHERE b = x'00ff'",
]


def answers(conn):
    return [conn.execute(q).fetchall() for q in QUERIES]


def rewrite(path, doc):
    """Writes the document with its CRC-32 made anew, as the last pair."""
    doc = dict(doc)
    doc.pop("crc32", None)
    doc["crc32"] = 0xFFFFFFFF  # encodes as 0x1a and four bytes
    body = cbor2.dumps(doc)[:-4]
    with open(path, "wb") as f:
        f.write(body + zlib.crc32(body[:-1]).to_bytes(4, "big"))


def test_loaded_sidecar_answers_like_lazy_indexes(db, run_python):
    conn, path = db
    expected = answers(conn)
    persisted(db)
    proc = run_python(f"""
        from zavmir_native.engine import Connection
        c = Connection.open_read_only({path!r})
        print(c.col_index_ready("records"), c.id_index_ready("records"), c.col_index_ready("noid"))
        print(repr({QUERIES!r} and [c.execute(q).fetchall() for q in {QUERIES!r}]))
    """)
    ready, got = proc.stdout.splitlines()
    assert ready == "True True True"
    assert got == repr(expected)


def mutations():
    def version(doc, v):
        doc["format_version"] = v

    def extra_top(doc):
        doc["zzz"] = [1, 2]

    def extra_record(doc):
        for t in doc["tables"]:
            t["note"] = {"a": 1}

    def missing_top(doc):
        del doc["format_version"]

    def missing_record(doc):
        del doc["tables"][0]["row_count"]

    def reordered_columns(doc):
        for t in doc["tables"]:
            t["columns"] = list(reversed(t["columns"]))

    def wrong_count(doc):
        doc["tables"][1]["row_count"] += 1

    def wrong_generation(doc):
        doc["tables"][1]["generation"] += 1

    return [  # (mutation, records adopted, noid adopted)
        (lambda d: version(d, 2), False, False),
        (lambda d: version(d, 4), False, False),
        (extra_top, True, True),
        (extra_record, True, True),
        (missing_top, False, False),
        (missing_record, False, False),
        (reordered_columns, True, True),
        (wrong_count, False, True),
        (wrong_generation, False, True),
    ]


@pytest.mark.parametrize("mutate, records_ok, noid_ok", mutations())
def test_edited_files_are_adopted_or_skipped(db, mutate, records_ok, noid_ok):
    conn, path = db
    expected = answers(conn)
    doc = cbor2.loads(persisted(db))
    mutate(doc)
    rewrite(sidecar(path), doc)
    reader = fresh_reader(path)
    assert reader.col_index_ready("records") is records_ok
    assert reader.col_index_ready("noid") is noid_ok
    assert answers(reader) == expected
    reader.close()


def test_truncated_and_corrupted_files_are_skipped(db):
    conn, path = db
    expected = answers(conn)
    data = persisted(db)
    rng = random.Random(3)
    variants = [data[:n] for n in (0, 1, len(data) // 2, len(data) - 1)]
    variants += [b"not cbor at all", data + b"\x00"]
    for _ in range(25):
        bad = bytearray(data)
        for _ in range(rng.randrange(1, 4)):
            bad[rng.randrange(len(bad))] = rng.randrange(256)
        variants.append(bytes(bad))
    for i, bad in enumerate(variants):
        with open(sidecar(path), "wb") as f:
            f.write(bad)
        reader = fresh_reader(path)
        adopted = reader.col_index_ready("records") or reader.col_index_ready("noid")
        assert not adopted, i  # the checksum catches every damaged byte
        assert answers(reader) == expected
        reader.close()


def test_sidecar_of_another_database_is_skipped(db, tmp_path):
    """A file copied from another database with the same schema, generations and counts
    would answer with that database's rows: only the database's own file is adopted."""
    conn, path = db
    persisted(db)
    twin_dir = tmp_path / "twin"
    twin_dir.mkdir()
    twin = str(twin_dir / "records.db")
    c = Connection.open(twin)
    c.execute("CREATE TABLE records (id TEXT, kind TEXT, score REAL, b BLOB)")
    c.execute("CREATE INDEX records_kind ON records (kind)")
    c.execute("CREATE INDEX records_score ON records (score)")
    c.executemany("INSERT INTO records (id, kind, score, b) VALUES (?, ?, ?, ?)",
                  [(f"other{i}", "k0", 1.0, None) for i in range(30)])
    c.persist_col_indexes()
    expected = c.execute("SELECT id FROM records WHERE kind = 'k1'").fetchall()
    c.close()
    shutil.copy(sidecar(path), sidecar(twin))
    reader = fresh_reader(twin)
    assert not reader.col_index_ready("records")
    assert reader.execute("SELECT id FROM records WHERE kind = 'k1'").fetchall() == expected == []
    reader.close()


def test_fifo_and_huge_sparse_files_are_skipped(db):
    conn, path = db
    expected = answers(conn)
    os.mkfifo(sidecar(path))
    opened = []
    t = threading.Thread(target=lambda: opened.append(fresh_reader(path)), daemon=True)
    t.start()
    t.join(30)
    assert opened, "an open blocked on a FIFO named records.colindex"
    assert answers(opened[0]) == expected
    opened[0].close()
    os.unlink(sidecar(path))

    with open(sidecar(path), "wb") as f:
        f.truncate(1 << 40)  # sparse: 1 TiB of holes
    reader = fresh_reader(path)
    assert not reader.col_index_ready("records")
    assert answers(reader) == expected
    reader.close()


def test_stale_table_is_skipped_and_others_adopted(db):
    conn, path = db
    persisted(db)
    conn.execute("INSERT INTO records (id, kind) VALUES ('new', 'k1')")
    reader = fresh_reader(path)
    assert not reader.col_index_ready("records")
    assert reader.col_index_ready("noid")
    assert reader.execute("SELECT COUNT(*) FROM records WHERE kind = 'k1'").fetchall()[0][0] == 11
    reader.close()
