"""One profiler shared by several Python threads.

The module never releases the interpreter lock itself, but a value's
__index__ runs Python code, and Python code can give the lock away. Values
here call time.sleep(0) from __index__, so another thread runs whole
observe_dicts and flush calls while a batch is half converted. Whatever the
interleaving, every value of every successful call must appear in exactly one
flushed report, and nothing of a failed call may appear in any.
"""

import collections
import json
import random
import sys
import threading
import time

import pytest

import vorel

THREADS = 6
CALLS_PER_THREAD = 150


class Yields:
    """An integer that hands the interpreter lock to another thread."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0)
        return self.value


class FlushesInside:
    """An integer whose conversion flushes the profiler being fed."""

    def __init__(self, profiler, reports, value):
        self.profiler = profiler
        self.reports = reports
        self.value = value

    def __index__(self):
        time.sleep(0)
        self.reports.append(self.profiler.flush())
        return self.value


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def _worker(profiler, thread_index, reports, expected, errors, start):
    rng = random.Random(thread_index)
    own = "thread_%d" % thread_index
    counts = collections.Counter()
    nulls = collections.Counter()
    start.wait()
    try:
        for call in range(CALLS_PER_THREAD):
            choice = rng.random()
            if choice < 0.1:
                reports.append(profiler.flush())
                continue
            batch = []
            batch_counts = collections.Counter()
            batch_nulls = collections.Counter()
            for row in range(rng.randint(0, 8)):
                record = {
                    "shared": Yields(call * 10 + row),
                    own: rng.choice([None, "text", 1.5, Yields(row)]),
                }
                if rng.random() < 0.2:
                    record["nested_flush"] = FlushesInside(profiler, reports, row)
                for name, value in record.items():
                    batch_counts[name] += 1
                    if value is None:
                        batch_nulls[name] += 1
                batch.append(record)
                if rng.random() < 0.2:
                    batch.append(None)  # skipped, not counted
            fails = choice > 0.9 and batch
            if fails:
                # A bad key after values that yield: another thread may run a
                # whole call in between, yet nothing of this batch may land.
                batch.append({"shared": Yields(0), 99: 1})
                with pytest.raises(TypeError):
                    profiler.observe_dicts(batch)
            else:
                profiler.observe_dicts(batch)
                counts.update(batch_counts)
                nulls.update(batch_nulls)
    except BaseException as exc:  # noqa: BLE001 - reported by the main thread
        errors.append(exc)
    expected.append((counts, nulls))


def test_concurrent_observe_and_flush_lose_and_double_nothing(fast_switching):
    profiler = vorel.Profiler()
    reports = []
    expected = []
    errors = []
    start = threading.Barrier(THREADS)
    threads = [threading.Thread(target=_worker,
                                args=(profiler, i, reports, expected, errors,
                                      start))
               for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    reports.append(profiler.flush())

    want_total = collections.Counter()
    want_null = collections.Counter()
    for counts, nulls in expected:
        want_total.update(counts)
        want_null.update(nulls)
    got_total = collections.Counter()
    got_null = collections.Counter()
    for text in reports:
        for name, column in json.loads(text).items():
            got_total[name] += column["total_count"]
            got_null[name] += column["null_count"]
    assert len(reports) > THREADS  # flushes did interleave with the calls
    # Unary plus drops zero entries, which Counter equality before Python
    # 3.10 would otherwise count as differences.
    assert +got_total == +want_total
    assert +got_null == +want_null
    assert json.loads(profiler.flush()) == {}


def test_threads_each_with_own_profiler_and_one_shared(fast_switching):
    # Distinct profilers must not see each other's values, while a shared one
    # sees all of them.
    shared = vorel.Profiler()
    results = {}

    def work(index):
        own = vorel.Profiler()
        for i in range(200):
            record = {"v": Yields(i), "t": "thread %d" % index}
            own.observe_dict(record)
            shared.observe_dicts([record])
        results[index] = json.loads(own.flush())

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for index, report in results.items():
        assert report["v"]["total_count"] == 200, index
        assert report["v"]["min_val"] == 0.0 and report["v"]["max_val"] == 199.0
        assert report["t"]["estimated_cardinality"] == 1
    merged = json.loads(shared.flush())
    assert merged["v"]["total_count"] == 800
    assert merged["t"]["total_count"] == 800
    assert merged["t"]["estimated_cardinality"] == 4
