"""Record conversion: keys to names, values to Null / Int / Float / Str.

Value kinds are observed through the report: Int and Float feed the extremes
(as doubles) and the distinct count, Str only the distinct count, Null only
the null count. Single distinct values keep the estimate exact (1), whatever
the random hash key.
"""

import asyncio
import collections
import decimal
import fractions
import json
import math
import sys

import pytest
from hypothesis import given, settings, strategies as st

import vorel
from conftest import figures, report
from hostile import Float, GrowsDict, IdentityKey, Index, IndexAndFloat, OtherHash, SwapsKey, Text

INF = float("inf")


def column_figures(value):
    profiler = vorel.Profiler()
    profiler.observe_dict({"v": value})
    return figures(report(profiler)["v"])


NULL = (1, 1, None, None, 0)
TEXT = (1, 0, None, None, 1)


def number(x):
    return (1, 0, x, x, 1)


class IntWithFloat(int):
    def __float__(self):
        return 99.0


class FloatWithIndex(float):
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param(None, NULL, id="none"),
        pytest.param(True, number(1.0), id="true"),
        pytest.param(False, number(0.0), id="false"),
        pytest.param(7, number(7.0), id="int"),
        pytest.param(-1, number(-1.0), id="minus-one-int"),
        pytest.param(0, number(0.0), id="zero"),
        pytest.param(2**63 - 1, number(9223372036854775807.0), id="int64-max"),
        pytest.param(-(2**63), number(-9223372036854775808.0), id="int64-min"),
        pytest.param(2**63, number(9223372036854775808.0), id="past-int64-is-float"),
        pytest.param(-(2**64), number(-18446744073709551616.0), id="negative-big"),
        pytest.param(10**400, NULL, id="too-big-for-double"),
        pytest.param(1.5, number(1.5), id="float"),
        pytest.param(-1.0, number(-1.0), id="minus-one-float"),
        pytest.param(float("nan"), NULL, id="nan"),
        pytest.param(-float("nan"), NULL, id="negative-nan"),
        # Infinities are numbers, but the report writes them as null.
        pytest.param(INF, (1, 0, None, None, 1), id="inf"),
        pytest.param(-INF, (1, 0, None, None, 1), id="minus-inf"),
        pytest.param(decimal.Decimal("2.5"), number(2.5), id="decimal"),
        pytest.param(decimal.Decimal("NaN"), NULL, id="decimal-nan"),
        pytest.param(fractions.Fraction(1, 4), number(0.25), id="fraction"),
        pytest.param("x", TEXT, id="str"),
        pytest.param("", TEXT, id="empty-str"),
        pytest.param("héllo ☃ 𝄞", TEXT, id="non-ascii-str"),
        pytest.param(Text("x"), TEXT, id="str-subclass"),
        pytest.param("\udc80", NULL, id="lone-surrogate"),
        pytest.param(b"x", NULL, id="bytes"),
        pytest.param(bytearray(b"1"), NULL, id="bytearray"),
        pytest.param(1j, NULL, id="complex"),
        pytest.param([1], NULL, id="list"),
        pytest.param({}, NULL, id="dict"),
        pytest.param((1,), NULL, id="tuple"),
        pytest.param(object(), NULL, id="object"),
        pytest.param(IntWithFloat(4), number(4.0), id="int-subclass-index-first"),
        pytest.param(FloatWithIndex(2.5), number(3.0), id="float-subclass-index"),
        pytest.param(Index(5), number(5.0), id="index"),
        pytest.param(IndexAndFloat(5, 7.0), number(5.0), id="index-wins-over-float"),
        pytest.param(Index(2**70), number(float(2**70)), id="big-index-to-float"),
        pytest.param(Index(ValueError("no")), NULL, id="index-raises"),
        pytest.param(Index("not an int"), NULL, id="index-returns-non-int"),
        pytest.param(
            IndexAndFloat(ValueError("not an index"), 2.5), number(2.5),
            id="index-fails-float",
        ),
        pytest.param(Float(2.5), number(2.5), id="float-method"),
        pytest.param(Float(float("nan")), NULL, id="float-method-nan"),
        pytest.param(Float(ArithmeticError("no")), NULL, id="float-raises"),
    ],
)
def test_value_classification(value, expected):
    assert column_figures(value) == expected


