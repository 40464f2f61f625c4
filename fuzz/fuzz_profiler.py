#!/usr/bin/env python3
"""Structured fuzzer for vorel.Profiler.

Each input is decoded into a short script of calls on one fresh profiler:
observe_dict, observe_dicts, flush, and calls with broken arguments. The
records hold every kind of value plus hostile ones whose __index__ or
__float__ raise ordinary errors, return huge or wrongly typed results, raise
exceptions that must end the call (KeyboardInterrupt, SystemExit,
MemoryError, a BaseException subclass, FaultException), grow the dict being
converted, swap one of its keys for another, shrink, grow or reorder the list
being walked, or call observe_dict, observe_dicts and flush on the same
profiler while the outer call is still converting. The hostile moves near
the end add a signal raised during conversion, nesting many levels deep,
crafted column names, and Profiler instances without a store.

Invariants, checked for every input:
- no crash, and no exception escapes a call other than the ones the input
  made possible, of the types the call may raise;
- every flushed report parses with json.loads and is well formed;
- the sum of total_count over every flush (nested ones included) and a final
  flush equals the number of entries of the records that successful calls
  converted, each record counted once per conversion after merging keys of
  equal text, nothing counted for a call that raised (see below for the one
  case where only a range is known);
- the profiler works normally after whatever happened.

Exact accounting without predicting the module: the first entry of every
record is a Marker whose __index__ runs when the record's conversion starts
and adds the record's entry count (taken at that moment) to the tally of the
call that owns it. A call that returns adds its tally to the expected total;
a call that raises drops it. A record whose conversion starts is converted to
the end or the call raises, so the tally is exact even when hostile values
reorder the list or run a record twice.

Plain records (fuzz/plain_records.py) hold no value with Python code of its
own, so they take the module's fast paths; their report is compared with a
profile worked out in plain Python. Some of those calls run while a timer's
signal handler empties the list, clears a record or refills it with equal
values: the call must read nothing the handler freed, and end in one of the
outcomes the change allows.

The exception: a value that removes its own key and adds another keeps the
dict's size, and the dict's storage may be compacted under the walk, which
then skips or repeats entries. More entries than the size end the call with
"dictionary keys changed during iteration"; fewer go unnoticed, exactly as in
Python's own dict iteration. Such a record may land with fewer entries than
it had, so its count is a range: at least its marker, at most all entries.

Usage:
  python fuzz/fuzz_profiler.py -runs=100000 -seed=1
  python fuzz/fuzz_profiler.py -max_total_time=60 -seed=1 [corpus_dir]
Any libFuzzer option works. Without atheris installed, the same harness is
fed random inputs from a seeded generator, honouring -runs, -seed and
-max_total_time. Set VOREL_FUZZ_VERBOSE=1 to keep the module's fault
diagnostics on standard error (they are discarded by default: a faulting
input prints one line per fault).
"""

import collections
import contextlib
import decimal
import fractions
import json
import math
import os
import random
import sys

try:
    import atheris
except ImportError:  # random_driver.py stands in, with random inputs from a fixed seed
    atheris = None

import vorel

# The hostile values are shared with the test suite.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests", "python"))
import plain_records
import random_driver

import hostile
from hostile import Float, Index, IndexAndFloat, OtherHash, Text

MAX_DEPTH = 2  # nesting of calls made from inside a conversion
VERBOSE = os.environ.get("VOREL_FUZZ_VERBOSE") == "1"
REPORT_FIELDS = ("total_count", "null_count", "min_val", "max_val",
                 "estimated_cardinality")


_DEVNULL = None


@contextlib.contextmanager
def _quiet():
    """Discards what the module writes to standard error during a call."""
    global _DEVNULL
    if VERBOSE:
        yield
        return
    if _DEVNULL is None:
        _DEVNULL = open(os.devnull, "w")
    saved_stream = sys.stderr
    saved_stream.flush()
    saved_fd = os.dup(2)
    os.dup2(_DEVNULL.fileno(), 2)
    sys.stderr = _DEVNULL
    try:
        yield
    finally:
        sys.stderr = saved_stream
        os.dup2(saved_fd, 2)
        os.close(saved_fd)


