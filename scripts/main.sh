#!/usr/bin/env bash
# The main job: prints the module's inventory (submodules and their members).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 scripts/inventory.py
