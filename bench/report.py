#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Turns one run of casing_bench (its --benchmark_out JSON) into the results
section of docs/benchmarks.md, the figures its prose quotes, and the plot.

The results go between two marker lines of the document, so the notes written
around them stay; a document without the markers gets them appended. Prose
outside that section quotes figures of the run as
<!-- figure:NAME -->TEXT<!-- /figure -->: the report rewrites TEXT, and
stops on a NAME it does not know, so that no quoted figure can go stale.

Every comparison is a time ratio, plugin ÷ floor, taken within one repetition
(one round) and then summarised over the repetitions: the median and the
middle half (first to third quartile). Under 1 the plugin is the faster.

Standard library only; the plot is drawn by gnuplot.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

BEGIN = "<!-- results: begin (written by bench/report.py; edits here are lost) -->"
END = "<!-- results: end -->"
FIGURE = re.compile(r"<!-- figure:([a-z0-9_]+) -->(.*?)<!-- /figure -->", re.S)

SMALL = (1, 4, 16)  # item counts with the tight slot-5 goal against the bare call
LARGE = 4096
SCALING_FROM = 16
FLOOR_GOAL = 1.10  # plugin ÷ the contract's floor, every comparison
PATHS = ("detectors", "ports")
NAN = float("nan")


def fail(message):
    print(f"report.py: {message}", file=sys.stderr)
    sys.exit(1)


def median(values):
    return statistics.median(values) if values else NAN


def middle_half(values):
    """The range of the middle half of the values (first to third quartile)."""
    if len(values) < 4:
        return (min(values), max(values)) if values else (NAN, NAN)
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


class Stat:
    """Median and middle half of one figure over the repetitions."""

    def __init__(self, values):
        self.values = list(values)
        self.median = median(self.values)
        self.low, self.high = middle_half(self.values)

    def cell(self, digits=3):
        return f"{self.median:.{digits}f} ({self.low:.{digits}f}–{self.high:.{digits}f})"


class Run:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        self.context = data.get("context", {})
        self.reps = {}  # run name -> repetitions, in order
        errors = []
        for b in data.get("benchmarks", []):
            if b.get("run_type") != "iteration":
                continue
            if b.get("error_occurred"):
                errors.append(f"{b['run_name']}: {b.get('error_message', '?')}")
            self.reps.setdefault(b["run_name"], []).append(b)
        if errors:
            fail("benchmarks failed:\n  " + "\n  ".join(errors))
        if not self.reps:
            fail(f"{path} holds no benchmark results")
        self.builds = [k for k in ("plugin", *(f"plugin{i}" for i in range(2, 10)))
                       if k in self.context]
        if not self.builds:
            fail("no plugin build named in the run's context")
        self.repetitions = max(len(v) for v in self.reps.values())

    def find(self, pattern):
        """{number: repetitions} of the runs whose name matches pattern (one group)."""
        out = {}
        for name, reps in self.reps.items():
            m = re.match(pattern, name)
            if m:
                out[int(m.group(1))] = reps
        return dict(sorted(out.items()))

    def values(self, path):
        return self.find(rf"^{path}/(\d+)/real_time$")

    def count(self):
        found = self.find(r"^count/rounds/(\d+)/")
        return found.get(1)

    def contention(self, kind):
        return self.find(rf"^contention/{kind}/(\d+)/")


def per_s(rep, name):
    """Calls per second of one block of a round (one thread: from its time per call)."""
    if f"{name}_per_s" in rep:
        return rep[f"{name}_per_s"]
    return 1e9 / rep[f"{name}_ns"]


def fmt(value, digits=3):
    if value != value:  # NaN
        return "–"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}g}" if abs(value) >= 1 else f"{value:.{digits}f}"


def approx(value):
    """Two significant figures, for the prose: 110, 1,500, 4.8."""
    if value != value:
        return "–"
    return f"{float(f'{value:.2g}'):,.0f}" if abs(value) >= 10 else f"{value:.2g}"


def fmt_rate(value):
    if value != value:
        return "–"
    if value >= 1e6:
        return f"{value / 1e6:.2f} M"
    if value >= 1e3:
        return f"{value / 1e3:.2f} k"
    return f"{value:.0f}"


