"""The stand-in model: all-MiniLM-L6-v2 rebuilt in the shape of "BAAI/bge-small-en-v1.5".

The embedder runs a 12-layer BERT and returns the normalised state of the first token;
all-MiniLM-L6-v2 is a 6-layer BERT of the same widths whose sentence embedding is the mean of
its token states. The stand-in keeps MiniLM's six layers and adds six so that the first
token's final state points along that mean:

- MiniLM's last layer norm is made plain (unit weight, zero bias), so the state is the
  normalised vector z of every token; layers 6 to 10 pass a normalised state through
  unchanged (no attention, no feed-forward, plain layer norms).
- Layer 11 averages: zero queries and keys give uniform attention, identity values give the
  mean z̄ of the tokens, and the output projection scales it by a large K so that the
  token's own residual is negligible. Two channels p and q are spent on a marker (+K and -K)
  that records the scale the layer norm divides by; the feed-forward part (a linear map,
  made exact by shifting GELU's input far into its linear range) then rebuilds
  gamma * z̄ + beta, MiniLM's mean-pooled state with its last layer norm's weight and bias,
  and sets channels p and q so that the whole vector has zero mean, which the final layer
  norm then leaves in place (its weight is 0 on p and q).

The result equals MiniLM's normalised mean-pooled embedding except for channels p and q
(chosen where MiniLM's last layer norm is smallest). MiniLM truncates at 256 tokens and the
embedder at 512, so texts longer than 256 tokens differ.
"""

from __future__ import annotations

import json
import pathlib

import numpy as np

REPO_FOLDER = "models--BAAI--bge-small-en-v1.5"
REVISION = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"
FILES = ("model.safetensors", "tokenizer.json", "config.json")
HIDDEN = 384
INTERMEDIATE = 1536
SOURCE_LAYERS = 6
LAYERS = 12
SCALE = 1.0e4  # K: weight of the average against the token's own residual
SHIFT = 30.0  # GELU(x + SHIFT) == x + SHIFT in single precision for |x| <= sqrt(384)
_DTYPES = {"F32": np.float32, "F64": np.float64, "I64": np.int64, "I32": np.int32, "F16": np.float16}


def read_safetensors(path: pathlib.Path) -> dict[str, np.ndarray]:
    """Every tensor of a safetensors file, by name."""
    raw = path.read_bytes()
    n = int.from_bytes(raw[:8], "little")
    header = json.loads(raw[8:8 + n])
    base = 8 + n
    out = {}
    for name, meta in header.items():
        if name == "__metadata__":
            continue
        b, e = meta["data_offsets"]
        out[name] = np.frombuffer(raw[base + b:base + e], dtype=_DTYPES[meta["dtype"]]).reshape(meta["shape"])
    return out


