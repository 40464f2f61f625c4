"""Profiling partitioned data: the Dask recipe in examples/dask_profile.py,
combine_states and combine_reports, each checked against one Profiler fed the
whole dataset, on Dask's local schedulers.

Through profile states the combined report equals the whole one exactly,
distinct counts included. Through reports only counts, nulls and extremes
are exact and the distinct count has bounds. Those distinct counts stay far
below the sparse-to-dense switch, where every estimate is the true count
unless two values share a 25-bit code: about 1 in 7,000 for a partition of
100 distinct values, and then that partition's estimate is one less. Across
the suite's runs that happens, so the bounds are compared with true counts
allowing one such collision per partition.
"""

import json
import os
import pathlib
import runpy
import subprocess
import sys

import pytest

import vorel
from conftest import child_env
from vorel_profile import combine_reports, combine_states, profile_partition, profile_partition_state

ROOT = pathlib.Path(__file__).resolve().parents[2]
KEY = bytes(range(16))
# Under CI every engine must be there; elsewhere a missing one skips its tests.
IN_CI = os.environ.get("CI", "").lower() == "true"


def need(module):
    if IN_CI:
        return __import__(module, fromlist=["_"])
    return pytest.importorskip(module)


def load_recipe():
    """The recipe's functions (its globals), without running its main()."""
    need("dask.bag")
    return runpy.run_path(str(ROOT / "examples" / "dask_profile.py"))


# 400 records in 4 partitions of 100: "id" differs everywhere, "k" repeats
# the same 7 values in every partition, "x" has nulls and its extremes in
# different partitions, "late" appears only in the last partition.
def partitions():
    parts = []
    for p in range(4):
        part = []
        for i in range(p * 100, p * 100 + 100):
            record = {"id": i, "k": "k%d" % (i % 7), "x": None if i % 10 == 0 else (i - 150) / 4}
            if p == 3:
                record["late"] = i % 3
            part.append(record)
        parts.append(part)
    return parts


# Larger partitions for the state route: "id" turns dense in the whole and
# in the second partition alone, "few" stays sparse, "zero" holds both zeros.
def large_partitions():
    sizes = [3000, 12000, 500, 4000]
    parts, start = [], 0
    for number, size in enumerate(sizes):
        parts.append([{"id": n, "few": "f%d" % (n % 30), "score": None if n % 4 == 0 else n / 3,
                       "zero": 0.0 if number == 0 else -0.0}
                      for n in range(start, start + size)])
        start += size
    return parts


def whole_report(parts, key=None):
    profiler = vorel.Profiler() if key is None else vorel.Profiler.with_hash_key(key)
    for part in parts:
        profiler.observe_dicts(part)
    return json.loads(profiler.flush())


def exact(report):
    """A parsed report with floats as their text, so -0.0 differs from 0.0."""
    return json.loads(json.dumps(report), parse_float=str)


# --- through profile states: the whole report -------------------------------------


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
def test_dask_bag_states_combine_into_the_whole(scheduler):
    recipe = load_recipe()
    import dask.bag as db

    parts = large_partitions()
    bag = db.from_sequence([record for part in parts for record in part],
                           partition_size=None, npartitions=len(parts))
    # from_sequence cuts its own partitions; the whole report does not
    # depend on where the cuts fall, except for the zeros' first arrival,
    # which the data keeps in the first partition either way.
    combined = recipe["profile_bag"](bag, KEY, scheduler)
    assert exact(combined) == exact(whole_report(parts, KEY))
    assert combined["id"]["estimated_cardinality"] > 15000  # dense, a true estimate


def pandas_frames():
    pandas = need("pandas")
    return [pandas.DataFrame(part) for part in large_partitions()]


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
def test_dask_dataframe_states_through_observe_arrow_combine_into_the_whole(scheduler):
    recipe = load_recipe()
    if not hasattr(vorel.Profiler, "observe_arrow"):
        pytest.skip("this vorel has no observe_arrow")
    dd = need("dask.dataframe")
    pa = need("pyarrow")
    frames = pandas_frames()
    frame = dd.concat([dd.from_pandas(part, npartitions=1) for part in frames])
    assert frame.npartitions == len(frames)
    combined = recipe["profile_dataframe"](frame, KEY, scheduler)
    whole = vorel.Profiler.with_hash_key(KEY)
    for part in frames:
        whole.observe_arrow(pa.Table.from_pandas(part, preserve_index=False))
    assert exact(combined) == exact(json.loads(whole.flush()))
    # And the same as the records themselves through observe_dicts.
    assert exact(combined) == exact(whole_report(large_partitions(), KEY))


def write_parts(tmp_path, parts, suffix):
    for number, part in enumerate(parts):
        path = tmp_path / ("part-%d.%s" % (number, suffix))
        if suffix == "jsonl":
            lines = [json.dumps(record) for record in part] + ["[1, 2]"]  # not an object: left out
            path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        else:
            names = list(part[0])
            lines = [",".join(names)] + [",".join("" if record[n] is None else repr(record[n])
                                                  for n in names) for record in part]
            path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def run_recipe(*arguments):
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "dask_profile.py"), *arguments],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8", timeout=300,
                            env=child_env())
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("scheduler", ["sync", "processes"])
def test_dask_recipe_on_json_lines_files(tmp_path, scheduler):
    load_recipe()
    parts = large_partitions()
    write_parts(tmp_path, parts, "jsonl")
    combined = run_recipe(str(tmp_path / "part-*.jsonl"), "--scheduler", scheduler)
    # The recipe draws its own key: the distinct counts of sparse columns are
    # exact whatever the key, the dense one's within the sketch's error.
    whole = whole_report(parts, KEY)
    for name, column in whole.items():
        estimate = column.pop("estimated_cardinality")
        got = combined[name].pop("estimated_cardinality")
        assert abs(got - estimate) <= 0.05 * estimate, name
    assert exact(combined) == exact(whole)


