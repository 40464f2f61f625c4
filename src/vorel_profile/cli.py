"""The vorel-profile command: profile a CSV, JSON or Parquet file with vorel
and print the report.

`profile()` opens the input, decides its format, picks a reader and lets it
feed a Collector; every reader follows the small protocol of `Reader`.
"""

import argparse
import codecs
import gc
import io
import json
import os
import signal
import sys
import textwrap
import time
from typing import IO, Any, Callable, Optional, Sequence, Tuple

from . import columnar
from .blocks import CUTTABLE
from .collect import Collector, Report
from .errors import PROG, InputError, cannot_write, reason_of
from .readers import (
    DEFAULT_NULL_VALUES,
    CsvSettings,
    JsonArrayReader,
    PythonCsvReader,
    PythonJsonLinesReader,
)
from .sources import READ_ERRORS, Source

try:
    from typing import Protocol
except ImportError:  # Python 3.7 and older have no Protocol; 3.8 has it
    Protocol = object  # type: ignore[assignment]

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
    'warning. A column is a number column when every field of it that is not a null marker '
    'is a number, written in decimal ("42", "-2.5", "1e3") or as inf, infinity or nan; '
    'otherwise every field of it is text, so codes such as "0E8" among letters stay text. '
    'In a number column an integer field is that integer exactly (also beyond 2**53: such '
    'integers count as distinct values of their own, while min and max show the nearest '
    'float). The null markers are nulls: by default pandas\' default NA markers, %s. A row '
    'with fewer fields than the header has nulls in its missing fields; the fields of a '
    'longer row beyond the header go under "_extra_N"; both are counted in a warning.'
    % ", ".join(repr(v) for v in DEFAULT_NULL_VALUES))

EPILOG = textwrap.fill(_CSV_HELP, 78) + """

JSON: every object is a row; a column missing from an object is a null
there. Nested objects become dotted columns ("user.name"), and a list is one
value, its compact JSON text. A value that is not an object is skipped and
counted on standard error. Within one object a repeated key keeps its last
value. A JSON array is read whole into memory; JSON lines are streamed.

With pyarrow installed (pip install 'vorel[arrow]') CSV and JSON lines are
parsed by pyarrow in a few threads, with the same report; Parquet needs it.
Dates, times, timestamps and durations from Parquet are written as ISO-8601
text ("2013-01-01T05:00:00") before they are profiled, because vorel counts
values that are neither numbers nor text (datetime, date, UUID, bytes,
containers) as null.

On a terminal a progress line goes to standard error. Errors are one line on
standard error with exit status 1.
"""


class Reader(Protocol):
    """What profile() drives: a reader feeds every record of its input into
    the collector, calling `tick` now and then so that progress can be
    shown, and warns about what it skipped or changed on the way."""

    def feed(self, collector: Collector, tick: Callable[[], None]) -> None:
        ...


def _parser() -> argparse.ArgumentParser:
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
    parser.add_argument("--engine", choices=["auto", "pyarrow", "python"], default="auto",
                        help="how CSV and JSON lines are parsed: pyarrow's readers in threads, or "
                             "Python's csv and json modules (default: pyarrow when it is installed)")
    parser.add_argument("--jobs", "-j", type=int, metavar="N",
                        help="threads that parse and profile with pyarrow, or worker processes "
                             "that parse CSV with the python engine (default: from the CPUs; 1 for "
                             "no parallelism)")
    parser.add_argument("--batch-size", type=int, default=1000, metavar="N",
                        help="records per Profiler.observe_dicts call of the python engine "
                             "(default: 1000)")
    return parser


class Progress:
    """Rows done, rows per second and how much of the input is read, on a
    terminal only; redrawn at most four times a second."""

    def __init__(self, stream: Optional[IO[str]]) -> None:
        try:
            self.enabled = stream is not None and stream.isatty()
        except (ValueError, OSError):
            self.enabled = False
        self.stream = stream
        self.started = time.monotonic()
        self.last = 0.0
        self.shown = False

    def update(self, rows: int, share: Optional[float] = None, bytes_read: Optional[int] = None,
               final: bool = False) -> None:
        if not self.enabled or self.stream is None:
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

    def end_line(self) -> None:
        """Ends a progress line on screen, so that what follows starts on a
        line of its own."""
        if self.shown and self.stream is not None:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False


def warn(message: str) -> None:
    try:
        print("%s: warning: %s" % (PROG, message), file=sys.stderr)
    except OSError:
        pass


def _extension(path: str) -> str:
    """The extension that names the format: ".csv" for "a.csv" and "a.csv.gz"."""
    name = path.lower()
    for suffix in _COMPRESSED:
        if name.endswith(suffix):
            name = name[:-len(suffix)]
    return os.path.splitext(name)[1]


def _null_values(option: Optional[str]) -> Tuple[str, ...]:
    if option is None:
        return DEFAULT_NULL_VALUES
    if option == "":
        return ()
    return tuple(option.split(","))


