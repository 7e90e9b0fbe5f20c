"""zavmir_native.embed.Embedder: model files from the hub cache, tokenizer, forward pass.

The model is built from a packaged BERT of the same shapes (see
libs/zavmir_embed_core/tools/model_cache.py); the oracles are the `tokenizers` package and
`transformers` on PyTorch CPU over the same files.
"""

from __future__ import annotations

import http.server
import json
import os
import subprocess
import pathlib
import sys
import threading

import numpy as np
import pytest

import zavmir_native

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "libs" / "zavmir_embed_core" / "tools"))
import model_cache  # noqa: E402

Embedder = zavmir_native.embed.Embedder
ENV_KEYS = ("HF_HOME", "HF_ENDPOINT", "ZAVMIR_EMBED_OFFLINE")

class env:
    """Sets the hub variables for one construction and restores them afterwards."""

    def __init__(self, **values):
        self.values = values

    def __enter__(self):
        self.saved = {k: os.environ.get(k) for k in ENV_KEYS}
        for k in ENV_KEYS:
            os.environ.pop(k, None)
        os.environ.update({k: str(v) for k, v in self.values.items()})

    def __exit__(self, *exc):
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def construct(**values) -> Embedder:
    with env(**values):
        return Embedder()


@pytest.fixture(scope="session")
def model_files():
    if not model_cache.available():
        pytest.skip("test model files missing (run fetch_test_model.py)")
    weights = model_cache.bge_shaped_weights()
    return weights, model_cache.file_contents(weights)


@pytest.fixture(scope="session")
def hf_home(model_files, tmp_path_factory):
    home = tmp_path_factory.mktemp("hf_home")
    model_cache.write_cache(home, model_files[1])
    return home


@pytest.fixture(scope="session")
def embedder(hf_home):
    return construct(HF_HOME=hf_home, ZAVMIR_EMBED_OFFLINE="1")


@pytest.fixture(scope="session")
def oracle(model_files):
    """(tokenize, embed): the HF tokenizer and a transformers BertModel on the same files."""
    torch = pytest.importorskip("torch")
    transformers = pytest.importorskip("transformers")
    tokenizers = pytest.importorskip("tokenizers")
    # One intra-op thread: idle OpenMP workers would spin on the cores the embedder uses.
    torch.set_num_threads(1)
    weights, files = model_files
    tok = tokenizers.Tokenizer.from_str(files["tokenizer.json"].decode())
    tok.enable_truncation(512)
    tok.no_padding()
    return (lambda text: tok.encode(text).ids), transformers_embed(weights, files)


def transformers_embed(weights, files):
    """ids -> the normalised [CLS] state from a transformers BertModel holding `weights`."""
    import torch
    import transformers

    config = transformers.BertConfig(**json.loads(files["config.json"]))
    config._attn_implementation = "eager"
    model = transformers.BertModel(config, add_pooling_layer=False).eval()
    model.load_state_dict({k: torch.from_numpy(v.copy()) for k, v in weights.items()}, strict=False)

    def embed(ids):
        with torch.no_grad():
            t = torch.tensor([ids])
            h = model(input_ids=t, token_type_ids=torch.zeros_like(t), attention_mask=torch.ones_like(t))
        cls = h.last_hidden_state[0, 0]
        return (cls / cls.norm()).numpy()

    return embed


