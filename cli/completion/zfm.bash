# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for zfm: its commands, each command's own options, the
# values of --data and --format, and folders. With the bash-completion
# package's helpers where they are loaded, else with bash's own.
_zfm()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi

    local commands="make fill fragment delete verify probe speed report history"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        make | fill | fragment | delete | verify | probe | speed | report | history)
            command=${words[i]}
            break
            ;;
        esac
    done

    case $prev in
    -d | --data)
        COMPREPLY=($(compgen -W "zero random stamped" -- "$cur"))
        return
        ;;
    --format)
        local formats="text csv json"
        [ "$command" = report ] && formats+=" openmetrics"
        COMPREPLY=($(compgen -W "$formats" -- "$cur"))
        return
        ;;
    --fail-on)
        COMPREPLY=($(compgen -W "mismatch unproven slow" -- "$cur"))
        return
        ;;
    --tests)
        COMPREPLY=($(compgen -W "seq-q8 seq-q1 rnd-q32 rnd-q1 mix" -- "$cur"))
        return
        ;;
    --engine)
        COMPREPLY=($(compgen -W "auto io_uring threads" -- "$cur"))
        return
        ;;
    --claim)
        COMPREPLY=($(compgen -W "C2 C4 C6 C10 U1 U3 V6 V10 V30 V60 V90 A1 A2" -- "$cur"))
        return
        ;;
    -s | --size | -n | --count | -p | --pieces | --max-rate | --leave | --min-rate | --time | --runs | --bs | --qd | --threads | --passes)
        return   # a number: nothing to offer
        ;;
    --backup | --restore)
        if declare -F _filedir >/dev/null; then _filedir; else COMPREPLY=($(compgen -f -- "$cur")); fi
        return
        ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    if [[ $cur == -* ]]; then
        local options="--format --quiet -q --host --no-history --help -h"
        case $command in
        make) options+=" -s --size -n --count -d --data --chunks --verify --max-rate" ;;
        fill) options+=" -d --data --chunks --verify --max-rate --leave --system-drive --passes --until-error" ;;
        fragment) options+=" -s --size -n --count -p --pieces -d --data --chunks --verify --max-rate" ;;
        verify) options+=" -s --size -p --pieces -d --data --chunks" ;;
        probe) options+=" --yes --keep-files --leave --system-drive --device --backup --destructive --restore" ;;
        speed) options+=" -s --size --time --runs --tests --bs --qd --threads --engine --claim --keep-files" ;;
        report) options="--format --fail-on --min-rate --help -h" ;;
        history) options="--format --compare --help -h" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    # Folders, or for report the files of records.
    local only=-d
    [[ $command == report ]] && only=""
    [[ $command == probe && " ${words[*]} " == *" --device "* ]] && only=""   # a device, not a folder
    if declare -F _filedir >/dev/null; then
        _filedir $only
    else
        local IFS=$'\n'
        COMPREPLY=($(compgen ${only:--f} -- "$cur"))
    fi
}
complete -F _zfm zfm