def test_negative_zero_is_kept():
    total, nulls, low, high, distinct = column_figures(-0.0)
    assert (total, nulls, distinct) == (1, 0, 1)
    assert math.copysign(1.0, low) == -1.0 and math.copysign(1.0, high) == -1.0


def test_int_and_equal_float_are_one_distinct_value(profiler):
    profiler.observe_dicts([{"v": 3}, {"v": 3.0}, {"v": True}, {"v": 1}])
    assert figures(report(profiler)["v"]) == (4, 0, 1.0, 3.0, 2)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda p: p.observe_dict({}), id="empty-dict"),
        pytest.param(lambda p: p.observe_dicts([]), id="empty-list"),
        pytest.param(lambda p: p.observe_dicts([{}, {}]), id="empty-records"),
        pytest.param(
            lambda p: p.observe_dicts([1, "a", None, [], ({},), {"a"}]),
            id="only-non-dict-items",
        ),
    ],
)
def test_nothing_to_observe(profiler, call):
    assert call(profiler) is None
    assert profiler.flush() == "{}"


def test_non_dict_items_are_skipped(profiler):
    profiler.observe_dicts([{"a": 1}, 5, {"a": 2}, [("a", 3)]])
    assert figures(report(profiler)["a"]) == (2, 0, 1.0, 2.0, 2)


def wide_records():
    # Wider than a few hundred columns: the batch keeps values raw. Rows
    # alike at first, then one backwards, one short, one with a name twice
    # (a str subclass key equal by its text to a plain key), and one empty.
    names = ["w%d" % j for j in range(400)]
    kinds = [
        lambda i, j: i * 1000 + j,
        lambda i, j: None if i % 3 == 0 else float(i % 5),
        lambda i, j: 0.0 if i % 2 == 0 else -0.0,
        lambda i, j: "t%d" % (i % 4),
        lambda i, j: float("nan") if i == 4 else i - 7,
    ]
    records = [{n: kinds[j % 5](i, j) for j, n in enumerate(names)} for i in range(12)]
    records.append(dict(reversed(list(records[0].items()))))
    records.append({n: v for n, v in records[1].items() if n != "w17"})
    twice = dict(records[2])
    twice[OtherHash("w3")] = "again"
    records.append(twice)
    records.append({})
    return records


@pytest.mark.parametrize(
    "records",
    [
        pytest.param(
            [{"a": i, "b": None if i % 3 else str(i), "c": i / 7} for i in range(-20, 20)],
            id="narrow",
        ),
        pytest.param(wide_records(), id="wide"),
    ],
)
def test_batch_equals_records_one_by_one(records):
    one_by_one, batched = vorel.Profiler(), vorel.Profiler()
    for record in records:
        one_by_one.observe_dict(record)
    batched.observe_dicts(records)

    def counts(columns):
        return {name: figures(c)[:4] for name, c in columns.items()}

    assert counts(report(one_by_one)) == counts(report(batched))


def test_many_columns_and_shared_key_objects(profiler):
    # More keys than the small per-call key cache starts with; records share
    # the key objects, as records built by one loop or parser do.
    names = ["column %d" % i for i in range(300)]
    profiler.observe_dicts([{name: row for name in names} for row in range(5)])
    columns = report(profiler)
    assert sorted(columns) == sorted(names)
    for name in names:
        assert figures(columns[name])[:4] == (5, 0, 0.0, 4.0)


def test_column_absent_from_a_row_gains_nothing(profiler):
    profiler.observe_dicts([{"a": 1}, {"a": None, "b": "x"}])
    columns = report(profiler)
    assert figures(columns["a"]) == (2, 1, 1.0, 1.0, 1)
    assert figures(columns["b"]) == (1, 0, None, None, 1)


# --- Keys ---------------------------------------------------------------------


class Key(str):
    """A str subclass that equals and hashes like a plain str of other text."""

    def __new__(cls, text, alias):
        self = super().__new__(cls, text)
        self.alias = alias
        return self

    def __hash__(self):
        return hash(self.alias)

    def __eq__(self, other):
        return self.alias == other

    def __str__(self):
        return "never used"


@pytest.mark.parametrize(
    "record, name",
    [
        pytest.param({Text("sub"): 1}, "sub", id="str-subclass-own-text"),
        pytest.param({"": 1}, "", id="empty-name"),
        pytest.param({"a\x00b": 1}, "a\x00b", id="nul-in-name"),
        pytest.param({"ключ ☃": 1}, "ключ ☃", id="non-ascii-name"),
    ],
)
def test_key_names(profiler, record, name):
    profiler.observe_dict(record)
    assert list(report(profiler)) == [name]


