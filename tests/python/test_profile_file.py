"""End-to-end runs of the vorel-profile command as a user would run it.

Every case runs `python -m vorel_profile` (the code behind the installed
console script) in a subprocess on a small file written here. The expected
figures are worked out by hand from the fixture (or, for the bundled sample,
recomputed with the csv module), not by the command's own code. Errors must
be one line on standard error, with exit status 1 and never a traceback.
"""

import bz2
import csv
import gzip
import json
import lzma
import math
import os
import pathlib
import subprocess
import sys
from collections import Counter

import pytest

from conftest import child_env
from vorel_profile import parallel
from vorel_profile.readers import DEFAULT_NULL_VALUES, ColumnMemo, CsvReader, convert_column, field_value
from vorel_profile.sources import Source

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "data" / "orders.csv"
COMMAND = [sys.executable, "-m", "vorel_profile"]


def run(*args, stdin=None, cwd=None):
    env = child_env(PYTHONUTF8="1")
    result = subprocess.run(COMMAND + [str(a) for a in args], input=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                            env=env, timeout=120)
    result.stdout = result.stdout.decode("utf-8", "replace")
    result.stderr = result.stderr.decode("utf-8", "replace")
    return result


def report_of(result):
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def column(total, nulls, lo, hi, distinct):
    return {"total_count": total, "null_count": nulls, "min_val": lo, "max_val": hi,
            "estimated_cardinality": distinct}


def assert_one_line_error(result, *fragments):
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert "Traceback" not in result.stderr
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("vorel-profile: error: "), lines[0]
    for fragment in fragments:
        assert fragment in lines[0], lines[0]


# Ints, floats, exponents, empty fields, a quoted comma, "nan" (a null marker),
# 5 and 5.0 in one column, a short row and a row with an extra field.
ORDERS_CSV = (
    "id,price,qty,name,note,mixed\n"
    "1,2.5,3,tea,,5\n"
    "2,-0.5,,coffee,gift,5.0\n"
    "3,1e3,7,tea,,nan\n"
    '4,,-2,"mate, hot",x,\n'
    "5,0.25\n"
    "6,1,1,tea,,5,overflow\n"
)
ORDERS_REPORT = {
    "id": column(6, 0, 1.0, 6.0, 6),
    "price": column(6, 1, -0.5, 1000.0, 5),
    "qty": column(5, 1, -2.0, 7.0, 4),
    "name": column(5, 0, None, None, 3),
    "note": column(5, 3, None, None, 2),
    # 5 and 5.0 are one value; "nan" and the empty field are nulls.
    "mixed": column(5, 2, 5.0, 5.0, 1),
    "_extra_7": column(1, 0, None, None, 1),
}


@pytest.fixture
def orders_csv(tmp_path):
    path = tmp_path / "orders.csv"
    path.write_bytes(ORDERS_CSV.encode("utf-8"))
    return path


def test_csv_values_are_inferred(orders_csv):
    result = run(orders_csv)
    assert result.stderr == ""  # no progress line: stderr is a pipe here
    assert report_of(result) == ORDERS_REPORT


def test_csv_without_inference_is_all_text(orders_csv):
    report = report_of(run(orders_csv, "--no-infer"))
    assert report["id"] == column(6, 0, None, None, 6)
    assert report["price"] == column(6, 1, None, None, 5)
    assert report["mixed"] == column(5, 2, None, None, 2)  # "5" and "5.0" differ as text
    assert report["note"] == column(5, 3, None, None, 2)


@pytest.mark.parametrize("batch_size", [1, 2, 10000], ids=["batch-1", "batch-2", "batch-10000"])
def test_batch_size_does_not_change_the_report(orders_csv, batch_size):
    assert report_of(run(orders_csv, "--batch-size", batch_size)) == ORDERS_REPORT


