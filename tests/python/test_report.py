"""The report of flush() through the module: known profiles read back with
json.loads, float text against Python's own shortest repr, name escapes,
extremes and distinct counts, and the profile's life cycle."""

import json
import math
import re

import pytest
from hypothesis import given, settings, strategies as st

import vorel
from conftest import figures, report


def column(total, nulls, low, high, distinct):
    return {"total_count": total, "null_count": nulls, "min_val": low,
            "max_val": high, "estimated_cardinality": distinct}


def exact(report_object):
    """Each column's fields in text order (the columns' order is not part of
    the report), each value by repr: 1 and 1.0, 0.0 and -0.0 differ."""
    return {name: [(field, repr(value)) for field, value in fields.items()]
            for name, fields in report_object.items()}


# The exact text of given figures is the encoder's concern (json_writer_test);
# here each case goes through the module and back: Python values in, the
# report parsed with json.loads, compared with types and signs.
@pytest.mark.parametrize(
    "records, expected",
    [
        pytest.param([], {}, id="nothing observed"),
        pytest.param([{"a": 1, "b": None}],
                     {"a": column(1, 0, 1.0, 1.0, 1), "b": column(1, 1, None, None, 0)},
                     id="typical record: an int and a null"),
        pytest.param([{"x": 1}], {"x": column(1, 0, 1.0, 1.0, 1)}, id="one int"),
        pytest.param([{"x": None}], {"x": column(1, 1, None, None, 0)}, id="one null"),
        pytest.param([{"a": 0.5}, {"a": None}, {"a": 100}],
                     {"a": column(3, 1, 0.5, 100.0, 2)}, id="floats and ints"),
        pytest.param([{"a": None}] * 3, {"a": column(3, 3, None, None, 0)}, id="all null"),
        pytest.param([{"s": "x"}, {"s": ""}], {"s": column(2, 0, None, None, 2)},
                     id="strings have no extremes"),
        pytest.param([{"m": 5.0}], {"m": column(1, 0, 5.0, 5.0, 1)},
                     id="integral float keeps its fraction"),
        pytest.param([{"m": 1e16}], {"m": column(1, 0, 1e16, 1e16, 1)}, id="exponent form"),
        pytest.param([{"m": 1e-5}, {"m": 1e-6}], {"m": column(2, 0, 1e-6, 1e-5, 2)},
                     id="small numbers"),
        pytest.param([{"z": -0.0}], {"z": column(1, 0, -0.0, -0.0, 1)}, id="negative zero"),
        pytest.param([{"i": float("inf")}], {"i": column(1, 0, None, None, 1)},
                     id="+inf only: min never set, max infinite"),
        pytest.param([{"i": float("-inf")}, {"i": 3}], {"i": column(2, 0, None, 3.0, 2)},
                     id="-inf minimum"),
    ],
)
@pytest.mark.parametrize("method", ["observe_dict", "observe_dicts"])
def test_report_round_trip(profiler, method, records, expected):
    if method == "observe_dict":
        for record in records:
            assert profiler.observe_dict(record) is None
    else:
        assert profiler.observe_dicts(records) is None
    text = profiler.flush()
    assert exact(json.loads(text)) == exact(expected)
    assert profiler.flush() == "{}"


def expected_float_text(x):
    """The report's text of finite x, built from repr's shortest digits."""
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    mantissa, _, exponent = repr(abs(x)).partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    # Decimal exponent of the first significant digit.
    d = (int(exponent) if exponent else 0) + len(whole.lstrip("0")) - 1
    if not whole.lstrip("0"):
        d = (int(exponent) if exponent else 0) - (len(fraction) - len(fraction.lstrip("0"))) - 1
    digits = digits.rstrip("0")
    n = len(digits)
    if -5 <= d <= 15:
        if n - 1 <= d:
            return sign + digits + "0" * (d + 1 - n) + ".0"
        if d >= 0:
            return sign + digits[: d + 1] + "." + digits[d + 1:]
        return sign + "0." + "0" * (-d - 1) + digits
    text = digits[0] + ("." + digits[1:] if n > 1 else "")
    return sign + text + "e" + ("+" if d > 0 else "-") + str(abs(d))