def test_new_key_objects_in_every_record_find_their_columns(profiler):
    # As json.loads gives them: equal names, never the same object twice,
    # across records and calls; ASCII, non-ASCII and names sharing a prefix.
    names = ["id", "ключ ☃", "naïve", "prefix", "prefix_longer", "x" * 300]

    def fresh(name):
        return "".join(list(name))  # equal text, a new object

    def record(i):
        return {fresh(name): i for name in names}

    kept = [fresh(name) for name in names]
    refcounts = [sys.getrefcount(key) for key in kept]
    profiler.observe_dicts([record(i) for i in range(3)])
    profiler.observe_dict(record(3))
    profiler.observe_dict({key: 4 for key in kept})
    profiler.observe_dicts([record(5)])
    # The profiler keeps none of the caller's key objects.
    assert [sys.getrefcount(key) for key in kept] == refcounts
    columns = report(profiler)
    assert sorted(columns) == sorted(names)
    for name in names:
        assert figures(columns[name]) == (6, 0, 0.0, 5.0, 6)


def test_new_key_objects_at_shifting_positions_find_their_columns(profiler):
    # New key objects in every record, whose names move between positions:
    # some records lack a name, some hold them in another order, some use a
    # name at a position that held a name of the same length or prefix.
    # Each value carries its column's number, so a value under another name
    # would show in the counts or the extremes.
    import random

    names = ["id", "ic", "ключ ☃", "naïve", "prefix", "prefix_longer", "x" * 300, "x" * 299 + "y", ""]
    rng = random.Random(7)
    layouts = []
    for i in range(2000):
        chosen = [n for n in names if rng.random() < 0.75]
        if i % 5 == 0:
            rng.shuffle(chosen)
        layouts.append(chosen)

    def record(i):
        return {"".join(list(n)): names.index(n) * 1000 + i % 9 for n in layouts[i]}

    profiler.observe_dicts([record(i) for i in range(1500)])
    profiler.observe_dicts([record(i) for i in range(1500, 2000)])
    columns = report(profiler)
    assert sorted(columns) == sorted(n for n in names if any(n in layout for layout in layouts))
    for number, name in enumerate(names):
        count = sum(name in layout for layout in layouts)
        lowest = number * 1000 + min(i % 9 for i, layout in enumerate(layouts) if name in layout)
        highest = number * 1000 + max(i % 9 for i, layout in enumerate(layouts) if name in layout)
        assert figures(columns[name]) == (count, 0, float(lowest), float(highest), 9), name


def test_key_objects_dying_between_calls_leave_no_stale_columns(profiler):
    # One-record calls whose key objects die after each call: the next
    # call's new key often lives at the address of the dead one, with
    # another name. Each value must still land under its own name.
    names = ["aaaa", "bbbb", "aaab", "ключ", "a" * 40, "a" * 39 + "b", "x"]
    expected = {}
    for i in range(300):
        name = names[(i * 5) % len(names)]
        key = "".join(list(name))  # a new object, dropped after the call
        profiler.observe_dict({key: i, "".join(["fix", "ed"]): -i})
        del key
        expected.setdefault(name, []).append(i)
    columns = report(profiler)
    assert sorted(columns) == sorted(names + ["fixed"])
    for name, values in expected.items():
        assert figures(columns[name]) == (len(values), 0, min(values), max(values), len(values))
    assert figures(columns["fixed"])[:4] == (300, 0, -299.0, 0.0)


@pytest.mark.parametrize("flush_inside", [False, True])
def test_values_seen_before_a_flush_count_again_after_it(profiler, flush_inside):
    # What the profiler remembers having counted belongs to the profile a
    # flush hands out; the next profile must count the same values again,
    # also when the flush runs in the middle of a call.
    flushed = []

    class Flushes:
        def __index__(self):
            flushed.append(profiler.flush())
            return 7

    for _ in range(3):
        profiler.observe_dict({"a": 1, "t": "text"})
    if flush_inside:
        profiler.observe_dict({"x": Flushes(), "a": 1, "t": "text"})
        assert figures(__import__("json").loads(flushed[0])["a"]) == (3, 0, 1.0, 1.0, 1)
    else:
        assert figures(report(profiler)["a"]) == (3, 0, 1.0, 1.0, 1)
        profiler.observe_dict({"a": 1, "t": "text"})
    columns = report(profiler)
    assert figures(columns["a"]) == (1, 0, 1.0, 1.0, 1)
    assert figures(columns["t"]) == (1, 0, None, None, 1)


