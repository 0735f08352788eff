#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program's sources stay clean under the checks of .clang-tidy.
#   check-tidy.sh SOURCE-DIR BUILD-DIR
# The checks that follow the program's flow (clang-analyzer-*) and those that
# look only at the file they are given read each file on its own, from a
# tree that is configured, not built, in BUILD-DIR/tidy: so a file that
# leaves out an include it needs fails here too. The other checks match
# the syntax of whatever a file includes; they read the files in the
# batches the build compiles them in (BUILD-DIR/tidy-batches), which spares
# them parsing Qt's headers once a file.
set -euo pipefail
src=$(realpath "$1") build=$(realpath "$2")
command -v run-clang-tidy >/dev/null || { echo "clang-tidy is not installed: skipped"; exit 77; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
configure() {   # configure TREE UNITY
    if ! cmake -S "$src" -B "$1" -DCMAKE_UNITY_BUILD="$2" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZFM_WERROR=ON -DZFM_ASSERTIONS=ON >"$log" 2>&1; then
        cat "$log"
        exit 1
    fi
}
# check TREE CHECKS FILES-REGEX [IGNORED-REGEX]: fails on any finding but
# those IGNORED-REGEX matches, and on a clang-tidy that did not finish.
check() {
    run-clang-tidy -quiet -p "$1" -j "$(nproc)" -config="$config" -checks="$2" "$3" >"$log" 2>&1 || true
    sed -i 's/\x1b\[[0-9;]*m//g' "$log"
    local found
    found=$({ grep -E "(warning|error): |Stack dump|Segmentation fault|Aborted|Killed" "$log" || true; } \
        | { grep -Ev "${4:-^$}" || true; })
    if [ -n "$found" ]; then
        grep -F -x -A3 "$found" "$log"
        exit 1
    fi
}
# The one configuration, wherever the trees are.
config=$(cat "$src/.clang-tidy")
single=$build/tidy batches=$build/tidy-batches
configure "$single" OFF
configure "$batches" ON
own="(storage|jobs|app|about|cli)"
# Each file on its own: the program's own sources, not the tests, not what
# the build generates.
alone="-*,clang-analyzer-*,misc-unused-using-decls,misc-unused-alias-decls"
check "$single" "$alone" "^$src/$own/"
# The batches of the program's own libraries and programs; their generated
# files include the sources (.cpp), which is all that is ignored of them.
check "$batches" "-clang-analyzer-*,-misc-unused-using-decls,-misc-unused-alias-decls" \
    "^$batches/$own/CMakeFiles/[^/]+/Unity/unity_[0-9]+_cxx\.cxx$" \
    "^$batches/$own/CMakeFiles/[^/]+/Unity/unity_[0-9]+_cxx\.cxx:[0-9]+:[0-9]+: (warning|error): suspicious #include of file with '\.cpp' extension"
echo "tidy: the program's sources are clean under .clang-tidy"
