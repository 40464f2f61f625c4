"""End-to-end runs of examples/profile_file.py as a user would run it.

Every case runs the script in a subprocess on a small file written here. The
expected figures are worked out by hand from the fixture (or, for the bundled
sample, recomputed with the csv module), not by the script's own code. Errors
must be one line on standard error, with exit status 1 and never a traceback.
"""

import csv
import json
import math
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import child_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "profile_file.py"
SAMPLE = ROOT / "examples" / "data" / "orders.csv"


def run(*args, cwd=None):
    env = child_env(PYTHONUTF8="1")
    return subprocess.run([sys.executable, str(SCRIPT)] + [str(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                          env=env, encoding="utf-8", errors="replace", timeout=120)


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
    assert lines[0].startswith("profile_file.py: error: "), lines[0]
    for fragment in fragments:
        assert fragment in lines[0], lines[0]


# Ints, floats, exponents, empty fields, a quoted comma, "nan" (text, not a
# number), 5 and 5.0 in one column, a short row and a row with an extra field.
ORDERS_CSV = (
    "id,price,qty,name,note,mixed\n"
    "1,2.5,3,tea,,5\n"
    "2,-0.5,,coffee,gift,5.0\n"
    "3,1e3,7,tea,,nan\n"
    '4,,-2,"mate, hot",x,\n'
    "5,0.25\n"
    "6,1,1,tea,,5,overflow\n"
)


@pytest.fixture
def orders_csv(tmp_path):
    path = tmp_path / "orders.csv"
    path.write_bytes(ORDERS_CSV.encode("utf-8"))
    return path


def test_csv_values_are_inferred(orders_csv):
    result = run(orders_csv)
    assert result.stderr == ""  # no progress line: stderr is a pipe here
    assert report_of(result) == {
        "id": column(6, 0, 1.0, 6.0, 6),
        "price": column(6, 1, -0.5, 1000.0, 5),
        "qty": column(5, 1, -2.0, 7.0, 4),
        "name": column(5, 0, None, None, 3),
        "note": column(5, 3, None, None, 2),
        # 5 and 5.0 are one value; "nan" stays text; the empty field is null.
        "mixed": column(5, 1, 5.0, 5.0, 2),
        "_extra_7": column(1, 0, None, None, 1),
    }


def test_csv_without_inference_is_all_text(orders_csv):
    report = report_of(run(orders_csv, "--no-infer"))
    assert report["id"] == column(6, 0, None, None, 6)
    assert report["price"] == column(6, 0, None, None, 6)  # "" is a value
    assert report["mixed"] == column(5, 0, None, None, 4)  # "5", "5.0", "nan", ""
    assert report["note"] == column(5, 0, None, None, 3)


@pytest.mark.parametrize("batch_size", [1, 2, 10000], ids=["batch-1", "batch-2", "batch-default"])
def test_batch_size_does_not_change_the_report(orders_csv, batch_size):
    reference = report_of(run(orders_csv))
    assert report_of(run(orders_csv, "--batch-size", batch_size)) == reference


def test_table_lists_sorted_columns_in_aligned_cells(orders_csv):
    result = run(orders_csv, "--table")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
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
        "mixed": ["5", "1", "20.0", "5", "5", "2"],
        "name": ["5", "0", "0.0", "", "", "3"],
        "note": ["5", "3", "60.0", "", "", "2"],
        "price": ["6", "1", "16.7", "-0.5", "1000", "5"],
        "qty": ["5", "1", "20.0", "-2", "7", "4"],
    }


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
        "profile_file.py: skipped 4 JSON lines that are not objects"]
    assert report_of(result) == {
        "a": column(2, 0, 1.0, 2.5, 2),
        "b": column(2, 1, None, None, 1),
        "c": column(1, 0, 1.0, 1.0, 1),
    }


def test_format_option_overrides_the_extension(tmp_path):
    path = tmp_path / "events.log"
    path.write_text('{"a": 1}\n', encoding="utf-8")
    assert report_of(run(path, "--format", "jsonl")) == {"a": column(1, 0, 1.0, 1.0, 1)}


def test_empty_files_give_an_empty_report(tmp_path):
    for name in ("empty.csv", "empty.jsonl"):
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
    ("deep.jsonl", b'{"a": 1}\n' + b"[" * 200000 + b"\n", ["line 2"]),
    ("latin1.jsonl", b'{"a": 1}\n\n{"a": "Gr\xfc\xdfe"}\n', ["line 3", "UTF-8"]),
    ("latin1.csv", b"id,name\n1,tea\n2,Gr\xfc\xdfe\n", ["line 3", "UTF-8"]),
    ("surrogate.jsonl", b'{"a": 1}\n{"\\ud800": 1}\n', ["line 2", "column name"]),
    ("huge.csv", b'id,text\n1,"' + b"x" * 200000 + b'"\n', ["line 2", "CSV"]),
]


@pytest.mark.parametrize("name,content,fragments", ERROR_CASES,
                         ids=[case[0] for case in ERROR_CASES])
def test_bad_input_is_one_line_error(tmp_path, name, content, fragments):
    path = tmp_path / name
    path.write_bytes(content)
    assert_one_line_error(run(path), *fragments)


def test_missing_file_is_one_line_error(tmp_path):
    assert_one_line_error(run(tmp_path / "nowhere.csv"), "cannot open", "nowhere.csv")


def test_directory_is_one_line_error(tmp_path):
    folder = tmp_path / "folder.csv"
    folder.mkdir()
    result = run(folder)
    assert_one_line_error(result, "folder.csv")


def test_closed_output_pipe_is_not_a_traceback(orders_csv):
    env = child_env(PYTHONUTF8="1")
    process = subprocess.Popen([sys.executable, str(SCRIPT), str(orders_csv)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    process.stdout.close()  # before the script can have written anything
    _, stderr = process.communicate(timeout=120)
    assert b"Traceback" not in stderr and b"Exception ignored" not in stderr, stderr


@pytest.mark.skipif(not hasattr(os, "openpty"), reason="needs a pseudo-terminal")
def test_progress_is_shown_only_on_a_terminal(orders_csv):
    leader, follower = os.openpty()
    try:
        env = child_env(PYTHONUTF8="1")
        result = subprocess.run([sys.executable, str(SCRIPT), str(orders_csv)],
                                stdout=subprocess.PIPE, stderr=follower, env=env, timeout=120)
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
    assert result.returncode == 0
    assert b"6 rows" in shown and b"100.0% read" in shown, shown
    json.loads(result.stdout.decode("utf-8"))  # the report stays clean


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
