"""Plain records for the fuzzer, and the profile they must give.

The hostile records of fuzz_profiler.py carry a value with __index__ in every
record, which sends every record down the module's generic path. The records
built here hold only values of the built-in types the module reads without
running any Python code (None, bool, int, float, str, bytes and containers),
so they go down the fast paths: key objects guessed from the previous record
by identity or by their bytes, the profiler's key directory, the raw values
of wide calls, the per-column runs of a batch and the one-record shortcut.
Their profile is worked out here in plain Python (the oracle) and compared
with the module's report.

The shapes: the same key objects in every record, new ones of equal text
(json.loads, copies), keys at shifting places; narrow records, records of
more than 256 entries, and the two alternating or one after the other;
str-subclass keys, and names that come twice in a record (a str subclass
hashed apart from the plain str of its text, before or after it: the later
value counts); values of one kind or mixed, ASCII and other text; records
repeated in the list; fed as one batch, one call per record, or a few
records a call.

A signal handler may change the data while a call reads it: it empties the
list, clears a record or puts new objects of equal value in place of a
record's values (the size unchanged). It runs at the module's own check for
pending signals, which must never read what the handler freed; the outcomes
the change allows are listed, and the report must be one of them.
"""

import copy
import json
import math
import signal
import struct

from hostile import IdentityKey, OtherHash

# Integers in [-2**63, 2**64) beyond 2**53 may, or may not, count apart from
# the integers sharing their nearest double: their distinct count is not
# compared.
EXACT_INT = 2 ** 53
NAMES_ASCII = ["a", "b", "id", "name", "price", "x" * 20, "total_count", "a\x00b",
               "\"q\"\\", "col with spaces"]
NAMES_WIDE = ["é", "日本", "\U0001F600", "naïve", "Ωmega", "x\U00010000y"]
TEXT_VALUES = ["", "x", "abc", "A" * 40, "é", "café au lait", "日本語", "\U0001F600",
               "mixed é 日 \U0001F600", "\x00", "a\x00b"]
NUMBER_EDGES = [0, 1, -1, 2 ** 53, 2 ** 53 + 1, -(2 ** 63), 2 ** 63 - 1, 2 ** 63,
                2 ** 64 - 1, 2 ** 64, 10 ** 20, 10 ** 400, -(10 ** 400), 0.0, -0.0,
                1.5, -2.25, 1e308, 5e-324, float("inf"), float("-inf"),
                float("nan"), True, False]
OTHER_VALUES = [None, None, b"x", bytearray(b"y"), [1], {}, (), 1j, "\ud800",
                "x\udc80"]


class SameKey(str):
    """A str subclass that hashes and compares as its text."""


# --- the oracle -----------------------------------------------------------------

def classify(value):
    """("null",), ("number", double, distinct key or None) or ("text", str),
    for a value of the types built here."""
    if value is None:
        return ("null",)
    if type(value) is bool:
        value = int(value)
    if type(value) is int:
        if -(2 ** 63) <= value < 2 ** 63:
            number = float(value)
        else:
            try:
                number = float(value)
            except OverflowError:
                return ("null",)
        exact = -EXACT_INT <= value <= EXACT_INT or not -(2 ** 63) <= value < 2 ** 64
        return ("number", number, _bits(number) if exact else None)
    if type(value) is float:
        if math.isnan(value):
            return ("null",)
        return ("number", value, _bits(value))
    if type(value) is str:
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return ("null",)
        return ("text", value)
    return ("null",)


def _bits(number):
    return struct.unpack("<Q", struct.pack("<d", number))[0]


class Column:
    __slots__ = ("total", "nulls", "low", "high", "distinct", "uncertain")

    def __init__(self):
        self.total = 0
        self.nulls = 0
        self.low = None
        self.high = None
        self.distinct = set()
        self.uncertain = False  # its distinct count is not compared

    def add(self, value):
        self.total += 1
        kind = classify(value)
        if kind[0] == "null":
            self.nulls += 1
        elif kind[0] == "text":
            self.distinct.add(("text", kind[1]))
        else:
            number, key = kind[1], kind[2]
            if self.low is None or number < self.low:
                self.low = number
            if self.high is None or number > self.high:
                self.high = number
            if key is None:
                self.uncertain = True
            else:
                self.distinct.add(("number", key))


