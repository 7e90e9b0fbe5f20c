"""Text embedder: one `encode` at about 16, 128 and 512 tokens, and two threads encoding at
once, against transformers on PyTorch CPU and ONNX Runtime on the same weights (all on the
same 2 threads); plus resident memory after construction.

The model is the bge-small-shaped BERT built by libs/zavmir_embed_core/tools/model_cache.py
(fetch its source files first with fetch_test_model.py). Peers tokenize with the `tokenizers`
package and L2-normalise the [CLS] state, so each callable does the whole job.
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

from benchmarks.harness import Case

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "libs" / "zavmir_embed_core" / "tools"))
import model_cache  # noqa: E402

THREADS = 2
TEXTS = {
    "16 tokens": "A short query about the memory daemon and its embeddings.",
    "128 tokens": " ".join(["The daemon keeps its records in a local database and recalls them by similarity."] * 8),
    "512 tokens": " ".join(["Every record is embedded once, projected to a hypervector and indexed."] * 60),
}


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


def cases() -> list[Case]:
    import tokenizers
    import torch
    import transformers
    import onnxruntime as ort

    import zavmir_native

    if not model_cache.available():
        raise SystemExit("embed suite: run libs/zavmir_embed_core/tools/fetch_test_model.py first")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="zv-embed-bench-"))
    weights = model_cache.bge_shaped_weights()
    files = model_cache.file_contents(weights)
    model_cache.write_cache(tmp, files)

    os.environ["HF_HOME"] = str(tmp)
    os.environ["ZAVMIR_EMBED_OFFLINE"] = "1"
    ours = zavmir_native.embed.Embedder()
    weights_mib = len(files["model.safetensors"]) / 2**20
    print(f"memory in MiB (weights file {weights_mib:.0f}) before / after construction / after a "
          f"512-token encode: {_memory_report(tmp)}")

    torch.set_num_threads(THREADS)
    tok = tokenizers.Tokenizer.from_str(files["tokenizer.json"].decode())
    tok.enable_truncation(512)
    tok.no_padding()
    config = transformers.BertConfig(**json.loads(files["config.json"]))
    config._attn_implementation = "eager"
    bert = transformers.BertModel(config, add_pooling_layer=False).eval()
    bert.load_state_dict({k: torch.from_numpy(v.copy()) for k, v in weights.items()}, strict=False)

    class Exported(torch.nn.Module):
        def __init__(self, m):
            super().__init__()
            self.m = m

        def forward(self, input_ids, attention_mask, token_type_ids):
            return self.m(input_ids=input_ids, attention_mask=attention_mask,
                          token_type_ids=token_type_ids).last_hidden_state

    onnx_path = tmp / "model.onnx"
    ids = torch.tensor([[101, 7592, 2088, 102]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(Exported(bert), (ids, torch.ones_like(ids), torch.zeros_like(ids)), str(onnx_path),
                          input_names=["input_ids", "attention_mask", "token_type_ids"],
                          output_names=["last_hidden_state"], opset_version=17, dynamo=False,
                          dynamic_axes={k: {1: "n"} for k in ("input_ids", "attention_mask", "token_type_ids")})
    so = ort.SessionOptions()
    so.intra_op_num_threads = THREADS
    so.inter_op_num_threads = 1
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = ort.InferenceSession(str(onnx_path), so, providers=["CPUExecutionProvider"])

    def torch_encode(text):
        t = torch.tensor([tok.encode(text).ids])
        with torch.inference_mode():
            h = bert(input_ids=t, attention_mask=torch.ones_like(t), token_type_ids=torch.zeros_like(t))
        cls = h.last_hidden_state[0, 0]
        return (cls / cls.norm()).tolist()

    def ort_encode(text):
        a = np.array([tok.encode(text).ids], dtype=np.int64)
        h = session.run(None, {"input_ids": a, "attention_mask": np.ones_like(a),
                               "token_type_ids": np.zeros_like(a)})[0][0, 0]
        return (h / np.linalg.norm(h)).tolist()

    for name, text in TEXTS.items():
        n = len(tok.encode(text).ids)
        diff = np.abs(np.array(ours.encode(text)) - np.array(ort_encode(text))).max()
        print(f"{name}: {n} tokens, max |ours - onnxruntime| = {diff:.2e}")

    pool = ThreadPoolExecutor(max_workers=2)

    def two_threads(fn, text):
        def run():
            futures = [pool.submit(fn, text) for _ in range(2)]
            for f in futures:
                f.result()
        return run

    out = []
    for name, text in TEXTS.items():
        big = name.startswith("512")
        out.append(Case(f"encode {name}", lambda t=text: ours.encode(t),
                        {"transformers+torch": lambda t=text: torch_encode(t),
                         "onnxruntime": lambda t=text: ort_encode(t)},
                        repeat=5 if big else 7))
        out.append(Case(f"2 threads x encode {name}", two_threads(ours.encode, text),
                        {"transformers+torch": two_threads(torch_encode, text),
                         "onnxruntime": two_threads(ort_encode, text)},
                        repeat=5 if big else 7))
    return out