@pytest.mark.parametrize(
    "x, text",
    [(0.1 + 0.2, "0.30000000000000004"), (1e15, "1000000000000000.0"),
     (1234567890123456.75, "1234567890123456.8"), (1e100, "1e+100"),
     (1.7976931348623157e308, "1.7976931348623157e+308"), (5e-324, "5e-324"),
     (1.2345678901234567e-5, "0.000012345678901234568"), (123456789012345680000.0,
                                                          "1.2345678901234568e+20")],
    ids=lambda v: repr(v) if isinstance(v, float) else None,
)
def test_oracle_agrees_with_worked_examples(x, text):
    assert expected_float_text(x) == text


@settings(derandomize=True, max_examples=400, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_float_text_is_shortest_round_trip(x):
    p = vorel.Profiler()
    p.observe_dict({"v": x})
    text = p.flush()
    match = re.fullmatch(r'\{"v":\{.*"min_val":([^,]*),"max_val":([^,]*),.*\}\}', text)
    assert match, text
    assert match.group(1) == match.group(2) == expected_float_text(x)
    assert float(match.group(1)) == x


@pytest.mark.parametrize(
    "name, written",
    [
        pytest.param("tab\there", r'"tab\there"', id="tab"),
        pytest.param("line\nfeed", r'"line\nfeed"', id="line feed"),
        pytest.param('say "hi"', r'"say \"hi\""', id="quote"),
        pytest.param("back\\slash", r'"back\\slash"', id="backslash"),
        pytest.param("\x01\x1f\x00\b\f\r", r'"\u0001\u001f\u0000\b\f\r"', id="control bytes"),
        pytest.param("a/b\x7f", '"a/b\x7f"', id="solidus and DEL unchanged"),
        pytest.param("caf\u00e9 \u2603 \U0001f600", '"caf\u00e9 \u2603 \U0001f600"',
                     id="non-ASCII as UTF-8"),
        pytest.param("", '""', id="empty name"),
    ],
)
def test_column_names_are_escaped(profiler, name, written):
    profiler.observe_dict({name: None})
    text = profiler.flush()
    assert text.startswith("{%s:{" % written)
    assert exact(json.loads(text)) == exact({name: column(1, 1, None, None, 0)})


def test_many_columns_each_written_once(profiler):
    names = ["c%d" % i for i in range(3000)] + ["", "C0", "c0\x00"]
    profiler.observe_dict({name: i for i, name in enumerate(names)})
    text = profiler.flush()
    pairs = json.loads(text, object_pairs_hook=lambda kv: kv)
    assert sorted(name for name, _ in pairs) == sorted(names)
    assert " " not in text and "\n" not in text


@pytest.mark.parametrize(
    "values, low, high",
    [
        pytest.param([0.0, -0.0], "0.0", "0.0", id="+0.0 first stays"),
        pytest.param([-0.0, 0.0], "-0.0", "-0.0", id="-0.0 first stays"),
        pytest.param([2**53 + 1], "9007199254740992.0", "9007199254740992.0",
                     id="beyond 2^53 rounds to the nearest double"),
        pytest.param([2**63 - 1, -2**63], "-9.223372036854776e+18", "9.223372036854776e+18",
                     id="64-bit extremes"),
        pytest.param([2**70], "1.1805916207174113e+21", "1.1805916207174113e+21",
                     id="beyond 64 bits through the float rule"),
        pytest.param([True, 0.5, -7], "-7.0", "1.0", id="bool is an integer"),
        pytest.param(["9", None, b"1"], "null", "null", id="no number"),
    ],
)
def test_extremes(profiler, values, low, high):
    profiler.observe_dicts([{"v": v} for v in values])
    text = profiler.flush()
    assert '"min_val":%s,"max_val":%s,' % (low, high) in text


@pytest.mark.parametrize(
    "values, distinct",
    [
        pytest.param([5, 5.0, 5.0], 1, id="int and equal float are one value"),
        pytest.param([5, 5.0, "5"], 2, id="text is another value"),
        pytest.param([0.0, -0.0], 2, id="signed zeros differ"),
        pytest.param([2**53, 2**53 + 1], 2, id="ints a double rounds alike stay two"),
        pytest.param([True, 1, 1.0], 1, id="True is 1"),
        pytest.param([None, float("nan"), b"x"], 0, id="nulls are not counted"),
        pytest.param(["", "\0"], 2, id="empty vs NUL"),
        pytest.param(["a", "a\0"], 2, id="trailing NUL"),
        pytest.param(["ab", "ab\0\0"], 2, id="two trailing NULs"),
        pytest.param(["a", "\0\0\0\0a"], 2, id="leading NULs"),
    ],
)
def test_distinct_count_identity(profiler, values, distinct):
    profiler.observe_dicts([{"v": v} for v in values])
    assert report(profiler)["v"]["estimated_cardinality"] == distinct


# --- 64-bit integers that no double holds ------------------------------------

# A fixed key makes every count below the same at every run.
KEY = bytes(range(16))

# Columns enough to make a record wide: such a call keeps its values raw.
WIDE = {"w%d" % i: i for i in range(300)}


def feed(profiler, route, values):
    """Observes one column "v" holding `values`, by one of the three routes a
    record takes: a batch of records, one record a call, a wide batch."""
    if route == "batch":
        profiler.observe_dicts([{"v": v} for v in values])
    elif route == "records":
        for v in values:
            profiler.observe_dict({"v": v})
    else:
        profiler.observe_dicts([dict(WIDE, v=v) for v in values])


ROUTES = ["batch", "records", "wide"]


class PlainBig(int):
    """An int subclass that keeps int's own float conversion."""


class FloatDecides(int):
    def __float__(self):
        return 99.0


class RoundsLikeFloat(int):
    def __float__(self):
        return float(int(self))


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    "values, distinct, low, high",
    [
        pytest.param([10**18 + i for i in range(1000)], 1000, 1e18, float(10**18 + 999),
                     id="ids past 2^53"),
        pytest.param([-(10**18) - i for i in range(1000)], 1000, float(-(10**18) - 999), -1e18,
                     id="negative ids past 2^53"),
        pytest.param([2**63 + k for k in range(1000)], 1000, 2.0**63, 2.0**63,
                     id="unsigned past 2^63"),
        pytest.param([2**64 - 1 - k for k in range(1000)], 1000, 2.0**64, 2.0**64,
                     id="up to 2^64 - 1"),
        pytest.param([-(2**63) + k for k in range(1000)], 1000, -(2.0**63), float(-(2**63) + 999),
                     id="from -2^63"),
        pytest.param([2**60, 2.0**60, 2**63, 2.0**63, -(2**63), -(2.0**63), 2**64 - 2048,
                      float(2**64 - 2048)], 4, -(2.0**63), float(2**64 - 2048),
                     id="an int and the float a double holds are one"),
        pytest.param([2**53 + 1, float(2**53 + 1)], 2, 2.0**53, 2.0**53,
                     id="an int and the float it rounds to are two"),
        pytest.param([2**64, 2.0**64, 2**64 + 1], 1, 2.0**64, 2.0**64,
                     id="past 64 bits the float rule decides"),
        pytest.param([-(2**63) - 1, -(2**63)], 1, -(2.0**63), -(2.0**63),
                     id="below -2^63 the float rule decides"),
        pytest.param([PlainBig(2**63 + 1), 2**63 + 1, PlainBig(2**53 + 1), 2**53 + 1], 2,
                     2.0**53, 2.0**63, id="int subclass is its integer"),
        pytest.param([PlainBig(2**63 + 1), PlainBig(2**63 + 3)], 2, 2.0**63, 2.0**63,
                     id="int subclasses past 2^63 stay apart"),
        pytest.param([FloatDecides(2**63 + 1), 99.0], 1, 99.0, 99.0,
                     id="its own __float__ decides"),
        pytest.param([RoundsLikeFloat(2**63 + 1), RoundsLikeFloat(2**63 + 3)], 1,
                     2.0**63, 2.0**63, id="its own __float__ keeps the double's identity"),
        pytest.param([Index(2**53 + 1), 2**53 + 1, Index(2**53)], 2, 2.0**53, 2.0**53,
                     id="__index__ gives the integer"),
    ],
)
def test_integers_no_double_holds_keep_their_identity(route, values, distinct, low, high):
    profiler = vorel.Profiler.with_hash_key(KEY)
    feed(profiler, route, values)
    got = report(profiler)["v"]
    assert figures(got) == (len(values), 0, low, high, distinct)


