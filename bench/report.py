#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the JSON of the benchmark programs into the benchmark report.

Usage: report.py RESULTS_DIR [--plot SCRIPT]

RESULTS_DIR holds, for every round R of the run (bench/run runs all
programs several times, one round after the other), one <program>.rR.json
per benchmark program (Google Benchmark output with repetitions, aggregates
only); a plain <program>.json counts as a round of its own. The script
writes there:
  results.md, results.json   the table of operations against their baselines
                              and the scaling tables
  <curve>.dat, <curve>.labels the data of each scaling curve, for gnuplot
and, with --plot, runs gnuplot on SCRIPT to draw <curve>.svg from them. It
prints the main table to standard output.

Within a round a benchmark's time is the median of its repetitions. A row's
ratio is the median of the rounds' ratios, and the row states their range
(the spread between runs). A verdict is "meets" only when the ratio meets
the target in every round, "MISSES" when it misses in every round, and
"unsettled" otherwise.

Divisions: the pairs (operation, baseline, target), reading the results,
the main table, the scaling curves, the output files.
"""

import json
import os
import platform
import re
import subprocess
import sys

# ---- pairs ------------------------------------------------------------------
#
# (operation, program, our benchmark, baseline label, baseline benchmark,
#  target ratio or None). The ratio is our time / baseline time; a target is
# met when the ratio is at most the target. A baseline "name@counter" is that
# counter (ns) of benchmark name. A benchmark name ending in "/*"
# pairs every argument set of ours with the same argument set of the
# baseline, one row each. A baseline of None reports our time alone.
PAIRS = [
    ("INI load, 200 sections x 50 keys (query of a changed file)", "config_bench", "IniLoadByQuery", "inih parse",
     "InihLoad", 1.5),
    ("cached visaGetIniLong, 5-key visaconf.ini", "config_bench", "CachedGetIniLong/0", "stat()", "Stat/0", 3.0),
    ("cached visaGetIniLong, last of 10,000 keys", "config_bench", "CachedGetIniLong/1", "stat()", "Stat/1", 1.5),
    ("process semaphore acquire+release", "sem_bench", "BM_ProcessSemAcquireRelease", "std::mutex",
     "BM_Baseline_StdMutex", 2.0),
    ("system semaphore acquire+release", "sem_bench", "BM_SystemSemAcquireRelease", "robust shared pthread mutex",
     "BM_Baseline_RobustSharedMutex", 1.3),
    ("gate enter+exit", "lock_bench", "BM_GateEnterExit/*", "system semaphore pair", "BM_SystemSemaphorePair", 2.5),
    ("gate enter+exit by the exclusive holder", "lock_bench", "BM_GateEnterExitLocked/*", "system semaphore pair",
     "BM_SystemSemaphorePair", 2.5),
    ("exclusive lock+unlock", "lock_bench", "BM_ExclusiveLockUnlock/*", "system semaphore pair",
     "BM_SystemSemaphorePair", 2.5),
    # Independent of the number of sessions: 64 others cost what 1 costs.
    ("gate enter+exit, 64 other sessions", "lock_bench", "BM_GateEnterExit/others:64", "the same, 1 other",
     "BM_GateEnterExit/others:1", 1.2),
    ("validate + release session, 64 other sessions", "lock_bench", "BM_ValidateReleasePair/others:64",
     "the same, 1 other", "BM_ValidateReleasePair/others:1", 1.2),
    ("queue event (create, raise, read, delete)", "events_bench", "BM_QueueEvent", "std::mutex + std::deque",
     "BM_BaselineMutexDeque", 2.5),
    ("handler dispatch (create, raise, call)", "events_bench", "BM_HandlerDispatch",
     "std::function under std::mutex", "BM_BaselineMutexFunction", 5.0),
    # The same in a process that has started a thread: the mutexes of the
    # baselines take atomic instructions there.
    ("queue event, threaded process", "events_threaded_bench", "BM_QueueEvent", "std::mutex + std::deque",
     "BM_BaselineMutexDeque", 2.5),
    ("handler dispatch, threaded process", "events_threaded_bench", "BM_HandlerDispatch",
     "std::function under std::mutex", "BM_BaselineMutexFunction", 5.0),
    ("visaMatchRsrcExpr, 10,000 names", "match_bench", "BM_VisaMatchRsrcExpr/*", "PCRE2 compiled once",
     "BM_Pcre2Once/*", 1.0),
    ("visaMatchRsrcExpr, 10,000 names", "match_bench", "BM_VisaMatchRsrcExpr/*", "std::regex compiled once",
     "BM_StdRegexOnce/*", 1.0),
    ("viWrite + viRead of a 16-byte query, TCPIP SOCKET", "core_roundtrip", "BM_VisaQuery", "send + recv",
     "BM_PlainQuery", 1.2),
    ("PyVISA query(), 16 bytes, TCPIP SOCKET", "core_pyvisa", "BM_PyvisaQuery", "Python socket module",
     "BM_PythonSocketQuery", 1.3),
    # query()'s two library calls made through ctypes: the library's part
    # (against the socket module) and PyVISA's own (query() against them).
    ("viWrite + viRead through ctypes, 16 bytes", "core_pyvisa", "BM_CtypesViQuery", "Python socket module",
     "BM_PythonSocketQuery", None),
    ("PyVISA query(), 16 bytes, TCPIP SOCKET", "core_pyvisa", "BM_PyvisaQuery", "viWrite + viRead through ctypes",
     "BM_CtypesViQuery", None),
    # These two measure their baselines in the same iterations (a counter).
    ("*IDN? over HiSLIP, viWrite + viRead", "core_hislip", "BM_VisaHislipIdn/manual_time", "the same messages by hand",
     "BM_VisaHislipIdn/manual_time@baseline_ns", 1.3),
    ("*IDN? (viWrite + viRead), VXI-11", "core_vxi11", "BM_VisaIdn/manual_time", "the same RPC calls on a plain socket",
     "BM_VisaIdn/manual_time@baseline_ns", 1.3),
    ("viOpen + viClose, TCPIP SOCKET", "core_roundtrip", "BM_VisaOpenClose", "connect + close",
     "BM_PlainConnectClose", None),
    ("async 512-byte read", "async_bench", "BM_AsyncRead512/manual_time", "std::thread + condvar hand-off",
     "BM_HandoffToIdleThread/manual_time", 2.0),
    ("synchronous short read", "async_bench", "BM_SyncShortRead/manual_time", "direct passport call",
     "BM_DirectPassportRead/manual_time", 2.0),
    # Reported without a verdict.
    ("kxvisaLookupOperName, every code", "registry_bench", "BM_LookupOperName", "std::unordered_map",
     "BM_BaselineUnorderedMap", None),
    # What compiling for every name costs the general libraries (the
    # library compiles an expression text once and keeps it).
    ("visaMatchRsrcExpr, 10,000 names", "match_bench", "BM_VisaMatchRsrcExpr/*", "std::regex compiled per name",
     "BM_StdRegexPerName/*", None),
    ("visaMatchRsrcExpr, 10,000 names", "match_bench", "BM_VisaMatchRsrcExpr/*", "PCRE2 compiled per name",
     "BM_Pcre2PerName/*", None),
    ("validate + release session", "lock_bench", "BM_ValidateReleasePair/*", "system semaphore pair",
     "BM_SystemSemaphorePair", None),
    ("lock hand-over between processes", "lock_bench", "BM_ContendedHandover/iterations:200/manual_time", None,
     None, None),
    ("process semaphore hand-off, 2 threads", "sem_bench", "BM_ProcessSemHandoff/real_time",
     "std::mutex + condvar hand-off", "BM_Baseline_MutexCondvarHandoff/real_time", None),
    ("visaAllocShared find behind 20 blocks", "sem_bench", "BM_AllocSharedFindBehind20",
     "robust mutex + scan of 23 names", "BM_Baseline_RobustMutexAndNameScan", None),
]

# ---- reading the results ----------------------------------------------------

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_file(path):
    """{run_name: median entry} of one program's output."""
    with open(path) as f:
        data = json.load(f)
    medians = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        elif name not in medians:  # a single run (no repetitions)
            medians[name] = b
    return medians, data.get("context")


