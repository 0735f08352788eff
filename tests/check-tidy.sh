#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program's sources stay clean under the checks of .clang-tidy.
#   check-tidy.sh SOURCE-DIR BUILD-DIR (one with compile_commands.json)
set -euo pipefail
src=$(realpath "$1") build=$(realpath "$2")
command -v run-clang-tidy >/dev/null || { echo "clang-tidy is not installed: skipped"; exit 77; }
[ -f "$build/compile_commands.json" ] || { echo "no compile_commands.json in $build: skipped"; exit 77; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The program's own sources only: not the tests, not what the build generates.
if ! run-clang-tidy -quiet -p "$build" -j "$(nproc)" "^$src/(storage|jobs|app|about|cli)/" >"$log" 2>&1 \
    || grep -qE "(warning|error): " "$log"; then
    sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E -A3 "(warning|error): " || cat "$log"
    exit 1
fi
echo "tidy: the program's sources are clean under .clang-tidy"