JUDGE = True  # False for a smoke run: its figures are one iteration each


def verdict(ok):
    if not JUDGE:
        return "not judged (smoke run)"
    return "met" if ok else "**missed**"


def build_label(run, build):
    path = run.context[build]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if path.startswith(root + os.sep):
        path = os.path.relpath(path, root)
    return f"{build} = `{path}`"


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


class Figures:
    """Everything the document and the plot show, computed once."""

    def __init__(self, run):
        self.run = run
        self.builds = run.builds
        b0 = self.builds[0]
        # ---- cached count: ns per call and ratios, per round
        self.count = None
        reps = run.count()
        if reps:
            self.count = {"bare": Stat(r["bare_ns"] for r in reps),
                          "locked": Stat(r["locked_ns"] for r in reps)}
            for b in self.builds:
                for slot in (3, 2):
                    key = f"{b}_slot{slot}"
                    self.count[key] = Stat(r[f"{key}_ns"] for r in reps)
                    self.count[key + "/locked"] = Stat(
                        r[f"{key}_ns"] / r["locked_ns"] for r in reps)
                    self.count[key + "/bare"] = Stat(r[f"{key}_ns"] / r["bare_ns"] for r in reps)
            self.count["locked/bare"] = Stat(r["locked_ns"] / r["bare_ns"] for r in reps)
        # ---- slot 5: µs per call, ratios per repetition, own CPU
        self.rows = {}
        for path in PATHS:
            for n, reps in run.values(path).items():
                row = {"floor": Stat(r["floor_us"] for r in reps),
                       "ideal": Stat(r["ideal_us"] for r in reps),
                       "floor_cpu": Stat(r["floor_cpu_us"] for r in reps),
                       "ideal/floor": Stat(r["ideal_us"] / r["floor_us"] for r in reps),
                       "ideal_own": Stat(r["ideal_cpu_us"] - r["floor_cpu_us"] for r in reps)}
                for b in self.builds:
                    row[b] = Stat(r[f"{b}_us"] for r in reps)
                    row[b + "/ideal"] = Stat(r[f"{b}_us"] / r["ideal_us"] for r in reps)
                    row[b + "/floor"] = Stat(r[f"{b}_us"] / r["floor_us"] for r in reps)
                    # The plugin's own work per call: its CPU time in the
                    # calling thread above the floors', paired per repetition.
                    row[b + "_own"] = Stat(r[f"{b}_cpu_us"] - r["floor_cpu_us"] for r in reps)
                    row[b + "_over_ideal"] = Stat(
                        r[f"{b}_cpu_us"] - r["ideal_cpu_us"] for r in reps)
                self.rows[(path, n)] = row
        # ---- contention: calls per second, time ratios per round
        self.threads = {}
        for kind, blocks in (("count", [f"{b}_slot3" for b in self.builds] + ["bare", "locked"]),
                             ("values", [f"{b}_slot5" for b in self.builds] + ["bare"])):
            for t, reps in run.contention(kind).items():
                row = {name: Stat(per_s(r, name) for r in reps) for name in blocks}
                floors = ("bare", "locked") if kind == "count" else ("bare",)
                for b in self.builds:
                    key = f"{b}_slot{3 if kind == 'count' else 5}"
                    for fl in floors:
                        # Time per call, plugin ÷ floor: the floor's rate ÷ the plugin's.
                        row[f"{b}/{fl}"] = Stat(per_s(r, fl) / per_s(r, key) for r in reps)
                if kind == "count":
                    row["locked/bare"] = Stat(per_s(r, "bare") / per_s(r, "locked") for r in reps)
                self.threads[(kind, t)] = row
        self.prose = self.prose_figures(b0)

    def sizes(self, path):
        return sorted(n for (p, n) in self.rows if p == path)

    def thread_counts(self, kind):
        return sorted(t for (k, t) in self.threads if k == kind)

    def slope(self, path, n, key):
        """The cost of one more item (ns), from the item count before n to n,
        which leaves out the fixed cost of a call."""
        sizes = self.sizes(path)
        k = sizes.index(n)
        if k == 0:
            return NAN
        m = sizes[k - 1]
        return (self.rows[(path, n)][key].median - self.rows[(path, m)][key].median) / (n - m) * 1e3

    def prose_figures(self, b0):
        """The figures the document's prose may quote, by name."""
        f = {}

        def span(stats):
            lows = [s.median for s in stats]
            return f"{min(lows):.2f}–{max(lows):.2f}" if lows else "–"

        for path in PATHS:
            sizes = self.sizes(path)
            if not sizes:
                continue
            f[f"{path}_vs_ideal"] = span(self.rows[(path, n)][b0 + "/ideal"] for n in sizes)
            f[f"{path}_vs_bare"] = span(self.rows[(path, n)][b0 + "/floor"] for n in sizes)
            f[f"{path}_ideal_vs_bare"] = span(self.rows[(path, n)]["ideal/floor"] for n in sizes)
            f[f"{path}_items"] = f"{sizes[0]}–{sizes[-1]}"
            big = sizes[-1]
            f[f"{path}_ideal_vs_bare_large"] = f"{self.rows[(path, big)]['ideal/floor'].median:.2f}"
            f[f"{path}_vs_bare_large"] = f"{self.rows[(path, big)][b0 + '/floor'].median:.2f}"
            f[f"{path}_bare_us_1"] = approx(self.rows[(path, sizes[0])]["floor"].median)
            f[f"{path}_bare_cpu_us_1"] = approx(self.rows[(path, sizes[0])]["floor_cpu"].median)
            # The own CPU time of one more item (slopes), at 16 and at the most.
            if SCALING_FROM in sizes and len(sizes) > 1:
                for key, name in ((b0 + "_own", "own"), ("ideal_own", "ideal_own")):
                    a = self.slope(path, SCALING_FROM, key)
                    b = self.slope(path, big, key)
                    f[f"{path}_{name}_slope"] = f"~{approx(a)} → ~{approx(b)} ns"
                bare = [self.slope(path, n, "floor") for n in sizes if n >= SCALING_FROM]
                f[f"{path}_bare_slope"] = f"{min(bare) / 1e3:.1f}–{max(bare) / 1e3:.1f} µs"
        if self.count:
            c = self.count
            f["count_bare_ns"] = f"{c['bare'].median:.0f}"
            f["count_locked_ns"] = f"{c['locked'].median:.0f}"
            f["count_plugin_ns"] = f"{c[b0 + '_slot3'].median:.0f}"
            f["count_vs_locked"] = c[b0 + "_slot3/locked"].cell(2)
            f["count_vs_bare"] = c[b0 + "_slot3/bare"].cell(2)
        counts = self.thread_counts("count")
        if counts:
            hi, lo = counts[-1], counts[0]
            row = self.threads[("count", hi)]
            f["threads_max"] = str(hi)
            f["threads_vs_locked"] = row[b0 + "/locked"].cell(2)
            f["threads_vs_bare"] = row[b0 + "/bare"].cell(2)
            f["threads_locked_vs_bare"] = row["locked/bare"].cell(2)
            f["threads_bare_rate_1"] = fmt_rate(self.threads[("count", lo)]["bare"].median) + "/s"
            f["threads_bare_rate_max"] = fmt_rate(row["bare"].median) + "/s"
        values = self.thread_counts("values")
        if values:
            lo, hi = values[0], values[-1]
            for who, key in (("plugin", b0 + "_slot5"), ("bare", "bare")):
                a = self.threads[("values", lo)][key].median
                b = self.threads[("values", hi)][key].median
                f[f"values_scaling_{who}"] = f"×{b / a:.2f}"
        return f


