"""Hostile and unlucky use: nothing crashes, nothing is lost.

Cases that crashed once run in a child process with the same interpreter,
so that a regression fails one test instead of the whole session.
"""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import vorel
from conftest import child_env
from hostile import raise_fault

UNDER_SANITIZER = (os.environ.get("VOREL_UNDER_SANITIZER") == "1"
                   or "libasan" in os.environ.get("LD_PRELOAD", "")
                   or "libasan" in os.environ.get("VOREL_SANITIZER_PRELOAD", ""))


def run_child(code):
    """Runs `code` in a fresh interpreter that imports the same vorel."""
    env = child_env(PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=300, env=env)


def last_json_line(child):
    assert child.returncode == 0, (child.returncode, child.stderr[-3000:])
    return json.loads(child.stdout.splitlines()[-1])


# --- Instances that Profiler.__new__ did not make ------------------------------

NOT_INITIALISED = ("Profiler object is not initialised "
                   "(it was not created by Profiler.__new__)")


# How a Profiler without a store comes about. Both give the zeroed memory of
# the type's allocator without running Profiler.__new__.
MAKE_BY_REPLACED_NEW = """
vorel.Profiler.__new__ = staticmethod(object.__new__)
p = vorel.Profiler()
"""
MAKE_BY_TYPE_ALLOCATOR = """
import ctypes
alloc = ctypes.pythonapi.PyType_GenericAlloc
alloc.restype = ctypes.py_object
alloc.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
p = alloc(vorel.Profiler, 0)
"""

UNINITIALISED = """
import gc, json
import vorel
MAKE
assert type(p) is vorel.Profiler
outcomes = {}
for name, call in [
    ("observe_dict", lambda: p.observe_dict({"a": 1})),
    ("observe_dict by keyword", lambda: p.observe_dict(py_dict={"a": 1})),
    ("observe_dict with a bad argument", lambda: p.observe_dict(None)),
    ("observe_dicts", lambda: p.observe_dicts([{"a": 1}])),
    ("flush", p.flush),
    ("flush_state", p.flush_state),
    ("merge_state", lambda: p.merge_state(b"")),
]:
    try:
        call()
        outcomes[name] = "returned"
    except TypeError as error:
        outcomes[name] = str(error)
del p  # dealloc of an instance without a store
gc.collect()
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("make", [
    pytest.param(MAKE_BY_REPLACED_NEW, id="replaced-new"),
    pytest.param(MAKE_BY_TYPE_ALLOCATOR, id="type-allocator"),
])
def test_instance_without_store_refuses_every_call(make):
    child = run_child(UNINITIALISED.replace("MAKE", make))
    outcomes = last_json_line(child)
    assert outcomes == {name: NOT_INITIALISED for name in
                        ("observe_dict", "observe_dict by keyword",
                         "observe_dict with a bad argument", "observe_dicts",
                         "flush", "flush_state", "merge_state")}
    assert child.stderr == ""


# --- Deep nesting ----------------------------------------------------------------

# Each level is a value whose __index__ (or __float__) calls the same profiler
# again with a record holding the next level: the recursion runs through the
# module's frames only. The deepest call is refused with RecursionError (the
# module's or the interpreter's, whichever limit comes first); the level
# above takes that like any failed rule (the value is null), and every level
# above that observes its value.
NESTING = """
import json, sys, threading
import vorel

limit, stack_size, method, hook = {limit}, {stack_size}, {method!r}, {hook!r}
sys.setrecursionlimit(limit)
result = {{}}

def run():
    p = vorel.Profiler()
    deepest = [0]
    errors = []

    def nested(value):
        deepest[0] = max(deepest[0], value.depth)
        record = {{"a": Level(value.depth + 1)}}
        try:
            if method == "observe_dict":
                p.observe_dict(record)
            else:
                p.observe_dicts([record])
        except RecursionError as error:
            errors.append(str(error))
            raise
        return 1

    class Level:
        def __init__(self, depth):
            self.depth = depth

    if hook == "__index__":
        Level.__index__ = nested
    else:
        Level.__float__ = lambda value: float(nested(value))
    p.observe_dict({{"a": Level(1)}})
    column = json.loads(p.flush())["a"]
    result.update(deepest=deepest[0], total=column["total_count"],
                  nulls=column["null_count"], errors=errors)

if stack_size:
    threading.stack_size(stack_size)
    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
else:
    run()
