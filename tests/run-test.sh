#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs one test program. Tests that need a small file system of their own mount
# a tmpfs; as a normal user that takes a user and mount namespace.
#   run-test.sh PROGRAM [ARG...]
# With ZFM_TEST_SHARD=K/N set, only the K-th of every N of the program's test
# functions and data rows runs (K from 1): a long test run as N parts side by
# side, which together run every row once.
if [ -n "${ZFM_TEST_SHARD:-}" ]; then
    k=${ZFM_TEST_SHARD%/*} n=${ZFM_TEST_SHARD#*/}
    prog=$1
    shift
    tags=$("$prog" -datatags) || { echo "run-test.sh: $prog -datatags failed" >&2; exit 1; }
    set -- "$prog" "$@"
    i=0 picked=0
    # Each line: the class, the function, then the row's tag, if any.
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        rest=${line#* } func=${rest%% *}
        if [ "$func" = "$rest" ]; then arg=$func; else arg="$func:${rest#* }"; fi
        if [ $((i % n)) -eq $((k - 1)) ]; then
            set -- "$@" "$arg"
            picked=$((picked + 1))
        fi
        i=$((i + 1))
    done <<TAGS
$tags
TAGS
    if [ "$picked" = 0 ]; then
        echo "run-test.sh: part $ZFM_TEST_SHARD of $prog has no rows"
        exit 0
    fi
fi
if [ "$(id -u)" != 0 ] && unshare -rm true 2>/dev/null; then
    exec unshare -rm "$@"
fi
exec "$@"
