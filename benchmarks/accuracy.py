#!/usr/bin/env python3
"""Accuracy of "estimated_cardinality" against the true distinct count.

    python benchmarks/accuracy.py            # full grid, 1 .. 10,000,000
    python benchmarks/accuracy.py --quick    # grid up to 1,000,000, fewer repetitions

Every point feeds n distinct ints, one column, through ``observe_dicts`` in
batches of 100,000 records into R independent profilers (each sketch draws
its own random hash key), and records the relative error of each estimate.
DataSketches HLL (lgK 14, HLL_8) gets the same n with a different value range
per repetition, since its hash seed is fixed. Run it with the interpreter
that has vorel and datasketches installed (benchmarks/run.py makes one:
build/bench-venv/bin/python). Writes docs/accuracy.md and docs/img/accuracy*.png.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DOCS = os.path.join(ROOT, "docs")
IMG = os.path.join(DOCS, "img")
FEED_BATCH = 100_000
STD_ERR = 1.04 / math.sqrt(16384)
EXACT_GOAL_N = 2_000  # the exact-count goal covers n up to here
EXACT_MAX = 6_000  # the exact-count chart runs past the sparse-to-dense switch (about 5,500)
INPUT = f"n distinct ints in one column: Python dicts, observe_dicts in batches of {FEED_BATCH:,}"


def grid(max_n: int) -> list[int]:
    pts = set()
    for e in range(0, 8):
        for m in (1, 1.5, 2, 3, 5, 7):
            n = int(round(m * 10**e))
            if n <= max_n:
                pts.add(n)
    # denser where the sketch changes representation and where bias correction ends
    for n in range(3000, 12001, 500):
        pts.add(n)
    for n in (15000, 20000, 25000, 30000, 40000, 60000, 80000):
        pts.add(n)
    return sorted(p for p in pts if p <= max_n)


def reps_for(n: int, args) -> int:
    if n <= 1_000_000:
        return args.reps
    return args.reps_large


def vorel_errors(n: int, reps: int) -> list[float]:
    import vorel

    ests = []
    if n <= 1_000_000:
        recs = [{"x": v} for v in range(n)]
        batches = [recs[i:i + FEED_BATCH] for i in range(0, n, FEED_BATCH)]
        for _ in range(reps):
            p = vorel.Profiler()
            for b in batches:
                p.observe_dicts(b)
            ests.append(json.loads(p.flush())["x"]["estimated_cardinality"])
        del recs, batches
    else:  # too large to keep: build each batch as it goes
        for _ in range(reps):
            p = vorel.Profiler()
            for i in range(0, n, FEED_BATCH):
                p.observe_dicts([{"x": v} for v in range(i, min(n, i + FEED_BATCH))])
            ests.append(json.loads(p.flush())["x"]["estimated_cardinality"])
    return [(e - n) / n for e in ests], ests


def datasketches_errors(n: int, reps: int) -> list[float]:
    from datasketches import hll_sketch, tgt_hll_type

    errs = []
    for r in range(reps):
        s = hll_sketch(14, tgt_hll_type.HLL_8)
        base = (r + 1) << 40
        upd = s.update
        for v in range(base, base + n):
            upd(v)
        errs.append((s.get_estimate() - n) / n)
    return errs


def summarize(errs):
    return {
        "mean": statistics.fmean(errs),
        "rms": math.sqrt(statistics.fmean(e * e for e in errs)),
        "max_abs": max(abs(e) for e in errs),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--max-n", type=int, default=None)
    ap.add_argument("--reps", type=int, default=None, help="profilers per point up to 1,000,000")
    ap.add_argument("--reps-large", type=int, default=None, help="profilers per point above 1,000,000")
    ap.add_argument("--exact-reps", type=int, default=None,
                    help="profilers per point of the exact-count chart (n up to 6,000)")
    ap.add_argument("--no-datasketches", action="store_true")
    args = ap.parse_args()
    args.max_n = args.max_n or (1_000_000 if args.quick else 10_000_000)
    args.reps = args.reps or (10 if args.quick else 30)
    args.reps_large = args.reps_large or 5
    args.exact_reps = args.exact_reps or (30 if args.quick else 100)
    ds_max = args.max_n if not args.quick else 300_000

    have_ds = not args.no_datasketches
    if have_ds:
        try:
            import datasketches  # noqa: F401
        except ImportError:
            have_ds = False

    t_start = time.time()
    rows = []
    for n in grid(args.max_n):
        reps = reps_for(n, args)
        t0 = time.time()
        errs, ests = vorel_errors(n, reps)
        row = {"n": n, "reps": reps, "vorel": summarize(errs),
               "exact_fraction": sum(1 for e in ests if e == n) / len(ests)}
        if have_ds and n <= ds_max:
            row["datasketches"] = summarize(datasketches_errors(n, reps))
        rows.append(row)
        print(f"n={n:>10,} reps={reps:>3} vorel mean={row['vorel']['mean'] * 100:+.3f}% "
              f"rms={row['vorel']['rms'] * 100:.3f}% exact={row['exact_fraction']:.2f}"
              + (f"  ds rms={row['datasketches']['rms'] * 100:.3f}%" if "datasketches" in row else "")
              + f"  ({time.time() - t0:.1f}s)", flush=True)

    # Exact counts at small cardinalities, up to and past the sparse-to-dense
    # switch (about 5,500 distinct values).
    small = sorted(set(list(range(1, 51)) + [int(round(10 ** (k / 20))) for k in range(34, 67)]
                       + [2000] + list(range(2500, EXACT_MAX + 1, 250))))
    small = [n for n in small if n <= EXACT_MAX]
    exact_rows = []
    for n in small:
        _, ests = vorel_errors(n, args.exact_reps)
        exact_rows.append({"n": n, "reps": args.exact_reps, "exact": sum(1 for e in ests if e == n),
                           "max_off": max(abs(e - n) for e in ests),
                           "mean_off": statistics.fmean(e - n for e in ests)})
    # The exact-count goal is stated for n <= 2,000.
    total_exact = sum(r["exact"] for r in exact_rows if r["n"] <= EXACT_GOAL_N)
    total_prof = sum(r["reps"] for r in exact_rows if r["n"] <= EXACT_GOAL_N)

    write(args, rows, exact_rows, total_exact / total_prof, have_ds, time.time() - t_start)


def sparse_switch(rows):
    """(last n before, first n after) the RMS error jumps: the sketch turned dense."""
    for a, b in zip(rows, rows[1:]):
        if a["vorel"]["rms"] < 0.002 and b["vorel"]["rms"] >= 0.002:
            return a["n"], b["n"]
    return None


def write(args, rows, exact_rows, exact_frac, have_ds, elapsed):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(IMG, exist_ok=True)
    ns = [r["n"] for r in rows]
    fig, ax = plt.subplots(figsize=(9, 4.8))
    ax.plot(ns, [r["vorel"]["rms"] * 100 for r in rows], "o-", color="#d62728", ms=3, label="vorel RMS")
    ax.plot(ns, [r["vorel"]["mean"] * 100 for r in rows], "s--", color="#d62728", ms=3, alpha=0.6,
            label="vorel mean (bias)")
    if have_ds:
        dr = [r for r in rows if "datasketches" in r]
        ax.plot([r["n"] for r in dr], [r["datasketches"]["rms"] * 100 for r in dr], "o-",
                color="#1f77b4", ms=3, label="DataSketches HLL_8 lgK 14 RMS")
        ax.plot([r["n"] for r in dr], [r["datasketches"]["mean"] * 100 for r in dr], "s--",
                color="#1f77b4", ms=3, alpha=0.6, label="DataSketches mean")
    ax.axhline(STD_ERR * 100, color="k", lw=0.8, ls=":", label="1.04/sqrt(16384) = 0.8125%")
    ax.axhline(1.2, color="#2ca02c", lw=0.8, ls="-.", label="target 1.2%")
    ax.axhline(0, color="grey", lw=0.5)
    ax.set_xscale("log")
    ax.set_xlabel("true distinct count")
    ax.set_ylabel("relative error (%)")
    ax.set_title(f"estimated_cardinality: relative error\ninput: {INPUT}", fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(IMG, "accuracy.png"), dpi=110)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(9, 4))
    ax.plot([r["n"] for r in exact_rows], [r["exact"] / r["reps"] * 100 for r in exact_rows], "o-", ms=3,
            label="profilers reporting exactly n")
    ax.axhline(95, color="#2ca02c", lw=0.8, ls="-.", label=f"target 95% (n ≤ {EXACT_GOAL_N:,})")
    ax.axvline(EXACT_GOAL_N, color="grey", lw=0.6, ls=":")
    switch = sparse_switch(rows)
    if switch:
        ax.axvspan(switch[0], switch[1], color="#ff7f0e", alpha=0.15,
                   label=f"sketch turns dense between {switch[0]:,} and {switch[1]:,}")
    ax.set_xlim(0, EXACT_MAX * 1.02)
    ax.set_ylim(0, 102)
    ax.set_xlabel("true distinct count n (linear scale)")
    ax.set_ylabel("profilers exactly right (%, linear)")
    ax.set_title(f"exact counts, {exact_rows[0]['reps']} profilers per n\ninput: {INPUT}", fontsize=10)
    ax.legend(fontsize=8, loc="lower left")
    fig.tight_layout()
    fig.savefig(os.path.join(IMG, "accuracy_exact.png"), dpi=110)
    plt.close(fig)

    jump = sparse_switch(rows)
    sparse_rows = [r for r in rows if jump and r["n"] <= jump[0]]
    dense_band = [r for r in rows if 20_000 <= r["n"] <= 10_000_000]
    worst_band = max(dense_band, key=lambda r: r["vorel"]["rms"]) if dense_band else None

    L = ["# Distinct-count accuracy\n",
         f"Generated by `python benchmarks/accuracy.py{' --quick' if args.quick else ''}` "
         f"in {elapsed / 60:.1f} minutes. Do not edit by hand.\n",
         f"Each point: n distinct ints (0..n-1) in one column, fed through `observe_dicts` in "
         f"batches of {FEED_BATCH:,}, into {args.reps} independent profilers up to 1,000,000 and "
         f"{args.reps_large} above (each profiler's sketch draws its own random hash key). "
         "Relative error = (estimated_cardinality - n) / n; *mean* shows bias, *RMS* the typical "
         "error. DataSketches HLL (lgK 14, HLL_8) is fed the same number of distinct values "
         "(a different range per repetition, its seed being fixed)"
         + (" up to 300,000 in quick mode" if args.quick else "") + ". "
         "The theoretical standard error of a 16,384-register HyperLogLog is "
         f"1.04/sqrt(16384) = {STD_ERR * 100:.3f}%.\n",
         "![relative error](img/accuracy.png)\n",
         "## Summary\n"]
    if worst_band:
        L.append(f"- RMS relative error from 20,000 to {dense_band[-1]['n']:,}: at most "
                 f"**{worst_band['vorel']['rms'] * 100:.3f}%** (at n = {worst_band['n']:,}); "
                 f"target 1.2%: **{'met' if worst_band['vorel']['rms'] <= 0.012 else 'not met'}**.")
    goal_rows = [r for r in exact_rows if r["n"] <= EXACT_GOAL_N]
    L.append(f"- Profilers reporting exactly the true count for n ≤ {EXACT_GOAL_N:,}: **{exact_frac * 100:.2f}%** "
             f"({len(goal_rows)} cardinalities × {exact_rows[0]['reps']} profilers); target 95%: "
             f"**{'met' if exact_frac >= 0.95 else 'not met'}**.")
    if jump:
        sp = max(r["vorel"]["rms"] for r in sparse_rows) if sparse_rows else 0
        L.append(f"- The sparse representation holds up to somewhere between n = {jump[0]:,} and "
                 f"{jump[1]:,} distinct values (the RMS error jumps there: the sketch turns dense once "
                 f"its sparse list would exceed 13,107 bytes). In the sparse range the RMS error is at "
                 f"most {sp * 100:.4f}%.")
    L.append("")
    L.append("## Points\n")
    hdr = "| n | profilers | vorel mean | vorel RMS | vorel max abs | exactly right |"
    sep = "|---|---|---|---|---|---|"
    if have_ds:
        hdr += " DataSketches mean | DataSketches RMS |"
        sep += "---|---|"
    L += [hdr, sep]
    for r in rows:
        v = r["vorel"]
        line = (f"| {r['n']:,} | {r['reps']} | {v['mean'] * 100:+.3f}% | {v['rms'] * 100:.3f}% | "
                f"{v['max_abs'] * 100:.3f}% | {r['exact_fraction'] * 100:.0f}% |")
        if have_ds:
            d = r.get("datasketches")
            line += (f" {d['mean'] * 100:+.3f}% | {d['rms'] * 100:.3f}% |" if d else " — | — |")
        L.append(line)
    L.append("")
    L.append("## Exact counts at small cardinalities\n")
    L.append(f"From n = 1 up to {EXACT_MAX:,}, past the point where the sketch turns dense (about "
             "5,500 distinct values); the exact-count goal covers n ≤ 2,000.\n")
    L.append("![exact fraction](img/accuracy_exact.png)\n")
    bad = [r for r in exact_rows if r["exact"] < r["reps"]]
    if bad:
        L.append("Cardinalities where some profiler was off (n: exactly right / profilers, mean "
                 "difference, worst miss):\n")
        L.append(", ".join(f"{r['n']:,}: {r['exact']}/{r['reps']} ({r['mean_off']:+.2f}, ±{r['max_off']})"
                           for r in bad) + "\n")
    else:
        L.append(f"Every profiler reported the exact count at every tested n ≤ {EXACT_MAX:,}.\n")
    with open(os.path.join(DOCS, "accuracy.md"), "w") as f:
        f.write("\n".join(L))
    with open(os.path.join(ROOT, "build", "accuracy-results.json"), "w") as f:
        json.dump({"rows": rows, "exact_rows": exact_rows, "exact_fraction": exact_frac}, f, indent=1)
    print(f"wrote {os.path.join(DOCS, 'accuracy.md')}")


if __name__ == "__main__":
    sys.exit(main())