def render(fig, command, plot_name):
    run = fig.run
    out = []
    w = out.append
    ctx = run.context
    builds = fig.builds
    many = len(builds) > 1

    load = ctx.get("load_avg", [])
    w("### The run")
    w("")
    w(f"- Command: `{command}`")
    w(f"- Machine: {os.cpu_count()} cores, {cpu_model()}, Linux {os.uname().release}; "
      f"load average at the start {' / '.join(f'{x:.2f}' for x in load) or 'unknown'}")
    w(f"- GLib {ctx.get('glib', '?')}; {', '.join(build_label(run, b) for b in builds)}; "
      f"{ctx.get('date', '')}")
    w(f"- {run.repetitions} repetitions, run in random order. Ratios are time per call, "
      "plugin ÷ floor, taken within each repetition; a cell gives their median and, in "
      "brackets, the middle half of the repetitions (first to third quartile). Under 1 the "
      "plugin is the faster. Rounds of the cached count and of contention run each compared "
      f"block for {ctx.get('block_ms', '?')} ms, in an order rotated from round to round.")
    w("")

    floor_comparisons(w, fig, builds)
    count_section(w, fig, builds, many)
    values_sections(w, fig, builds)
    if fig.rows:
        scaling_section(w, fig, builds[0])
    contention_section(w, fig, builds)
    goals_section(w, fig, builds)
    w(f"![Slot 5 against the ideal reader and the bare call; slot 3 under contention]({plot_name})")
    return "\n".join(out) + "\n"