@pytest.mark.parametrize("route", ROUTES)
def test_large_integer_ids_are_counted_under_a_random_key(route):
    # Under a random key 1,000 values share a sparse code with probability
    # about 1.5%, which undercounts by one; two shared codes, about 0.01%.
    profiler = vorel.Profiler()
    feed(profiler, route, [10**18 + i for i in range(1000)] * 2)
    assert 999 <= report(profiler)["v"]["estimated_cardinality"] <= 1000


def test_large_integers_in_mixed_records_and_calls():
    # One column fed by all three routes, numbers, large integers and texts
    # mixed: counted once each whatever the route.
    values = [10**18 + i for i in range(300)] + [2**63 + i for i in range(300)]
    values += [float(i) for i in range(300)] + ["%d" % (10**18 + i) for i in range(300)]
    profiler = vorel.Profiler.with_hash_key(KEY)
    for route in ROUTES:
        feed(profiler, route, values)
    got = report(profiler)["v"]
    assert got["total_count"] == 3 * len(values)
    assert got["estimated_cardinality"] == len(values)


@pytest.mark.parametrize("k", [1, 2, 3, 10, 100, 131, 132, 500, 1000])
def test_small_distinct_counts_are_exact(k):
    # Below a few thousand values the sketch counts distinct 25-bit codes, so
    # a wrong count needs two values to share a code: probability about
    # k^2 / 2^26 (1.5% at k = 1000, under 2e-6 for k <= 10), and a shared
    # code undercounts by one, which the tolerance below absorbs.
    p = vorel.Profiler()
    p.observe_dicts([{"i": i, "s": "s%d" % i} for i in range(k)] * 3)
    got = report(p)
    for column in ("i", "s"):
        assert got[column]["total_count"] == 3 * k
        if k <= 10:
            assert got[column]["estimated_cardinality"] == k
        else:
            assert k - 1 <= got[column]["estimated_cardinality"] <= k


