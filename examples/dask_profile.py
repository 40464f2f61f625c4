"""Profile a partitioned dataset with Dask: one Profiler per partition, then
one combined report.

    python examples/dask_profile.py 'data/part-*.jsonl' [--scheduler sync|threads]

Each partition of a dask.bag is profiled on its own (vorel_profile's
profile_partition) and the partitions' reports are combined by a pure
function (combine_reports). Counts, nulls, min and max combine exactly. The
distinct count cannot: a profile leaves its profiler only as a report, never
as a sketch that could be merged, so the combined column gives the bounds the
partition estimates allow, estimated_cardinality_lower (the largest partition
estimate) and estimated_cardinality_upper (the sum of the estimates, or the
non-null count when smaller).

Runs on Dask's local schedulers (no cluster): "sync" runs the partitions one
after another in this thread, "threads" on a thread pool (vorel holds the
interpreter lock while it works, so threads overlap only the reading).
"""

import argparse
import json
import sys

import dask.bag as db

from vorel_profile import combine_reports, profile_partition


def profile_bag(bag, scheduler="sync"):
    """The combined report of a dask.bag of records (dicts)."""
    reports = bag.map_partitions(profile_partition).compute(scheduler=scheduler)
    return combine_reports(reports)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Profile JSON lines files as a Dask bag.")
    parser.add_argument("paths", nargs="+", help="JSON lines files or glob patterns; one partition per file")
    parser.add_argument("--scheduler", choices=["sync", "threads"], default="sync")
    args = parser.parse_args(argv)
    bag = db.read_text(args.paths).map(json.loads).filter(lambda value: isinstance(value, dict))
    print(json.dumps(profile_bag(bag, args.scheduler), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
