#!/usr/bin/env bash
# Builds and runs the broadcast load benchmark inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target broadcast_load >/dev/null
exec scripts/netns-run build/release/bench/broadcast_load
