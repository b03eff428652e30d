#!/usr/bin/env python3
"""Compiles every header of the source tree on its own.

Each header is checked as if it were the first line of a source file:
`clang++ -std=c++20 -fsyntax-only -x c++-header` with the project's include
directories and definitions, taken from a build directory's
compile_commands.json (the union of the -I, -isystem, -iquote and -D flags of
all its entries; precompiled headers and forced includes are left out, which
is the point).  A header that leans on something its includers happened to
include before it fails here.

Usage: check_headers.py --build-dir BUILD [--source-dir SRC] [--jobs N]
                        [--compiler clang++] [HEADER...]
Exit status 0 when every header compiles, 1 otherwise (the compiler output of
each failing header is printed).
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import time

# Folders of the tree whose headers are checked.
HEADER_DIRS = ("core", "wallet", "network", "app", "lightning", "gui", "plugins",
               "tests/support", "bench", "fuzz")


def project_flags(compile_commands):
    """The include and definition flags of all entries, in first-seen order."""
    with open(compile_commands, encoding="utf-8") as f:
        entries = json.load(f)
    seen = set()
    flags = []

    def add(flag):
        if flag not in seen:
            seen.add(flag)
            flags.append(flag)

    for entry in entries:
        args = entry.get("arguments") or shlex.split(entry["command"])
        i = 0
        while i < len(args):
            a = args[i]
            for prefix in ("-isystem", "-iquote", "-I", "-D"):
                if a == prefix and i + 1 < len(args):
                    add((prefix, args[i + 1]))
                    i += 1
                    break
                if prefix in ("-I", "-D") and a.startswith(prefix) and a != prefix:
                    add((prefix, a[len(prefix):]))
                    break
            i += 1
    out = []
    for prefix, value in flags:
        out += [prefix, value]
    return out


def find_headers(source_dir):
    headers = []
    for sub in HEADER_DIRS:
        root = os.path.join(source_dir, sub)
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            for name in sorted(filenames):
                if name.endswith(".h"):
                    headers.append(os.path.relpath(os.path.join(dirpath, name), source_dir))
    return headers


def check(compiler, flags, source_dir, header):
    cmd = [compiler, "-std=c++20", "-fsyntax-only", "-x", "c++-header", *flags,
           os.path.join(source_dir, header)]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace", check=False)
    return header, proc.returncode, proc.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True,
                        help="a configured build directory (its compile_commands.json)")
    parser.add_argument("--source-dir", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--compiler", default="clang++")
    parser.add_argument("headers", nargs="*", help="headers relative to the source dir (default: all)")
    args = parser.parse_args()

    compile_commands = os.path.join(args.build_dir, "compile_commands.json")
    if not os.path.exists(compile_commands):
        print(f"check_headers: {compile_commands} not found (configure the build first)", file=sys.stderr)
        return 1
    flags = project_flags(compile_commands)
    headers = args.headers or find_headers(args.source_dir)

    start = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = [pool.submit(check, args.compiler, flags, args.source_dir, h) for h in headers]
        for future in concurrent.futures.as_completed(futures):
            header, rc, output = future.result()
            if rc != 0:
                failed.append(header)
                print(f"== {header} does not compile on its own:\n{output}", flush=True)
    elapsed = time.monotonic() - start
    print(f"check_headers: {len(headers) - len(failed)} of {len(headers)} headers compile on their own "
          f"({elapsed:.1f} s, {args.jobs} jobs)")
    if failed:
        print("check_headers: failing: " + " ".join(sorted(failed)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