def test_equal_names_in_one_record_later_value_wins(profiler):
    # Two distinct dict keys with the same text.
    record = {"a": 1.0, Key("a", alias="other"): 2.0}
    assert len(record) == 2
    profiler.observe_dict(record)
    assert figures(report(profiler)["a"]) == (1, 0, 2.0, 2.0, 1)


@pytest.mark.parametrize("subclass_first", [True, False], ids=["subclass-first", "plain-first"])
@pytest.mark.parametrize("others", [0, 300], ids=["narrow", "wide"])
@pytest.mark.parametrize("records", [
    pytest.param(lambda record: [record] * 10, id="one-record-object"),
    pytest.param(lambda record: [dict(record) for _ in range(10)], id="shared-key-objects"),
])
@pytest.mark.parametrize("method", ["observe_dicts", "observe_dict"])
def test_equal_names_in_a_stream_later_value_wins(
    profiler, method, records, others, subclass_first
):
    # From the second record on, a record's keys are found from the record
    # before (the same key objects at the same places): each record still
    # counts its later value only. Beyond 256 entries a batch keeps its
    # values raw.
    keys = [IdentityKey("a"), "a"] if subclass_first else ["a", IdentityKey("a")]
    record = dict(zip(keys, [1.0, 2.0]))
    record.update(("c%d" % i, i) for i in range(others))
    assert len(record) == 2 + others
    batch = records(record)
    if method == "observe_dicts":
        profiler.observe_dicts(batch)
    else:
        for one in batch:
            profiler.observe_dict(one)
    columns = report(profiler)
    assert figures(columns["a"]) == (10, 0, 2.0, 2.0, 1)
    assert len(columns) == 1 + others


@pytest.mark.parametrize(
    "records, error, message",
    [
        pytest.param(
            [{1: 2}], TypeError, "'int' object cannot be converted to 'PyString'",
            id="int-key",
        ),
        pytest.param(
            [{"a": 1}, {2: 3}], TypeError,
            "'int' object cannot be converted to 'PyString'",
            id="second-record-bad",
        ),
        pytest.param(
            [{"a": 1, b"b": 2}], TypeError,
            "'bytes' object cannot be converted to 'PyString'",
            id="bytes-key-after-good-key",
        ),
        pytest.param(
            [{(1, 2): 2}], TypeError,
            "'tuple' object cannot be converted to 'PyString'",
            id="tuple-key",
        ),
        pytest.param(
            [{"a": 1}, {"ok": 1, "\udc80": 2}], UnicodeEncodeError, None,
            id="lone-surrogate-key",
        ),
    ],
)
@pytest.mark.parametrize("method", ["observe_dict", "observe_dicts"])
def test_bad_keys_fail_and_observe_nothing(profiler, method, records, error, message):
    with pytest.raises(error) as caught:
        if method == "observe_dict":
            profiler.observe_dict(records[-1])
        else:
            profiler.observe_dicts(records)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message  # no argument prefix
    else:
        assert caught.value.encoding == "utf-8"
        assert caught.value.reason == "surrogates not allowed"
    assert profiler.flush() == "{}"
    profiler.observe_dict({"a": 1})
    assert list(report(profiler)) == ["a"]


# --- Errors raised by conversion code -------------------------------------------


class UserStop(BaseException):
    """A caller's own error outside the Exception hierarchy."""


# Every error that is not an Exception, and MemoryError, ends the call.
@pytest.mark.parametrize(
    "error",
    [
        pytest.param(KeyboardInterrupt(), id="keyboard-interrupt"),
        pytest.param(SystemExit(3), id="system-exit"),
        pytest.param(GeneratorExit(), id="generator-exit"),
        pytest.param(asyncio.CancelledError(), id="cancelled-error"),
        pytest.param(UserStop(), id="user-base-exception"),
        pytest.param(MemoryError(), id="memory-error"),
    ],
)
@pytest.mark.parametrize("where", [Index, Float], ids=["__index__", "__float__"])
def test_stop_errors_propagate_and_observe_nothing(profiler, error, where):
    with pytest.raises(type(error)) as caught:
        profiler.observe_dicts([{"a": 1}, {"b": 2, "c": where(error)}, {"d": 3}])
    assert caught.value is error
    assert profiler.flush() == "{}"
    profiler.observe_dict({"a": 1})
    assert list(report(profiler)) == ["a"]


