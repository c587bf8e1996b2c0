#!/usr/bin/env bash
# Configures (once) and builds the project into build/ with Ninja: everything, or the targets
# named (build.sh programs: only what the programs need).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
if (($# > 0)); then
  set -- --target "$@"
fi
cmake --build build "$@"
