#!/usr/bin/env python3
"""Turns the JSON of the benchmark programs into the benchmark report.

Usage: report.py RESULTS_DIR [--plot SCRIPT]

RESULTS_DIR holds one <program>.json per benchmark program (Google Benchmark
output with repetitions, aggregates only). The script writes there:
  results.md, results.json   the table of operations against their baselines
                              (medians of the repetitions) and the scaling
                              tables
  <curve>.dat                 the data of each scaling curve, for gnuplot
and, with --plot, runs gnuplot on SCRIPT to draw <curve>.svg from them. It
prints the main table to standard output.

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
# met when the ratio is at most the target. A benchmark name ending in "/*"
# pairs every argument set of ours with the same argument set of the
# baseline, one row each. A baseline of None reports our time alone.
PAIRS = [
    ("INI load, 200 sections x 50 keys", "config_bench", "IniStoreLoad", "inih", "InihLoad", 1.5),
    ("cached visaGetIniLong, 5-key visaconf.ini", "config_bench", "CachedGetIniLong/0", "stat()", "Stat/0", 3.0),
    ("cached visaGetIniLong, last of 10,000 keys", "config_bench", "CachedGetIniLong/1", "stat()", "Stat/1", 3.0),
    ("process semaphore acquire+release", "sem_bench", "BM_ProcessSemAcquireRelease", "std::mutex",
     "BM_Baseline_StdMutex", 2.0),
    ("system semaphore acquire+release", "sem_bench", "BM_SystemSemAcquireRelease", "robust shared pthread mutex",
     "BM_Baseline_RobustSharedMutex", 1.5),
    ("gate enter+exit", "lock_bench", "BM_GateEnterExit", "system semaphore pair", "BM_SystemSemaphorePair", 3.0),
    ("exclusive lock+unlock", "lock_bench", "BM_ExclusiveLockUnlock", "system semaphore pair",
     "BM_SystemSemaphorePair", 3.0),
    ("queue event (create, raise, read, delete)", "events_bench", "BM_QueueEvent", "std::mutex + std::deque",
     "BM_BaselineMutexDeque", 3.0),
    ("handler dispatch (create, raise, call)", "events_bench", "BM_HandlerDispatch",
     "std::function under std::mutex", "BM_BaselineMutexFunction", 3.0),
    # At least 10 times faster than std::regex compiled per name: ratio <= 0.1.
    ("visaMatchRsrcExpr, 10,000 names", "match_bench", "BM_VisaMatchRsrcExpr/*", "std::regex per name",
     "BM_StdRegexPerName/*", 0.1),
    ("visaMatchRsrcExpr, 10,000 names", "match_bench", "BM_VisaMatchRsrcExpr/*", "PCRE2 per name",
     "BM_Pcre2PerName/*", 1.0),
    ("async 512-byte read", "async_bench", "BM_AsyncRead512/manual_time", "std::thread + condvar hand-off",
     "BM_HandoffToIdleThread/manual_time", 2.0),
    ("synchronous short read", "async_bench", "BM_SyncShortRead/manual_time", "direct passport call",
     "BM_DirectPassportRead/manual_time", 2.0),
    # Reported without a verdict.
    ("kxvisaLookupOperName, every code", "registry_bench", "BM_LookupOperName", "std::unordered_map",
     "BM_BaselineUnorderedMap", None),
    ("visaMatchRsrcExpr, 10,000 names", "match_bench", "BM_VisaMatchRsrcExpr/*", "PCRE2 compiled once",
     "BM_Pcre2Once/*", None),
    ("validate + release session", "lock_bench", "BM_ValidateReleasePair", "system semaphore pair",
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


def load(results_dir):
    """{program: {run_name: median entry}} and the context of one program."""
    runs, context = {}, None
    for file in sorted(os.listdir(results_dir)):
        if not file.endswith(".json") or file == "results.json":
            continue
        program = file[: -len(".json")]
        try:
            with open(os.path.join(results_dir, file)) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"report: {file} unreadable ({e})", file=sys.stderr)
            continue
        context = context or data.get("context")
        medians = {}
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[name] = b
                elif b.get("aggregate_name") == "cv":
                    medians.setdefault(name + "#cv", b)
            elif name not in medians:  # a single run (no repetitions)
                medians[name] = b
        runs[program] = medians
    return runs, context


def ns(entry):
    return entry["real_time"] * UNIT_NS.get(entry.get("time_unit", "ns"), 1.0)


def cv(runs, program, name):
    e = runs.get(program, {}).get(name + "#cv")
    return e["real_time"] if e else None


def fmt_time(t):
    if t is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if t >= scale * 0.9995:  # 999.7 us reads as 1 ms, not 1e+03 us
            return f"{t / scale:.3g} {unit}"
    return f"{t:.3g} ns"


# ---- the main table ---------------------------------------------------------


def expand(runs, program, ours, base):
    """[(suffix, our entry or None, baseline entry or None)] for one pair."""
    bench = runs.get(program, {})
    if ours.endswith("/*"):
        prefix = ours[:-1]
        suffixes = [n[len(prefix):] for n in bench if n.startswith(prefix) and not n.endswith("#cv")]
        suffixes.sort(key=lambda x: [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", x)])
        if not suffixes:
            return [("", None, None)]
        bprefix = base[:-1] if base else None
        return [("/" + s, bench[prefix + s], bench.get(bprefix + s) if bprefix else None) for s in suffixes]
    return [("", bench.get(ours), bench.get(base) if base else None)]


def main_rows(runs):
    rows = []
    for op, program, ours, label, base, target in PAIRS:
        for suffix, o, b in expand(runs, program, ours, base):
            row = {"operation": op + (f" [{suffix[1:]}]" if suffix else ""), "program": program,
                   "benchmark": ours.rstrip("/*") + suffix, "baseline": label,
                   "baseline_benchmark": (base.rstrip("/*") + suffix) if base else None,
                   "ours_ns": ns(o) if o else None, "baseline_ns": ns(b) if b else None,
                   "ours_cv": cv(runs, program, o.get("run_name", o["name"])) if o else None,
                   "baseline_cv": cv(runs, program, b.get("run_name", b["name"])) if b else None,
                   "ratio": None, "target": target, "verdict": None}
            if o is None:
                row["verdict"] = "not run"
            elif label and b is None and target is not None:
                row["verdict"] = "no baseline"
            elif b:
                row["ratio"] = row["ours_ns"] / row["baseline_ns"]
                if target is not None:
                    row["verdict"] = "meets" if row["ratio"] <= target else "MISSES"
                    # Closer to the target than the spread of the repetitions
                    # (coefficients of variation, at least 3 %): noise could
                    # turn the verdict either way.
                    spread = max(row["ours_cv"] or 0, row["baseline_cv"] or 0, 0.03)
                    if abs(row["ratio"] - target) <= spread * target:
                        row["verdict"] += " (borderline)"
            if o and o.get("label"):
                row["operation"] += f" \"{o['label']}\""
            if o and "worst_ms" in o:
                row["operation"] += f" (worst {o['worst_ms']:.2f} ms)"
            rows.append(row)
    return rows


def target_text(t):
    if t is None:
        return "-"
    if t < 1:
        return f"<= {t:g}x (>= {1 / t:g}x faster)"
    return f"<= {t:g}x"


def table_lines(rows, markdown):
    head = ["operation", "ours", "baseline", "baseline time", "ratio", "target", "verdict"]
    body = [[r["operation"], fmt_time(r["ours_ns"]), r["baseline"] or "-", fmt_time(r["baseline_ns"]),
             f"{r['ratio']:.3g}x" if r["ratio"] is not None else "-", target_text(r["target"]),
             r["verdict"] or "-"] for r in rows]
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
# counter name. The expected growth is the exponent k of y ~ x^k that the
# design implies (0: a per-item cost that stays flat, 1: a linear scan per
# call), or None for a throughput curve.
# The worst patterns of match_bench, by argument.
WORST = ["((a*)*)*", "((a|a)*)*", "((a*)(a*))*", "(((a)*)*)*", "((((a)*)*)*)*"]

CURVES = [
    ("lock_scaling", "exclusive lock and gate throughput against processes", "processes", "operations per second", None,
     [("exclusive lock, one resource", "scaling_lock", r"BM_ScalingLock/procs:(\d+)/separate:0/", "ops_per_s"),
      ("exclusive lock, own resources", "scaling_lock", r"BM_ScalingLock/procs:(\d+)/separate:1/", "ops_per_s"),
      ("gate, one resource", "scaling_lock", r"BM_ScalingGate/procs:(\d+)/separate:0/", "ops_per_s"),
      ("gate, own resources", "scaling_lock", r"BM_ScalingGate/procs:(\d+)/separate:1/", "ops_per_s")]),
    ("match_names", "visaMatchRsrcExpr(\"?*INSTR\") over the number of names", "resource names",
     "ns per name", 0,
     [("visaMatchRsrcExpr", "scaling_match", r"BM_ScalingMatchNames/names:(\d+)$", "ns_per_item")]),
    ("match_complexity", "visaMatchRsrcExpr over the number of alternatives (1,000 names)", "alternatives",
     "ns per name", 1,
     [("visaMatchRsrcExpr", "scaling_match", r"BM_ScalingMatchComplexity/alternatives:(\d+)$", "ns_per_item")]),
    ("match_worst", "worst patterns: search time over the text length (a...a!)", "letters", "ns per search", None,
     [(f"{p} bounded", "match_bench", rf"BM_WorstBounded/{i}/(\d+)$", "time") for i, p in enumerate(WORST)]
     + [(f"{p} plain", "match_bench", rf"BM_WorstPlain/{i}/(\d+)$", "time") for i, p in enumerate(WORST)]),
    ("ini_load", "INI load over the number of keys", "keys", "ns per key", 0,
     [("one section", "scaling_config", r"BM_ScalingIniOneSection/keys:(\d+)$", "ns_per_item"),
      ("10 keys per section", "scaling_config", r"BM_ScalingIniSections/keys:(\d+)$", "ns_per_item"),
      ("inih, 10 keys per section", "scaling_config", r"BM_ScalingInihSections/keys:(\d+)$", "ns_per_item")]),
    ("events_queue", "queue event over the queue length (fill, then drain)", "queue length", "ns per event", 0,
     [("queue mechanism", "scaling_events", r"BM_ScalingQueueLength/length:(\d+)$", "ns_per_item")]),
    ("events_raisers", "queue events with raising threads (queue of 64)", "raising threads", "ns per event", None,
     [("queue mechanism", "scaling_events", r"BM_ScalingRaisers/threads:(\d+)/real_time$", "ns_per_item"),
      ("std::mutex + std::deque", "scaling_events", r"BM_ScalingRaisersBaseline/threads:(\d+)/real_time$",
       "ns_per_item")]),
    ("alloc_scan", "lookups over what is already allocated", "blocks or semaphores present", "ns per call", 1,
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


def curves(runs):
    out = []
    for file, title, xlabel, ylabel, expect, series in CURVES:
        data = []
        for label, program, pattern, kind in series:
            points = []
            for name, entry in runs.get(program, {}).items():
                m = None if name.endswith("#cv") else re.match(pattern, name)
                if m:
                    v = value(entry, kind)
                    if v is not None:
                        points.append((float(m.group(1)), v, entry))
            points.sort(key=lambda p: p[0])
            data.append((label, points))
        out.append({"file": file, "title": title, "xlabel": xlabel, "ylabel": ylabel, "expect": expect,
                    "series": data})
    return out


def growth(points):
    """Exponent k of value ~ x^k between the last two points, where fixed
    costs matter least."""
    import math
    pts = [(x, v) for x, v, _ in points if x > 0 and v > 0]
    if len(pts) < 2 or pts[-1][0] == pts[-2][0]:
        return None
    return math.log(pts[-1][1] / pts[-2][1]) / math.log(pts[-1][0] / pts[-2][0])


def fmt_value(v, ylabel):
    if "per second" in ylabel:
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
            cell = fmt_value(hit[0][1], c["ylabel"]) if hit else "-"
            if hit and "fairness" in hit[0][2]:
                cell += f" (fairness {hit[0][2]['fairness']:.2f})"
            cells.append(cell)
        lines.append("| " + " | ".join(cells) + " |")
    if c["expect"] is not None:
        g = []
        for label, pts in c["series"]:
            k = growth(pts)
            if k is not None:
                g.append(f"{label} x^{k:.2f}" + (" (FASTER THAN EXPECTED)" if k > c["expect"] + 0.3 else ""))
        lines += ["", f"Growth of {c['ylabel']} between the last two points, against x^{c['expect']} "
                  "expected by the design: " + "; ".join(g) + "."]
    return lines


def write_dat(results_dir, c):
    # One block per series (separated by two blank lines, gnuplot's index).
    # A curve without data gets no files, so that gnuplot skips it.
    for ext in (".dat", ".labels", ".svg"):
        path = os.path.join(results_dir, c["file"] + ext)
        if os.path.exists(path):
            os.remove(path)
    if not any(pts for _, pts in c["series"]):
        return
    with open(os.path.join(results_dir, c["file"] + ".dat"), "w") as f:
        for label, pts in c["series"]:
            f.write(f"# {label}\n")
            for x, v, _ in pts:
                f.write(f"{x:g} {v:.6g}\n")
            f.write("\n\n")
    with open(os.path.join(results_dir, c["file"] + ".labels"), "w") as f:
        f.write(c["title"] + "\n" + c["xlabel"] + "\n" + c["ylabel"] + "\n")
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
    runs, context = load(results_dir)
    rows = main_rows(runs)
    cs = curves(runs)
    m = machine(context)

    for line in table_lines(rows, markdown=False):
        print(line)

    md = [f"Measured {m['date']} on {m['cpu']}, {m['cpus']} CPUs, Linux {m['kernel']}, "
          f"load average {', '.join(str(x) for x in m['load_avg'])} at the start; medians of the repetitions.",
          ""]
    md += table_lines(rows, markdown=True)
    for c in cs:
        write_dat(results_dir, c)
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