def floor_comparisons(w, fig, builds):
    """The three comparisons with the contract's floor, first."""
    w("### Against the contract's floor")
    w("")
    w("Time per call, plugin ÷ the least that the contract allows (median, middle half).")
    w("")
    sizes = sorted({n for (_, n) in fig.rows})
    if sizes:
        head = "| Slot 5: items |" + "".join(
            f" {p} ÷ ideal reader{'' if len(builds) == 1 else f' ({b})'} |"
            for b in builds for p in PATHS)
        w(head)
        w("|---:|" + "---:|" * (len(builds) * len(PATHS)))
        for n in sizes:
            line = f"| {n} |"
            for b in builds:
                for p in PATHS:
                    r = fig.rows.get((p, n))
                    line += f" {r[b + '/ideal'].cell() if r else '–'} |"
            w(line)
        w("")
    if fig.count:
        for b in builds:
            w(f"Slot 3 ({b}) ÷ the locked read: {fig.count[b + '_slot3/locked'].cell()}.")
        w("")
    counts = fig.thread_counts("count")
    if counts:
        w("| Slot 3: threads |" + "".join(f" {b} ÷ shared-lock reader | {b} ÷ bare reads |"
                                          for b in builds))
        w("|---:|" + "---:|---:|" * len(builds))
        for t in counts:
            row = fig.threads[("count", t)]
            w(f"| {t} |" + "".join(f" {row[b + '/locked'].cell(2)} | {row[b + '/bare'].cell(2)} |"
                                   for b in builds))
        w("")


def count_section(w, fig, builds, many):
    if not fig.count:
        return
    c = fig.count
    w("### Cached count, one thread (ns per call)")
    w("")
    w("| Slot | plugin | ÷ locked read | ÷ bare read |")
    w("|---|---:|---:|---:|")
    for b in builds:
        for slot in (3, 2):
            key = f"{b}_slot{slot}"
            name = f"slot {slot}" + (f" ({b})" if many else "")
            w(f"| {name} | {c[key].median:.1f} | {c[key + '/locked'].cell()} | "
              f"{c[key + '/bare'].cell()} |")
    w(f"| locked read | {c['locked'].median:.1f} | | {c['locked/bare'].cell()} |")
    w(f"| bare read | {c['bare'].median:.1f} | | |")
    w("")
    w("Bare read: `g_dbus_proxy_get_cached_property` + `g_variant_get_int32` + `g_variant_unref` "
      "on a proxy of its own (no flags, same bus, same name). Locked read: the same, with the "
      "lookup and the read of the value inside one `GMutex`.")
    w("")