# field -> the value it stands for, whatever the column learnt before.
FIELD_CASES = [
    ("42", 42), ("-7", -7), ("+5", 5), ("007", 7), (" 12 ", 12),
    ("2.5", 2.5), ("-0.5", -0.5), (".5", 0.5), ("5.", 5.0), ("1e3", 1000.0), ("1E-3", 0.001),
    ("-0", 0), ("-0.0", -0.0),
    ("9007199254740993", 9007199254740993),  # beyond 2**53: stays an exact int
    ("inf", math.inf), ("-Infinity", -math.inf),
    ("1_000", "1_000"), ("\u0661\u0662", "\u0661\u0662"),  # int() would take both
    ("9E", "9E"), ("-", "-"), ("1-2", "1-2"), ("e5", "e5"), ("abc", "abc"), ("iNf", "iNf"),
    ("2013-01-01", "2013-01-01"), ("0x10", "0x10"),
]


def same(a, b):
    """Equal as the profiler tells values apart: 5 and 5.0 are one value,
    0 and -0.0 two, and an integer beyond 2**53 is not its nearest float."""
    if isinstance(b, str) or isinstance(a, str):
        return a == b and type(a) is type(b)
    if abs(b) >= 2 ** 53 and not math.isinf(b):
        return type(a) is type(b) and a == b
    return a == b and math.copysign(1, float(a)) == math.copysign(1, float(b))


@pytest.mark.parametrize("field,expected", FIELD_CASES, ids=[repr(c[0]) for c in FIELD_CASES])
def test_a_field_converts_the_same_whatever_the_column_learnt(field, expected):
    assert same(field_value(field), expected)
    nulls = frozenset(DEFAULT_NULL_VALUES)
    # Alone, and among fields that set each memo and each batch path.
    for neighbours in ([], ["1", "2"], ["1.5", "2.5"], ["a", "b"], ["1", "NA"], ["x", ""]):
        for kind in (None, int, float, str):
            memo = ColumnMemo(kind, nulls)
            for _ in range(2):  # the second time through the memo's values
                values = convert_column(tuple(neighbours + [field]), memo, nulls)
                got = [v for v in values if v is not None]
                assert same(got[-1], expected), (neighbours, kind, got)


def test_a_column_converts_each_field_alone_over_many_batches():
    # Batches mixing fields seen before, new ones and null markers, until
    # the column has seen more distinct fields than its memo keeps.
    nulls = frozenset(DEFAULT_NULL_VALUES)
    fields = [case[0] for case in FIELD_CASES] + ["NA", "", "nan"]

    def as_profiled(value):
        if value is None or isinstance(value, str):
            return (type(value).__name__, value)
        if abs(value) >= 2 ** 53 and not math.isinf(value):
            return (type(value).__name__, value)
        return ("number", float(value), math.copysign(1, float(value)))

    for kind in (None, int, float, str):
        memo = ColumnMemo(kind, nulls)
        for number in range(30):
            batch = [fields[(number * 7 + i) % len(fields)] for i in range(number % 4 * 20)]
            batch += ["%d" % (number * 1000 + i) for i in range(200)] + ["%d.5" % number]
            values = convert_column(tuple(batch), memo, nulls)
            expected = [None if f in nulls else field_value(f) for f in batch]
            assert Counter(map(as_profiled, values)) == Counter(map(as_profiled, expected)), number
    assert ColumnMemo.VALUES_LIMIT < 30 * 200 and memo.values is None


def test_table_shows_counts_and_sorted_columns_in_aligned_cells(orders_csv):
    result = run(orders_csv, "--table")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "6 rows, 7 columns"
    lines = lines[1:]
    header = ["column", "count", "nulls", "null %", "min", "max", "distinct"]
    # The name is left-aligned, every other cell right-aligned under its
    # header, so the ends of the header's cells cut each row into its cells.
    ends, position = [], 0
    for name in header:
        position = lines[0].index(name, position) + len(name)
        ends.append(position)
    assert ends[-1] == len(lines[0])
    names, rows = [], {}
    for line in lines[1:]:
        name = line.split()[0]
        assert line.startswith(name), line
        line = line.ljust(ends[-1])
        assert len(line) == ends[-1], line
        starts = [len(name)] + ends[1:-1]
        names.append(name)
        rows[name] = [line[a:b].strip() for a, b in zip(starts, ends[1:])]
    assert names == sorted(names)
    assert rows == {
        "_extra_7": ["1", "0", "0.0", "", "", "1"],
        "id": ["6", "0", "0.0", "1", "6", "6"],
        "mixed": ["5", "2", "40.0", "5", "5", "1"],
        "name": ["5", "0", "0.0", "", "", "3"],
        "note": ["5", "3", "60.0", "", "", "2"],
        "price": ["6", "1", "16.7", "-0.5", "1000", "5"],
        "qty": ["5", "1", "20.0", "-2", "7", "4"],
    }


