#!/usr/bin/env bash
# Drives completions/quillpost.bash as bash does: for each case, the line
# up to the cursor is split into COMP_WORDS at COMP_WORDBREAKS as readline
# splits it, COMP_LINE, COMP_POINT and COMP_CWORD are set, and the
# function that `complete -p` names is called; COMPREPLY is then compared
# with the expected candidates. Every case runs with bash's default word
# breaks, without ':' and '=' among them, and again with bash-completion
# loaded first (when it is installed).
#
#   bash_completion_test.sh SOURCE_DIR
set -u
src=${1:?usage: bash_completion_test.sh SOURCE_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Settings files: the default place under HOME, one under
# XDG_CONFIG_HOME, one named by QUILLPOST_CONFIG, and one naming the
# built-in URL.
mkdir -p "$tmp/home/.config/quillpost" "$tmp/xdg/quillpost" "$tmp/files"
printf '# quillpost configuration\napi_url="https://q.example.org/"\ntoken=abc\n' >"$tmp/home/.config/quillpost/config"
printf 'api_url = http://127.0.0.1:8080\r\n' >"$tmp/xdg/quillpost/config"
printf "token=x\napi_url='https://first.example.org'\n  # api_url=https://comment.example.org\napi_url = https://last.example.org//" >"$tmp/named"
printf 'api_url=https://api.quillpost.app\n' >"$tmp/default"
touch "$tmp/files/data.db" "$tmp/files/data.pem"
mkdir "$tmp/files/mail"

# Each case: environment (VAR=value, or -), the line up to the cursor,
# and the candidates, sorted, as whole words (what the word becomes).
cases=$(
    cat <<EOF
-|quillpost |ask configure help login notify version
-|quillpost n|notify
-|quillpost -|--help --version
-|quillpost notify -|--reply --timeout --tool --topic
-|quillpost notify "Tests pass" --tool "Claude Code" --|--reply --timeout --topic
-|quillpost notify --reply=false -|--timeout --tool --topic
-|quillpost ask -|--multiple --option --options --timeout --tool --topic
-|quillpost ask "Deploy?" --option a --option "b, c" --o|--option --options
-|quillpost ask --tool |
-|quillpost login |--api-url --email --name
-|quillpost login --email a@b.c |--api-url --name
-|quillpost login --api-url |https://api.quillpost.app https://q.example.org
-|quillpost login --api-url https://q|https://q.example.org
-|quillpost login -api-url h|https://api.quillpost.app https://q.example.org
-|quillpost configure --api-url=h|--api-url=https://api.quillpost.app --api-url=https://q.example.org
-|quillpost configure --api-url=|--api-url=https://api.quillpost.app --api-url=https://q.example.org
-|quillpost login --api-url https:|https://api.quillpost.app https://q.example.org
-|quillpost configure --token abc --|--api-url
-|quillpost "Build done" --t|--timeout --tool --topic
-|quillpost notify -- -|
-|quillpost version |
-|quillpost help -|
XDG_CONFIG_HOME=$tmp/xdg|quillpost login --api-url |http://127.0.0.1:8080 https://api.quillpost.app
QUILLPOST_CONFIG=$tmp/named|quillpost configure --api-url |https://api.quillpost.app https://last.example.org
QUILLPOST_CONFIG=$tmp/default|quillpost configure --api-url |https://api.quillpost.app
QUILLPOST_CONFIG=$tmp/missing|quillpost configure --api-url |https://api.quillpost.app
-|quillpost-server |help limits migrate serve token user version
-|quillpost-server limits |clear
-|quillpost-server limits clear me@example.com --|--config --db
-|quillpost-server migrate --|--from --to
-|quillpost-server migrate --from $tmp/files/data.p|$tmp/files/data.pem
-|quillpost-server -|--help --version
-|quillpost-server serve --log-level |debug error info warn
-|quillpost-server serve --log-level=w|--log-level=warn
-|quillpost-server serve --no|--no-resume
-|quillpost-server serve --open-signup --push-|--push-allow-private --push-contact
-|quillpost-server serve --db $tmp/files/d|$tmp/files/data.db $tmp/files/data.pem
-|quillpost-server serve --tls-cert=$tmp/files/data.p|--tls-cert=$tmp/files/data.pem
-|quillpost-server serve --mail-dir $tmp/files/|$tmp/files/mail
-|quillpost-server serve --listen |
-|quillpost-server user |add link list remove
-|quillpost-server user -|--config --db --public-url
-|quillpost-server user add a@b.c -|--config --db
-|quillpost-server user link a@b.c -|--config --db --public-url
-|quillpost-server token --db x.db |create list revoke
-|quillpost-server token --config $tmp/files/data.p|$tmp/files/data.pem
-|quillpost-server token create a@b.c -|--config --db --name --scope
-|quillpost-server token list a@b.c -|--config --db
-|quillpost-mcp |help version
-|quillpost-mcp -|--help --progress-interval-ms --version
-|quillpost-mcp --progress-interval-ms 100 |
-|quillpost-hook |--ask-on-stop --defer --timeout --tool --topic
-|quillpost-hook --timeout 50 --t|--tool --topic
EOF
)

# Splits $1 into the array `split` as readline does for COMP_WORDS: at
# unquoted blanks, and at the other characters of $2, a run of which is
# a word of its own. A line ending in a blank gets an empty last word.
split_like_readline() {
    local line=$1 breaks=$2 c word="" quote="" kind="" i
    split=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ -n $quote ]]; then
            word+=$c
            [[ $c == "$quote" ]] && quote=""
            continue
        fi
        if [[ $c == [[:blank:]] ]]; then
            [[ -n $word ]] && split+=("$word")
            word="" kind=""
        elif [[ $c != [\"\'] && $breaks == *"$c"* ]]; then
            [[ -n $word && $kind != break ]] && split+=("$word") && word=""
            word+=$c kind=break
        else
            [[ -n $word && $kind == break ]] && split+=("$word") && word=""
            [[ $c == [\"\'] ]] && quote=$c
            word+=$c kind=text
        fi
    done
    split+=("$word")
}

# The function `complete -p` names for each program.
declare -A registered
find_functions() {
    local line
    while IFS= read -r line; do
        [[ $line =~ -F\ ([^ ]+)\ (quillpost[^ ]*)$ ]] && registered[${BASH_REMATCH[2]}]=${BASH_REMATCH[1]}
    done < <(complete -p)
}

failures=0
run_cases() {
    local mode=$1 breaks=$2 envs line want got fn prefix w
    while IFS='|' read -r envs line want; do
        local split=()
        split_like_readline "$line" "$breaks"
        COMP_WORDS=("${split[@]}")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        COMPREPLY=()
        fn=${registered[${COMP_WORDS[0]}]-}
        if [[ -z $fn ]]; then
            echo "FAIL [$mode] $line: no completion for ${COMP_WORDS[0]}"
            failures=$((failures + 1))
            continue
        fi
        (
            unset QUILLPOST_CONFIG XDG_CONFIG_HOME
            export HOME=$tmp/home
            [[ $envs != - ]] && export "${envs?}"
            "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
            # What the word becomes: the typed text before bash's word,
            # then the candidate.
            local last=${line##*[[:blank:]]}
            [[ $line == *[[:blank:]] ]] && last=""
            prefix=${last:0:${#last} - ${#COMP_WORDS[COMP_CWORD]}}
            for w in "${COMPREPLY[@]}"; do printf '%s\n' "$prefix$w"; done
        ) >"$tmp/got" 2>"$tmp/err"
        got=$(sort "$tmp/got")
        got=${got//$'\n'/ }
        if [[ $got != "$want" || -s $tmp/err ]]; then
            echo "FAIL [$mode] $line"
            echo "  want: $want"
            echo "  got:  $got"
            [[ -s $tmp/err ]] && sed 's/^/  stderr: /' "$tmp/err"
            failures=$((failures + 1))
        fi
    done <<<"$cases"
}

default_breaks=$' \t\n"\'><=;|&(:'
# shellcheck source=quillpost.bash
source "$src/completions/quillpost.bash"
find_functions
run_cases default "$default_breaks"
run_cases "no : or =" $' \t\n"\'><;|&('
bc=/usr/share/bash-completion/bash_completion
if [[ -r $bc ]]; then
    # bash-completion's own setup, then ours again (as its loader does).
    # shellcheck disable=SC1090
    source "$bc"
    source "$src/completions/quillpost.bash"
    find_functions
    run_cases bash-completion "$default_breaks"
fi
if ((failures)); then
    echo "$failures failed"
    exit 1
fi
echo "all cases pass"
