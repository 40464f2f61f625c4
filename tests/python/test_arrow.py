"""Profiler.observe_arrow: Arrow data through the C stream and C data
interfaces gives the report that observe_dicts gives for the same rows."""

import datetime
import decimal
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest
from arrow_producer import CountingStream

import vorel
from conftest import child_env, report

UNDER_SANITIZER = os.environ.get("VOREL_UNDER_SANITIZER") == "1"


def need(module):
    """The producer `module`; under CI=true a missing one fails the test.
    Producers' native libraries are not run under the sanitizers."""
    if UNDER_SANITIZER:
        pytest.skip("Arrow producers are not run under the sanitizers")
    try:
        return __import__(module)
    except ImportError:
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail("%s is not installed for this Python, and CI=true" % module)
        pytest.skip("%s is not installed" % module)


@pytest.fixture
def pa():
    return need("pyarrow")


# Both routes under one chosen key: the same value gets the same
# fingerprint and every sketch the same keys, so the reports are equal
# exactly, distinct counts included.
KEY = bytes(range(16))


def by_arrow(*datas):
    p = vorel.Profiler.with_hash_key(KEY)
    for data in datas:
        p.observe_arrow(data)
    return report(p)


def by_dicts(*row_lists):
    p = vorel.Profiler.with_hash_key(KEY)
    for rows in row_lists:
        p.observe_dicts(rows)
    return report(p)


def assert_reports_equal(got, expected, case_id=""):
    assert got == expected, case_id


def assert_same_report(data, rows=None):
    """observe_arrow(data) reports what observe_dicts(data.to_pylist())
    does."""
    expected = by_dicts(data.to_pylist() if rows is None else rows)
    assert_reports_equal(by_arrow(data), expected)


# --- the contract, type by type ---------------------------------------------

