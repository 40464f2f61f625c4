"""Profiling partitioned data: the Dask recipe in examples/dask_profile.py and
combine_reports, checked against one Profiler over the whole dataset.

Distinct counts here stay far below the sparse-to-dense switch, where every
estimate is the true count unless two values share a 25-bit code: about 1 in
7,000 for a partition of 100 distinct values, and then that partition's
estimate is one less. Across the suite's runs that happens, so the bounds are
compared with true counts allowing one such collision per partition.
"""

import json
import pathlib
import runpy
import subprocess
import sys

import pytest

import vorel
from conftest import child_env
from vorel_profile import combine_reports, profile_partition

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_recipe():
    """The recipe's functions (its globals), without running its main()."""
    pytest.importorskip("dask.bag")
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


# What the bounds may be off by: one shared 25-bit code in each of the four
# partitions (each far rarer than the last).
COLLISIONS = 4


def whole_report(parts):
    profiler = vorel.Profiler()
    for part in parts:
        profiler.observe_dicts(part)
    return json.loads(profiler.flush())


def check_combined(combined, parts):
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
def test_dask_bag_partitions_combine_to_the_whole(scheduler):
    recipe = load_recipe()
    import dask.bag as db
    parts = partitions()
    bag = db.from_sequence([record for part in parts for record in part], npartitions=4)
    assert bag.npartitions == 4
    check_combined(recipe["profile_bag"](bag, scheduler), parts)


def test_dask_recipe_runs_on_json_lines_files(tmp_path):
    load_recipe()
    parts = partitions()
    for number, part in enumerate(parts):
        lines = [json.dumps(record) for record in part] + ["[1, 2]"]  # not an object: left out
        (tmp_path / ("part-%d.jsonl" % number)).write_text("\n".join(lines) + "\n", encoding="utf-8")
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "dask_profile.py"),
                             str(tmp_path / "part-*.jsonl")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8", timeout=300,
                            env=child_env())
    assert result.returncode == 0, result.stderr
    check_combined(json.loads(result.stdout), parts)


def test_combine_reports_is_a_pure_function_of_the_reports():
    parts = partitions()
    reports = [profile_partition(part)[0] for part in parts]
    combined = combine_reports(reports)
    check_combined(combined, parts)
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
