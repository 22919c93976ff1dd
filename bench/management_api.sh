#!/usr/bin/env bash
# Builds and runs the management API benchmark (task list, large upload)
# inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target management_api >/dev/null
exec scripts/netns-run build/release/bench/management_api
