"""The contenders: every one turns the same records into the same figures.

A contender is a function ``job(batches, records)`` that does the whole timed
job and returns whatever its library produced; ``figures(name, raw)`` turns
that (outside the timing) into ``{column: Figures}`` for the cross-check.
Streaming contenders take the records as batches of 10,000; the frame
libraries (pandas, polars, whylogs) take the whole list at once, which is
their natural (and fastest) use.

Conventions shared with vorel: ``None``, NaN and anything that is neither an
int, a float nor a str are nulls; ints and floats feed min/max; ints, floats
and strs feed the distinct count.
"""

from __future__ import annotations

import json
import math
import os
import time
from dataclasses import dataclass, field

os.environ.setdefault("WHYLOGS_NO_ANALYTICS", "True")

INF = math.inf


@dataclass
class Figures:
    total: int | None
    nulls: int | None
    min: float | None
    max: float | None
    distinct: float | None
    notes: list[str] = field(default_factory=list)


# Side channel: the last flush time of vorel, in seconds.
LAST_FLUSH = {"vorel": 0.0}


# --- vorel -----------------------------------------------------------------

def job_vorel(batches, records):
    import vorel

    p = vorel.Profiler()
    observe = p.observe_dicts
    for b in batches:
        observe(b)
    t0 = time.perf_counter()
    text = p.flush()
    LAST_FLUSH["vorel"] = time.perf_counter() - t0
    return text


def figures_vorel(text):
    out = {}
    for col, r in json.loads(text).items():
        out[col] = Figures(r["total_count"], r["null_count"], r["min_val"], r["max_val"],
                           r["estimated_cardinality"])
    return out


# --- the floor (no figures: it only reads the objects) ----------------------

def job_floor_walk(batches, records):
    import vorel_floor

    walk = vorel_floor.walk
    n = 0
    for b in batches:
        n += walk(b)
    return n


def job_floor_convert(batches, records):
    import vorel_floor

    conv = vorel_floor.convert
    n = 0
    for b in batches:
        n += conv(b)
    return n


# --- pure Python: dicts and sets, exact distinct ---------------------------

def job_python(batches, records):
    stats = {}
    for b in batches:
        for rec in b:
            for k, v in rec.items():
                s = stats.get(k)
                if s is None:
                    s = stats[k] = [0, 0, INF, -INF, 0, set()]
                s[0] += 1
                t = type(v)
                if t is int or t is float:
                    if v != v:  # NaN
                        s[1] += 1
                        continue
                    if t is int and not (-9223372036854775808 <= v <= 9223372036854775807):
                        v = float(v)
                    if v < s[2]:
                        s[2] = v
                    if v > s[3]:
                        s[3] = v
                    s[4] += 1
                    s[5].add(v)  # 5 and 5.0 are one element of a set
                elif t is str:
                    s[5].add(v)
                else:
                    s[1] += 1
    return {k: (s[0], s[1], s[2], s[3], s[4], len(s[5])) for k, s in stats.items()}


def figures_python(raw):
    out = {}
    for k, (total, nulls, mn, mx, nnum, distinct) in raw.items():
        out[k] = Figures(total, nulls, float(mn) if nnum else None, float(mx) if nnum else None, distinct)
    return out


# --- Apache DataSketches: one HLL (lgK 14, HLL_8) per column, Python counters

def job_datasketches(batches, records):
    from datasketches import hll_sketch, tgt_hll_type

    hll8 = tgt_hll_type.HLL_8
    stats = {}
    for b in batches:
        for rec in b:
            for k, v in rec.items():
                s = stats.get(k)
                if s is None:
                    s = stats[k] = [0, 0, INF, -INF, 0, hll_sketch(14, hll8)]
                s[0] += 1
                t = type(v)
                if t is int or t is float:
                    if v != v:
                        s[1] += 1
                        continue
                    if v < s[2]:
                        s[2] = v
                    if v > s[3]:
                        s[3] = v
                    s[4] += 1
                    s[5].update(v)
                elif t is str:
                    s[5].update(v)
                else:
                    s[1] += 1
    return {k: (s[0], s[1], s[2], s[3], s[4], s[5].get_estimate()) for k, s in stats.items()}


def figures_datasketches(raw):
    out = figures_python(raw)
    return out


# --- pandas ----------------------------------------------------------------

def job_pandas(batches, records):
    import pandas as pd

    df = pd.DataFrame.from_records(records)
    n = len(df)
    count = df.count()
    nulls = df.isna().sum()
    nunique = df.nunique()
    mins, maxs, notes = {}, {}, {}
    for c in df.columns:
        col = df[c]
        if pd.api.types.is_numeric_dtype(col):
            mins[c], maxs[c] = col.min(), col.max()
            continue
        try:
            mn, mx = col.min(), col.max()
        except TypeError:
            mins[c] = maxs[c] = None
            notes[c] = "mixed types: min/max raise TypeError"
            continue
        if isinstance(mn, (int, float)) and not isinstance(mn, bool):
            mins[c], maxs[c] = mn, mx
        else:
            mins[c] = maxs[c] = None
    return n, count.to_dict(), nulls.to_dict(), mins, maxs, nunique.to_dict(), notes


