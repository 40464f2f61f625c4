"""Profiler.flush_state and Profiler.merge_state: profiles that leave their
profiler as bytes and merge into another, the equivalence of merged parts
with one profiler fed everything, and states that must be refused.

state_format.py reads and writes states independently of the module, from
the format's description; where both read a state they must agree.
"""

import json
import math
import os
import pathlib
import random
import re
import subprocess
import sys
import threading

import pytest

import state_format
import vorel
from conftest import child_env
from state_parts import SIZES, feed

ROOT = pathlib.Path(__file__).resolve().parents[2]
KEY = bytes(range(16))
OTHER_KEY = bytes(reversed(KEY))


def exact(text):
    """A report parsed with every float kept as its text, so that -0.0 and
    0.0 differ where == on floats would call them equal."""
    return json.loads(text, parse_float=str)


def keyed(*records):
    profiler = vorel.Profiler.with_hash_key(KEY)
    if records:
        profiler.observe_dicts(list(records))
    return profiler


def state_of(*records, key=KEY):
    profiler = vorel.Profiler.with_hash_key(key)
    profiler.observe_dicts(list(records))
    return profiler.flush_state()


# --- the two methods ------------------------------------------------------------


def test_flush_state_takes_the_profile():
    profiler = keyed({"a": 1, "b": "x"}, {"a": None})
    state = profiler.flush_state()
    assert type(state) is bytes
    assert profiler.flush() == "{}"
    contents = state_format.decode(state)
    assert contents["key_chosen"] is True
    assert contents["columns"]["a"]["total"] == 2
    assert contents["columns"]["a"]["nulls"] == 1
    assert contents["columns"]["b"]["min"] is None
    # An empty profile's state: the header, no column, the checksum.
    empty = profiler.flush_state()
    assert len(empty) == state_format.EMPTY_STATE_BYTES
    assert state_format.decode(empty)["columns"] == {}
    assert state_format.decode(empty)["key_check"] == contents["key_check"]


def test_merged_state_reports_what_was_observed():
    records = [{"i": i, "s": "s%d" % (i % 300), "f": i / 7, "n": None, "z": -0.0}
               for i in range(50000)]
    expected = keyed(*records).flush()
    merged = keyed()
    merged.merge_state(state_of(*records))
    assert exact(merged.flush()) == exact(expected)
    # Twice: every count doubles, nothing else changes.
    state = state_of(*records)
    merged.merge_state(state)
    merged.merge_state(state)
    twice = json.loads(merged.flush())
    for name, column in json.loads(expected).items():
        assert twice[name] == dict(column, total_count=2 * column["total_count"],
                                   null_count=2 * column["null_count"])


def test_merging_into_a_profile_adds_to_it():
    first = [{"a": i, "b": "x%d" % i} for i in range(100)]
    second = [{"a": -i, "c": i} for i in range(50)]
    profiler = keyed(*first)
    profiler.merge_state(state_of(*second))
    assert exact(profiler.flush()) == exact(keyed(*first, *second).flush())


def test_a_plain_profilers_state_merges_back_into_it_alone():
    profiler = vorel.Profiler()
    profiler.observe_dicts([{"a": i} for i in range(10)])
    state = profiler.flush_state()
    profiler.merge_state(state)
    profiler.merge_state(state)
    assert json.loads(profiler.flush())["a"]["total_count"] == 20
    with pytest.raises(ValueError, match="made by another Profiler"):
        vorel.Profiler().merge_state(state)


def test_the_worked_example_of_the_format_document():
    # docs/state-format.md works through this very state byte by byte.
    text = (ROOT / "docs" / "state-format.md").read_text(encoding="utf-8")
    block = re.search(r"<!-- example state -->\s*```\n(.*?)```", text, re.S).group(1)
    documented = bytes.fromhex(" ".join(line.split("|")[0] for line in block.splitlines()))
    profiler = vorel.Profiler.with_hash_key(bytes(16))
    profiler.observe_dict({"a": 1})
    assert profiler.flush_state() == documented