def test_fault_raised_by_python_code_becomes_a_new_fault(
    profiler, fault_exception, capfd
):
    earlier = fault_exception("raised again by __index__")
    capfd.readouterr()
    with pytest.raises(fault_exception) as caught:
        profiler.observe_dicts([{"a": 1}, {"b": Index(earlier)}])
    assert caught.value is not earlier
    assert caught.value.args == ("raised again by __index__",)
    err = capfd.readouterr().err
    assert err.startswith("vorel: ")
    assert "Traceback (most recent call last):" in err
    assert "in __index__" in err
    assert err.rstrip().endswith("vorel.FaultException: raised again by __index__")
    assert profiler.flush() == "{}"
    profiler.observe_dict({"a": 1})
    assert list(report(profiler)) == ["a"]


# --- Records and lists that change during conversion ----------------------------


def record_with(make_value):
    record = {"first": 0}
    record["trigger"] = make_value(record)
    return record


@pytest.mark.parametrize(
    "make_value, message",
    [
        pytest.param(GrowsDict, "dictionary changed size during iteration", id="grows"),
        pytest.param(
            lambda record: SwapsKey("first", "new", record),
            "dictionary keys changed during iteration",
            id="keys-swapped",
        ),
    ],
)
@pytest.mark.parametrize("method", ["observe_dict", "observe_dicts"])
def test_record_changed_during_conversion(
    profiler, fault_exception, capfd, make_value, message, method
):
    record = record_with(make_value)
    with pytest.raises(fault_exception) as caught:
        if method == "observe_dict":
            profiler.observe_dict(record)
        else:
            profiler.observe_dicts([{"earlier": 1}, record])
    assert str(caught.value) == message
    assert capfd.readouterr().err.count("\n") == 1
    assert profiler.flush() == "{}"
    profiler.observe_dict({"a": 1})
    assert list(report(profiler)) == ["a"]


def test_record_reshuffled_without_changing_size_counts_each_column_once(
    profiler, fault_exception
):
    # Five keys fill a new dict's first table. Re-adding the converted k0
    # while k1 is converted makes the dict compact its storage: the walk then
    # meets k0 again (and skips k2) without seeing more entries than the
    # record had, so no fault is raised. Each column must still count once.
    record = {"k%d" % i: i for i in range(5)}

    class Readds:
        def __index__(self):
            value = record.pop("k0")
            record["k0"] = value
            return 9

    record["k1"] = Readds()
    try:
        profiler.observe_dict(record)
    except fault_exception as fault:
        # Another dict layout may let the walk notice the change instead
        # (CPython 3.8-3.13 do not): then the call is refused as a whole.
        assert str(fault) in ("dictionary keys changed during iteration",
                              "dictionary changed size during iteration")
        assert profiler.flush() == "{}"
        return
    columns = report(profiler)
    assert "k0" in columns
    assert all(c["total_count"] == 1 for c in columns.values()), columns


@pytest.mark.parametrize("nested", [False, True])
def test_batch_record_reshuffled_counts_each_column_once(profiler, fault_exception, nested):
    # As above within a list of records, where the second record's keys are
    # found by the first one's; with `nested`, the conversion also runs a
    # call of its own on the same profiler that meets k0 first, so the outer
    # call sees k0's name come back after the nested call took it over.
    first = {"k%d" % i: i for i in range(5)}
    record = {"k%d" % i: i for i in range(5)}

    class Readds:
        def __index__(self):
            if nested:
                profiler.observe_dicts([{"k0": 100}])
            value = record.pop("k0")
            record["k0"] = value
            return 9

    record["k1"] = Readds()
    try:
        profiler.observe_dicts([first, record])
    except fault_exception as fault:
        assert str(fault) in ("dictionary keys changed during iteration",
                              "dictionary changed size during iteration")
        return
    columns = report(profiler)
    # Each column once per record at most (the walk may skip a key the
    # compaction moved, as k2 above), k0 and k1 exactly.
    want = {"k%d" % i: 2 for i in range(5)}
    want["k0"] += 1 if nested else 0
    counts = {name: c["total_count"] for name, c in columns.items()}
    assert set(counts) == set(want)
    assert all(counts[name] <= want[name] for name in want), counts
    assert counts["k0"] == want["k0"] and counts["k1"] == want["k1"]
    assert figures(columns["k1"])[:4] == (2, 0, 1.0, 9.0)
    assert figures(columns["k0"])[3] == (100.0 if nested else 0.0)


