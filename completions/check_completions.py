#!/usr/bin/env python3
"""Holds the flags each shell completes against the manual pages.

    check_completions.py SOURCE_DIR

For every command of every binary, the flags that the bash, fish and zsh
completions offer after "--" are exactly those the command's manual page
lists (man/check_pages.py holds the pages against the binaries). bash
and fish are asked as they complete a line; for zsh, whose completion
needs a terminal, each command's branch of the completion function runs
with _arguments and its helpers replaced by stand-ins that print the
option specs they are given. A shell that is not installed is left out
(and said so). Also checks that zsh and fish load every file without an
error, and that compinit picks up the zsh files for all four commands.
Exits 1 on any mismatch.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "man"))
import check_pages  # noqa: E402

# The line whose last word "--" asks a command for its flags.
LINES = {
    ("quillpost-server", "user"): "quillpost-server user link a@b.c --",
    ("quillpost-server", "token"): "quillpost-server token create a@b.c --",
}
ZSH_FILES = {"quillpost": "_quillpost", "quillpost-mcp": "_quillpost", "quillpost-hook": "_quillpost",
             "quillpost-server": "_quillpost-server"}

# Stand-ins for zsh's completion helpers: the first _arguments call of a
# command-taking function (with -C) moves to the branch for $words[1];
# every other call prints its specs.
ZSH_STUBS = r"""
_arguments() {
  if [[ $1 == -C ]]; then state=$TEST_STATE; return 0; fi
  print -rl -- "$@"
}
_describe() { return 0 }
_wanted() { return 0 }
_files() { return 0 }
"""

problems = []


def line_for(binary, command):
    if (binary, command) in LINES:
        return LINES[(binary, command)]
    return f"{binary} {command} --" if command else f"{binary} --"


def names(words):
    return {w.lstrip("-") for w in words if w.startswith("--")} - set(check_pages.DISPATCH)


def bash_flags(src, line):
    script = f"""
source {src}/completions/quillpost.bash
COMP_LINE='{line}'
COMP_POINT=${{#COMP_LINE}}
read -ra COMP_WORDS <<<"$COMP_LINE"
COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1))
fn=$(complete -p "${{COMP_WORDS[0]}}" | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')
"$fn"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30)
    if out.stderr:
        problems.append(f"bash, {line!r}: {out.stderr.strip()}")
    return names(out.stdout.split())


def fish_flags(src, line):
    script = f"for f in {src}/completions/fish/*.fish; source $f; end; complete -C'{line}'"
    out = subprocess.run(["fish", "-N", "-c", script], capture_output=True, text=True, timeout=30)
    if out.stderr:
        problems.append(f"fish, {line!r}: {out.stderr.strip()}")
    return names(l.split("\t")[0] for l in out.stdout.splitlines())


def zsh_flags(src, binary, command):
    words = command or ""
    state = "args" if command else ""
    script = (ZSH_STUBS + f"service={binary}; words=({words}); TEST_STATE={state}\n"
              f"source {src}/completions/{ZSH_FILES[binary]}\n")
    out = subprocess.run(["zsh", "-f", "-c", script], capture_output=True, text=True, timeout=30)
    if out.stderr:
        problems.append(f"zsh, {binary} {command}: {out.stderr.strip()}")
    found = set()
    for entry in out.stdout.splitlines():
        m = re.match(r"(?:\([^)]*\))?\*?(--[a-z][a-z0-9-]*)", entry)
        if m:
            found.add(m.group(1))
    return names(found)


# Settings files and the --api-url values each gives (the bash test has
# the same and more).
URL_FILES = [
    ("api_url=\"https://q.example.org/\"\ntoken=abc\n", ["https://q.example.org", "https://api.quillpost.app"]),
    ("api_url = http://127.0.0.1:8080\r\n", ["http://127.0.0.1:8080", "https://api.quillpost.app"]),
    ("token=x\napi_url='https://first.example.org'\n  # api_url=https://comment.example.org\n"
     "api_url = https://last.example.org//", ["https://last.example.org", "https://api.quillpost.app"]),
    ("api_url=https://api.quillpost.app\n", ["https://api.quillpost.app"]),
    (None, ["https://api.quillpost.app"]),
]


