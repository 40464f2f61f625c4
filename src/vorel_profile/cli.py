"""The vorel-profile command: profile a CSV, JSON or Parquet file with vorel
and print the report."""

import argparse
import codecs
import gc
import json
import os
import sys
import textwrap
import time
from itertools import chain

from .readers import DEFAULT_NULL_VALUES, CsvReader, JsonLinesReader, json_document_batches, sniff_delimiter
from .sources import READ_ERRORS, InputError, Source

PROG = "vorel-profile"

_EXTENSIONS = {".csv": "csv", ".tsv": "csv", ".txt": "csv", ".jsonl": "jsonl",
               ".ndjson": "jsonl", ".json": "json", ".parquet": "parquet", ".pq": "parquet"}
_COMPRESSED = (".gz", ".bz2", ".xz")

DESCRIPTION = """\
Profile a CSV, JSON lines, JSON array or Parquet file with vorel and print the
report: for every column the number of values (nulls included), of nulls, the
smallest and largest number and an estimate of the distinct values.

FILE is a path or "-" for standard input. gzip, bzip2 and xz input is
recognised by its first bytes and decompressed. The format comes from the
extension (.csv .tsv .jsonl .ndjson .json .parquet, also under .gz/.bz2/.xz),
else from the content: "{" starts JSON lines, "[" a JSON array, Parquet's
magic number a Parquet file, anything else is CSV.
"""

_CSV_HELP = (
    'CSV: the first row names the columns; a repeated name is renamed ("price.1") with a '
    'warning. A field is a number when it is written as a decimal integer, fraction or '
    'exponent ("42", "-2.5", "1e3"; also inf and nan). The null markers are nulls: by '
    'default pandas\' default NA markers, %s. Everything else is text. A short row leaves '
    'its last columns out; the fields of a long row beyond the header go under "_extra_N".'
    % ", ".join(repr(v) for v in DEFAULT_NULL_VALUES))

EPILOG = textwrap.fill(_CSV_HELP, 78) + """

JSON: a value that is not an object (in JSON lines or in an array) is skipped
and counted on standard error. Within one object a repeated key keeps its
last value, as Python's json module reads it. A JSON array is read whole
into memory; JSON lines are streamed.

Parquet and --engine pyarrow need pyarrow (pip install 'vorel[arrow]').
Dates, times, timestamps and durations from Parquet are written as ISO-8601
text ("2013-01-01T05:00:00") before they are profiled, because vorel counts
values that are neither numbers nor text (datetime, date, UUID, bytes,
containers) as null.

On a terminal a progress line goes to standard error. Errors are one line on
standard error with exit status 1.
"""