def test_a_dense_column_takes_about_twelve_kilobytes():
    state = state_of(*({"id": i} for i in range(100000)))
    assert "registers" in state_format.decode(state)["columns"]["id"]
    assert len(state) <= 13 * 1024
    assert len(state) == state_format.EMPTY_STATE_BYTES + 1 + 2 + 3 + 1 + 1 + 16 + 12288


@pytest.mark.parametrize(
    "call, text",
    [
        pytest.param(lambda p: p.merge_state(), "Profiler.merge_state() missing 1 required positional "
                     "argument: 'state'", id="no argument"),
        pytest.param(lambda p: p.merge_state(b"", b""), "Profiler.merge_state() takes 1 positional "
                     "arguments but 2 were given", id="two arguments"),
        pytest.param(lambda p: p.merge_state(b"", state=b""), "Profiler.merge_state() got multiple "
                     "values for argument 'state'", id="twice"),
        pytest.param(lambda p: p.merge_state(data=b""), "Profiler.merge_state() got an unexpected "
                     "keyword argument 'data'", id="unknown keyword"),
        pytest.param(lambda p: p.merge_state("state"), "argument 'state': 'str' object cannot be "
                     "converted to 'PyBytes'", id="str"),
        pytest.param(lambda p: p.merge_state(bytearray(state_of({"a": 5}))), "argument 'state': "
                     "'bytearray' object cannot be converted to 'PyBytes'", id="bytearray"),
        pytest.param(lambda p: p.merge_state(memoryview(b"")), "argument 'state': 'memoryview' "
                     "object cannot be converted to 'PyBytes'", id="memoryview"),
        pytest.param(lambda p: p.merge_state(None), "argument 'state': 'NoneType' object cannot be "
                     "converted to 'PyBytes'", id="None"),
        pytest.param(lambda p: p.flush_state(1), None, id="flush_state with an argument"),
    ],
)
def test_binding_errors(call, text):
    profiler = keyed({"a": 1})
    with pytest.raises(TypeError) as caught:
        call(profiler)
    if text is not None:
        assert str(caught.value) == text
    # Nothing changed, and the profiler still works.
    profiler.merge_state(state=state_of({"a": 2}))
    assert json.loads(profiler.flush())["a"]["total_count"] == 2


def test_a_bytes_subclass_is_accepted():
    class Blob(bytes):
        pass

    profiler = keyed()
    profiler.merge_state(Blob(state_of({"a": 1})))
    assert json.loads(profiler.flush())["a"]["total_count"] == 1


# --- refusals -----------------------------------------------------------------------


def sparse_and_dense_state():
    return state_of(*({"id": i, "few": i % 5, "none": None} for i in range(20000)))


def changed(state, at, value):
    state = bytearray(state)
    state[at] = value
    return bytes(state)


def resealed(state):
    return state_format.seal(state[:-state_format.CHECKSUM_BYTES])


GOOD = sparse_and_dense_state()