def test_list_emptied_during_conversion_stops_after_current_record(profiler):
    records = []

    class Empties:
        def __index__(self):
            records.clear()
            return 2

    records.extend([{"a": 1}, {"a": Empties()}, {"a": 3}, {"a": 4}])
    profiler.observe_dicts(records)
    assert figures(report(profiler)["a"]) == (2, 0, 1.0, 2.0, 2)


def test_list_grown_during_conversion_is_walked_to_its_first_length(profiler):
    records = []

    class Appends:
        def __index__(self):
            records.append({"late": 1})
            return 2

    records.extend([{"a": Appends()}, {"a": 3}])
    profiler.observe_dicts(records)
    assert sorted(report(profiler)) == ["a"]
    assert len(records) == 3


def test_record_dropped_by_conversion_code_stays_alive(profiler):
    records = []

    class DropsEverything:
        def __index__(self):
            records.clear()  # the last reference to the record being read
            return 5

    records.append({"a": DropsEverything(), "b": "text", "c": 1.5})
    profiler.observe_dicts(records)
    columns = report(profiler)
    assert figures(columns["a"]) == (1, 0, 5.0, 5.0, 1)
    assert figures(columns["b"]) == (1, 0, None, None, 1)


# --- Calls into the same profiler during conversion -----------------------------


def test_flush_during_conversion(profiler):
    flushed = []

    class Flushes:
        def __index__(self):
            flushed.append(profiler.flush())
            return 7

    profiler.observe_dict({"before": 1})
    profiler.observe_dicts([{"x": 1}, {"x": Flushes()}, {"x": 2}])
    inner = __import__("json").loads(flushed[0])
    assert list(inner) == ["before"]
    # Every record of the outer call lands in the new profile.
    assert figures(report(profiler)["x"])[:4] == (3, 0, 1.0, 7.0)


def test_nested_observe_during_conversion(profiler):
    class Observes:
        def __index__(self):
            profiler.observe_dict({"nested": 1})
            return 1

    profiler.observe_dict({"outer": Observes()})
    columns = report(profiler)
    assert figures(columns["outer"]) == (1, 0, 1.0, 1.0, 1)
    assert figures(columns["nested"]) == (1, 0, 1.0, 1.0, 1)


def test_nested_observe_keeps_the_outer_records_values_apart(profiler):
    # The nested call runs while the outer one holds values read before it
    # and reads more after it; neither call's values may leak into the other.
    class Observes:
        def __index__(self):
            profiler.observe_dict({"a": 5, "c": 3, "d": "text"})
            return 2

    profiler.observe_dict({"a": 1, "b": 4})
    profiler.observe_dict({"a": 1, "x": Observes(), "b": 6, "e": None})
    columns = report(profiler)
    assert figures(columns["a"]) == (3, 0, 1.0, 5.0, 2)
    assert figures(columns["b"]) == (2, 0, 4.0, 6.0, 2)
    assert figures(columns["c"]) == (1, 0, 3.0, 3.0, 1)
    assert figures(columns["d"]) == (1, 0, None, None, 1)
    assert figures(columns["e"]) == (1, 1, None, None, 0)
    assert figures(columns["x"]) == (1, 0, 2.0, 2.0, 1)


def test_ordered_dict_uses_storage_order_for_equal_names(profiler):
    # With equal names the later entry in the dict's own storage wins.
    record = collections.OrderedDict()
    record["a"] = 1.0
    record[Key("a", alias="b")] = 2.0
    profiler.observe_dict(record)
    assert figures(report(profiler)["a"])[2] == 2.0