with _quiet():
    FaultException = hostile.fault_exception_type()
FAULT_MESSAGES = {"dictionary changed size during iteration",
                  "dictionary keys changed during iteration"}


class InvariantError(AssertionError):
    pass


class HostileBase(BaseException):
    """Not an Exception: must end the call unchanged."""


# --- records and values -------------------------------------------------------

class Tally:
    """What one call would add to the profile if it returns."""

    __slots__ = ("entries", "slack")

    def __init__(self):
        self.entries = 0  # the most the call can add
        self.slack = 0    # how much fewer it may add (swapped keys)


def _text_of(key):
    return str.__str__(key)


def _entry_count(record):
    """Entries of `record` after merging keys of equal text.

    A key that cannot become a column name counts on its own: if the
    conversion reaches it the call raises, and if a swapped key makes the walk
    skip it, the walk still yields one entry in its place.
    """
    names = set()
    for key in list(dict.keys(record)):
        if isinstance(key, str):
            try:
                key.encode("utf-8")
                names.add(_text_of(key))
                continue
            except UnicodeEncodeError:
                pass
        names.add(("unconvertible", id(key)))
    return len(names)


class Marker:
    """First value of every record: counts the record when it is converted."""

    __slots__ = ("record", "tally", "value")

    def __init__(self, tally, value):
        self.record = None
        self.tally = tally
        self.value = value

    def __index__(self):
        self.tally.entries += _entry_count(self.record)
        return self.value


class RaisesFatal:
    """Raises an exception that is not an Exception: the call must end."""

    def __init__(self, harness, make_error, in_float):
        self.harness = harness
        self.make_error = make_error
        self.in_float = in_float

    def _raise(self):
        error = self.make_error()
        self.harness.allowed_fatal.add(_exception_key(error))
        raise error

    def __index__(self):
        if self.in_float:
            raise TypeError("no index")
        self._raise()

    def __float__(self):
        self._raise()


class GrowsDict(hostile.GrowsDict):
    """Adds a key to the dict being converted."""

    def __init__(self, harness, new_key):
        super().__init__(new_key=new_key)
        self.harness = harness

    def grow(self):
        self.harness.allow_fault("dictionary changed size during iteration")
        super().grow()


class ShrinksDict:
    """Removes another key from the dict being converted."""

    def __init__(self, harness, victim):
        self.harness = harness
        self.record = None
        self.victim = victim

    def __index__(self):
        if self.victim in self.record:
            self.harness.allow_fault("dictionary changed size during iteration")
            del self.record[self.victim]
        return 2


class SwapsKey(hostile.SwapsKey):
    """Removes its own key and adds a new one: the size stays the same."""

    def __init__(self, harness, own_key, new_key):
        super().__init__(own_key, new_key, result=3)
        self.harness = harness

    def swap(self):
        self.harness.allow_fault("dictionary keys changed during iteration")
        super().swap()
        # The walk may now skip entries: all but the marker are uncertain.
        self.record["#marker"].tally.slack += _entry_count(self.record) - 1


