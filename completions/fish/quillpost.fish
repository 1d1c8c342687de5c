# fish completion for quillpost: commands, the flags of each command, and
# --api-url values from the settings file. The flag lists follow the
# manual page (man/check_pages.py holds the page against the binary, and
# completions/check_completions.py these lists against the page).

# The command a line runs: its first word when that is a command word,
# "notify" for the shorthand (a summary first), else nothing.
function __quillpost_command
    set -l words (commandline -opc)
    set -q words[2]; or return 1
    switch $words[2]
        case notify ask login configure version help
            echo $words[2]
        case '-*'
            return 1
        case '*'
            echo notify
    end
end

function __quillpost_is
    test "$(__quillpost_command)" = "$argv[1]"
end

# The settings file's api_url (found and read as quillpost does), then the
# built-in one.
function __quillpost_api_urls
    set -l file
    if test -n "$QUILLPOST_CONFIG"
        set file $QUILLPOST_CONFIG
    else if test -n "$XDG_CONFIG_HOME"
        set file $XDG_CONFIG_HOME/quillpost/config
    else if test -n "$HOME"
        set file $HOME/.config/quillpost/config
    end
    set -l url
    if test -n "$file" -a -r "$file"
        while read -l line; or test -n "$line"
            set line (string trim -- (string replace -r '\r$' '' -- $line))
            string match -q -r '^[^#].*=' -- $line; or continue
            set -l kv (string split -m 1 = -- $line)
            test (string trim -- $kv[1]) = api_url; or continue
            set url (string trim -r -c / -- (string trim -c '"\'' -- (string trim -- $kv[2])))
        end <$file
    end
    if test -n "$url" -a "$url" != https://api.quillpost.app
        echo $url
    end
    echo https://api.quillpost.app
end

complete -c quillpost -f
complete -c quillpost -n 'not __quillpost_command' -a notify -d 'Send a notification'
complete -c quillpost -n 'not __quillpost_command' -a ask -d 'Ask a question and wait for the answer'
complete -c quillpost -n 'not __quillpost_command' -a login -d 'Sign in by an e-mailed code'
complete -c quillpost -n 'not __quillpost_command' -a configure -d 'Show or set the stored settings'
complete -c quillpost -n 'not __quillpost_command' -a version -d 'Print the version'
complete -c quillpost -n 'not __quillpost_command' -a help -d 'Print the usage text'
complete -c quillpost -n 'not __quillpost_command' -s h -l help -d 'Print the usage text'
complete -c quillpost -n 'not __quillpost_command' -s v -l version -d 'Print the version'

for cmd in notify ask
    complete -c quillpost -n "__quillpost_is $cmd" -l tool -x -d 'Who is notifying, e.g. "Claude Code"'
    complete -c quillpost -n "__quillpost_is $cmd" -l topic -x -d 'What it is about, e.g. the project name'
    complete -c quillpost -n "__quillpost_is $cmd" -l timeout -x -d 'Stop waiting after SECONDS (5-86400)'
end
complete -c quillpost -n '__quillpost_is notify' -l reply -d 'Wait for a free-text answer'
complete -c quillpost -n '__quillpost_is ask' -l options -x -d 'Options, separated by commas'
complete -c quillpost -n '__quillpost_is ask' -l option -x -d 'One more option, taken whole'
complete -c quillpost -n '__quillpost_is ask' -l multiple -d 'Allow more than one option'
complete -c quillpost -n '__quillpost_is login; or __quillpost_is configure' -l api-url -x -a '(__quillpost_api_urls)' -d 'API base URL'
complete -c quillpost -n '__quillpost_is login' -l email -x -d 'E-mail address to sign in with'
complete -c quillpost -n '__quillpost_is login' -l name -x -d 'Name of the new API token'
complete -c quillpost -n '__quillpost_is configure' -l token -x -d 'API token'