def test_table_counts_rows_of_records_without_some_columns(tmp_path):
    path = tmp_path / "events.jsonl"
    path.write_text('{"a": 1}\n{"b": 2}\n{"a": 3, "b": null}\n', encoding="utf-8")
    result = run(path, "--table")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "3 rows, 2 columns"


def test_pretty_is_the_same_report_indented(orders_csv):
    result = run(orders_csv, "--pretty")
    assert result.stdout.startswith("{\n  ")
    assert report_of(result) == ORDERS_REPORT


def test_output_file_holds_the_report(orders_csv, tmp_path):
    target = tmp_path / "report.json"
    result = run(orders_csv, "--output", target)
    assert result.returncode == 0 and result.stdout == "" and result.stderr == ""
    assert json.loads(target.read_text(encoding="utf-8")) == ORDERS_REPORT
    assert_one_line_error(run(orders_csv, "-o", tmp_path / "missing" / "report.json"),
                          "cannot write", "report.json")


COMPRESSORS = [("gzip", gzip.compress), ("bzip2", bz2.compress), ("xz", lzma.compress)]


@pytest.mark.parametrize("name,compress", COMPRESSORS, ids=[c[0] for c in COMPRESSORS])
def test_compressed_input_is_recognised_by_its_first_bytes(tmp_path, name, compress):
    data = compress(ORDERS_CSV.encode("utf-8"))
    # With the usual extension, with none, and through standard input.
    (tmp_path / "orders.csv.gz").write_bytes(data)
    (tmp_path / "orders").write_bytes(data)
    assert report_of(run(tmp_path / "orders.csv.gz")) == ORDERS_REPORT
    assert report_of(run(tmp_path / "orders")) == ORDERS_REPORT
    assert report_of(run("-", stdin=data)) == ORDERS_REPORT


@pytest.mark.parametrize("content", [
    ORDERS_CSV.encode("utf-8"),
    b'{"a": 1}\n{"a": 2.5, "b": "x"}\n',
    b'[{"a": 1}, {"a": 2.5, "b": "x"}]',
], ids=["csv", "jsonl", "json-array"])
def test_standard_input_is_read_with_the_format_from_the_content(content):
    report = report_of(run("-", stdin=content))
    if content.startswith(b"id"):
        assert report == ORDERS_REPORT
    else:
        assert report == {"a": column(2, 0, 1.0, 2.5, 2), "b": column(1, 0, None, None, 1)}


DELIMITER_CASES = [
    # (file name, text, extra arguments)
    ("semicolon.csv", "a;b;c\n1;x;2,5\n3;y;4\n", []),          # sniffed
    ("pipes.txt", "a|b|c\n1|x|2,5\n3|y|4\n", []),              # sniffed
    ("tabs.tsv", "a\tb\tc\n1\tx\t2,5\n3\ty\t4\n", []),         # from the extension
    ("tabs.csv", "a\tb\tc\n1\tx\t2,5\n3\ty\t4\n", ["--delimiter", "\\t"]),
    ("named.csv", "a;b;c\n1;x;2,5\n3;y;4\n", ["--delimiter", ";"]),
    ("quoted.csv", '"a,1";b;c\n1;x;2,5\n3;y;4\n', ["--delimiter", ";"]),
]


@pytest.mark.parametrize("name,text,extra", DELIMITER_CASES, ids=[c[0] for c in DELIMITER_CASES])
def test_delimiter_is_sniffed_or_given(tmp_path, name, text, extra):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    report = report_of(run(path, *extra))
    first = "a,1" if name == "quoted.csv" else "a"
    assert report == {first: column(2, 0, 1.0, 3.0, 2), "b": column(2, 0, None, None, 2),
                      "c": column(2, 0, 4.0, 4.0, 2)}  # "2,5" is text, "4" a number


