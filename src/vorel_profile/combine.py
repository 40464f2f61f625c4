"""Combining the reports of a dataset's partitions into one.

Every partition is profiled by its own Profiler and flushed; the reports, not
the profilers, are combined. Counts, nulls and extremes combine exactly. A
distinct count does not: two partitions may share values or not, and the
sketch behind each estimate is never exported or merged (a profile leaves the
profiler only as its report). So the combined column gives the bounds the
partition estimates allow instead of one number:

    estimated_cardinality_lower   the largest partition estimate
    estimated_cardinality_upper   the sum of the partition estimates, or the
                                  column's non-null count when that is smaller

Each bound carries the estimates' own error (about 1%; see the README), and
the lower bound is capped at the upper one.
"""

import json
from typing import Any, Dict, Iterable, List, Union


def profile_partition(records: Iterable[Dict[str, Any]], batch_size: int = 1000) -> List[str]:
    """Profiles one partition: its records (an iterable of dicts) go through
    one Profiler in batches, and the result is a list holding the one report
    (a JSON text), the shape that Dask's map_partitions and Spark's
    mapPartitions expect from a function of a partition."""
    import vorel

    profiler = vorel.Profiler()
    batch: List[Dict[str, Any]] = []
    for record in records:
        batch.append(record)
        if len(batch) >= batch_size:
            profiler.observe_dicts(batch)
            batch = []
    if batch:
        profiler.observe_dicts(batch)
    return [profiler.flush()]


def combine_reports(
        reports: Iterable[Union[str, bytes, bytearray, Dict[str, Dict[str, Any]]]],
) -> Dict[str, Dict[str, Any]]:
    """One report from the reports of several partitions.

    `reports` is an iterable of reports, each a JSON text as Profiler.flush()
    returns it or the dict it parses to. Returns a dict mapping each column
    name to total_count, null_count, min_val, max_val,
    estimated_cardinality_lower and estimated_cardinality_upper. A pure
    function: the result depends only on the reports, in any order.
    """
    combined: Dict[str, Dict[str, Any]] = {}
    estimates_sum: Dict[str, int] = {}
    for given in reports:
        report: Dict[str, Dict[str, Any]] = (
            json.loads(given) if isinstance(given, (str, bytes, bytearray)) else given)
        for name, column in report.items():
            into = combined.get(name)
            if into is None:
                into = combined[name] = {
                    "total_count": 0, "null_count": 0, "min_val": None, "max_val": None,
                    "estimated_cardinality_lower": 0, "estimated_cardinality_upper": 0,
                }
                estimates_sum[name] = 0
            into["total_count"] += column["total_count"]
            into["null_count"] += column["null_count"]
            low, high = column["min_val"], column["max_val"]
            if low is not None and (into["min_val"] is None or low < into["min_val"]):
                into["min_val"] = low
            if high is not None and (into["max_val"] is None or high > into["max_val"]):
                into["max_val"] = high
            estimate = column["estimated_cardinality"]
            estimates_sum[name] += estimate
            if estimate > into["estimated_cardinality_lower"]:
                into["estimated_cardinality_lower"] = estimate
    for name, into in combined.items():
        upper = min(estimates_sum[name], into["total_count"] - into["null_count"])
        into["estimated_cardinality_upper"] = upper
        into["estimated_cardinality_lower"] = min(into["estimated_cardinality_lower"], upper)
    return combined