def load(results_dir):
    """[{program: {run_name: median entry}}, one per round] and the context
    of the first program read."""
    rounds, context = {}, None
    for file in sorted(os.listdir(results_dir)):
        m = re.match(r"(.+?)(?:\.r(\d+))?\.json$", file)
        if not m or file == "results.json":
            continue
        program, r = m.group(1), int(m.group(2) or 0)
        try:
            medians, ctx = load_file(os.path.join(results_dir, file))
        except (OSError, ValueError) as e:
            print(f"report: {file} unreadable ({e})", file=sys.stderr)
            continue
        context = context or ctx
        rounds.setdefault(r, {})[program] = medians
    return [rounds[r] for r in sorted(rounds)], context


def median(values):
    v = sorted(values)
    n = len(v)
    if not n:
        return None
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def ns(entry):
    return entry["real_time"] * UNIT_NS.get(entry.get("time_unit", "ns"), 1.0)


def baseline_ns(bench, bname):
    """The baseline's time in ns: a benchmark's, or for "name@counter" that
    counter (ns) of a benchmark that measures its baseline in the same run."""
    if not bname:
        return None
    if "@" in bname:
        name, counter = bname.split("@", 1)
        entry = bench.get(name)
        return float(entry[counter]) if entry and counter in entry else None
    entry = bench.get(bname)
    return ns(entry) if entry else None


