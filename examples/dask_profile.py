"""Profile a partitioned dataset with Dask: one Profiler per partition, then
one report, distinct counts included.

    python examples/dask_profile.py 'data/part-*.jsonl' [--scheduler sync|threads|processes]
    python examples/dask_profile.py 'data/part-*.csv' --dataframe
    python examples/dask_profile.py 'data/part-*.jsonl' --bounds

Every partition is profiled on its own by a Profiler made with one hash key
(Profiler.with_hash_key) and handed back as its profile state
(flush_state). The states are merged in partition order into one profiler
under the same key (vorel_profile.combine_states), whose report is exactly
what one profiler fed every partition in order would report: counts, nulls,
min, max and the estimated distinct count (docs/state-format.md).

Two kinds of collection:
- a dask.bag of records (dicts, here one JSON object per line): each
  partition's records go through observe_dicts (profile_partition_state);
- a dask.dataframe (here read from CSV files): each partition, a pandas
  DataFrame, goes through observe_arrow as an Arrow table, without turning
  its rows into dicts.

The key is drawn at random for each run (os.urandom): it only has to be
shared by the partitions that are merged, and kept from anyone who could
feed the profilers values made to collide. Keep it if states of this run are
to be merged with others later.

--bounds does it the older way, for comparison: every partition flushes its
JSON report and combine_reports combines them, exactly for counts, nulls and
extremes, but only as bounds (estimated_cardinality_lower and _upper) for
the distinct count, which a report cannot merge.

Runs on Dask's local schedulers (no cluster): "sync" runs the partitions one
after another in this thread, "threads" on a thread pool, "processes" in
worker processes (the states are plain bytes, so they travel between
processes as they would between machines).
"""

import argparse
import json
import os
import sys

import dask
import dask.bag as db

from vorel_profile import combine_reports, combine_states, profile_partition, profile_partition_state


def profile_bag(bag, key=None, scheduler="sync"):
    """The report of a dask.bag of records (dicts): each column name mapped
    to total_count, null_count, min_val, max_val, estimated_cardinality, as
    one Profiler made with `key` (16 bytes; drawn at random when None) fed
    every partition in order reports it."""
    key = os.urandom(16) if key is None else key
    states = bag.map_partitions(profile_partition_state, key).compute(scheduler=scheduler)
    return combine_states(states, key)


def profile_bag_bounds(bag, scheduler="sync"):
    """The older way: the partitions' reports combined by combine_reports,
    with bounds for the distinct count."""
    reports = bag.map_partitions(profile_partition).compute(scheduler=scheduler)
    return combine_reports(reports)


def frame_partition_state(frame, key):
    """The profile state of one partition of a dask.dataframe (a pandas
    DataFrame), observed as an Arrow table. The index is not a column."""
    import pyarrow as pa

    import vorel

    profiler = vorel.Profiler.with_hash_key(key)
    profiler.observe_arrow(pa.Table.from_pandas(frame, preserve_index=False))
    return profiler.flush_state()


def profile_dataframe(frame, key=None, scheduler="sync"):
    """The report of a dask.dataframe, as profile_bag gives it for a bag:
    what one Profiler made with `key` reports after observe_arrow of every
    partition in order."""
    key = os.urandom(16) if key is None else key
    tasks = [dask.delayed(frame_partition_state)(part, key) for part in frame.to_delayed()]
    states = dask.compute(*tasks, scheduler=scheduler)
    return combine_states(states, key)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Profile files as a Dask collection, one partition per file.")
    parser.add_argument("paths", nargs="+", help="files or glob patterns: JSON lines, or CSV with --dataframe")
    parser.add_argument("--scheduler", choices=["sync", "threads", "processes"], default="sync")
    parser.add_argument("--dataframe", action="store_true",
                        help="read CSV files as a dask.dataframe and profile it through observe_arrow")
    parser.add_argument("--bounds", action="store_true",
                        help="combine reports instead of states: bounds for the distinct count")
    args = parser.parse_args(argv)
    if args.dataframe:
        import dask.dataframe as dd

        if args.bounds:
            parser.error("--bounds goes with a bag of records, not --dataframe")
        result = profile_dataframe(dd.read_csv(args.paths, blocksize=None), scheduler=args.scheduler)
    else:
        bag = db.read_text(args.paths).map(json.loads).filter(lambda value: isinstance(value, dict))
        if args.bounds:
            result = profile_bag_bounds(bag, args.scheduler)
        else:
            result = profile_bag(bag, scheduler=args.scheduler)
    print(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
