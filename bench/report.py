#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Turns one run of casing_bench into the results document and the plot.

The input is the run's --benchmark_out JSON. The output is a document of
its own (docs/benchmarks-results.md for the documented run), written whole:
a summary table of the figures that docs/benchmarks.md cites, then the
tables of the run and its goals, then the plot (SVG, drawn by gnuplot).

docs/benchmarks.md cites a summary row by its label, as the reference
link [LABEL][summary]; with --prose the report checks that every label
cited there is a row of this run's summary, so that no citation can point
at nothing.

Every comparison is a time ratio, plugin ÷ floor, taken within one
repetition (one round) and then summarised over the repetitions: the median
and the middle half (first to third quartile). Under 1 the plugin is the
faster.

Standard library only.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HEADER = ("<!-- Written by bench/report.py from one run of casing_bench; "
          "edits here are lost. -->")
CITATION = re.compile(r"\[([^\]]+)\]\[summary\]")

SMALL = (1, 4, 16)  # item counts of the tight goal against the bare call
LARGE = 4096
SCALING_FROM = 16
FLOOR_GOAL = 1.10  # plugin ÷ the contract's floor, every comparison
PATHS = ("detectors", "ports")
NAN = float("nan")
JUDGE = True  # False for a smoke run: its figures are one iteration each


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
        d = digits
        return f"{self.median:.{d}f} ({self.low:.{d}f}–{self.high:.{d}f})"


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
                message = b.get("error_message", "?")
                errors.append(f"{b['run_name']}: {message}")
            self.reps.setdefault(b["run_name"], []).append(b)
        if errors:
            fail("benchmarks failed:\n  " + "\n  ".join(errors))
        if not self.reps:
            fail(f"{path} holds no benchmark results")
        names = ("plugin", *(f"plugin{i}" for i in range(2, 10)))
        self.builds = [k for k in names if k in self.context]
        if not self.builds:
            fail("no plugin build named in the run's context")
        self.repetitions = max(len(v) for v in self.reps.values())

    def find(self, pattern):
        """{number: repetitions} of the runs whose name matches pattern."""
        out = {}
        for name, reps in self.reps.items():
            m = re.match(pattern, name)
            if m:
                out[int(m.group(1))] = reps
        return dict(sorted(out.items()))

    def values(self, path):
        return self.find(rf"^{path}/(\d+)/real_time$")

    def count(self):
        return self.find(r"^count/rounds/(\d+)/").get(1)

    def contention(self, kind):
        return self.find(rf"^contention/{kind}/(\d+)/")


def per_s(rep, name):
    """Calls per second of one block of a round (one thread: from its time
    per call)."""
    if f"{name}_per_s" in rep:
        return rep[f"{name}_per_s"]
    return 1e9 / rep[f"{name}_ns"]


def fmt(value, digits=3):
    if value != value:  # NaN
        return "–"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    if abs(value) >= 1:
        return f"{value:.{digits}g}"
    return f"{value:.{digits}f}"


def approx(value):
    """Two significant figures: 110, 1,500, 4.8."""
    if value != value:
        return "–"
    if abs(value) >= 10:
        return f"{float(f'{value:.2g}'):,.0f}"
    return f"{value:.2g}"


