"""Profile a Spark DataFrame: one Profiler per partition, then one report,
distinct counts included.

    python examples/spark_profile.py data.parquet [--rows] [--master local[4]]

Every partition is profiled on its executor by a Profiler made with one hash
key (Profiler.with_hash_key) and comes back to the driver as its profile
state (flush_state, a few bytes to about 12 KB per column). The driver merges
the states in partition order (vorel_profile.combine_states) into the report
one profiler fed every partition would give: counts, nulls, min, max and the
estimated distinct count (docs/state-format.md).

Two routes:
- DataFrame.mapInArrow (the default): each partition arrives as Arrow record
  batches, which observe_arrow reads as they are, without making a Python
  object per value;
- RDD.mapPartitions (--rows): each partition's Rows become dicts for
  observe_dicts (vorel_profile.profile_partition_state), for a Spark without
  mapInArrow (before 3.3) or data that is already an RDD of dicts.

The key is drawn at random for each run and travels to the executors inside
the task, as any value the function closes over; keep it if states of this
run are to be merged with others later. The executors need vorel installed
(and pyarrow, for mapInArrow); in local mode they run the driver's Python.
"""

import argparse
import json
import os
import sys

from vorel_profile import combine_states, profile_partition_state


def profile_with_arrow(frame, key=None):
    """The report of a Spark DataFrame, each partition through observe_arrow."""
    key = os.urandom(16) if key is None else key

    def profile_batches(batches):
        import pyarrow as pa

        import vorel

        profiler = vorel.Profiler.with_hash_key(key)
        for batch in batches:
            profiler.observe_arrow(batch)
        state = pa.array([profiler.flush_state()], type=pa.binary())
        yield pa.RecordBatch.from_arrays([state], names=["state"])

    rows = frame.mapInArrow(profile_batches, "state binary").collect()
    return combine_states([row.state for row in rows], key)


def profile_with_rows(frame, key=None):
    """The same report, each partition's Rows as dicts through observe_dicts."""
    key = os.urandom(16) if key is None else key
    states = frame.rdd.mapPartitions(
        lambda rows: profile_partition_state((row.asDict() for row in rows), key)).collect()
    return combine_states(states, key)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Profile a file as a Spark DataFrame.")
    parser.add_argument("path", help="a Parquet file or folder, or CSV / JSON lines with --format")
    parser.add_argument("--format", choices=["parquet", "csv", "json"], default="parquet")
    parser.add_argument("--rows", action="store_true", help="RDD.mapPartitions and dicts instead of mapInArrow")
    parser.add_argument("--master", default="local[*]")
    args = parser.parse_args(argv)

    from pyspark.sql import SparkSession

    # In local mode the Python workers must be this Python.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = SparkSession.builder.master(args.master).appName("vorel profile").getOrCreate()
    try:
        reader = spark.read.option("header", True).option("inferSchema", True)
        frame = reader.format(args.format).load(args.path)
        result = profile_with_rows(frame) if args.rows else profile_with_arrow(frame)
    finally:
        spark.stop()
    print(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