def typed_tables(pa):
    """(id, table) pairs, one Arrow type or layout each."""
    int_values = [3, None, -7, 0, 3, 120]
    yield from (
        ("int%d" % bits, pa.table({"x": pa.array(int_values, pa.int8() if bits == 8 else
                                                 getattr(pa, "int%d" % bits)())}))
        for bits in (8, 16, 32, 64))
    yield from (
        ("uint%d" % bits, pa.table({"x": pa.array([3, None, 0, 200, 3],
                                                  getattr(pa, "uint%d" % bits)())}))
        for bits in (8, 16, 32, 64))
    yield "int64 extremes", pa.table({"x": pa.array(
        [2**63 - 1, -2**63, 2**53, 2**53 + 1, -(2**53) - 1, 0], pa.int64())})
    yield "uint64 above int64", pa.table({"x": pa.array(
        [2**64 - 1, 2**63, 2**63 - 1, 2**53 + 1, 1], pa.uint64())})
    for name in ("float16", "float32", "float64"):
        values = [1.5, float("nan"), None, -2.25, float("inf"), -float("inf"), 0.0, 65504.0]
        if name == "float16":
            import numpy as np
            values = [None if v is None else np.float16(v) for v in values]
        yield name, pa.table({"x": pa.array(values, getattr(pa, name)())})
    yield "a chunk of NaN alone", pa.table({"x": pa.chunked_array(
        [[float("nan")], [None], [2.5, -1.0]], pa.float64())})
    yield "float32 rounding", pa.table({"x": pa.array([0.1, 1e-45, 3.4e38], pa.float32())})
    yield "+0.0 before -0.0", pa.table({"x": pa.array([0.0, -0.0, 1.0], pa.float64())})
    yield "-0.0 before +0.0", pa.table({"x": pa.array([-0.0, 0.0, -1.0], pa.float64())})
    yield "bool", pa.table({"x": pa.array([True, None, False, True], pa.bool_())})
    yield "bool only true", pa.table({"x": pa.array([True, True, None], pa.bool_())})
    D = decimal.Decimal
    yield "decimal128", pa.table({"x": pa.array(
        [D("1.10"), None, D("-3.25"), D("0.00"), D("12345678901234567890.12"),
         D("0.01"), D("-99999999999999999999999999999999999.99")], pa.decimal128(37, 2))})
    yield "decimal128 scale 0", pa.table({"x": pa.array(
        [D(2**53 + 1), D(-(2**60)), D(7)], pa.decimal128(38, 0))})
    yield "decimal128 negative scale", pa.table({"x": pa.array(
        [D("1E+3"), D("-4.2E+5")], pa.decimal128(5, -2))})
    yield "decimal256", pa.table({"x": pa.array(
        [D("1" * 70 + ".123456"), D("-0.000001"), None, D("3.5")], pa.decimal256(76, 6))})
    for name in ("decimal32", "decimal64"):
        if hasattr(pa, name):
            yield name, pa.table({"x": pa.array([D("1.5"), D("-2.25"), None],
                                                getattr(pa, name)(9, 2))})
    texts = ["a", None, "", "héllo", "a", "日本語", "a" * 40, "x" * 13]
    yield "utf8", pa.table({"x": pa.array(texts, pa.string())})
    yield "large_utf8", pa.table({"x": pa.array(texts, pa.large_string())})
    if hasattr(pa, "string_view"):
        # Views of up to 12 bytes are inline, longer ones point into the
        # data buffers.
        yield "string_view", pa.table({"x": pa.array(texts, pa.string_view())})
    yield "null type", pa.table({"x": pa.nulls(3)})
    for index_type in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
                       "uint64"):
        dictionary = pa.DictionaryArray.from_arrays(
            pa.array([0, 1, None, 1, 2, 0], getattr(pa, index_type)()),
            pa.array(["p", "q", None, "unused"]))
        yield "dictionary of text, %s indices" % index_type, pa.table({"x": dictionary})
    yield "dictionary of ints", pa.table({"x": pa.DictionaryArray.from_arrays(
        pa.array([1, 0, 1, None], pa.int32()), pa.array([10, -5, 99999]))})
    yield "dictionary of floats with NaN", pa.table({"x": pa.DictionaryArray.from_arrays(
        pa.array([0, 1, 2, 2, 0], pa.int8()),
        pa.array([-0.0, float("nan"), 0.0, 1e300], pa.float64()))})
    yield "dictionary of large_utf8", pa.table({"x": pa.array(
        ["b", "a", None, "b"], pa.large_string()).dictionary_encode()})
    if hasattr(pa, "RunEndEncodedArray"):
        import pyarrow.compute as pc
        yield "run-end encoded", pa.table({"x": pa.RunEndEncodedArray.from_arrays(
            pa.array([2, 5, 6, 9], pa.int32()), pa.array([1.5, None, -0.0, 0.0]))})
        yield "run-end encoded texts, sliced", pa.table({"x": pc.run_end_encode(
            pa.array(["a", "a", "b", None, None, "c"] * 3)).slice(2, 11)})
    yield "timestamp", pa.table({"x": pa.array([0, None, 5], pa.timestamp("ns"))})
    yield "date32", pa.table({"x": pa.array([datetime.date(2020, 1, 1), None], pa.date32())})
    yield "time64", pa.table({"x": pa.array([1, None], pa.time64("us"))})
    yield "duration", pa.table({"x": pa.array([1, None], pa.duration("s"))})
    yield "binary", pa.table({"x": pa.array([b"a", None, b"\xff"], pa.binary())})
    yield "fixed_size_binary", pa.table({"x": pa.array([b"ab", None], pa.binary(2))})
    yield "list", pa.table({"x": pa.array([[1, 2], None, []])})
    yield "struct", pa.table({"x": pa.array([{"a": 1}, None, {"a": None}])})
    yield "map", pa.table({"x": pa.array([[("k", 1)], None], pa.map_(pa.string(), pa.int64()))})


def test_every_type_reports_as_its_python_values(pa):
    for case_id, table in typed_tables(pa):
        expected = by_dicts(table.to_pylist())
        assert_reports_equal(by_arrow(table), expected, case_id)


def test_each_column_of_a_wide_mixed_table(pa):
    # All of them side by side in one table, and as one record batch.
    columns = {case_id: table.column(0) for case_id, table in typed_tables(pa)
               if table.num_rows}
    shortest = min(len(c) for c in columns.values())
    padded = {k: c.slice(0, shortest) for k, c in columns.items()}
    table = pa.table(padded)
    assert_same_report(table)
    assert_same_report(table.to_batches()[0])


# --- layouts ------------------------------------------------------------------

