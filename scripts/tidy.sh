#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over the C++ files of the given folders or files
# (src and server when none are given; tests and bench may be named too) and fails on any
# finding. Uses build/compile_commands.json, so build first (scripts/build.sh).
#   scripts/tidy.sh [-j N] [folder...]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
if [[ "${1:-}" == "-j" ]]; then
  jobs=$2
  shift 2
fi
folders=("$@")
if [[ ${#folders[@]} -eq 0 ]]; then
  folders=(src server)
fi
if [[ ! -f build/compile_commands.json ]]; then
  echo "tidy: no build/compile_commands.json; run scripts/build.sh first" >&2
  exit 2
fi
# The files the build compiles, in the folders asked for (generated files stay out).
mapfile -t files < <(python3 - "$PWD" "${folders[@]}" <<'PYTHON'
import json, os, sys
root, folders = sys.argv[1], [f.rstrip('/') for f in sys.argv[2:]]
seen = set()
for entry in json.load(open(os.path.join(root, 'build', 'compile_commands.json'))):
    path = os.path.relpath(os.path.join(entry['directory'], entry['file']), root)
    if any(path == folder or path.startswith(folder + '/') for folder in folders) and path not in seen:
        seen.add(path)
        print(path)
PYTHON
)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "tidy: no compiled files in ${folders[*]}" >&2
  exit 2
fi
echo "tidy: ${#files[@]} files in ${folders[*]}, $jobs at a time"
output=$(mktemp)
trap 'rm -f "$output"' EXIT
# Every finding counts as an error; clang-tidy's exit code then says whether there was one.
status=0
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 1 clang-tidy -p build --quiet --warnings-as-errors='*' >"$output" 2>&1 ||
  status=$?
grep -E '(warning|error):' "$output" | sort -u || true
if [[ $status -ne 0 ]] || grep -qE '(warning|error):' "$output"; then
  echo "tidy: findings above" >&2
  exit 1
fi
echo "tidy: clean"
