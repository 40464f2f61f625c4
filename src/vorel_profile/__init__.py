"""The vorel-profile command and helpers around the vorel module.

    vorel-profile FILE [--table] [--pretty] [--output FILE] ...
    python -m vorel_profile FILE ...

`main(argv)` runs the command and returns its exit status;
`profile_partition(records)` profiles one partition of a dataset and
`combine_reports(reports)` combines the partitions' reports;
`profile_partition_state(records, key)` and `combine_states(states, key)` do
the same through profile states, distinct counts included.
Only the standard library and vorel are needed; with pyarrow installed (the
"arrow" extra) CSV and JSON lines are parsed by pyarrow in a few threads, and
Parquet can be read.
"""

from .cli import main
from .combine import combine_reports, combine_states, profile_partition, profile_partition_state

__all__ = ["main", "combine_reports", "combine_states", "profile_partition", "profile_partition_state"]
