"""End-to-end runs of the vorel-profile command as a user would run it.

Every case runs `python -m vorel_profile` (the code behind the installed
console script) in a subprocess on a small file written here. The expected
figures are worked out by hand from the fixture (or, for the bundled sample,
recomputed with the csv module), not by the command's own code. Errors must
be one line on standard error, with exit status 1 and never a traceback.
"""

import bz2
import csv
import functools
import gzip
import io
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
from vorel_profile import blocks, cli, columnar, parallel
from vorel_profile.readers import DEFAULT_NULL_VALUES, NOT_NUMBER, ColumnMemo, field_number, number_column

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "data" / "orders.csv"
COMMAND = [sys.executable, "-m", "vorel_profile"]


UNSANITIZED = os.environ.get("VOREL_UNDER_SANITIZER") != "1"
try:
    import pyarrow  # noqa: F401
    HAVE_PYARROW = UNSANITIZED
except ImportError:
    HAVE_PYARROW = False

# The columnar readers (pyarrow) and the Python readers must give one report.
# pyarrow is not run under the sanitizers: its native libraries are not
# instrumented and bring their own allocator.
ENGINES = [pytest.param("pyarrow", marks=pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")),
           "python"]


def run(*args, stdin=None, cwd=None):
    if "--engine" not in args and not HAVE_PYARROW:
        args = args + ("--engine", "python")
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
# 5 and 5.0 in one column, a short row (its missing fields are nulls) and a
# row with an extra field.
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
    "qty": column(6, 2, -2.0, 7.0, 4),
    "name": column(6, 1, None, None, 3),
    "note": column(6, 4, None, None, 2),
    # 5 and 5.0 are one value; "nan" and the empty field are nulls.
    "mixed": column(6, 3, 5.0, 5.0, 1),
    "_extra_7": column(1, 0, None, None, 1),
}
RAGGED_WARNING = ("vorel-profile: warning: 2 rows did not have the header's 6 fields (the first "
                  "on line 6): missing fields count as null, extra ones go to _extra_N columns")


@pytest.fixture
def orders_csv(tmp_path):
    path = tmp_path / "orders.csv"
    path.write_bytes(ORDERS_CSV.encode("utf-8"))
    return path


@pytest.mark.parametrize("engine", ENGINES)
def test_csv_values_are_inferred(orders_csv, engine):
    result = run(orders_csv, "--engine", engine)
    # No progress line (stderr is a pipe here); the ragged rows are counted.
    assert result.stderr.splitlines() == [RAGGED_WARNING]
    assert report_of(result) == ORDERS_REPORT
    assert list(report_of(result)) == list(ORDERS_REPORT)  # in file order


@pytest.mark.parametrize("engine", ENGINES)
def test_csv_without_inference_is_all_text(orders_csv, engine):
    report = report_of(run(orders_csv, "--no-infer", "--engine", engine))
    assert report["id"] == column(6, 0, None, None, 6)
    assert report["price"] == column(6, 1, None, None, 5)
    assert report["mixed"] == column(6, 3, None, None, 2)  # "5" and "5.0" differ as text
    assert report["note"] == column(6, 4, None, None, 2)


@pytest.mark.parametrize("batch_size", [1, 2, 10000], ids=["batch-1", "batch-2", "batch-10000"])
def test_batch_size_does_not_change_the_report(orders_csv, batch_size):
    assert report_of(run(orders_csv, "--batch-size", batch_size)) == ORDERS_REPORT


# field -> the number it stands for, or NOT_NUMBER; whatever the column learnt.
FIELD_CASES = [
    ("42", 42), ("-7", -7), ("+5", 5), ("007", 7), (" 12 ", 12), ("\t3", 3),
    ("2.5", 2.5), ("-0.5", -0.5), (".5", 0.5), ("5.", 5.0), ("1e3", 1000.0), ("1E-3", 0.001),
    ("+.5", 0.5), ("1.e5", 1e5), ("-0", 0), ("-0.0", -0.0), ("0E0", 0.0),
    ("9007199254740993", 9007199254740993),  # beyond 2**53: stays an exact int
    ("18446744073709551615", 18446744073709551615),
    ("inf", math.inf), ("-Infinity", -math.inf), ("iNf", math.inf), ("NaN", math.nan),
    ("1_000", NOT_NUMBER), ("\u0661\u0662", NOT_NUMBER),  # int() would take both
    ("9E", NOT_NUMBER), ("-", NOT_NUMBER), ("1-2", NOT_NUMBER), ("e5", NOT_NUMBER),
    ("abc", NOT_NUMBER), ("infinit", NOT_NUMBER), ("nan(1)", NOT_NUMBER), ("\n5", NOT_NUMBER),
    ("2013-01-01", NOT_NUMBER), ("0x10", NOT_NUMBER), ("", NOT_NUMBER), (" ", NOT_NUMBER),
]


def same(a, b):
    """Equal as the profiler tells values apart: 5 and 5.0 are one value,
    0 and -0.0 two, and an integer beyond 2**53 is not its nearest float."""
    if a is NOT_NUMBER or b is NOT_NUMBER:
        return a is b
    if math.isnan(b):
        return math.isnan(a)
    if abs(b) >= 2 ** 53 and not math.isinf(b):
        return type(a) is type(b) and a == b
    return a == b and math.copysign(1, float(a)) == math.copysign(1, float(b))


@pytest.mark.parametrize("field,expected", FIELD_CASES, ids=[repr(c[0]) for c in FIELD_CASES])
def test_a_field_converts_the_same_whatever_the_column_learnt(field, expected):
    assert same(field_number(field), expected)
    nulls = frozenset({"NA", "N/A"})
    # Alone, and among fields that set each memo and each batch path.
    for neighbours in ([], ["1", "2"], ["1.5", "2.5"], ["1", "NA"], ["0", "-0.5"]):
        for kind in (None, int, float):
            memo = ColumnMemo(kind, nulls)
            for _ in range(2):  # the second time through the memo's values
                values = number_column(tuple(neighbours + [field]), memo, nulls)
                if expected is NOT_NUMBER:
                    assert values is None, (neighbours, kind, values)
                else:
                    got = [v for v in values if v is not None]
                    assert same(got[-1], expected), (neighbours, kind, got)


