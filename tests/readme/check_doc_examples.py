#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the examples of the docs and compares what they print with the docs.

An example is a fenced block after a line

    <!-- example: KEY=VALUE ... -->    or    <!-- example -->

(shell words). Its lines that begin with "$ " are commands (a trailing
backslash continues one); the lines after a command, up to the next, are what
it prints on stdout and stderr together. Keys:

  sim=ARGS       casing-sim --private-bus ARGS serves the commands: they run
                 with DBUS_SYSTEM_BUS_ADDRESS set to its bus
  command=CMD    the block has no "$" lines: all of it is what CMD prints
  file=NAME      the block is not run: it is written to NAME, for the
                 examples after it in the same document
  excerpt-of=F   the block is not run: its text must stand, as a whole, in F
                 (relative to the document)
  attempts=N     the example is right if one of N runs prints it (for a
                 transcript in which a poll may land between two events)
  needs-root=yes the example runs only as root (as the system-bus suite's
                 cases do), and says so when it is left out

Commands run in a scratch folder of each document, in which sim/ and tools/
are the source tree's, build/default is the build tree and ./NAME each program
given with --program; casing-probe and casing-sim are on PATH, as if
installed. Both sides are normalised before they are compared: the plugin's
path (the docs show an installed one), the source tree, bus addresses, clock
times and measured durations.
"""

import argparse
import difflib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^<!-- example(?:: (.*?))? -->$")
TIMEOUT_S = 120


class Example:
    def __init__(self, doc, line, options, body):
        self.doc = doc
        self.line = line  # of the marker, 1-based
        self.options = options
        self.body = body  # the block's lines

    def where(self):
        return f"{self.doc}:{self.line}"


def examples_of(doc):
    """The marked blocks of DOC, in order."""
    with open(doc, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        m = MARKER.match(lines[i])
        if not m:
            i += 1
            continue
        options = dict(word.split("=", 1) for word in shlex.split(m.group(1) or ""))
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            raise SystemExit(f"{doc}:{i + 1}: the example marker is not followed by a block")
        end = i + 2
        while end < len(lines) and lines[end] != "```":
            end += 1
        if end == len(lines):
            raise SystemExit(f"{doc}:{i + 2}: the block does not end")
        found.append(Example(doc, i + 1, options, lines[i + 2:end]))
        i = end + 1
    return found


def steps_of(example):
    """(command, expected lines) of an example."""
    if "command" in example.options:
        return [(example.options["command"], example.body)]
    steps = []
    lines = iter(example.body)
    for line in lines:
        if line.startswith("$ "):
            command = line[2:]
            while command.endswith("\\"):
                command = command[:-1] + next(lines).strip()
            steps.append((command, []))
        elif not steps:
            raise SystemExit(f"{example.where()}: output before the first command: {line!r}")
        else:
            steps[-1][1].append(line)
    return steps


class Normaliser:
    def __init__(self, source_dir, build_dir, work_dir):
        plugin = os.path.join(build_dir, "src", "libvelk-casing.so")
        # Longest first, so that a path is taken whole before a part of it.
        self.literals = [
            (os.path.realpath(plugin), "<plugin>"),
            (os.path.join(work_dir, "build", "default", "src", "libvelk-casing.so"), "<plugin>"),
            ("~/libvelk-casing/build/default/src/libvelk-casing.so", "<plugin>"),
            ("/usr/local/lib/libvelk-casing.so", "<plugin>"),
            (os.path.realpath(source_dir), "<source>"),
            ("~/libvelk-casing", "<source>"),
        ]
        self.patterns = [
            (re.compile(r"unix:path=\S*/velk-casing-bus-[^/\s]+/socket"), "<bus>"),
            (re.compile(r"\b\d\d:\d\d:\d\d\.\d{3}\b"), "<time>"),
            (re.compile(r"\b\d+(\.\d+)? ms$"), "<duration>"),
            (re.compile(r'"us" : \d+'), '"us" : <us>'),
            (re.compile(r"(owner +):\d+\.\d+"), r"\1<owner>"),
            (re.compile(r'Connection ":\d+\.\d+"'), 'Connection "<owner>"'),
        ]

    def __call__(self, lines):
        out = []
        for line in lines:
            for text, token in self.literals:
                line = line.replace(text, token)
            for pattern, token in self.patterns:
                line = pattern.sub(token, line)
            out.append(line.rstrip())
        while out and out[-1] == "":
            out.pop()
        return in_presence_order(out)


# The plugin's two name watches report on their own, so their lines of one
# burst come in either order: such a burst is compared sorted.
PRESENCE = re.compile(r"libvelk-casing(: Name \S+ appeared|: No name: |, Lost name: )")


def in_presence_order(lines):
    out, burst = [], []
    for line in lines + [None]:
        if line is not None and PRESENCE.search(line):
            burst.append(line)
            continue
        out.extend(sorted(burst))
        burst = []
        if line is not None:
            out.append(line)
    return out


class Simulator:
    """casing-sim on a private bus of its own, until close()."""

    def __init__(self, args, work_dir, env, where):
        command = ["casing-sim", "--private-bus"] + shlex.split(args)
        self.process = subprocess.Popen(
            command, cwd=work_dir, env=env, text=True,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for line in self.process.stdout:
            if line.startswith("ready "):
                self.address = line.rstrip("\n").split(" bus=", 1)[1]
                return
        self.process.wait(TIMEOUT_S)
        raise SystemExit(f"{where}: {shlex.join(command)} did not get ready:\n"
                         f"{self.process.stderr.read()}")

    def close(self):
        self.process.communicate("quit\n", timeout=TIMEOUT_S)


def run(command, work_dir, env, where):
    try:
        done = subprocess.run(["bash", "-c", command], cwd=work_dir, env=env, text=True,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"{where}: '{command}' did not end in {TIMEOUT_S} s")
    return done.stdout.split("\n")


def check(example, work_dir, env, normalise):
    """The differences between the example and a run of it, as text; empty if none."""
    if "file" in example.options:
        with open(os.path.join(work_dir, example.options["file"]), "w", encoding="utf-8") as f:
            f.write("\n".join(example.body) + "\n")
        return ""
    if "excerpt-of" in example.options:
        whole = os.path.join(os.path.dirname(example.doc), example.options["excerpt-of"])
        with open(whole, encoding="utf-8") as f:
            if "\n".join(example.body) + "\n" not in f.read():
                return f"the block does not stand as it is in {whole}\n"
        return ""
    if example.options.get("needs-root") == "yes" and os.geteuid() != 0:
        print(f"{example.where()}: not run: it needs root")
        return ""
    report = ""
    for attempt in range(1, int(example.options.get("attempts", "1")) + 1):
        sim = None
        run_env = dict(env)
        if "sim" in example.options:
            sim = Simulator(example.options["sim"], work_dir, env, example.where())
            run_env["DBUS_SYSTEM_BUS_ADDRESS"] = sim.address
        try:
            report = ""
            for command, expected in steps_of(example):
                want = normalise(expected)
                got = normalise(run(command, work_dir, run_env, example.where()))
                if got != want:
                    diff = difflib.unified_diff(want, got, "the docs", "a run", lineterm="")
                    report += f"$ {command}\n" + "\n".join(diff) + "\n"
        finally:
            if sim:
                sim.close()
        if not report:
            if attempt > 1:
                print(f"{example.where()}: as shown in run {attempt}")
            break
    return report


def scratch_folder(source_dir, build_dir, programs):
    work_dir = tempfile.mkdtemp(prefix="velk-casing-docs.")
    # Readable by all: an example may run a command as nobody.
    os.chmod(work_dir, 0o755)
    for name, path in programs:
        os.symlink(path, os.path.join(work_dir, name))
    # The scenarios copied, not linked: an example as nobody reads them, and
    # the clone may be in a folder that nobody cannot enter.
    shutil.copytree(os.path.join(source_dir, "sim"), os.path.join(work_dir, "sim"))
    os.symlink(os.path.join(source_dir, "tools"), os.path.join(work_dir, "tools"))
    os.mkdir(os.path.join(work_dir, "build"))
    os.symlink(build_dir, os.path.join(work_dir, "build", "default"))
    return work_dir


def sanitizers_readable_by_all(env, work_dir):
    """env with each sanitizer's suppressions file copied into work_dir: an
    example run as nobody cannot read the clone's copy when the clone is in a
    folder that nobody cannot enter."""
    env = dict(env)
    for name in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        options = env.get(name, "").split(":")
        for i, option in enumerate(options):
            if option.startswith("suppressions="):
                copy = os.path.join(work_dir, name + ".supp")
                shutil.copyfile(option.split("=", 1)[1], copy)
                os.chmod(copy, 0o644)
                options[i] = "suppressions=" + copy
        if name in env:
            env[name] = ":".join(options)
    return env


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--program", action="append", default=[], metavar="NAME=PATH",
                        help="a program the docs run as ./NAME")
    parser.add_argument("docs", nargs="+")
    args = parser.parse_args()
    source_dir = os.path.realpath(args.source_dir)
    build_dir = os.path.realpath(args.build_dir)

    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([os.path.join(build_dir, "tools"),
                                   os.path.join(build_dir, "sim"), env.get("PATH", "")])
    env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
    env["LC_ALL"] = "C.UTF-8"

    failed = 0
    checked = 0
    for doc in args.docs:
        work_dir = scratch_folder(source_dir, build_dir,
                                  [p.split("=", 1) for p in args.program])
        try:
            normalise = Normaliser(source_dir, build_dir, work_dir)
            doc_env = sanitizers_readable_by_all(env, work_dir)
            for example in examples_of(doc):
                report = check(example, work_dir, doc_env, normalise)
                checked += 1
                if report:
                    failed += 1
                    print(f"{example.where()}: the example differs from a run\n{report}")
        finally:
            shutil.rmtree(work_dir)
    print(f"{checked} examples checked, {failed} differ")
    if checked == 0:
        print("no example found: are the markers still there?")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