def fmt_rate(value):
    if value != value:
        return "–"
    if value >= 1e6:
        return f"{value / 1e6:.2f} M"
    if value >= 1e3:
        return f"{value / 1e3:.2f} k"
    return f"{value:.0f}"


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
        self.count = self.count_figures(run.count())
        self.rows = {}
        for path in PATHS:
            for n, reps in run.values(path).items():
                self.rows[(path, n)] = self.values_row(reps)
        self.threads = {}
        for kind in ("count", "values"):
            for t, reps in run.contention(kind).items():
                self.threads[(kind, t)] = self.threads_row(kind, reps)
        self.summary = self.summary_rows(self.builds[0])

    def count_figures(self, reps):
        """The cached count: ns per call and ratios, per round."""
        if not reps:
            return None
        c = {"bare": Stat(r["bare_ns"] for r in reps),
             "locked": Stat(r["locked_ns"] for r in reps),
             "locked/bare": Stat(r["locked_ns"] / r["bare_ns"] for r in reps)}
        for b in self.builds:
            for slot in (3, 2):
                key = f"{b}_slot{slot}_ns"
                name = f"{b}_slot{slot}"
                c[name] = Stat(r[key] for r in reps)
                c[name + "/locked"] = Stat(r[key] / r["locked_ns"]
                                           for r in reps)
                c[name + "/bare"] = Stat(r[key] / r["bare_ns"] for r in reps)
        return c

    def values_row(self, reps):
        """Slot 5 at one item count: µs per call, ratios, own CPU."""
        row = {"floor": Stat(r["floor_us"] for r in reps),
               "ideal": Stat(r["ideal_us"] for r in reps),
               "floor_cpu": Stat(r["floor_cpu_us"] for r in reps),
               "ideal/floor": Stat(r["ideal_us"] / r["floor_us"]
                                   for r in reps),
               "ideal_own": Stat(r["ideal_cpu_us"] - r["floor_cpu_us"]
                                 for r in reps)}
        for b in self.builds:
            us, cpu = f"{b}_us", f"{b}_cpu_us"
            row[b] = Stat(r[us] for r in reps)
            row[b + "/ideal"] = Stat(r[us] / r["ideal_us"] for r in reps)
            row[b + "/floor"] = Stat(r[us] / r["floor_us"] for r in reps)
            # The plugin's own work per call: its CPU time in the calling
            # thread above the floors', paired per repetition.
            row[b + "_own"] = Stat(r[cpu] - r["floor_cpu_us"] for r in reps)
            row[b + "_over_ideal"] = Stat(r[cpu] - r["ideal_cpu_us"]
                                          for r in reps)
        return row

    def threads_row(self, kind, reps):
        """Contention at one thread count: calls per second, and time
        ratios per round (the floor's rate ÷ the plugin's)."""
        slot = 3 if kind == "count" else 5
        floors = ("bare", "locked") if kind == "count" else ("bare",)
        blocks = [f"{b}_slot{slot}" for b in self.builds] + list(floors)
        row = {name: Stat(per_s(r, name) for r in reps) for name in blocks}
        for b in self.builds:
            key = f"{b}_slot{slot}"
            for fl in floors:
                row[f"{b}/{fl}"] = Stat(per_s(r, fl) / per_s(r, key)
                                        for r in reps)
        if kind == "count":
            row["locked/bare"] = Stat(per_s(r, "bare") / per_s(r, "locked")
                                      for r in reps)
        return row

    def sizes(self, path):
        return sorted(n for (p, n) in self.rows if p == path)

    def thread_counts(self, kind):
        return sorted(t for (k, t) in self.threads if k == kind)

    def slope(self, path, n, key):
        """The cost of one more item (ns), from the item count before n to
        n, which leaves out the fixed cost of a call."""
        sizes = self.sizes(path)
        k = sizes.index(n)
        if k == 0:
            return NAN
        m = sizes[k - 1]
        now, before = self.rows[(path, n)], self.rows[(path, m)]
        return (now[key].median - before[key].median) / (n - m) * 1e3

    def summary_rows(self, b0):
        """(label, figure) of what docs/benchmarks.md cites, in the order
        it reads them."""
        out = []
        add = out.append

        def span(stats):
            m = [s.median for s in stats]
            return f"{min(m):.2f}–{max(m):.2f}" if m else "–"

        for path in PATHS:
            sizes = self.sizes(path)
            if not sizes:
                continue
            rows = [self.rows[(path, n)] for n in sizes]
            big = rows[-1]
            add((f"item counts, {path}", f"{sizes[0]}–{sizes[-1]}"))
            add((f"slot 5 ÷ ideal reader, {path}",
                 span(r[b0 + "/ideal"] for r in rows)))
            add((f"slot 5 ÷ bare call, {path}",
                 span(r[b0 + "/floor"] for r in rows)))
            add((f"ideal reader ÷ bare call, {path}",
                 span(r["ideal/floor"] for r in rows)))
            add((f"slot 5 ÷ bare call, most {path}",
                 f"{big[b0 + '/floor'].median:.2f}"))
            add((f"ideal reader ÷ bare call, most {path}",
                 f"{big['ideal/floor'].median:.2f}"))
            add((f"bare call of one item, {path}",
                 f"{approx(rows[0]['floor'].median)} µs, of which "
                 f"{approx(rows[0]['floor_cpu'].median)} µs CPU in the "
                 "calling thread"))
            if SCALING_FROM in sizes and len(sizes) > 1:
                for key, who in ((b0 + "_own", "plugin"),
                                 ("ideal_own", "ideal reader")):
                    a = self.slope(path, SCALING_FROM, key)
                    b = self.slope(path, sizes[-1], key)
                    add((f"own CPU per added item, {path}, {who}",
                         f"~{approx(a)} → ~{approx(b)} ns"))
                bare = [self.slope(path, n, "floor") for n in sizes
                        if n >= SCALING_FROM]
                add((f"bare call per added item, {path}",
                     f"{min(bare) / 1e3:.1f}–{max(bare) / 1e3:.1f} µs"))
        if self.count:
            c = self.count
            add(("cached count: bare read / locked read / slot 3",
                 f"{c['bare'].median:.0f} / {c['locked'].median:.0f} / "
                 f"{c[b0 + '_slot3'].median:.0f} ns"))
            add(("slot 3 ÷ locked read", c[b0 + "_slot3/locked"].cell(2)))
            add(("slot 3 ÷ bare read", c[b0 + "_slot3/bare"].cell(2)))
        counts = self.thread_counts("count")
        if counts:
            lo, hi = counts[0], counts[-1]
            row = self.threads[("count", hi)]
            add(("most threads", str(hi)))
            add(("slot 3 ÷ shared-lock reader, most threads",
                 row[b0 + "/locked"].cell(2)))
            add(("slot 3 ÷ bare reads, most threads",
                 row[b0 + "/bare"].cell(2)))
            add(("shared-lock reader ÷ bare reads, most threads",
                 row["locked/bare"].cell(2)))
            one = self.threads[("count", lo)]["bare"].median
            add(("bare cached reads, one thread / most threads",
                 f"{fmt_rate(one)}/s / {fmt_rate(row['bare'].median)}/s"))
        values = self.thread_counts("values")
        if values:
            lo, hi = values[0], values[-1]
            for who, key in (("plugin", b0 + "_slot5"),
                             ("bare calls", "bare")):
                a = self.threads[("values", lo)][key].median
                b = self.threads[("values", hi)][key].median
                add((f"slot 5 scaling, one thread to most, {who}",
                     f"×{b / a:.2f}"))
        return out