def check_api_urls(src, shell):
    """The --api-url values shell offers for each settings file."""
    with tempfile.TemporaryDirectory() as tmp:
        for i, (text, want) in enumerate(URL_FILES):
            path = os.path.join(tmp, f"config{i}")
            if text is not None:
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(text)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "QUILLPOST_CONFIG": path}
            if shell == "fish":
                script = (f"source {src}/completions/fish/quillpost.fish; "
                          "complete -C'quillpost login --api-url '")
                out = subprocess.run(["fish", "-N", "-c", script], capture_output=True, text=True, env=env,
                                     timeout=30)
                got = [l.split("\t")[0] for l in out.stdout.splitlines()]
            else:
                script = (ZSH_STUBS + "_wanted() { shift 3; \"$@\" }\n"
                          "compadd() { [[ $1 == -a ]] && print -rl -- ${(P)2} }\n"
                          f"service=quillpost; words=(); TEST_STATE=\nsource {src}/completions/_quillpost >/dev/null\n"
                          "_quillpost_api_urls\n")
                out = subprocess.run(["zsh", "-f", "-c", script], capture_output=True, text=True, env=env,
                                     timeout=30)
                got = out.stdout.split()
            if sorted(got) != sorted(want) or out.stderr:
                problems.append(f"{shell}: --api-url values for a settings file of {text!r}: want {want}, "
                                f"got {got} {out.stderr.strip()}")


def zsh_loads(src):
    with tempfile.TemporaryDirectory() as tmp:
        script = (f"fpath=({src}/completions $fpath); autoload -Uz compinit; compinit -u -d {tmp}/dump; "
                  "for c in quillpost quillpost-server quillpost-mcp quillpost-hook; do print -r -- $c=$_comps[$c]; done")
        out = subprocess.run(["zsh", "-f", "-c", script], capture_output=True, text=True, timeout=60,
                             env={"HOME": tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    want = {f"{c}={ZSH_FILES[c]}" for c in ZSH_FILES}
    got = set(out.stdout.split())
    if out.returncode != 0 or out.stderr or not want <= got:
        problems.append(f"zsh: compinit does not register the files: {out.stdout.strip()} {out.stderr.strip()}")


def fish_loads(src):
    for fn in sorted(os.listdir(os.path.join(src, "completions", "fish"))):
        out = subprocess.run(["fish", "-N", "-c", f"source {src}/completions/fish/{fn}"],
                             capture_output=True, text=True, timeout=30)
        if out.returncode != 0 or out.stderr:
            problems.append(f"fish: {fn} does not load: {out.stderr.strip()}")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_completions.py SOURCE_DIR")
    src = os.path.abspath(sys.argv[1])
    shells = {"bash": lambda b, c: bash_flags(src, line_for(b, c))}
    if shutil.which("fish"):
        fish_loads(src)
        check_api_urls(src, "fish")
        shells["fish"] = lambda b, c: fish_flags(src, line_for(b, c))
    else:
        print("fish is not installed: its completions are not checked")
    if shutil.which("zsh"):
        zsh_loads(src)
        check_api_urls(src, "zsh")
        shells["zsh"] = lambda b, c: zsh_flags(src, b, c)
    else:
        print("zsh is not installed: its completions are not checked")
    checked = 0
    for binary, cfg in check_pages.BINARIES.items():
        page = check_pages.Page(os.path.join(src, cfg["page"]))
        for command, listed in sorted(page.defined.items()):
            if command in ("help", "version"):
                continue
            want = listed - set(check_pages.DISPATCH)
            label = f"{binary} {command}".strip()
            for shell, get in shells.items():
                got = get(binary, command)
                checked += 1
                where = {"bash": "completions/quillpost.bash", "fish": f"completions/fish/{binary}.fish",
                         "zsh": f"completions/{ZSH_FILES[binary]}"}[shell]
                for f in sorted(want - got):
                    problems.append(f"{where}: {label}: --{f} is in {cfg['page']} but not completed")
                for f in sorted(got - want):
                    problems.append(f"{where}: {label}: completes --{f}, which {cfg['page']} does not list")
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print(f"{checked} flag lists agree with the pages ({', '.join(shells)})")


if __name__ == "__main__":
    main()
