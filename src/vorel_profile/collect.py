"""Where the readers put what they read: the profilers of one run, the
columns in the order the input names them, and the rows counted.

CSV. A column with one field that is not a number is a text column for the
whole file (`text_columns`); the others are number columns. A CSV field is
observed as its value into `values` while its column may still be a number
column, else as text into `texts`. A column found to be text after some of
its fields went in as numbers needs all its fields as text again: a file is
then read a second time for those columns alone (`again`, into
`texts_again`). Standard input cannot be read twice, so there (`shadow`)
every field also goes into `texts` as it is read.

JSON. Values are observed once, into `values`, and a column that a record
lacks counts as a null in that record, as in a table.
"""

import json
import threading
from typing import Any, Dict, Iterable, List, Optional, Sequence, Set

from .errors import InputError

Column = Dict[str, Any]
Report = Dict[str, Column]


def empty_column() -> Column:
    return {"total_count": 0, "null_count": 0, "min_val": None, "max_val": None,
            "estimated_cardinality": 0}


class Collector:
    """The profile of one input being read (see the module's comment). Safe
    to feed from several threads: the profilers are, and the rest is
    changed under `lock`."""

    def __init__(self, vorel: Any, typed_text: bool, fill_missing: bool,
                 shadow: bool = False) -> None:
        self.values = vorel.Profiler()
        self.texts = vorel.Profiler() if typed_text else None
        self.texts_again = vorel.Profiler() if typed_text and not shadow else None
        self.shadow = shadow
        self.text_columns: Set[str] = set()
        self.numbers_seen: Set[str] = set()  # columns with fields observed as numbers
        self.again: Optional[Set[str]] = None  # during a second reading: its columns
        self.names: Dict[str, None] = {}
        self.rows = 0
        self.fill_missing = fill_missing
        self.lock = threading.Lock()

    def saw_numbers(self, names: Iterable[str]) -> None:
        names = [name for name in names if name not in self.numbers_seen]
        if names:
            with self.lock:
                self.numbers_seen.update(names)

    def to_read_again(self) -> Set[str]:
        """The text columns some of whose fields went in as numbers only."""
        if self.shadow:
            return set()
        return self.text_columns & self.numbers_seen

    def start_again(self, names: Set[str]) -> None:
        self.again = names

    def declare(self, names: Iterable[str]) -> None:
        """Columns met, in the order met."""
        missing = [name for name in names if name not in self.names]
        if missing:
            with self.lock:
                for name in missing:
                    self.names.setdefault(name, None)

    def found_text(self, names: Iterable[str]) -> None:
        names = [name for name in names if name not in self.text_columns]
        if names:
            with self.lock:
                self.text_columns.update(names)

    def add_rows(self, count: int) -> None:
        with self.lock:
            self.rows += count

    def report(self) -> Report:
        """The report, columns in the order the input named them, each from
        the profiler that holds its type. Empties the profilers."""
        values = json.loads(self.values.flush())
        texts = json.loads(self.texts.flush()) if self.texts is not None else {}
        if self.again and self.texts_again is not None:
            again = json.loads(self.texts_again.flush())
            texts.update((name, again.get(name, empty_column())) for name in self.again)
        names: List[str] = list(self.names)
        seen = set(names)
        names += [name for source in (values, texts) for name in source if name not in seen]
        report: Report = {}
        for name in names:
            if name in report:
                continue
            column = texts.get(name) if name in self.text_columns else values.get(name)
            if column is None:
                column = empty_column()
            if self.fill_missing and column["total_count"] < self.rows:
                column["null_count"] += self.rows - column["total_count"]
                column["total_count"] = self.rows
            # An estimate above the number of values is certainly too high
            # (a small upward bias of the sketch's sparse phase).
            present = column["total_count"] - column["null_count"]
            if column["estimated_cardinality"] > present:
                column["estimated_cardinality"] = present
            report[name] = column
        return report


def observe_records(profiler: Any, records: Sequence[Dict[str, Any]], where: str = "") -> None:
    """One batch of records into a profiler. A record the profiler refuses
    (a JSON name holding an unpaired surrogate escape cannot be UTF-8) fails
    the whole batch and is reported; `where` says where the batch is."""
    try:
        profiler.observe_dicts(records)
    except (TypeError, UnicodeEncodeError) as error:
        for record in records:
            for name in record:
                try:
                    name.encode("utf-8")
                except UnicodeEncodeError:
                    raise InputError("a column name is not valid Unicode: %s%s"
                                     % (ascii(name), where)) from None
        raise InputError("a record was refused: %s%s" % (error, where)) from None


def observe_table(profiler: Any, table: Any) -> None:
    """A pyarrow table or record batch into a profiler, through the Arrow C
    stream interface: the profiler reads the buffers without the
    interpreter lock."""
    profiler.observe_arrow(table)
