# Sourced by the scripts that start quillpost-server in the background.
# listening_url LOG PID: prints the address the service at PID says it
# listens on in its log LOG, once it does (up to 10 s); prints nothing if
# it exits or says nothing by then.
listening_url() {
  local log=$1 pid=$2 url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/^quillpost-server: listening on //p' "$log")
    [ -n "$url" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s' "$url"
}