print(json.dumps(result))
"""


@pytest.mark.parametrize("limit, stack_size", [
    pytest.param(10_000, 0, id="limit-1e4"),
    pytest.param(100_000, 0, id="limit-1e5"),
    pytest.param(1_000_000, 0, id="limit-1e6"),
    pytest.param(1_000_000, 256 << 10, id="limit-1e6-thread-256k"),
])
@pytest.mark.parametrize("method, hook", [
    ("observe_dict", "__index__"),
    ("observe_dicts", "__float__"),
])
def test_deep_nesting_ends_in_recursion_error(limit, stack_size, method, hook):
    child = run_child(NESTING.format(limit=limit, stack_size=stack_size,
                                     method=method, hook=hook))
    result = last_json_line(child)
    # The deepest level's value is null: its nested call was refused (or, on
    # 3.12+, the interpreter's own C recursion limit refused to run its
    # __index__); every level above counted one value.
    assert result["deepest"] >= 2
    assert result["nulls"] == 1
    assert result["total"] in (result["deepest"], result["deepest"] + 1)
    if stack_size or (limit >= 100_000 and sys.version_info < (3, 12)):
        # Here the interpreter does not bound the C stack these levels take:
        # the module's guard is what stops them. (A value with __index__ but
        # no __float__ is asked twice: the float rule falls back to __index__.)
        assert result["errors"], result
        assert all("nested vorel call" in error for error in result["errors"])
    assert child.stderr == ""


# --- A flush whose str cannot be made ------------------------------------------

# The long name holds one character above U+FFFF, so the str needs four bytes
# per character while the UTF-8 text needs one: with the address space limited
# to 5.75 times the name's length above what is in use, the report text fits
# (the name in the store, its copy in the report being built and the growing
# text took under 4.5 times the name when measured), but the str does not
# (the kept profile, the text and four bytes per character are at least 6
# times the name; about 7 when measured).
FLUSH_UNDER_LIMIT = """
import gc, json, resource
import vorel

N = 32 << 20

def address_space_in_use():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

p = vorel.Profiler()
name = "\\U0001F600" + "x" * N
p.observe_dict({name: 1})
p.observe_dicts([{"small": 2}, {"small": "s"}])
del name
gc.collect()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS,
                   (address_space_in_use() + int(5.75 * N), hard))
try:
    p.flush()
    outcome = "returned"
except BaseException as error:
    outcome = type(error).__name__
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
columns = json.loads(p.flush())
print(json.dumps({
    "outcome": outcome,
    "columns": {("long" if len(name) > 100 else name): column
                for name, column in columns.items()},
    "long_name_intact": any(name == "\\U0001F600" + "x" * N for name in columns),
    "then": p.flush(),
}))
"""


@pytest.mark.skipif(UNDER_SANITIZER,
                    reason="the sanitizer reserves address space far beyond any limit")
@pytest.mark.skipif(not sys.platform.startswith("linux"),
                    reason="needs RLIMIT_AS and /proc/self/status")
def test_flush_that_cannot_make_its_str_keeps_the_profile():
    result = last_json_line(run_child(FLUSH_UNDER_LIMIT))
    assert result["outcome"] == "MemoryError"
    assert result["columns"] == {
        "long": {"total_count": 1, "null_count": 0, "min_val": 1.0,
                 "max_val": 1.0, "estimated_cardinality": 1},
        "small": {"total_count": 2, "null_count": 0, "min_val": 2.0,
                  "max_val": 2.0, "estimated_cardinality": 2},
    }
    assert result["long_name_intact"]
    assert result["then"] == "{}"


# --- Subinterpreters ---------------------------------------------------------------

def subinterpreters_module():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return __import__(name).__name__
        except ImportError:
            pass
    return None


# The child's placeholders MODULE and STEPS are filled in by the test. A
# subinterpreter reports through a pipe, since its sys.stdout is its own.
SUBINTERPRETER = """
import json, os, sys
import MODULE as interpreters

def make(kind):
    if sys.version_info >= (3, 13):
        return interpreters.create(kind)
    if sys.version_info >= (3, 12):
        return interpreters.create(isolated=(kind == "isolated"))
    return interpreters.create()

SUB = '''
import os
try:
    import vorel
    p = vorel.Profiler()
    p.observe_dict({"sub": 1})
    outcome = "works " + p.flush()
except ImportError as error:
    outcome = "ImportError: " + str(error)
os.write(WRITE_END, outcome.encode())
'''