def render(fig, command, plot_name):
    run = fig.run
    out = [HEADER, "# Benchmark results", ""]
    w = out.append
    ctx = run.context
    load = " / ".join(f"{x:.2f}" for x in ctx.get("load_avg", []))
    builds = ", ".join(build_label(run, b) for b in fig.builds)
    w("What [benchmarks.md](benchmarks.md) describes, measured in one run.")
    w("")
    w("## The run")
    w("")
    w(f"- Command: `{command}`")
    w(f"- Machine: {os.cpu_count()} cores, {cpu_model()}, "
      f"Linux {os.uname().release}; load average at the start "
      f"{load or 'unknown'}")
    w(f"- GLib {ctx.get('glib', '?')}; {builds}; {ctx.get('date', '')}")
    w(f"- {run.repetitions} repetitions, run in random order. Ratios are "
      "time per call, plugin ÷ floor, taken within each repetition; a cell "
      "gives their median and, in brackets, the middle half of the "
      "repetitions (first to third quartile). Under 1 the plugin is the "
      "faster. Rounds of the cached count and of contention run each "
      f"compared block for {ctx.get('block_ms', '?')} ms, in an order "
      "rotated from round to round.")
    w("")
    summary_section(w, fig)
    floor_comparisons(w, fig)
    count_section(w, fig)
    values_sections(w, fig)
    if fig.rows:
        scaling_section(w, fig, fig.builds[0])
    contention_section(w, fig)
    goals_section(w, fig)
    w("![Slot 5 against the ideal reader and the bare call; slot 3 under "
      f"contention]({plot_name})")
    return "\n".join(out) + "\n"


