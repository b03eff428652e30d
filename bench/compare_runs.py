#!/usr/bin/env python3
"""Runs the benchmarks of two builds one after the other and compares them.

    bench/compare_runs.py BEFORE AFTER [--filter REGEX] [--cpus 0-5]

BEFORE and AFTER are build directories (their benchmark programs in bench/)
or directories that hold bench_* programs themselves.  For every program
found in either, the BEFORE program runs, then the AFTER one, each with

    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    --benchmark_format=json

so that both see the same machine load.  The table gives, per benchmark,
the median of the three repetitions' real times before and after and their
ratio (after / before); a ratio over 1 + --threshold/100 (10 % by default)
is marked as a regression.  With --counters the medians of the user
counters are listed too; those whose names end in a time unit (_ns, _us,
_ms, _s) are marked like times, the others are only shown.

A program that crashes or times out, and a benchmark that skipped or did
not run, show what happened instead of a figure.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

RUN_FLAGS = [
    "--benchmark_repetitions=3",
    "--benchmark_report_aggregates_only=true",
    "--benchmark_format=json",
]

TIME_COUNTER = re.compile(r"_(ns|us|ms|s)$")


def bench_dir(root):
    """The directory holding the bench_* programs of a build."""
    root = os.path.abspath(root)
    sub = os.path.join(root, "bench")
    if os.path.isdir(sub) and programs_in(sub):
        return sub
    return root


def programs_in(directory):
    out = {}
    try:
        names = os.listdir(directory)
    except OSError:
        return out
    for name in names:
        path = os.path.join(directory, name)
        if name.startswith("bench_") and os.path.isfile(path) and os.access(path, os.X_OK):
            out[name] = path
    return out


class Outcome:
    """What one program's run gave: medians by benchmark name, or why not."""

    def __init__(self):
        self.times = {}      # name -> (median real time, unit)
        self.counters = {}   # name -> {counter: median}
        self.errors = {}     # name -> message
        self.names = []      # every benchmark the program lists, in order
        self.failure = None  # the program's own failure (crash, time-out)
        self.seconds = 0.0


def prefix(cpus):
    return ["taskset", "-c", cpus] if cpus else []


def list_benchmarks(program, cpus, extra):
    try:
        r = subprocess.run(prefix(cpus) + [program, "--benchmark_list_tests=true"] + extra,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return []
    return [line.strip() for line in r.stdout.splitlines() if line.strip()]


def run_program(program, cpus, timeout, extra, log):
    out = Outcome()
    out.names = list_benchmarks(program, cpus, extra)
    with tempfile.TemporaryDirectory(prefix="compare-runs-") as tmp:
        report = os.path.join(tmp, "out.json")
        command = prefix(cpus) + [program] + RUN_FLAGS + [
            "--benchmark_out=" + report, "--benchmark_out_format=json"] + extra
        start = time.monotonic()
        try:
            r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               timeout=timeout, cwd=tmp)
            status = r.returncode
            stdout, stderr = r.stdout, r.stderr
        except subprocess.TimeoutExpired as e:
            status = None
            stdout = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
            stderr = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        except OSError as e:
            out.failure = "could not start: %s" % e
            return out
        out.seconds = time.monotonic() - start
        if log:
            log.write("==== %s (status %s, %.1f s)\n" % (" ".join(command), status, out.seconds))
            log.write(stderr[-20000:])
            log.write("\n")
        if status is None:
            out.failure = "timed out after %d s" % timeout
        elif status < 0:
            out.failure = "crashed (signal %d)" % -status
        elif status != 0:
            out.failure = "exited with status %d" % status
        doc = None
        for text in (read_file(report), stdout):
            doc = parse_report(text)
            if doc is not None:
                break
        if doc is None:
            if out.failure is None:
                out.failure = "no JSON report"
            return out
        for b in doc.get("benchmarks", []):
            name = b.get("run_name") or b.get("name", "?")
            if b.get("error_occurred"):
                out.errors[name] = b.get("error_message", "error")
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            # A benchmark run once (no aggregates) still gives its figure.
            if b.get("run_type") != "aggregate" and name in out.times:
                continue
            out.times[name] = (float(b.get("real_time", 0.0)), b.get("time_unit", "ns"))
            skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
                    "iterations", "real_time", "cpu_time", "time_unit", "aggregate_name",
                    "aggregate_unit", "family_index", "per_family_instance_index", "label",
                    "error_occurred", "error_message"}
            out.counters[name] = {k: v for k, v in b.items()
                                  if k not in skip and isinstance(v, (int, float)) and not isinstance(v, bool)}
    return out


