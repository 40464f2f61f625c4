"""Profile a CSV or JSON Lines file with vorel and print the report.

    python examples/profile_file.py FILE [--format csv|jsonl] [--table]
                                         [--no-infer] [--batch-size N]

The format follows the file's extension (.csv, .tsv, .jsonl, .ndjson, .json)
unless --format names it. Records go to the profiler in batches through
Profiler.observe_dicts, and the report is printed once at the end: the raw
JSON text by default, or an aligned table with --table.

CSV values: a field that reads as a whole decimal number ("42", "-7") is
passed as an int, one that reads as a decimal fraction or exponent ("2.5",
"1e-3") as a float, and an empty field as None (a null). Everything else,
"nan" and "inf" included, stays text. --no-infer passes every field as text.
The first row names the columns; a byte-order mark before it is dropped.

JSON Lines: every non-blank line must be valid JSON. A line that holds valid
JSON other than an object (a list, a number...) is skipped and counted; the
count is reported on standard error. A line that is not valid JSON stops the
run with an error naming the line.

Both formats are read as UTF-8: bytes that are not UTF-8 stop the run with an
error naming the line, and so does a line that is not valid CSV.

While it runs on a terminal, a progress line on standard error shows rows
done, rows per second and the share of the file read; when standard error is
not a terminal nothing is shown. Errors are one line on standard error and a
non-zero exit status. Only the standard library and vorel are needed.
"""

import argparse
import csv
import json
import os
import re
import sys
import time

try:
    import vorel
except ImportError as _error:
    sys.exit("profile_file.py: error: cannot import vorel (%s)" % _error)

