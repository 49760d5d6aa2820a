#!/usr/bin/python3
"""Turns one run of casing_bench (its --benchmark_out JSON) into the results
section of docs/benchmarks.md and the plot beside it.

The results go between two marker lines of the document, so the notes written
around them stay; a document without the markers gets them appended.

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

SMALL = (1, 4, 16)  # item counts with the tight slot-5 goal
LARGE = 4096
SCALING_FROM = 16


def fail(message):
    print(f"report.py: {message}", file=sys.stderr)
    sys.exit(1)


def to_seconds(value, unit):
    return value * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[unit]


def median(values):
    return statistics.median(values) if values else float("nan")


def middle_half(values):
    """The range of the middle half of the values (first to third quartile)."""
    if len(values) < 4:
        return (min(values), max(values)) if values else (float("nan"),) * 2
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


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

    def has(self, name):
        return name in self.reps

    def get(self, name):
        if name not in self.reps:
            fail(f"no results for {name}")
        return self.reps[name]

    def seconds(self, name):
        """Median wall time per call, in seconds."""
        return median([to_seconds(b["real_time"], b["time_unit"]) for b in self.get(name)])

    def throughput(self, name):
        """Median aggregate calls per second over all threads."""
        return median([b["items_per_second"] for b in self.get(name)])

    def sizes(self, path):
        found = set()
        for name in self.reps:
            m = re.match(rf"^{path}/(\d+)/", name)
            if m:
                found.add(int(m.group(1)))
        return sorted(found)

    def side_by_side(self, path, items):
        """Per-call figures of one slot-5 row: medians over the repetitions."""
        reps = self.get(f"{path}/{items}/real_time")
        row = {"floor": median([b["floor_us"] for b in reps]),
               "floor_cpu": median([b["floor_cpu_us"] for b in reps])}
        for build in self.builds:
            ratios = [b[f"{build}_us"] / b["floor_us"] for b in reps]
            row[build] = median([b[f"{build}_us"] for b in reps])
            row[build + "_ratio"] = median(ratios)
            row[build + "_spread"] = middle_half(ratios)
            # The plugin's own work per call: its CPU time in the calling
            # thread above the floor's, paired repetition by repetition.
            row[build + "_own"] = median([b[f"{build}_cpu_us"] - b["floor_cpu_us"] for b in reps])
        return row

    def threads(self):
        found = set()
        for name in self.reps:
            m = re.match(r"^contention/.*/threads:(\d+)$", name)
            if m:
                found.add(int(m.group(1)))
        return sorted(found)


def fmt(value, digits=3):
    if value != value:  # NaN
        return "–"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}g}" if abs(value) >= 1 else f"{value:.{digits}f}"


def ratio_cell(ratio, spread):
    return f"{ratio:.3f} ({spread[0]:.3f}–{spread[1]:.3f})"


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


def render(run, command, plot_name):
    out = []
    w = out.append
    ctx = run.context
    builds = run.builds
    many = len(builds) > 1

    load = ctx.get("load_avg", [])
    w("### The run")
    w("")
    w(f"- Command: `{command}`")
    w(f"- Machine: {os.cpu_count()} cores, {cpu_model()}, Linux {os.uname().release}; "
      f"load average at the start {' / '.join(f'{x:.2f}' for x in load) or 'unknown'}")
    w(f"- GLib {ctx.get('glib', '?')}; {', '.join(build_label(run, b) for b in builds)}; "
      f"{ctx.get('date', '')}")
    w(f"- Figures are medians of {run.repetitions} repetitions, run in random order. "
      "Slot-5 rows time the plugin and the floor call by call, in a random order within "
      "every iteration; their ratio is taken per repetition, and the range beside it is the "
      "middle half of the repetitions.")
    w("")

    # ------------------------------------------------------------ cached count
    count = {}
    floor_count = float("nan")
    if run.has("count/floor") and all(run.has(f"count/{b}_slot{k}") for b in builds for k in (3, 2)):
        floor_count = run.seconds("count/floor") * 1e9
        w("### Cached count (ns per call)")
        w("")
        w("| Slot | plugin | floor | ratio |")
        w("|---|---:|---:|---:|")
        for build in builds:
            for slot in (3, 2):
                t = run.seconds(f"count/{build}_slot{slot}") * 1e9
                count[(build, slot)] = t
                name = f"slot {slot}" + (f" ({build})" if many else "")
                w(f"| {name} | {t:.1f} | {floor_count:.1f} | {t / floor_count:.3f} |")
        w("")
        w("Floor: `g_dbus_proxy_get_cached_property` + `g_variant_get_int32` + `g_variant_unref` on "
          "a proxy of its own (no flags, same bus, same name).")
        w("")

    # ------------------------------------------------------------------ slot 5
    rows = {}
    for path, title, floor_desc in (
            ("detectors", "Slot 5, detector path (µs per call)",
             "a bare `g_dbus_connection_call_sync` of `GetDetectorStates`, reply unref'd"),
            ("ports", "Slot 5, port path: casd at NumDetectors 0, half of the ports casing ports "
             "(µs per call)", "a bare `GetPortProps` call, reply unref'd")):
        if not run.sizes(path):
            continue
        w(f"### {title}")
        w("")
        head = "| Items |"
        rule = "|---:|"
        for build in builds:
            head += f" {build} | ratio (middle half) | own CPU µs |"
            rule += "---:|---:|---:|"
        head += " floor |"
        rule += "---:|"
        w(head)
        w(rule)
        for n in run.sizes(path):
            r = run.side_by_side(path, n)
            rows[(path, n)] = r
            line = f"| {n} |"
            for build in builds:
                line += (f" {fmt(r[build])} | {ratio_cell(r[build + '_ratio'], r[build + '_spread'])}"
                         f" | {fmt(r[build + '_own'])} |")
            line += f" {fmt(r['floor'])} |"
            w(line)
        w("")
        w(f"Floor: {floor_desc}. The plugin's figure includes freeing the result with `free()` "
          "(every name, then the block), as a host must. *Own CPU* is the calling thread's CPU "
          "time above the floor's: the plugin's own work, without the wait for the bus.")
        w("")

    # ----------------------------------------------------------------- scaling
    b0 = builds[0]
    # The cost of one more item: the slope between one item count and the
    # next, which leaves out the fixed cost of a call.
    def slope(path, n, key):
        sizes = run.sizes(path)
        k = sizes.index(n)
        if k == 0:
            return float("nan")
        m = sizes[k - 1]
        return (rows[(path, n)][key] - rows[(path, m)][key]) / (n - m) * 1e3

    if rows:
        scaling_section(w, run, rows, b0, slope)

    # -------------------------------------------------------------- contention
    threads = [t for t in run.threads()
               if all(run.has(f"contention/{f}/real_time/threads:{t}")
                      for f in ("count_floor", "detectors_floor",
                                *(f"count_{b}_slot3" for b in builds),
                                *(f"detectors_{b}" for b in builds)))]
    tput = {}
    if threads:
        contention_section(w, run, builds, threads, tput)

    goals_section(w, run, builds, rows, count, floor_count, slope, tput,
                  threads[-1] if threads else None)
    w(f"![Time per call and per item against the item count]({plot_name})")
    return "\n".join(out) + "\n"


def scaling_section(w, run, rows, b0, slope):
    w("### Scaling (ns per item)")
    w("")
    w("*Per item* is the time per call divided by the items; *slope* is the cost of one more "
      "item, from the row above to this one (the fixed cost of a call left out); *own* is the "
      "slope of the plugin's own CPU time (above the floor's). The linear-cost goal is judged "
      f"on the plugin's slopes from {SCALING_FROM} to {LARGE} items.")
    w("")
    head = "| Items |"
    rule = "|---:|"
    for path in ("detectors", "ports"):
        head += f" {path}: plugin per item | floor per item | plugin slope | floor slope | own slope |"
        rule += "---:|---:|---:|---:|---:|"
    w(head)
    w(rule)
    for n in sorted({n for (_, n) in rows}):
        line = f"| {n} |"
        for path in ("detectors", "ports"):
            r = rows.get((path, n))
            if r is None:
                line += " – | – | – | – | – |"
                continue
            line += (f" {fmt(r[b0] / n * 1e3)} | {fmt(r['floor'] / n * 1e3)} | "
                     f"{fmt(slope(path, n, b0))} | {fmt(slope(path, n, 'floor'))} | "
                     f"{fmt(slope(path, n, b0 + '_own'))} |")
        w(line)
    w("")


def contention_section(w, run, builds, threads, tput):
    w("### Contention (aggregate calls per second over all threads)")
    w("")
    head = "| Threads |"
    rule = "|---:|"
    for build in builds:
        head += f" slot 3 {build} | ratio |"
        rule += "---:|---:|"
    head += " slot 3 floor |"
    rule += "---:|"
    for build in builds:
        head += f" slot 5 {build} | ratio |"
        rule += "---:|---:|"
    head += " slot 5 floor |"
    rule += "---:|"
    w(head)
    w(rule)
    for t in threads:
        cf = run.throughput(f"contention/count_floor/real_time/threads:{t}")
        vf = run.throughput(f"contention/detectors_floor/real_time/threads:{t}")
        tput[("count", "floor", t)] = cf
        tput[("values", "floor", t)] = vf
        line = f"| {t} |"
        for build in builds:
            c = run.throughput(f"contention/count_{build}_slot3/real_time/threads:{t}")
            tput[("count", build, t)] = c
            line += f" {fmt(c)} | {c / cf:.2f} |"
        line += f" {fmt(cf)} |"
        for build in builds:
            v = run.throughput(f"contention/detectors_{build}/real_time/threads:{t}")
            tput[("values", build, t)] = v
            line += f" {fmt(v)} | {v / vf:.2f} |"
        line += f" {fmt(vf)} |"
        w(line)
    w("")
    lo, hi = (threads[0], threads[-1]) if threads else (1, 1)
    scal = []
    for kind, label in (("count", "slot 3 (cached count)"), ("values", "slot 5 (16 detectors)")):
        for who in (*builds, "floor"):
            a, b = tput.get((kind, who, lo)), tput.get((kind, who, hi))
            if a and b:
                scal.append(f"{label} {who} ×{b / a:.2f}")
    w(f"Scaling from {lo} to {hi} threads: " + "; ".join(scal) + ".")
    w("")


def goals_section(w, run, builds, rows, count, floor_count, slope, tput, hi):
    def goals_of(build):
        """(goal, figure, met) for one build, for the goals this run has figures for."""
        out_goals = []
        for slot in (3, 2):
            if (build, slot) not in count:
                continue
            t = count[(build, slot)]
            out_goals.append((f"Cached count, slot {slot}: ≤ 1.15 × the bare read and < 150 ns",
                              f"{t:.1f} ns, {t / floor_count:.3f} ×",
                              t / floor_count <= 1.15 and t < 150))
        for path in ("detectors", "ports"):
            small = [(n, rows[(path, n)][build + "_ratio"]) for n in SMALL if (path, n) in rows]
            if small:
                n, r = max(small, key=lambda x: x[1])
                out_goals.append((f"Slot 5, {path}: ≤ 1.02 × the bare call up to {SMALL[-1]} items",
                                  f"worst {r:.3f} × (at {n})", r <= 1.02))
            if (path, LARGE) in rows:
                r = rows[(path, LARGE)][build + "_ratio"]
                out_goals.append((f"Slot 5, {path}: ≤ 1.08 × at {LARGE} items", f"{r:.3f} ×",
                                  r <= 1.08))
        for path in ("detectors", "ports"):
            if not all((path, n) in rows for n in run.sizes(path)):
                continue
            slopes = [slope(path, n, build) for n in run.sizes(path) if n > SCALING_FROM]
            floor_slopes = [slope(path, n, "floor") for n in run.sizes(path) if n > SCALING_FROM]
            if slopes and min(slopes) > 0:
                spread = max(slopes) / min(slopes)
                floor_spread = (max(floor_slopes) / min(floor_slopes)
                                if floor_slopes and min(floor_slopes) > 0 else float("nan"))
                out_goals.append((f"Linear cost, {path}: time per item within 2 × from "
                                  f"{SCALING_FROM} to {LARGE} (slopes)",
                                  f"{fmt(min(slopes))}–{fmt(max(slopes))} ns, {spread:.2f} × "
                                  f"(floor {floor_spread:.2f} ×)", spread <= 2))
        c8 = tput.get(("count", build, hi)) if hi else None
        f8 = tput.get(("count", "floor", hi)) if hi else None
        if c8 and f8:
            out_goals.append((f"Contention: slot 3 at {hi} threads ≥ 0.8 × bare cached reads at "
                              f"{hi} threads", f"{c8 / f8:.2f} ×", c8 / f8 >= 0.8))
        return out_goals

    per_build = [goals_of(build) for build in builds]
    if not per_build[0]:
        return
    w("### Goals")
    w("")
    w("| Goal |" + "".join(f" {build} | |" for build in builds))
    w("|---|" + "---|---|" * len(builds))
    for k, (goal, _, _) in enumerate(per_build[0]):
        line = f"| {goal} |"
        for goals in per_build:
            _, figure, ok = goals[k]
            line += f" {figure} | {verdict(ok)} |"
        w(line)
    w("")


def write_doc(path, section):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        text = "# Benchmarks\n\n"
    block = f"{BEGIN}\n{section}{END}\n"
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        text = head + block + tail.lstrip("\n")
    else:
        text = text.rstrip("\n") + "\n\n" + block
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


STYLE = {"detectors": ("#1f77b4", 7, 6), "ports": ("#d62728", 5, 4)}


def plot(run, out_path):
    """Three log-log panels: time per call, time per item, the plugin's own
    cost per added item; one line per path the run has, plugin and floor."""
    b0 = run.builds[0]
    paths = [p for p in ("detectors", "ports") if run.sizes(p)]
    if not paths:
        print("report.py: no slot-5 rows, no plot", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for path in paths:
            name = os.path.join(tmp, f"{path}.dat")
            with open(name, "w", encoding="utf-8") as f:
                f.write("# items plugin_us floor_us plugin_own_slope_ns (-1: none)\n")
                before = None
                for n in run.sizes(path):
                    r = run.side_by_side(path, n)
                    own = -1.0
                    if before is not None:
                        own = (r[b0 + "_own"] - before[1][b0 + "_own"]) / (n - before[0]) * 1e3
                    f.write(f"{n} {r[b0]} {r['floor']} {own}\n")
                    before = (n, r)
            files[path] = name

        def series(*columns):
            """columns: (gnuplot 'using', title suffix, hollow points and dashes?)"""
            out = []
            for path in paths:
                colour, full, hollow = STYLE[path]
                for using, suffix, floor in columns:
                    look = f"pt {hollow} dt 2" if floor else f"pt {full}"
                    out.append(f"'{files[path]}' u {using} w lp lw 2 {look} lc rgb '{colour}' "
                               f"t '{path}{suffix}'")
            return ", \\\n     ".join(out)

        per_call = series(("1:2", ": plugin", False), ("1:3", ": floor", True))
        per_item = series(("1:($2/$1)", ": plugin", False), ("1:($3/$1)", ": floor", True))
        own = series(("1:($4 > 0 ? $4 : 1/0)", "", False))
        script = f"""
set terminal svg size 1500,440 dynamic enhanced font 'sans,11' background '#ffffff'
set output '{out_path}'
set multiplot layout 1,3
set logscale xy
set grid
set xlabel 'items in the reply'
set format y '%g'
set key top left
set title 'Time per call (slot 5 and its floor)'
set ylabel 'µs per call'
plot {per_call}
set key top right
set title 'Time per item'
set ylabel 'µs per item'
plot {per_item}
set title "The plugin's own CPU time per added item (above the floor's)"
set ylabel 'ns per item'
plot {own}
unset multiplot
"""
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
    parser.add_argument("--plot", required=True, help="SVG file to draw")
    parser.add_argument("--command", default="./run bench", help="the command that made the run")
    parser.add_argument("--smoke", action="store_true", help="judge no goal: a smoke run's figures")
    args = parser.parse_args()
    global JUDGE
    JUDGE = not args.smoke

    run = Run(args.json)
    plot_rel = os.path.relpath(os.path.abspath(args.plot),
                               os.path.dirname(os.path.abspath(args.doc)))
    write_doc(args.doc, render(run, args.command, plot_rel))
    plot(run, args.plot)
    print(f"report.py: wrote {args.doc} and {args.plot}")


if __name__ == "__main__":
    main()