def _delimiter(option: Optional[str]) -> Optional[str]:
    if option is None:
        return None
    value = {"\\t": "\t", "tab": "\t"}.get(option, option)
    if len(value) != 1:
        raise InputError("--delimiter must be one character, not %r" % option)
    return value


def _text_encoding(encoding: str) -> str:
    return "utf-8-sig" if codecs.lookup(encoding).name == "utf-8" else encoding


def _format(args: argparse.Namespace, source: Source) -> str:
    """The input's format: from --format, the extension or the content."""
    fmt = args.format or _EXTENSIONS.get(_extension(args.path))
    if source.kind == "parquet" and fmt in (None, "parquet"):
        return "parquet"
    if fmt == "parquet":
        raise InputError("%s is not a Parquet file" % source.label)
    head = source.head().decode(_text_encoding(args.encoding), "ignore")
    first = head.lstrip().split("\n", 1)[0]
    char = head.lstrip()[:1]
    if fmt == "json":
        # JSON lines when the first line is an object on its own; else one
        # JSON text (an array, or an object over lines).
        return "jsonl" if char == "{" and first.strip() != "{" else "array"
    if fmt is None:
        return {"[": "array", "{": "jsonl"}.get(char, "csv")
    return fmt


def _columnar(args: argparse.Namespace) -> bool:
    """Whether CSV and JSON lines go through pyarrow."""
    if args.engine == "python":
        return False
    if args.engine == "pyarrow":
        columnar.load_pyarrow("--engine pyarrow")
        return True
    return columnar.available()


def open_reader(fmt: str, args: argparse.Namespace, source: Source,
                warning: Callable[[str], None] = warn) -> Reader:
    """The reader for the input's format and the engine asked for."""
    threads = args.jobs or columnar.default_threads()
    cuttable = codecs.lookup(args.encoding).name in CUTTABLE
    if fmt == "parquet":
        return columnar.ParquetReader(source, threads)
    if fmt == "array":
        return JsonArrayReader(source, args.encoding, args.batch_size, warning)
    if fmt == "jsonl":
        if _columnar(args) and cuttable:
            return columnar.ArrowJsonLinesReader(source, args.encoding, threads, warning)
        return PythonJsonLinesReader(source, args.encoding, args.batch_size, warning)
    delimiter = _delimiter(args.delimiter)
    if delimiter is None and _extension(args.path) == ".tsv":
        delimiter = "\t"
    settings = CsvSettings(delimiter, args.encoding, _null_values(args.null_values),
                                    args.infer, threads, warning)
    if _columnar(args) and cuttable:
        return columnar.ArrowCsvReader(source, settings)
    from . import parallel
    jobs = parallel.default_jobs() if args.jobs is None else args.jobs
    if jobs > 1 and parallel.available(args.encoding):
        return parallel.ParallelCsvReader(source, settings, args.batch_size, jobs)
    return PythonCsvReader(source, settings, args.batch_size)


def profile(args: argparse.Namespace, progress: Progress) -> Tuple[Report, int]:
    """Reads the input and returns the report and the row count."""
    try:
        import vorel
    except ImportError as error:
        raise InputError("cannot import vorel (%s)" % error) from None
    source = Source(args.path)
    try:
        fmt = _format(args, source)
        reader = open_reader(fmt, args, source)
        # A file can be read again; standard input cannot.
        again = fmt == "csv" and args.path != "-" and source.total_bytes is not None
        collector = Collector(vorel, typed_text=fmt == "csv", fill_missing=fmt in ("jsonl", "array"),
                              shadow=not again)
        total = getattr(reader, "total", None)

        def tick() -> None:
            if progress.enabled:  # the share asks the file for its position
                share = collector.rows / total if total else source.fraction_read()
                progress.update(collector.rows, share, source.bytes_read())

        # The records make no reference cycles and each batch is freed as
        # soon as it is profiled: the cyclic collector would only walk the
        # new rows again and again.
        collecting = gc.isenabled()
        gc.disable()
        try:
            reader.feed(collector, tick)
            columns = collector.to_read_again()
            if columns:
                # Columns found to hold text late: their fields again, as text.
                source.close()
                source = Source(args.path)
                collector.start_again(columns)
                quiet = argparse.Namespace(**vars(args))
                open_reader(fmt, quiet, source, lambda message: None).feed(collector, tick)
        except UnicodeDecodeError as error:
            raise source.decode_error(error) from None
        except READ_ERRORS as error:
            raise InputError(source.read_error(error)) from None
        finally:
            if collecting:
                gc.enable()
        progress.update(collector.rows, 1.0 if total or source.total_bytes else None,
                        source.bytes_read(), final=True)
    finally:
        source.close()
    return collector.report(), collector.rows


def _number(value: Optional[float]) -> str:
    """A figure in full: whole numbers as integers while a double holds them
    all, others as their shortest exact text (repr)."""
    if value is None:
        return ""
    if isinstance(value, float) and value.is_integer() and abs(value) < 2.0 ** 53:
        return "%d" % value
    return repr(value)