def test_delimiter_of_more_than_one_character_is_an_error(orders_csv):
    assert_one_line_error(run(orders_csv, "--delimiter", ";;"), "one character")


NULLS_CSV = "v\n" + "\n".join(["1", "NA", "NULL", "N/A", "n/a", "#N/A", "null", "None", "nan",
                                "NaN", "<NA>", '""', "-", "missing", "2"]) + "\n"


@pytest.mark.parametrize("option,nulls,distinct", [
    # pandas' markers: 11 of them here; 1, 2, "-" and "missing" are values.
    (None, 11, 4),
    # The empty field, "-" and "missing"; nan and NaN are numbers that the
    # profiler counts as null; the other eight markers become text.
    (",-,missing", 5, 10),
    # Nothing is a marker: the empty field is text too.
    ("", 2, 13),
], ids=["default", "custom", "none"])
def test_null_markers(tmp_path, option, nulls, distinct):
    path = tmp_path / "nulls.csv"
    path.write_text(NULLS_CSV, encoding="utf-8")
    args = [path] if option is None else [path, "--null-values", option]
    got = report_of(run(*args))["v"]
    assert (got["total_count"], got["null_count"], got["min_val"], got["max_val"]) == (15, nulls, 1.0, 2.0)
    assert got["estimated_cardinality"] == distinct


@pytest.mark.parametrize("batch_size", [1, 4, 1000])
def test_a_marker_that_looks_like_a_number_is_a_null(tmp_path, batch_size):
    path = tmp_path / "sentinel.csv"
    path.write_text("v\n1\n-999\n2.5\n-999\n0\n", encoding="utf-8")
    got = report_of(run(path, "--null-values", ",-999", "--batch-size", batch_size, "--jobs", 1))
    assert got == {"v": column(5, 2, 0.0, 2.5, 3)}


def test_every_default_marker_is_a_null(tmp_path):
    path = tmp_path / "markers.csv"
    path.write_text("v\n" + "\n".join('"%s"' % m for m in DEFAULT_NULL_VALUES) + "\n", encoding="utf-8")
    got = report_of(run(path))["v"]
    assert got["total_count"] == got["null_count"] == len(DEFAULT_NULL_VALUES)


def test_repeated_header_names_are_renamed_with_a_warning(tmp_path):
    path = tmp_path / "dup.csv"
    path.write_text("id,price,price,price.1,price\n1,2,3,4,5\n2,6,7,8,9\n", encoding="utf-8")
    result = run(path)
    warnings = result.stderr.splitlines()
    assert len(warnings) == 1 and warnings[0].startswith("vorel-profile: warning: "), warnings
    assert "'price' (column 3) -> 'price.2'" in warnings[0]
    assert "'price' (column 5) -> 'price.3'" in warnings[0]
    report = report_of(result)
    # No value lost: every column of the file is a column of the report.
    assert {name: (c["min_val"], c["max_val"]) for name, c in report.items()} == {
        "id": (1.0, 2.0), "price": (2.0, 6.0), "price.2": (3.0, 7.0),
        "price.1": (4.0, 8.0), "price.3": (5.0, 9.0)}


def test_jsonl_skips_and_counts_lines_that_are_not_objects(tmp_path):
    path = tmp_path / "events.jsonl"
    path.write_text(
        '{"a": 1, "b": "x"}\n'
        "[1, 2]\n"
        "5\n"
        "\n"
        '{"a": 2.5, "b": null}\n'
        '"text"\n'
        "null\n"
        '{"c": true}\n', encoding="utf-8")
    result = run(path)
    assert result.stderr.splitlines() == [
        "vorel-profile: warning: skipped 4 JSON values that are not objects"]
    assert report_of(result) == {
        "a": column(2, 0, 1.0, 2.5, 2),
        "b": column(2, 1, None, None, 1),
        "c": column(1, 0, 1.0, 1.0, 1),
    }


