#!/usr/bin/env bash
# Installs what is missing, builds the programs (not the tests and benchmarks: the test command
# builds those), and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh programs
exec build/ostavel "$@"