@pytest.mark.parametrize(
    "state, text",
    [
        pytest.param(b"", "not a profile state", id="empty"),
        pytest.param(b'{"a": {}}', "not a profile state", id="a report"),
        pytest.param(GOOD[:3], "truncated", id="part of the magic"),
        pytest.param(resealed(changed(GOOD, 4, 2)), "has version 2; this vorel reads version 1",
                     id="version 2"),
        pytest.param(resealed(changed(GOOD, 4, 0)), "has version 0", id="version 0"),
        pytest.param(GOOD[:26], "truncated: 26 bytes", id="shorter than a header"),
        pytest.param(GOOD[:len(GOOD) // 2], "truncated: %d of its %d bytes" % (len(GOOD) // 2, len(GOOD)),
                     id="half"),
        pytest.param(GOOD[:-1], "truncated", id="one byte short"),
        pytest.param(GOOD + b"\0", "1 byte follows its end", id="one byte more"),
        pytest.param(changed(GOOD, 100, GOOD[100] ^ 1), "checksum does not match", id="a flipped bit"),
        pytest.param(changed(GOOD, len(GOOD) - 1, GOOD[-1] ^ 0x80), "checksum does not match",
                     id="a flipped checksum bit"),
        pytest.param(resealed(changed(GOOD, 5, 3)), "flags have unknown bits", id="unknown flags"),
        pytest.param(resealed(changed(GOOD, 30, GOOD[30] | 0x80)), "profile state is corrupted: ",
                     id="a sealed change inside a column"),
        pytest.param(state_of({"a": 1}, key=OTHER_KEY), "made under another hash key",
                     id="another key"),
        pytest.param(vorel.Profiler().flush_state(), "made by a Profiler() without a hash key",
                     id="a plain profiler's state"),
    ],
)
def test_refused_states_merge_nothing(state, text):
    records = [{"id": -1, "few": 9}, {"late": "x"}]
    profiler = keyed(*records)
    with pytest.raises(ValueError) as caught:
        profiler.merge_state(state)
    assert text in str(caught.value)
    if "key" not in text:  # the oracle leaves keys to its caller
        with pytest.raises(state_format.StateError):
            state_format.decode(state)
    assert exact(profiler.flush()) == exact(keyed(*records).flush())


def test_a_keyed_state_is_refused_by_a_plain_profiler():
    profiler = vorel.Profiler()
    profiler.observe_dict({"a": 1})
    with pytest.raises(ValueError, match=r"made under a hash key \(Profiler.with_hash_key\)"):
        profiler.merge_state(state_of({"a": 2}))
    assert json.loads(profiler.flush())["a"]["total_count"] == 1


def test_every_cut_of_a_state_is_refused():
    state = state_of({"a": 1, "b": "x"}, {"a": 2.5, "c": None})
    profiler = keyed()
    for size in range(len(state)):
        with pytest.raises(ValueError):
            profiler.merge_state(state[:size])
    assert profiler.flush() == "{}"


# --- equivalence ----------------------------------------------------------------------


def states_from_processes(scenario, key):
    """The state of each partition of `scenario`, each profiled by a Profiler
    of its own in a process of its own, in partition order."""
    worker = str(pathlib.Path(__file__).with_name("state_parts.py"))
    children = [subprocess.Popen([sys.executable, worker, scenario, str(part), key.hex()],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
                for part in range(len(SIZES[scenario]))]
    states = []
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err.decode(errors="replace")
        states.append(out)
    return states


def whole_report(scenario, key=KEY):
    profiler = vorel.Profiler.with_hash_key(key)
    for part in range(len(SIZES[scenario])):
        feed(profiler, scenario, part)
    return profiler.flush()


def sketch_modes(state):
    return {name: "dense" if "registers" in column else "sparse"
            for name, column in state_format.decode(state)["columns"].items()}


@pytest.mark.parametrize("scenario", sorted(SIZES))
def test_parts_profiled_in_other_processes_merge_into_the_whole(scenario):
    states = states_from_processes(scenario, KEY)
    merged = vorel.Profiler.with_hash_key(KEY)
    for state in states:
        merged.merge_state(state)
    merged_state = merged.flush_state()
    for state in states:
        merged.merge_state(state)
    merged_text = merged.flush()
    whole = whole_report(scenario)
    # Parsed JSON, distinct counts included; floats also by their text.
    assert json.loads(merged_text) == json.loads(whole)
    assert exact(merged_text) == exact(whole)
    # The scenario holds the sketches it says it does.
    parts_modes = [sketch_modes(state)["id"] for state in states]
    union_mode = sketch_modes(merged_state)["id"]
    assert {"sparse": (set(parts_modes), union_mode) == ({"sparse"}, "sparse"),
            "dense": (set(parts_modes), union_mode) == ({"dense"}, "dense"),
            "mixed": set(parts_modes) == {"sparse", "dense"} and union_mode == "dense"}[scenario]
    if scenario == "mixed":
        assert sketch_modes(merged_state)["category"] == "sparse"
        assert sketch_modes(states[0])["maybe"] == "sparse" != sketch_modes(merged_state)["maybe"]


def zeros_and_values(part):
    return [{"z": 0.0 if part == 0 else -0.0, "v": part * 1000 + i, "t": "t%d" % (i % (part + 3))}
            for i in range(3000)]


def test_merging_is_associative_and_commutative_but_for_the_zeros():
    states = [state_of(*zeros_and_values(part)) for part in range(3)]
    expected = exact(keyed(*zeros_and_values(0), *zeros_and_values(1), *zeros_and_values(2)).flush())

    def merged(*parts):
        profiler = keyed()
        for state in parts:
            profiler.merge_state(state)
        return profiler

    a, b, c = states
    grouped_right = merged(a, merged(b, c).flush_state())
    grouped_left = merged(merged(a, b).flush_state(), c)
    assert exact(grouped_right.flush()) == expected
    assert exact(grouped_left.flush()) == expected
    # In another order only the zeros' extremes differ: of 0.0 and -0.0 the
    # first to arrive stays, and only the first part holds 0.0.
    for order in ([b, a, c], [c, b, a], [b, c, a]):
        report_text = merged(*order).flush()
        got = exact(report_text)
        assert got["z"]["min_val"] == got["z"]["max_val"] == "-0.0"
        assert expected["z"]["min_val"] == "0.0"
        got["z"]["min_val"] = got["z"]["max_val"] = "0.0"
        assert got == expected


def densify_count(key, base):
    """The fewest values base, base + 1, ... that make a column's sketch dense."""
    low, high = 1000, 20000
    while low < high:
        middle = (low + high) // 2
        profiler = vorel.Profiler.with_hash_key(key)
        profiler.observe_dicts([{"v": base + i} for i in range(middle)])
        if "registers" in state_format.decode(profiler.flush_state())["columns"]["v"]:
            high = middle
        else:
            low = middle + 1
    return low


def test_unions_at_the_switch_to_dense_switch_as_one_profiler_does():
    # Value sets right around the size at which a sketch turns dense, split
    # into two to four overlapping parts, each profiled apart and merged in
    # random order: the merged profile is sparse or dense exactly when the
    # profile fed everything is, with the same estimate. Adding a code to a
    # sparse list never shortens its encoding, so the union's list outgrows
    # the limit exactly when the whole one does, whenever parts fold.
    # benchmarks/state_bench.py --switch runs the same many more times.
    rng = random.Random(20240611)
    switch = densify_count(KEY, 0)
    modes = []
    for _ in range(60):
        base = rng.randrange(1 << 40)
        values = [base + i for i in range(switch - 30 + rng.randrange(60))]
        parts = [[] for _ in range(rng.randint(2, 4))]
        for value in values:
            for part in rng.sample(parts, rng.choice([1, 1, 1, 2])):
                part.append({"v": value})
        whole = keyed(*(record for part in parts for record in part)).flush_state()
        states = [state_of(*part) for part in parts]
        rng.shuffle(states)
        merged = keyed()
        for state in states:
            merged.merge_state(state)
        assert merged.flush_state() == whole
        modes.append(sketch_modes(whole)["v"])
    # Both sides of the switch were tried.
    assert 10 <= modes.count("dense") <= 50, modes.count("dense")


# --- threads ---------------------------------------------------------------------------


def test_states_taken_and_merged_while_threads_observe_hold_every_call_once():
    # observe_arrow reads its batches without the interpreter lock, so its
    # passes land while other threads take states and merge states. Every
    # call must land whole in exactly one state: its two columns keep equal
    # counts in each state, and all the states merged give the profile of
    # everything observed and merged.
    if os.environ.get("VOREL_UNDER_SANITIZER") == "1":
        pytest.skip("Arrow producers are not run under the sanitizers")
    if os.environ.get("CI", "").lower() == "true":
        import pyarrow as pa
    else:
        pa = pytest.importorskip("pyarrow")
    feeders, calls, rows = 4, 30, 5000

    def batch(feeder, call):
        start = (feeder * calls + call) * rows
        return pa.record_batch({"a": pa.array(range(start, start + rows), pa.int64()),
                                "b": pa.array(["b%d" % (n % 9000) for n in range(start, start + rows)])})

    batches = [[batch(f, c) for c in range(calls)] for f in range(feeders)]
    merged_in = state_of(*({"m1": n, "m2": -n} for n in range(3000)))
    profiler = keyed()
    taken, errors, done = [], [], threading.Event()
    merges = [0]

    def feed(feeder):
        try:
            for one in batches[feeder]:
                profiler.observe_arrow(one)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def take_and_merge():
        try:
            while not done.is_set():
                profiler.merge_state(merged_in)
                merges[0] += 1
                taken.append(profiler.flush_state())
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=feed, args=(f,)) for f in range(feeders)]
    taker = threading.Thread(target=take_and_merge)
    taker.start()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    done.set()
    taker.join()
    assert errors == []
    taken.append(profiler.flush_state())

    def totals(state, first, second):
        one = keyed()
        one.merge_state(state)
        columns = json.loads(one.flush())
        return [columns.get(name, {}).get("total_count", 0) for name in (first, second)]

    with_calls = 0
    for state in taken:
        a, b = totals(state, "a", "b")
        assert a == b and a % rows == 0
        with_calls += a > 0
        m1, m2 = totals(state, "m1", "m2")
        assert m1 == m2
    assert with_calls > 1  # states were taken while calls were landing
    together = keyed()
    for state in taken:
        together.merge_state(state)
    expected = keyed()
    for feeder_batches in batches:
        for one in feeder_batches:
            expected.observe_arrow(one)
    for _ in range(merges[0]):
        expected.merge_state(merged_in)
    assert exact(together.flush()) == exact(expected.flush())