def profile_of(records):
    """Column name -> Column for `records` (dicts), each read in its own
    order, a later key of equal text replacing an earlier one."""
    columns = {}
    for record in records:
        row = {}
        for key, value in dict.items(record):
            row[str.__str__(key)] = value
        for name, value in row.items():
            column = columns.get(name)
            if column is None:
                column = columns[name] = Column()
            column.add(value)
    return columns


def entry_count(record):
    return len({str.__str__(key) for key in dict.keys(record)})


def difference(report, expected):
    """Why the parsed report differs from the expected profile, or None."""
    if set(report) != set(expected):
        missing = sorted(set(expected) - set(report))[:5]
        extra = sorted(set(report) - set(expected))[:5]
        return "columns differ: missing %r, extra %r" % (missing, extra)
    for name, column in expected.items():
        got = report[name]
        if (got["total_count"], got["null_count"]) != (column.total, column.nulls):
            return "%r: counts %r, expected %r" % (
                name, (got["total_count"], got["null_count"]), (column.total, column.nulls))
        # An infinite extreme is written as null.
        extremes = tuple(None if bound is None or math.isinf(bound) else bound
                         for bound in (column.low, column.high))
        if (got["min_val"], got["max_val"]) != extremes:
            return "%r: extremes %r, expected %r" % (
                name, (got["min_val"], got["max_val"]), extremes)
        if column.uncertain:
            continue
        exact = len(column.distinct)
        estimate = got["estimated_cardinality"]
        if abs(estimate - exact) > max(1, exact // 20):
            return "%r: estimated_cardinality %r, exactly %r" % (name, estimate, exact)
    return None


# --- records --------------------------------------------------------------------

class Shape:
    """How one batch of plain records is built; every field is drawn by the
    fuzzer."""

    def __init__(self, draw):
        # draw(low, high) -> int in [low, high]. Most batches are small, so
        # that the fuzzer runs many of them; a few are long.
        self.keys = ("shared", "json", "copies", "shifting")[draw(0, 3)]
        self.width = ("narrow", "narrow", "narrow", "wide", "narrow then wide",
                      "wide then narrow", "alternating")[draw(0, 6)]
        self.narrow = draw(1, 12)
        self.wide = 257 + draw(0, 2) * 20  # beyond 256 entries: the raw values
        self.records = draw(7, 40) if draw(0, 7) == 7 else draw(1, 6)
        self.values = ("ints", "floats", "texts", "edges", "mixed")[draw(0, 4)]
        self.wide_names = draw(0, 3) == 0
        self.subclass_keys = draw(0, 3) == 0
        # Names that also come as a second key of equal text (a str subclass
        # hashed apart from the plain str), before or after it.
        twins = draw(0, 7)
        self.twins = twins if twins <= 2 else 0
        self.twin_first = draw(0, 1) == 1
        self.repeated_records = draw(0, 5) == 0
        self.seed = draw(0, 255) * 256 + draw(0, 255)

    def __repr__(self):
        return "Shape(%r)" % (self.__dict__,)


def build_records(shape, rng):
    """The records of `shape`, with values from `rng` (random.Random)."""
    pool = _names(shape, rng)
    value = _value_maker(shape.values, rng)
    subclass_keys = shape.subclass_keys
    # The same twin objects in every record, as the plain keys of "shared".
    twins = {name: (IdentityKey if rng.random() < 0.5 else OtherHash)(name)
             for name in pool[:shape.twins]}
    records = []
    for index in range(shape.records):
        width = _width(shape, index)
        if shape.keys == "shifting":
            names = rng.sample(pool, min(width, len(pool)))
        else:
            names = pool[:width]
        record = {}
        if shape.keys == "copies":
            # A new object of the same text in every record.
            for name in names:
                record[(name + "\x00")[:-1]] = value()
        elif subclass_keys:
            for name in names:
                record[SameKey(name) if rng.random() < 0.25 else name] = value()
        else:
            for name in names:
                record[name] = value()
        if twins:
            record = _with_twins(record, twins, shape.twin_first != (rng.random() < 0.1), value)
        if shape.keys == "json":
            record = json.loads(json.dumps(_jsonable(record)))
        records.append(record)
    if shape.repeated_records and records:
        records = [records[rng.randrange(len(records))] for _ in records] + records[:1] * 3
    return records


def _with_twins(record, twins, twin_first, make_value):
    """`record` with the twin of each of its names that has one, placed just
    before or just after the plain key."""
    twinned = {}
    for key, value in record.items():
        twin = twins.get(str.__str__(key))
        if twin is not None and twin_first:
            twinned[twin] = make_value()
        twinned[key] = value
        if twin is not None and not twin_first:
            twinned[twin] = make_value()
    return twinned


def build_long_records(shape, rng, entries):
    """Records of `shape` holding at least `entries` entries in all: enough
    for the module to check for signals during the call. `entries` above
    65,536 make one record that long, checked in its middle."""
    if entries > 65_536:
        shape.width, shape.wide, shape.records = "wide", entries, 1
        shape.repeated_records = False
    else:
        widths = [_width(shape, index) for index in range(max(shape.records, 2))]
        shape.records = max(shape.records, -(-entries * len(widths) // sum(widths)))
    return build_records(shape, rng)


def _names(shape, rng):
    count = max(shape.narrow, shape.wide if shape.width != "narrow" else 0)
    base = list(NAMES_ASCII)
    if shape.wide_names:
        base += NAMES_WIDE
    rng.shuffle(base)
    names = base + ["c%d" % i if not shape.wide_names or i % 3 else "ç%d" % i
                    for i in range(count)]
    return names[:count]


def _width(shape, index):
    if shape.width == "narrow":
        return shape.narrow
    if shape.width == "wide":
        return shape.wide
    first_half = index < shape.records // 2
    if shape.width == "narrow then wide":
        return shape.narrow if first_half else shape.wide
    if shape.width == "wide then narrow":
        return shape.wide if first_half else shape.narrow
    return shape.narrow if index % 2 else shape.wide


def _value_maker(kind, rng):
    """A function making the next value of kind `kind`."""
    bits = rng.getrandbits
    texts, edges, others = TEXT_VALUES, NUMBER_EDGES, OTHER_VALUES

    def ints():
        draw = bits(42)
        # Half from a few values (repeats), half from a wide range.
        return (draw >> 2) - (1 << 39) if draw & 1 else (draw >> 2 & 63) - 32

    def floats():
        draw = bits(3)
        if draw == 0:
            return float(bits(5))
        return rng.random() * (1e6 if draw & 1 else -1.0)

    def text():
        draw = bits(16)
        chosen = texts[draw % len(texts)]
        return chosen + str(draw >> 8) if draw & 128 else chosen

    def edge():
        return edges[bits(8) % len(edges)]

    def other():
        return others[bits(8) % len(others)]

    if kind != "mixed":
        return {"ints": ints, "floats": floats, "texts": text, "edges": edge}[kind]
    makers = (ints, floats, text, edge, other)
    return lambda: makers[bits(8) % 5]()


def _jsonable(record):
    return {str.__str__(key): (value if type(value) in (int, float, str, bool)
                               or value is None else None)
            for key, value in record.items()}


def equal_copy(value):
    """A new object of equal value and type, where the type allows one."""
    if type(value) is float:
        return value * 1.0
    if type(value) is int:
        return (value + 1) - 1
    if type(value) is str:
        return (value + "\x00")[:-1]
    if type(value) in (bool,) or value is None:
        return value
    return copy.copy(value)


# --- calls ----------------------------------------------------------------------

def observe(profiler, records, method):
    """Feeds `records` through `method`: one batch, one call per record, or
    batches of a few records."""
    if method == "batch":
        profiler.observe_dicts(records)
    elif method == "single":
        for record in records:
            profiler.observe_dict(record)
    else:
        for start in range(0, len(records), 3):
            profiler.observe_dicts(records[start:start + 3])


# --- a signal handler that changes the data being read -------------------------

# A real-time timer, firing every few tens of microseconds while the call
# runs (timers of CPU time tick every few milliseconds). Under libFuzzer the
# fuzzer turns libFuzzer's own use of this timer off (-timeout=0).
TIMER = signal.ITIMER_REAL
TIMER_SIGNAL = signal.SIGALRM
MUTATIONS = ("clear list", "clear record", "replace values")
CHANGED_SIZE = "dictionary changed size during iteration"


class Mutation:
    """What the handler does, once, the first time it runs after the call
    began."""

    def __init__(self, kind, records, target):
        self.kind = kind
        self.records = records
        self.target = target  # index of the record it clears or refills
        self.armed = False  # set just before the call
        self.done = False

    def handler(self, signum, frame):
        if self.done or not self.armed:
            return
        self.done = True
        if self.kind == "clear list":
            self.records.clear()
        elif self.kind == "clear record":
            self.records[self.target].clear()
        else:
            record = self.records[self.target]
            for key in list(record):
                record[key] = equal_copy(record[key])


def _ignore(signum, frame):
    pass


def install_quiet_handler():
    """The timer's signal must never end the process, even when it comes
    after a call's handler was taken away."""
    signal.signal(TIMER_SIGNAL, _ignore)


def run_under_signal(profiler, records, mutation):
    """Runs one observe_dicts call over `records` with the timer going;
    returns the exception it raised, or None."""
    signal.signal(TIMER_SIGNAL, mutation.handler)
    signal.setitimer(TIMER, 20e-6, 40e-6)
    try:
        mutation.armed = True
        profiler.observe_dicts(records)
        return None
    except BaseException as error:  # noqa: BLE001 - the caller judges it
        return error
    finally:
        signal.setitimer(TIMER, 0)
        signal.signal(TIMER_SIGNAL, _ignore)


def snapshot(records, mutation):
    """The list as it is before the call, for signal_outcome_difference: a
    copy of each record, and whether it is the record the handler changes."""
    target = records[mutation.target] if records else None
    return [(dict(record), record is target) for record in records]


def signal_outcome_difference(before, mutation, error, report):
    """Why the call's outcome (`error`, or None) and `report` are not among
    those the mutation allows, or None. `before` is the snapshot taken
    before the call."""
    records = [record for record, _ in before]
    if error is not None:
        if mutation.kind == "clear record" and str(error) == CHANGED_SIZE and report == {}:
            return None  # the record cleared while it was being read
        return "the call raised %r" % (error,)
    if mutation.kind == "replace values":
        return difference(report, profile_of(records))
    total = sum(column["total_count"] for column in report.values())
    # "clear list": the records up to the end of the one being read, nothing
    # after them. "clear record": the cleared record (every copy of it in
    # the list) read whole before the handler ran, empty after it. Either way
    # the outcome is told by how many records came before the handler: the
    # count whose total of values is the report's.
    clears_list = mutation.kind == "clear list"
    sizes = [entry_count(record) for record in records]
    counted = 0 if clears_list else sum(
        size for size, (_, is_target) in zip(sizes, before) if not is_target)
    for count in range(len(records) + 1):
        if counted == total:
            seen = [record for index, (record, is_target) in enumerate(before)
                    if index < count or not (clears_list or is_target)]
            return difference(report, profile_of(seen))
        if count < len(records) and (clears_list or before[count][1]):
            counted += sizes[count]
    return "no outcome of %r gives %d values" % (mutation.kind, total)
