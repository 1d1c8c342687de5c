#!/usr/bin/env python3
"""Holds each manual page against the binary it describes.

    check_pages.py SOURCE_DIR BINARY_DIR

For every binary: the flags a command's subsection lists (".It Fl" lines
under ".Ss <command>" in COMMANDS, or in OPTIONS for a binary without
commands) are exactly the flags the command accepts; every flag the page
names anywhere exists; the synopsis names the commands of the usage text
and only flags of their own command; -h/--help and -v/--version are
documented exactly when they work; every environment variable the
binary's code reads is in ENVIRONMENT.

Which flags a command accepts is found by running it: the flag parser
stops at the first flag it does not know, so "cmd --a=1 --b=1 --zz" names
the first of a, b, zz that is unknown, and nothing runs past the parse.
The names tried are every flag named by the page, the usage text or a
flag definition in the code, so a flag no text mentions is found too.
Prints every mismatch; exits 1 when there is one.
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile

# page, the command a synopsis line without a command word runs, and how a
# rejected flag shows: "message" (the parser's error is printed) or
# "status" (only a usage text and exit status 2).
BINARIES = {
    "quillpost": {"page": "man/quillpost.1", "default": "notify", "probe": "message",
                  "code": ["base", "cli"]},
    "quillpost-server": {"page": "man/quillpost-server.8", "default": None, "probe": "message",
                         "code": ["base", "server"]},
    "quillpost-mcp": {"page": "man/quillpost-mcp.1", "default": "", "probe": "status",
                      "code": ["base", "cli", "mcp"]},
    "quillpost-hook": {"page": "man/quillpost-hook.1", "default": "", "probe": "message",
                       "code": ["base", "cli", "hook"]},
}

# Words every binary's dispatch takes before any flag parsing.
DISPATCH = {"h": "help", "help": "help", "v": "version", "version": "version"}
SENTINEL = "zz-no-such-flag"

# The mdoc macros that may stand inside a line (they end a Fl's arguments).
CALLABLE = set(
    "Ac Ao Ap Aq Ar At Bc Bo Bq Brc Bro Brq Bsx Bx Cm Dc Do Dq Dv Dx Ec Em Eo Er Es Ev Fa Fc Fl Fn Fo Fr Ft Fx "
    "Ic Li Lk Ms Mt Nm No Ns Nx Oc Oo Op Ox Pa Pc Pf Po Pq Qc Ql Qo Qq Sc So Sq St Sx Sy Ta Tn Ux Va Vt Xc Xo Xr "
    "It Dl".split())
PUNCT = set(",.;:()[]|?!")

problems = []


def problem(msg):
    problems.append(msg)


def unescape(word):
    return word.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")


def tokens(line):
    """The words of a macro line, quotes honoured, escapes resolved."""
    try:
        return [unescape(w) for w in shlex.split(line[1:], posix=True)]
    except ValueError:
        return [unescape(w) for w in line[1:].split()]


def flags_in(words):
    """The flag names a macro line's words give through Fl."""
    names = []
    i = 0
    while i < len(words):
        if words[i] == "Fl":
            i += 1
            while i < len(words) and words[i] not in CALLABLE:
                w = words[i]
                if w not in PUNCT:
                    name = w.lstrip("-")
                    if name:  # a bare "--" is the end of the flags, not one
                        names.append(name)
                i += 1
            continue
        i += 1
    return names