def test_dask_recipe_on_csv_files_as_a_dataframe(tmp_path):
    if os.environ.get("VOREL_UNDER_SANITIZER") == "1":
        # The recipe runs in a child, which imports numpy through pandas
        # without the leak checker paused: numpy's objects, which only its
        # own static pointers reach, would be reported at the child's exit.
        pytest.skip("pandas in a child process is not run under the sanitizers")
    load_recipe()
    if not hasattr(vorel.Profiler, "observe_arrow"):
        pytest.skip("this vorel has no observe_arrow")
    need("dask.dataframe")
    parts = [[{"id": n, "few": "f%d" % (n % 30), "score": None if n % 4 == 0 else n / 2}
              for n in range(k * 2000, k * 2000 + 2000)] for k in range(3)]
    write_parts(tmp_path, parts, "csv")
    combined = run_recipe(str(tmp_path / "part-*.csv"), "--dataframe")
    whole = whole_report(parts, KEY)
    assert sorted(combined) == sorted(whole)
    for name, column in whole.items():
        for field in ("total_count", "null_count", "min_val", "max_val"):
            assert combined[name][field] == column[field], (name, field)
        estimate = column["estimated_cardinality"]
        assert abs(combined[name]["estimated_cardinality"] - estimate) <= 0.05 * estimate, name


def test_combine_states_is_one_profiler_fed_every_partition():
    parts = large_partitions()
    states = [profile_partition_state(part, KEY, batch_size=777) for part in parts]
    assert all(type(s) is list and len(s) == 1 and type(s[0]) is bytes for s in states)
    whole = exact(whole_report(parts, KEY))
    assert exact(combine_states(states, KEY)) == whole
    assert exact(combine_states([s[0] for s in states], KEY)) == whole
    # Another order: only the zeros' extremes differ.
    reordered = exact(combine_states(reversed(states), KEY))
    assert reordered["zero"]["min_val"] == "-0.0" and whole["zero"]["min_val"] == "0.0"
    reordered["zero"] = whole["zero"]
    assert reordered == whole
    assert combine_states([], KEY) == {}
    with pytest.raises(ValueError, match="another hash key"):
        combine_states(states, bytes(16))


# --- through reports: bounds for the distinct count ---------------------------------

# What the bounds may be off by: one shared 25-bit code in each of the four
# partitions (each far rarer than the last).
COLLISIONS = 4


def check_bounds(combined, parts):
    whole = whole_report(parts)
    assert sorted(combined) == sorted(whole)
    for name, column in combined.items():
        for field in ("total_count", "null_count", "min_val", "max_val"):
            assert column[field] == whole[name][field], (name, field)
        assert "estimated_cardinality" not in column
        true = whole[name]["estimated_cardinality"]
        lower, upper = column["estimated_cardinality_lower"], column["estimated_cardinality_upper"]
        assert lower <= upper, name
        assert lower - COLLISIONS <= true <= upper + COLLISIONS, name

    def near(name, lower, upper):
        got = combined[name]["estimated_cardinality_lower"], combined[name]["estimated_cardinality_upper"]
        return lower - 1 <= got[0] <= lower and upper - COLLISIONS <= got[1] <= upper

    assert near("id", 100, 400)
    assert near("k", 7, 28)
    # The upper bound never exceeds the non-null count ("late": 3 values, one partition).
    assert near("late", 3, 3)
    assert near("x", 90, 400 - 40)


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
def test_dask_bag_reports_combine_to_bounds(scheduler):
    recipe = load_recipe()
    import dask.bag as db
    parts = partitions()
    bag = db.from_sequence([record for part in parts for record in part], npartitions=4)
    assert bag.npartitions == 4
    check_bounds(recipe["profile_bag_bounds"](bag, scheduler), parts)


def test_dask_recipe_with_bounds_on_json_lines_files(tmp_path):
    load_recipe()
    parts = partitions()
    write_parts(tmp_path, parts, "jsonl")
    check_bounds(run_recipe(str(tmp_path / "part-*.jsonl"), "--bounds"), parts)


def test_combine_reports_is_a_pure_function_of_the_reports():
    parts = partitions()
    reports = [profile_partition(part)[0] for part in parts]
    combined = combine_reports(reports)
    check_bounds(combined, parts)
    # Any order, parsed or not, and the inputs are left as they were.
    parsed = [json.loads(report) for report in reports]
    copies = json.loads(json.dumps(parsed))
    assert combine_reports(reversed(parsed)) == combined
    assert parsed == copies
    assert combine_reports([]) == {}
    assert combine_reports([reports[0]]) == {
        name: {"total_count": c["total_count"], "null_count": c["null_count"],
               "min_val": c["min_val"], "max_val": c["max_val"],
               "estimated_cardinality_lower": c["estimated_cardinality"],
               "estimated_cardinality_upper": c["estimated_cardinality"]}
        for name, c in json.loads(reports[0]).items()}


def test_profile_partition_batches_do_not_change_the_report():
    part = partitions()[0]
    one = json.loads(profile_partition(part)[0])
    assert json.loads(profile_partition(iter(part), batch_size=7)[0]) == one
    assert profile_partition([]) == ["{}"]
