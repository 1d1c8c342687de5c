# fish completion for quillpost-hook (completions/check_completions.py
# holds the flags against its manual page).
complete -c quillpost-hook -f
complete -c quillpost-hook -l ask-on-stop -d 'Stop asks on the phone what to do next'
complete -c quillpost-hook -l defer -d 'PreToolUse defers an unanswered call (claude -p)'
complete -c quillpost-hook -l timeout -x -d 'How long to wait for an answer (5-86400 s)'
complete -c quillpost-hook -l tool -x -d 'The sender'
complete -c quillpost-hook -l topic -x -d 'What it is about'
