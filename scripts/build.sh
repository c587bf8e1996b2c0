#!/usr/bin/env bash
# Configures and builds the project into build/ with Ninja: everything, or the targets named
# (build.sh programs: only what the programs need). The project's own code is built with
# warnings as errors; cmake runs again for a new build folder or one configured without
# OSTAVEL_WERROR.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [[ ! -f build/build.ninja ]] || ! grep -qx 'OSTAVEL_WERROR:BOOL=ON' build/CMakeCache.txt; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTAVEL_WERROR=ON
fi
if (($# > 0)); then
  set -- --target "$@"
fi
cmake --build build "$@"
