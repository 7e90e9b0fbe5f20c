#!/usr/bin/env bash
# Installs the system packages and the Python packages, builds and installs zavmir_native
# with its test dependencies, and installs the stand-in of the host's zavmir.errors.
# Python versions come from pyproject.toml alone.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config  # the build
  libdeflate-dev                                # store, vec: CRC-32
  libcbor-dev                                   # engine: column-index sidecar
  libssl-dev                                    # hd: SHA-256 of the projection matrix
  libfmt-dev                                    # store, graph: message text
  libtbb-dev                                    # vec, graph, embed: data-parallel pool
  libutf8proc-dev nlohmann-json3-dev            # embed: Unicode tables, JSON model files
  libcurl4-openssl-dev                          # embed: model-hub downloads
  libgtest-dev                                  # C++ unit tests
  libsqlite3-dev                                # SQLite oracle test, store benchmark
  clang libclang-rt-14-dev                      # libFuzzer target of the SQL front end
  clang-format                                  # scripts/check_format.sh
)
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

PIP="python3 -m pip"
# The build runs without isolation (so that build/<wheel tag> is reused): its requirements
# are installed first, as pyproject.toml lists them.
mapfile -t BUILD_REQUIRES < <(python3 -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))')
$PIP install -q "${BUILD_REQUIRES[@]}"
# The model files the embedder's tests build their model from.
python3 libs/zavmir_embed_core/tools/fetch_test_model.py
# zavmir_native with its test extra, then the stand-in (after it: replacing an older
# zavmir_native may remove files of a `zavmir` package it once held).
# The tests accept any torch >= 2.4 (pyproject); take the CPU build kept on these machines'
# disks first, so that the range is met without downloading a CUDA build of several GB.
$PIP install -q "torch==2.13.0" || true
$PIP install -q --no-build-isolation ".[test]"
$PIP install -q --force-reinstall --no-deps ./python/zavmir-errors-standin