class Page:
    """What a page says, by section."""

    def __init__(self, path):
        self.defined = {}  # command ("" for none) -> flags its list defines
        self.mentioned = set()  # every flag named anywhere
        self.synopsis = []  # (command, flags) per synopsis line
        self.subsections = []  # command words of COMMANDS, in order
        self.environment = set()
        self.sections = set()
        section = None
        command = None
        with open(path, encoding="utf-8") as f:
            lines = [l.rstrip("\n") for l in f if not l.startswith('.\\"')]
        for line in lines:
            if not line.startswith("."):
                continue
            words = tokens(line)
            if not words:
                continue
            macro = words[0]
            if macro == "Sh":
                section = " ".join(words[1:])
                self.sections.add(section)
                command = "" if section == "OPTIONS" else None
                continue
            flags = flags_in(words)
            self.mentioned.update(flags)
            if section == "SYNOPSIS":
                if macro == "Nm":
                    self.synopsis.append([None, []])
                elif macro == "Cm" and self.synopsis and self.synopsis[-1][0] is None:
                    self.synopsis[-1][0] = words[1]
                if self.synopsis:
                    self.synopsis[-1][1].extend(flags)
            elif section == "COMMANDS" and macro == "Ss":
                command = words[1]
                self.subsections.append(command)
                self.defined.setdefault(command, set())
            elif section == "ENVIRONMENT" and macro == "It":
                self.environment.update(w for w in words[1:] if w not in CALLABLE and w not in PUNCT)
            if macro == "It" and command is not None and section in ("COMMANDS", "OPTIONS"):
                self.defined.setdefault(command, set()).update(flags)


def run(binary, args, env):
    """Runs binary with args and no input; gives (status, stdout + stderr)."""
    p = subprocess.run([binary] + args, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)
    return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def accepted(binary, cfg, command, candidates, env):
    """The candidates that command of binary accepts as flags."""
    prefix = [command] if command else []
    if cfg["probe"] == "status":
        status, _ = run(binary, prefix + ["--" + SENTINEL + "=1"], env)
        if status != 2:
            problem(f"{binary}: an unknown flag does not end in exit status 2; cannot probe its flags")
            return set()
        return {c for c in candidates if run(binary, prefix + ["--" + c + "=1"], env)[0] != 2}
    left = sorted(candidates)
    rejected = set()
    while True:
        _, out = run(binary, prefix + ["--" + c + "=1" for c in left] + ["--" + SENTINEL], env)
        m = re.search(r"flag provided but not defined: -(\S+)", out)
        if not m:
            if left:  # no flag parser at all: make sure with the sentinel alone
                _, out = run(binary, prefix + ["--" + SENTINEL], env)
                if SENTINEL in out:
                    problem(f"{binary} {command}: cannot tell its flags; output: {out.strip()[:300]}")
            return set()
        name = m.group(1)
        if name == SENTINEL:
            return set(left)
        if name not in left:
            problem(f"{binary} {command}: unexpected probe output: {out.strip()[:300]}")
            return set()
        left.remove(name)
        rejected.add(name)


def code_flags(source, dirs):
    """Every flag name a flag definition in the code of dirs gives."""
    names = set()
    pattern = re.compile(r'\b(?:bool|int64|string|list)Var\(\s*[^,]+,\s*"([A-Za-z0-9-]+)"')
    env_names = set()
    env_pattern = re.compile(r'"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)"')
    for d in dirs:
        for root, _, files in os.walk(os.path.join(source, d)):
            for fn in files:
                if not fn.endswith((".cc", ".h")) or fn.endswith("_test.cc"):
                    continue
                text = open(os.path.join(root, fn), encoding="utf-8", errors="replace").read()
                names.update(pattern.findall(text))
                env_names.update(env_pattern.findall(text))
    return names, env_names


def usage_of(binary, env):
    _, out = run(binary, ["--help"], env)
    return out