def values_sections(w, fig, builds):
    for path, title, floor_desc in (
            ("detectors", "Slot 5, detector path (µs per call)",
             "a bare `g_dbus_connection_call_sync` of `GetDetectorStates`, reply unref'd"),
            ("ports", "Slot 5, port path: casd at NumDetectors 0, half of the ports casing ports "
             "(µs per call)", "a bare `GetPortProps` call, reply unref'd")):
        sizes = fig.sizes(path)
        if not sizes:
            continue
        w(f"### {title}")
        w("")
        head = "| Items |"
        rule = "|---:|"
        for b in builds:
            head += f" {b} | ÷ ideal | ÷ bare | own CPU µs (over ideal) |"
            rule += "---:|---:|---:|---:|"
        head += " ideal | ideal ÷ bare | bare |"
        rule += "---:|---:|---:|"
        w(head)
        w(rule)
        for n in sizes:
            r = fig.rows[(path, n)]
            line = f"| {n} |"
            for b in builds:
                line += (f" {fmt(r[b].median)} | {r[b + '/ideal'].cell()} | "
                         f"{r[b + '/floor'].cell()} | {fmt(r[b + '_own'].median)} "
                         f"({fmt(r[b + '_over_ideal'].median)}) |")
            line += (f" {fmt(r['ideal'].median)} | {r['ideal/floor'].cell()} | "
                     f"{fmt(r['floor'].median)} |")
            w(line)
        w("")
        w(f"Bare: {floor_desc}. Ideal: the same call, the reply's type checked, the records built "
          "child by child into a `malloc`'d array with `strdup`'d names, and freed as a host frees "
          "them. The plugin's figure includes the host's `free()` of its result too. *Own CPU* is "
          "the calling thread's CPU time above the bare call's (in brackets: above the ideal "
          "reader's): the work done in the thread, without the wait for the bus.")
        w("")


def scaling_section(w, fig, b0):
    w("### Scaling (ns per item)")
    w("")
    w("*Per item* is the time per call divided by the items; *slope* is the cost of one more "
      "item, from the row above to this one (the fixed cost of a call left out); *own* is the "
      "slope of the plugin's own CPU time (above the bare call's). The linear-cost goal is judged "
      f"on the plugin's slopes from {SCALING_FROM} to {LARGE} items.")
    w("")
    head = "| Items |"
    rule = "|---:|"
    for path in PATHS:
        head += (f" {path}: plugin per item | bare per item | plugin slope | bare slope |"
                 " own slope |")
        rule += "---:|---:|---:|---:|---:|"
    w(head)
    w(rule)
    for n in sorted({n for (_, n) in fig.rows}):
        line = f"| {n} |"
        for path in PATHS:
            r = fig.rows.get((path, n))
            if r is None:
                line += " – | – | – | – | – |"
                continue
            line += (f" {fmt(r[b0].median / n * 1e3)} | {fmt(r['floor'].median / n * 1e3)} | "
                     f"{fmt(fig.slope(path, n, b0))} | {fmt(fig.slope(path, n, 'floor'))} | "
                     f"{fmt(fig.slope(path, n, b0 + '_own'))} |")
        w(line)
    w("")


def contention_section(w, fig, builds):
    counts = fig.thread_counts("count")
    values = fig.thread_counts("values")
    if not counts and not values:
        return
    w("### Contention (calls per second over all threads; ratios of time per call)")
    w("")
    if counts:
        head = "| Threads |"
        rule = "|---:|"
        for b in builds:
            head += f" slot 3 {b} | ÷ shared-lock reader | ÷ bare reads |"
            rule += "---:|---:|---:|"
        head += " shared-lock reader | bare reads |"
        rule += "---:|---:|"
        w(head)
        w(rule)
        for t in counts:
            row = fig.threads[("count", t)]
            line = f"| {t} |"
            for b in builds:
                line += (f" {fmt_rate(row[b + '_slot3'].median)} | {row[b + '/locked'].cell(2)} | "
                         f"{row[b + '/bare'].cell(2)} |")
            line += f" {fmt_rate(row['locked'].median)} | {fmt_rate(row['bare'].median)} |"
            w(line)
        w("")
        w("Shared-lock reader: every thread does the locked read on one `GMutex` shared by all; "
          "bare reads take no lock of their own (GDBusProxy's lock and the value's bit lock "
          "remain).")
        w("")
    if values:
        head = "| Threads |" + "".join(f" slot 5 {b} | ÷ bare calls |" for b in builds)
        head += " bare calls |"
        w(head)
        w("|---:|" + "---:|---:|" * len(builds) + "---:|")
        for t in values:
            row = fig.threads[("values", t)]
            line = f"| {t} |"
            for b in builds:
                line += f" {fmt_rate(row[b + '_slot5'].median)} | {row[b + '/bare'].cell(2)} |"
            line += f" {fmt_rate(row['bare'].median)} |"
            w(line)
        w("")
        w(f"Slot 5 with {16} detectors. Scaling from {values[0]} to {values[-1]} threads: "
          + "; ".join(f"{who} {fig.prose.get(f'values_scaling_{who}', '–')}"
                      for who in ("plugin", "bare")) + ".")
        w("")