def safetensors_bytes(tensors: dict[str, np.ndarray]) -> bytes:
    """A safetensors file holding `tensors` in the order given."""
    header, offset, blobs = {}, 0, []
    names = {np.dtype(v): k for k, v in _DTYPES.items()}
    for name, arr in tensors.items():
        data = np.ascontiguousarray(arr).tobytes()
        header[name] = {"dtype": names[arr.dtype], "shape": list(arr.shape),
                        "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-(8 + len(text)) % 8)
    return len(text).to_bytes(8, "little") + text + b"".join(blobs)


def _layer(prefix: str, parts: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    return {f"encoder.layer.{prefix}.{k}": v.astype(np.float32) for k, v in parts.items()}


def _plain_layer(index: int, *, value=None, out_w=None, out_b=None, ln1_w=None,
                 ffn1_w=None, ffn1_b=None, ffn2_w=None, ffn2_b=None, ln2_w=None) -> dict[str, np.ndarray]:
    """One layer; every part not given is zero (weights and biases) or plain (layer norms)."""
    zero_sq, zero_h = np.zeros((HIDDEN, HIDDEN)), np.zeros(HIDDEN)
    ones = np.ones(HIDDEN)
    return _layer(str(index), {
        "attention.self.query.weight": zero_sq, "attention.self.query.bias": zero_h,
        "attention.self.key.weight": zero_sq, "attention.self.key.bias": zero_h,
        "attention.self.value.weight": zero_sq if value is None else value,
        "attention.self.value.bias": zero_h,
        "attention.output.dense.weight": zero_sq if out_w is None else out_w,
        "attention.output.dense.bias": zero_h if out_b is None else out_b,
        "attention.output.LayerNorm.weight": ones if ln1_w is None else ln1_w,
        "attention.output.LayerNorm.bias": zero_h,
        "intermediate.dense.weight": np.zeros((INTERMEDIATE, HIDDEN)) if ffn1_w is None else ffn1_w,
        "intermediate.dense.bias": np.zeros(INTERMEDIATE) if ffn1_b is None else ffn1_b,
        "output.dense.weight": np.zeros((HIDDEN, INTERMEDIATE)) if ffn2_w is None else ffn2_w,
        "output.dense.bias": zero_h if ffn2_b is None else ffn2_b,
        "output.LayerNorm.weight": ones if ln2_w is None else ln2_w,
        "output.LayerNorm.bias": zero_h,
    })


def spare_channels(gamma: np.ndarray, beta: np.ndarray) -> tuple[int, int]:
    """The two channels where MiniLM's last layer norm gives the smallest states."""
    size = np.abs(gamma) + np.abs(beta)
    p, q = np.argsort(size, kind="stable")[:2]
    return int(p), int(q)


def averaging_layer(index: int, gamma: np.ndarray, beta: np.ndarray) -> dict[str, np.ndarray]:
    """The layer that turns every token's normalised state into gamma * mean(z) + beta (centred)."""
    g, b = gamma.astype(np.float64), beta.astype(np.float64)
    p, q = spare_channels(gamma, beta)
    keep = np.ones(HIDDEN)
    keep[[p, q]] = 0.0
    out_w = SCALE * np.diag(keep)
    out_b = np.zeros(HIDDEN)
    out_b[p], out_b[q] = SCALE, -SCALE
    # After the attention layer norm, a = (K*v - mu) / sigma with v = mean(z) outside p and q,
    # a_p - a_q = 2K / sigma and a_p + a_q = -2 mu / sigma. Scaled by K / sigma, the target
    # gamma_i * v_i + beta_i is gamma_i * (a_i - (a_p + a_q) / 2) + beta_i * (a_p - a_q) / 2.
    m = np.zeros((HIDDEN, HIDDEN))
    for i in range(HIDDEN):
        if i in (p, q):
            continue
        m[i, i] = g[i]
        m[i, p] = -g[i] / 2 + b[i] / 2
        m[i, q] = -g[i] / 2 - b[i] / 2
    column_sum = m.sum(axis=0)
    m[p] = -column_sum / 2  # p and q carry minus half the sum each: the vector has zero mean
    m[q] = -column_sum / 2
    linear = m - np.eye(HIDDEN)  # the residual adds a back
    ffn1_w = np.zeros((INTERMEDIATE, HIDDEN))
    ffn1_w[:HIDDEN] = np.eye(HIDDEN)
    ffn1_b = np.zeros(INTERMEDIATE)
    ffn1_b[:HIDDEN] = SHIFT
    ffn2_w = np.zeros((HIDDEN, INTERMEDIATE))
    ffn2_w[:, :HIDDEN] = linear
    ffn2_b = -linear @ np.full(HIDDEN, SHIFT)
    ln2_w = np.ones(HIDDEN)
    ln2_w[[p, q]] = 0.0
    return _plain_layer(index, value=np.eye(HIDDEN), out_w=out_w, out_b=out_b, ffn1_w=ffn1_w,
                        ffn1_b=ffn1_b, ffn2_w=ffn2_w, ffn2_b=ffn2_b, ln2_w=ln2_w)


def standin_weights(minilm: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """The 12-layer tensors computed from MiniLM's tensors."""
    out = {k: v for k, v in minilm.items() if k.startswith("embeddings.") and v.dtype == np.float32}
    for k, v in minilm.items():
        if k.startswith("encoder.layer."):
            out[k] = v
    last = f"encoder.layer.{SOURCE_LAYERS - 1}.output.LayerNorm."
    gamma, beta = minilm[last + "weight"], minilm[last + "bias"]
    out[last + "weight"] = np.ones(HIDDEN, np.float32)
    out[last + "bias"] = np.zeros(HIDDEN, np.float32)
    for i in range(SOURCE_LAYERS, LAYERS - 1):
        out.update(_plain_layer(i))
    out.update(averaging_layer(LAYERS - 1, gamma, beta))
    return out


def snapshot_dir(hf_home: pathlib.Path) -> pathlib.Path:
    return hf_home / "hub" / REPO_FOLDER / "snapshots" / REVISION


def is_built(hf_home: pathlib.Path) -> bool:
    snap = snapshot_dir(hf_home)
    return all((snap / f).is_file() for f in FILES)


def build_cache(source: pathlib.Path, hf_home: pathlib.Path) -> pathlib.Path:
    """Writes the stand-in's three files from MiniLM's files in `source` into a hub cache at
    `hf_home` (blobs plus snapshot links); returns the snapshot folder. Each file appears
    under its final name only when complete."""
    weights = standin_weights(read_safetensors(source / "model.safetensors"))
    config = json.loads((source / "config.json").read_text())
    config["num_hidden_layers"] = LAYERS
    files = {
        "model.safetensors": safetensors_bytes(weights),
        "tokenizer.json": (source / "tokenizer.json").read_bytes(),
        "config.json": json.dumps(config, indent=2).encode(),
    }
    repo = hf_home / "hub" / REPO_FOLDER
    (repo / "blobs").mkdir(parents=True, exist_ok=True)
    snap = snapshot_dir(hf_home)
    snap.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        blob = repo / "blobs" / f"standin-{name}"
        part = blob.with_name(blob.name + ".incomplete")
        part.write_bytes(data)
        part.replace(blob)
        link = snap / name
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(f"../../blobs/{blob.name}")
    return snap