def test_flush_starts_a_new_profile(profiler):
    profiler.observe_dict({"A": 1})
    assert list(report(profiler)) == ["A"]
    profiler.observe_dict({"B": 2})
    assert figures(report(profiler)["B"]) == (1, 0, 2.0, 2.0, 1)
    assert profiler.flush() == "{}"


def test_every_report_parses():
    flushed, kept = vorel.Profiler(), vorel.Profiler()
    odd = ["\ud800", 1j, [1], {}, object(), float("nan"), float("inf"), -float("inf"),
           2**64, 10**400, "\u2028", "\x00", -0.0, 5e-324]
    for i, value in enumerate(odd):
        flushed.observe_dict({"col\t%d" % (i % 3): value, "\"q\"": value})
        json.loads(flushed.flush())
        kept.observe_dict({"same": value})
    parsed = json.loads(kept.flush())
    assert parsed["same"]["total_count"] == len(odd)
    assert parsed["same"]["null_count"] == 7


@pytest.mark.parametrize("form", ["u%08x", "user_%06d", "%d"])
def test_structured_text_ids_are_not_undercounted(form):
    # 100,000 distinct short ids: the sketch's standard error is about 0.81%,
    # so 4% is five standard errors. A fingerprint that merges such texts
    # undercounts by far more (a quarter, for a hash that loses high bits).
    p = vorel.Profiler()
    p.observe_dicts([{"id": form % i} for i in range(100000)])
    got = report(p)["id"]["estimated_cardinality"]
    assert abs(got - 100000) < 4000, got
