"""The pure-Python readers: CSV through the csv module, JSON through the json
module, in batches of records for Profiler.observe_dicts. They need nothing
beyond the standard library; with pyarrow installed the columnar readers
(columnar.py) do the same work faster and give the same report.

Column types. A CSV column is a number column when every field of it that is
not a null marker reads as a number, in the whole file; otherwise every field
of it is text (how a Collector learns that at the end, see collect.py). A
number is written in
decimal, with an optional sign, fraction and exponent ("42", "-2.5", ".5",
"1e3"), or is one of the words inf, infinity and nan in any case; spaces and
tabs around it are allowed. In a number column a field written as an integer
is that integer exactly (also beyond 2**53), any other field a float.

The readers that profile() drives are at the end: PythonCsvReader,
PythonJsonLinesReader and JsonArrayReader.

The conversion runs a column at a time. Each column remembers the conversion
that last worked for it (int or float) and tries it first on the whole batch
at once through map(), which runs in C, plus a small dictionary of the fields
it has already converted; only a batch where that fails is converted field
by field. The memo changes only the order of the attempts, never the result.
"""

import csv
import functools
import json
import sys
from itertools import filterfalse, islice, repeat
from typing import (
    IO,
    Any,
    Callable,
    Dict,
    FrozenSet,
    Iterable,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

from .collect import Collector, observe_records
from .errors import InputError, json_error, not_csv

Record = Dict[str, Any]
Number = Union[int, float]

# pandas' default NA markers (read_csv's na_values), so that a file reads with
# the same nulls here as there. The empty field is one of them.
DEFAULT_NULL_VALUES = (
    "", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan",
    "1.#IND", "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a",
    "nan", "null",
)

# A field made only of these characters may be a decimal number; any other
# character (a letter, "_", a non-ASCII digit) makes it text, which is cheaper
# to learn with str.rstrip than by letting int() and float() fail, and keeps
# out what those accept beyond decimal notation ("1_000", Arabic-Indic digits,
# line breaks around the digits).
NUMBER_CHARS = "0123456789+-.eE \t"
_BLANKS = " \t"

# The words that read as numbers, in any case, after the blanks are removed.
NUMBER_WORDS = frozenset(sign + word for sign in ("", "+", "-")
                         for word in ("inf", "infinity", "nan"))

# Beyond 2**53 not every integer is a float: such a field is read with int()
# so that two large integers stay distinct.
_EXACT_FLOAT_LIMIT = 2.0 ** 53


class _NotNumber:
    """What a field that is not a number converts to."""

    def __repr__(self) -> str:
        return "NOT_NUMBER"


NOT_NUMBER: Any = _NotNumber()


def field_number(field: str) -> Any:
    """The number a CSV field stands for (int or float), or NOT_NUMBER.

    int() is tried before float(), so "5" is 5 and "-0" is 0 (not -0.0, which
    the distinct count tells apart from 0).
    """
    if field.rstrip(NUMBER_CHARS):
        word = field.strip(_BLANKS).lower()
        return float(word) if word in NUMBER_WORDS else NOT_NUMBER
    try:
        return int(field)
    except ValueError:
        pass
    try:
        return float(field)
    except ValueError:
        return NOT_NUMBER


def _float_first(field: str) -> Any:
    """field_number(field), trying float() first (for float columns)."""
    if field.rstrip(NUMBER_CHARS):
        return field_number(field)
    try:
        value = float(field)
    except ValueError:
        return NOT_NUMBER
    if value and -_EXACT_FLOAT_LIMIT < value < _EXACT_FLOAT_LIMIT:
        return value
    return field_number(field)


def _all_numbers(kind: Callable[[str], Number], fields: Sequence[str]) -> Optional[List[Any]]:
    """The fields converted by `kind` (int or float) when every one is a
    decimal number it converts exactly like field_number; else None."""
    try:
        values: List[Any] = list(map(kind, fields))
    except (ValueError, TypeError):
        return None
    # int() and float() accept more than decimal notation ("1_000", "\n5").
    if "".join(fields).rstrip(NUMBER_CHARS):
        return None
    if kind is float and values:
        if max(values) >= _EXACT_FLOAT_LIMIT or min(values) <= -_EXACT_FLOAT_LIMIT:
            return None
        # "-0" is the integer 0, not -0.0: zeros are read again, one by one.
        index = -1
        try:
            while True:
                index = values.index(0.0, index + 1)
                values[index] = field_number(fields[index])
        except ValueError:
            pass
    return values


class ColumnMemo:
    """What one column learnt from its earlier batches.

    `kind` is the conversion that last worked (int or float, or None before
    the first value). `values` maps fields seen before to their values (None
    for the null markers, NOT_NUMBER for text): a column with few distinct
    fields (a month, a code, a flag) is then converted by dict look-ups
    alone. It holds at most VALUES_LIMIT fields (plus one batch); a column
    that outgrows it and still misses stops using it.
    """

    __slots__ = ("kind", "values")
    VALUES_LIMIT = 4096

    def __init__(self, kind: Optional[Callable[[str], Number]] = None,
                 nulls: Iterable[str] = ()) -> None:
        self.kind = kind
        self.values: Optional[Dict[str, Any]] = dict.fromkeys(nulls)


def number_column(fields: Sequence[str], memo: ColumnMemo,
                  nulls: FrozenSet[str]) -> Optional[List[Any]]:
    """The values of one column of a batch when every field that is not a
    null marker is a number; else None (the column holds text).

    Nulls come back as None, in their fields' places or placed after the
    other values: a column's profile depends on the values it receives, not
    on which record carries which, so the order within a column does not
    matter.
    """
    known = memo.values
    if known is not None:
        try:
            values = list(map(known.__getitem__, fields))
        except KeyError:
            values = None
        if values is None and len(known) < ColumnMemo.VALUES_LIMIT:
            # Only the fields not seen before are converted; most of a
            # batch is usually known.
            new = set(fields).difference(known)
            if not nulls.isdisjoint(new):  # a memo made without the markers
                known.update(dict.fromkeys(nulls))
                new.difference_update(nulls)
            fresh = list(new)
            converted = _convert_column(fresh, memo, frozenset())
            known.update(zip(fresh, converted))
            values = list(map(known.__getitem__, fields))
        if values is not None:
            return None if NOT_NUMBER in values else values
        memo.values = None
    values = _convert_column(fields, memo, nulls)
    return None if NOT_NUMBER in values else values


@functools.lru_cache(maxsize=None)
def _has_number_markers(nulls: FrozenSet[str]) -> bool:
    """Whether a null marker could pass for a number ("-999", "0")."""
    return any(isinstance(m, str) and m and not m.rstrip(NUMBER_CHARS) for m in nulls)


def _convert_column(fields: Sequence[str], memo: ColumnMemo, nulls: FrozenSet[str]) -> List[Any]:
    """field_number of every field (None for the null markers)."""
    kind = memo.kind
    attempts: Tuple[Callable[[str], Number], ...] = (kind,) if kind is not None else (int, float)
    # First as if the batch had no null: most columns of most batches have
    # none, and the default markers are never decimal numbers.
    if not _has_number_markers(nulls) or nulls.isdisjoint(fields):
        for attempt in attempts:
            values = _all_numbers(attempt, fields)
            if values is not None:
                memo.kind = attempt
                return values
    present = list(filterfalse(nulls.__contains__, fields))
    missing = len(fields) - len(present)
    found: Optional[List[Any]] = None
    if not present:
        found = present
    elif missing:
        for attempt in attempts:
            found = _all_numbers(attempt, present)
            if found is not None:
                memo.kind = attempt
                break
    if found is None:
        found = list(map(_float_first if memo.kind is float else field_number, present))
        last = found[-1]
        if last is not NOT_NUMBER:
            memo.kind = type(last)
    if missing:
        found.extend(repeat(None, missing))
    return found


def records_of(names: Sequence[str], columns: Sequence[Sequence[Any]]) -> List[Record]:
    """Records (dicts) from equal-length columns of values.

    Copying a dict that already holds every name and then updating it avoids
    growing each new dict key by key, and map() keeps the loop in C."""
    template = dict.fromkeys(names)
    records = list(map(dict.copy, repeat(template, len(columns[0]) if columns else 0)))
    list(map(dict.update, records, map(zip, repeat(names), zip(*columns))))  # type: ignore[arg-type]
    return records


def unique_names(header: Sequence[str]) -> Tuple[List[str], List[Tuple[str, int, str]]]:
    """The header with repeated names made unique, and what was renamed.

    A repeated name gets ".1", ".2", ... (as pandas names them) so that no
    column's values are lost under another's name."""
    seen = set(header)
    counts: Dict[str, int] = {}
    names = []
    renamed = []
    for position, name in enumerate(header):
        if name not in counts:
            counts[name] = 0
            names.append(name)
            continue
        counts[name] += 1
        new = "%s.%d" % (name, counts[name])
        while new in seen:
            counts[name] += 1
            new = "%s.%d" % (name, counts[name])
        seen.add(new)
        names.append(new)
        renamed.append((name, position + 1, new))
    return names, renamed


def sniff_delimiter(line: str) -> str:
    """The delimiter of a CSV header line: the most frequent of , tab ; and |
    outside quotes; "," when none appears."""
    outside = line.split('"')[::2]
    best, best_count = ",", 0
    for candidate in (",", "\t", ";", "|"):
        count = sum(part.count(candidate) for part in outside)
        if count > best_count:
            best, best_count = candidate, count
    return best


def header_of(fields: Sequence[str], warn: Callable[[str], None]) -> List[str]:
    """The column names of a CSV header row, repeated names renamed with a
    warning."""
    header, renamed = unique_names(fields)
    if renamed:
        warn("repeated column names renamed: " + ", ".join(
            "%r (column %d) -> %r" % entry for entry in renamed))
    return header


def extra_name(position: int) -> str:
    """The column of the fields at 1-based `position` of rows longer than
    the header."""
    return "_extra_%d" % position


def ragged_names(header: Sequence[str], width: int) -> List[str]:
    """The columns of a row of `width` fields: the header's, then one
    "_extra_N" column for each field beyond it (a name that the header
    already holds gets "_" appended)."""
    names = list(header[:width])
    taken = set(header)
    for position in range(len(header) + 1, width + 1):
        name = extra_name(position)
        while name in taken:
            name += "_"
        taken.add(name)
        names.append(name)
    return names


class Ragged:
    """Rows whose number of fields is not the header's: counted for the
    warning, and grouped by their width. A short row's missing fields are
    nulls; a long row's fields beyond the header go to "_extra_N" columns,
    which hold only the long rows' fields."""

    def __init__(self) -> None:
        self.count = 0
        self.first_line: Optional[int] = None
        self.blank = 0  # blank lines skipped

    def note(self, count: int, first_line: Optional[int]) -> None:
        if count:
            self.count += count
            if first_line is not None and (self.first_line is None or first_line < self.first_line):
                self.first_line = first_line

    def warning(self, width: int) -> Optional[str]:
        if not self.count:
            return None
        return ("%d row%s did not have the header's %d field%s (the first on line %s): missing "
                "fields count as null, extra ones go to _extra_N columns"
                % (self.count, "" if self.count == 1 else "s", width, "" if width == 1 else "s",
                   self.first_line))


def pad_rows(rows: Sequence[Sequence[Optional[str]]], width: int) -> Dict[int, List[List[Optional[str]]]]:
    """Rows of other widths, grouped by width, short ones padded with None
    to the header's width."""
    groups: Dict[int, List[List[Optional[str]]]] = {}
    for row in rows:
        size = max(len(row), width)
        if len(row) < width:
            row = list(row) + [None] * (width - len(row))
        groups.setdefault(size, []).append(list(row))
    return groups


class CsvConverter:
    """Turns batches of CSV rows (lists of fields) into records for the two
    profilers of a Collector: the values of the columns that are numbers so
    far, and the text of every column. Keeps one memo per column across
    batches."""

    def __init__(self, header: Sequence[str], nulls: Iterable[str], infer: bool) -> None:
        self.header = list(header)
        self.nulls = frozenset(nulls)
        self.infer = infer
        self.memos: Dict[str, ColumnMemo] = {}

    def convert(self, names: Sequence[str], columns: Sequence[Sequence[Optional[str]]],
                text_columns: Iterable[str], shadow: bool,
                only: Optional[Iterable[str]] = None) -> "Converted":
        """The records of equal-length columns of fields named `names` (a
        None field is a missing one, a short row's: a null), for a
        Collector: the values of the columns that may be numbers, and the
        text of the columns known to be text (of every column when `shadow`
        holds). With `only`, the text of those columns alone."""
        nulls = self.nulls
        known_text = set(text_columns)
        keep = set(only) if only is not None else None
        found_text = []
        number_names: List[str] = []
        number_columns: List[List[Any]] = []
        text_names = []
        text_values = []
        for name, fields in zip(names, columns):
            if keep is not None and name not in keep:
                continue
            number = self.infer and keep is None and name not in known_text
            if number:
                present: Sequence[str] = [f for f in fields if f is not None] \
                    if None in fields else fields  # type: ignore[assignment]
                memo = self.memos.get(name)
                if memo is None:
                    memo = self.memos[name] = ColumnMemo(None, nulls)
                values = number_column(present, memo, nulls)
                if values is None:
                    found_text.append(name)
                    number = False
                else:
                    if len(values) < len(fields):
                        values.extend(repeat(None, len(fields) - len(values)))
                    number_names.append(name)
                    number_columns.append(values)
            if not number or shadow:
                text_names.append(name)
                text_values.append([None if f is None or f in nulls else f for f in fields])
        return Converted(records_of(number_names, number_columns) if number_names else [],
                         number_names,
                         records_of(text_names, text_values) if text_names else [],
                         found_text)


class Converted(NamedTuple):
    values: List[Record]  # the values of the columns that may be numbers
    number_names: List[str]
    texts: List[Record]  # the text of the others (of all, in shadow mode)
    found_text: List[str]  # columns found to hold text in this batch


def read_header(reader: "Iterator[List[str]]", warn: Callable[[str], None]) -> Optional[List[str]]:
    first = next(reader, None)
    while first == []:  # blank lines before the header
        first = next(reader, None)
    if first is None:
        return None
    return header_of(first, warn)


def csv_reader(lines: Iterable[str], delimiter: str) -> Any:
    """csv.reader without a limit on the size of a field."""
    csv.field_size_limit(sys.maxsize)
    return csv.reader(lines, delimiter=delimiter)


def csv_batches(reader: "Iterator[List[str]]", width: int, batch_size: int, first_line: int,
                ragged: Ragged) -> Iterator[Tuple[int, List[List[Optional[str]]]]]:
    """(width, rows) of each batch of rows: the rows of the header's width
    first, then the other rows grouped by width (short ones padded with None
    to the header's width). Blank lines are skipped; rows of other widths
    are counted in `ragged`. `first_line` is the line of the first line the
    reader read."""
    start = getattr(reader, "line_num", 0)
    while True:
        rows: List[List[Optional[str]]] = list(islice(reader, batch_size))  # type: ignore[arg-type]
        if not rows:
            return
        if set(map(len, rows)) != {width}:
            regular = [row for row in rows if len(row) == width]
            odd = [index for index, row in enumerate(rows) if len(row) != width and row]
            ragged.blank += len(rows) - len(regular) - len(odd)
            if odd:
                # The line of the first odd row: the lines of the rows before it.
                before = rows[:odd[0]]
                line = first_line + start + len(before) + sum(
                    f.count("\n") for row in before for f in row if f)
                ragged.note(len(odd), line)
            if regular:
                yield width, regular
            for size, group in sorted(pad_rows([rows[i] for i in odd], width).items()):
                yield size, group
        else:
            yield width, rows
        start = getattr(reader, "line_num", 0)


def rows_to_columns(rows: Sequence[Sequence[Optional[str]]]) -> List[Sequence[Optional[str]]]:
    return list(zip(*rows)) if rows else []


def parse_json_lines(lines: Sequence[str], first_line: int) -> Tuple[List[Any], int]:
    """The JSON values of lines (blank lines skipped), as a list, and the
    number of lines that held one. Raises InputError naming the line of the
    first invalid one.

    The lines are parsed as one JSON array ("[" line "," line ... "]"): one
    call instead of one per line, and the parser then gives every object of
    the batch the same key objects, which the profiler looks up faster. The
    array has as many items as there are lines exactly when every line holds
    one JSON value (a line break cannot occur inside a JSON string, and a
    bracket or comma out of place makes the text invalid or the count
    wrong); otherwise, blank lines included, the lines are read one by one.
    """
    try:
        values = json.loads("[" + ",".join(lines) + "]")
    except (ValueError, RecursionError):
        values = None
    if values is not None and len(values) == len(lines):
        return values, len(lines)
    values = []
    for offset, line in enumerate(lines):
        if not line.strip():
            continue
        try:
            # Without the line break, so that a column counts within the line.
            values.append(json.loads(line.rstrip("\r\n")))
        except (ValueError, RecursionError) as error:
            raise InputError(json_error(error, first_line + offset)) from None
    return values, len(values)


def compact_json(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _flatten_into(out: Record, name: str, value: Any) -> None:
    kind = type(value)
    if kind is dict:
        for key, item in value.items():
            _flatten_into(out, name + "." + key, item)
    elif kind is list:
        out[name] = compact_json(value)
    else:
        out[name] = value


def flatten(record: Record) -> Record:
    """A JSON object as one record: nested objects become dotted columns
    ("user.name"), as pandas.json_normalize names them, and a list is one
    value, its compact JSON text. A name met twice keeps the later value."""
    for value in record.values():
        if type(value) in (dict, list):
            break
    else:
        return record
    out: Record = {}
    for key, item in record.items():
        _flatten_into(out, key, item)
    return out


def json_objects(values: List[Any]) -> Tuple[List[Record], int]:
    """The objects among JSON values, flattened, and the number of values
    skipped because they are not objects."""
    objects = [flatten(v) for v in values if type(v) is dict]
    return objects, len(values) - len(objects)


class JsonLinesReader:
    """Batches of records from JSON lines: one value per line, blank lines
    skipped. Values other than objects are skipped and counted in
    `skipped`."""

    def __init__(self, lines: Iterator[str], batch_size: int) -> None:
        self.lines = lines
        self.batch_size = batch_size
        self.skipped = 0
        self.line_count = 0
        self.batch_start = 1

    def __iter__(self) -> Iterator[List[Record]]:
        while True:
            lines = list(islice(self.lines, self.batch_size))
            if not lines:
                return
            self.batch_start = self.line_count + 1
            values, _ = parse_json_lines(lines, self.batch_start)
            self.line_count += len(lines)
            objects, skipped = json_objects(values)
            self.skipped += skipped
            yield objects


def json_document_values(text: str) -> List[Any]:
    """The values of a JSON text holding one array of objects (or one
    object); the whole text is parsed at once."""
    if not text.strip():
        return []
    try:
        document = json.loads(text)
    except (ValueError, RecursionError) as error:
        raise InputError(json_error(error, getattr(error, "lineno", 1))) from None
    if isinstance(document, dict):
        return [document]
    if not isinstance(document, list):
        found = "a string" if isinstance(document, str) else \
            "null" if document is None else "true or false" if isinstance(document, bool) else "a number"
        raise InputError("the JSON text is neither an array of objects nor JSON lines (found %s)" % found)
    return document


def csv_error(error: csv.Error, line: int) -> InputError:
    return InputError(not_csv(line, str(error)))


class CsvSettings:
    def __init__(self, delimiter: Optional[str], encoding: str, nulls: Tuple[str, ...],
                 infer: bool, threads: int, warn: Callable[[str], None]) -> None:
        self.delimiter = delimiter
        self.encoding = encoding
        self.nulls = nulls
        self.infer = infer
        self.threads = threads
        self.warn = warn


# --- the readers that profile() drives ------------------------------------

class PythonCsvReader:
    """CSV through the csv module, in this process."""

    def __init__(self, source: Any, settings: CsvSettings, batch_size: int) -> None:
        self.source = source
        self.settings = settings
        self.batch_size = batch_size

    def feed(self, collector: Collector, tick: Callable[[], None]) -> None:
        settings = self.settings
        text = self.source.text(settings.encoding)
        first = text.readline()
        delimiter = settings.delimiter or sniff_delimiter(first)
        reader = csv_reader(_chain(first, text), delimiter)
        header = read_header(reader, settings.warn)
        if header is None:
            return
        feed_csv_rows(reader, header, settings, self.batch_size, collector, tick, 1)


def _chain(first: str, rest: IO[str]) -> Any:
    yield first
    yield from rest


def feed_csv_rows(reader: Any, header: List[str], settings: CsvSettings, batch_size: int,
                  collector: Collector, tick: Callable[[], None], first_line: int) -> None:
    """Every row of a csv reader into the collector (the header read)."""
    again = collector.again
    if again is None:
        collector.declare(header)
        if not settings.infer:
            collector.found_text(header)
    converter = CsvConverter(header, settings.nulls, settings.infer)
    ragged = Ragged()
    for size, rows in csv_batches(reader, len(header), batch_size, first_line, ragged):
        names = header if size == len(header) else ragged_names(header, size)
        observe_csv(converter, names, rows_to_columns(rows), len(rows), collector)
        tick()
    warning = ragged.warning(len(header))
    if warning and again is None:
        settings.warn(warning)


def observe_csv(converter: CsvConverter, names: Sequence[str], columns: Sequence[Sequence[Any]],
                rows: int, collector: Collector) -> None:
    """One batch of CSV fields into the collector."""
    again = collector.again
    if again is not None:
        converted = converter.convert(names, columns, (), False, only=again)
        if converted.texts:
            observe_records(collector.texts_again, converted.texts)
        return
    collector.declare(names)
    if not converter.infer:
        collector.found_text(names)
    converted = converter.convert(names, columns, collector.text_columns, collector.shadow)
    collector.found_text(converted.found_text)
    if converted.values:
        observe_records(collector.values, converted.values)
        collector.saw_numbers(converted.number_names)
    if converted.texts:
        observe_records(collector.texts, converted.texts)
    collector.add_rows(rows)


class PythonJsonLinesReader:
    """JSON lines through the json module, in this process."""

    def __init__(self, source: Any, encoding: str, batch_size: int,
                 warn: Callable[[str], None]) -> None:
        self.source = source
        self.encoding = encoding
        self.batch_size = batch_size
        self.warn = warn

    def feed(self, collector: Collector, tick: Callable[[], None]) -> None:
        reader = JsonLinesReader(self.source.text(self.encoding), self.batch_size)
        for batch in reader:
            for record in batch:
                collector.declare(record)
            observe_records(collector.values, batch,
                            " (in lines %d-%d)" % (reader.batch_start, reader.line_count))
            collector.add_rows(len(batch))
            tick()
        if reader.skipped:
            self.warn("skipped %d JSON values that are not objects" % reader.skipped)


class JsonArrayReader:
    """A JSON text holding an array of objects (or one object), parsed whole."""

    def __init__(self, source: Any, encoding: str, batch_size: int,
                 warn: Callable[[str], None]) -> None:
        self.source = source
        self.encoding = encoding
        self.batch_size = batch_size
        self.warn = warn
        self.total: Optional[int] = None

    def feed(self, collector: Collector, tick: Callable[[], None]) -> None:
        values = json_document_values(self.source.text(self.encoding).read())
        self.total = len(values)
        skipped = 0
        for start in range(0, len(values), self.batch_size):
            objects, others = json_objects(values[start:start + self.batch_size])
            skipped += others
            for record in objects:
                collector.declare(record)
            observe_records(collector.values, objects)
            collector.add_rows(len(objects))
            tick()
        if skipped:
            self.warn("skipped %d JSON values that are not objects" % skipped)