def summary_section(w, fig):
    w("## Summary")
    w("")
    w(f"The figures that benchmarks.md cites, of the first build "
      f"({fig.builds[0]}); medians, and middle halves in brackets.")
    w("")
    w("| Figure | Value |")
    w("|---|---|")
    for label, value in fig.summary:
        w(f"| {label} | {value} |")
    w("")


def table(w, head, rule, lines):
    w(head)
    w(rule)
    for line in lines:
        w(line)
    w("")


def floor_comparisons(w, fig):
    """The three comparisons with the contract's floor, first."""
    builds = fig.builds
    w("## Against the contract's floor")
    w("")
    w("Time per call, plugin ÷ the least that the contract allows (median, "
      "middle half).")
    w("")
    sizes = sorted({n for (_, n) in fig.rows})
    if sizes:
        def who(b):
            return "" if len(builds) == 1 else f" ({b})"

        head = "| Slot 5: items |" + "".join(
            f" {p} ÷ ideal reader{who(b)} |" for b in builds for p in PATHS)
        lines = []
        for n in sizes:
            cells = []
            for b in builds:
                for p in PATHS:
                    r = fig.rows.get((p, n))
                    cells.append(r[b + "/ideal"].cell() if r else "–")
            lines.append(f"| {n} | " + " | ".join(cells) + " |")
        table(w, head, "|---:|" + "---:|" * (len(builds) * len(PATHS)),
              lines)
    if fig.count:
        for b in builds:
            ratio = fig.count[b + "_slot3/locked"].cell()
            w(f"Slot 3 ({b}) ÷ the locked read: {ratio}.")
        w("")
    counts = fig.thread_counts("count")
    if counts:
        head = "| Slot 3: threads |" + "".join(
            f" {b} ÷ shared-lock reader | {b} ÷ bare reads |" for b in builds)
        lines = []
        for t in counts:
            row = fig.threads[("count", t)]
            lines.append(f"| {t} |" + "".join(
                f" {row[b + '/locked'].cell(2)} | {row[b + '/bare'].cell(2)} |"
                for b in builds))
        table(w, head, "|---:|" + "---:|---:|" * len(builds), lines)


def count_section(w, fig):
    if not fig.count:
        return
    c = fig.count
    many = len(fig.builds) > 1
    lines = []
    for b in fig.builds:
        for slot in (3, 2):
            key = f"{b}_slot{slot}"
            name = f"slot {slot}" + (f" ({b})" if many else "")
            lines.append(f"| {name} | {c[key].median:.1f} | "
                         f"{c[key + '/locked'].cell()} | "
                         f"{c[key + '/bare'].cell()} |")
    lines.append(f"| locked read | {c['locked'].median:.1f} | | "
                 f"{c['locked/bare'].cell()} |")
    lines.append(f"| bare read | {c['bare'].median:.1f} | | |")
    w("## Cached count, one thread (ns per call)")
    w("")
    table(w, "| Slot | plugin | ÷ locked read | ÷ bare read |",
          "|---|---:|---:|---:|", lines)
    w("Bare read: `g_dbus_proxy_get_cached_property` + `g_variant_get_int32` "
      "+ `g_variant_unref` on a proxy of its own (no flags, same bus, same "
      "name). Locked read: the same, with the lookup and the read of the "
      "value inside one `GMutex`.")
    w("")


