#!/usr/bin/env python3
"""Fuzzer for Profiler.merge_state: damaged, cut, grown and hand-made states.

Each input becomes one state, in one of four ways chosen by its first byte:
- the rest of the input as it is;
- the rest of the input sealed: its length field set and a correct CRC-32
  appended, so that whatever follows the header is read column by column;
- a real state (sparse, dense and mixed columns, a column of nulls, both
  zeros, infinities) with the rest of the input as edits: each three bytes
  set one byte (two bytes of position, one of value), cut the state, or
  insert a byte;
- the same, sealed again afterwards.

Invariants, checked for every input:
- merge_state never crashes and raises nothing but ValueError;
- it refuses exactly the states that the format's reference reader
  (tests/python/state_format.py, written from docs/state-format.md) refuses,
  or that carry another key;
- a refused state changes nothing: the profile holds what it held before;
- a merged state is merged as it reads: merged into an empty profile, the
  profile's own state reads back with the same columns.

Usage:
  python fuzz/fuzz_state.py -runs=100000 -seed=1
  python fuzz/fuzz_state.py -max_total_time=60 -seed=1 [corpus_dir]
Any libFuzzer option works. Without atheris installed, the same harness is
fed random inputs from a seeded generator, honouring -runs, -seed and
-max_total_time.
"""

import os
import sys

try:
    import atheris
except ImportError:  # random_driver.py stands in, with random inputs from a fixed seed
    atheris = None

import vorel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import random_driver

import state_format

KEY = bytes(range(16))


def _state(records):
    profiler = vorel.Profiler.with_hash_key(KEY)
    profiler.observe_dicts(records)
    return profiler.flush_state()


SEEDS = [
    _state([{"a": 1, "b": "x", "c": None}, {"a": -0.0, "b": None, "d": float("inf")}]),
    _state([{"id": i, "t": "t%d" % (i % 40), "f": i / 3 if i % 5 else None} for i in range(300)]),
    _state([{"id": i, "few": i % 5, "none": None, "neg": -float("inf")} for i in range(7000)]),
]
KEY_CHECK = state_format.decode(SEEDS[0])["key_check"]
BEFORE = [{"id": -1, "few": 9, "late": "x"}]
BEFORE_STATE = _state(BEFORE)


class InvariantError(AssertionError):
    pass


def _edited(base, edits):
    state = bytearray(base)
    for at in range(0, len(edits) - 2, 3):
        position = (edits[at] << 8 | edits[at + 1]) * max(len(state), 1) >> 16
        value = edits[at + 2]
        if value == 0xFE:
            del state[position:]
        elif value == 0xFD:
            state.insert(position, edits[at + 1])
        elif position < len(state):
            state[position] = value
    return bytes(state)


def build_state(data):
    mode, rest = data[0] % 4, data[1:]
    if mode == 0:
        return rest
    if mode == 1:
        return state_format.seal(rest)
    state = _edited(SEEDS[rest[0] % len(SEEDS)] if rest else SEEDS[0], rest[1:])
    if mode == 3:
        state = state_format.seal(state[:-state_format.CHECKSUM_BYTES])
    return state


def expected_columns(state):
    """The columns the state reads as, or None if it must be refused."""
    try:
        contents = state_format.decode(state)
    except state_format.StateError:
        return None
    if not contents["key_chosen"] or contents["key_check"] != KEY_CHECK:
        return None
    return contents["columns"]


def check(state):
    expected = expected_columns(state)
    profiler = vorel.Profiler.with_hash_key(KEY)
    profiler.observe_dicts(BEFORE)
    try:
        profiler.merge_state(state)
    except ValueError as error:
        if expected is not None:
            raise InvariantError("refused a state the format allows: %s" % error) from error
        if profiler.flush_state() != BEFORE_STATE:
            raise InvariantError("a refused state changed the profile") from error
        return
    if expected is None:
        raise InvariantError("merged a state the format refuses")
    empty = vorel.Profiler.with_hash_key(KEY)
    empty.merge_state(state)
    if state_format.decode(empty.flush_state())["columns"] != expected:
        raise InvariantError("a merged state does not read back as it was read")


def test_one_input(data):
    if data:
        check(build_state(bytes(data)))


def main():
    if atheris is None:
        random_driver.run(sys.argv, test_one_input, (1, 120), 'state-random', 10000)
        return
    atheris.instrument_func(build_state)
    atheris.instrument_func(_edited)
    atheris.instrument_func(state_format.decode)
    atheris.instrument_func(state_format._read_column)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