def read_file(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def parse_report(text):
    """The JSON report in the text (a program may print lines of its own
    before or after it)."""
    start = text.find("{")
    while start != -1:
        try:
            doc, _ = json.JSONDecoder().raw_decode(text, start)
            if isinstance(doc, dict) and "benchmarks" in doc:
                return doc
        except ValueError:
            pass
        start = text.find("{", start + 1)
    return None


UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def fmt_time(value, unit):
    if value >= 100:
        return "%.0f %s" % (value, unit)
    if value >= 1:
        return "%.2f %s" % (value, unit)
    return "%.4g %s" % (value, unit)


def fmt_number(v):
    if v == 0:
        return "0"
    if abs(v) >= 1000:
        return "%.0f" % v
    return "%.4g" % v


def status_of(outcome, name):
    """Why a benchmark has no figure."""
    if name in outcome.errors:
        return "skipped: " + outcome.errors[name][:60]
    if outcome.failure:
        return outcome.failure
    return "did not run"


def compare(before, after, show_counters, threshold):
    rows = []
    names = []
    for o in (before, after):
        for n in o.names + list(o.times) + list(o.errors):
            if n not in names:
                names.append(n)
    regressions = 0
    for name in names:
        b, a = before.times.get(name), after.times.get(name)
        bt = fmt_time(*b) if b else status_of(before, name)
        at = fmt_time(*a) if a else status_of(after, name)
        ratio, mark = "", ""
        if a and b and b[0] > 0:
            r = (a[0] * UNIT_NS[a[1]]) / (b[0] * UNIT_NS[b[1]])
            ratio = "%.3f" % r
            if r > 1 + threshold / 100:
                mark = "REGRESSION"
                regressions += 1
        rows.append((name, bt, at, ratio, mark))
        if not show_counters:
            continue
        bc, ac = before.counters.get(name, {}), after.counters.get(name, {})
        for key in list(dict.fromkeys(list(bc) + list(ac))):
            bv, av = bc.get(key), ac.get(key)
            ratio, mark = "", ""
            if bv is not None and av is not None and bv != 0:
                r = av / bv
                ratio = "%.3f" % r
                if TIME_COUNTER.search(key) and r > 1 + threshold / 100:
                    mark = "REGRESSION"
                    regressions += 1
            rows.append(("  " + key, "" if bv is None else fmt_number(bv),
                         "" if av is None else fmt_number(av), ratio, mark))
    return rows, regressions


def print_table(title, rows, stream):
    header = ("benchmark", "before median", "after median", "ratio", "")
    widths = [max(len(header[i]), *(len(r[i]) for r in rows)) if rows else len(header[i]) for i in range(5)]
    stream.write("\n== %s\n" % title)
    line = lambda r: "  ".join(r[i].ljust(widths[i]) if i in (0, 4) else r[i].rjust(widths[i])
                               for i in range(5)).rstrip()
    stream.write(line(header) + "\n")
    stream.write("  ".join("-" * w for w in widths[:4]) + "\n")
    for r in rows:
        stream.write(line(r) + "\n")
    stream.flush()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("before", help="the reference build (or a directory of bench_* programs)")
    p.add_argument("after", help="the build to compare with it")
    p.add_argument("--filter", default="", help="only the programs whose names match this regular expression")
    p.add_argument("--cpus", default="", help="pin every run to these processors with taskset (e.g. 0-5)")
    p.add_argument("--threshold", type=float, default=10.0, help="percent slower that counts as a regression")
    p.add_argument("--counters", action="store_true", help="list the medians of the user counters too")
    p.add_argument("--timeout", type=int, default=3600, help="seconds one program may run")
    p.add_argument("--log", default="", help="append the programs' standard error to this file")
    p.add_argument("--bench-arg", action="append", default=[],
                   help="an extra argument for every program (e.g. --benchmark_filter=Sign)")
    args = p.parse_args(argv)

    if args.cpus and subprocess.run(["which", "taskset"], stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("taskset is not on PATH")
    before_dir, after_dir = bench_dir(args.before), bench_dir(args.after)
    before_programs, after_programs = programs_in(before_dir), programs_in(after_dir)
    wanted = re.compile(args.filter)
    names = sorted(n for n in set(before_programs) | set(after_programs) if wanted.search(n))
    if not names:
        sys.exit("no benchmark programs match in %s or %s" % (before_dir, after_dir))
    log = open(args.log, "a", encoding="utf-8") if args.log else None
    print("before: %s\nafter:  %s\npinned: %s" % (before_dir, after_dir, args.cpus or "no"))
    total_regressions = 0
    for name in names:
        outcomes = []
        for programs in (before_programs, after_programs):
            if name in programs:
                outcomes.append(run_program(programs[name], args.cpus, args.timeout, args.bench_arg, log))
            else:
                missing = Outcome()
                missing.failure = "no such program"
                outcomes.append(missing)
        rows, regressions = compare(outcomes[0], outcomes[1], args.counters, args.threshold)
        total_regressions += regressions
        title = "%s  (%.0f s before, %.0f s after)" % (name, outcomes[0].seconds, outcomes[1].seconds)
        print_table(title, rows, sys.stdout)
    print("\n%d regression(s) over %.0f %%" % (total_regressions, args.threshold))
    if log:
        log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
