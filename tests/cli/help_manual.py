#!/usr/bin/env python3
"""Holds korval's help texts and its manual page to the same options.

usage: help_manual.py --korval PATH --manual PATH [--wine EMULATOR]

For each command (check, get, md5, manifest), the options its --help names (in its usage lines
and at the start of its option lines) must be the options the manual gives that command (in its
SYNOPSIS lines and in the OPTIONS entries marked with the command), and korval --help must name
on that command's usage lines the options of the command's own usage lines. The options for every command (--box, --quiet,
...) must be the same in korval --help and in the manual's unmarked OPTIONS entries. Each
option missing on either side is named. --proxy takes a password on the command line, where
other users can read it: its manual entry must say so and name every proxy variable of the
manual's ENVIRONMENT section as the place for it, and each --help that describes --proxy must
say so and name one of them. Exit status 0 when both agree, 1 otherwise.
"""

import argparse
import re
import subprocess
import sys

COMMANDS = ("check", "get", "md5", "sha256", "manifest")
# Long and short options, and the one-digit ones (-4, -6) where a whole word.
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*|-[0-9](?![\w.]))")
GLOBAL_BLOCK = "options, before or after the command:"


def run_help(korval, wine, *args):
    command = ([wine] if wine else []) + [korval] + list(args) + ["--help"]
    done = subprocess.run(command, capture_output=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)}: exit status {done.returncode}: {done.stderr.decode()}")
    return done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def leading_options(line):
    """The option names a definition line starts with: "-c, --check  read ..." gives both."""
    names = []
    rest = line.strip()
    while True:
        match = re.match(r"(--?[A-Za-z][A-Za-z0-9-]*|-[0-9])(?: [A-Z][A-Z]*)?(?:, |\s+|$)", rest)
        if not match:
            return names
        names.append(match.group(1))
        rest = rest[match.end():]
        if not rest.startswith("-"):
            return names


def help_options(text):
    """(options of the usage lines by command, options of the definition lines, global options)"""
    usage, defined, global_options = {}, set(), set()
    in_global = False
    for line in text.splitlines():
        stripped = line.strip()
        if stripped == GLOBAL_BLOCK:
            in_global = True
            continue
        words = re.sub(r"^usage:\s*", "", stripped).split()
        if len(words) > 1 and words[0] == "korval" and words[1] in COMMANDS:
            usage.setdefault(words[1], set()).update(OPTION.findall(stripped))
        elif stripped.startswith("-"):
            (global_options if in_global else defined).update(leading_options(stripped))
        elif in_global and stripped:
            in_global = False
    return usage, defined, global_options


def roff_text(line):
    """A roff line as words: the macro dropped, escapes and quotes undone."""
    line = re.sub(r"^\.[A-Z]{1,2}\s?", "", line)
    line = line.replace("\\-", "-").replace("\\(dq", '"')
    line = re.sub(r"\\f[BIRP]", "", line)
    return line.replace('"', " ")