@pytest.mark.parametrize("text,skipped,expected", [
    ('[{"a": 1, "b": "x"}, {"a": 2.5, "b": null}]', 0,
     {"a": column(2, 0, 1.0, 2.5, 2), "b": column(2, 1, None, None, 1)}),
    ('[\n  {"a": 1, "b": "x"},\n  7,\n  {"a": 2.5, "b": null},\n  [1]\n]\n', 2,
     {"a": column(2, 0, 1.0, 2.5, 2), "b": column(2, 1, None, None, 1)}),
    ('{\n  "a": 1,\n  "b": "x"\n}\n', 0,  # one object over several lines
     {"a": column(1, 0, 1.0, 1.0, 1), "b": column(1, 0, None, None, 1)}),
], ids=["array", "array-with-other-values", "one-object"])
def test_json_file_holding_an_array_of_objects(tmp_path, text, skipped, expected):
    path = tmp_path / "data.json"
    path.write_text(text, encoding="utf-8")
    result = run(path)
    assert report_of(result) == expected
    if skipped:
        assert "skipped %d JSON values" % skipped in result.stderr
    else:
        assert result.stderr == ""


def test_format_option_overrides_the_extension(tmp_path):
    path = tmp_path / "events.log"
    path.write_text('{"a": 1}\n', encoding="utf-8")
    assert report_of(run(path, "--format", "jsonl")) == {"a": column(1, 0, 1.0, 1.0, 1)}


def test_encoding_option(tmp_path):
    path = tmp_path / "latin1.csv"
    path.write_bytes("name\nGr\u00fc\u00dfe\n\u00e9t\u00e9\n".encode("latin-1"))
    assert report_of(run(path, "--encoding", "latin-1")) == {"name": column(2, 0, None, None, 2)}
    assert_one_line_error(run(path), "line 2", "UTF-8")


def test_empty_files_give_an_empty_report(tmp_path):
    for name in ("empty.csv", "empty.jsonl", "empty.json"):
        (tmp_path / name).write_bytes(b"")
        assert report_of(run(tmp_path / name)) == {}


def test_byte_order_mark_is_not_part_of_the_first_name(tmp_path):
    path = tmp_path / "bom.csv"
    path.write_bytes(b"\xef\xbb\xbfid,name\n1,a\n")
    assert sorted(report_of(run(path))) == ["id", "name"]


ERROR_CASES = [
    # (file name, content, fragments the one error line must hold)
    ("bad.jsonl", b'{"a": 1}\n{"a": 2}\n{"a": 3,}\n', ["line 3", "not valid JSON"]),
    ("truncated.jsonl", b'{"a": 1}\n{"a": \n', ["line 2", "not valid JSON"]),
    ("two-values.jsonl", b'{"a": 1}\n{"a": 2}, {"a": 3}\n', ["line 2", "not valid JSON"]),
    ("deep.jsonl", b'{"a": 1}\n' + b"[" * 200000 + b"\n", ["line 2"]),
    ("latin1.jsonl", b'{"a": 1}\n\n{"a": "Gr\xfc\xdfe"}\n', ["line 3", "UTF-8"]),
    ("latin1.csv", b"id,name\n1,tea\n2,Gr\xfc\xdfe\n", ["line 3", "UTF-8"]),
    ("late-latin1.csv", b"id\n" + b"1\n" * 100000 + b"\xff\n", ["line 100002", "UTF-8", "0xff"]),
    ("surrogate.jsonl", b'{"a": 1}\n{"\\ud800": 1}\n', ["lines 1-2", "column name", "\\ud800"]),
    ("huge.csv", b'id,text\n1,"' + b"x" * 200000 + b'"\n', ["line 2", "CSV"]),
    ("broken.json", b'[{"a": 1},\n {"a": 2},\n {"a" 3}]\n', ["line 3", "not valid JSON"]),
    ("number.json", b"5\n", ["neither an array of objects nor JSON lines"]),
    ("garbage.csv.gz", b"\x1f\x8b" + b"\x00" * 40, ["gzip"]),
    ("cut.csv.gz", gzip.compress(ORDERS_CSV.encode())[:30], ["gzip", "ends early"]),
    ("cut.csv.xz", lzma.compress(ORDERS_CSV.encode())[:40], ["xz"]),
    ("data.zst", b"\x28\xb5\x2f\xfd" + b"\x00" * 20, ["zstd"]),
    ("data.zip", b"PK\x03\x04" + b"\x00" * 20, ["zip"]),
]