def check(name, cfg, source, bindir, env):
    binary = os.path.join(bindir, name)
    page_path = os.path.join(source, cfg["page"])
    page = Page(page_path)
    where = cfg["page"]
    usage = usage_of(binary, env)

    for s in ("NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES", "EXIT STATUS"):
        if s not in page.sections:
            problem(f"{where}: no {s} section")

    # The commands: those of the usage text, each with its synopsis line and
    # (for a binary with commands) its subsection.
    usage_commands = set()
    for line in usage.splitlines():
        m = re.match(r"\s*(?:[Uu]sage:\s*)?" + re.escape(name) + r"\s+([a-z]+)\b", line)
        if m:
            usage_commands.add(m.group(1))
    synopsis_commands = {c for c, _ in page.synopsis if c}
    for c in sorted(usage_commands - synopsis_commands):
        problem(f"{where}: the usage text has the command {c!r}; the synopsis does not")
    for c in sorted(synopsis_commands - usage_commands - {"help"}):
        problem(f"{where}: the synopsis has the command {c!r}; the usage text does not")
    if page.subsections and set(page.subsections) != synopsis_commands:
        problem(f"{where}: COMMANDS has subsections {sorted(set(page.subsections))}, "
                f"the synopsis the commands {sorted(synopsis_commands)}")
    for word in ("help", "version"):
        if word in synopsis_commands and run(binary, [word], env)[0] != 0:
            problem(f"{where}: documents the command {word!r}, but {name} {word} fails")

    # Dispatch options: documented exactly when they work.
    for flag, meaning in DISPATCH.items():
        dash = "-" if len(flag) == 1 else "--"
        works = run(binary, [dash + flag], env)[0] == 0
        documented = flag in page.mentioned
        if works and not documented:
            problem(f"{where}: {name} {dash}{flag} works ({meaning}) but the page does not name it")
        if documented and not works:
            problem(f"{where}: names {dash}{flag}, but {name} {dash}{flag} fails")

    # The flags, command by command.
    from_code, env_in_code = code_flags(source, cfg["code"])
    from_usage = set(re.findall(r"(?<![\w-])--([a-z][a-z0-9-]*)", usage))
    candidates = (page.mentioned | from_usage | from_code) - set(DISPATCH)
    keys = set(page.defined) | ({""} if "OPTIONS" in page.sections or not page.subsections else set())
    all_accepted = set()
    for command in sorted(keys):
        if command in ("help", "version"):
            got = set()
        else:
            got = accepted(binary, cfg, command, candidates, env)
        all_accepted |= got
        listed = page.defined.get(command, set()) - set(DISPATCH)
        label = f"{name} {command}".strip()
        for f in sorted(got - listed):
            problem(f"{where}: {label} accepts --{f}, which the page does not list "
                    f"(add \".It Fl \\-{f}\" under {'.Ss ' + command if command else 'OPTIONS'})")
        for f in sorted(listed - got):
            problem(f"{where}: lists --{f} for {label}, which does not accept it")
        if command:
            for c, flags in page.synopsis:
                if (c or cfg["default"]) == command:
                    for f in sorted(set(flags) - got):
                        problem(f"{where}: the synopsis gives {label} --{f}, which it does not accept")
    for c, flags in page.synopsis:
        if not (c or cfg["default"]) and flags:
            for f in sorted(set(flags) - all_accepted - set(DISPATCH)):
                problem(f"{where}: the synopsis names --{f}, which {name} does not accept")
    for f in sorted(page.mentioned - all_accepted - set(DISPATCH)):
        problem(f"{where}: names --{f}, which no command of {name} accepts")

    # The environment.
    for v in sorted(env_in_code - page.environment):
        problem(f"{where}: {name}'s code reads {v}; ENVIRONMENT does not list it")
    for v in sorted(page.environment):
        if v.startswith("QUILLPOST_") and v not in env_in_code:
            problem(f"{where}: ENVIRONMENT lists {v}, which {name}'s code never reads")
    for v in sorted(set(re.findall(r"\bQUILLPOST_[A-Z_]+\b", usage)) - page.environment):
        problem(f"{where}: the usage text names {v}; ENVIRONMENT does not list it")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_pages.py SOURCE_DIR BINARY_DIR")
    source, bindir = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as home:
        # Nothing of the caller's settings: the probes never get past the
        # flag parser, but a mistake must not reach a real service.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "QUILLPOST_API_URL": "http://127.0.0.1:9"}
        for name, cfg in BINARIES.items():
            check(name, cfg, source, bindir, env)
    for p in problems:
        print(p)
    if problems:
        print("(a flag added to a page also goes into the completions under completions/)")
        sys.exit(1)
    print(f"{len(BINARIES)} pages agree with their binaries")


if __name__ == "__main__":
    main()
