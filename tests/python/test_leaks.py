"""Reference and memory leaks across every path of a call.

A leaked reference keeps a caller's object alive for ever; a leaked native
allocation grows the process without bound in a long-running ingest job.
Both are invisible to every functional test, so this file drives thousands of
calls through every kind of value and every error path and then checks:

- the reference count of every object the calls were given is unchanged;
- the resident set size stops growing once the workload has warmed up.

Native memory is invisible to tracemalloc, so growth is read from
/proc/self/statm. Under the sanitizer build the RSS check is skipped (the
address sanitizer keeps the interpreter's freed memory in quarantine), and
its leak checker sees the interpreter's objects but not the module's heap
block by block: the module's native leaks are caught here, in the plain
build.
"""

import decimal
import gc
import os
import sys

import pytest

import vorel
from hostile import Float, GrowsDict, Index, IndexAndFloat, OtherHash, Raises, SwapsKey, Text, fault_exception_type

UNDER_SANITIZER = os.environ.get("VOREL_UNDER_SANITIZER") == "1"


FaultException = fault_exception_type()


class Nested:
    """Calls the same profiler while its own value is being converted."""

    def __init__(self, profiler, record):
        self.profiler = profiler
        self.record = record

    def __index__(self):
        self.profiler.observe_dict(self.record)
        self.profiler.observe_dicts([self.record, self.record])
        self.profiler.flush()
        return 3


def _runtime_str(text):
    # Built at run time so the object is not a shared, interned constant.
    return "".join(list(text))


class Workload:
    """Long-lived objects and the calls that use them.

    Every object that reaches the module is created once and kept here, so
    its reference count can be compared before and after many rounds. Dicts
    and lists that the calls mutate are rebuilt per call from those objects.
    """

    def __init__(self):
        k = _runtime_str
        self.keys = [k("int"), k("big"), k("float"), k("text"), k("other"),
                     k("none"), k("index"), k("float_like"), k("raises"),
                     k("naïve €"), k("x" * 200)]
        self.dup_key = OtherHash(self.keys[0])
        self.text_key = Text(k("text_key"))
        self.values = [
            10 ** 12 + 7, -(10 ** 13), 2 ** 63, -(2 ** 63) - 1, 10 ** 400,
            float(k("1.25")), float(k("-0.0")), float(k("nan")),
            float(k("inf")), k("a string value"), k("ünïcödé 😀"), k(""),
            Text(k("subclass text")), k("\ud800 lone"), b"bytes", 3 + 4j,
            decimal.Decimal("2.5"), [1, 2], {"inner": 1}, object(),
            Index(42), Index(2 ** 70), Index(10 ** 400), Index(-5),
            Float(2.75), Float(float("nan")), IndexAndFloat(9, 0.5),
            IndexAndFloat(ValueError, TypeError),
            IndexAndFloat(OverflowError, ValueError),
            IndexAndFloat(TypeError, OverflowError), True, False, None, 7, -1,
        ]
        self.record = {key: value for key, value in
                       zip(self.keys * 4, self.values)}
        self.rows = [{key: value} for key, value in
                     zip(self.keys * 4, self.values)]
        self.base_errors = [(KeyboardInterrupt,), (SystemExit, 3),
                            (MemoryError,),
                            (FaultException, k("raised by a value"))]
        self.raising = [Raises(*error) for error in self.base_errors]
        self.grow_key = k("grown")
        self.swap_new_key = k("swapped in")
        self.non_dicts = [1, k("not a record"), None, [], ({},), 2.5]
        self.bad_keys = [12345678901234, (1, 2), k("\udcff")]
        self.keyed_state = vorel.Profiler.with_hash_key(bytes(16)).flush_state()

    def tracked(self):
        """Objects whose reference counts must not change."""
        objs = [self.record, self.dup_key, self.text_key, self.grow_key,
                self.swap_new_key, self.rows, self.non_dicts, self.keyed_state]
        objs += self.keys + self.rows + self.raising
        objs += [v for v in self.values + self.non_dicts + self.bad_keys
                 if not _is_shared_constant(v)]
        objs += [Index, Float, IndexAndFloat, Raises, Text, OtherHash,
                 GrowsDict, SwapsKey, Nested]
        return objs

    def run(self, profiler, repeat=8):
        """About 55 calls per repeat through every path."""
        p = profiler
        for _ in range(repeat):
            p.observe_dict(self.record)
            p.observe_dicts(self.rows)
            p.observe_dicts(self.rows + self.non_dicts)
            p.observe_dict({self.keys[0]: 1, self.dup_key: 2,
                            self.text_key: self.values[9]})
            p.observe_dict(py_dict=self.record)
            p.observe_dicts(py_list=[self.record, self.record])
            p.observe_dict({})
            p.observe_dicts([])
            nested = {self.keys[1]: Nested(p, self.record)}
            p.observe_dicts([nested, self.record])
            self._errors(p)
            state = p.flush_state()
            p.merge_state(state)
            p.merge_state(state=state)
            for broken in (state[:-1], state + b"x", b"", self.keyed_state):
                with pytest.raises(ValueError):
                    p.merge_state(broken)
            json_text = p.flush()
            assert json_text.startswith("{")
        for _ in range(4):
            fresh = vorel.Profiler()
            fresh.observe_dicts(self.rows)
            del fresh  # destroyed while it holds columns
        p.flush()

    def _errors(self, p):
        record, rows = self.record, self.rows
        binding = [
            lambda: p.observe_dict(),
            lambda: p.observe_dict(record, record),
            lambda: p.observe_dict(record, py_dict=record),
            lambda: p.observe_dict(py_dict=record, extra=record),
            lambda: p.observe_dict(**{"\ud800": record}),
            lambda: p.observe_dicts(),
            lambda: p.observe_dicts(py_dict=rows),
            lambda: p.observe_dict(rows),
            lambda: p.observe_dict(None),
            lambda: p.observe_dicts((record,)),
            lambda: p.observe_dicts(record),
            lambda: p.flush(record),
            lambda: p.flush_state(record),
            lambda: p.merge_state(),
            lambda: p.merge_state(record),
            lambda: p.merge_state(self.keyed_state, state=self.keyed_state),
            lambda: vorel.Profiler(record),
            lambda: vorel.Profiler(x=record),
        ]
        for call in binding:
            with pytest.raises(TypeError):
                call()
        for bad_key in self.bad_keys:
            expected = UnicodeEncodeError if isinstance(bad_key, str) else TypeError
            with pytest.raises(expected):
                p.observe_dict({self.keys[0]: 1, bad_key: 2})
            with pytest.raises(expected):
                p.observe_dicts([record, {bad_key: record}, record])
        for hostile in self.raising:
            with pytest.raises(hostile.error_type):
                p.observe_dicts([record, {self.keys[2]: hostile}, record])
        grows = GrowsDict(new_key=self.grow_key)
        grows.record = {self.keys[0]: grows, self.keys[1]: 1}
        with pytest.raises(FaultException):
            p.observe_dicts([record, grows.record])
        swaps = SwapsKey(self.keys[0], self.swap_new_key)
        swaps.record = {self.keys[0]: swaps, self.keys[1]: self.values[0]}
        try:
            p.observe_dict(swaps.record)
        except FaultException:
            pass  # depends on whether the dict's table was rebuilt