# --- corrupted states -------------------------------------------------------------------

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

BASES = [
    state_of({"a": 1, "b": "x", "c": None}, {"a": -0.0, "b": None}),
    state_of(*({"id": i, "t": "t%d" % (i % 40), "f": i / 3 if i % 5 else None} for i in range(300))),
    sparse_and_dense_state(),
]


@st.composite
def corrupted(draw):
    state = bytearray(draw(st.sampled_from(BASES)))
    # Places anywhere alike (drawn integers lean towards 0, the magic).
    places = random.Random(draw(st.integers(0, 2**32)))
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(st.sampled_from(["flip", "set", "cut", "insert", "delete"]))
        at = places.randrange(max(len(state), 1))
        if kind == "flip" and state:
            state[at] ^= 1 << draw(st.integers(0, 7))
        elif kind == "set" and state:
            state[at] = draw(st.integers(0, 255))
        elif kind == "cut":
            del state[at:]
        elif kind == "insert":
            state[at:at] = draw(st.binary(min_size=1, max_size=4))
        elif kind == "delete":
            del state[at:at + draw(st.integers(1, 4))]
    # Mostly sealed again, so that the checks after the checksum are reached.
    if draw(st.booleans()) or draw(st.booleans()):
        state = bytearray(state_format.seal(bytes(state[:-state_format.CHECKSUM_BYTES])))
    return bytes(state)


