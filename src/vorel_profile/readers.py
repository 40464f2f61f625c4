"""Records from CSV, JSON lines, JSON arrays and Parquet, in batches of dicts
ready for Profiler.observe_dicts.

Each reader is a generator of batches (lists of records). Problems with the
input raise InputError with one line that says where.

CSV fields become numbers without a regular expression. Each column remembers
the conversion that last worked for it (int, float or text) and tries it
first on the whole batch at once through map(), which runs in C; only a batch
where that fails is converted field by field. The memo changes only the order
of the attempts, never the result: a field's value depends on the field alone.
"""

import csv
import functools
import json
from itertools import filterfalse, islice, repeat

from .sources import InputError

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
# out what those accept beyond decimal notation ("1_000", Arabic-Indic digits).
NUMBER_CHARS = "0123456789+-.eE \t"

# The words that float() reads as infinities and NaN, in the spellings taken
# as numbers; "nAn" and other mixed cases stay text. (NaN is a null to the
# profiler, like the null markers.)
NUMBER_WORDS = frozenset(
    sign + word
    for sign in ("", "+", "-")
    for base in ("inf", "infinity", "nan")
    for word in (base, base.upper(), base.capitalize(), "NaN" if base == "nan" else base)
)

# Beyond 2**53 not every integer is a float: such a field is read with int()
# so that two large integers stay distinct.
_EXACT_FLOAT_LIMIT = 2.0 ** 53


def field_value(field):
    """The value a CSV field stands for: int, float or the text itself.

    int() is tried before float(), so "5" is 5 and "-0" is 0 (not -0.0, which
    the distinct count tells apart from 0).
    """
    if field.rstrip(NUMBER_CHARS):
        return float(field) if field in NUMBER_WORDS else field
    try:
        return int(field)
    except ValueError:
        pass
    try:
        return float(field)
    except ValueError:
        return field


def _float_first(field):
    """field_value(field), trying float() first (for float columns)."""
    if field.rstrip(NUMBER_CHARS):
        return float(field) if field in NUMBER_WORDS else field
    try:
        value = float(field)
    except ValueError:
        return field
    if value and -_EXACT_FLOAT_LIMIT < value < _EXACT_FLOAT_LIMIT:
        return value
    return field_value(field)


def _all_numbers(kind, fields):
    """The fields converted by `kind` (int or float) when every one is a
    decimal number it converts exactly like field_value; else None."""
    try:
        values = list(map(kind, fields))
    except (ValueError, TypeError):  # TypeError: None from pyarrow for a null
        return None
    # int() and float() accept more than decimal notation ("1_000", " 5").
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
                values[index] = field_value(fields[index])
        except ValueError:
            pass
    return values


def _all_text(fields):
    """True when none of the fields could be a number."""
    return all(map(str.rstrip, fields, repeat(NUMBER_CHARS))) and NUMBER_WORDS.isdisjoint(fields)


class ColumnMemo:
    """What one column learnt from its earlier batches.

    `kind` is the conversion that last worked (int, float, str, or None
    before the first value). `values` maps fields seen before to their
    values (None for the null markers): a column with few distinct fields
    (a month, a code, a flag) is then converted by dict look-ups alone. It
    holds at most VALUES_LIMIT fields (plus one batch); a column that
    outgrows it and still misses stops using it.
    """

    __slots__ = ("kind", "values")
    VALUES_LIMIT = 4096

    def __init__(self, kind=None, nulls=()):
        self.kind = kind
        self.values = dict.fromkeys(nulls)


def _one_by_one(fields, memo):
    """field_value of every field, in the order the memo suggests."""
    values = list(map(_float_first if memo.kind is float else field_value, fields))
    memo.kind = type(values[-1])
    return values


def convert_column(fields, memo, nulls):
    """The values of one column of a batch, converted with the column's memo
    (a ColumnMemo, updated).

    `fields` is a sequence of str and `nulls` a frozenset of null markers.
    Nulls come back as None, in their fields' places or placed after the
    other values: a column's profile depends on the values it receives, not
    on which record carries which, so the order within a column does not
    matter.
    """
    known = memo.values
    if known is not None:
        try:
            return list(map(known.__getitem__, fields))
        except KeyError:
            pass
        if len(known) < ColumnMemo.VALUES_LIMIT:
            # Only the fields not seen before are converted; most of a
            # batch is usually known.
            new = set(fields).difference(known)
            if not nulls.isdisjoint(new):  # a memo made without the markers
                known.update(dict.fromkeys(nulls))
                new.difference_update(nulls)
            new = list(new)
            known.update(zip(new, _convert_column(new, memo, nulls)))
            return list(map(known.__getitem__, fields))
        memo.values = None
    return _convert_column(fields, memo, nulls)


