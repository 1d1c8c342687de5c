# fish completion for quillpost-mcp (completions/check_completions.py holds
# the flags against its manual page).
complete -c quillpost-mcp -f
complete -c quillpost-mcp -n '__fish_is_first_arg' -a 'version help'
complete -c quillpost-mcp -s h -l help -d 'Print the usage text'
complete -c quillpost-mcp -s v -l version -d 'Print the version'
complete -c quillpost-mcp -l progress-interval-ms -x -d 'Pause between progress notifications (ms)'
