#!/usr/bin/env bash
# The main job: builds a demo memory store from the Python standard library's docstrings
# (embeddings, hypervectors, vector index, similarity graph), then recalls from it.
# A second run reuses the store in build/zavmir-demo. Extra arguments go to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m zavmir_native_cli demo --db build/zavmir-demo "$@"
python3 -m zavmir_native_cli inspect --db build/zavmir-demo