FORMATS = {".csv": "csv", ".tsv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".json": "jsonl"}
_INT = re.compile(r"[+-]?[0-9]+\Z")
_FLOAT = re.compile(r"[+-]?(?:[0-9]+\.[0-9]*|\.[0-9]+|[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")


class InputError(Exception):
    """A problem with the input file, reported as one line."""


def infer(field):
    """The Python value a CSV field stands for."""
    if field == "":
        return None
    if _INT.match(field):
        try:
            return int(field)
        except ValueError:
            # More digits than int() converts (Python 3.11+ limits it); the
            # field is still a number, so it goes in as a float.
            return float(field)
    if _FLOAT.match(field):
        return float(field)
    return field


class Progress:
    """Rows done, rows per second and share of bytes read, on a terminal."""

    def __init__(self, stream, total_bytes):
        self.stream = stream
        self.enabled = stream.isatty()
        self.total_bytes = total_bytes
        self.started = time.monotonic()
        self.last = 0.0
        self.shown = False

    def update(self, rows, bytes_read, final=False):
        if not self.enabled:
            return
        now = time.monotonic()
        if not final and now - self.last < 0.25:
            return
        self.last = now
        rate = rows / max(now - self.started, 1e-9)
        share = 100.0 * bytes_read / self.total_bytes if self.total_bytes else 100.0
        self.stream.write("\r%d rows, %.0f rows/s, %.1f%% read" % (rows, rate, min(share, 100.0)))
        self.shown = True
        if final:
            self.end_line()
        self.stream.flush()

    def end_line(self):
        """Ends a progress line that is on screen, so that what follows
        (the report, an error) starts on a line of its own."""
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False


class Lines:
    """The file's lines decoded as UTF-8, one at a time, counting them.

    Decoding line by line (not in blocks) is what lets an undecodable byte be
    reported with the number of the line that holds it. A byte-order mark at
    the start of the file is dropped, not read as part of the first name.
    """

    def __init__(self, raw):
        self.raw = raw
        self.number = 0

    def __iter__(self):
        for data in self.raw:
            self.number += 1
            if self.number == 1 and data.startswith(b"\xef\xbb\xbf"):
                data = data[3:]
            try:
                yield data.decode("utf-8")
            except UnicodeDecodeError as error:
                raise InputError("line %d is not UTF-8 text (byte 0x%02x at position %d)"
                                 % (self.number, data[error.start], error.start + 1)) from None


def csv_records(lines, infer_values, delimiter):
    reader = csv.reader(lines, delimiter=delimiter)
    try:
        header = next(reader)
        for fields in reader:
            if not fields:
                continue
            if infer_values:
                values = [infer(f) for f in fields]
            else:
                values = fields
            # Short rows leave their last columns absent; extra fields are kept
            # under positional names so nothing is silently dropped.
            record = dict(zip(header, values))
            for extra in range(len(header), len(values)):
                record["_extra_%d" % (extra + 1)] = values[extra]
            yield record
    except StopIteration:
        return
    except csv.Error as error:
        raise InputError("line %d is not valid CSV (%s)" % (lines.number, error)) from None


def jsonl_records(lines, skipped):
    for line in lines:
        if not line.strip():
            continue
        try:
            # Without its line break, so that a column in the error counts
            # within this line.
            value = json.loads(line.rstrip("\r\n"))
        except ValueError as error:
            detail = getattr(error, "msg", None) or str(error)
            column = getattr(error, "colno", None)
            where = " at column %d" % column if column else ""
            raise InputError("line %d is not valid JSON (%s%s)" % (lines.number, detail, where)) from None
        except RecursionError:
            raise InputError("line %d is not valid JSON (nested too deeply)" % lines.number) from None
        if isinstance(value, dict):
            yield value
        else:
            skipped[0] += 1


def observe(profiler, batch, batch_lines):
    """Hands one batch to the profiler. A record the profiler refuses (a JSON
    name holding an unpaired surrogate escape such as "\\ud800" cannot be
    UTF-8) fails the whole batch; it is reported with its line."""
    try:
        profiler.observe_dicts(batch)
    except (TypeError, UnicodeEncodeError) as error:
        for record, number in zip(batch, batch_lines):
            for name in record:
                try:
                    name.encode("utf-8")
                except UnicodeEncodeError:
                    raise InputError("line %d has a column name that is not valid Unicode: %s"
                                     % (number, ascii(name))) from None
        raise InputError("a record in lines %d-%d was refused: %s"
                         % (batch_lines[0], batch_lines[-1], error)) from None


def profile(path, fmt, infer_values, batch_size, progress_stream):
    profiler = vorel.Profiler()
    skipped = [0]
    rows = 0
    try:
        raw = open(path, "rb")
    except OSError as error:
        raise InputError("cannot open %s: %s" % (path, error.strerror or error)) from None
    with raw:
        total_bytes = os.fstat(raw.fileno()).st_size
        progress = Progress(progress_stream, total_bytes)
        lines = Lines(raw)
        if fmt == "csv":
            delimiter = "\t" if path.lower().endswith(".tsv") else ","
            records = csv_records(lines, infer_values, delimiter)
        else:
            records = jsonl_records(lines, skipped)
        batch = []
        batch_lines = []
        try:
            for record in records:
                batch.append(record)
                batch_lines.append(lines.number)
                if len(batch) >= batch_size:
                    observe(profiler, batch, batch_lines)
                    rows += len(batch)
                    batch = []
                    batch_lines = []
                    progress.update(rows, raw.tell())
            if batch:
                observe(profiler, batch, batch_lines)
                rows += len(batch)
        except OSError as error:
            progress.end_line()
            raise InputError("cannot read %s: %s" % (path, error.strerror or error)) from None
        except BaseException:
            progress.end_line()
            raise
        progress.update(rows, total_bytes, final=True)
    return profiler.flush(), rows, skipped[0]


def format_number(value):
    if value is None:
        return ""
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return "%d" % value
    return "%.6g" % value if isinstance(value, float) else str(value)


def table(report_text):
    """The report as aligned rows, columns sorted by name."""
    report = json.loads(report_text)
    header = ["column", "count", "nulls", "null %", "min", "max", "distinct"]
    lines = [header]
    for name in sorted(report):
        c = report[name]
        share = 100.0 * c["null_count"] / c["total_count"] if c["total_count"] else 0.0
        lines.append([
            name,
            str(c["total_count"]),
            str(c["null_count"]),
            "%.1f" % share,
            format_number(c["min_val"]),
            format_number(c["max_val"]),
            str(c["estimated_cardinality"]),
        ])
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    out = []
    for line in lines:
        cells = [line[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in zip(line[1:], widths[1:])]
        out.append("  ".join(cells).rstrip())
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="profile_file.py",
        description="Profile a CSV or JSON Lines file with vorel and print the report.")
    parser.add_argument("path", help="the file to profile")
    parser.add_argument("--format", choices=["csv", "jsonl"],
                        help="the file's format (default: from its extension)")
    parser.add_argument("--table", action="store_true", help="print an aligned table, not JSON")
    parser.add_argument("--no-infer", dest="infer", action="store_false",
                        help="CSV: pass every field as text (no numbers, no nulls)")
    parser.add_argument("--batch-size", type=int, default=10000, help="records per observe_dicts call")
    args = parser.parse_args(argv)
    if args.batch_size < 1:
        parser.error("--batch-size must be at least 1")

    fmt = args.format or FORMATS.get(os.path.splitext(args.path)[1].lower())
    if fmt is None:
        parser.error("cannot tell the format of %s from its extension; use --format" % args.path)
    try:
        report_text, rows, skipped = profile(args.path, fmt, args.infer, args.batch_size, sys.stderr)
    except InputError as error:
        print("profile_file.py: error: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("profile_file.py: interrupted", file=sys.stderr)
        return 130
    if skipped:
        print("profile_file.py: skipped %d JSON lines that are not objects" % skipped, file=sys.stderr)
    try:
        print(table(report_text) if args.table else report_text)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, and point stdout at
        # the null device so the interpreter's final flush fails no more.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