def table(report: Report, rows: int) -> str:
    """The report as a summary line and aligned rows, columns in the order
    the input names them."""
    header = ["column", "count", "nulls", "null %", "min", "max", "distinct"]
    lines = [header]
    for name, c in report.items():
        share = 100.0 * c["null_count"] / c["total_count"] if c["total_count"] else 0.0
        lines.append([name, str(c["total_count"]), str(c["null_count"]), "%.1f" % share,
                      _number(c["min_val"]), _number(c["max_val"]), str(c["estimated_cardinality"])])
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    out = ["%d rows, %d columns" % (rows, len(report))]
    for line in lines:
        cells = [line[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in zip(line[1:], widths[1:])]
        out.append("  ".join(cells).rstrip())
    return "\n".join(out)


def _check_output(output: Optional[str]) -> None:
    """Fails before anything is read when the report could not be written."""
    if output is None:
        return
    folder = os.path.dirname(os.path.abspath(output))
    if os.path.isdir(output):
        raise InputError(cannot_write(output, "it is a directory"))
    if not os.path.isdir(folder):
        raise InputError(cannot_write(output, "no folder %s" % folder))
    target = output if os.path.exists(output) else folder
    if not os.access(target, os.W_OK):
        raise InputError(cannot_write(output, "permission denied"))


def _silence_stdout() -> None:
    """Points standard output at the null device, so that the interpreter's
    last flush at exit finds nothing to fail on."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _write(text: str, output: Optional[str]) -> int:
    if output is None:
        try:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
        except BrokenPipeError:
            # The reader went away (`| head`): stop quietly.
            _silence_stdout()
            return 1
        except OSError as error:
            _silence_stdout()
            raise InputError(cannot_write("standard output", reason_of(error))) from None
        return 0
    try:
        with open(output, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    except OSError as error:
        raise InputError(cannot_write(output, reason_of(error))) from None
    return 0


def _leave(status: int) -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    try:
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    os._exit(status)


class _Terminated(BaseException):
    """SIGTERM arrived."""


def _on_sigterm(signum: int, frame: Any) -> None:
    raise _Terminated()


def _without_numpy() -> None:
    """Imports pyarrow, when it is installed, without numpy, in the
    command's own process. pyarrow imports numpy when it can, though the
    readers use none of it: that import is most of pyarrow's start-up time
    (about 0.2 s of CPU) and 10 MB, and pyarrow reads and computes the same
    without it. An older pyarrow, which needs numpy, fails that import
    (printing why on standard error, kept from the user here) and is
    imported again with numpy. cloudpickle, which pyarrow prefers to pickle
    for what the command never pickles, is left out of both imports (some
    15 ms); it can be imported later as usual. A program that calls main()
    with arguments keeps its numpy."""
    if "numpy" in sys.modules or "pyarrow" in sys.modules:
        return
    sys.modules["numpy"] = None  # type: ignore[assignment]  # import numpy now fails
    unpickled = "cloudpickle" not in sys.modules
    if unpickled:
        sys.modules["cloudpickle"] = None  # type: ignore[assignment]
    stderr, sys.stderr = sys.stderr, io.StringIO()
    try:
        import pyarrow
    except ImportError:
        del sys.modules["numpy"]
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            pass  # said where pyarrow is needed
    finally:
        sys.stderr = stderr
        if unpickled:
            del sys.modules["cloudpickle"]


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if argv is None and args.engine != "python":
        _without_numpy()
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
        previous: Any = signal.signal(signal.SIGTERM, _on_sigterm)
    except ValueError:  # not the main thread
        previous = None
    try:
        _check_output(args.output)
        report, rows = profile(args, progress)
        if args.table:
            text = table(report, rows)
        else:
            text = json.dumps(report, indent=2 if args.pretty else None, ensure_ascii=False,
                              separators=None if args.pretty else (",", ":"))
        status = _write(text, args.output)
        if argv is None and "pyarrow" in sys.modules:
            # Done: pyarrow's threads can abort the interpreter's teardown
            # ("terminate called without an active exception").
            _leave(status)
        return status
    except InputError as error:
        progress.end_line()
        try:
            print("%s: error: %s" % (PROG, error), file=sys.stderr)
        except OSError:
            pass
        if argv is None:
            # Nothing is left to do. A failed pyarrow read can leave work on
            # one of pyarrow's own threads, whose teardown at exit can abort
            # the process after the error line, and a process pool broken by
            # a dead worker can keep the exit waiting: leave without either.
            _leave(1)
        return 1
    except KeyboardInterrupt:
        progress.end_line()
        try:
            print("%s: interrupted" % PROG, file=sys.stderr)
        except OSError:
            pass
        if argv is None:
            _leave(130)  # without waiting for threads or workers
        return 130
    except _Terminated:
        progress.end_line()
    finally:
        if previous is not None and signal.getsignal(signal.SIGTERM) is _on_sigterm:
            signal.signal(signal.SIGTERM, previous)
    # SIGTERM: quietly, with the status of a process it ended. The workers
    # are stopped already; what they shared is freed before leaving, without
    # waiting for the threads that served them.
    gc.collect()
    _leave(128 + signal.SIGTERM)
    return 128 + signal.SIGTERM