def layout_cases(pa):
    import random
    rng = random.Random(7)
    n = 1000
    ints = [None if rng.random() < 0.2 else rng.randrange(-50, 50) for _ in range(n)]
    floats = [None if rng.random() < 0.1 else rng.choice([rng.uniform(-5, 5), float("nan")])
              for _ in range(n)]
    bools = [None if rng.random() < 0.3 else rng.random() < 0.5 for _ in range(n)]
    texts = [None if rng.random() < 0.2 else "t%d" % rng.randrange(60) + "é" * rng.randrange(3)
             for _ in range(n)]
    table = pa.table({"i": ints, "f": floats, "b": bools, "s": texts,
                      "d": pa.array(texts).dictionary_encode(),
                      "l": pa.array(texts, pa.large_string())})
    if hasattr(pa, "string_view"):
        long_texts = [None if t is None else t * 5 for t in texts]
        table = table.append_column("v", pa.array(long_texts, pa.string_view()))
    yield "whole", table
    for offset, length in ((1, 999), (3, 517), (8, 64), (13, 1), (63, 70), (999, 1), (500, 0)):
        yield "slice %d+%d" % (offset, length), table.slice(offset, length)
    chunks = [table.slice(0, 100), table.slice(100, 1), table.slice(101, 0),
              table.slice(101, 777), table.slice(878, 122)]
    yield "chunked", pa.concat_tables(chunks)
    yield "chunked slices", pa.concat_tables([c.slice(1) for c in chunks if c.num_rows > 1])
    yield "record batch", table.to_batches()[0].slice(5, 900)
    yield "reader", pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=97))


def test_every_layout_reports_as_its_python_values(pa):
    for case_id, data in layout_cases(pa):
        rows = data.read_all().to_pylist() if isinstance(data, pa.RecordBatchReader) else None
        if rows is None:
            expected = by_dicts(data.to_pylist())
        else:
            expected = by_dicts(rows)
            data = pa.RecordBatchReader.from_batches(
                data.schema, pa.Table.from_pylist(rows, data.schema).to_batches(max_chunksize=97))
        assert_reports_equal(by_arrow(data), expected, case_id)


def test_struct_array_rows_marked_null_are_no_records(pa):
    # to_pylist gives None for such a row, which observe_dicts skips.
    struct = pa.StructArray.from_arrays(
        [pa.array([1, 2, 3, 4]), pa.array(["a", None, "c", "d"])], names=["n", "t"],
        mask=pa.array([False, True, False, True]))
    assert_same_report(struct)
    assert_same_report(struct.slice(1, 2))
    assert by_arrow(struct)["n"]["total_count"] == 2


def test_invalid_utf8_text_is_null(pa):
    # to_pylist cannot decode such a value; the dict route's nearest value,
    # a str holding lone surrogates, counts as null.
    raw = pa.array([b"ok", b"\xff", b"\xed\xa0\x80", b"\xc3", b"caf\xc3\xa9", None], pa.binary())
    rows = [{"x": None if v is None else v.decode("utf-8", "surrogateescape")}
            for v in raw.to_pylist()]
    for text_type in ("string", "large_string", "string_view"):
        if not hasattr(pa, text_type):
            continue
        column = raw.cast(pa.large_binary() if text_type == "large_string" else pa.binary())
        column = column.view(getattr(pa, text_type)()) if text_type != "string_view" else \
            pa.array([None if v is None else v for v in raw.to_pylist()], pa.binary_view()).view(
                pa.string_view())
        assert_reports_equal(by_arrow(pa.table({"x": column})), by_dicts(rows), text_type)
        assert by_arrow(pa.table({"x": column}))["x"]["null_count"] == 4


def test_empty_tables_and_tables_without_columns(pa):
    assert_reports_equal(by_arrow(pa.table({"a": pa.array([], pa.int64())})), by_dicts([]))
    assert by_arrow(pa.table({})) == {}
    no_columns = pa.RecordBatch.from_pydict({}).slice(0, 0)
    assert by_arrow(no_columns) == {}
    assert by_arrow(pa.RecordBatchReader.from_batches(pa.schema([("a", pa.int8())]), [])) == {}


def test_a_column_dense_in_the_profile_stays_the_same_sketch(pa):
    # Once a column's sketch is dense, a later call's summary of it starts
    # dense: the report is still exactly that of the same rows as dicts.
    first = pa.table({"n": pa.array(range(20000), pa.int64()),
                      "s": pa.array(["s%d" % i for i in range(20000)])})
    later = pa.table({"n": pa.array(range(15000, 40000), pa.int64()),
                      "s": pa.array(["s%d" % (i % 7) for i in range(25000)])})
    assert by_arrow(first, later, later.slice(3, 5)) == by_dicts(
        first.to_pylist(), later.to_pylist(), later.slice(3, 5).to_pylist())
    p = vorel.Profiler.with_hash_key(KEY)
    p.observe_dicts(first.to_pylist())
    p.observe_arrow(later)
    assert report(p) == by_dicts(first.to_pylist(), later.to_pylist())