def manual_options(path):
    """(options by command, global options) from the SYNOPSIS and OPTIONS sections."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    by_command = {command: set() for command in COMMANDS}
    global_options = set()
    section = None
    entry = []

    def end_synopsis_entry():
        words = " ".join(roff_text(l) for l in entry).split()
        if "korval" in words:
            rest = [w for w in words[words.index("korval") + 1:] if w not in ("[", "options", "]")]
            command = next((w for w in rest if w in COMMANDS), None)
            if command:
                by_command[command].update(OPTION.findall(" ".join(rest)))
        entry.clear()

    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            if section == "SYNOPSIS":
                end_synopsis_entry()
            section = line[4:].strip().strip('"')
        elif section == "SYNOPSIS":
            if line == ".br":
                end_synopsis_entry()
            else:
                entry.append(line)
        elif section == "OPTIONS" and line == ".TP" and i + 1 < len(lines):
            names = OPTION.findall(roff_text(lines[i + 1]))
            # The commands an entry is for: "(check, get)" on the lines after its name.
            marked = []
            j = i + 2
            if j < len(lines) and roff_text(lines[j]).strip().startswith("("):
                while j < len(lines):
                    text = roff_text(lines[j])
                    marked += [w for w in re.split(r"[\s(),]+", text) if w in COMMANDS]
                    if ")" in text:
                        break
                    j += 1
            if marked:
                for command in marked:
                    by_command[command].update(names)
            else:
                global_options.update(names)
        i += 1
    return by_command, global_options


# What a text that warns of a password on the command line says.
WARNING = re.compile(r"can be read by other users")


def manual_proxy_texts(path):
    """(the text of the --proxy entry, the proxy variables of the ENVIRONMENT section)"""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    entry, variables = [], []
    section, in_entry = None, False
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            section, in_entry = line[4:].strip().strip('"'), False
        elif line == ".TP":
            following = roff_text(lines[i + 1]) if i + 1 < len(lines) else ""
            in_entry = section == "OPTIONS" and following.split()[:1] == ["--proxy"]
            if section == "ENVIRONMENT" and "_proxy" in following.lower() and \
                    "no_proxy" not in following.lower():
                variables = re.findall(r"\b\w+_(?:proxy|PROXY)\b", following)
        elif in_entry:
            entry.append(roff_text(line))
    return " ".join(" ".join(entry).split()), variables


def help_option_text(text, option):
    """The definition of option in a --help text: its line and those indented under it."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.strip().startswith(option + " "):
            indent = len(line) - len(line.lstrip())
            block = [line]
            for more in lines[i + 1:]:
                if not more.strip() or len(more) - len(more.lstrip()) <= indent or \
                        more.strip().startswith("-"):
                    break
                block.append(more)
            return " ".join(" ".join(block).split())
    return None


def check_proxy_warning(korval, wine, manual, problems):
    entry, variables = manual_proxy_texts(manual)
    if not entry or not variables:
        problems.append("the manual has no --proxy entry or no proxy variables under ENVIRONMENT")
        return
    if not WARNING.search(entry):
        problems.append("the manual's --proxy entry does not warn that other users can read it")
    for name in variables:
        if not re.search(rf"\b{name}\b", entry):
            problems.append(f"the manual's --proxy entry does not name {name} as the place for "
                            "a password")
    for command in COMMANDS:
        text = help_option_text(run_help(korval, wine, command), "--proxy")
        if text is None:
            continue
        if not WARNING.search(text):
            problems.append(f"korval {command} --help: --proxy does not warn that other users "
                            "can read it")
        if not any(re.search(rf"\b{name}\b", text) for name in variables):
            problems.append(f"korval {command} --help: --proxy names none of {', '.join(variables)}")


def compare(what, from_help, from_manual, problems):
    for name in sorted(from_help - from_manual):
        problems.append(f"{what}: {name} is in --help but not in the manual")
    for name in sorted(from_manual - from_help):
        problems.append(f"{what}: {name} is in the manual but not in --help")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korval", required=True)
    parser.add_argument("--manual", required=True)
    parser.add_argument("--wine", metavar="EMULATOR", help="run korval.exe through this Wine command")
    options = parser.parse_args()

    manual, manual_global = manual_options(options.manual)
    top_usage, top_defined, top_global = help_options(run_help(options.korval, options.wine))
    problems = []
    if not top_global or not manual_global:
        problems.append("no options for every command found in korval --help or the manual")
    compare("options for every command", top_global | top_defined, manual_global, problems)
    for command in COMMANDS:
        usage, defined, _ = help_options(run_help(options.korval, options.wine, command))
        own = usage.get(command, set()) | defined
        if not own or not manual[command]:
            problems.append(f"{command}: no options found in its --help or the manual")
        compare(f"korval {command} --help", own, manual[command], problems)
        compare(f"korval --help against korval {command} --help, usage of {command}",
                top_usage.get(command, set()), usage.get(command, set()), problems)
    check_proxy_warning(options.korval, options.wine, options.manual, problems)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"help and manual name the same options ({len(manual_global)} for every command, " +
          ", ".join(f"{len(manual[c])} for {c}" for c in COMMANDS) + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
