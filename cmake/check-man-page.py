#!/usr/bin/env python3
"""Checks a program's manual page: man --warnings says nothing of it, its OPTIONS section names
exactly the long options the program's --help prints, and for each COMMAND given, every long option
that PROGRAM COMMAND --help prints is in the page too.

    check-man-page.py PROGRAM PAGE [COMMAND...]
"""
import re
import subprocess
import sys


def long_options(text):
    return set(re.findall(r"(?<![\w-])--([a-z][a-z-]*[a-z])", text))


def main():
    program, page = sys.argv[1], sys.argv[2]
    problems = []
    warned = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], capture_output=True, text=True,
                            env={"MANWIDTH": "80", "PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"})
    if warned.returncode != 0 or warned.stderr.strip():
        problems.append(f"man --warnings: {warned.stderr.strip() or f'exit {warned.returncode}'}")

    helped = subprocess.run([program, "--help"], capture_output=True, text=True)
    if helped.returncode != 0:
        problems.append(f"{program} --help exits {helped.returncode}")
    in_help = long_options(helped.stdout)

    with open(page, encoding="utf-8") as f:
        roff = f.read().replace("\\-", "-")
    options = re.search(r"^\.SH OPTIONS\n(.*?)(?=^\.SH )", roff, re.S | re.M)
    if not options:
        problems.append("the page has no OPTIONS section")
    in_page = long_options(options.group(1)) if options else set()

    for command in sys.argv[3:]:
        told = subprocess.run([program, command, "--help"], capture_output=True, text=True)
        if told.returncode != 0:
            problems.append(f"{program} {command} --help exits {told.returncode}")
        for name in sorted(long_options(told.stdout) - long_options(roff)):
            problems.append(f"--{name} of '{command}' is not in the page")

    for name in sorted(in_help - in_page):
        problems.append(f"--{name} is in --help but not in the page's OPTIONS")
    for name in sorted(in_page - in_help):
        problems.append(f"--{name} is in the page's OPTIONS but not in --help")
    for problem in problems:
        print(f"{page}: {problem}")
    if not problems:
        print(f"{page}: no warnings; its {len(in_page)} options are the ones --help prints")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