def goals_section(w, fig, builds):
    def goals_of(b):
        """(goal, figure, met) for one build, for the goals this run has figures for."""
        out = []
        if fig.count:
            r = fig.count[b + "_slot3/locked"]
            out.append((f"Slot 3 ≤ {FLOOR_GOAL:.2f} × the locked read", f"{r.median:.3f} ×",
                        r.median <= FLOOR_GOAL))
        for path in PATHS:
            sizes = fig.sizes(path)
            if sizes:
                n, r = max(((n, fig.rows[(path, n)][b + "/ideal"].median) for n in sizes),
                           key=lambda x: x[1])
                out.append((f"Slot 5, {path}: ≤ {FLOOR_GOAL:.2f} × the ideal reader, "
                            f"{sizes[0]} to {sizes[-1]} items", f"worst {r:.3f} × (at {n})",
                            r <= FLOOR_GOAL))
        counts = fig.thread_counts("count")
        if counts:
            hi = counts[-1]
            r = fig.threads[("count", hi)][b + "/locked"].median
            out.append((f"Contention: slot 3 at {hi} threads ≤ {FLOOR_GOAL:.2f} × the shared-lock "
                        "reader's time per call", f"{r:.2f} ×", r <= FLOOR_GOAL))
        if fig.count:
            for slot in (3, 2):
                t = fig.count[f"{b}_slot{slot}"].median
                r = fig.count[f"{b}_slot{slot}/bare"].median
                out.append((f"Cached count, slot {slot}: ≤ 1.15 × the bare read and < 150 ns",
                            f"{t:.1f} ns, {r:.3f} ×", r <= 1.15 and t < 150))
        for path in PATHS:
            small = [(n, fig.rows[(path, n)][b + "/floor"].median) for n in SMALL
                     if (path, n) in fig.rows]
            if small:
                n, r = max(small, key=lambda x: x[1])
                out.append((f"Slot 5, {path}: ≤ 1.02 × the bare call up to {SMALL[-1]} items",
                            f"worst {r:.3f} × (at {n})", r <= 1.02))
            if (path, LARGE) in fig.rows:
                r = fig.rows[(path, LARGE)][b + "/floor"].median
                out.append((f"Slot 5, {path}: ≤ 1.08 × the bare call at {LARGE} items",
                            f"{r:.3f} ×", r <= 1.08))
        for path in PATHS:
            sizes = [n for n in fig.sizes(path) if n > SCALING_FROM]
            slopes = [fig.slope(path, n, b) for n in sizes]
            floor_slopes = [fig.slope(path, n, "floor") for n in sizes]
            if slopes and min(slopes) > 0:
                spread = max(slopes) / min(slopes)
                floor_spread = (max(floor_slopes) / min(floor_slopes)
                                if floor_slopes and min(floor_slopes) > 0 else NAN)
                out.append((f"Linear cost, {path}: time per item within 2 × from "
                            f"{SCALING_FROM} to {LARGE} (slopes)",
                            f"{fmt(min(slopes))}–{fmt(max(slopes))} ns, {spread:.2f} × "
                            f"(bare {floor_spread:.2f} ×)", spread <= 2))
        if counts:
            hi = counts[-1]
            r = 1 / fig.threads[("count", hi)][b + "/bare"].median
            out.append((f"Contention: slot 3 at {hi} threads ≥ 0.8 × the calls per second of bare "
                        f"cached reads at {hi} threads", f"{r:.2f} ×", r >= 0.8))
        return out

    per_build = [goals_of(b) for b in builds]
    if not per_build[0]:
        return
    w("### Goals")
    w("")
    w("| Goal |" + "".join(f" {b} | |" for b in builds))
    w("|---|" + "---|---|" * len(builds))
    for k, (goal, _, _) in enumerate(per_build[0]):
        line = f"| {goal} |"
        for goals in per_build:
            _, figure, ok = goals[k]
            line += f" {figure} | {verdict(ok)} |"
        w(line)
    w("")


