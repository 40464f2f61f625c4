"""Values that fight the conversion, shared by the tests and the fuzzer.

Objects whose __index__ or __float__ return odd results or raise, str keys
that are not plain str, values that change the record being converted, and
the one way to make a call fault (a record that grows while it is read),
which is also how the tests get the FaultException class: it is not a module
attribute. Plain Python with no test framework, so that fuzz/fuzz_profiler.py
can import it too (it puts this folder on sys.path).

A result given as an exception instance is raised as it is; an exception
class is raised as a new instance each time (a reused instance would keep the
traceback of its last raise, and with it the frames' references).
"""

import vorel


def _result(result):
    if isinstance(result, BaseException):
        raise result
    if isinstance(result, type) and issubclass(result, BaseException):
        raise result("refused")
    return result


class Index:
    """__index__ returns `result` (or raises it)."""

    def __init__(self, result):
        self.result = result

    def __index__(self):
        return _result(self.result)


class Float:
    """__float__ returns `result` (or raises it)."""

    def __init__(self, result):
        self.result = result

    def __float__(self):
        return _result(self.result)


class IndexAndFloat:
    """Both methods, each with its own result (or exception)."""

    def __init__(self, index_result, float_result):
        self.index_result = index_result
        self.float_result = float_result

    def __index__(self):
        return _result(self.index_result)

    def __float__(self):
        return _result(self.float_result)


class Raises:
    """__index__ and __float__ raise a new `error_type(*args)` each time."""

    def __init__(self, error_type, *args):
        self.error_type = error_type
        self.args = args

    def __index__(self):
        raise self.error_type(*self.args)

    def __float__(self):
        raise self.error_type(*self.args)


class Text(str):
    """A str subclass: the name or value is its own text, never str()."""

    def __str__(self):
        return "not used"


class OtherHash(str):
    """Equal text to a plain str but a different hash: a second dict key."""

    def __hash__(self):
        return str.__hash__(self) ^ 0x5A5A


class IdentityKey(str):
    """A key equal only to itself: one record can hold it beside a plain str
    of the same text (the later of the two must win)."""

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        return self is other

    def __ne__(self, other):
        return self is not other


class GrowsDict:
    """Adds `new_key` to the record being converted (set `record` before the
    call if it is not given here): the dict changes size under the walk."""

    def __init__(self, record=None, new_key="added by __index__", result=1):
        self.record = record
        self.new_key = new_key
        self.result = result

    def grow(self):
        self.record[self.new_key] = 0

    def __index__(self):
        self.grow()
        return self.result


class SwapsKey:
    """Removes `own_key` from the record being converted and adds `new_key`:
    the same size, but the walk then yields more entries than the record had.
    Does it once: nothing happens while `own_key` is gone or `new_key` is
    there."""

    def __init__(self, own_key, new_key, record=None, result=1):
        self.own_key = own_key
        self.new_key = new_key
        self.record = record
        self.result = result

    def swap(self):
        del self.record[self.own_key]
        self.record[self.new_key] = 0

    def __index__(self):
        if self.own_key in self.record and self.new_key not in self.record:
            self.swap()
        return self.result


def record_that_grows():
    """A record whose conversion faults: its value adds a key to it."""
    record = {}
    record["a"] = GrowsDict(record)
    return record


def raise_fault(profiler):
    """Makes `profiler` fault once and returns the exception raised (the
    module also writes one line about it to standard error)."""
    try:
        profiler.observe_dict(record_that_grows())
    except BaseException as error:  # noqa: BLE001 - the fault is not an Exception
        return error
    raise AssertionError("a record that grows during conversion was accepted")


def fault_exception_type():
    """The FaultException class, taken from an instance."""
    return type(raise_fault(vorel.Profiler()))