VALUES_SECTIONS = (
    ("detectors", "Slot 5, detector path (µs per call)",
     "a bare `g_dbus_connection_call_sync` of `GetDetectorStates`, reply "
     "unref'd"),
    ("ports", "Slot 5, port path: casd at NumDetectors 0, half of the ports "
     "casing ports (µs per call)", "a bare `GetPortProps` call, reply "
     "unref'd"),
)


def values_sections(w, fig):
    builds = fig.builds
    for path, title, floor_desc in VALUES_SECTIONS:
        sizes = fig.sizes(path)
        if not sizes:
            continue
        head = "| Items |" + "".join(
            f" {b} | ÷ ideal | ÷ bare | own CPU µs (over ideal) |"
            for b in builds) + " ideal | ideal ÷ bare | bare |"
        rule = "|---:|" + "---:|" * (4 * len(builds) + 3)
        lines = []
        for n in sizes:
            r = fig.rows[(path, n)]
            line = f"| {n} |"
            for b in builds:
                line += (f" {fmt(r[b].median)} | {r[b + '/ideal'].cell()} | "
                         f"{r[b + '/floor'].cell()} | "
                         f"{fmt(r[b + '_own'].median)} "
                         f"({fmt(r[b + '_over_ideal'].median)}) |")
            line += (f" {fmt(r['ideal'].median)} | "
                     f"{r['ideal/floor'].cell()} | "
                     f"{fmt(r['floor'].median)} |")
            lines.append(line)
        w(f"## {title}")
        w("")
        table(w, head, rule, lines)
        w(f"Bare: {floor_desc}. Ideal: the same call, the reply's type "
          "checked, the records built child by child into a `malloc`'d "
          "array with `strdup`'d names, and freed as a host frees them. The "
          "plugin's figure includes the host's `free()` of its result too. "
          "*Own CPU* is the calling thread's CPU time above the bare call's "
          "(in brackets: above the ideal reader's): the work done in the "
          "thread, without the wait for the bus.")
        w("")


def scaling_section(w, fig, b0):
    w("## Scaling (ns per item)")
    w("")
    w("*Per item* is the time per call divided by the items; *slope* is "
      "the cost of one more item, from the row above to this one (the "
      "fixed cost of a call left out); *own* is the slope of the plugin's "
      "own CPU time (above the bare call's). The linear-cost goal is "
      f"judged on the plugin's slopes from {SCALING_FROM} to {LARGE} "
      "items.")
    w("")
    head = "| Items |" + "".join(
        f" {path}: plugin per item | bare per item | plugin slope | "
        "bare slope | own slope |" for path in PATHS)
    rule = "|---:|" + "---:|---:|---:|---:|---:|" * len(PATHS)
    lines = []
    for n in sorted({n for (_, n) in fig.rows}):
        line = f"| {n} |"
        for path in PATHS:
            r = fig.rows.get((path, n))
            if r is None:
                line += " – | – | – | – | – |"
                continue
            line += (f" {fmt(r[b0].median / n * 1e3)} | "
                     f"{fmt(r['floor'].median / n * 1e3)} | "
                     f"{fmt(fig.slope(path, n, b0))} | "
                     f"{fmt(fig.slope(path, n, 'floor'))} | "
                     f"{fmt(fig.slope(path, n, b0 + '_own'))} |")
        lines.append(line)
    table(w, head, rule, lines)