def _parser():
    parser = argparse.ArgumentParser(prog=PROG, description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("path", metavar="FILE", help='the file to profile, or "-" for standard input')
    parser.add_argument("--format", choices=["csv", "jsonl", "json", "parquet"],
                        help="the input's format (default: from the extension, else the content); "
                             "json reads an array of objects or JSON lines")
    parser.add_argument("--delimiter", metavar="CHAR",
                        help="CSV field delimiter, one character; \\t for a tab "
                             "(default: tab for .tsv, else sniffed from the header line among , tab ; |)")
    parser.add_argument("--encoding", default="utf-8",
                        help="text encoding of CSV and JSON input (default: utf-8; a byte-order mark is dropped)")
    parser.add_argument("--null-values", metavar="LIST",
                        help="CSV: comma-separated markers read as null, replacing the default "
                             "(pandas' NA markers, see below); an empty item stands for the empty "
                             "field: --null-values ',-' makes the empty field and '-' null, "
                             "--null-values '' makes nothing null")
    parser.add_argument("--no-infer", dest="infer", action="store_false",
                        help="CSV: keep every field as text (no numbers; null markers still apply)")
    parser.add_argument("--table", action="store_true",
                        help="print the row and column counts and an aligned table, not JSON")
    parser.add_argument("--pretty", action="store_true", help="indent the JSON report")
    parser.add_argument("--output", "-o", metavar="FILE",
                        help="write the report to FILE instead of standard output")
    parser.add_argument("--engine", choices=["python", "pyarrow"], default="python",
                        help="CSV parser: the csv module (default) or pyarrow's reader, which "
                             "needs pyarrow and a regular uncompressed file")
    parser.add_argument("--jobs", "-j", type=int, metavar="N",
                        help="CSV: worker processes that parse and convert while the main process "
                             "profiles (default: the CPUs less one, at least 2 and at most 4, or 1 on a "
                             "single CPU; 1 for none)")
    parser.add_argument("--batch-size", type=int, default=1000, metavar="N",
                        help="records per Profiler.observe_dicts call (default: 1000)")
    return parser


class Progress:
    """Rows done, rows per second and how much of the input is read, on a
    terminal only; redrawn at most four times a second."""

    def __init__(self, stream):
        try:
            self.enabled = stream is not None and stream.isatty()
        except (ValueError, OSError):
            self.enabled = False
        self.stream = stream
        self.started = time.monotonic()
        self.last = 0.0
        self.shown = False

    def update(self, rows, share=None, bytes_read=None, final=False):
        if not self.enabled:
            return
        now = time.monotonic()
        if not final and now - self.last < 0.25:
            return
        self.last = now
        rate = rows / max(now - self.started, 1e-9)
        line = "\r%d rows, %.0f rows/s" % (rows, rate)
        if share is not None:
            line += ", %.1f%% read" % (100.0 * share)
        elif bytes_read is not None:
            line += ", %.1f MB read" % (bytes_read / 1e6)
        self.stream.write(line)
        self.shown = True
        if final:
            self.end_line()
        self.stream.flush()

    def end_line(self):
        """Ends a progress line on screen, so that what follows starts on a
        line of its own."""
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False


def warn(message):
    print("%s: warning: %s" % (PROG, message), file=sys.stderr)


def _extension(path):
    """The extension that names the format: ".csv" for "a.csv" and "a.csv.gz"."""
    name = path.lower()
    for suffix in _COMPRESSED:
        if name.endswith(suffix):
            name = name[:-len(suffix)]
    return os.path.splitext(name)[1]


def _null_values(option):
    if option is None:
        return DEFAULT_NULL_VALUES
    if option == "":
        return ()
    return tuple(option.split(","))


def _delimiter(option):
    if option is None:
        return None
    value = {"\\t": "\t", "tab": "\t"}.get(option, option)
    if len(value) != 1:
        raise InputError("--delimiter must be one character, not %r" % option)
    return value


def _observe(profiler, batch, first_line):
    """One batch into the profiler. A record the profiler refuses (a JSON name
    holding an unpaired surrogate escape cannot be UTF-8) fails the whole
    batch and is reported."""
    try:
        profiler.observe_dicts(batch)
    except (TypeError, UnicodeEncodeError) as error:
        for record in batch:
            for name in record:
                try:
                    name.encode("utf-8")
                except UnicodeEncodeError:
                    raise InputError("a column name is not valid Unicode: %s%s"
                                     % (ascii(name), first_line())) from None
        raise InputError("a record was refused: %s%s" % (error, first_line())) from None


def _csv_reader(args, source):
    delimiter = _delimiter(args.delimiter)
    if delimiter is None and _extension(args.path) == ".tsv":
        delimiter = "\t"
    nulls = _null_values(args.null_values)
    if args.engine == "pyarrow":
        from .arrow import ArrowCsvReader
        if delimiter is None:
            delimiter = sniff_delimiter(source.head().decode(args.encoding, "ignore").split("\n", 1)[0])
        return ArrowCsvReader(source, delimiter, args.encoding, nulls, args.infer, args.batch_size, warn)
    from . import parallel
    jobs = parallel.default_jobs() if args.jobs is None else args.jobs
    if jobs > 1 and parallel.available(args.encoding):
        return parallel.ParallelCsvReader(source, delimiter, args.encoding, nulls, args.infer,
                                          args.batch_size, warn, jobs)
    text = source.text(args.encoding)
    first = text.readline()
    if delimiter is None:
        delimiter = sniff_delimiter(first)
    return CsvReader(chain([first], text) if first else text, delimiter, nulls, args.infer,
                     args.batch_size, warn)


def profile(args, progress):
    """Reads the input and returns the report's JSON text and the row count."""
    try:
        import vorel
    except ImportError as error:
        raise InputError("cannot import vorel (%s)" % error) from None

    source = Source(args.path)
    try:
        fmt = args.format or _EXTENSIONS.get(_extension(args.path))
        if source.kind == "parquet" and fmt in (None, "parquet"):
            fmt = "parquet"
        elif fmt == "parquet":
            raise InputError("%s is not a Parquet file" % source.label)
        profiler = vorel.Profiler()
        rows = 0
        skipped = 0
        counts = {"skipped": 0, "total": None}
        where = lambda: ""  # noqa: E731 - the place of a refused batch, when known
        try:
            if fmt == "parquet":
                from .arrow import ParquetReader
                reader = ParquetReader(source, args.batch_size)
                total_rows = reader.total
                share = lambda: rows / total_rows if total_rows else None  # noqa: E731
                batches = iter(reader)
            else:
                # The format from the first characters, without consuming them.
                head = source.head().decode(
                    "utf-8-sig" if codecs.lookup(args.encoding).name == "utf-8" else args.encoding, "ignore")
                first = head.split("\n", 1)[0]
                char = head.lstrip()[:1]
                if fmt == "json":
                    # JSON lines when the first line is an object on its own;
                    # else one JSON text (an array, or an object over lines).
                    fmt = "jsonl" if char == "{" and first.strip() != "{" else "array"
                elif fmt is None:
                    fmt = {"[": "array", "{": "jsonl"}.get(char, "csv")
                share = source.fraction_read
                if fmt == "array":
                    batches = json_document_batches(source.text(args.encoding).read(), args.batch_size, counts)
                    share = lambda: rows / counts["total"] if counts["total"] else None  # noqa: E731
                elif fmt == "jsonl":
                    reader = JsonLinesReader(source.text(args.encoding), args.batch_size)
                    batches = iter(reader)
                    where = lambda: " (in lines %d-%d)" % (reader.batch_start, reader.line_count)  # noqa: E731
                else:
                    batches = iter(_csv_reader(args, source))
            # The records make no reference cycles and each batch is freed as
            # soon as it is profiled: the cyclic collector would only walk the
            # new rows again and again.
            collecting = gc.isenabled()
            gc.disable()
            try:
                for batch in batches:
                    if batch:
                        _observe(profiler, batch, where)
                        rows += len(batch)
                    if progress.enabled:  # share() asks the file for its position
                        progress.update(rows, share(), source.bytes_read())
            finally:
                if collecting:
                    gc.enable()
            if fmt in ("jsonl", "array"):
                skipped = reader.skipped if fmt == "jsonl" else counts["skipped"]
        except UnicodeDecodeError as error:
            raise InputError(source.decode_error(error)) from None
        except READ_ERRORS as error:
            raise InputError(source.read_error(error)) from None
        progress.update(rows, 1.0 if share() is not None else None, source.bytes_read(), final=True)
    finally:
        source.close()
    if skipped:
        warn("skipped %d JSON values that are not objects" % skipped)
    report_text = profiler.flush()
    return report_text, rows


def _number(value):
    if value is None:
        return ""
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return "%d" % value
    return "%.6g" % value if isinstance(value, float) else str(value)


def table(report, rows):
    """The report as a summary line and aligned rows, columns sorted by name."""
    header = ["column", "count", "nulls", "null %", "min", "max", "distinct"]
    lines = [header]
    for name in sorted(report):
        c = report[name]
        share = 100.0 * c["null_count"] / c["total_count"] if c["total_count"] else 0.0
        lines.append([name, str(c["total_count"]), str(c["null_count"]), "%.1f" % share,
                      _number(c["min_val"]), _number(c["max_val"]), str(c["estimated_cardinality"])])
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    out = ["%d rows, %d columns" % (rows, len(report))]
    for line in lines:
        cells = [line[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in zip(line[1:], widths[1:])]
        out.append("  ".join(cells).rstrip())
    return "\n".join(out)


def _write(text, output):
    if output is None:
        try:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
        except BrokenPipeError:
            # The reader went away (`| head`): stop quietly, and point stdout
            # at the null device so the interpreter's final flush fails no more.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
        return 0
    try:
        with open(output, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    except OSError as error:
        raise InputError("cannot write %s: %s" % (output, error.strerror or error)) from None
    return 0


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    if args.batch_size < 1:
        parser.error("--batch-size must be at least 1")
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs must be at least 1")
    try:
        codecs.lookup(args.encoding)
    except LookupError:
        parser.error("unknown encoding: %s" % args.encoding)
    progress = Progress(sys.stderr)
    try:
        report_text, rows = profile(args, progress)
        if args.table or args.pretty:
            report = json.loads(report_text)
            text = table(report, rows) if args.table else json.dumps(report, indent=2, ensure_ascii=False)
        else:
            text = report_text
        return _write(text, args.output)
    except InputError as error:
        progress.end_line()
        print("%s: error: %s" % (PROG, error), file=sys.stderr)
        arrow = sys.modules.get("vorel_profile.arrow")
        if arrow is not None and arrow.reader_failed:
            # Nothing is left to write; skip the interpreter's teardown,
            # during which pyarrow may abort (see arrow.reader_failed).
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(1)
        return 1
    except KeyboardInterrupt:
        progress.end_line()
        print("%s: interrupted" % PROG, file=sys.stderr)
        return 130