def fmt_time(t):
    if t is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("\u00b5s", 1e3)):
        if t >= scale * 0.9995:  # 999.7 µs reads as 1 ms, not 1e+03 µs
            return f"{t / scale:.3g} {unit}"
    return f"{t:.3g} ns"


# ---- the main table ---------------------------------------------------------


def expand(bench, ours, base):
    """[(suffix, our name, baseline name or None)] for one pair in one
    program's results. A baseline ending in "/*" takes the same suffix."""
    if ours.endswith("/*"):
        prefix = ours[:-1]
        suffixes = [n[len(prefix):] for n in bench if n.startswith(prefix)]
        suffixes.sort(key=lambda x: [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", x)])
        out = []
        for sfx in suffixes:
            b = None
            if base:
                b = base[:-1] + sfx if base.endswith("/*") else base
            out.append(("/" + sfx, prefix + sfx, b))
        return out
    return [("", ours, base)]


def main_rows(rounds):
    rows = []
    for op, program, ours, label, base, target in PAIRS:
        names = {}
        for r in rounds:
            for suffix, o, b in expand(r.get(program, {}), ours, base):
                names.setdefault(suffix, (o, b))
        if not names:
            names = {"": (ours.rstrip("/*"), base)}
        for suffix, (oname, bname) in names.items():
            per_round = []  # (ours ns, baseline ns or None, our entry)
            for r in rounds:
                bench = r.get(program, {})
                o = bench.get(oname)
                if o is None:
                    continue
                per_round.append((ns(o), baseline_ns(bench, bname), o))
            row = {"operation": op + (f" [{suffix[1:]}]" if suffix else ""), "program": program,
                   "benchmark": oname, "baseline": label, "baseline_benchmark": bname,
                   "rounds": len(per_round), "ours_ns": median([p[0] for p in per_round]),
                   "baseline_ns": median([p[1] for p in per_round if p[1] is not None]),
                   "ratio": None, "ratio_range": None, "ratios": [], "target": target, "verdict": None}
            if not per_round:
                row["verdict"] = "not run"
            else:
                ratios = [p[0] / p[1] for p in per_round if p[1]]
                row["ratios"] = ratios
                if ratios:
                    row["ratio"] = median(ratios)
                    row["ratio_range"] = [min(ratios), max(ratios)]
                    if target is not None:
                        met = sum(1 for x in ratios if x <= target)
                        if met == len(ratios):
                            row["verdict"] = "meets"
                        elif met == 0:
                            row["verdict"] = "MISSES"
                        else:
                            row["verdict"] = f"unsettled ({met} of {len(ratios)} runs meet)"
                elif label and target is not None:
                    row["verdict"] = "no baseline"
                last = per_round[-1][2]
                if last.get("label"):
                    row["operation"] += f" \"{last['label']}\""
                if "worst_ms" in last:
                    row["operation"] += f" (worst {max(p[2].get('worst_ms', 0) for p in per_round):.2f} ms)"
            rows.append(row)
    return rows


def target_text(t):
    if t is None:
        return "-"
    if t < 1:
        return f"<= {t:g}x (>= {1 / t:g}x faster)"
    return f"<= {t:g}x"


def ratio_text(r):
    if r["ratio"] is None:
        return "-"
    lo, hi = r["ratio_range"]
    if len(r["ratios"]) < 2:
        return f"{r['ratio']:.3g}x"
    return f"{r['ratio']:.3g}x ({lo:.3g}-{hi:.3g})"


def table_lines(rows, markdown):
    head = ["operation", "ours", "baseline", "baseline time", "ratio (range over runs)", "target", "verdict"]
    body = [[r["operation"], fmt_time(r["ours_ns"]), r["baseline"] or "-", fmt_time(r["baseline_ns"]),
             ratio_text(r), target_text(r["target"]), r["verdict"] or "-"] for r in rows]
    if markdown:
        out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        out += ["| " + " | ".join(c.replace("|", "\\|") for c in line) + " |" for line in body]
        return out
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]
    line = lambda cells: "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()
    return [line(head), line(["-" * w for w in widths])] + [line(b) for b in body]


# ---- the scaling curves -----------------------------------------------------
#
# Each curve: (file, title, x label, y label, expected growth, [(series,
# program, regex over the run name whose group 1 is x, value)]). value is
# "ns_per_item" (from items_per_second), "time" (real time in ns) or a
# counter name; a point is the median of the rounds' values. The expected growth is the exponent k of y ~ x^k that the
# design implies (0: a per-item cost that stays flat, 1: a linear scan per
# call), or None for a throughput curve.
# The worst patterns of internal_match_worst, by argument.
WORST = ["((a*)*)*", "((a|a)*)*", "((a*)(a*))*", "(((a)*)*)*", "((((a)*)*)*)*"]

CURVES = [
    ("lock_scaling", "exclusive lock and gate throughput against processes", "processes", "operations per second", None,
     [("exclusive lock, one resource", "scaling_lock", r"BM_ScalingLock/procs:(\d+)/separate:0/", "ops_per_s"),
      ("exclusive lock, own resources", "scaling_lock", r"BM_ScalingLock/procs:(\d+)/separate:1/", "ops_per_s"),
      ("gate, one resource", "scaling_lock", r"BM_ScalingGate/procs:(\d+)/separate:0/", "ops_per_s"),
      ("gate, own resources", "scaling_lock", r"BM_ScalingGate/procs:(\d+)/separate:1/", "ops_per_s")]),
    ("match_names", "visaMatchRsrcExpr(\"?*INSTR\") over the number of names", "resource names",
     "time per name", 0,
     [("visaMatchRsrcExpr", "scaling_match", r"BM_ScalingMatchNames/names:(\d+)$", "ns_per_item")]),
    ("match_complexity", "visaMatchRsrcExpr over the number of alternatives (1,000 names)", "alternatives",
     "time per name", 1,
     [("visaMatchRsrcExpr", "scaling_match", r"BM_ScalingMatchComplexity/alternatives:(\d+)$", "ns_per_item"),
      ("no name reaches an alternative", "scaling_match", r"BM_ScalingMatchUnreached/alternatives:(\d+)$",
       "ns_per_item"),
      ("PCRE2 compiled once", "scaling_match", r"BM_ScalingPcre2Complexity/alternatives:(\d+)$", "ns_per_item"),
      ("PCRE2, no name reaches", "scaling_match", r"BM_ScalingPcre2Unreached/alternatives:(\d+)$", "ns_per_item")]),
    ("match_worst", "worst patterns: search time over the text length (a...a!)", "letters", "time per search", None,
     [(f"{p} bounded", "internal_match_worst", rf"BM_WorstBounded/{i}/(\d+)$", "time") for i, p in enumerate(WORST)]
     + [(f"{p} plain", "internal_match_worst", rf"BM_WorstPlain/{i}/(\d+)$", "time") for i, p in enumerate(WORST)]),
    ("ini_load", "INI load over the number of keys", "keys", "time per key", 0,
     [("one section", "internal_scaling_config", r"BM_ScalingIniOneSection/keys:(\d+)$", "ns_per_item"),
      ("10 keys per section", "internal_scaling_config", r"BM_ScalingIniSections/keys:(\d+)$", "ns_per_item"),
      ("inih, 10 keys per section", "internal_scaling_config", r"BM_ScalingInihSections/keys:(\d+)$", "ns_per_item")]),
    ("events_queue", "queue event over the queue length (fill, then drain)", "queue length", "time per event", 0,
     [("queue mechanism", "scaling_events", r"BM_ScalingQueueLength/length:(\d+)$", "ns_per_item")]),
    ("events_raisers", "queue events with raising threads (queue of 64)", "raising threads", "time per event", None,
     [("queue mechanism", "scaling_events", r"BM_ScalingRaisers/threads:(\d+)/real_time$", "ns_per_item"),
      ("std::mutex + std::deque", "scaling_events", r"BM_ScalingRaisersBaseline/threads:(\d+)/real_time$",
       "ns_per_item")]),
    ("alloc_scan", "lookups over what is already allocated", "blocks or semaphores present", "time per call", 1,
     [("visaAllocShared, find newest block", "scaling_alloc", r"BM_ScalingAllocSharedFind/blocks:(\d+)$", "time"),
      ("visaSemAlloc+Free, process", "scaling_alloc", r"BM_ScalingSemAlloc/present:(\d+)/system:0$", "time"),
      ("visaSemAlloc, find newest system", "scaling_alloc", r"BM_ScalingSemAlloc/present:(\d+)/system:1$",
       "time")]),
]


def value(entry, kind):
    if kind == "time":
        return ns(entry)
    if kind == "ns_per_item":
        ips = entry.get("items_per_second")
        return 1e9 / ips if ips else None
    return entry.get(kind)


def curves(rounds):
    out = []
    for file, title, xlabel, ylabel, expect, series in CURVES:
        data = []
        for label, program, pattern, kind in series:
            by_x = {}
            for r in rounds:
                for name, entry in r.get(program, {}).items():
                    m = re.match(pattern, name)
                    if m:
                        v = value(entry, kind)
                        if v is not None:
                            by_x.setdefault(float(m.group(1)), []).append((v, entry))
            points = [(x, median([v for v, _ in vs]), vs[-1][1]) for x, vs in sorted(by_x.items())]
            data.append((label, points))
        out.append({"file": file, "title": title, "xlabel": xlabel, "ylabel": ylabel, "expect": expect,
                    "series": data})
    return out


def growth(points):
    """Exponent k of value ~ x^k, a least-squares fit in log-log over the
    upper half of the points (at least three, or all when fewer), where
    fixed costs matter least."""
    import math
    pts = [(math.log(x), math.log(v)) for x, v, _ in points if x > 0 and v > 0]
    if len(pts) < 2:
        return None
    pts = pts[-max(3, (len(pts) + 1) // 2):]
    mx = sum(x for x, _ in pts) / len(pts)
    my = sum(y for _, y in pts) / len(pts)
    sxx = sum((x - mx) ** 2 for x, _ in pts)
    if sxx == 0:
        return None
    return sum((x - mx) * (y - my) for x, y in pts) / sxx


# The unit of a time curve: the largest in which its largest value is at
# least 1, so that the axis never counts thousands of a smaller unit.
def time_unit(values):
    hi = max(values) if values else 1
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if hi >= scale:
            return unit, scale
    return "ns", 1.0


def is_time(c):
    return "per second" not in c["ylabel"]


def curve_scale(c):
    """(unit label for the axis, divisor of the values)."""
    if not is_time(c):
        return "M/s", 1e6
    return time_unit([v for _, pts in c["series"] for _, v, _ in pts])


def fmt_value(v, c):
    if not is_time(c):
        return f"{v / 1e6:.3g} M/s"
    return fmt_time(v)


def curve_markdown(c):
    xs = sorted({x for _, pts in c["series"] for x, _, _ in pts})
    lines = [f"**{c['title']}** ({c['ylabel']}; plot `{c['file']}.svg`)", ""]
    head = [c["xlabel"]] + [label for label, _ in c["series"]]
    lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for x in xs:
        cells = [f"{x:g}"]
        for _, pts in c["series"]:
            hit = [p for p in pts if p[0] == x]
            cell = fmt_value(hit[0][1], c) if hit else "-"
            if hit and "fairness" in hit[0][2]:
                cell += f" (fairness {hit[0][2]['fairness']:.2f})"
            cells.append(cell)
        lines.append("| " + " | ".join(cells) + " |")
    if c["expect"] is not None:
        g = []
        for label, pts in c["series"]:
            k = growth(pts)
            if k is not None:
                g.append(f"{label} x^{k:.2f}" + (" (PROBLEM: grows faster than the design implies)"
                                                 if k > c["expect"] + 0.3 else ""))
        lines += ["", f"Growth of the {c['ylabel']}, fitted over the upper half of the points, against "
                  f"x^{c['expect']} expected by the design: " + "; ".join(g) + "."]
    return lines


def margins(lo, hi):
    """Axis bounds a little outside [lo, hi] (on a log axis), so that no
    decade of the axis is without data."""
    return lo / 1.3, hi * 1.3


def write_dat(results_dir, c, stamp):
    # One block per series (separated by two blank lines, gnuplot's index).
    # A curve without data gets no files, so that gnuplot skips it.
    for ext in (".dat", ".labels", ".svg"):
        path = os.path.join(results_dir, c["file"] + ext)
        if os.path.exists(path):
            os.remove(path)
    values = [(x, v) for _, pts in c["series"] for x, v, _ in pts if x > 0 and v > 0]
    if not values:
        return
    unit, scale = curve_scale(c)
    with open(os.path.join(results_dir, c["file"] + ".dat"), "w") as f:
        for label, pts in c["series"]:
            f.write(f"# {label}\n")
            for x, v, _ in pts:
                f.write(f"{x:g} {v / scale:.6g}\n")
            f.write("\n\n")
    ylo, yhi = margins(min(v for _, v in values) / scale, max(v for _, v in values) / scale)
    xlo, xhi = min(x for x, _ in values), max(x for x, _ in values)
    with open(os.path.join(results_dir, c["file"] + ".labels"), "w") as f:
        f.write(c["title"] + "\n" + c["xlabel"] + "\n" + f"{c['ylabel']} ({unit})" + "\n")
        plain = lambda v: f"{v:.9f}".rstrip("0").rstrip(".")  # gnuplot reads no exponents there
        f.write(" ".join(plain(v) for v in (xlo, xhi, ylo, yhi)) + "\n")
        f.write(stamp + "\n")
        for label, _ in c["series"]:
            f.write(label + "\n")


# ---- the output files -------------------------------------------------------


def machine(context):
    cpu = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    ctx = context or {}
    load = ctx.get("load_avg") or []
    return {"cpu": cpu, "cpus": ctx.get("num_cpus") or os.cpu_count(), "mhz": ctx.get("mhz_per_cpu"),
            "kernel": platform.release(), "date": ctx.get("date"),
            "load_avg": [round(x, 2) for x in load],
            "benchmark_library_build": ctx.get("library_build_type")}


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    results_dir = argv[1]
    plot = argv[argv.index("--plot") + 1] if "--plot" in argv else None
    rounds, context = load(results_dir)
    rows = main_rows(rounds)
    cs = curves(rounds)
    m = machine(context)

    for line in table_lines(rows, markdown=False):
        print(line)

    md = [f"Measured {m['date']} on {m['cpu']}, {m['cpus']} CPUs, Linux {m['kernel']}, "
          f"load average {', '.join(str(x) for x in m['load_avg'])} at the start; {len(rounds)} runs, each "
          "the median of its repetitions; ratios are the median over the runs with their range.",
          ""]
    md += table_lines(rows, markdown=True)
    stamp = f"{(m['date'] or '')[:16].replace('T', ' ')}, {m['cpu']}, {m['cpus']} CPUs, {len(rounds)} runs"
    for c in cs:
        write_dat(results_dir, c, stamp)
        if any(pts for _, pts in c["series"]):
            md += ["", *curve_markdown(c)]
    with open(os.path.join(results_dir, "results.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    with open(os.path.join(results_dir, "results.json"), "w") as f:
        json.dump({"machine": m, "operations": rows,
                   "curves": [{"name": c["file"], "title": c["title"], "x": c["xlabel"], "y": c["ylabel"],
                               "expected_growth": c["expect"],
                               "growth": {label: growth(pts) for label, pts in c["series"]},
                               "series": {label: [[x, v] for x, v, _ in pts] for label, pts in c["series"]}}
                              for c in cs]}, f, indent=1)
    if plot:
        try:
            subprocess.run(["gnuplot", "-e", f"dir='{results_dir}'", plot], check=True)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"report: gnuplot failed ({e}); no plots", file=sys.stderr)
            return 1
    missed = [r for r in rows if (r["verdict"] or "").startswith("MISSES")]
    print(f"\n{len(missed)} of {sum(1 for r in rows if r['target'] is not None and r['ratio'] is not None)} "
          f"targets missed; tables and plots in {results_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