def test_64_bit_ids_count_as_themselves_on_both_routes(pa):
    # Integers a double cannot hold apart (10**18 + i round to a few doubles)
    # still count one each, as they do through observe_dicts.
    ids = [10**18 + i for i in range(1000)]
    for arrow_type in (pa.int64(), pa.uint64()):
        table = pa.table({"id": pa.array(ids, arrow_type)})
        got = by_arrow(table)
        assert got == by_dicts(table.to_pylist())
        assert got["id"]["estimated_cardinality"] > 990


def test_a_repeated_field_name_keeps_the_later_field(pa):
    table = pa.Table.from_arrays([pa.array([1, 2]), pa.array(["x", None]), pa.array([5.5, 7.0])],
                                 names=["a", "b", "a"])
    assert_same_report(table)
    assert by_arrow(table)["a"]["min_val"] == 5.5


def test_a_field_name_that_is_not_utf8_raises_as_a_dict_key_does():
    p = vorel.Profiler()
    stream = CountingStream([b"ok", b"bad\xff"], [[1], [2]])
    with pytest.raises(UnicodeEncodeError) as arrow_error:
        p.observe_arrow(stream)
    with pytest.raises(UnicodeEncodeError) as dict_error:
        p.observe_dict({"bad\udcff": 2})
    assert str(arrow_error.value) == str(dict_error.value)
    assert stream.all_released()
    assert p.flush() == "{}"


@pytest.mark.parametrize("names, error", [
    ([b"caf\xc3\xa9", "日本".encode("utf-8"), b"x"], None),
    ([b"ok", b"\xed\xa0\x80"], UnicodeEncodeError),  # an encoded surrogate
    ([b"\xc3", b"ok"], UnicodeEncodeError),  # cut short
])
def test_field_names_beyond_ascii(names, error):
    rows = [[1, 2]] * len(names)
    if error is None:
        expected = by_dicts([{n.decode("utf-8"): v for n, v in zip(names, row)} for row in
                             zip(*rows)])
        assert_reports_equal(by_arrow(CountingStream(names, rows)), expected)
        return
    stream = CountingStream(names, rows)
    with pytest.raises(error):
        vorel.Profiler().observe_arrow(stream)
    assert stream.all_released()


def test_long_texts_alike_at_both_ends_across_batches(pa):
    # Texts of one length whose first and last eight bytes agree, apart only
    # in the middle, met again batch after batch and column after column:
    # each counts as itself in every batch.
    texts = ["head-of-%04d-tail-end" % i for i in range(300)]
    rows = [{"a": texts[i % 300], "b": texts[i * 7 % 300], "c": texts[i % 300][:16]}
            for i in range(3000)]
    table = pa.Table.from_pylist(rows)
    expected = by_dicts(rows)
    for chunk in (3000, 1000, 97, 5):
        batches = table.to_batches(max_chunksize=chunk)
        assert_reports_equal(by_arrow(pa.RecordBatchReader.from_batches(table.schema, batches)),
                             expected, chunk)
        assert_reports_equal(by_arrow(*batches), expected, chunk)


def test_both_routes_feed_one_profiler(pa):
    first = pa.table({"a": [1, 2, None], "s": ["x", "y", "x"]})
    second = [{"a": 3.5, "s": "z"}, {"a": "text", "t": 1}]
    third = pa.table({"a": [-1.0, None], "t": [2, 2]})
    p = vorel.Profiler.with_hash_key(KEY)
    p.observe_arrow(first)
    p.observe_dicts(second)
    p.observe_arrow(third)
    assert_reports_equal(report(p), by_dicts(first.to_pylist() + second + third.to_pylist()))