class MutatesList:
    """Changes the list that observe_dicts is walking, once."""

    def __init__(self, action, batch, extra):
        self.action = action
        self.batch = batch  # the list, filled in once it exists
        self.extra = extra  # a record or non-record to put in

    def __index__(self):
        batch, extra = self.batch, self.extra
        if batch is None:
            return 4
        # Once only: a record converted again (after an insertion in front of
        # it, or in a nested call script that runs again) would otherwise
        # grow its list on every run, and nested runs multiply.
        self.batch = None
        # list's own methods: a WeirdList refuses its overridden ones.
        length = list.__len__(batch)
        if self.action == 0:
            list.clear(batch)
        elif self.action == 1:
            list.__delitem__(batch, slice(length // 2, None))
        elif self.action == 2:
            list.append(batch, extra)
        elif self.action == 3:
            list.insert(batch, 0, extra)
        elif self.action == 4 and length:
            list.__setitem__(batch, length - 1, extra)
        elif self.action == 5 and length:
            list.pop(batch, 0)
        return 4


class CallsProfiler:
    """Runs a whole nested call script on the same profiler."""

    def __init__(self, harness, ops, outcome, in_float):
        self.harness = harness
        self.ops = ops
        self.outcome = outcome  # 0 return, 1 re-raise the last error, 2 raise ValueError
        self.in_float = in_float

    def _run(self):
        last_error = None
        for op in self.ops:
            error = self.harness.run_op(op)
            if error is not None:
                last_error = error
        if self.outcome == 1 and last_error is not None:
            if isinstance(last_error, Exception):
                raise last_error  # an ordinary error: cleared by the outer call
            self.harness.allowed_fatal.add(_exception_key(last_error))
            if isinstance(last_error, FaultException):
                self.harness.allow_fault(str(last_error))
            raise last_error
        if self.outcome == 2:
            raise ValueError("nested call done")
        return 5

    def __index__(self):
        if self.in_float:
            raise OverflowError("try float")
        return self._run()

    def __float__(self):
        return float(self._run())


class WeirdDict(dict):
    def items(self):
        raise AssertionError("dict.items override used")

    def keys(self):
        raise AssertionError("dict.keys override used")

    def __iter__(self):
        raise AssertionError("dict.__iter__ override used")


class WeirdList(list):
    def __len__(self):
        raise AssertionError("list.__len__ override used")

    def __getitem__(self, index):
        raise AssertionError("list.__getitem__ override used")

    def __iter__(self):
        raise AssertionError("list.__iter__ override used")


def _exception_key(error):
    return (type(error), str(error))


NAMES = ["a", "b", "c", "é", "日本", "", "x" * 40, "a\x00b", "\U0001F600",
         "total_count", "\"q\"\\", "\n\t"]
SIMPLE_VALUES = [None, True, False, 0, 1, -1, 7, 2 ** 63 - 1, -(2 ** 63),
                 2 ** 63, -(2 ** 63) - 1, 2 ** 64, 10 ** 400, -(10 ** 400),
                 0.0, -0.0, 1.5, -2.25, 1e308, 5e-324, float("nan"),
                 float("inf"), float("-inf"), "", "x", "é", "\U0001F600",
                 "\ud800", Text("t"), b"b", bytearray(b"ba"), 1j, [1], {},
                 (), object(), decimal.Decimal("2.5"), decimal.Decimal("nan"),
                 fractions.Fraction(1, 3), range(3)]
INDEX_RESULTS = [0, 5, -5, 2 ** 63 - 1, 2 ** 63, 2 ** 64 + 1, -(2 ** 70),
                 10 ** 400, True, 1.5, "7", None]
FLOAT_RESULTS = [0.0, 2.5, float("nan"), float("inf"), -float("inf"), 7, "x",
                 None]
ORDINARY_ERRORS = [ValueError, TypeError, OverflowError, ArithmeticError,
                   ZeroDivisionError, RuntimeError, AttributeError]
FATAL_ERRORS = [KeyboardInterrupt, SystemExit, MemoryError, HostileBase,
                GeneratorExit]


class Harness:
    """Decodes one input into calls and checks the invariants."""

    def __init__(self, data):
        self.fdp = _Provider(data)
        self.profiler = vorel.Profiler()
        self.expected = 0      # entries of successful calls
        self.slack = 0         # of which may be missing (swapped keys)
        self.reported = 0      # total_count summed over every flush
        self.allowed_fatal = set()
        self.allowed_faults = set(FAULT_MESSAGES)
        self.fresh = 0
        self.may_fail = False  # set while building a call that can raise
        # Invariant failures seen inside a conversion, where raising would
        # only be cleared by the module as an ordinary value error.
        self.failures = []

    def allow_fault(self, message):
        self.allowed_faults.add(message)

    def fresh_name(self):
        self.fresh += 1
        return "fresh%d" % self.fresh

    # --- building ---------------------------------------------------------

    def build_value(self, depth, key, pending):
        fdp = self.fdp
        kind = fdp.int(0, 17)
        if kind >= 16:
            return hostile_value(self)
        if kind <= 5:
            return fdp.pick(SIMPLE_VALUES)
        if kind == 6:
            return Index(fdp.pick(INDEX_RESULTS))
        if kind == 7:
            return Float(fdp.pick(FLOAT_RESULTS))
        if kind == 8:
            first = fdp.pick(ORDINARY_ERRORS + INDEX_RESULTS)
            second = fdp.pick(ORDINARY_ERRORS + FLOAT_RESULTS)
            return IndexAndFloat(first, second)
        if kind == 9:
            self.may_fail = True
            which = fdp.int(0, len(FATAL_ERRORS))
            if which == len(FATAL_ERRORS):
                message = "hostile fault %d" % fdp.int(0, 3)
                make = lambda: FaultException(message)  # noqa: E731
                self.allow_fault(message)
            else:
                error_type = FATAL_ERRORS[which]
                make = lambda: error_type("hostile")  # noqa: E731
            return RaisesFatal(self, make, fdp.bool())
        if kind == 10:
            self.may_fail = True
            value = GrowsDict(self, self.fresh_name())
            pending.append(value)
            return value
        if kind == 11:
            self.may_fail = True
            value = ShrinksDict(self, fdp.pick(NAMES))
            pending.append(value)
            return value
        if kind == 12:
            self.may_fail = True
            value = SwapsKey(self, key, self.fresh_name())
            pending.append(value)
            return value
        if kind == 13:
            action = fdp.int(0, 5)
            extra = (self.build_record(depth, Tally(), [], allow_dups=False)
                     if fdp.bool() else fdp.pick([1, None, "s", []]))
            value = MutatesList(action, None, extra)
            pending.append(value)
            return value
        if kind == 14 and depth < MAX_DEPTH:
            outcome = fdp.int(0, 2)
            saved = self.may_fail
            self.may_fail = False
            ops = [self.build_op(depth + 1) for _ in range(fdp.int(1, 3))]
            nested_may_fail = self.may_fail
            self.may_fail = saved or (outcome == 1 and nested_may_fail)
            return CallsProfiler(self, ops, outcome, fdp.bool())
        return fdp.pick(SIMPLE_VALUES)

    def build_key(self):
        fdp = self.fdp
        kind = fdp.int(0, 12)
        if kind <= 7:
            return fdp.pick(NAMES)
        if kind == 8:
            return Text(fdp.pick(NAMES))
        if kind == 9:
            return OtherHash(fdp.pick(NAMES))
        if kind == 10:
            return self.fresh_name()
        self.may_fail = True
        return fdp.pick([12, 3.5, None, (1,), b"a", "\udc80", Text("\ud800x")])

    def build_record(self, depth, tally, list_mutators, allow_dups=True):
        fdp = self.fdp
        record_type = fdp.pick([dict, dict, dict, dict, collections.OrderedDict,
                                WeirdDict])
        marker = Marker(tally, fdp.int(-3, 3))
        record = record_type()
        record["#marker"] = marker
        pending = []
        for _ in range(fdp.int(0, 6)):
            key = self.build_key()
            value = self.build_value(depth, key, pending)
            record[key] = value
        # A swapped key can make the walk skip the entry after it; keys of
        # equal text would then leave an unpredictable count, so such a
        # record keeps only one key per text.
        if any(isinstance(v, SwapsKey) for v in pending) or not allow_dups:
            seen = set()
            for key in list(dict.keys(record)):
                text = _text_of(key) if isinstance(key, str) else ("k", id(key))
                if text in seen:
                    dict.__delitem__(record, key)
                seen.add(text)
        for value in pending:
            if isinstance(value, MutatesList):
                list_mutators.append(value)
            else:
                value.record = record
        marker.record = record
        return record

    def build_plain_op(self):
        """Plain records in one of the shapes of plain_records, fed one way
        or another, or under a signal handler that changes them."""
        fdp = self.fdp
        shape = plain_records.Shape(fdp.int)
        rng = random.Random(shape.seed)
        if not SIGNAL_MUTATIONS or fdp.int(0, 15) != 15:
            records = plain_records.build_records(shape, rng)
            method = fdp.pick(["batch", "single", "split"])
            return ("plain", shape, records, method, None)
        # A few thousand entries: the module checks for signals between two
        # records. Now and then one record long enough to be checked in its
        # middle.
        entries = 70_000 if fdp.int(0, 15) == 15 else fdp.int(5, 12) * 1000
        records = plain_records.build_long_records(shape, rng, entries)
        kind = fdp.pick(plain_records.MUTATIONS)
        target = rng.randrange(len(records))
        mutation = plain_records.Mutation(kind, records, target)
        return ("plain", shape, records, "batch", mutation)

    def build_op(self, depth):
        fdp = self.fdp
        kind = fdp.int(0, 12)
        if kind >= 11:
            if depth > 0:  # plain calls compare whole flushes
                return ("flush",)
            return self.build_plain_op()
        if kind == 10:
            return hostile_op(self)
        if kind <= 2:
            tally = Tally()
            mutators = []
            record = self.build_record(depth, tally, mutators)
            keyword = fdp.bool()
            return ("observe_dict", record, tally, keyword)
        if kind <= 6:
            tally = Tally()
            mutators = []
            batch_type = WeirdList if fdp.int(0, 7) == 0 else list
            items = []
            for _ in range(fdp.int(0, 5)):
                if fdp.int(0, 5) == 0:
                    items.append(fdp.pick([None, 1, "x", [], ({},), b""]))
                else:
                    items.append(self.build_record(depth, tally, mutators))
            batch = batch_type(items)
            for mutator in mutators:
                mutator.batch = batch
                if isinstance(mutator.extra, dict):
                    # A record put into the list belongs to this call.
                    mutator.extra["#marker"].tally = tally
            return ("observe_dicts", batch, tally, fdp.bool())
        if kind <= 8:
            return ("flush",)
        self.may_fail = True
        return ("bad_call", fdp.int(0, 11))

    # --- running ----------------------------------------------------------

    def run_op(self, op):
        """Runs one call; returns the exception it raised, or None."""
        p = self.profiler
        name = op[0]
        try:
            if name == "flush":
                self.account_report(p.flush())
                return None
            if name == "uninitialised":
                run_hostile_op(op)
                return None
            if name == "bad_call":
                self.bad_call(op[1])
                raise InvariantError("bad call %d succeeded" % op[1])
            if name == "plain":
                self.run_plain(op)
                return None
            _, argument, tally, keyword = op
            # A nested call script can run more than once (a value's
            # __index__ and then its __float__): count this run only.
            tally.entries = 0
            tally.slack = 0
            if name == "observe_dict":
                result = (p.observe_dict(py_dict=argument) if keyword
                          else p.observe_dict(argument))
            else:
                result = (p.observe_dicts(py_list=argument) if keyword
                          else p.observe_dicts(argument))
            if result is not None:
                raise InvariantError("%s returned %r" % (name, result))
            self.expected += tally.entries
            self.slack += tally.slack
            return None
        except InvariantError as failure:
            self.failures.append(failure)
            raise
        except BaseException as error:  # noqa: BLE001 - checked below
            try:
                self.check_error(op, error)
            except InvariantError as failure:
                self.failures.append(failure)
                raise
            return error

    def run_plain(self, op):
        """Feeds plain records into the profiler, emptied first, and compares
        the flush with their profile."""
        _, shape, records, method, mutation = op
        p = self.profiler
        self.account_report(p.flush())
        try:
            if mutation is None:
                expected = plain_records.profile_of(records)
                plain_records.observe(p, records, method)
                error = None
            else:
                before = plain_records.snapshot(records, mutation)
                error = plain_records.run_under_signal(p, records, mutation)
        except BaseException as error:
            raise InvariantError(
                "plain records %r (%s) raised %r" % (shape, method, error)) from error
        text = p.flush()
        report = json.loads(text)
        if mutation is None:
            problem = plain_records.difference(report, expected)
        else:
            problem = plain_records.signal_outcome_difference(before, mutation, error, report)
        if problem is not None:
            where = "" if mutation is None else " under %r of record %d" % (
                mutation.kind, mutation.target)
            raise InvariantError("plain records %r (%s)%s: %s" % (shape, method, where, problem))
        self.account_report(text)
        self.expected += sum(column["total_count"] for column in report.values())

    def bad_call(self, which):
        p = self.profiler
        calls = [
            lambda: p.observe_dict(),
            lambda: p.observe_dict({}, {}),
            lambda: p.observe_dict({}, py_dict={}),
            lambda: p.observe_dict(py_list=[]),
            lambda: p.observe_dicts(py_dict={}),
            lambda: p.observe_dicts(({},)),
            lambda: p.observe_dict([{}]),
            lambda: p.observe_dict(None),
            lambda: p.flush(1),
            lambda: p.observe_dict(**{"\ud800": {}}),
            lambda: vorel.Profiler(1),
            lambda: vorel.Profiler(x=1),
        ]
        calls[which]()

    def check_error(self, op, error):
        if op[0] == "bad_call":
            if type(error) is not TypeError:
                raise InvariantError("bad call %d raised %r" % (op[1], error))
            return
        if op[0] == "flush":
            raise InvariantError("flush raised %r" % (error,))
        if isinstance(error, FaultException):
            if str(error) not in self.allowed_faults:
                raise InvariantError("unexpected fault %r" % (str(error),))
            return
        if type(error) in (TypeError, UnicodeEncodeError):
            return  # an unconvertible key, or a fatal error's TypeError path
        if _exception_key(error) in self.allowed_fatal:
            return
        raise InvariantError("%s raised %r" % (op[0], error))

    def account_report(self, text):
        if not isinstance(text, str):
            raise InvariantError("flush returned %r" % (text,))
        report = json.loads(text)
        if not isinstance(report, dict):
            raise InvariantError("report is not an object: %r" % (text,))
        for name, column in report.items():
            if list(column) != list(REPORT_FIELDS):
                raise InvariantError("fields of %r: %r" % (name, column))
            total = column["total_count"]
            nulls = column["null_count"]
            low, high = column["min_val"], column["max_val"]
            estimate = column["estimated_cardinality"]
            for field in (total, nulls, estimate):
                if type(field) is not int or field < 0:
                    raise InvariantError("count of %r: %r" % (name, column))
            if total < 1 or nulls > total:
                raise InvariantError("counts of %r: %r" % (name, column))
            if nulls == total and (estimate != 0 or low is not None
                                   or high is not None):
                raise InvariantError("all-null %r: %r" % (name, column))
            if estimate > 2 * (total - nulls) + 2:
                raise InvariantError("estimate of %r: %r" % (name, column))
            for bound in (low, high):
                if bound is not None and (type(bound) is not float
                                          or math.isnan(bound)):
                    raise InvariantError("extreme of %r: %r" % (name, column))
            if low is not None and high is not None and low > high:
                raise InvariantError("min above max in %r: %r" % (name, column))
            self.reported += total

    def run(self):
        fdp = self.fdp
        ops = []
        while len(ops) < 8 and fdp.remaining() > 0:
            self.may_fail = False
            op = self.build_op(0)
            ops.append((op, self.may_fail))
        for op, may_fail in ops:
            with _quiet():
                error = self.run_op(op)
            if self.failures:
                raise self.failures[0]
            if error is not None and not may_fail:
                raise InvariantError("%s raised %r without a cause in its input"
                                     % (op[0], error))
        self.account_report(self.profiler.flush())
        if not self.expected - self.slack <= self.reported <= self.expected:
            raise InvariantError(
                "flushed %d values, successful calls had %d (%d uncertain)"
                % (self.reported, self.expected, self.slack))
        # Still usable, and empty.
        p = self.profiler
        if p.flush() != "{}":
            raise InvariantError("profile not empty after final flush")
        p.observe_dicts([{"probe": 1}, {"probe": "x"}])
        probe = json.loads(p.flush())
        # Two distinct items share a sketch slot with probability 2**-25 (the
        # key is new for every sketch), so an estimate of 1 is no fault.
        if (list(probe) != ["probe"]
                or probe["probe"]["estimated_cardinality"] not in (1, 2)
                or probe["probe"] != {"total_count": 2, "null_count": 0,
                                      "min_val": 1.0, "max_val": 1.0,
                                      "estimated_cardinality":
                                      probe["probe"]["estimated_cardinality"]}):
            raise InvariantError("profiler unusable afterwards: %r" % (probe,))


# --- Hostile moves -------------------------------------------------------------
#
# What a hostile or unlucky caller does beyond odd values: a signal whose
# handler raises while a value converts, values that nest calls on the same
# profiler many levels deep, crafted column names (many, long, with NUL bytes
# or characters above U+FFFF), and Profiler instances that Profiler.__new__
# never built. Self-contained: the harness reaches this block only through
# hostile_value, hostile_op and run_hostile_op.
#
# The signal is SIGINT under the random driver (fixed seed). libFuzzer keeps SIGINT
# (and SIGUSR1) for the operator, so under atheris it is SIGUSR2, which main()
# tells libFuzzer to leave alone. Either way the Python handler raises
# KeyboardInterrupt, as the default SIGINT handler does.

import ctypes  # noqa: E402
import signal  # noqa: E402

HOSTILE_SIGNAL = signal.SIGINT if atheris is None else signal.SIGUSR2
# The plain calls' handlers run on a real-time timer, which libFuzzer uses for
# its time-outs unless told -timeout=0 (main() does, unless the command line
# sets a time-out; then those calls run without the timer's handlers).
SIGNAL_MUTATIONS = True
NESTING_LEVELS = 60  # the most levels one NestsDeeply value nests
NOT_INITIALISED = "Profiler object is not initialised"


def _raise_keyboard_interrupt(signum, frame):
    raise KeyboardInterrupt()


class SendsSignal:
    """Signals the process from __index__: the call ends with the handler's
    KeyboardInterrupt, observing nothing."""

    def __init__(self, harness):
        self.harness = harness

    def __index__(self):
        self.harness.allowed_fatal.add(_exception_key(KeyboardInterrupt()))
        os.kill(os.getpid(), HOSTILE_SIGNAL)
        # The handler runs at the latest at this loop's backward jump.
        for _ in range(3):
            pass
        return 6


class NestsDeeply:
    """__index__ observes a record holding the next level, `levels` deep."""

    def __init__(self, harness, levels):
        self.harness = harness
        self.levels = levels

    def __index__(self):
        if self.levels > 0:
            self.harness.profiler.observe_dict(
                {"deep": NestsDeeply(self.harness, self.levels - 1)})
            # Counted once it returned: its one entry is in the profile
            # whatever happens to the calls above it.
            self.harness.expected += 1
        return self.levels


def hostile_value(harness):
    if harness.fdp.bool():
        harness.may_fail = True
        return SendsSignal(harness)
    return NestsDeeply(harness, harness.fdp.int(1, NESTING_LEVELS))


def crafted_names(fdp):
    kind = fdp.int(0, 3)
    if kind == 0:  # many names
        return ["many %d" % i for i in range(fdp.int(100, 3000))]
    if kind == 1:  # long names, ASCII or with a character above U+FFFF
        length = fdp.int(1, 200) * 1000
        return ["L" * length, "\U0001F600" + "L" * length][:fdp.int(1, 2)]
    if kind == 2:  # NUL bytes: every name here is its own column
        return ["\x00", "\x00\x00", "a\x00", "\x00a", "a\x00b", "a\x00\x00b"]
    return ["\U0001F600", "\U0010FFFF", "\U0001F600\x00", "x\U00010000y",
            "\U0001F600" * fdp.int(1, 500)]


def hostile_op(harness):
    """A call with crafted names, or one on a Profiler without a store."""
    fdp = harness.fdp
    if fdp.int(0, 3) == 0:
        return ("uninitialised", fdp.int(0, 2))
    tally = Tally()
    marker = Marker(tally, 0)
    record = {"#marker": marker}
    for name in crafted_names(fdp):
        record[name] = fdp.pick(SIMPLE_VALUES)
    marker.record = record
    if fdp.bool():
        return ("observe_dict", record, tally, fdp.bool())
    return ("observe_dicts", [record] * fdp.int(1, 3), tally, fdp.bool())


def _profiler_without_store():
    """A Profiler from the type's allocator, as object.__new__ would make
    one after `Profiler.__new__` was replaced: zeroed, no store."""
    alloc = ctypes.pythonapi.PyType_GenericAlloc
    alloc.restype = ctypes.py_object
    alloc.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    return alloc(vorel.Profiler, 0)


def run_hostile_op(op):
    """Runs an op of hostile_op that run_op does not know. Every call on a
    Profiler without a store raises TypeError; dropping it is silent."""
    uninitialised = _profiler_without_store()
    calls = [lambda: uninitialised.observe_dict({"a": 1}),
             lambda: uninitialised.observe_dicts([{"a": 1}]),
             uninitialised.flush]
    try:
        calls[op[1]]()
    except TypeError as error:
        if not str(error).startswith(NOT_INITIALISED):
            raise InvariantError("uninitialised profiler: %r" % (error,)) from error
    else:
        raise InvariantError("a Profiler without a store accepted a call")


class _Provider:
    """The few draws the harness needs, over atheris' provider or bytes."""

    def __init__(self, data):
        self.data = data
        self.position = 0

    def remaining(self):
        return len(self.data) - self.position

    def int(self, low, high):
        span = high - low + 1
        if span <= 1:
            return low
        if self.position >= len(self.data):
            return low
        byte = self.data[self.position]
        self.position += 1
        return low + byte % span

    def bool(self):
        return self.int(0, 1) == 1

    def pick(self, choices):
        return choices[self.int(0, len(choices) - 1)]


def test_one_input(data):
    Harness(bytes(data)).run()


def main():
    global SIGNAL_MUTATIONS
    signal.signal(HOSTILE_SIGNAL, _raise_keyboard_interrupt)
    plain_records.install_quiet_handler()
    if atheris is None:
        random_driver.run(sys.argv, test_one_input, (0, 400), 'random', 50000)
        return
    atheris.instrument_func(Harness.build_value)
    atheris.instrument_func(Harness.build_key)
    atheris.instrument_func(Harness.build_record)
    atheris.instrument_func(Harness.build_op)
    atheris.instrument_func(Harness.run_op)
    atheris.instrument_func(Harness.check_error)
    atheris.instrument_func(Harness.account_report)
    atheris.instrument_func(hostile_op)
    atheris.instrument_func(Harness.build_plain_op)
    atheris.instrument_func(Harness.run_plain)
    # The hostile signal is SIGUSR2: libFuzzer must not take it. The real-time
    # timer is the plain calls' unless a time-out is asked for.
    extra = ["-handle_usr2=0"]
    if any(arg.startswith("-timeout=") and arg != "-timeout=0" for arg in sys.argv):
        SIGNAL_MUTATIONS = False
    elif "-timeout=0" not in sys.argv:
        extra.append("-timeout=0")
    atheris.Setup(sys.argv + extra, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