def figures_pandas(raw):
    n, count, nulls, mins, maxs, nunique, notes = raw
    out = {}
    for c in count:
        f = Figures(n, int(nulls[c]), _num(mins[c]), _num(maxs[c]), int(nunique[c]))
        if c in notes:
            f.notes.append(notes[c])
        out[c] = f
    return out


# --- polars ----------------------------------------------------------------

def job_polars(batches, records):
    import polars as pl

    # Whole-list schema inference (sparse keys appear late); strict=False so a
    # mixed column loads at all (polars then makes it String).
    df = pl.from_dicts(records, infer_schema_length=None, strict=False)
    exprs = []
    kinds = {}
    for name, dtype in df.schema.items():
        c = pl.col(name)
        if dtype.is_float():
            kinds[name] = "float"
            exprs += [
                c.null_count().alias(f"{name}\0nulls"),
                c.is_nan().sum().alias(f"{name}\0nans"),
                c.min().alias(f"{name}\0min"),
                c.max().alias(f"{name}\0max"),
                c.drop_nulls().drop_nans().approx_n_unique().alias(f"{name}\0distinct"),
            ]
        elif dtype.is_numeric():
            kinds[name] = "int"
            exprs += [
                c.null_count().alias(f"{name}\0nulls"),
                c.min().alias(f"{name}\0min"),
                c.max().alias(f"{name}\0max"),
                c.drop_nulls().approx_n_unique().alias(f"{name}\0distinct"),
            ]
        else:
            kinds[name] = str(dtype)
            exprs += [
                c.null_count().alias(f"{name}\0nulls"),
                c.drop_nulls().approx_n_unique().alias(f"{name}\0distinct"),
            ]
    row = df.select(exprs).row(0, named=True)
    return df.height, kinds, row


def figures_polars(raw):
    n, kinds, row = raw
    out = {}
    for name, kind in kinds.items():
        nulls = row[f"{name}\0nulls"] + (row.get(f"{name}\0nans") or 0)
        mn = row.get(f"{name}\0min")
        mx = row.get(f"{name}\0max")
        out[name] = Figures(n, int(nulls), _num(mn), _num(mx), row[f"{name}\0distinct"])
        if kind not in ("float", "int"):
            out[name].notes.append(f"loaded as {kind}")
    return out


# --- whylogs ---------------------------------------------------------------

def job_whylogs(batches, records):
    import pandas as pd
    import whylogs as why

    df = pd.DataFrame.from_records(records)
    view = why.log(df).view()
    return len(df), view.to_pandas()


def figures_whylogs(raw):
    n, summary = raw
    out = {}
    for name, r in summary.iterrows():
        nulls = int(r.get("counts/null", 0) or 0)
        mn, mx = r.get("distribution/min"), r.get("distribution/max")
        f = Figures(int(r["counts/n"]), nulls, _num(mn), _num(mx), float(r["cardinality/est"]))
        if int(r.get("types/string", 0) or 0) and (int(r.get("types/integral", 0) or 0)
                                                   or int(r.get("types/fractional", 0) or 0)):
            f.notes.append("mixed column: profiled as strings and numbers")
        out[name] = f
    return out


def _num(v):
    if v is None:
        return None
    try:
        f = float(v)
    except (TypeError, ValueError):
        return None
    return None if math.isnan(f) else f


CONTENDERS = {
    "vorel": (job_vorel, figures_vorel),
    "floor-walk": (job_floor_walk, None),
    "floor-convert": (job_floor_convert, None),
    "python": (job_python, figures_python),
    "datasketches": (job_datasketches, figures_datasketches),
    "pandas": (job_pandas, figures_pandas),
    "polars": (job_polars, figures_polars),
    "whylogs": (job_whylogs, figures_whylogs),
}

# What each contender imports; loaded before a memory baseline is taken.
MODULES = {
    "vorel": ("vorel",),
    "floor-walk": ("vorel_floor",),
    "floor-convert": ("vorel_floor",),
    "datasketches": ("datasketches",),
    "pandas": ("pandas",),
    "polars": ("polars",),
    "whylogs": ("pandas", "whylogs"),
}

PEERS = ("python", "datasketches", "pandas", "polars", "whylogs")


def available(name: str) -> str | None:
    """None when the contender can run here, else the reason it cannot."""
    mod = {
        "vorel": "vorel",
        "floor-walk": "vorel_floor",
        "floor-convert": "vorel_floor",
        "datasketches": "datasketches",
        "pandas": "pandas",
        "polars": "polars",
        "whylogs": "whylogs",
    }.get(name)
    if mod is None:
        return None
    try:
        __import__(mod)
    except Exception as e:  # noqa: BLE001 - any import failure means "not here"
        return f"cannot import {mod}: {type(e).__name__}: {e}"[:200]
    return None