def contention_section(w, fig):
    builds = fig.builds
    counts = fig.thread_counts("count")
    values = fig.thread_counts("values")
    if not counts and not values:
        return
    w("## Contention (calls per second over all threads; ratios of time "
      "per call)")
    w("")
    if counts:
        head = "| Threads |" + "".join(
            f" slot 3 {b} | ÷ shared-lock reader | ÷ bare reads |"
            for b in builds) + " shared-lock reader | bare reads |"
        rule = "|---:|" + "---:|---:|---:|" * len(builds) + "---:|---:|"
        lines = []
        for t in counts:
            row = fig.threads[("count", t)]
            line = f"| {t} |"
            for b in builds:
                line += (f" {fmt_rate(row[b + '_slot3'].median)} | "
                         f"{row[b + '/locked'].cell(2)} | "
                         f"{row[b + '/bare'].cell(2)} |")
            line += (f" {fmt_rate(row['locked'].median)} | "
                     f"{fmt_rate(row['bare'].median)} |")
            lines.append(line)
        table(w, head, rule, lines)
        w("Shared-lock reader: every thread does the locked read on one "
          "`GMutex` shared by all; bare reads take no lock of their own "
          "(GDBusProxy's lock and the value's bit lock remain).")
        w("")
    if values:
        head = "| Threads |" + "".join(
            f" slot 5 {b} | ÷ bare calls |" for b in builds) + " bare calls |"
        rule = "|---:|" + "---:|---:|" * len(builds) + "---:|"
        lines = []
        for t in values:
            row = fig.threads[("values", t)]
            line = f"| {t} |"
            for b in builds:
                line += (f" {fmt_rate(row[b + '_slot5'].median)} | "
                         f"{row[b + '/bare'].cell(2)} |")
            lines.append(line + f" {fmt_rate(row['bare'].median)} |")
        table(w, head, rule, lines)
        w("Slot 5 with 16 detectors.")
        w("")


def goals_of(fig, b):
    """(goal, figure, met) for one build, for the goals this run has
    figures for."""
    out = []
    add = out.append
    counts = fig.thread_counts("count")
    if fig.count:
        r = fig.count[b + "_slot3/locked"].median
        add((f"Slot 3 ≤ {FLOOR_GOAL:.2f} × the locked read", f"{r:.3f} ×",
             r <= FLOOR_GOAL))
    for path in PATHS:
        sizes = fig.sizes(path)
        if sizes:
            n, r = max(((n, fig.rows[(path, n)][b + "/ideal"].median)
                        for n in sizes), key=lambda x: x[1])
            add((f"Slot 5, {path}: ≤ {FLOOR_GOAL:.2f} × the ideal reader, "
                 f"{sizes[0]} to {sizes[-1]} items",
                 f"worst {r:.3f} × (at {n})", r <= FLOOR_GOAL))
    if counts:
        r = fig.threads[("count", counts[-1])][b + "/locked"].median
        add((f"Contention: slot 3 at {counts[-1]} threads ≤ "
             f"{FLOOR_GOAL:.2f} × the shared-lock reader's time per call",
             f"{r:.2f} ×", r <= FLOOR_GOAL))
    if fig.count:
        for slot in (3, 2):
            t = fig.count[f"{b}_slot{slot}"].median
            r = fig.count[f"{b}_slot{slot}/bare"].median
            add((f"Cached count, slot {slot}: ≤ 1.15 × the bare read and "
                 "< 150 ns", f"{t:.1f} ns, {r:.3f} ×",
                 r <= 1.15 and t < 150))
    for path in PATHS:
        small = [(n, fig.rows[(path, n)][b + "/floor"].median) for n in SMALL
                 if (path, n) in fig.rows]
        if small:
            n, r = max(small, key=lambda x: x[1])
            add((f"Slot 5, {path}: ≤ 1.02 × the bare call up to "
                 f"{SMALL[-1]} items", f"worst {r:.3f} × (at {n})",
                 r <= 1.02))
        if (path, LARGE) in fig.rows:
            r = fig.rows[(path, LARGE)][b + "/floor"].median
            add((f"Slot 5, {path}: ≤ 1.08 × the bare call at {LARGE} items",
                 f"{r:.3f} ×", r <= 1.08))
    for path in PATHS:
        sizes = [n for n in fig.sizes(path) if n > SCALING_FROM]
        slopes = [fig.slope(path, n, b) for n in sizes]
        bare = [fig.slope(path, n, "floor") for n in sizes]
        if slopes and min(slopes) > 0:
            spread = max(slopes) / min(slopes)
            bare_spread = (max(bare) / min(bare)
                           if bare and min(bare) > 0 else NAN)
            add((f"Linear cost, {path}: time per item within 2 × from "
                 f"{SCALING_FROM} to {LARGE} (slopes)",
                 f"{fmt(min(slopes))}–{fmt(max(slopes))} ns, "
                 f"{spread:.2f} × (bare {bare_spread:.2f} ×)", spread <= 2))
    if counts:
        hi = counts[-1]
        r = 1 / fig.threads[("count", hi)][b + "/bare"].median
        add((f"Contention: slot 3 at {hi} threads ≥ 0.8 × the calls per "
             f"second of bare cached reads at {hi} threads", f"{r:.2f} ×",
             r >= 0.8))
    return out