# --- binding ------------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda p: p.observe_arrow(), "Profiler.observe_arrow() missing 1 required positional "
                                  "argument: 'data'"),
    (lambda p: p.observe_arrow(1, 2), "Profiler.observe_arrow() takes 1 positional arguments but "
                                      "2 were given"),
    (lambda p: p.observe_arrow(datum=1), "Profiler.observe_arrow() got an unexpected keyword "
                                         "argument 'datum'"),
    (lambda p: p.observe_arrow([], data=[]), "Profiler.observe_arrow() got multiple values for "
                                             "argument 'data'"),
    (lambda p: p.observe_arrow([{"a": 1}]), "argument 'data': 'list' object cannot be converted "
                                            "to 'ArrowArrayStream'"),
    (lambda p: p.observe_arrow(None), "argument 'data': 'NoneType' object cannot be converted "
                                      "to 'ArrowArrayStream'"),
    (lambda p: p.observe_arrow(CountingStream(["a"], [[1]], schema_format=b"l")),
     "argument 'data': 'CountingStream' object cannot be converted to 'ArrowArrayStream'"),
], ids=["missing", "two", "unknown keyword", "twice", "list", "None", "not a struct"])
def test_binding_errors(call, message):
    p = vorel.Profiler()
    with pytest.raises(TypeError) as error:
        call(p)
    assert str(error.value) == message
    assert error.value.__cause__ is None
    p.observe_arrow(data=CountingStream(["a"], [[1]]))
    assert report(p)["a"]["total_count"] == 1


def test_a_non_struct_array_is_refused(pa):
    p = vorel.Profiler()
    with pytest.raises(TypeError, match="'Int64Array' object cannot be converted"):
        p.observe_arrow(pa.array([1, 2]))
    with pytest.raises(TypeError, match="'ChunkedArray' object cannot be converted"):
        p.observe_arrow(pa.chunked_array([[1, 2]]))
    assert p.flush() == "{}"


def test_a_capsule_taken_already_or_of_the_wrong_name():
    class Taken:
        def __init__(self):
            self.stream = CountingStream(["a"], [[1]])
            self.capsule = self.stream.__arrow_c_stream__()

        def __arrow_c_stream__(self, requested_schema=None):
            return self.capsule

    taken = Taken()
    p = vorel.Profiler()
    p.observe_arrow(taken)
    with pytest.raises(ValueError, match="taken already"):
        p.observe_arrow(taken)

    class WrongCapsule:
        def __arrow_c_stream__(self, requested_schema=None):
            return 5

    with pytest.raises(TypeError, match="did not return an 'arrow_array_stream' capsule"):
        p.observe_arrow(WrongCapsule())

    class Raises:
        def __arrow_c_stream__(self, requested_schema=None):
            raise RuntimeError("no stream today")

    with pytest.raises(RuntimeError, match="no stream today"):
        p.observe_arrow(Raises())
    assert report(p)["a"]["total_count"] == 1


# --- all or nothing, and every struct released ---------------------------------

def test_every_struct_is_released_on_every_way_out():
    cases = [
        ("success", dict(batches=3), None),
        ("empty stream", dict(batches=0), None),
        ("get_next fails", dict(batches=3, fail_at=2), OSError),
        ("get_next fails first", dict(batches=3, fail_at=0), OSError),
        ("malformed batch", dict(batches=3, bad_batch_at=1), ValueError),
        ("not a struct", dict(schema_format=b"i"), TypeError),
    ]
    for case_id, options, error in cases:
        stream = CountingStream(["a", "b"], [[1, 2, 3], [4, 5, 6]], **options)
        p = vorel.Profiler()
        p.observe_dict({"a": 0})
        if error is None:
            p.observe_arrow(stream)
        else:
            with pytest.raises(error):
                p.observe_arrow(stream)
        assert stream.all_released(), case_id
        got = report(p)
        if error is None:
            assert got["a"]["total_count"] == 1 + 3 * options["batches"], case_id
        else:
            assert got == {"a": got["a"]} and got["a"]["total_count"] == 1, case_id


def test_a_failing_get_next_carries_the_producers_message():
    p = vorel.Profiler()
    with pytest.raises(OSError) as error:
        p.observe_arrow(CountingStream(["a"], [[1]], batches=5, fail_at=3,
                                       message=b"the disk is on fire"))
    assert error.value.errno == 5
    assert error.value.strerror == "the disk is on fire"
    assert p.flush() == "{}"


