"""The vorel-profile command and helpers around the vorel module.

    vorel-profile FILE [--table] [--pretty] [--output FILE] ...
    python -m vorel_profile FILE ...

`main(argv)` runs the command and returns its exit status;
`profile_partition(records)` profiles one partition of a dataset and
`combine_reports(reports)` combines the partitions' reports.
Only the standard library and vorel are needed; with pyarrow installed (the
"arrow" extra) CSV and JSON lines are parsed by pyarrow in a few threads, and
Parquet can be read.
"""

from .cli import main
from .combine import combine_reports, profile_partition

__all__ = ["main", "combine_reports", "profile_partition"]
