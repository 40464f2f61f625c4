"""Shared helpers for the vorel Python tests."""

import json
import os

import pytest

import vorel
from hostile import fault_exception_type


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


@pytest.fixture(scope="session")
def fault_exception():
    """The FaultException class; not a module attribute, so taken from an
    instance."""
    return fault_exception_type()


def child_env(**overrides):
    """The environment for a child Python that imports the module under test.

    Under scripts/sanitize_python.sh the test process has taken the sanitizer
    runtime out of LD_PRELOAD, so that the other programs the tests start run
    without it; a child that loads the sanitized module needs it back.
    """
    env = dict(os.environ, **overrides)
    preload = os.environ.get("VOREL_SANITIZER_PRELOAD")
    if preload:
        env["LD_PRELOAD"] = preload
    return env