def in_main():
    try:
        import vorel
    except ImportError as error:
        return "ImportError: " + str(error)
    p = vorel.Profiler()
    p.observe_dict({"main": 1})
    return "works " + p.flush()

read_end, write_end = os.pipe()
outcomes = []
alive = []
for step in STEPS:
    if step == "main":
        outcomes.append(in_main())
    elif step == "end":  # every subinterpreter made so far ends
        while alive:
            interpreters.destroy(alive.pop())
    else:
        sub = make(step)
        alive.append(sub)
        interpreters.run_string(sub, SUB.replace("WRITE_END", str(write_end)))
        outcomes.append(os.read(read_end, 4096).decode())
while alive:
    interpreters.destroy(alive.pop())
print(json.dumps(outcomes))
"""

ONCE = "ImportError: vorel may be initialised only once per interpreter process"
REFUSED_IN_ISOLATED = "ImportError: module vorel does not support loading in subinterpreters"
MAIN_WORKS = ('works {"main":{"total_count":1,"null_count":0,"min_val":1.0,'
              '"max_val":1.0,"estimated_cardinality":1}}')
SUB_WORKS = ('works {"sub":{"total_count":1,"null_count":0,"min_val":1.0,'
             '"max_val":1.0,"estimated_cardinality":1}}')


@pytest.mark.parametrize("steps, expected, needs", [
    # An isolated subinterpreter runs the initialisation, then refuses the
    # module: that must not lock the main interpreter out.
    pytest.param(["isolated", "main", "isolated"],
                 [REFUSED_IN_ISOLATED, MAIN_WORKS, REFUSED_IN_ISOLATED],
                 (3, 12), id="isolated-first"),
    pytest.param(["isolated", "isolated", "main"],
                 [REFUSED_IN_ISOLATED, REFUSED_IN_ISOLATED, MAIN_WORKS],
                 (3, 12), id="isolated-twice"),
    # The once-per-process rule still holds between interpreters that take
    # the module in.
    pytest.param(["main", "legacy"], [MAIN_WORKS, ONCE], (3, 8), id="main-first"),
    pytest.param(["legacy", "main"], [SUB_WORKS, ONCE], (3, 8), id="legacy-first"),
    # Once the subinterpreter that holds the module has ended, its class goes
    # with it and another interpreter may initialise. (On 3.8 the slots stay
    # taken, as they always did.)
    pytest.param(["legacy", "end", "main"], [SUB_WORKS, MAIN_WORKS], (3, 9),
                 id="after-the-holder-ended"),
])
def test_subinterpreter_imports(steps, expected, needs):
    module = subinterpreters_module()
    if sys.version_info < needs or module is None:
        pytest.skip("needs %s subinterpreters" % ".".join(map(str, needs)))
    child = run_child(SUBINTERPRETER.replace("MODULE", module)
                      .replace("STEPS", repr(steps)))
    assert last_json_line(child) == expected


# --- Fault diagnostics ------------------------------------------------------------


def test_fault_diagnostic_names_the_path_inside_the_source_tree(capfd):
    capfd.readouterr()
    raise_fault(vorel.Profiler())
    line = capfd.readouterr().err.splitlines()[-1]
    assert re.search(r" at src/module/[a-z_]+\.cpp:\d+ \(", line), line
    assert not re.search(r" at (/|[A-Za-z]:\\)", line), line


def test_crafted_texts_and_numbers_stay_distinct(profiler):
    # Under an unkeyed text hash "x" and this float shared one fingerprint,
    # and sets of distinct texts could be built that counted as one value.
    # The text fingerprint is keyed per process: nothing built outside can
    # aim at it.
    profiler.observe_dicts([{"a": "x"}, {"a": 6.694961954438757e-80},
                            {"b": "a"}, {"b": "a\0"}, {"b": "\0a"}])
    columns = json.loads(profiler.flush())
    assert columns["a"]["estimated_cardinality"] == 2
    assert columns["b"]["estimated_cardinality"] == 3


def test_signal_during_a_long_call_ends_it_with_nothing_observed():
    # A signal whose handler raises, delivered while plain records are being
    # converted (no Python code of the caller's runs), ends the call at the
    # next check with the handler's exception; none of the call's records is
    # observed, and the profiler goes on.
    child = run_child("""
        import json, signal, vorel
        records = [{"a": i, "b": "x"} for i in range(3_000_000)]
        p = vorel.Profiler()
        def stop(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            p.observe_dicts(records)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "interrupted"
        signal.setitimer(signal.ITIMER_REAL, 0)
        first = p.flush()
        p.observe_dict({"a": 1})
        print(json.dumps([outcome, first, json.loads(p.flush())["a"]["total_count"]]))
    """)
    outcome, first, after = last_json_line(child)
    assert outcome == "interrupted"
    assert first == "{}"
    assert after == 1


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_a_large_call_leaves_little_memory_behind():
    # After a 1,000,000-record call and its flush, the thread keeps at most
    # 1.875 MB of buffers for later calls; everything else the call used goes
    # back to the system.
    child = run_child("""
        import gc, json, vorel
        def rss_kb():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        records = [{"id": i, "name": "n%d" % i, "x": i * 0.5} for i in range(1_000_000)]
        p = vorel.Profiler()
        p.observe_dict({"warm": 1})
        p.flush()
        gc.collect()
        before = rss_kb()
        p.observe_dicts(records)
        p.flush()
        gc.collect()
        print(json.dumps(rss_kb() - before))
    """)
    grown_kb = last_json_line(child)
    assert grown_kb < 4096, grown_kb


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's allocator keeps freed memory in quarantine")
@pytest.mark.parametrize("call", ["observe_dict", "observe_dicts"])
def test_a_flushed_and_dropped_profile_goes_back_to_the_system(call):
    # A profile of 300,000 columns takes some hundred megabytes; once it is
    # flushed and dropped, the process is back within a few megabytes of
    # where it started (the buffers a thread keeps, at most 1.875 MB,
    # included).
    child = run_child("""
        import gc, json, vorel
        def rss_kb():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        record = {"column %07d" % i: i for i in range(300_000)}
        gc.collect()
        before = rss_kb()
        p = vorel.Profiler()
        p.CALL
        held = rss_kb() - before
        text = p.flush()
        del text, p
        gc.collect()
        print(json.dumps([held, rss_kb() - before]))
    """.replace("CALL", "observe_dict(record)" if call == "observe_dict"
                else "observe_dicts([record])"))
    held_kb, kept_kb = last_json_line(child)
    assert held_kb > 50 * 1024, held_kb  # the profile was there
    assert kept_kb < 6 * 1024, (held_kb, kept_kb)


# --- Signal handlers that change the data being read -----------------------------

# A handler runs at the module's signal check, in the middle of a call that
# reads plain records (no Python code of the caller's runs otherwise). The
# handler frees what the call was reading: the list's records, the record's
# keys and values. The timer is started just before the call; an attempt in
# which the handler did not run inside the call (a loaded machine can delay
# the call past the timer) is tried again.
SIGNAL_MUTATION = """
import json, signal, vorel

METHOD, MUTATION = {method!r}, {mutation!r}
# A dict of this many entries, built one by one, has no free slot left: the
# next insertion compacts its storage.
ENTRIES, COPIES = 174_762, 4
p = vorel.Profiler()
state = {{"calling": False, "in_call": 0}}

def make_record():
    # Values made for the record (ints have no free list to hide in), freed
    # as soon as the record lets them go.
    return {{"k%d" % i: i + 1000 for i in range(ENTRIES)}}

def handler(signum, frame):
    state["in_call"] += state["calling"]
    # The list is the record's only holder in observe_dicts.
    target = records[0] if METHOD == "observe_dicts" else record
    if MUTATION == "clear list":
        records.clear()
    elif MUTATION == "clear record":
        target.clear()
    elif MUTATION == "replace values":
        for key in target:
            target[key] = -target[key]
    elif MUTATION == "move keys":
        # Two keys already read leave and come back at the end, the size
        # unchanged. Coming back compacts the storage, so the walk skips
        # two entries and meets the two names again.
        first, second = list(target)[:2]
        first_value, second_value = target.pop(first), target.pop(second)
        target[first], target[second] = first_value, second_value

signal.signal(signal.SIGALRM, handler)
for attempt in range(20):
    if METHOD == "observe_dicts":
        # One record, held by the list alone, read COPIES times.
        records = [make_record()] * COPIES
        call = lambda: p.observe_dicts(records)
    else:
        record = make_record()
        call = lambda: p.observe_dict(record)
    state["in_call"] = 0
    signal.setitimer(signal.ITIMER_REAL, 0.002)
    state["calling"] = True
    try:
        call()
        outcome = "returned"
    except BaseException as error:
        outcome = "%s: %s" % (type(error).__name__, error)
    state["calling"] = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    report = json.loads(p.flush())
    if state["in_call"]:
        break
columns = list(report.values())
print(json.dumps({{
    "in_call": state["in_call"],
    "outcome": outcome,
    "columns": len(columns),
    "counts": sorted(set(c["total_count"] for c in columns)),
    "lowest": min((c["min_val"] for c in columns), default=None),
    "highest": max((c["max_val"] for c in columns), default=None),
}}))
"""

CHANGED_SIZE = "FaultException: dictionary changed size during iteration"
KEYS_CHANGED = "FaultException: dictionary keys changed during iteration"


@pytest.mark.parametrize("method, mutation", [
    ("observe_dicts", "clear list"),
    ("observe_dicts", "clear record"),
    ("observe_dicts", "replace values"),
    ("observe_dict", "clear record"),
    ("observe_dict", "replace values"),
    ("observe_dict", "move keys"),
])
def test_signal_handler_changing_the_data_being_read(method, mutation):
    child = run_child(SIGNAL_MUTATION.format(method=method, mutation=mutation))
    result = last_json_line(child)
    assert result["in_call"], result
    outcome, counts = result["outcome"], result["counts"]
    if mutation == "clear list":
        # The record being read is read to its end, nothing after it.
        assert outcome == "returned"
        assert result["columns"] == 174_762 and len(counts) == 1 and 1 <= counts[0] <= 4
    elif mutation == "clear record" and outcome == "returned":
        # Cleared between two copies of it: the copies read before count.
        assert method == "observe_dicts"
        assert result["columns"] == 174_762 and len(counts) == 1 and 1 <= counts[0] < 4
    elif mutation == "clear record":
        assert outcome == CHANGED_SIZE
        assert result["columns"] == 0
    elif mutation == "replace values":
        # Every entry once per copy; read before the handler, then after it.
        assert outcome == "returned"
        assert result["columns"] == 174_762
        assert counts == [4 if method == "observe_dicts" else 1]
        assert result["lowest"] < 0 < result["highest"]
    else:
        # Each name counts once in its record, or the call faults.
        assert outcome in ("returned", KEYS_CHANGED), outcome
        assert counts == ([1] if outcome == "returned" else [])


# A value that fails its rules (a lone surrogate, an int beyond even a double)
# makes an exception object, and making it may set the collector off, whose
# finalizers are Python code. Here a finalizer drops the list's record being
# read, or clears it. The garbage is made, and the collector set to run at
# the next object made, by a value of the record before.
COLLECTOR_MUTATION = """
import gc, json, vorel

FAILING_VALUE, MUTATION = {failing_value}, {mutation!r}
p = vorel.Profiler()

class Finalizer:
    def __del__(self):
        if MUTATION == "clear list":
            records.clear()
        else:
            records[1].clear()

class MakesGarbage:
    def __index__(self):
        garbage = Finalizer()
        garbage.cycle = garbage
        del garbage
        gc.set_threshold(1)
        return 1

gc.collect()
records = [
    {{"arm": MakesGarbage()}},
    {{**{{"k%d" % i: "v%d" % i for i in range(1000)}}, "failing": FAILING_VALUE,
      **{{"z%d" % i: "w%d" % i for i in range(1000)}}}},
]
try:
    p.observe_dicts(records)
    outcome = "returned"
except BaseException as error:
    outcome = "%s: %s" % (type(error).__name__, error)
gc.set_threshold(700)
print(json.dumps([outcome, len(json.loads(p.flush()))]))
"""


@pytest.mark.parametrize("failing_value", ['"\\ud800"', "10 ** 400"],
                         ids=["surrogate", "huge-int"])
@pytest.mark.parametrize("mutation", ["clear list", "clear record"])
def test_collector_finalizer_changing_the_data_being_read(failing_value, mutation):
    child = run_child(COLLECTOR_MUTATION.format(failing_value=failing_value, mutation=mutation))
    outcome, columns = last_json_line(child)
    # Wherever the collector ran, the call ends soundly: the two records
    # observed whole, or a fault for the record that changed under the walk.
    assert (outcome, columns) in [("returned", 2002), (CHANGED_SIZE, 0)]