@functools.lru_cache(maxsize=None)
def _has_number_markers(nulls):
    """Whether a null marker could pass for a number ("-999", "0")."""
    return any(isinstance(m, str) and m and not m.rstrip(NUMBER_CHARS) for m in nulls)


def _convert_column(fields, memo, nulls):
    kind = memo.kind
    attempts = (kind,) if kind is not None else (int, float)
    # First as if the batch had no null: most columns of most batches have
    # none, and the default markers are never decimal numbers.
    if kind is str:
        if nulls.isdisjoint(fields) and _all_text(fields):
            return list(fields)
    elif not _has_number_markers(nulls) or nulls.isdisjoint(fields):
        for attempt in attempts:
            values = _all_numbers(attempt, fields)
            if values is not None:
                memo.kind = attempt
                return values
    present = list(filterfalse(nulls.__contains__, fields))
    missing = len(fields) - len(present)
    values = None
    if not present or missing:
        if not present:
            values = present
        elif kind is str:
            if _all_text(present):
                values = present
        else:
            for attempt in attempts:
                values = _all_numbers(attempt, present)
                if values is not None:
                    memo.kind = attempt
                    break
    if values is None:
        values = _one_by_one(present, memo)
    if missing:
        values.extend(repeat(None, missing))
    return values


def records_of(names, columns):
    """Records (dicts) from equal-length columns of values.

    Copying a dict that already holds every name and then updating it avoids
    growing each new dict key by key, and map() keeps the loop in C."""
    template = dict.fromkeys(names)
    records = list(map(dict.copy, repeat(template, len(columns[0]) if columns else 0)))
    list(map(dict.update, records, map(zip, repeat(names), zip(*columns))))
    return records


def unique_names(header):
    """The header with repeated names made unique, and what was renamed.

    A repeated name gets ".1", ".2", ... (as pandas names them) so that no
    column's values are lost under another's name."""
    seen = set(header)
    counts = {}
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


def sniff_delimiter(line):
    """The delimiter of a CSV header line: the most frequent of , tab ; and |
    outside quotes; "," when none appears."""
    outside = line.split('"')[::2]
    best, best_count = ",", 0
    for candidate in (",", "\t", ";", "|"):
        count = sum(part.count(candidate) for part in outside)
        if count > best_count:
            best, best_count = candidate, count
    return best


def header_of(fields, warn):
    """The column names of a CSV header row, repeated names renamed with a
    warning."""
    header, renamed = unique_names(fields)
    if renamed:
        warn("repeated column names renamed: " + ", ".join(
            "%r (column %d) -> %r" % entry for entry in renamed))
    return header


class RowConverter:
    """Turns batches of CSV rows (lists of fields) into records.

    A short row leaves its last columns out; the fields of a long row beyond
    the header go under "_extra_N" (N its position), so nothing is dropped.
    Blank lines (empty rows) are skipped. Keeps one memo per column across
    batches."""

    def __init__(self, header, nulls, infer):
        self.header = header
        self.nulls = frozenset(nulls)
        self.infer = infer
        self.memos = [ColumnMemo(None if infer else str, self.nulls) for _ in header]

    def records(self, rows):
        header, nulls = self.header, self.nulls
        width = len(header)
        if set(map(len, rows)) != {width}:
            regular = [row for row in rows if len(row) == width]
            ragged = [row for row in rows if len(row) != width and row]
        else:
            regular, ragged = rows, ()
        records = []
        if regular:
            if self.infer:
                columns = list(map(convert_column, zip(*regular), self.memos, repeat(nulls)))
            else:
                columns = [[None if f in nulls else f for f in fields] for fields in zip(*regular)]
            records = records_of(header, columns)
        for row in ragged:
            records.append(self._ragged(row))
        return records

    def _ragged(self, row):
        if self.infer:
            values = [None if f in self.nulls else field_value(f) for f in row]
        else:
            values = [None if f in self.nulls else f for f in row]
        record = dict(zip(self.header, values))
        for position in range(len(self.header), len(values)):
            name = "_extra_%d" % (position + 1)
            while name in record:
                name += "_"
            record[name] = values[position]
        return record