def write_doc(path, template, section, figures):
    try:
        with open(template or path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        text = "# Benchmarks\n\n"
    block = f"{BEGIN}\n{section}{END}\n"
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
    else:
        head, tail = text.rstrip("\n") + "\n\n", ""

    def figure(m):
        name = m.group(1)
        if name not in figures:
            fail(f"{template or path} quotes a figure this run has no value for: {name}")
        return f"<!-- figure:{name} -->{figures[name]}<!-- /figure -->"

    text = FIGURE.sub(figure, head) + block + FIGURE.sub(figure, tail.lstrip("\n"))
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


# ------------------------------------------------------------------- the plot

COLOUR = {"detectors": "#1f77b4", "ports": "#d62728", "locked": "#2ca02c", "bare": "#7f7f7f"}


def plot(fig, out_path):
    """Three panels at 900 px (text 14 px at that width): slot 5 ÷ the ideal
    reader per item count with its middle half and the goal lines; the
    plugin and the ideal reader ÷ the bare call; slot 3 ÷ its floors per
    thread count."""
    b0 = fig.builds[0]
    paths = [p for p in PATHS if fig.sizes(p)]
    counts = fig.thread_counts("count")
    if not paths:
        print("report.py: no slot-5 rows, no plot", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as tmp:
        def data(name, rows):
            file = os.path.join(tmp, name)
            with open(file, "w", encoding="utf-8") as f:
                for row in rows:
                    f.write(" ".join(f"{x:.6g}" for x in row) + "\n")
            return file

        files = {}
        for p in paths:
            rows = []
            for n in fig.sizes(p):
                r = fig.rows[(p, n)]
                rows.append((n, *(v for k in (b0 + "/ideal", b0 + "/floor", "ideal/floor")
                                  for v in (r[k].median, r[k].low, r[k].high))))
            files[p] = data(f"{p}.dat", rows)
        if counts:
            files["threads"] = data("threads.dat", [
                (t, *(v for k in (b0 + "/locked", b0 + "/bare")
                      for v in (fig.threads[("count", t)][k].median,
                                fig.threads[("count", t)][k].low,
                                fig.threads[("count", t)][k].high)))
                for t in counts])

        def goal_lines():
            return (f"1 w l lw 2 lc rgb '#000000' notitle, "
                    f"{FLOOR_GOAL} w l lw 2 dt 2 lc rgb '#ff7f0e' t 'goal {FLOOR_GOAL:.1f}'")

        vs_ideal = ", \\\n  ".join(
            [f"'{files[p]}' u 1:2:3:4 w yerrorlines lw 2 pt 7 ps 1 lc rgb '{COLOUR[p]}' t '{p}'"
             for p in paths] + [goal_lines()])
        vs_bare = ", \\\n  ".join(
            [f"'{files[p]}' u 1:5:6:7 w yerrorlines lw 2 pt 7 ps 0.8 lc rgb '{COLOUR[p]}' "
             f"t '{p}'" for p in paths]
            + [f"'{files[p]}' u 1:8:9:10 w yerrorlines lw 2 dt 3 pt 6 ps 0.8 lc rgb '{COLOUR[p]}' "
               f"t '{p}: ideal'" for p in paths]
            + ["1 w l lw 1 lc rgb '#000000' notitle"])
        threads = ""
        if counts:
            threads = ", \\\n  ".join([
                f"'{files['threads']}' u 1:2:3:4 w yerrorlines lw 2 pt 7 "
                f"lc rgb '{COLOUR['locked']}' "
                "t '÷ shared-lock reader'",
                f"'{files['threads']}' u 1:5:6:7 w yerrorlines lw 2 dt 3 pt 6 "
                f"lc rgb '{COLOUR['bare']}' t '÷ bare reads'",
                goal_lines()])
        sizes = sorted({n for (_, n) in fig.rows})
        xtics = ", ".join(f"'{n}' {n}" for n in sizes)
        sparse = ", ".join(f"'{n}' {n}" for n in sizes[::2])
        ttics = ", ".join(f"'{t}' {t}" for t in counts)
        script = f"""
set terminal svg size 900,820 dynamic enhanced font 'sans,14' background '#ffffff'
set output '{out_path}'
set encoding utf8
set multiplot
set grid
set logscale x
set xtics ({xtics})
set xrange [{sizes[0] / 1.5}:{sizes[-1] * 1.5}]
set key top left
set size 1,0.5
set origin 0,0.5
set yrange [*<0.95:1.15<*]
set title 'Slot 5 ÷ the ideal reader (time per call; bars: middle half)'
set xlabel 'items in the reply'
set ylabel 'plugin ÷ ideal'
plot {vs_ideal}
set size 0.5,0.5
set origin 0,0
set autoscale y
set offsets 0, 0, graph 0.45, 0
set xtics ({sparse})
set key inside top left samplen 2
set title 'Plugin and ideal reader ÷ the bare call'
set ylabel 'time ÷ bare call'
plot {vs_bare}
"""
        if counts:
            script += f"""
set origin 0.5,0
set xtics ({ttics})
set xrange [{counts[0] / 1.3}:{counts[-1] * 1.3}]
set logscale x 2
set yrange [*<0.95:1.15<*]
set offsets 0, 0, graph 0.35, 0
set key inside top right samplen 2
set title 'Slot 3 under contention'
set xlabel 'threads'
set ylabel 'plugin ÷ floor'
plot {threads}
"""
        script += "unset multiplot\n"
        try:
            subprocess.run(["gnuplot"], input=script, text=True, check=True)
        except FileNotFoundError:
            fail("gnuplot is not installed (Debian package gnuplot-nox)")
        except subprocess.CalledProcessError as e:
            fail(f"gnuplot failed ({e.returncode})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", help="casing_bench --benchmark_out file")
    parser.add_argument("--doc", required=True, help="markdown file to write the results into")
    parser.add_argument("--template", help="document to start from (default: --doc itself)")
    parser.add_argument("--plot", required=True, help="SVG file to draw")
    parser.add_argument("--command", default="./run bench", help="the command that made the run")
    parser.add_argument("--smoke", action="store_true", help="judge no goal: a smoke run's figures")
    args = parser.parse_args()
    global JUDGE
    JUDGE = not args.smoke

    fig = Figures(Run(args.json))
    plot_rel = os.path.relpath(os.path.abspath(args.plot),
                               os.path.dirname(os.path.abspath(args.doc)))
    write_doc(args.doc, args.template, render(fig, args.command, plot_rel), fig.prose)
    plot(fig, args.plot)
    print_comparisons(fig)
    print(f"report.py: wrote {args.doc} and {args.plot}")


def print_comparisons(fig):
    """The three floor comparisons, on the terminal."""
    b0 = fig.builds[0]
    print("\nAgainst the contract's floor (time per call, plugin ÷ floor: median (middle half))")
    for path in PATHS:
        sizes = fig.sizes(path)
        if sizes:
            print(f"  slot 5, {path}, ÷ ideal reader:")
            for n in sizes:
                r = fig.rows[(path, n)]
                print(f"    {n:>5} items  {r[b0 + '/ideal'].cell()}   "
                      f"(÷ bare call {r[b0 + '/floor'].cell()})")
    if fig.count:
        print(f"  slot 3 ÷ locked read: {fig.count[b0 + '_slot3/locked'].cell()}   "
              f"(÷ bare read {fig.count[b0 + '_slot3/bare'].cell()})")
    counts = fig.thread_counts("count")
    if counts:
        print("  slot 3 under contention:")
        for t in counts:
            row = fig.threads[("count", t)]
            print(f"    {t:>2} threads  ÷ shared-lock reader {row[b0 + '/locked'].cell(2)}   "
                  f"÷ bare reads {row[b0 + '/bare'].cell(2)}")
    print()


if __name__ == "__main__":
    main()
