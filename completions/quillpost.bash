# bash completion for quillpost, quillpost-server, quillpost-mcp and
# quillpost-hook: commands, the flags of each command, and values where
# they are known (--api-url from the settings file, files, log levels).
# Installed once under each binary's name, so bash-completion finds it
# for whichever is completed first; works without bash-completion too.
#
# The flag lists follow the manual pages (man/check_pages.py holds the
# pages against the binaries and these lists against the pages).

# The words of the line up to the cursor, split at unquoted blanks only
# (bash also splits at ':' and '=', which URLs and --flag=value hold):
# sets _qp_words (quotes removed), _qp_cword and _qp_raw (the current
# word as typed, up to the cursor).
_qp_split() {
    local line=${COMP_LINE:0:COMP_POINT} c word="" raw="" quote="" started=0 i
    _qp_words=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ -n $quote ]]; then
            raw+=$c
            if [[ $c == "$quote" ]]; then
                quote=""
            elif [[ $c == \\ && $quote == '"' && $((i + 1)) -lt ${#line} ]]; then
                ((i++))
                raw+=${line:i:1}
                word+=${line:i:1}
            else
                word+=$c
            fi
            continue
        fi
        case $c in
            [[:blank:]])
                if ((started)); then
                    _qp_words+=("$word")
                    word="" raw="" started=0
                fi
                ;;
            \' | \")
                quote=$c raw+=$c started=1
                ;;
            \\)
                started=1 raw+=$c
                if ((i + 1 < ${#line})); then
                    ((i++))
                    raw+=${line:i:1}
                    word+=${line:i:1}
                fi
                ;;
            *)
                word+=$c raw+=$c started=1
                ;;
        esac
    done
    _qp_words+=("$word")
    _qp_cword=$((${#_qp_words[@]} - 1))
    _qp_raw=$raw
}

# Sets COMPREPLY to the candidates (full words) that begin with the
# current word, each cut by what bash sees as the word's start (after the
# last ':' or '=' when those break words).
_qp_reply() {
    local cur=${_qp_words[_qp_cword]} bashword=${COMP_WORDS[COMP_CWORD]} cut c
    [[ $bashword == *[[:blank:]]* ]] && bashword=""
    cut=$((${#_qp_raw} - ${#bashword}))
    ((cut < 0)) && cut=0
    COMPREPLY=()
    for c in "$@"; do
        [[ $c == "$cur"* ]] && COMPREPLY+=("${c:cut}")
    done
    return 0
}

# File (-f) or directory (-d) names that begin with $2, each after the
# text $3 (what stands before the name in the word, such as "--db=").
_qp_files() {
    local IFS=$'\n' f
    local -a names
    compopt -o filenames 2>/dev/null
    names=($(compgen "$1" -- "$2"))
    for ((f = 0; f < ${#names[@]}; f++)); do names[f]=$3${names[f]}; done
    _qp_reply "${names[@]}"
}

# The settings file's api_url (found and read as quillpost does), then the
# built-in one, one a line.
_qp_api_urls() {
    local file="" line key value url=""
    if [[ -n ${QUILLPOST_CONFIG-} ]]; then
        file=$QUILLPOST_CONFIG
    elif [[ -n ${XDG_CONFIG_HOME-} ]]; then
        file=$XDG_CONFIG_HOME/quillpost/config
    elif [[ -n ${HOME-} ]]; then
        file=$HOME/.config/quillpost/config
    fi
    if [[ -n $file && -r $file ]]; then
        while IFS= read -r line || [[ -n $line ]]; do
            line=${line%$'\r'}
            line=${line#"${line%%[![:space:]]*}"}
            [[ -z $line || $line == \#* || $line != *=* ]] && continue
            key=${line%%=*}
            key=${key%"${key##*[![:space:]]}"}
            [[ $key == api_url ]] || continue
            value=${line#*=}
            value=${value#"${value%%[![:space:]]*}"}
            value=${value%"${value##*[![:space:]]}"}
            while [[ $value == [\"\']* ]]; do value=${value:1}; done
            while [[ $value == *[\"\'] ]]; do value=${value%?}; done
            while [[ $value == */ ]]; do value=${value%/}; done
            url=$value
        done <"$file"
    fi
    [[ -n $url && $url != https://api.quillpost.app ]] && printf '%s\n' "$url"
    printf '%s\n' https://api.quillpost.app
}

# Values for flag $1 of program $2, as candidates; returns 1 for a flag
# whose value is free text.
_qp_values() {
    local IFS=$'\n'
    case $2:$1 in
        quillpost:--api-url) _qp_candidates=($(_qp_api_urls)) ;;
        quillpost-server:--log-level) _qp_candidates=(error warn info debug) ;;
        *) return 1 ;;
    esac
}

# The flag name of a word: "--api-url=x" and "-api-url" give "--api-url".
_qp_flag() {
    local name=${1%%=*}
    printf -- '--%s' "${name#"${name%%[!-]*}"}"
}

# The common work: $1 the program, $2 the flags that take a value, $3 the
# switches, $4 the words to offer where a word may stand, $5 whether a
# word may stand there (1) or only flags (0, so flags are offered even
# before a dash is typed).
_qp_complete() {
    local prog=$1 valued=" $2 " words=$4 wordsok=$5
    local cur=${_qp_words[_qp_cword]} prev="" w f i seen=" " ended=0
    ((_qp_cword > 0)) && prev=${_qp_words[_qp_cword - 1]}
    for ((i = 1; i < _qp_cword; i++)); do
        w=${_qp_words[i]}
        if [[ $w == -- ]]; then
            ended=1
            break
        fi
        [[ $w == -?* ]] && seen+="$(_qp_flag "$w") "
    done

    # The value of a flag: the word after it, or after "--flag=".
    if ((!ended)) && [[ $prev == -?* && $prev != *=* && $valued == *" $(_qp_flag "$prev") "* ]]; then
        case $(_qp_flag "$prev") in
            --db | --config | --from | --tls-cert | --tls-key) _qp_files -f "$cur" "" ;;
            --mail-dir) _qp_files -d "$cur" "" ;;
            *)
                COMPREPLY=()
                _qp_values "$(_qp_flag "$prev")" "$prog" && _qp_reply "${_qp_candidates[@]}"
                ;;
        esac
        return 0
    fi
    if ((!ended)) && [[ $cur == -?*=* ]]; then
        case $(_qp_flag "$cur") in
            --db | --config | --from | --tls-cert | --tls-key) _qp_files -f "${cur#*=}" "${cur%%=*}=" ;;
            --mail-dir) _qp_files -d "${cur#*=}" "${cur%%=*}=" ;;
            *)
                local -a full=()
                if _qp_values "$(_qp_flag "$cur")" "$prog"; then
                    for w in "${_qp_candidates[@]}"; do full+=("${cur%%=*}=$w"); done
                fi
                _qp_reply "${full[@]}"
                ;;
        esac
        return 0
    fi

    local -a offer=()
    if ((!ended)) && [[ $cur == -* || $wordsok == 0 ]]; then
        for f in $2 $3; do
            # A flag already given is not offered again, but for --option.
            [[ $seen == *" $f "* && $f != --option ]] && continue
            offer+=("$f")
        done
    fi
    [[ $cur != -* ]] && offer+=($words)
    _qp_reply "${offer[@]}"
}

# Completes the first word after the program's name: the flags $1 when it begins with "-", else
# the commands $2. Fails (so the caller goes on) when the cursor is past the first word.
_qp_first() {
    ((_qp_cword == 1)) || return 1
    if [[ ${_qp_words[1]} == -* ]]; then
        _qp_reply $1
    else
        _qp_reply $2
    fi
}

_quillpost() {
    local _qp_words _qp_cword _qp_raw _qp_candidates
    _qp_split
    _qp_first "--help --version" "notify ask login configure version help" && return 0
    local sender="--tool --topic"
    case ${_qp_words[1]} in
        notify) _qp_complete quillpost "$sender --timeout" "--reply" "" 1 ;;
        ask) _qp_complete quillpost "$sender --options --option --timeout" "--multiple" "" 1 ;;
        login) _qp_complete quillpost "--api-url --email --name" "" "" 0 ;;
        configure) _qp_complete quillpost "--api-url --token" "" "" 0 ;;
        version | help | -*) COMPREPLY=() ;;
        *) _qp_complete quillpost "$sender --timeout" "--reply" "" 1 ;; # the notify shorthand
    esac
}

_quillpost_server() {
    local _qp_words _qp_cword _qp_raw _qp_candidates
    _qp_split
    _qp_first "--help --version" "serve user token limits migrate version help" && return 0
    case ${_qp_words[1]} in
        serve)
            _qp_complete quillpost-server \
                "--config --listen --db --public-url --mail-dir --smtp-url --mail-from --question-ttl --retention --tls-cert --tls-key --post-burst --post-rate --max-client-connections --max-user-streams --max-user-polls --max-client-holds --db-connections --log-level --push-contact" \
                "--open-signup --no-resume --trust-proxy --push-allow-private" "" 0
            ;;
        migrate) _qp_complete quillpost-server "--from --to" "" "" 0 ;;
        user | token | limits)
            # The sub-command is the first word that is no flag or flag value.
            local i w sub="" skip=0
            for ((i = 2; i < _qp_cword; i++)); do
                w=${_qp_words[i]}
                if ((skip)); then
                    skip=0
                elif [[ $w == -* ]]; then
                    [[ $w != *=* ]] && skip=1
                else
                    sub=$w
                    break
                fi
            done
            local subs="add remove list link" valued="--db --config"
            [[ ${_qp_words[1]} == user && ( -z $sub || $sub == link ) ]] && valued="--db --config --public-url"
            [[ ${_qp_words[1]} == token ]] && subs="create list revoke"
            [[ ${_qp_words[1]} == limits ]] && subs="clear"
            [[ ${_qp_words[1]} == token && ( -z $sub || $sub == create ) ]] && valued="--db --config --name --scope"
            if [[ -z $sub ]]; then
                _qp_complete quillpost-server "$valued" "" "$subs" 1
            else
                _qp_complete quillpost-server "$valued" "" "" 1
            fi
            ;;
        *) COMPREPLY=() ;;
    esac
}

_quillpost_mcp() {
    local _qp_words _qp_cword _qp_raw _qp_candidates
    _qp_split
    _qp_first "--progress-interval-ms --help --version" "version help" && return 0
    case ${_qp_words[1]} in
        version | help | --help | --version | -h | -v) COMPREPLY=() ;;
        *) _qp_complete quillpost-mcp "--progress-interval-ms" "" "" 0 ;;
    esac
}

_quillpost_hook() {
    local _qp_words _qp_cword _qp_raw _qp_candidates
    _qp_split
    _qp_complete quillpost-hook "--timeout --tool --topic" "--ask-on-stop --defer" "" 0
}

complete -F _quillpost quillpost
complete -F _quillpost_server quillpost-server
complete -F _quillpost_mcp quillpost-mcp
complete -F _quillpost_hook quillpost-hook