def test_a_column_converts_each_field_alone_over_many_batches():
    # Batches mixing fields seen before, new ones and null markers, until
    # the column has seen more distinct fields than its memo keeps.
    nulls = frozenset(DEFAULT_NULL_VALUES)
    fields = [f for f, v in FIELD_CASES if v is not NOT_NUMBER and v == v] + ["NA", "", "nan"]

    def as_profiled(value):
        if value is None:
            return ("null",)
        if abs(value) >= 2 ** 53 and not math.isinf(value):
            return (type(value).__name__, value)
        return ("number", float(value), math.copysign(1, float(value)))

    for kind in (None, int, float):
        memo = ColumnMemo(kind, nulls)
        for number in range(30):
            batch = [fields[(number * 7 + i) % len(fields)] for i in range(number % 4 * 20)]
            batch += ["%d" % (number * 1000 + i) for i in range(200)] + ["%d.5" % number]
            values = number_column(tuple(batch), memo, nulls)
            expected = [None if f in nulls else field_number(f) for f in batch]
            assert Counter(map(as_profiled, values)) == Counter(map(as_profiled, expected)), number
        assert number_column(("1", "x"), memo, nulls) is None
    assert ColumnMemo.VALUES_LIMIT < 30 * 200 and memo.values is None


@pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")
def test_pyarrow_casts_read_numbers_as_python_does():
    # The columnar reader converts a block's column with pyarrow's casts;
    # every field must read as field_number reads it, alone and in columns
    # that take each of the casts' paths.
    import random

    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pacsv
    rng = random.Random(5)
    alphabet = "0123456789+-.eExinfatyINFATY \t_"
    fields = [f for f, _ in FIELD_CASES] + [
        "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 7))) for _ in range(3000)]
    for field in fields:
        expected = field_number(field)
        for neighbours in ([], ["1"], ["2.5"], ["-0"], ["9007199254740993"]):
            # As the CSV reader calls them: through pyarrow's core.
            kind, values = columnar._number_array(pa, columnar.compute_functions(),
                                                  pa.array(neighbours + [field], pa.string()))
            if expected is NOT_NUMBER:
                assert kind == "text", (field, neighbours, kind)
                continue
            assert kind != "text", (field, neighbours)
            got = values[-1] if kind == "python" else values[-1].as_py()
            assert same(got, expected), (field, neighbours, kind, got)
        # Read as a double by the CSV parser: a field it takes must be that
        # number, or show as doubtful (and then be read as text).
        text = '"%s"' % field.replace('"', '""')
        try:
            doubles = pacsv.read_csv(pa.py_buffer(("v\n1\n%s\n" % text).encode()),
                                     convert_options=pacsv.ConvertOptions(
                                         column_types={"v": pa.float64()}, null_values=[])).column("v")
        except pa.ArrowInvalid:
            continue
        if columnar._plain_doubles(pa, pc, doubles):
            assert expected is not NOT_NUMBER and same(doubles[-1].as_py(), expected), field


# Doubles the CSV parser may give where Python reads another value or none:
# each is refused among ordinary values, at either end and in any chunk.
DOUBTFUL_DOUBLES = [
    ("nan", math.nan), ("negative nan", -math.nan), ("inf", math.inf), ("-inf", -math.inf),
    ("2**53", 2.0 ** 53), ("-2**53", -(2.0 ** 53)), ("1e300", 1e300), ("-1e20", -1e20),
    ("-0.0", -0.0),
]
PLAIN_DOUBLES = [
    ("0.0", 0.0), ("2**53 - 1", 2.0 ** 53 - 1), ("-(2**53 - 1)", -(2.0 ** 53 - 1)),
    ("smallest negative", -5e-324), ("-1.5", -1.5), ("null", None),
]


def compute_functions(way):
    """pyarrow.compute, or the CSV reader's calls of the same functions."""
    if way == "core":
        return columnar.compute_functions()
    import pyarrow.compute
    return pyarrow.compute


@pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")
@pytest.mark.parametrize("way", ["module", "core"])
@pytest.mark.parametrize("name,value", DOUBTFUL_DOUBLES + PLAIN_DOUBLES,
                         ids=[c[0] for c in DOUBTFUL_DOUBLES + PLAIN_DOUBLES])
def test_plain_doubles_refuses_what_python_reads_otherwise(name, value, way):
    import pyarrow as pa
    pc = compute_functions(way)
    plain = (name, value) in PLAIN_DOUBLES
    ordinary = [1.0, -3.25, None, 7.0]
    for values in ([value], ordinary + [value], [value] + ordinary):
        array = pa.array(values, pa.float64())
        assert columnar._plain_doubles(pa, pc, array) is plain, values
        for chunks in ([array], [pa.array(ordinary, pa.float64()), array],
                       [array.slice(0, len(values)), pa.array([None], pa.float64())]):
            column = pa.chunked_array(chunks, pa.float64())
            assert columnar._plain_doubles(pa, pc, column) is plain, (values, len(chunks))
    assert columnar._plain_doubles(pa, pc, pa.array([None, None], pa.float64()))


@pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")
@pytest.mark.parametrize("way", ["module", "core"])
def test_doubtful_names_exactly_the_refused_columns_of_a_block(way):
    import pyarrow as pa
    pc = compute_functions(way)
    for name, value in DOUBTFUL_DOUBLES:
        table = pa.table({"a": pa.array([1.0, 2.0], pa.float64()),
                          "b": pa.array([None, value], pa.float64()),
                          "c": pa.array([None, None], pa.float64()),
                          "d": pa.array([-4.5, 0.0], pa.float64())})
        assert columnar._doubtful(pa, pc, table, ["a", "b", "c", "d"]) == ["b"], name
        assert columnar._doubtful(pa, pc, table, ["a", "c", "d"]) == [], name
    assert columnar._doubtful(pa, pc, pa.table({"a": pa.array([], pa.float64())}), ["a"]) == []


def test_table_shows_counts_and_columns_in_file_order_in_aligned_cells(orders_csv):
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
    assert names == list(ORDERS_REPORT)
    assert rows == {
        "_extra_7": ["1", "0", "0.0", "", "", "1"],
        "id": ["6", "0", "0.0", "1", "6", "6"],
        "mixed": ["6", "3", "50.0", "5", "5", "1"],
        "name": ["6", "1", "16.7", "", "", "3"],
        "note": ["6", "4", "66.7", "", "", "2"],
        "price": ["6", "1", "16.7", "-0.5", "1000", "5"],
        "qty": ["6", "2", "33.3", "-2", "7", "4"],
    }


@pytest.mark.parametrize("engine", ENGINES)
def test_table_shows_large_numbers_in_full_and_a_header_only_file_its_columns(tmp_path, engine):
    path = tmp_path / "ids.csv"
    path.write_text("id,code\n1700000000000000001,a\n1700000000000000002,b\n-3,c\n", encoding="utf-8")
    lines = run(path, "--table", "--engine", engine).stdout.splitlines()
    # Two ids that round to one double stay two values; the extremes are doubles.
    assert lines[2].split() == ["id", "3", "0", "0.0", "-3", repr(1.7e18), "3"]
    empty = tmp_path / "header.csv"
    empty.write_text("b,a,c\n", encoding="utf-8")
    result = run(empty, "--table", "--engine", engine)
    assert result.stdout.splitlines()[0] == "0 rows, 3 columns"
    assert [line.split()[0] for line in result.stdout.splitlines()[2:]] == ["b", "a", "c"]
    assert report_of(run(empty, "--engine", engine)) == {
        name: column(0, 0, None, None, 0) for name in "bac"}


@pytest.mark.parametrize("engine", ENGINES)
def test_json_records_without_some_columns_have_nulls_there(tmp_path, engine):
    path = tmp_path / "events.jsonl"
    path.write_text('{"a": 1}\n{"b": 2}\n{"a": 3, "b": null}\n', encoding="utf-8")
    result = run(path, "--table", "--engine", engine)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "3 rows, 2 columns"
    assert report_of(run(path, "--engine", engine)) == {
        "a": column(3, 1, 1.0, 3.0, 2), "b": column(3, 2, 2.0, 2.0, 1)}


NESTED_JSONL = (
    '{"id": 1, "user": {"name": "ann", "geo": {"lat": 1.5}}, "tags": ["a", 2, {"k": null}]}\n'
    '{"id": 2, "user": null, "tags": []}\n'
    '{"id": 3, "user": {"name": "bob"}, "tags": ["a", 2, {"k": null}], "user.name": "zed"}\n'
    '{"id": 4, "user": {}, "note": "x"}\n'
)


@pytest.mark.parametrize("engine", ENGINES)
def test_nested_json_becomes_dotted_columns_and_lists_their_json_text(tmp_path, engine):
    path = tmp_path / "nested.jsonl"
    path.write_text(NESTED_JSONL, encoding="utf-8")
    assert report_of(run(path, "--engine", engine)) == {
        "id": column(4, 0, 1.0, 4.0, 4),
        # The later of two "user.name" keys wins, as in one dict.
        "user.name": column(4, 2, None, None, 2),
        "user.geo.lat": column(4, 3, 1.5, 1.5, 1),
        "user": column(4, 4, None, None, 0),  # {"user": null}
        "tags": column(4, 1, None, None, 2),  # '["a",2,{"k":null}]' and '[]'
        "note": column(4, 3, None, None, 1),
    }


@pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")
@pytest.mark.parametrize("lines", [
    ['{"a": 1, "b": "x"}', '{"a": 2.5, "b": "2013-01-01T10:00:00Z"}'],  # ints and floats, a timestamp
    ['{"a": 1}', '{"a": "text"}', '{"a": true}'],  # mixed types in one field
    ['{"a": 9223372036854775809}', '{"a": 9007199254740993}', '{"a": 0.5}'],  # beyond a double
    ['{"a": -0}', '{"a": 0.0}', '{"a": -0.0}'],
    ['{"a": 1, "a": 2}', '{"a": 3}'],  # a repeated key keeps the later value
    ['{"a": {"b": 1}}', '{"a": "flat"}', '{"a": {"b": null, "c": [1]}}'],
    ['{"t": [1, 2]}', '{"t": []}', '{"t": null}', '{"t": [9223372036854775807, -1]}', '{}'],
    ['{"t": ["a", "\\u00e9\\n\\"", ""]}', '{"t": [["x"], [], null]}', '{"t": [true, null]}'],
    ['{"t": [1.5, 2]}', '{"t": [1]}'],  # doubles: 2 is written "2", not "2.0"
    ['{"t": [18446744073709551616]}', '{"t": [1]}'],  # beyond 64 bits
    ['{"t": [{"k": 1}, {"j": 2}]}', '{"t": [{}]}'],  # objects keep only their own keys
    ['{"u": {"t": [1, 2]}}', '{"u": null}', '{"u": {"t": ["b"]}}'],
], ids=["types", "mixed", "large", "zeros", "repeated", "nested-mixed", "lists", "list-text",
        "list-doubles", "list-large", "list-objects", "list-in-object"])
def test_columnar_json_reader_gives_the_python_report(tmp_path, lines):
    path = tmp_path / "data.jsonl"
    path.write_text("\n".join(lines * 3) + "\n", encoding="utf-8")
    assert report_of(run(path, "--engine", "pyarrow")) == report_of(run(path, "--engine", "python"))


def test_pretty_is_the_same_report_indented(orders_csv):
    result = run(orders_csv, "--pretty")
    assert result.stdout.startswith("{\n  ")
    assert report_of(result) == ORDERS_REPORT


def test_output_file_holds_the_report_and_is_checked_before_reading(orders_csv, tmp_path):
    target = tmp_path / "report.json"
    result = run(orders_csv, "--output", target)
    assert result.returncode == 0 and result.stdout == ""
    assert json.loads(target.read_text(encoding="utf-8")) == ORDERS_REPORT
    # Standard input that never ends: the error must come before reading it.
    env = child_env(PYTHONUTF8="1")
    process = subprocess.Popen(COMMAND + ["-", "-o", str(tmp_path / "missing" / "report.json")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    try:
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    result = subprocess.CompletedProcess(process.args, process.returncode,
                                         stdout.decode(), stderr.decode())
    assert_one_line_error(result, "cannot write", "report.json")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_full_disk_is_one_line_error(orders_csv):
    for args in ([orders_csv], [orders_csv, "-o", "/dev/full"], [orders_csv, "--table"]):
        env = child_env(PYTHONUTF8="1")
        with open("/dev/full", "w") as full:
            result = subprocess.run(COMMAND + [str(a) for a in args], stdout=full,
                                    stderr=subprocess.PIPE, env=env, timeout=120)
        stderr = result.stderr.decode()
        assert result.returncode == 1, stderr
        lines = [line for line in stderr.splitlines() if "warning" not in line]
        assert len(lines) == 1 and "cannot write" in lines[0] and "No space left" in lines[0], stderr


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
        assert report == {"a": column(2, 0, 1.0, 2.5, 2), "b": column(2, 1, None, None, 1)}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("pieces", [
    [b"{", b'"a": 1}\n{"a": 2.5, "b": "x"}\n'],
    [b"  \n", b"\n[", b'{"a": 1}, {"a": 2.5, "b": "x"}]'],
    [b"a", b",b\n1,x\n2.5", b",\n"],
], ids=["jsonl", "array", "csv"])
def test_format_on_a_pipe_does_not_depend_on_how_the_data_arrives(pieces, engine):
    # The producer writes its first byte, waits, then writes the rest.
    producer = ("import sys, time\n"
                "for piece in %r:\n"
                "    sys.stdout.buffer.write(piece); sys.stdout.flush(); time.sleep(0.3)\n" % pieces)
    env = child_env(PYTHONUTF8="1")
    feeder = subprocess.Popen([sys.executable, "-c", producer], stdout=subprocess.PIPE)
    try:
        result = subprocess.run(COMMAND + ["-", "--engine", engine], stdin=feeder.stdout,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
    finally:
        feeder.stdout.close()
        feeder.wait()
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    if pieces[0] == b"a":
        assert report == {"a": column(2, 0, 1.0, 2.5, 2), "b": column(2, 1, None, None, 1)}
    else:
        assert report == {"a": column(2, 0, 1.0, 2.5, 2), "b": column(2, 1, None, None, 1)}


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
    # "2,5" is not a number, so column c is text: "4" too.
    assert report == {first: column(2, 0, 1.0, 3.0, 2), "b": column(2, 0, None, None, 2),
                      "c": column(2, 0, None, None, 2)}


def test_delimiter_of_more_than_one_character_is_an_error(orders_csv):
    assert_one_line_error(run(orders_csv, "--delimiter", ";;"), "one character")


NULLS_CSV = "v\n" + "\n".join(["1", "NA", "NULL", "N/A", "n/a", "#N/A", "null", "None", "nan",
                                "NaN", "<NA>", '""', "-", "missing", "2"]) + "\n"


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("option,nulls,low,distinct", [
    # pandas' markers: 11 of them here; "-" and "missing" make it a text column.
    (None, 11, None, 4),
    # The empty field, "-" and "missing": the other markers are text.
    (",-,missing", 3, None, 12),
    # Nothing is a marker: the empty field is text too.
    ("", 0, None, 15),
    # Every word a marker: the numbers 1 and 2 remain.
    (",-,missing,NA,NULL,N/A,n/a,#N/A,null,None,<NA>", 13, 1.0, 2),
], ids=["default", "custom", "none", "all-words"])
def test_null_markers(tmp_path, option, nulls, low, distinct, engine):
    path = tmp_path / "nulls.csv"
    path.write_text(NULLS_CSV, encoding="utf-8")
    args = [path] if option is None else [path, "--null-values", option]
    got = report_of(run(*args, "--engine", engine))["v"]
    assert (got["total_count"], got["null_count"], got["min_val"]) == (15, nulls, low)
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


@pytest.mark.parametrize("engine", ENGINES)
def test_jsonl_skips_and_counts_lines_that_are_not_objects(tmp_path, engine):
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
    result = run(path, "--engine", engine)
    assert result.stderr.splitlines() == [
        "vorel-profile: warning: skipped 4 JSON values that are not objects"]
    assert report_of(result) == {
        "a": column(3, 1, 1.0, 2.5, 2),
        "b": column(3, 2, None, None, 1),
        "c": column(3, 2, 1.0, 1.0, 1),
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


@pytest.mark.parametrize("engine", ENGINES)
def test_encoding_option(tmp_path, engine):
    path = tmp_path / "latin1.csv"
    path.write_bytes("name\nGr\u00fc\u00dfe\n\u00e9t\u00e9\n".encode("latin-1"))
    assert report_of(run(path, "--encoding", "latin-1", "--engine", engine)) == {
        "name": column(2, 0, None, None, 2)}
    assert_one_line_error(run(path, "--engine", engine), "line 2", "UTF-8", "--encoding")
    assert_one_line_error(run(path, "--engine", engine, "--encoding", "utf8"), "line 2 is not UTF-8")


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
    ("broken.json", b'[{"a": 1},\n {"a": 2},\n {"a" 3}]\n', ["line 3", "not valid JSON"]),
    ("number.json", b"5\n", ["neither an array of objects nor JSON lines"]),
    ("garbage.csv.gz", b"\x1f\x8b" + b"\x00" * 40, ["gzip"]),
    ("cut.csv.gz", gzip.compress(ORDERS_CSV.encode())[:30], ["gzip", "ends early"]),
    ("cut.csv.xz", lzma.compress(ORDERS_CSV.encode())[:40], ["xz"]),
    ("data.zst", b"\x28\xb5\x2f\xfd" + b"\x00" * 20, ["zstd"]),
    ("data.zip", b"PK\x03\x04" + b"\x00" * 20, ["zip"]),
]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("name,content,fragments", ERROR_CASES,
                         ids=[case[0] for case in ERROR_CASES])
def test_bad_input_is_one_line_error(tmp_path, name, content, fragments, engine):
    path = tmp_path / name
    path.write_bytes(content)
    assert_one_line_error(run(path, "--engine", engine), *fragments)


@pytest.mark.parametrize("engine", ENGINES)
def test_fields_and_lines_of_any_size(tmp_path, engine):
    big = "x" * (24 << 20)
    path = tmp_path / "huge.csv"
    path.write_text('id,text\n1,"%s"\n2,%s' % (big, big[:-1] + "y"), encoding="utf-8")
    assert report_of(run(path, "--engine", engine)) == {
        "id": column(2, 0, 1.0, 2.0, 2), "text": column(2, 0, None, None, 2)}
    line = tmp_path / "line.jsonl"
    line.write_text('{"text": "%s"}' % big, encoding="utf-8")  # no line break at all
    assert report_of(run(line, "--engine", engine)) == {"text": column(1, 0, None, None, 1)}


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
def test_parquet_reads_row_groups_in_threads(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    table = pa.table({"n": pa.array(range(10000)), "s": pa.array(["v%d" % (i % 7) for i in range(10000)])})
    path = tmp_path / "groups.parquet"
    pq.write_table(table, path, row_group_size=1000)
    for jobs in ("1", "4"):
        report = report_of(run(path, "--jobs", jobs))
        assert abs(report["n"].pop("estimated_cardinality") - 10000) < 400  # 4 standard errors
        assert report == {"n": {"total_count": 10000, "null_count": 0, "min_val": 0.0, "max_val": 9999.0},
                          "s": column(10000, 0, None, None, 7)}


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


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("late", [
    b"",
    b'200000,"g, quoted",1.5,"multi\nline"\n200001,g1,2.5,3\n',  # a quote in the last block
    b"200000,g1\n200001,g2,3.5,4,extra\n",                      # ragged rows at the end
], ids=["plain", "quote-late", "ragged-late"])
def test_workers_give_the_same_report_as_one_process(tmp_path, late, engine):
    path = tmp_path / "big.csv"
    path.write_bytes(big_csv(200000, late))
    assert path.stat().st_size > 3 * 2 ** 20
    one = report_of(run(path, "--jobs", 1, "--engine", engine))
    assert one["id"]["total_count"] >= 200000
    three = report_of(run(path, "--jobs", 3, "--engine", engine))
    assert list(three) == list(one)
    for name in one:
        estimates = [r[name].pop("estimated_cardinality") for r in (one, three)]
        assert three[name] == one[name], name
        # Each run draws its own sketch key: the 200,000 ids are estimated
        # twice independently (standard error 0.81% each; 5% is over 4
        # standard errors of the difference); the small columns are exact.
        assert abs(estimates[0] - estimates[1]) <= max(2, 0.05 * estimates[0]), (name, estimates)


@pytest.mark.parametrize("engine", ENGINES)
def test_workers_name_the_line_of_an_error(tmp_path, engine):
    path = tmp_path / "big.csv"
    path.write_bytes(big_csv(200000, b"200000,g1,\xff,1\n"))
    for jobs in (1, 3):
        assert_one_line_error(run(path, "--jobs", jobs, "--engine", engine),
                              "line 200002", "UTF-8", "0xff", "--encoding")


# Small blocks, so that records cross them: quoted line breaks, quotes
# inside unquoted fields (which mislead the count of quotes that places the
# cuts: the reader must notice and read on in one piece), ragged rows.
BLOCK_CASES = {
    "quoted": "".join('%d,"line\none, ""%d""",%d.5\n' % (i, i, i) for i in range(400)),
    "stray-quotes": "".join('%d,12" pizza,%d\n%d,"two\nlines",x\n' % (i, i, i) for i in range(300)),
    "ragged": "".join("%d,a\n%d,b,c,d\n%d\n" % (i, i, i) for i in range(300)),
    "blank-lines": "".join('%d,"a\r\nb",%d\r\n%s' % (i, i, "\r\n" if i % 7 else "\n")
                           for i in range(300)),
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("case", sorted(BLOCK_CASES))
def test_blocks_give_the_report_of_one_piece(tmp_path, monkeypatch, capsys, case, engine):
    path = tmp_path / "blocks.csv"
    path.write_text("id,text,value\n" + BLOCK_CASES[case], encoding="utf-8")

    def report(jobs):
        assert cli.main([str(path), "--engine", engine, "--jobs", str(jobs)]) == 0
        captured = capsys.readouterr()
        out = json.loads(captured.out)
        for figures in out.values():
            figures.pop("estimated_cardinality")
        return out, captured.err

    whole, warnings = report(1)
    monkeypatch.setattr(columnar, "BLOCK_BYTES", 97)
    monkeypatch.setattr(columnar, "CSV_BLOCK_BYTES", 97)
    monkeypatch.setattr(parallel, "BLOCK_BYTES", 97)
    assert report(3) == (whole, warnings)
    assert whole["id"]["total_count"] == {"quoted": 400, "stray-quotes": 600, "ragged": 900,
                                          "blank-lines": 300}[case]


# Ragged rows after records that hold quoted line breaks: the warning names
# the physical line of the first (the header is line 1), whether the row is
# in the first block or a later one, and whether the blocks are read in
# threads or, cut where a stray quote misleads the cuts, in one piece.
# Blank lines count as lines too. (content after the header, the line of
# the first ragged row)
RAGGED_LINE_CASES = {
    "first-block": ('1,"two\nlines",1\n2,"three\nmore\nlines",2\n3,short\n4,5,6,7\n', 7),
    "later-block": ("".join('%d,"two\nlines",%d\n' % (i, i) for i in range(60)) +
                    "60,short\n" + "".join('%d,"x\ny",%d\n' % (i, i) for i in range(61, 80)) +
                    "80\n", 122),
    "blank-lines": ("".join('%d,"a\r\nb",%d\r\n%s' % (i, i, "\r\n" if i % 7 else "")
                            for i in range(40)) + "40,short\r\n", 116),
    "stray-quotes": ("".join('%d,12" pizza,%d\n%d,"two\nlines",x\n' % (i, i, i)
                             for i in range(30)) + "30,short\n", 92),
    "stray-quotes-far": ("".join('%d,12" pizza,%d\n%d,"two\nlines",x\n' % (i, i, i)
                                 for i in range(300)) + "300,short\n" + "301\n", 902),
}


class _Pieces(io.RawIOBase):
    """A stream that hands its bytes over 97 at a most, as a pipe may."""

    def __init__(self, data):
        super().__init__()
        self.data, self.position = data, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        piece = self.data[self.position:self.position + min(len(buffer), 97)]
        buffer[:len(piece)] = piece
        self.position += len(piece)
        return len(piece)


@pytest.mark.parametrize("case", sorted(RAGGED_LINE_CASES))
def test_ragged_warning_names_the_line_of_the_first_ragged_row(tmp_path, monkeypatch, capsys, case):
    content, line = RAGGED_LINE_CASES[case]
    data = ("id,text,value\n" + content).encode("utf-8")
    path = tmp_path / "ragged.csv"
    path.write_bytes(data)

    def run_on(source, *args):
        if source == "-":
            monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BufferedReader(_Pieces(data), 97)))
        assert cli.main([source] + list(args)) == 0
        captured = capsys.readouterr()
        out = json.loads(captured.out)
        for figures in out.values():
            figures.pop("estimated_cardinality")
        warnings = captured.err.splitlines()
        assert len(warnings) == 1, warnings
        return out, warnings[0]

    expected = run_on(str(path), "--engine", "python")
    assert "(the first on line %d)" % line in expected[1]
    engines = ["python", "pyarrow"] if HAVE_PYARROW else ["python"]
    for engine in engines:
        assert run_on(str(path), "--engine", engine) == expected, engine
        assert run_on("-", "--engine", engine) == expected, engine
    # Blocks of about 97 bytes: the row comes in a later block.
    monkeypatch.setattr(columnar, "BLOCK_BYTES", 97)
    monkeypatch.setattr(columnar, "CSV_BLOCK_BYTES", 97)
    monkeypatch.setattr(parallel, "BLOCK_BYTES", 97)
    for engine in engines:
        for source in (str(path), "-"):
            assert run_on(source, "--engine", engine, "--jobs", "3") == expected, (engine, source)


@pytest.mark.parametrize("engine", ENGINES)
def test_a_column_is_text_when_any_field_is_text_however_late(tmp_path, monkeypatch, capsys, engine):
    # "007", "7" and "7.0" are one number but three texts; the column's one
    # letter comes last, after blocks that read it as numbers.
    lines = ["%s,%d" % (("007", "7", "7.0")[i % 3], i) for i in range(3000)] + ["X1,3000"]
    path = tmp_path / "late.csv"
    path.write_text("code,n\n" + "\n".join(lines) + "\n", encoding="utf-8")
    expected = {"code": column(3001, 0, None, None, 4), "n": column(3001, 0, 0.0, 3000.0, 3001)}

    def report(*args):
        assert cli.main([str(path), "--engine", engine] + list(args)) == 0
        out = json.loads(capsys.readouterr().out)
        assert abs(out["n"]["estimated_cardinality"] - 3001) <= 30
        out["n"]["estimated_cardinality"] = 3001
        return out

    monkeypatch.setattr(columnar, "BLOCK_BYTES", 1000)
    monkeypatch.setattr(columnar, "CSV_BLOCK_BYTES", 1000)
    monkeypatch.setattr(parallel, "BLOCK_BYTES", 1000)
    assert report("--jobs", "1") == expected
    assert report("--jobs", "3", "--batch-size", "100") == expected
    # Standard input is read once: every field goes in as text too.
    piped = report_of(run("-", "--engine", engine, stdin=path.read_bytes()))
    piped["n"]["estimated_cardinality"] = 3001
    assert piped == expected


class _Trickle(io.RawIOBase):
    """A stream that hands its bytes over a few at a time, as a pipe may."""

    def __init__(self, data, rng):
        super().__init__()
        self.data, self.position, self.rng = data, 0, rng

    def readable(self):
        return True

    def read1(self, size=-1):
        size = min(size, self.rng.randrange(1, 20))
        piece = self.data[self.position:self.position + size]
        self.position += len(piece)
        return piece


def test_blocks_end_where_records_end_whatever_the_reads():
    import random
    rng = random.Random(3)
    for trial in range(2000):
        fields = [rng.choice(["a", '"x\ny"', "1", '"q""\n"', ""]) + rng.choice([",", "\n"])
                  for _ in range(rng.randrange(0, 120))]
        data = "".join(fields).encode()
        quoted = trial % 4 != 0
        got = list(blocks.cut_blocks(_Trickle(data, rng), rng.randrange(1, 50), quoted))
        assert b"".join(block.data for block in got) == data
        line = 1
        for index, block in enumerate(got):
            assert block.first_line == line and block.index == index
            assert block.lines == block.data.count(b"\n")
            line += block.data.count(b"\n")
            if index < len(got) - 1:
                assert block.data.endswith(b"\n")
                assert not quoted or block.data.count(b'"') % 2 == 0


def test_mapped_blocks_end_where_records_end():
    # The same records as above, cut where they lie (as in a mapped file):
    # every block but the last ends with a line break that no quoted field
    # holds, and says truly whether it holds a quote.
    import random
    rng = random.Random(5)
    for _ in range(2000):
        fields = [rng.choice(["a", '"x\ny"', "1", '"q""\n"', "", '"\n\n"']) + rng.choice([",", "\n"])
                  for _ in range(rng.randrange(0, 120))]
        data = "".join(fields).encode()
        start = rng.randrange(0, 3) if data else 0
        searches = [None, lambda a, b, data=data: b'"' in data[a:b]]
        got = list(blocks.cut_mapped(data, start, rng.randrange(1, 50),
                                     functools.partial(data.count, b'"'), rng.choice(searches)))
        assert b"".join(data[a:b] for a, b, _ in got) == data[start:]
        for index, (a, b, quoted) in enumerate(got):
            assert a < b and quoted == (b'"' in data[a:b])
            if index < len(got) - 1:
                assert data[b - 1:b] == b"\n" and data.count(b'"', start, b) % 2 == 0


@pytest.mark.parametrize("data,blank,blank_line", [
    (b"", True, False), (b"\n", True, True), (b"\r\n\n", True, True), (b"a\n", False, False),
    (b"a\nb\n", False, False), (b"a\n\nb\n", False, True), (b"a\n\r\nb", False, True),
    (b"a\r\nb\r\n", False, False), (b"\r\na", False, True), (b"a\r\r\nb", False, False),
])
def test_blank_blocks_and_blank_lines(tmp_path, data, blank, blank_line):
    for kind in (bytes, bytearray):
        assert blocks.blank(kind(data)) is blank
        assert blocks.blank_lines_possible(kind(data)) is blank_line
    if HAVE_PYARROW and not blank:
        # The same block in a mapped file, between two other lines.
        reader = mapped_reader(tmp_path, b"x\n" + data + b"y\n")
        block = blocks.Block(reader.buffer.slice(2, len(data)), 0, 1, -1, 2, None)
        expected = None if blank_line else blocks.line_breaks(data)
        assert reader._line_breaks(block) == expected
        reader._unmap()
        reader.source.close()


def mapped_reader(tmp_path, data):
    """A columnar CSV reader with `data` written to a file and mapped."""
    from vorel_profile.readers import CsvSettings
    from vorel_profile.sources import Source
    path = tmp_path / "mapped.csv"
    path.write_bytes(data)
    reader = columnar.ArrowCsvReader(Source(str(path)), CsvSettings(",", "utf-8", (), True, 1, print))
    assert reader._map() is not None
    return reader


@pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")
def test_mapped_quote_search_sees_every_quote(tmp_path):
    data = b'"a,b"\n1,2\n""\nx' + b"-" * 100 + b'"'
    reader = mapped_reader(tmp_path, data)
    search = reader._quote_search()
    if search is None:
        pytest.skip("no C library search here")
    for start in range(len(data)):
        for end in range(start, len(data) + 1):
            assert search(start, end) is (b'"' in data[start:end]), (start, end)
    reader._unmap()
    reader.source.close()


def test_spans_hold_every_line_once_whatever_the_sizes(tmp_path):
    import random
    rng = random.Random(5)
    path = tmp_path / "spans.jsonl"
    for trial in range(400):
        lines = [b"x" * rng.choice([0, 1, 2, 5, 30, 120]) for _ in range(rng.randrange(0, 40))]
        data = b"\n".join(lines) + rng.choice([b"", b"\n"])
        if trial % 7 == 0:
            data = b"\xef\xbb\xbf" + data
        path.write_bytes(data)
        size = rng.randrange(1, 60)
        count = max(1, -(-len(data) // size))
        pieces = []
        with open(path, "rb") as f:
            for index in range(count):
                piece = columnar._read_span(f.fileno(), columnar._Span(index, size, index == count - 1))
                assert piece.lines == piece.data.count(b"\n", piece.start, piece.end)
                pieces.append(piece.text())
        assert b"".join(pieces) == (data[3:] if trial % 7 == 0 else data)
        # Each piece is whole lines: only the last may end without a line break.
        held = [piece for piece in pieces if piece]
        assert all(piece.endswith(b"\n") for piece in held[:-1]), (data, size)


def _json_lines(rows):
    return "".join(json.dumps(row, ensure_ascii=False) + "\n" for row in rows)


# JSON lines that a reader cuts into blocks of 97 bytes in the cases below:
# lines that cross blocks or are longer than several, blank lines, a field
# that looks like a timestamp only late in the file, lists and line
# separators inside strings (blocks that Python reads), a byte-order mark.
JSON_BLOCK_CASES = {
    "flat": _json_lines({"id": i, "x": i / 4, "s": "v%d" % (i % 7), "n": None if i % 3 else i}
                        for i in range(300)),
    "long-lines": _json_lines({"id": i, "text": "y" * (i % 5) * 150} for i in range(120)),
    "blank-lines": "\n".join('{"a": %d}%s' % (i, "\n" if i % 9 == 0 else "") for i in range(200)),
    "late-stamp": _json_lines({"id": i, "t": "2013-01-0%dT10:00:00Z" % (i % 9 + 1) if i > 150 else
                               "x%d" % i} for i in range(300)),
    "nested": _json_lines({"id": i, "user": {"name": "u%d" % (i % 11), "geo": {"lat": i / 2}}
                           if i % 4 else None} for i in range(300)),
    "nested-stamp": _json_lines({"id": i, "user": {"seen": "2013-01-%02d" % (i % 28 + 1)
                                                 if i > 100 else None, "name": "u%d" % (i % 5)}}
                                for i in range(300)),
    "separators": _json_lines({"id": i, "text": "a\u2028b\x85c\x0cd%d" % i, "tags": [i % 3]}
                              for i in range(200)),
    "bom": "\ufeff" + _json_lines({"id": i, "x": i * 1.5} for i in range(200)),
}


@pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")
@pytest.mark.parametrize("case", sorted(JSON_BLOCK_CASES))
def test_json_blocks_give_the_python_report(tmp_path, monkeypatch, capsys, case):
    path = tmp_path / "blocks.jsonl"
    data = JSON_BLOCK_CASES[case].encode("utf-8")
    path.write_bytes(data)

    def report(*args, stdin=None):
        if stdin is not None:
            monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin)))
        assert cli.main(list(args) + ["--format", "jsonl"]) == 0
        out = json.loads(capsys.readouterr().out)
        for figures in out.values():
            figures.pop("estimated_cardinality")
        return out

    expected = report(str(path), "--engine", "python")
    assert report(str(path), "--engine", "pyarrow") == expected
    monkeypatch.setattr(columnar, "BLOCK_BYTES", 97)
    monkeypatch.setattr(columnar, "_SPAN_SLACK", 5)
    assert report(str(path), "--engine", "pyarrow", "--jobs", "3") == expected
    assert report("-", "--engine", "pyarrow", "--jobs", "3", stdin=data) == expected


@pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")
def test_json_timestamps_nested_or_not_are_read_by_pyarrow_as_text(tmp_path, monkeypatch, capsys):
    path = tmp_path / "stamps.jsonl"
    path.write_text(_json_lines({"id": i, "at": "2013-01-01T10:00:%02dZ" % (i % 60),
                                 "user": {"name": "u%d" % (i % 3),
                                          "seen": {"on": "2013-01-%02d" % (i % 28 + 1)}}}
                                for i in range(200)), encoding="utf-8")

    def report(engine):
        assert cli.main([str(path), "--engine", engine]) == 0
        return json.loads(capsys.readouterr().out)

    expected = report("python")
    assert expected["user.seen.on"] == column(200, 0, None, None, 28)

    def python_reads(*args):
        raise AssertionError("a block went to the Python reader")

    monkeypatch.setattr(columnar.ArrowJsonLinesReader, "_python", python_reads)
    assert report("pyarrow") == expected


@pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")
def test_json_lists_of_integers_booleans_and_text_are_read_by_pyarrow(tmp_path, monkeypatch, capsys):
    path = tmp_path / "lists.jsonl"
    path.write_text(_json_lines({"id": i, "tags": ["t%d" % (i % 4), "é"][:i % 3],
                                 "ids": [i, -i, 2 ** 60] if i % 5 else None,
                                 "user": {"flags": [[True], [False, None]][:i % 2]}}
                                for i in range(200)), encoding="utf-8")

    def report(engine):
        assert cli.main([str(path), "--engine", engine]) == 0
        return json.loads(capsys.readouterr().out)

    expected = report("python")
    assert expected["tags"] == column(200, 0, None, None, 9)  # [], ["tN"], ["tN", "é"]

    def python_reads(*args):
        raise AssertionError("a block went to the Python reader")

    monkeypatch.setattr(columnar.ArrowJsonLinesReader, "_python", python_reads)
    assert report("pyarrow") == expected


@pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")
@pytest.mark.parametrize("name", ["data.jsonl", "data.parquet"])
def test_start_up_leaves_out_what_the_run_does_not_use(tmp_path, name):
    # Each of these costs 10-50 ms of a run that takes 150 ms on a small file.
    path = tmp_path / name
    if name.endswith(".parquet"):
        import pyarrow.parquet
        pyarrow.parquet.write_table(pyarrow.table({"a": [1, 2]}), str(path))
    else:
        path.write_text('{"a": 1, "at": "2013-01-01T10:00:00Z"}\n', encoding="utf-8")
    result = subprocess.run(COMMAND[:1] + ["-X", "importtime"] + COMMAND[1:] + [str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(),
                            timeout=120)
    assert result.returncode == 0, result.stderr
    imported = {line.rsplit("|", 1)[1].strip() for line in result.stderr.decode().splitlines()
                if line.startswith("import time:") and "|" in line}
    assert "pyarrow" in imported
    assert imported.isdisjoint({"pyarrow.compute", "cloudpickle", "concurrent.futures", "logging"})


JSON_ERROR_CASES = [case for case in ERROR_CASES if case[0].endswith(".jsonl")] + [
    ("late.jsonl", b'{"a": 1}\n' * 500 + b'{"a": 2,}\n' + b'{"a": 3}\n' * 50,
     ["line 501", "not valid JSON"]),
    ("late-latin1.jsonl", b'{"a": 1}\n' * 300 + b'{"a": "\xff"}\n', ["line 301", "UTF-8", "0xff"]),
]


@pytest.mark.skipif(not HAVE_PYARROW, reason="needs pyarrow")
@pytest.mark.parametrize("name,content,fragments", JSON_ERROR_CASES,
                         ids=[case[0] for case in JSON_ERROR_CASES])
def test_json_errors_in_later_blocks_name_their_line(tmp_path, monkeypatch, capsys, name, content,
                                                    fragments):
    path = tmp_path / name
    path.write_bytes(content)
    monkeypatch.setattr(columnar, "BLOCK_BYTES", 97)
    monkeypatch.setattr(columnar, "_SPAN_SLACK", 5)
    assert cli.main([str(path), "--engine", "pyarrow", "--jobs", "3"]) == 1
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vorel-profile: error: "), lines
    for fragment in fragments:
        assert fragment in lines[0], lines[0]


def _descendants(pid):
    """The processes below `pid`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_killed_worker_ends_the_run_with_an_error(tmp_path):
    import signal
    import time
    path = tmp_path / "big.csv"
    path.write_bytes(big_csv(1500000))
    env = child_env(PYTHONUTF8="1")
    process = subprocess.Popen(COMMAND + [str(path), "--engine", "python", "--jobs", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        deadline = time.monotonic() + 60
        workers = []
        while time.monotonic() < deadline and len(workers) < 2 and process.poll() is None:
            # The fork server and the workers it starts.
            workers = _descendants(process.pid)[1:]
            time.sleep(0.05)
        assert workers, "no worker process appeared"
        os.kill(workers[-1], signal.SIGKILL)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        process.kill()
    result = subprocess.CompletedProcess(process.args, process.returncode, stdout.decode(),
                                         stderr.decode())
    assert_one_line_error(result, "worker process")


@pytest.mark.parametrize("engine", ENGINES)
def test_sigterm_ends_the_run_quietly(engine):
    # The run reads a pipe that stays open, so it is still going, blocks
    # observed and more awaited, whenever the signal comes.
    import signal
    import time
    env = child_env(PYTHONUTF8="1")
    process = subprocess.Popen(COMMAND + ["-", "--format", "csv", "--engine", engine],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    try:
        process.stdin.write(big_csv(300000))
        process.stdin.flush()
        time.sleep(1.5)
        process.send_signal(signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == 128 + signal.SIGTERM, stderr
    assert stdout == b"" and stderr == b"", stderr


def test_help_states_the_null_markers_the_types_and_the_temporal_text():
    result = run("--help")
    assert result.returncode == 0, result.stderr
    text = " ".join(result.stdout.split())
    assert "pandas' default NA markers" in text and "'<NA>'" in text
    assert "ISO-8601 text" in text and "as null" in text
    assert "stay exact" not in text and "distinct values of their own" in text
