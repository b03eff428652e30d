#!/usr/bin/env python3
"""Finds closures with owning captures inside co_await expressions.

g++ 12 destroys a lambda that is a temporary of an awaited expression twice
(`co_await f([p] { ... })`, also when it is converted to a std::function
parameter): a captured shared_ptr loses one count too many and its object is
freed under its other owners.  A closure that captures only references,
`this` or plain pointers is harmless; any other capture must be named before
the co_await and moved in.

Usage: check_coawait_closures.py [SOURCE_DIR]
Exit status 0 when none is found, 1 otherwise (each is listed).
"""

import os
import re
import sys

SOURCE_DIRS = ("core", "wallet", "network", "app", "lightning", "gui", "plugins", "tests", "bench", "fuzz")

LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(\(|\{|mutable\b|->)")
# Captures that own nothing whose double destruction would matter.
HARMLESS = re.compile(r"^(&.*|this|\*this)$")


def strip_comments_and_strings(text):
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    text = re.sub(r'"(\\.|[^"\\\n])*"', blank, text)
    text = re.sub(r"'(\\.|[^'\\\n])'", blank, text)
    text = re.sub(r"//[^\n]*", blank, text)
    return re.sub(r"/\*.*?\*/", blank, text, flags=re.S)


def awaited_operand(text, start):
    """The text after a co_await up to the end of its full expression."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                break
        elif c == ";" and depth == 0:
            break
        i += 1
    return text[start:i]


def owning_captures(captures, pointer_names):
    owning = []
    for capture in (c.strip() for c in captures.split(",")):
        if not capture or HARMLESS.match(capture):
            continue
        name = capture.split("=")[0].strip()
        if name in pointer_names:
            continue
        owning.append(capture)
    return owning


def check_file(path):
    text = strip_comments_and_strings(open(path, encoding="utf-8", errors="replace").read())
    # Names declared as plain pointers (`T* name = ...`) are harmless to capture.
    pointer_names = set(re.findall(r"\w[\w:<>]*\s*\*\s*(\w+)\s*=", text))
    found = []
    for m in re.finditer(r"\bco_await\b", text):
        operand = awaited_operand(text, m.end())
        for lm in LAMBDA.finditer(operand):
            before = operand[:lm.start()].rstrip()
            if before and (before[-1].isalnum() or before[-1] in "_)]"):
                continue  # a subscript or a call, not a lambda
            captures = lm.group(1)
            if not re.fullmatch(r"[\w\s&=,*.:]*", captures):
                continue
            owning = owning_captures(captures, pointer_names)
            if owning:
                line = text.count("\n", 0, m.start()) + 1
                found.append((line, ", ".join(owning)))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    failures = 0
    for sub in SOURCE_DIRS:
        for folder, _, files in os.walk(os.path.join(root, sub)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                for line, captures in check_file(path):
                    print(f"{os.path.relpath(path, root)}:{line}: closure capturing {captures} inside a co_await "
                          "expression: name it before the co_await")
                    failures += 1
    print(f"{failures} closure(s) with owning captures inside co_await expressions")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