def goals_section(w, fig):
    per_build = [goals_of(fig, b) for b in fig.builds]
    if not per_build[0]:
        return
    lines = []
    for k, (goal, _, _) in enumerate(per_build[0]):
        line = f"| {goal} |"
        for goals in per_build:
            _, figure, ok = goals[k]
            line += f" {figure} | {verdict(ok)} |"
        lines.append(line)
    w("## Goals")
    w("")
    table(w, "| Goal |" + "".join(f" {b} | |" for b in fig.builds),
          "|---|" + "---|---|" * len(fig.builds), lines)


def check_citations(prose_path, fig):
    """Every [LABEL][summary] of the prose is a row of the summary."""
    with open(prose_path, encoding="utf-8") as f:
        text = f.read()
    labels = {label for label, _ in fig.summary}
    unknown = sorted({m.group(1) for m in CITATION.finditer(text)} - labels)
    if unknown:
        fail(f"{prose_path} cites figures the summary has no row for: "
             + "; ".join(unknown))


# ------------------------------------------------------------------- the plot

COLOUR = {"detectors": "#1f77b4", "ports": "#d62728", "locked": "#2ca02c",
          "bare": "#7f7f7f"}
ERRORBARS = "w yerrorlines lw 2"


def write_data(tmp, name, rows):
    file = os.path.join(tmp, name)
    with open(file, "w", encoding="utf-8") as f:
        for row in rows:
            f.write(" ".join(f"{x:.6g}" for x in row) + "\n")
    return file


def spread(stat):
    return stat.median, stat.low, stat.high


def goal_lines():
    return (f"1 w l lw 2 lc rgb '#000000' notitle, {FLOOR_GOAL} w l lw 2 "
            f"dt 2 lc rgb '#ff7f0e' t 'goal {FLOOR_GOAL:.1f}'")


