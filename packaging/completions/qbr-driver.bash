# bash completion for qbr-driver                                   -*- shell-script -*-
# Its options, and files, folders or commands for the options that take one. The list of options
# is checked against `qbr-driver --help` by tests/packaging/completions-match-help.

_qbr_driver() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --exec)
            COMPREPLY=($(compgen -c -- "$cur"))
            return
            ;;
        --path)
            _filedir -d
            return
            ;;
        --ca-cert | --env-file)
            _filedir
            return
            ;;
        --server | --llm-base | --client | --poll-wait | --max-jobs | --max-llm-jobs | --serve-jobs | --idle-exit | \
            --idle-close | --reap-interval | --max-download-bytes)
            # A URL, a text or a number: nothing on this machine to offer.
            return
            ;;
    esac
    $split && return

    COMPREPLY=($(compgen -W '--server --exec --path --poll-wait --max-jobs --max-llm-jobs --serve-jobs
        --idle-exit --idle-close --reap-interval --sweep-all --no-sweep --insecure --ca-cert
        --dry-run --check-llm --llm-base --client --env-file --max-download-bytes --color
        --no-color --version -h --help' -- "$cur"))
} &&
    complete -F _qbr_driver qbr-driver