def test_calls_keep_no_references_and_drop_none(profiler):
    key = "".join(["k", "ey"])  # built at run time: not interned
    text = "".join(["va", "lue"])
    subclass_key = Text("sub")
    big = 2**70
    indexed = Index(5)
    record = {key: text, subclass_key: big, "c": indexed, "d": 1.5}
    records = [record, 7]
    tracked = (key, text, subclass_key, big, indexed, record, records)
    before = [sys.getrefcount(x) for x in tracked]
    for _ in range(3):
        profiler.observe_dicts(records)
        profiler.observe_dict(py_dict=record)
        with pytest.raises(TypeError):
            profiler.observe_dicts([record, {1: 2}])
        with pytest.raises(TypeError):
            profiler.observe_dict(record, record)
    assert [sys.getrefcount(x) for x in tracked] == before
    assert figures(report(profiler)[key]) == (6, 0, None, None, 1)


# --- Text read without leaving anything in the caller's strings ----------------

# Text of every width the interpreter stores (one, two or four bytes a
# character), around the eight-character steps of the Latin-1 reader, with
# NULs and the highest code point.
TEXTS = [
    "", "a", "ascii only, long enough to cross several words",
    "é", "café", "crème brûlée à la carte, naïve ÿ", "é" * 7, "é" * 8, "x" * 7 + "é",
    "abcdefgh\xe9", "\x00é\x00", "\x7f\x80\xff",
    "Ā", "中文", "Жизнь 中 \ufffd", "\u0800\uffff", "a" * 15 + "中",
    "\U0001F600", "mixed é 中 \U0001F600", "\U0010FFFF", "x" * 9 + "\U00010000",
]


@pytest.mark.parametrize("method", ["observe_dict", "observe_dicts", "observe_dicts wide"])
def test_observed_strings_keep_their_size(profiler, method):
    # Nothing of the profiler's is left in a caller's string: reading the
    # UTF-8 of a string that is not ASCII must not make the interpreter keep
    # an encoded copy inside it.
    values = [text * 3 for text in TEXTS] + [Text("é" * 20), "é" * 100_000,
                                             "中" * 50_000 + "\U0001F600"]
    keys = ["k" + text for text in TEXTS] + ["subclass", "long é", "long 中"]
    sizes = [sys.getsizeof(text) for text in values + keys]
    record = dict(zip(keys, values))
    if method == "observe_dict":
        profiler.observe_dict(record)
    else:
        if method.endswith("wide"):
            record.update(("c%d" % i, i) for i in range(300))
        profiler.observe_dicts([record, dict(record)])
    assert [sys.getsizeof(text) for text in values + keys] == sizes
    columns = report(profiler)
    assert len(columns) == len(keys) + (300 if method.endswith("wide") else 0)
    assert all(columns[key]["estimated_cardinality"] == 1 for key in keys)


@pytest.mark.parametrize("text", TEXTS)
def test_text_is_one_value_whichever_way_it_is_read(profiler, text):
    # A plain str is read as the interpreter stores it; a str subclass
    # instance and the text of json.loads are other objects, the first one
    # encoded by the interpreter: all of them are one distinct value, and a
    # key of that text names one column.
    copies = [text, Text(text), json.loads(json.dumps(text)), (text + "\x00")[:-1]]
    profiler.observe_dicts([{"v": copy, text: 1} for copy in copies])
    for key in (Text(text), json.loads(json.dumps(text))):
        profiler.observe_dict({key: 2})
    columns = report(profiler)
    assert figures(columns["v"]) == (4, 0, None, None, 1)
    assert figures(columns[text]) == (6, 0, 1.0, 2.0, 2)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.text(st.characters(blacklist_categories=("Cs",))), min_size=1, max_size=8))
def test_texts_are_counted_and_named_alike_whichever_way_they_are_read(texts):
    profiler = vorel.Profiler()
    profiler.observe_dicts([{"v": text, "k" + text: 0} for text in texts]
                           + [{"v": Text(text), Text("k" + text): 1} for text in texts])
    columns = report(profiler)
    assert columns["v"]["estimated_cardinality"] == len(set(texts))
    assert set(columns) == {"v"} | {"k" + text for text in texts}


@pytest.mark.parametrize("text", ["\ud800", "a\udfff", "é\ud800", "\U0001F600\udc00", "中\ud83d"])
def test_text_with_a_lone_surrogate_is_null(profiler, text):
    profiler.observe_dicts([{"v": text}, {"v": Text(text)}])
    assert figures(report(profiler)["v"]) == (2, 2, None, None, 0)