@pytest.mark.parametrize("name,content,fragments", ERROR_CASES,
                         ids=[case[0] for case in ERROR_CASES])
def test_bad_input_is_one_line_error(tmp_path, name, content, fragments):
    path = tmp_path / name
    path.write_bytes(content)
    assert_one_line_error(run(path), *fragments)


def test_bad_standard_input_is_one_line_error():
    assert_one_line_error(run("-", stdin=b'{"a": 1}\n{"a": \n'), "line 2", "not valid JSON")


def test_missing_file_is_one_line_error(tmp_path):
    assert_one_line_error(run(tmp_path / "nowhere.csv"), "cannot open", "nowhere.csv")


def test_directory_is_one_line_error(tmp_path):
    folder = tmp_path / "folder.csv"
    folder.mkdir()
    assert_one_line_error(run(folder), "folder.csv")


def test_parquet_without_pyarrow_or_as_csv_is_one_line_error(tmp_path, orders_csv):
    assert_one_line_error(run(orders_csv, "--format", "parquet"), "not a Parquet file")
    if os.environ.get("VOREL_UNDER_SANITIZER") == "1":
        return  # pyarrow is not run under the sanitizers (below)
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        path = tmp_path / "data.parquet"
        path.write_bytes(b"PAR1" + b"\x00" * 16 + b"PAR1")
        assert_one_line_error(run(path), "pyarrow")


