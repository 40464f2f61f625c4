"""Combining the reports of a dataset's partitions into one.

Every partition is profiled by its own Profiler and flushed; the reports, not
the profilers, are combined. Counts, nulls and extremes combine exactly. A
distinct count does not: two partitions may share values or not, and a
report does not carry the sketch behind its estimate. So the combined column
gives the bounds the partition estimates allow instead of one number:

    estimated_cardinality_lower   the largest partition estimate
    estimated_cardinality_upper   the sum of the partition estimates, or the
                                  column's non-null count when that is smaller

Each bound carries the estimates' own error (about 1%; see the README), and
the lower bound is capped at the upper one.

For a true distinct count, profile each partition under one hash key and
keep its profile state instead of its report (profile_partition_state): the
states carry the sketches, and combine_states merges them into exactly the
report of one profiler fed every partition (docs/state-format.md).
"""

import json
from typing import Any, Dict, Iterable, List, Union


def _feed(profiler: Any, records: Iterable[Dict[str, Any]], batch_size: int) -> None:
    """Feeds `records` to `profiler` in batches of `batch_size`."""
    batch: List[Dict[str, Any]] = []
    for record in records:
        batch.append(record)
        if len(batch) >= batch_size:
            profiler.observe_dicts(batch)
            batch = []
    if batch:
        profiler.observe_dicts(batch)


def profile_partition(records: Iterable[Dict[str, Any]], batch_size: int = 1000) -> List[str]:
    """Profiles one partition: its records (an iterable of dicts) go through
    one Profiler in batches, and the result is a list holding the one report
    (a JSON text), the shape that Dask's map_partitions and Spark's
    mapPartitions expect from a function of a partition."""
    import vorel

    profiler = vorel.Profiler()
    _feed(profiler, records, batch_size)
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


def profile_partition_state(records: Iterable[Dict[str, Any]], key: bytes,
                            batch_size: int = 1000) -> List[bytes]:
    """Profiles one partition as profile_partition does, by a Profiler made
    with the hash key `key` (16 bytes, see Profiler.with_hash_key), and
    returns a list holding its profile state (bytes) instead of its report:
    the input of combine_states."""
    import vorel

    profiler = vorel.Profiler.with_hash_key(key)
    _feed(profiler, records, batch_size)
    return [profiler.flush_state()]


def combine_states(states: Iterable[Union[bytes, List[bytes]]], key: bytes) -> Dict[str, Dict[str, Any]]:
    """One report from the profile states of several partitions.

    `states` holds what Profiler.flush_state() returned for each partition
    (or lists of them, as map_partitions gives them back), every one made
    under the hash key `key`. They are merged, in the order given, into one
    Profiler made with `key`, and its report is returned parsed: each column
    name mapped to total_count, null_count, min_val, max_val and
    estimated_cardinality, exactly as one profiler under that key fed every
    partition in that order would report them, the distinct count included.
    In another order only which of 0.0 and -0.0 an extreme keeps can differ.
    A state made under another key, or damaged, raises ValueError
    (Profiler.merge_state).
    """
    import vorel

    profiler = vorel.Profiler.with_hash_key(key)
    for state in states:
        for one in [state] if isinstance(state, bytes) else state:
            profiler.merge_state(one)
    result: Dict[str, Dict[str, Any]] = json.loads(profiler.flush())
    return result
