#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# zfm's bash completion offers each command's options as its --help lists
# them, and the values of --data and --format.
#   check-completion.sh ZFM COMPLETION-SCRIPT
set -euo pipefail
zfm=$1
# What bash-completion provides, as far as the script uses it.
_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
_filedir() { COMPREPLY=(FOLDERS); }
complete() { :; }
# shellcheck source=/dev/null
source "$2"

offered() {   # offered WORD... : what completing the last word offers, sorted
    COMP_WORDS=(zfm "$@"); COMP_CWORD=$#
    COMPREPLY=()
    _zfm
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
fail=0
expect() {   # expect "WANTED WORDS" WORD...
    local want=$1; shift
    local got; got=$(offered "$@" | tr '\n' ' ' | sed 's/ $//')
    want=$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want" ] || { echo "zfm $*<TAB>: offered '$got', wanted '$want'"; fail=1; }
}
expect "delete fill fragment history make probe report speed verify" ""
expect "fill fragment" f
expect "--help --version" -
expect "zero random stamped" make -d ""
expect "csv" fill --format c
expect "openmetrics" report --format o
expect "" make --format o
expect "FOLDERS" make -s 1M ""
expect "" make -s ""

# Every option that a command's --help lists, and nothing more.
for command in make fill fragment delete verify probe speed report history; do
    helped=$("$zfm" "$command" --help | grep -oE '^ +(-[a-z], )?--[a-z-]+' | grep -oE -- '-[a-z]\b|--[a-z-]+' \
        | grep -vx -- --version | sort -u)
    completed=$(offered "$command" - | sort -u)
    if [ "$helped" != "$completed" ]; then
        echo "zfm $command: --help and the completion differ:"
        diff <(echo "$helped") <(echo "$completed") || true
        fail=1
    fi
done

# Without bash-completion's helpers the script still completes, with bash's own.
unset -f _init_completion _filedir
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/usb"
cd "$work"
expect "fill fragment" f
expect "zero random stamped" make -d ""
expect "usb" make u
[ $fail = 0 ] && echo "completion: as --help lists the options, with and without bash-completion"
exit $fail