HARD_TEXTS = [
    "",
    "hello world",
    "Café résumé naïve façade Ångström ÉCOLE",
    "中文字符和日本語のテキスト 한국어 텍스트",
    "emoji 😀🎉👍🏽 and ☃ symbols ©®™",
    "control\x00chars\x07 and\ttabs\nnew\rlines\x0b\x0c\x1f\x7f\x85 zero\u200bwidth",
    "mixed Ελληνικά Кириллица عربى עברית हिन्दी ไทย",
    "punctuation!!!...???---,,,;;;:::'''\"\"\"((([[[{{{}}}]]])))<<<>>>@@@###$$$%%%^^^&&&***",
    "a" * 200,
    "supercalifragilisticexpialidocious antidisestablishmentarianism",
    "[CLS] special [SEP] tokens [MASK] in [PAD] text [UNK] [sep]",
    "İstanbul ǅungla ﬁnance Ⅻ ① ＦＵＬＬＷＩＤＴＨ",
    "\u00a0\u2003\u3000 odd\u2028spaces\u202f",
    "unassigned x\u0378y private x\ue000y soft\u00adhyphen bom\ufeff end",
    "The quick brown fox jumps over the lazy dog. " * 3,
    " ".join(f"word{i}" for i in range(5000)),
    "x " * 509 + "[SEP] tail words",  # the cut falls right at an added token
    "[MASK]" * 600,
    "r\u00e9" + "\u0301\u0316" * 5000 + "sum\u00e9 \u1e09\u0323 tail",  # a long run of marks to reorder
]


def test_module_surface():
    assert zavmir_native.embed.__all__ == ["Embedder"]
    assert Embedder.__module__ == "zavmir_native.embed"
    assert Embedder.__qualname__ == "Embedder"
    assert "\nEncode a single text string to a 384-dim L2-normalized vector.\n" in Embedder.encode.__doc__
    assert "GIL" in Embedder.encode.__doc__ and "ZAVMIR_EMBED_OFFLINE" in Embedder.__doc__
    assert Embedder.encode_many.__doc__.startswith(
        "encode_many(self, texts: list[str]) -> numpy.ndarray\n")


@pytest.mark.parametrize("text", HARD_TEXTS, ids=range(len(HARD_TEXTS)))
def test_embedding_matches_transformers_on_hf_tokenizer_ids(embedder, oracle, text):
    tokenize, embed = oracle
    ids = tokenize(text)
    ours = np.asarray(embedder.encode(text), dtype=np.float32)
    assert ours.shape == (384,)
    assert abs(float(np.linalg.norm(ours)) - 1.0) < 1e-5
    # Any difference in token ids moves the embedding far beyond this bound.
    np.testing.assert_allclose(ours, embed(ids), rtol=0, atol=1e-5)


def test_layers_sharing_weights_differ_where_their_weights_do(model_files, oracle, tmp_path):
    """The test model's layer i + 6 repeats layer i, and equal weights are packed once. A weight
    equal to an earlier one but in its last element must keep its own copy."""
    tokenize, _ = oracle
    weights, files = model_files
    name = "encoder.layer.7.output.dense.weight"
    assert np.array_equal(weights[name], weights[name.replace(".7.", ".1.")])
    changed = dict(weights)
    changed[name] = weights[name].copy()
    changed[name][-1, -1] += 1.0
    corrupt_cache(tmp_path, files, **{"model.safetensors": model_cache.safetensors_bytes(changed)})
    e = construct(HF_HOME=tmp_path, ZAVMIR_EMBED_OFFLINE="1")
    text = "The last weight of one layer differs from its twin."
    want = transformers_embed(changed, files)(tokenize(text))
    assert np.abs(want - oracle[1](tokenize(text))).max() > 1e-4  # the change shows
    np.testing.assert_allclose(np.asarray(e.encode(text), dtype=np.float32), want, rtol=0, atol=1e-5)


def test_output_is_stable_across_calls_and_threads(embedder):
    texts = ["first text for thread one", "zweiter Text für Faden zwei " * 20]
    alone = [embedder.encode(t) for t in texts]
    assert [embedder.encode(t) for t in texts] == alone
    results = {}

    def work(i):
        results[i] = [embedder.encode(texts[i % 2]) for _ in range(3)]

    # Concurrent calls are batched together; each result must still be the text's own.
    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, got in results.items():
        assert got == [alone[i % 2]] * 3


def as_f32(vector) -> bytes:
    return np.asarray(vector, dtype=np.float32).tobytes()


# Word counts around the row blocks of the matrix kernel (12 rows), the row chunks of the
# products (36 and 168 rows) and truncation: "word " * k is k + 2 tokens.
MANY_WORD_COUNTS = [0, 1, 9, 10, 11, 22, 31, 34, 35, 100, 166, 167, 250, 509, 510, 511, 700]


