#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program's sources stay clean under the checks of .clang-tidy.
#   check-tidy.sh SOURCE-DIR BUILD-DIR
# The build compiles its files in batches; the checks read each file on its
# own, from a tree that is configured, not built, in BUILD-DIR/tidy.
set -euo pipefail
src=$(realpath "$1") build=$(realpath "$2")
command -v run-clang-tidy >/dev/null || { echo "clang-tidy is not installed: skipped"; exit 77; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
tree=$build/tidy
if ! cmake -S "$src" -B "$tree" -DCMAKE_UNITY_BUILD=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZFM_WERROR=ON -DZFM_ASSERTIONS=ON >"$log" 2>&1; then
    cat "$log"
    exit 1
fi
# The program's own sources only: not the tests, not what the build generates.
if ! run-clang-tidy -quiet -p "$tree" -j "$(nproc)" "^$src/(storage|jobs|app|about|cli)/" >"$log" 2>&1 \
    || grep -qE "(warning|error): " "$log"; then
    sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E -A3 "(warning|error): " || cat "$log"
    exit 1
fi
echo "tidy: the program's sources are clean under .clang-tidy"