def test_a_failing_pyarrow_reader_raises_its_message(pa):
    schema = pa.schema([("a", pa.int64())])

    def batches():
        yield pa.record_batch([pa.array([1, 2])], schema=schema)
        raise ValueError("the generator gave up")

    p = vorel.Profiler()
    with pytest.raises(Exception, match="the generator gave up"):
        p.observe_arrow(pa.RecordBatchReader.from_batches(schema, batches()))
    assert p.flush() == "{}"


CTRL_C_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import vorel
    from arrow_producer import CountingStream

    # 4,000 batches of 1,000,000 rows: minutes of work, far beyond the test.
    stream = CountingStream(["a", "b"], [range(1000000), range(1000000)], batches=4000)
    p = vorel.Profiler()
    p.observe_dict({"before": 1})
    fired = []

    # The producer's callbacks are Python code run through ctypes, which
    # swallows an exception raised in them: a signal that lands there is
    # sent again a moment later, once the pass has taken over.
    def on_sigint(signum, frame):
        while frame is not None:
            if frame.f_code.co_filename.endswith("arrow_producer.py"):
                threading.Timer(0.001, os.kill, (os.getpid(), signal.SIGINT)).start()
                return
            frame = frame.f_back
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)

    def interrupt():
        time.sleep(0.3)
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    try:
        p.observe_arrow(stream)
        print(json.dumps({"interrupted": False}))
    except KeyboardInterrupt:
        late = time.monotonic() - fired[0]
        print(json.dumps({"interrupted": True, "late": late, "batches": stream.arrays_given,
                          "released": stream.all_released(), "report": json.loads(p.flush())}))
