#!/usr/bin/env bash
# The main job: builds a demo memory store from docstrings sampled across the Python standard
# library (embeddings, hypervectors, vector index, similarity graph), answers showcase queries,
# recalls from it and inspects it. A second run reuses the store in build/zavmir-demo. Extra
# arguments go to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m zavmir_native_cli demo --db build/zavmir-demo "$@"
python3 -m zavmir_native_cli recall --db build/zavmir-demo "how to read a zip archive" -k 3
python3 -m zavmir_native_cli inspect --db build/zavmir-demo
