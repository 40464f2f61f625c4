"""The Spark recipe in examples/spark_profile.py, in Spark's local mode:
partitions profiled by Spark's Python workers, their states merged on the
driver, against one Profiler fed the whole dataset.

pyspark (large) is pinned for one Python only (tests/requirements-python.txt);
on the others these tests are skipped. Spark needs a Java runtime, 17 or
later, which the test script installs from Debian when it can: without one
the tests skip (the script's summary says why). Under CI=true, on the pinned
Python, a missing pyspark is a failure.
"""

import json
import os
import pathlib
import re
import runpy
import shutil
import subprocess
import sys

import pytest

import vorel

ROOT = pathlib.Path(__file__).resolve().parents[2]
KEY = bytes(range(16))
# The Python whose requirements pin pyspark.
SPARK_PYTHON = (3, 12)
# The oldest Java the pinned Spark runs on.
OLDEST_JAVA = 17
# mapInArrow checks pandas, which this recipe does not use.
pytestmark = pytest.mark.filterwarnings("ignore:PySpark does not yet fully support pandas:FutureWarning")


def java_version(java):
    """The major version of the Java runtime `java` ("1.8.0_402" is 8), or
    None when it does not say."""
    try:
        shown = subprocess.run([java, "-version"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = re.search(r'version "(\d+)(?:\.(\d+))?', shown.stderr + shown.stdout)
    if found is None:
        return None
    major = int(found.group(1))
    return int(found.group(2) or 0) if major == 1 else major


def need_spark():
    if os.environ.get("CI", "").lower() == "true" and sys.version_info[:2] == SPARK_PYTHON:
        import pyspark  # noqa: F401
    else:
        pytest.importorskip("pyspark")
    java = shutil.which("java")
    if java is None:
        pytest.skip("no Java runtime")
    version = java_version(java)
    if version is None or version < OLDEST_JAVA:
        pytest.skip("Spark needs Java %d or later; %s is %s" % (OLDEST_JAVA, java, version))


@pytest.fixture(scope="module")
def spark():
    need_spark()
    from pyspark.sql import SparkSession

    saved = {name: os.environ.get(name) for name in ("PYSPARK_PYTHON", "PYSPARK_SUBMIT_ARGS")}
    os.environ["PYSPARK_PYTHON"] = sys.executable
    # A short-lived JVM: the first compiler tier and one collector thread
    # start it in about two thirds of the time on a busy machine.
    os.environ["PYSPARK_SUBMIT_ARGS"] = (
        "--driver-java-options '-XX:TieredStopAtLevel=1 -XX:+UseSerialGC' pyspark-shell")
    session = (SparkSession.builder.master("local[2]").appName("vorel tests")
               .config("spark.ui.enabled", "false")
               # On the loopback interface, whatever the host's name resolves to.
               .config("spark.driver.host", "127.0.0.1")
               .config("spark.driver.bindAddress", "127.0.0.1")
               .config("spark.sql.shuffle.partitions", "2")
               # Several Arrow batches per partition.
               .config("spark.sql.execution.arrow.maxRecordsPerBatch", "1500")
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def records():
    return [{"id": n, "few": "f%d" % (n % 30), "score": None if n % 4 == 0 else n / 3,
             "big": 2**60 + n} for n in range(12000)]


def whole_report():
    profiler = vorel.Profiler.with_hash_key(KEY)
    profiler.observe_dicts(records())
    return json.loads(profiler.flush())


def frame_of(spark, partitions):
    schema = "id long, few string, score double, big long"
    return spark.createDataFrame(records(), schema).repartition(partitions, "id").sortWithinPartitions("id")


@pytest.mark.parametrize("partitions", [1, 4])
def test_spark_partitions_through_map_partitions_merge_into_the_whole(spark, partitions):
    recipe = runpy.run_path(str(ROOT / "examples" / "spark_profile.py"))
    got = recipe["profile_with_rows"](frame_of(spark, partitions), KEY)
    assert got == whole_report()
    assert got["id"]["estimated_cardinality"] > 11000  # dense, a true estimate


@pytest.mark.parametrize("partitions", [1, 4])
def test_spark_partitions_through_map_in_arrow_merge_into_the_whole(spark, partitions):
    if not hasattr(vorel.Profiler, "observe_arrow"):
        pytest.skip("this vorel has no observe_arrow")
    recipe = runpy.run_path(str(ROOT / "examples" / "spark_profile.py"))
    assert recipe["profile_with_arrow"](frame_of(spark, partitions), KEY) == whole_report()
