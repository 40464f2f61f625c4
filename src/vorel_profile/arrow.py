"""Parquet input and the pyarrow CSV reader, for installs that have pyarrow
(the "arrow" extra). The base install never imports this module's pyarrow.

Typed columns become Python values the profiler classifies: numbers stay
numbers, decimals go in through their __float__, and temporal values (dates,
times, timestamps, durations) are written as ISO-8601 text first, since the
profiler counts values that are neither numbers nor text as null. Binary and
nested values stay what they are and so count as null.
"""

from .readers import ColumnMemo, convert_column, records_of
from .sources import InputError

# Set once pyarrow's CSV reader has failed. A failed reader can leave a read
# running on one of pyarrow's threads; if the interpreter then exits the
# usual way, tearing down that thread can end the process with SIGABRT
# ("terminate called without an active exception") after the error line.
# The command then leaves without the teardown (see cli.main).
reader_failed = False


def load_pyarrow(purpose):
    try:
        import pyarrow
    except ImportError:
        raise InputError("%s needs pyarrow: python3 -m pip install 'vorel[arrow]'" % purpose) from None
    return pyarrow


def _duration_text(value):
    """A timedelta as an ISO-8601 duration ("P1DT3600.5S", "-PT2S")."""
    sign = "-" if value.days < 0 else ""
    if sign:
        value = -value
    seconds = value.seconds + value.microseconds / 1e6
    text = "%r" % seconds if value.microseconds else "%d" % value.seconds
    return "%sP%sT%sS" % (sign, "%dD" % value.days if value.days else "", text)


def column_values(array):
    """A pyarrow array (or chunked array) as a list of Python values for the
    profiler."""
    import pyarrow as pa
    import pyarrow.compute as pc
    kind = array.type
    if pa.types.is_dictionary(kind):
        array = array.cast(kind.value_type)
        kind = kind.value_type
    if pa.types.is_timestamp(kind):
        # "2013-01-01 05:00:00" -> "2013-01-01T05:00:00" (and a zone or "Z"
        # after it when the type has one).
        text = pc.replace_substring(array.cast(pa.string()), " ", "T", max_replacements=1)
        return text.to_pylist()
    if pa.types.is_date(kind) or pa.types.is_time(kind):
        return array.cast(pa.string()).to_pylist()
    if pa.types.is_duration(kind):
        return [None if v is None else _duration_text(v) for v in array.to_pylist()]
    return array.to_pylist()


class ParquetReader:
    """Batches from a Parquet file, read a row group at a time."""

    def __init__(self, source, batch_size):
        pa = load_pyarrow("Parquet input")
        import pyarrow.parquet as pq
        if source.compression is None and source.path != "-":
            handle = source.binary
        else:
            # Parquet keeps its index at the end: a stream must be read whole.
            handle = pa.BufferReader(source.binary.read())
        try:
            self.file = pq.ParquetFile(handle)
        except (pa.ArrowException, OSError, ValueError) as error:
            raise InputError("%s is not a readable Parquet file: %s" % (source.label, error)) from None
        self.total = self.file.metadata.num_rows
        self.batch_size = batch_size
        self.label = source.label

    def __iter__(self):
        import pyarrow as pa
        try:
            for batch in self.file.iter_batches(batch_size=self.batch_size):
                names = batch.schema.names
                yield records_of(names, [column_values(c) for c in batch.columns])
        except (pa.ArrowException, OSError) as error:
            raise InputError("cannot read %s as Parquet: %s" % (self.label, error)) from None


class ArrowCsvReader:
    """Batches from CSV parsed by pyarrow's streaming reader.

    Every column is read as text and converted like the standard reader does
    (the same memo per column, the same null markers), so the two give the
    same report; pyarrow only does the parsing, in native code and threads.
    """

    def __init__(self, source, delimiter, encoding, nulls, infer, batch_size, warn):
        pa = load_pyarrow("--engine pyarrow")
        import pyarrow.csv as pacsv

        from .readers import header_of
        self.nulls = frozenset(nulls)
        self.infer = infer
        self.label = source.label
        self.header = None
        stream = source.binary
        if source.compression is not None or not stream.seekable():
            raise InputError("--engine pyarrow reads an uncompressed file, not a pipe or %s input; "
                             "use the default engine" % (source.compression or "streamed"))
        read_options = pacsv.ReadOptions(block_size=1 << 20, encoding=encoding)
        parse_options = pacsv.ParseOptions(delimiter=delimiter, newlines_in_values=True)
        self.reader = None
        try:
            # Once for the names, then again reading every column as text.
            stream.seek(0)
            first = pacsv.open_csv(stream, read_options=read_options,
                                   parse_options=parse_options).schema.names
            stream.seek(0)
            convert = pacsv.ConvertOptions(column_types={name: pa.string() for name in first},
                                           strings_can_be_null=False)
            self.reader = pacsv.open_csv(stream, read_options=read_options,
                                         parse_options=parse_options, convert_options=convert)
        except (pa.ArrowException, OSError) as error:
            if "Empty CSV file" in str(error):
                return
            global reader_failed
            reader_failed = True
            raise InputError("%s is not valid CSV: %s" % (self.label, error)) from None
        self.header = header_of(first, warn)
        self._pa = pa

    def __iter__(self):
        if self.reader is None:
            return
        pa = self._pa
        memos = [ColumnMemo(None, self.nulls) for _ in self.header]
        try:
            for batch in self.reader:
                columns = []
                for index, array in enumerate(batch.columns):
                    fields = array.to_pylist()
                    if self.infer:
                        values = convert_column(fields, memos[index], self.nulls)
                    else:
                        values = [None if f in self.nulls else f for f in fields]
                    columns.append(values)
                yield records_of(self.header, columns)
        except (pa.ArrowException, OSError) as error:
            global reader_failed
            reader_failed = True
            raise InputError("%s is not valid CSV: %s" % (self.label, error)) from None