def test_encode_many_equals_encode_bit_for_bit(embedder):
    texts = ["word " * k for k in MANY_WORD_COUNTS] + HARD_TEXTS
    alone = [as_f32(embedder.encode(t)) for t in texts]
    for text, want in zip(texts, alone):
        got = embedder.encode_many([text])
        assert got.shape == (1, 384) and got.dtype == np.float32
        assert got[0].tobytes() == want, text[:40]
    # One mixed batch, several forward passes long (over 2048 tokens), in a shuffled order.
    order = np.random.default_rng(7).permutation(len(texts))
    rows = embedder.encode_many([texts[i] for i in order])
    assert rows.shape == (len(texts), 384)
    assert [rows[j].tobytes() for j in range(len(texts))] == [alone[i] for i in order]
    assert embedder.encode_many(()).shape == (0, 384)
    assert embedder.encode_many([]).dtype == np.float32


def test_encode_many_beside_concurrent_encodes(embedder):
    """Single encodes from other threads are batched together with encode_many's rows; every
    result is still its text's own."""
    texts = [f"text number {i} " * (1 + i % 40) for i in range(120)]
    alone = [as_f32(embedder.encode(t)) for t in texts]
    results = {}

    def singles(i):
        results[i] = [as_f32(embedder.encode(texts[j])) for j in range(i, len(texts), 7)]

    threads = [threading.Thread(target=singles, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    many = embedder.encode_many(texts)
    for t in threads:
        t.join()
    assert [row.tobytes() for row in many] == alone
    for i, got in results.items():
        assert got == alone[i::7]


@pytest.mark.parametrize("texts, error, message", [
    ("a text", TypeError, r"^encode_many\(\) argument 'texts' must be a list of str, not str$"),
    (None, TypeError, r"^encode_many\(\) argument 'texts' must be a list of str, not NoneType$"),
    (iter(["a"]), TypeError, r"argument 'texts' must be a list of str, not list_iterator$"),
    (["fine", b"bytes"], TypeError, r"^encode_many\(\) item 1 of 'texts' must be str, not bytes$"),
    (["a", "b", "c", None], TypeError, r"^encode_many\(\) item 3 of 'texts' must be str, not NoneType$"),
    (["fine", ["nested"]], TypeError, r"item 1 of 'texts' must be str, not list$"),
    (["ok", "ok", "lone \ud800 surrogate"], RuntimeError,
     r"^tokenizer error: text 2 is not valid Unicode \(it holds a lone surrogate\)$"),
])
def test_encode_many_rejects_bad_items_by_index_and_stays_usable(embedder, texts, error, message):
    with pytest.raises(error, match=message):
        embedder.encode_many(texts)
    assert embedder.encode_many(["still fine"])[0].tobytes() == as_f32(embedder.encode("still fine"))


def test_encode_rejects_non_str_and_stays_usable(embedder):
    for bad in (None, b"bytes", 3, ["list"]):
        with pytest.raises(TypeError, match="text"):
            embedder.encode(bad)
    with pytest.raises(TypeError):
        embedder.encode()
    with pytest.raises(RuntimeError, match="^tokenizer error: "):
        embedder.encode("lone \ud800 surrogate")
    assert len(embedder.encode("still fine")) == 384


def test_offline_with_empty_cache_fails_without_network(tmp_path):
    # The endpoint would refuse connections; offline mode must not even try it.
    with pytest.raises(RuntimeError) as info:
        construct(HF_HOME=tmp_path, ZAVMIR_EMBED_OFFLINE="0", HF_ENDPOINT="http://127.0.0.1:9")
    assert str(info.value) == "hub error: model.safetensors not in HF cache (offline mode)"
    assert not any(p.is_file() for p in tmp_path.rglob("*"))


@pytest.fixture
def model_server(model_files):
    """A local HTTP endpoint serving the model files; `truncate` names files it cuts short."""
    files = model_files[1]
    state = {"truncate": set(), "requests": []}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            state["requests"].append(self.path)
            prefix = f"/BAAI/bge-small-en-v1.5/resolve/{model_cache.REVISION}/"
            name = self.path[len(prefix):] if self.path.startswith(prefix) else None
            if name not in files:
                self.send_error(404)
                return
            data = files[name]
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("ETag", f'"etag{abs(hash(name))}"')
            self.end_headers()
            if name in state["truncate"]:
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    state["endpoint"] = f"http://127.0.0.1:{server.server_address[1]}"
    yield state
    server.shutdown()
    server.server_close()


def test_download_fills_the_cache_layout(model_server, tmp_path, embedder):
    e = construct(HF_HOME=tmp_path, HF_ENDPOINT=model_server["endpoint"] + "/")
    snap = model_cache.snapshot_dir(tmp_path)
    for name in ("model.safetensors", "tokenizer.json", "config.json"):
        link = snap / name
        assert link.is_symlink() and os.readlink(link).startswith("../../blobs/etag")
        assert link.is_file()
    blobs = sorted(p.name for p in (snap.parents[1] / "blobs").iterdir())
    assert len(blobs) == 3 and not any(b.endswith(".incomplete") for b in blobs)
    assert e.encode("downloaded model") == embedder.encode("downloaded model")
    # A second construction finds everything cached and asks the server nothing.
    seen = len(model_server["requests"])
    construct(HF_HOME=tmp_path, HF_ENDPOINT=model_server["endpoint"])
    assert len(model_server["requests"]) == seen


def test_interrupted_download_leaves_no_partial_file(model_server, tmp_path):
    model_server["truncate"].add("model.safetensors")
    with pytest.raises(RuntimeError, match=r"^hub error: download of http://127\.0\.0\.1:\d+/BAAI/"):
        construct(HF_HOME=tmp_path, HF_ENDPOINT=model_server["endpoint"])
    assert [p for p in tmp_path.rglob("*") if p.is_file() or p.is_symlink()] == []
    # A missing file on the server is a hub error too.
    with pytest.raises(RuntimeError, match="HTTP status 404"):
        construct(HF_HOME=tmp_path, HF_ENDPOINT=model_server["endpoint"] + "/nothing-here")


def test_download_onto_a_full_disk_fails_cleanly_and_succeeds_once_space_is_back(
        model_server, model_files, tmp_path, embedder):
    """The hub cache on a tmpfs smaller than the weights: a real ENOSPC mid-download."""
    cache = tmp_path / "small"
    cache.mkdir()
    small = 64 * 1024
    assert len(model_files[1]["model.safetensors"]) > small
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={small}", "tmpfs", str(cache)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.strip())
    try:
        with pytest.raises(RuntimeError, match=r"^hub error: .*No space left on device"):
            construct(HF_HOME=cache, HF_ENDPOINT=model_server["endpoint"])
        # No partial blob, and nothing under a final name for the file that did not fit.
        left = [p for p in cache.rglob("*") if p.is_file() or p.is_symlink()]
        assert not any(p.name.endswith(".incomplete") for p in left), left
        assert not (model_cache.snapshot_dir(cache) / "model.safetensors").exists()
        room = 4 * sum(len(v) for v in model_files[1].values())
        subprocess.run(["mount", "-o", f"remount,size={room}", str(cache)], check=True)
        e = construct(HF_HOME=cache, HF_ENDPOINT=model_server["endpoint"])
        assert e.encode("space is back") == embedder.encode("space is back")
    finally:
        subprocess.run(["umount", "-l", str(cache)], check=False)


def corrupt_cache(home: pathlib.Path, files: dict[str, bytes], **changes: bytes) -> None:
    model_cache.write_cache(home, {**files, **changes})


@pytest.mark.parametrize("change, message", [
    (lambda f, w: {"model.safetensors": f["model.safetensors"][:1 << 20]},
     r"^safetensors error: tensor \S+: data_offsets .* outside the data region"),
    (lambda f, w: {"model.safetensors": b"\x05\x00"},
     r"^safetensors error: file of 2 bytes is too short"),
    (lambda f, w: {"model.safetensors": (10 ** 12).to_bytes(8, "little") + b"{}"},
     r"^safetensors error: header length \d+ exceeds"),
    (lambda f, w: {"model.safetensors": model_cache.safetensors_bytes(
        {**w, "encoder.layer.3.intermediate.dense.weight": np.zeros((1536, 383), np.float32)})},
     r"^safetensors error: tensor encoder\.layer\.3\.intermediate\.dense\.weight has shape \[1536, 383\], expected \[1536, 384\]"),
    (lambda f, w: {"model.safetensors": model_cache.safetensors_bytes(
        {k: v for k, v in w.items() if not k.startswith("encoder.layer.11.")})},
     r"^safetensors error: tensor encoder\.layer\.11\.\S+ is missing"),
    (lambda f, w: {"model.safetensors": model_cache.safetensors_bytes(
        {**w, "embeddings.LayerNorm.weight": w["embeddings.LayerNorm.weight"].astype(np.float16)})},
     r"^safetensors error: tensor embeddings\.LayerNorm\.weight has dtype F16, expected F32"),
    (lambda f, w: {"tokenizer.json": f["tokenizer.json"][:1000]},
     r"^tokenizer error: tokenizer\.json is not valid JSON"),
    (lambda f, w: {"tokenizer.json": f["tokenizer.json"].replace(b'"BertPreTokenizer"', b'"Whitespace"')},
     r'^tokenizer error: unsupported pre_tokenizer type "Whitespace"'),
])
def test_damaged_files_give_their_error_kind(model_files, tmp_path, change, message):
    weights, files = model_files
    corrupt_cache(tmp_path, files, **change(files, weights))
    with pytest.raises(RuntimeError, match=message):
        construct(HF_HOME=tmp_path, ZAVMIR_EMBED_OFFLINE="1")


def test_text_without_tokens_is_an_error_not_a_crash(model_files, tmp_path):
    # A tokenizer without a template yields no token for an empty text.
    weights, files = model_files
    tok = json.loads(files["tokenizer.json"])
    tok["post_processor"] = None
    corrupt_cache(tmp_path, files, **{"tokenizer.json": json.dumps(tok).encode()})
    e = construct(HF_HOME=tmp_path, ZAVMIR_EMBED_OFFLINE="1")
    with pytest.raises(RuntimeError, match="^tensor error: cannot embed a sequence of 0 tokens$"):
        e.encode("")
    assert len(e.encode("some words")) == 384
    with pytest.raises(RuntimeError, match="^tensor error: text 1: cannot embed a sequence of 0 tokens$"):
        e.encode_many(["x", "", "y"])
    # Without the template a one-word text is a single token.
    texts = ["x", "some words", "x"]
    assert [row.tobytes() for row in e.encode_many(texts)] == [as_f32(e.encode(t)) for t in texts]


def test_construction_and_encode_release_the_gil(hf_home, embedder):
    """A Python thread keeps running during the native calls: no gap in its ticks comes
    near the length of the call, as one would if the call held the GIL."""
    import time

    def longest_gap(fn):
        ticks = [time.perf_counter()]
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(time.perf_counter())

        t = threading.Thread(target=ticker)
        t.start()
        start = time.perf_counter()
        fn()
        end = time.perf_counter()
        stop.set()
        t.join()
        inside = [x for x in ticks if start <= x <= end]
        edges = [start] + inside + [end]
        return max(b - a for a, b in zip(edges, edges[1:])), end - start

    for fn in (lambda: construct(HF_HOME=hf_home, ZAVMIR_EMBED_OFFLINE="1"),
               lambda: embedder.encode("word " * 2000),
               lambda: embedder.encode_many(["word " * 2000] * 3)):
        gap, duration = longest_gap(fn)
        assert gap < duration / 2, (gap, duration)