def plot_script(fig, files, out_path):
    paths = [p for p in PATHS if fig.sizes(p)]
    counts = fig.thread_counts("count")
    vs_ideal = ", \\\n  ".join(
        [f"'{files[p]}' u 1:2:3:4 {ERRORBARS} pt 7 ps 1 "
         f"lc rgb '{COLOUR[p]}' t '{p}'" for p in paths] + [goal_lines()])
    vs_bare = ", \\\n  ".join(
        [f"'{files[p]}' u 1:5:6:7 {ERRORBARS} pt 7 ps 0.8 "
         f"lc rgb '{COLOUR[p]}' t '{p}'" for p in paths]
        + [f"'{files[p]}' u 1:8:9:10 {ERRORBARS} dt 3 pt 6 ps 0.8 "
           f"lc rgb '{COLOUR[p]}' t '{p}: ideal'" for p in paths]
        + ["1 w l lw 1 lc rgb '#000000' notitle"])
    sizes = sorted({n for (_, n) in fig.rows})
    xtics = ", ".join(f"'{n}' {n}" for n in sizes)
    sparse = ", ".join(f"'{n}' {n}" for n in sizes[::2])
    script = f"""
set terminal svg size 900,820 dynamic enhanced font 'sans,14' \\
  background '#ffffff'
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
        threads = ", \\\n  ".join([
            f"'{files['threads']}' u 1:2:3:4 {ERRORBARS} pt 7 "
            f"lc rgb '{COLOUR['locked']}' t '÷ shared-lock reader'",
            f"'{files['threads']}' u 1:5:6:7 {ERRORBARS} dt 3 pt 6 "
            f"lc rgb '{COLOUR['bare']}' t '÷ bare reads'",
            goal_lines()])
        ttics = ", ".join(f"'{t}' {t}" for t in counts)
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
    return script + "unset multiplot\n"


def plot(fig, out_path):
    """Three panels at 900 px (text 14 px at that width): slot 5 ÷ the
    ideal reader per item count with its middle half and the goal lines;
    the plugin and the ideal reader ÷ the bare call; slot 3 ÷ its floors
    per thread count."""
    b0 = fig.builds[0]
    paths = [p for p in PATHS if fig.sizes(p)]
    if not paths:
        print("report.py: no slot-5 rows, no plot", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for p in paths:
            rows = []
            for n in fig.sizes(p):
                r = fig.rows[(p, n)]
                rows.append((n, *spread(r[b0 + "/ideal"]),
                             *spread(r[b0 + "/floor"]),
                             *spread(r["ideal/floor"])))
            files[p] = write_data(tmp, f"{p}.dat", rows)
        counts = fig.thread_counts("count")
        if counts:
            files["threads"] = write_data(tmp, "threads.dat", [
                (t, *spread(fig.threads[("count", t)][b0 + "/locked"]),
                 *spread(fig.threads[("count", t)][b0 + "/bare"]))
                for t in counts])
        try:
            script = plot_script(fig, files, out_path)
            subprocess.run(["gnuplot"], input=script, text=True, check=True)
        except FileNotFoundError:
            fail("gnuplot is not installed (Debian package gnuplot-nox)")
        except subprocess.CalledProcessError as e:
            fail(f"gnuplot failed ({e.returncode})")


def print_comparisons(fig):
    """The three floor comparisons, on the terminal."""
    b0 = fig.builds[0]
    print("\nAgainst the contract's floor (time per call, plugin ÷ floor: "
          "median (middle half))")
    for path in PATHS:
        sizes = fig.sizes(path)
        if sizes:
            print(f"  slot 5, {path}, ÷ ideal reader:")
            for n in sizes:
                r = fig.rows[(path, n)]
                print(f"    {n:>5} items  {r[b0 + '/ideal'].cell()}   "
                      f"(÷ bare call {r[b0 + '/floor'].cell()})")
    if fig.count:
        print("  slot 3 ÷ locked read: "
              f"{fig.count[b0 + '_slot3/locked'].cell()}   "
              f"(÷ bare read {fig.count[b0 + '_slot3/bare'].cell()})")
    counts = fig.thread_counts("count")
    if counts:
        print("  slot 3 under contention:")
        for t in counts:
            row = fig.threads[("count", t)]
            print(f"    {t:>2} threads  ÷ shared-lock reader "
                  f"{row[b0 + '/locked'].cell(2)}   "
                  f"÷ bare reads {row[b0 + '/bare'].cell(2)}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", help="casing_bench --benchmark_out file")
    parser.add_argument("--doc", required=True,
                        help="markdown file to write the results to")
    parser.add_argument("--plot", required=True, help="SVG file to draw")
    parser.add_argument("--prose",
                        help="a document whose citations of the summary "
                             "must all be rows of it")
    parser.add_argument("--command", default="./run bench",
                        help="the command that made the run")
    parser.add_argument("--smoke", action="store_true",
                        help="judge no goal: a smoke run's figures")
    args = parser.parse_args()
    global JUDGE
    JUDGE = not args.smoke

    fig = Figures(Run(args.json))
    if args.prose:
        check_citations(args.prose, fig)
    plot_rel = os.path.relpath(os.path.abspath(args.plot),
                               os.path.dirname(os.path.abspath(args.doc)))
    with open(args.doc, "w", encoding="utf-8") as f:
        f.write(render(fig, args.command, plot_rel))
    plot(fig, args.plot)
    print_comparisons(fig)
    print(f"report.py: wrote {args.doc} and {args.plot}")


if __name__ == "__main__":
    main()