""")


def test_ctrl_c_ends_a_long_call_at_once_with_nothing_observed(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CTRL_C_CHILD)
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, str(script), here], capture_output=True, text=True,
                          timeout=300, env=child_env())
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert outcome["interrupted"]
    assert outcome["released"]
    assert 0 < outcome["batches"] < 4000
    assert list(outcome["report"]) == ["before"]
    # Milliseconds, with room for a loaded machine; the call would run for
    # minutes otherwise.
    assert outcome["late"] < 2.0


# --- threads ------------------------------------------------------------------

def test_threads_feed_one_profiler_at_once(pa):
    rows = 20000
    batch = pa.record_batch({"n": pa.array(range(rows), pa.int64()),
                             "s": pa.array(["s%d" % (i % 100) for i in range(rows)])})
    p = vorel.Profiler()
    errors = []

    def feed(index):
        try:
            for _ in range(20):
                if index % 2:
                    p.observe_arrow(batch)
                else:
                    p.observe_arrow(pa.Table.from_batches([batch]))
            p.observe_dicts([{"n": -1, "s": "dict"}])
        except BaseException as error:  # noqa: BLE001 - any failure, reported below
            errors.append(error)

    threads = [threading.Thread(target=feed, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    got = report(p)
    assert got["n"]["total_count"] == 8 * (20 * rows + 1)
    assert got["n"]["min_val"] == -1.0 and got["n"]["max_val"] == rows - 1
    assert got["s"]["total_count"] == 8 * (20 * rows + 1)
    assert got["s"]["estimated_cardinality"] == 101


def test_the_pass_holds_no_interpreter_lock(pa):
    # One record batch of 40 columns sharing one buffer of 4,000,000 zeros:
    # the pass runs without calling back into Python. Had it kept the lock,
    # the counting thread could not move on meanwhile.
    zeros = pa.repeat(0, 4000000) if hasattr(pa, "repeat") else pa.array([0] * 4000000)
    batch = pa.record_batch([zeros] * 40, names=["c%d" % i for i in range(40)])
    p = vorel.Profiler()
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = counted[0]
        p.observe_arrow(batch)
        during = counted[0] - before
    finally:
        stop.set()
        counter.join()
    assert during > 100
    assert report(p)["c7"]["total_count"] == 4000000


# --- real producers -------------------------------------------------------------

def test_polars_dataframe():
    pl = need("polars")
    frame = pl.DataFrame({
        "i": [1, None, 3, 1],
        "f": [1.5, None, float("nan"), -0.0],
        "s": ["a", None, "a much longer text than twelve", "é"],
        "c": pl.Series(["x", "y", None, "x"], dtype=pl.Categorical),
        "b": [True, None, False, True],
        "big": pl.Series([2**63 - 1, -2**63, None, 0], dtype=pl.Int64),
        "u": pl.Series([2**64 - 1, 0, None, 2**63], dtype=pl.UInt64),
        "d": [datetime.date(2020, 1, 1), None, datetime.date(2021, 1, 1), None],
    })
    expected = by_dicts(frame.to_dicts())
    assert_reports_equal(by_arrow(frame), expected)
    # Chunks of their own, as a stream of several batches.
    chunked = pl.concat([frame, frame.slice(1, 2)], rechunk=False)
    assert_reports_equal(by_arrow(chunked), by_dicts(chunked.to_dicts()))


def test_pandas_dataframe():
    pd = need("pandas")
    pa = need("pyarrow")
    frame = pd.DataFrame({
        "i": [1, 2, 3],
        "n": pd.array([1, None, 3], dtype="Int64"),
        "f": [1.5, float("nan"), -2.0],
        "o": ["a", None, "b"],
        "c": pd.Categorical(["x", "y", "x"]),
        "b": [True, False, True],
        "t": pd.to_datetime(["2020-01-01", None, "2021-01-01"]),
    })
    expected = by_dicts(pa.Table.from_pandas(frame, preserve_index=False).to_pylist())
    if hasattr(frame, "__arrow_c_stream__"):  # pandas 2.2 and later
        assert_reports_equal(by_arrow(frame), expected)
    # Older pandas: through pyarrow.
    assert_reports_equal(by_arrow(pa.Table.from_pandas(frame, preserve_index=False)), expected)


def test_duckdb_relation():
    duckdb = need("duckdb")
    relation = duckdb.sql(
        "select i, i * 1.5 as dec, i / 7 as f, 'x' || (i % 7) as s, "
        "case when i % 5 = 0 then null else i end as n, i % 2 = 0 as b, "
        "date '2020-01-01' + i::int as d from range(3000) t(i)")
    if not hasattr(relation, "__arrow_c_stream__"):
        pytest.skip("this DuckDB relation has no __arrow_c_stream__")
    rows = [dict(zip(relation.columns, row)) for row in relation.fetchall()]
    assert_reports_equal(by_arrow(relation), by_dicts(rows))


def test_nanoarrow_stream(pa):
    na = need("nanoarrow")
    table = pa.table({"a": [1, None, 3], "s": ["x", "y", None]})
    assert_reports_equal(by_arrow(na.ArrayStream(table)), by_dicts(table.to_pylist()))
    assert_reports_equal(by_arrow(na.Array(table.to_batches()[0])), by_dicts(table.to_pylist()))


def test_threads_racing_flushes_lose_and_split_no_call(pa):
    # Arrow feeders, dict feeders and a thread that flushes without pause,
    # on one profiler. Every call lands whole in exactly one flush: summed
    # over the flushes, each column holds exactly what was fed, and no flush
    # holds part of a call (column "a" comes only in calls of 5,000 values,
    # "d" only in calls of 100).
    batch = pa.record_batch({"a": pa.array(range(5000), pa.int64()),
                             "s": pa.array(["s%d" % (i % 50) for i in range(5000)])})
    rows = [{"d": i, "s": "dict"} for i in range(100)]
    p = vorel.Profiler()
    reports = []
    errors = []
    stop = threading.Event()

    def flusher():
        while not stop.is_set():
            reports.append(json.loads(p.flush()))

    def feed(call, times):
        try:
            for _ in range(times):
                call()
        except BaseException as error:  # noqa: BLE001 - any failure, reported below
            errors.append(error)

    feeders = [threading.Thread(target=feed, args=(lambda: p.observe_arrow(batch), 40))
               for _ in range(4)]
    feeders += [threading.Thread(target=feed, args=(lambda: p.observe_dicts(rows), 200))
                for _ in range(2)]
    flushing = threading.Thread(target=flusher)
    flushing.start()
    for t in feeders:
        t.start()
    for t in feeders:
        t.join()
    stop.set()
    flushing.join()
    reports.append(json.loads(p.flush()))
    assert not errors
    a_counts = [r["a"]["total_count"] for r in reports if "a" in r]
    d_counts = [r["d"]["total_count"] for r in reports if "d" in r]
    assert sum(a_counts) == 4 * 40 * 5000
    assert sum(d_counts) == 2 * 200 * 100
    assert all(count % 5000 == 0 for count in a_counts)
    assert all(count % 100 == 0 for count in d_counts)
    assert sum(r["s"]["total_count"] for r in reports if "s" in r) == 4 * 40 * 5000 + 2 * 200 * 100
