"""Shared helpers for the vorel Python tests."""

import json

import pytest

import vorel


@pytest.fixture
def profiler():
    return vorel.Profiler()


def report(profiler):
    """Flushes `profiler` and returns the parsed report (column -> figures)."""
    return json.loads(profiler.flush())


def figures(column):
    """One column's report as a tuple, in the order the report writes it."""
    return (
        column["total_count"],
        column["null_count"],
        column["min_val"],
        column["max_val"],
        column["estimated_cardinality"],
    )


class GrowsDict:
    """A value whose __index__ adds a key to the record being converted."""

    def __init__(self, record):
        self.record = record

    def __index__(self):
        self.record["added by __index__"] = 0
        return 1


def raise_fault(profiler):
    """Makes `profiler` fault once and returns the FaultException raised."""
    record = {}
    record["a"] = GrowsDict(record)
    with pytest.raises(BaseException) as caught:
        profiler.observe_dict(record)
    return caught.value


@pytest.fixture(scope="session")
def fault_exception():
    """The FaultException class; not a module attribute, so taken from an
    instance."""
    return type(raise_fault(vorel.Profiler()))