class CsvReader:
    """Batches of records from CSV text lines, the first row naming the
    columns (see RowConverter). `converter` continues a run whose header was
    read elsewhere; `first_line` is then the number of the first line given."""

    def __init__(self, lines, delimiter, nulls, infer, batch_size, warn, converter=None, first_line=1):
        self.reader = csv.reader(lines, delimiter=delimiter)
        self.nulls = nulls
        self.infer = infer
        self.batch_size = batch_size
        self.warn = warn
        self.converter = converter
        self.line_offset = first_line - 1

    def __iter__(self):
        try:
            yield from self._batches()
        except csv.Error as error:
            raise InputError("line %d is not valid CSV (%s)"
                             % (self.line_offset + self.reader.line_num, error)) from None

    def _batches(self):
        reader = self.reader
        if self.converter is None:
            first = next(reader, None)
            if first is None:
                return
            self.converter = RowConverter(header_of(first, self.warn), self.nulls, self.infer)
        converter = self.converter
        while True:
            rows = list(islice(reader, self.batch_size))
            if not rows:
                return
            yield converter.records(rows)


def _json_error(error, line):
    if isinstance(error, RecursionError):
        return "line %d is not valid JSON (nested too deeply)" % line
    detail = getattr(error, "msg", None) or str(error)
    column = getattr(error, "colno", None)
    where = " at column %d" % column if column else ""
    return "line %d is not valid JSON (%s%s)" % (line, detail, where)


class JsonLinesReader:
    """Batches from JSON lines: one value per line, blank lines skipped.
    Values other than objects are skipped and counted in `skipped`.

    A batch of lines is parsed as one JSON array ("[" line "," line ... "]"):
    one call instead of one per line, and the parser then gives every object
    of the batch the same key objects, which the profiler looks up faster.
    The array has as many items as there are lines exactly when every line
    holds one JSON value (a line break cannot occur inside a JSON string, and
    a bracket or comma out of place makes the text invalid or the count
    wrong); otherwise, blank lines included, the batch is read line by line.
    """

    def __init__(self, lines, batch_size):
        self.lines = lines
        self.batch_size = batch_size
        self.skipped = 0
        self.line_count = 0
        self.batch_start = 1

    def __iter__(self):
        loads = json.loads
        while True:
            lines = list(islice(self.lines, self.batch_size))
            if not lines:
                return
            try:
                values = loads("[" + ",".join(lines) + "]")
            except (ValueError, RecursionError):
                values = None
            if values is None or len(values) != len(lines):
                values = self._one_by_one(lines)
            self.batch_start = self.line_count + 1
            self.line_count += len(lines)
            objects = list(map(type, values)).count(dict)
            if objects != len(values):
                self.skipped += len(values) - objects
                values = [v for v in values if type(v) is dict]
            yield values

    def _one_by_one(self, lines):
        values = []
        for offset, line in enumerate(lines):
            if not line.strip():
                continue
            try:
                # Without the line break, so that a column counts within the line.
                values.append(json.loads(line.rstrip("\r\n")))
            except (ValueError, RecursionError) as error:
                raise InputError(_json_error(error, self.line_count + offset + 1)) from None
        return values


def json_document_batches(text, batch_size, counts):
    """Batches from a JSON text holding one array of objects (or one object).
    The whole text is parsed at once. Items other than objects are skipped
    and counted in counts["skipped"]; counts["total"] is the array's length."""
    if not text.strip():
        counts["total"] = 0
        return
    try:
        document = json.loads(text)
    except (ValueError, RecursionError) as error:
        raise InputError(_json_error(error, getattr(error, "lineno", 1))) from None
    if isinstance(document, dict):
        document = [document]
    if not isinstance(document, list):
        found = "a string" if isinstance(document, str) else \
            "null" if document is None else "true or false" if isinstance(document, bool) else "a number"
        raise InputError("the JSON text is neither an array of objects nor JSON lines (found %s)" % found)
    counts["total"] = len(document)
    for start in range(0, len(document), batch_size):
        batch = document[start:start + batch_size]
        objects = [item for item in batch if type(item) is dict]
        counts["skipped"] += len(batch) - len(objects)
        yield objects
