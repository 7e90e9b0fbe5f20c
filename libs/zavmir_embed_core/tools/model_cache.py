"""Builds a model-hub cache holding a BERT of the shapes and tensor names of
"BAAI/bge-small-en-v1.5" (12 layers), for the embedder's tests and benchmarks.

The weights come from the 6-layer all-MiniLM-L6-v2 files fetched by fetch_test_model.py:
layer i of the built model is layer i % 6 of that model, so every tensor is trained data
of the right shape. The tokenizer and config files are taken over (the config with 12
layers). Files are written in the hub cache layout: blobs/ plus snapshot symlinks.
"""

from __future__ import annotations

import json
import os
import pathlib

import numpy as np

from fetch_test_model import DEFAULT_DEST
from zavmir_native_cli.standin import read_safetensors, safetensors_bytes

REPO_FOLDER = "models--BAAI--bge-small-en-v1.5"
REVISION = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"
LAYERS = 12


def source_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("ZAVMIR_EMBED_TEST_MODEL", DEFAULT_DEST))


def available() -> bool:
    d = source_dir()
    return all((d / f).is_file() for f in ("model.safetensors", "tokenizer.json", "config.json"))


def bge_shaped_weights() -> dict[str, np.ndarray]:
    src = read_safetensors(source_dir() / "model.safetensors")
    src_layers = 1 + max(int(k.split(".")[2]) for k in src if k.startswith("encoder.layer."))
    out = {k: v for k, v in src.items() if k.startswith("embeddings.") and v.dtype == np.float32}
    for i in range(LAYERS):
        prefix = f"encoder.layer.{i % src_layers}."
        for k, v in src.items():
            if k.startswith(prefix):
                out[f"encoder.layer.{i}." + k[len(prefix):]] = v
    return out


def snapshot_dir(hf_home: pathlib.Path) -> pathlib.Path:
    return hf_home / "hub" / REPO_FOLDER / "snapshots" / REVISION


def file_contents(weights: dict[str, np.ndarray]) -> dict[str, bytes]:
    """The three model files of the built model, by file name."""
    config = json.loads((source_dir() / "config.json").read_text())
    config["num_hidden_layers"] = LAYERS
    return {
        "model.safetensors": safetensors_bytes(weights),
        "tokenizer.json": (source_dir() / "tokenizer.json").read_bytes(),
        "config.json": json.dumps(config, indent=2).encode(),
    }


def write_cache(hf_home: pathlib.Path, files: dict[str, bytes]) -> pathlib.Path:
    """Lays `files` out in the hub cache under `hf_home`; returns the snapshot folder."""
    repo = hf_home / "hub" / REPO_FOLDER
    (repo / "blobs").mkdir(parents=True, exist_ok=True)
    snap = snapshot_dir(hf_home)
    snap.mkdir(parents=True, exist_ok=True)
    for i, (name, data) in enumerate(files.items()):
        blob = repo / "blobs" / f"blob{i}"
        blob.write_bytes(data)
        link = snap / name
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(f"../../blobs/blob{i}")
    return snap