def _is_shared_constant(value):
    # Small ints, bools and None are shared with the whole interpreter: their
    # counts move with unrelated code.
    return value is None or isinstance(value, bool) or (
        type(value) is int and -5 <= value <= 256)


def _clear_last_exception():
    # An exception printed by the interpreter is kept in sys.last_*; its
    # traceback would hold references to the value that raised it.
    for name in ("last_type", "last_value", "last_traceback", "last_exc"):
        if hasattr(sys, name):
            delattr(sys, name)


def _settle():
    _clear_last_exception()
    for _ in range(3):
        gc.collect()


def _rss_bytes():
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


def test_reference_counts_unchanged_after_every_path(capfd):
    work = Workload()
    profiler = vorel.Profiler()
    work.run(profiler)  # warm-up: caches, interned names, lazy classes
    _settle()
    objs = work.tracked()
    before = [sys.getrefcount(obj) for obj in objs]
    for _ in range(4):
        work.run(profiler)
    _settle()
    after = [sys.getrefcount(obj) for obj in objs]
    changed = [(repr(obj)[:60], b, a) for obj, b, a in zip(objs, before, after)
               if a != b]
    assert changed == []
    capfd.readouterr()  # the notices of FaultException raised by values


@pytest.mark.skipif(UNDER_SANITIZER,
                    reason="the address sanitizer quarantines freed memory")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"),
                    reason="needs /proc/self/statm")
def test_resident_memory_stops_growing(capfd):
    work = Workload()
    profiler = vorel.Profiler()
    rss = []
    for _ in range(10):
        work.run(profiler, repeat=100)
        _settle()
        rss.append(_rss_bytes())
        capfd.readouterr()
    # Round 2 is after warm-up. Eight more rounds of ~4,500 calls each must
    # stay within allocator slack: a leak of 64 bytes per call would add
    # over 2 MB, about 280 KB in every round. An allocator that takes a new
    # arena grows once, by a step, and then stays: that is not a leak, so
    # more growth is allowed when it came in at most two rounds.
    growth = rss[-1] - rss[1]
    rounds_grown = sum(later > earlier for earlier, later in zip(rss[1:], rss[2:]))
    print("RSS per round (KiB):", [r // 1024 for r in rss])
    assert growth < 1024 * 1024 or (rounds_grown <= 2 and growth < 4 * 1024 * 1024), \
        [r // 1024 for r in rss]


@pytest.mark.skipif(UNDER_SANITIZER,
                    reason="the address sanitizer quarantines freed memory")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"),
                    reason="needs /proc/self/statm")
def test_flushed_and_destroyed_profiles_release_their_memory():
    # Wide records with many distinct values make dense sketches; each round
    # builds a profile of ~1.5 MB and releases it by flush and by destruction.
    names = ["column_%03d" % i for i in range(64)]
    batch = [{name: i * 1000 + j for j, name in enumerate(names)}
             for i in range(300)]
    rss = []
    for _ in range(10):
        p = vorel.Profiler()
        p.observe_dicts(batch)
        p.flush()
        p.observe_dicts(batch)
        del p
        _settle()
        rss.append(_rss_bytes())
    growth = rss[-1] - rss[1]
    assert growth < 4 * 1024 * 1024, [r // 1024 for r in rss]
