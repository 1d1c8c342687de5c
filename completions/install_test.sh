#!/usr/bin/env bash
# Installs the build's "quillpost" and "quillpost-server" components into
# a temporary root (as a package build does) and checks that the manual
# pages and completions land where man, bash-completion, zsh and fish look
# for them, and that man reads the installed pages.
#
#   install_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for component in quillpost quillpost-server; do
    DESTDIR=$root cmake --install "$build" --prefix /usr --component "$component" >/dev/null
done
share=$root/usr/share
want=(
    man/man1/quillpost.1.gz man/man1/quillpost-mcp.1.gz man/man1/quillpost-hook.1.gz
    man/man8/quillpost-server.8.gz
    bash-completion/completions/quillpost bash-completion/completions/quillpost-server
    bash-completion/completions/quillpost-mcp bash-completion/completions/quillpost-hook
    zsh/vendor-completions/_quillpost zsh/vendor-completions/_quillpost-server
    fish/vendor_completions.d/quillpost.fish fish/vendor_completions.d/quillpost-server.fish
    fish/vendor_completions.d/quillpost-mcp.fish fish/vendor_completions.d/quillpost-hook.fish
)
status=0
for f in "${want[@]}"; do
    if [[ ! -f $share/$f ]]; then
        echo "not installed: /usr/share/$f"
        status=1
    fi
done
# The pages as man finds them by name and section, read back.
for page in "quillpost 1" "quillpost-mcp 1" "quillpost-hook 1" "quillpost-server 8"; do
    read -r name section <<<"$page"
    path=$(MANPATH=$share/man man -w "$section" "$name" 2>/dev/null || true)
    if [[ $path != "$share/man/man$section/$name.$section.gz" ]] ||
        [[ $(mandoc -T markdown "$path" 2>&1) != *"# NAME"* ]]; then
        echo "man does not find and read $name($section) (found: ${path:-nothing})"
        status=1
    fi
done
((status == 0)) && echo "${#want[@]} files installed where they are looked for"
exit $status