KEY_CHECK = state_format.decode(BASES[0])["key_check"]


@settings(max_examples=400, deadline=None)
@given(corrupted())
def test_a_corrupted_state_is_refused_or_merged_as_it_reads(state):
    profiler = keyed()
    try:
        expected = state_format.decode(state)
        if not expected["key_chosen"] or expected["key_check"] != KEY_CHECK:
            expected = None
    except state_format.StateError:
        expected = None
    try:
        profiler.merge_state(state)
    except ValueError:
        assert expected is None, "the module refused a state the format allows"
        assert profiler.flush() == "{}"
        return
    assert expected is not None, "the module merged a state the format refuses"
    # Merged into an empty profile, the state comes back as it was read.
    assert state_format.decode(profiler.flush_state())["columns"] == expected["columns"]


def test_an_edited_state_merges_as_it_reads():
    # A state changed as its format allows (here: counts, an extreme and a
    # code added) is merged as written, and reported accordingly.
    contents = state_format.decode(state_of({"a": 1}, {"a": 2}))
    column = contents["columns"]["a"]
    column["total"] += 5
    column["nulls"] = 4
    column["max"] = state_format.float_to_bits(math.pi)
    column["codes"] = sorted(column["codes"] + [2])
    profiler = keyed()
    profiler.merge_state(state_format.encode(contents))
    assert json.loads(profiler.flush()) == {"a": {"total_count": 7, "null_count": 4, "min_val": 1.0,
                                                  "max_val": math.pi, "estimated_cardinality": 3}}
