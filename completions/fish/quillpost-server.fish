# fish completion for quillpost-server: commands, the flags of each
# command, and values where they are known. The flag lists follow the
# manual page (completions/check_completions.py holds them against it).

# The words after the program that are no flags or flag values.
function __quillpost_server_words
    set -l valued config listen db public-url mail-dir smtp-url mail-from question-ttl retention tls-cert tls-key post-burst post-rate max-client-connections max-user-streams max-user-polls max-client-holds db-connections log-level push-contact name scope from to
    set -l skip 0
    for w in (commandline -opc)[2..-1]
        if test $skip = 1
            set skip 0
        else if string match -q -- '-*' $w
            set -l name (string replace -r '^-+' '' -- (string split -m 1 = -- $w)[1])
            if not string match -q -- '*=*' $w; and contains -- $name $valued
                set skip 1
            end
        else
            echo $w
        end
    end
end

# Whether the words so far are exactly $argv (the command and sub-command).
function __quillpost_server_at
    set -l words (__quillpost_server_words)
    set -l n (count $argv)
    test (count $words) -ge $n; or return 1
    test "$words[1..$n]" = "$argv"
end

function __quillpost_server_no_command
    test (count (__quillpost_server_words)) -eq 0
end

complete -c quillpost-server -f
complete -c quillpost-server -n __quillpost_server_no_command -a serve -d 'Run the service'
complete -c quillpost-server -n __quillpost_server_no_command -a user -d 'Add, remove or list users; sign-in links'
complete -c quillpost-server -n __quillpost_server_no_command -a token -d 'Create, list or revoke API tokens'
complete -c quillpost-server -n __quillpost_server_no_command -a limits -d 'Clear the sign-in limits of an address'
complete -c quillpost-server -n __quillpost_server_no_command -a migrate -d 'Copy a SQLite database into PostgreSQL'
complete -c quillpost-server -n __quillpost_server_no_command -a version -d 'Print the version'
complete -c quillpost-server -n __quillpost_server_no_command -a help -d 'Print the usage text'
complete -c quillpost-server -n __quillpost_server_no_command -s h -l help -d 'Print the usage text'
complete -c quillpost-server -n __quillpost_server_no_command -s v -l version -d 'Print the version'

set -l serve '__quillpost_server_at serve'
complete -c quillpost-server -n $serve -l listen -x -d 'Address to listen on, HOST:PORT'
complete -c quillpost-server -n $serve -l public-url -x -d 'Address users reach the service at'
complete -c quillpost-server -n $serve -l mail-dir -x -a '(__fish_complete_directories)' -d 'Write sign-in mail into DIR'
complete -c quillpost-server -n $serve -l smtp-url -x -d 'Send sign-in mail through this SMTP server'
complete -c quillpost-server -n $serve -l mail-from -x -d 'Sender of the sign-in mail'
complete -c quillpost-server -n $serve -l open-signup -d 'Let anyone sign in'
complete -c quillpost-server -n $serve -l question-ttl -x -d 'How long a question without a limit stays open'
complete -c quillpost-server -n $serve -l retention -x -d 'Days notifications and closed questions are kept'
complete -c quillpost-server -n $serve -l no-resume -d 'Make every question a new one'
complete -c quillpost-server -n $serve -l tls-cert -r -F -d 'Certificate chain (PEM) for HTTPS'
complete -c quillpost-server -n $serve -l tls-key -r -F -d 'Private key (PEM) of --tls-cert'
complete -c quillpost-server -n $serve -l trust-proxy -d 'Client address from X-Forwarded-For'
complete -c quillpost-server -n $serve -l post-burst -x -d 'Posts a token may send at once'
complete -c quillpost-server -n $serve -l post-rate -x -d 'Posts a token may send each second'
complete -c quillpost-server -n $serve -l max-client-connections -x -d 'Connections one client address may hold'
complete -c quillpost-server -n $serve -l max-user-streams -x -d 'Event streams one user may hold'
complete -c quillpost-server -n $serve -l max-user-polls -x -d 'Answer polls one user may hold'
complete -c quillpost-server -n $serve -l max-client-holds -x -d 'Streams and polls one forwarded address may hold'
complete -c quillpost-server -n $serve -l db-connections -x -d 'PostgreSQL connections of the store'
complete -c quillpost-server -n $serve -l log-level -x -a 'error warn info debug' -d 'How much to log'
complete -c quillpost-server -n $serve -l push-contact -x -d 'Turn on Web Push, with a mailto: or https: contact'
complete -c quillpost-server -n $serve -l push-allow-private -d 'Allow push services on private addresses'

complete -c quillpost-server -n '__quillpost_server_at user; and test (count (__quillpost_server_words)) -eq 1' -a 'add remove list link'
complete -c quillpost-server -n '__quillpost_server_at user; and test (count (__quillpost_server_words)) -eq 1; or __quillpost_server_at user link' -l public-url -x -d 'The address of the web app the link opens'
complete -c quillpost-server -n '__quillpost_server_at token; and test (count (__quillpost_server_words)) -eq 1' -a 'create list revoke'
complete -c quillpost-server -n '__quillpost_server_at limits; and test (count (__quillpost_server_words)) -eq 1' -a 'clear'
complete -c quillpost-server -n '__quillpost_server_at serve; or __quillpost_server_at user; or __quillpost_server_at token; or __quillpost_server_at limits' -l db -r -F -d 'Database file'
complete -c quillpost-server -n '__quillpost_server_at serve; or __quillpost_server_at user; or __quillpost_server_at token; or __quillpost_server_at limits' -l config -r -F -d 'Settings file'
complete -c quillpost-server -n '__quillpost_server_at token; and test (count (__quillpost_server_words)) -eq 1; or __quillpost_server_at token create' -l name -x -d "The token's name"
complete -c quillpost-server -n '__quillpost_server_at token; and test (count (__quillpost_server_words)) -eq 1; or __quillpost_server_at token create' -l scope -x -a 'agent full' -d 'What the token may do'

set -l migrate '__quillpost_server_at migrate'
complete -c quillpost-server -n $migrate -l from -r -F -d 'The SQLite database file'
complete -c quillpost-server -n $migrate -l to -x -d 'The PostgreSQL database URL'