def test_closed_output_pipe_is_not_a_traceback(orders_csv):
    env = child_env(PYTHONUTF8="1")
    process = subprocess.Popen(COMMAND + [str(orders_csv)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    process.stdout.close()  # before the command can have written anything
    _, stderr = process.communicate(timeout=120)
    assert b"Traceback" not in stderr and b"Exception ignored" not in stderr, stderr


@pytest.mark.skipif(not hasattr(os, "openpty"), reason="needs a pseudo-terminal")
@pytest.mark.parametrize("source", ["file", "gzip", "stdin", "json-array"])
def test_progress_is_shown_only_on_a_terminal(tmp_path, orders_csv, source):
    args, stdin, share = [str(orders_csv)], None, b"100.0% read"
    if source == "gzip":
        path = tmp_path / "orders.csv.gz"
        path.write_bytes(gzip.compress(ORDERS_CSV.encode()))
        args = [str(path)]
    elif source == "stdin":
        args, stdin, share = ["-"], subprocess.PIPE, b"MB read"
    elif source == "json-array":
        path = tmp_path / "orders.json"
        path.write_text(json.dumps([{"id": i} for i in range(6)]), encoding="utf-8")
        args = [str(path)]
    leader, follower = os.openpty()
    try:
        env = child_env(PYTHONUTF8="1")
        process = subprocess.Popen(COMMAND + args, stdin=stdin, stdout=subprocess.PIPE,
                                   stderr=follower, env=env)
        stdout, _ = process.communicate(ORDERS_CSV.encode() if stdin else None, timeout=120)
        os.close(follower)
        follower = None
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closed: everything has been read
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
    assert process.returncode == 0
    assert b"6 rows" in shown and share in shown, shown
    json.loads(stdout.decode("utf-8"))  # the report stays clean


def number_or_none(field):
    try:
        value = float(field)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def test_bundled_sample_matches_an_exact_count():
    with SAMPLE.open(newline="", encoding="utf-8") as f:
        records = list(csv.DictReader(f))
    assert len(records) > 1000
    report = report_of(run(SAMPLE))
    assert sorted(report) == sorted(records[0])
    for name, got in report.items():
        fields = [record[name] for record in records]
        numbers = [number_or_none(v) for v in fields if v != ""]
        numeric = all(n is not None for n in numbers)
        present = [v for v in fields if v != ""]
        # Numbers count by value (5 and 5.0 are one), text by its characters.
        distinct = len({number_or_none(v) for v in present} if numeric else set(present))
        assert got["total_count"] == len(fields), name
        assert got["null_count"] == len(fields) - len(present), name
        if numeric and numbers:
            assert (got["min_val"], got["max_val"]) == (min(numbers), max(numbers)), name
        else:
            assert (got["min_val"], got["max_val"]) == (None, None), name
        # The estimate is a sketch's: exact with high probability at these
        # sizes, so allow 1 %.
        assert abs(got["estimated_cardinality"] - distinct) <= max(1, 0.01 * distinct), (name, got, distinct)


def test_example_script_runs_the_command():
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "profile_file.py"), str(SAMPLE),
                             "--table"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            encoding="utf-8", timeout=120, env=child_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "5000 rows, 12 columns"


# --- with pyarrow (the "arrow" extra) ---------------------------------------
# Not under the sanitizers: pyarrow's native libraries are not instrumented
# and bring their own allocator; the plain runs on every Python cover them.

needs_pyarrow_unsanitized = pytest.mark.skipif(
    os.environ.get("VOREL_UNDER_SANITIZER") == "1", reason="pyarrow is not run under the sanitizers")


@needs_pyarrow_unsanitized
def test_parquet_input_writes_temporal_values_as_text(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    import datetime
    import decimal
    table = pa.table({
        "n": pa.array([1, 2, None, 2], pa.int64()),
        "x": pa.array([0.5, None, -1.5, 2.0]),
        "s": pa.array(["a", "b", "a", None]),
        "when": pa.array([datetime.datetime(2013, 1, 1, 5), datetime.datetime(2013, 1, 1, 6),
                          None, datetime.datetime(2013, 1, 1, 5)], pa.timestamp("us", tz="UTC")),
        "day": pa.array([datetime.date(2013, 1, 1)] * 3 + [datetime.date(2013, 1, 2)]),
        "span": pa.array([datetime.timedelta(seconds=5)] * 4, pa.duration("s")),
        "price": pa.array([decimal.Decimal("1.25")] * 4, pa.decimal128(5, 2)),
        "raw": pa.array([b"x"] * 4),
    })
    path = tmp_path / "data.parquet"
    pq.write_table(table, path, row_group_size=3)
    report = report_of(run(path, "--batch-size", 2))
    assert report == {
        "n": column(4, 1, 1.0, 2.0, 2),
        "x": column(4, 1, -1.5, 2.0, 3),
        "s": column(4, 1, None, None, 2),
        # As ISO-8601 text, not nulls.
        "when": column(4, 1, None, None, 2),
        "day": column(4, 0, None, None, 2),
        "span": column(4, 0, None, None, 1),
        "price": column(4, 0, 1.25, 1.25, 1),
        "raw": column(4, 4, None, None, 0),  # bytes count as null
    }
    # Also from standard input and compressed.
    assert report_of(run("-", stdin=gzip.compress(path.read_bytes()))) == report


@needs_pyarrow_unsanitized
def test_pyarrow_engine_gives_the_same_report(orders_csv, tmp_path):
    pytest.importorskip("pyarrow")
    regular = tmp_path / "regular.csv"
    regular.write_text(
        "id,price,qty,name,note,mixed\n"
        "1,2.5,3,tea,,5\n"
        "2,-0.5,NA,coffee,gift,5.0\n"
        "3,1e3,7,tea,,nan\n"
        '4,,-2,"mate, hot",x,text\n', encoding="utf-8")
    expected = report_of(run(regular))
    assert report_of(run(regular, "--engine", "pyarrow", "--batch-size", 2)) == expected
    # Ragged rows are refused there, not dropped.
    assert_one_line_error(run(orders_csv, "--engine", "pyarrow"), "not valid CSV")


# --- CSV parsed by worker processes (--jobs) ---------------------------------
# Inputs over 1 MiB are cut into blocks of lines for the workers; these
# files are a few MiB so that several blocks, and the switch to reading in
# this process at the first quote, are exercised.


def big_csv(rows, late=b""):
    lines = [b"id,group,value,code"]
    for i in range(rows):
        value = b"" if i % 11 == 0 else (b"%d.5" % (i % 1000 - 500))
        lines.append(b"%d,g%d,%s,%s" % (i, i % 7, value, b"9E" if i % 5 == 0 else b"%d" % (i % 13)))
    return b"\n".join(lines) + b"\n" + late


@pytest.mark.parametrize("late", [
    b"",
    b'200000,"g, quoted",1.5,"multi\nline"\n200001,g1,2.5,3\n',  # a quote in the last block
    b"200000,g1\n200001,g2,3.5,4,extra\n",                      # ragged rows at the end
], ids=["plain", "quote-late", "ragged-late"])
def test_workers_give_the_same_report_as_one_process(tmp_path, late):
    path = tmp_path / "big.csv"
    path.write_bytes(big_csv(200000, late))
    assert path.stat().st_size > 3 * 2 ** 20
    one = report_of(run(path, "--jobs", 1))
    assert one["id"]["total_count"] >= 200000
    three = report_of(run(path, "--jobs", 3))
    assert sorted(three) == sorted(one)
    for name in one:
        estimates = [r[name].pop("estimated_cardinality") for r in (one, three)]
        assert three[name] == one[name], name
        # Each run draws its own sketch key: the 200,000 ids are estimated
        # twice independently (standard error 0.81% each; 5% is over 4
        # standard errors of the difference); the small columns are exact.
        assert abs(estimates[0] - estimates[1]) <= max(2, 0.05 * estimates[0]), (name, estimates)


@pytest.mark.parametrize("late,fragments", [
    (b"200000,g1,\xff,1\n", ["line 200002", "UTF-8", "0xff"]),
    (b'200000,g1,"unterminated\n', ["line 200003", "CSV"]),
], ids=["bad-byte", "bad-csv"])
def test_workers_name_the_line_of_an_error(tmp_path, late, fragments):
    path = tmp_path / "big.csv"
    path.write_bytes(big_csv(200000, late + b"x" * 200000 + b"\n" if b"unterminated" in late else late))
    for jobs in (1, 3):
        assert_one_line_error(run(path, "--jobs", jobs), *fragments)


@pytest.mark.skipif(not parallel.available("utf-8"), reason="needs fork")
def test_workers_hand_over_blocks_larger_than_shared_memory(tmp_path, monkeypatch):
    # Small blocks and shared slots (as the forked workers see them), so
    # that some blocks and results fit a slot and the rest take the pipe.
    monkeypatch.setattr(parallel, "BLOCK_BYTES", 1 << 14)
    monkeypatch.setattr(parallel, "FIRST_PIECE_BYTES", 1 << 11)
    monkeypatch.setattr(parallel, "SLOT_BYTES", 12000)
    path = tmp_path / "big.csv"
    path.write_bytes(big_csv(20000, b"20000,g1\n20001,g2,3.5,4,extra\n"))
    with open(path, encoding="utf-8", newline="") as text:
        expected = [r for batch in CsvReader(text, ",", DEFAULT_NULL_VALUES, True, 100, print)
                    for r in batch]
    source = Source(str(path))
    try:
        reader = parallel.ParallelCsvReader(source, None, "utf-8", DEFAULT_NULL_VALUES, True, 100,
                                            print, 3)
        got = [r for batch in reader for r in batch]
    finally:
        source.close()
    assert len(got) == 20002
    # The same values in each column (a batch places its nulls last, so
    # records differ with where batches start).
    assert Counter(cell for r in got for cell in r.items()) == \
        Counter(cell for r in expected for cell in r.items())


def test_help_states_the_null_markers_and_the_temporal_text():
    result = run("--help")
    assert result.returncode == 0, result.stderr
    text = " ".join(result.stdout.split())
    assert "pandas' default NA markers" in text and "'<NA>'" in text
    assert "ISO-8601 text" in text and "as null" in text
