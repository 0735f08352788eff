#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The sources stay as clang-format leaves them.
#   check-format.sh SOURCE-DIR
set -euo pipefail
cd "$1"
command -v clang-format >/dev/null || { echo "clang-format is not installed: skipped"; exit 77; }
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find storage jobs app about cli tests bench -name '*.cpp' -o -name '*.h')
clang-format --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} files as clang-format leaves them"
