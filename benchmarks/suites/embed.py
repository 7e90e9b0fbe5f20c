"""Text embedder: one `encode` at about 16, 128 and 512 tokens, two threads encoding at once, and
`encode_many` over the demo's corpus, against ONNX Runtime and transformers on PyTorch CPU on the
same weights (all on the same 2 threads); plus resident memory after construction.

Two models of the bge-small shape. The suite's model is built by
libs/zavmir_embed_core/tools/model_cache.py (fetch its source files first with
fetch_test_model.py): its layer i repeats all-MiniLM-L6-v2's layer i mod 6, so a runtime that
shares equal weights streams half of them. The full-rank model has the same tensor names and
shapes with independent random weights in every layer (each tensor drawn with the mean and
spread of the suite model's), so nothing can be shared.

Peers tokenize with the `tokenizers` package and L2-normalise the [CLS] state, so each callable
does the whole job. Over the corpus ONNX Runtime gets the texts sorted by length in batches of
BATCH, each padded to its longest text (the usual way to feed it), and the loop over `encode`
is our own reference.

Goals: "[goal g]" in a case name means ours/onnxruntime at most g; in the corpus case also
ours/"ours: loop over encode" at most 0.8 (1.25 times the texts per second).
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from benchmarks.harness import Case, optional, pick

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "libs" / "zavmir_embed_core" / "tools"))
import model_cache  # noqa: E402

THREADS = 2
BATCH = 64  # texts per ONNX Runtime batch over the corpus
TEXTS = {
    "16 tokens": "A short query about the memory daemon and its embeddings.",
    "128 tokens": " ".join(["The daemon keeps its records in a local database and recalls them by similarity."] * 8),
    "512 tokens": " ".join(["Every record is embedded once, projected to a hypervector and indexed."] * 60),
}
# ours/onnxruntime goals by case; the full-rank model's are tighter (nothing to share there).
GOALS = {
    "encode 16 tokens": 1.0, "encode 128 tokens": 0.9, "encode 512 tokens": 0.8,
    "2 threads x encode 16 tokens": 0.8,
    "full-rank encode 16 tokens": 0.8, "full-rank encode 128 tokens": 0.8,
}


def full_rank_weights(weights: dict[str, np.ndarray], seed: int = 1) -> dict[str, np.ndarray]:
    """`weights` with every encoder tensor replaced by independent random values of the same
    shape, mean and spread."""
    rng = np.random.default_rng(seed)
    out = {}
    for name, v in weights.items():
        if name.startswith("encoder.layer."):
            v = (rng.standard_normal(v.shape, dtype=np.float32) * v.std() + v.mean()).astype(np.float32)
        out[name] = v
    return out


def _memory_report(hf_home: pathlib.Path) -> str:
    code = textwrap.dedent(f"""
        import os
        os.environ["HF_HOME"] = {str(hf_home)!r}; os.environ["ZAVMIR_EMBED_OFFLINE"] = "1"
        import zavmir_native
        def status():
            fields = dict(l.split(":", 1) for l in open("/proc/self/status"))
            return {{k: int(fields[k].split()[0]) // 1024 for k in ("VmRSS", "RssAnon", "RssFile")}}
        base = status()
        e = zavmir_native.embed.Embedder()
        built = status()
        e.encode({TEXTS["512 tokens"]!r})
        used = status()
        print(base, built, used)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return out.stdout.strip()


class Model:
    """One model's hub cache, our embedder on it and the peers that are installed."""

    def __init__(self, name: str, weights: dict[str, np.ndarray], tmp: pathlib.Path, with_torch: bool):
        import zavmir_native

        self.name = name
        self.files = model_cache.file_contents(weights)
        self.home = tmp / name
        model_cache.write_cache(self.home, self.files)
        os.environ["HF_HOME"] = str(self.home)
        os.environ["ZAVMIR_EMBED_OFFLINE"] = "1"
        self.ours = zavmir_native.embed.Embedder()
        self.peers: dict[str, object] = {}
        tokenizers = optional("tokenizers")
        torch = optional("torch")
        transformers = optional("transformers")
        ort = optional("onnxruntime")
        if not (tokenizers and torch and transformers):
            return
        torch.set_num_threads(THREADS)
        self.tok = tokenizers.Tokenizer.from_str(self.files["tokenizer.json"].decode())
        self.tok.enable_truncation(512)
        self.tok.no_padding()
        config = transformers.BertConfig(**json.loads(self.files["config.json"]))
        config._attn_implementation = "eager"
        bert = transformers.BertModel(config, add_pooling_layer=False).eval()
        bert.load_state_dict({k: torch.from_numpy(v.copy()) for k, v in weights.items()}, strict=False)
        if ort:  # first: the goals are set against it
            self.session = self._export(torch, ort, bert)
            self.peers["onnxruntime"] = self.ort_encode
        if with_torch:
            self.peers["transformers+torch"] = self._torch_encode(torch, bert)

    def _torch_encode(self, torch, bert):
        def encode(text):
            t = torch.tensor([self.tok.encode(text).ids])
            with torch.inference_mode():
                h = bert(input_ids=t, attention_mask=torch.ones_like(t), token_type_ids=torch.zeros_like(t))
            cls = h.last_hidden_state[0, 0]
            return (cls / cls.norm()).tolist()
        return encode

    def _export(self, torch, ort, bert):
        class Exported(torch.nn.Module):
            def __init__(self, m):
                super().__init__()
                self.m = m

            def forward(self, input_ids, attention_mask, token_type_ids):
                return self.m(input_ids=input_ids, attention_mask=attention_mask,
                              token_type_ids=token_type_ids).last_hidden_state

        path = self.home / "model.onnx"
        ids = torch.tensor([[101, 7592, 2088, 102]])
        axes = {0: "batch", 1: "n"}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.onnx.export(Exported(bert), (ids, torch.ones_like(ids), torch.zeros_like(ids)), str(path),
                              input_names=["input_ids", "attention_mask", "token_type_ids"],
                              output_names=["last_hidden_state"], opset_version=17, dynamo=False,
                              dynamic_axes={k: axes for k in ("input_ids", "attention_mask", "token_type_ids")})
        so = ort.SessionOptions()
        so.intra_op_num_threads = THREADS
        so.inter_op_num_threads = 1
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        return ort.InferenceSession(str(path), so, providers=["CPUExecutionProvider"])

    def ort_encode(self, text):
        a = np.array([self.tok.encode(text).ids], dtype=np.int64)
        h = self.session.run(None, {"input_ids": a, "attention_mask": np.ones_like(a),
                                    "token_type_ids": np.zeros_like(a)})[0][0, 0]
        return (h / np.linalg.norm(h)).tolist()

    def ort_encode_many(self, texts):
        """Sorted by length, BATCH texts per run, each batch padded to its longest text."""
        encodings = self.tok.encode_batch(texts)
        order = sorted(range(len(texts)), key=lambda i: len(encodings[i].ids))
        out = np.empty((len(texts), 384), dtype=np.float32)
        for start in range(0, len(order), BATCH):
            part = order[start:start + BATCH]
            width = max(len(encodings[i].ids) for i in part)
            ids = np.zeros((len(part), width), dtype=np.int64)
            mask = np.zeros_like(ids)
            for row, i in enumerate(part):
                n = len(encodings[i].ids)
                ids[row, :n] = encodings[i].ids
                mask[row, :n] = 1
            h = self.session.run(None, {"input_ids": ids, "attention_mask": mask,
                                        "token_type_ids": np.zeros_like(ids)})[0][:, 0]
            out[part] = h / np.linalg.norm(h, axis=1, keepdims=True)
        return out

    def check(self, texts: dict[str, str]) -> None:
        if "onnxruntime" not in self.peers:
            return
        for name, text in texts.items():
            n = len(self.tok.encode(text).ids)
            diff = np.abs(np.array(self.ours.encode(text)) - np.array(self.ort_encode(text))).max()
            print(f"{self.name} {name}: {n} tokens, max |ours - onnxruntime| = {diff:.2e}")


def _name(case: str) -> str:
    goal = GOALS.get(case)
    return case if goal is None else f"{case} [goal {goal}]"


def _two_threads(pool, fn, text):
    def run():
        futures = [pool.submit(fn, text) for _ in range(2)]
        for f in futures:
            f.result()
    return run


def corpus_cases(model: Model) -> list[Case]:
    from zavmir_native_cli import corpus

    texts = [t.body for t in corpus.stdlib_texts(pick(2000, 200))]
    if "onnxruntime" in model.peers:
        rows = model.ours.encode_many(texts)
        diff = np.abs(rows - model.ort_encode_many(texts)).max()
        tokens = sum(len(e.ids) for e in model.tok.encode_batch(texts))
        print(f"corpus: {len(texts)} texts, {tokens} tokens, max |ours - onnxruntime| = {diff:.2e}")
    peers = {"ours: loop over encode": lambda: [model.ours.encode(t) for t in texts]}
    if "onnxruntime" in model.peers:
        peers["onnxruntime"] = lambda: model.ort_encode_many(texts)
    return [Case(f"encode_many {len(texts)} docstrings [goal 0.8 of loop, 1.0]",
                 lambda: model.ours.encode_many(texts), peers, repeat=3, min_batch_seconds=0.0)]


def cases() -> list[Case]:
    if not model_cache.available():
        raise SystemExit("embed suite: run libs/zavmir_embed_core/tools/fetch_test_model.py first")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="zv-embed-bench-"))
    weights = model_cache.bge_shaped_weights()
    suite = Model("suite", weights, tmp, with_torch=True)
    weights_mib = len(suite.files["model.safetensors"]) / 2**20
    print(f"memory in MiB (weights file {weights_mib:.0f}) before / after construction / after a "
          f"512-token encode: {_memory_report(suite.home)}")
    texts = {k: v for k, v in TEXTS.items() if not (k.startswith("512") and pick(False, True))}
    suite.check(texts)
    full = Model("full-rank", full_rank_weights(weights), tmp, with_torch=False)
    full.check({k: TEXTS[k] for k in ("16 tokens", "128 tokens")})

    pool = ThreadPoolExecutor(max_workers=2)
    out = []
    for name, text in texts.items():
        repeat = 5 if name.startswith("512") else 7
        out.append(Case(_name(f"encode {name}"), lambda t=text: suite.ours.encode(t),
                        {p: (lambda t=text, f=f: f(t)) for p, f in suite.peers.items()}, repeat=repeat))
        out.append(Case(_name(f"2 threads x encode {name}"), _two_threads(pool, suite.ours.encode, text),
                        {p: _two_threads(pool, f, text) for p, f in suite.peers.items()}, repeat=repeat))
    for name in ("16 tokens", "128 tokens"):
        text = TEXTS[name]
        out.append(Case(_name(f"full-rank encode {name}"), lambda t=text: full.ours.encode(t),
                        {p: (lambda t=text, f=f: f(t)) for p, f in full.peers.items()}))
    return out + corpus_cases(suite)
