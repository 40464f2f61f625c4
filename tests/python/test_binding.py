"""Argument binding and argument type checks of observe_dict and observe_dicts."""

import collections

import pytest

from conftest import report

D = "Profiler.observe_dict()"
L = "Profiler.observe_dicts()"


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        pytest.param(
            "observe_dict", ({}, {}), {},
            D + " takes 1 positional arguments but 2 were given",
            id="dict-too-many",
        ),
        pytest.param(
            "observe_dicts", ([], [], []), {},
            L + " takes 1 positional arguments but 3 were given",
            id="dicts-too-many",
        ),
        pytest.param(
            "observe_dict", ({}, {}), {"nope": 1},
            D + " takes 1 positional arguments but 2 were given",
            id="positional-checked-before-keywords",
        ),
        pytest.param(
            "observe_dict", (), {},
            D + " missing 1 required positional argument: 'py_dict'",
            id="dict-missing",
        ),
        pytest.param(
            "observe_dicts", (), {},
            L + " missing 1 required positional argument: 'py_list'",
            id="dicts-missing",
        ),
        pytest.param(
            "observe_dict", ({"a": 1},), {"py_dict": {}},
            D + " got multiple values for argument 'py_dict'",
            id="dict-multiple-values",
        ),
        pytest.param(
            "observe_dicts", ([],), {"py_list": []},
            L + " got multiple values for argument 'py_list'",
            id="dicts-multiple-values",
        ),
        pytest.param(
            "observe_dicts", (), {"py_dict": []},
            L + " got an unexpected keyword argument 'py_dict'",
            id="dicts-other-methods-keyword",
        ),
        pytest.param(
            "observe_dict", (), {"py_dict": {}, "x": 1},
            D + " got an unexpected keyword argument 'x'",
            id="unknown-after-known",
        ),
        pytest.param(
            "observe_dict", (), {"x": 1, "py_dict": {}},
            D + " got an unexpected keyword argument 'x'",
            id="unknown-before-known",
        ),
        pytest.param(
            "observe_dict", (), {"y": 1, "x": 1},
            D + " got an unexpected keyword argument 'y'",
            id="first-unknown-in-keyword-order",
        ),
        pytest.param(
            "observe_dict", (), {"py_dict\udc80": {}},
            D + " got an unexpected keyword argument 'py_dict\udc80'",
            id="lone-surrogate-keyword-is-unknown",
        ),
        pytest.param(
            "observe_dict", (), {"PY_DICT": {}},
            D + " got an unexpected keyword argument 'PY_DICT'",
            id="names-compared-exactly",
        ),
        pytest.param(
            "observe_dict", ([{}],), {},
            "argument 'py_dict': 'list' object cannot be converted to 'PyDict'",
            id="dict-given-list",
        ),
        pytest.param(
            "observe_dict", (None,), {},
            "argument 'py_dict': 'NoneType' object cannot be converted to 'PyDict'",
            id="dict-given-none",
        ),
        pytest.param(
            "observe_dict", (), {"py_dict": collections.Counter().items()},
            "argument 'py_dict': 'dict_items' object cannot be converted to 'PyDict'",
            id="dict-given-items-by-keyword",
        ),
        pytest.param(
            "observe_dict", (collections.UserDict(),), {},
            "argument 'py_dict': 'UserDict' object cannot be converted to 'PyDict'",
            id="dict-given-mapping-that-is-no-dict",
        ),
        pytest.param(
            "observe_dicts", (({"a": 1},),), {},
            "argument 'py_list': 'tuple' object cannot be converted to 'PyList'",
            id="dicts-given-tuple",
        ),
        pytest.param(
            "observe_dicts", ({"a": 1},), {},
            "argument 'py_list': 'dict' object cannot be converted to 'PyList'",
            id="dicts-given-dict",
        ),
        pytest.param(
            "observe_dicts", (iter([{"a": 1}]),), {},
            "argument 'py_list': 'list_iterator' object cannot be converted to 'PyList'",
            id="dicts-given-iterator",
        ),
    ],
)
def test_binding_errors(profiler, method, args, kwargs, message):
    profiler.observe_dict({"kept": 1})
    with pytest.raises(TypeError) as caught:
        getattr(profiler, method)(*args, **kwargs)
    assert str(caught.value) == message
    assert type(caught.value) is TypeError
    # Nothing of the failed call was observed; earlier state is intact.
    profiler.observe_dict({"a": 1})
    assert sorted(report(profiler)) == ["a", "kept"]


def test_type_error_names_nested_qualname_and_has_no_cause(profiler):
    class Outer:
        class Inner:
            pass

    try:
        raise KeyError("handled while calling")
    except KeyError:
        with pytest.raises(TypeError) as caught:
            profiler.observe_dict(Outer.Inner())
    error = caught.value
    assert str(error) == (
        "argument 'py_dict': 'test_type_error_names_nested_qualname_and_has_no_cause"
        ".<locals>.Outer.Inner' object cannot be converted to 'PyDict'"
    )
    assert error.__cause__ is None
    assert error.__suppress_context__ is True


def test_unreadable_type_name_is_replaced(profiler):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise RuntimeError("no name")
            return super().__getattribute__(name)

    class Nameless(metaclass=Meta):
        pass

    with pytest.raises(TypeError) as caught:
        profiler.observe_dicts(Nameless())
    assert str(caught.value) == (
        "argument 'py_list': '<failed to extract type name>' object cannot be "
        "converted to 'PyList'"
    )
    profiler.observe_dicts([{"a": 1}])
    assert list(report(profiler)) == ["a"]


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda p, r: p.observe_dict(r), id="dict-positional"),
        pytest.param(lambda p, r: p.observe_dict(py_dict=r), id="dict-keyword"),
        pytest.param(lambda p, r: p.observe_dicts([r]), id="dicts-positional"),
        pytest.param(lambda p, r: p.observe_dicts(py_list=[r]), id="dicts-keyword"),
    ],
)
def test_both_ways_of_passing_the_argument(profiler, call):
    assert call(profiler, {"a": 1}) is None
    assert list(report(profiler)) == ["a"]


class ItemsLie(dict):
    """A dict subclass whose Python-level views lie; only storage counts."""

    def items(self):
        return [("lie", 1)]

    def keys(self):
        return ["lie"]

    def __iter__(self):
        return iter(["lie"])

    def __len__(self):
        return 0


class ListLie(list):
    def __len__(self):
        return 0

    def __getitem__(self, index):
        return {"lie": 1}

    def __iter__(self):
        return iter([{"lie": 1}])


@pytest.mark.parametrize(
    "method, argument",
    [
        pytest.param("observe_dict", collections.OrderedDict(a=1), id="ordereddict"),
        pytest.param(
            "observe_dict", collections.defaultdict(int, a=1), id="defaultdict"
        ),
        pytest.param("observe_dict", ItemsLie(a=1), id="dict-subclass-storage"),
        pytest.param("observe_dicts", ListLie([{"a": 1}]), id="list-subclass-storage"),
        pytest.param(
            "observe_dicts", [collections.OrderedDict(a=1)], id="ordereddict-item"
        ),
    ],
)
def test_subclasses_are_read_through_their_own_storage(profiler, method, argument):
    getattr(profiler, method)(argument)
    assert list(report(profiler)) == ["a"]
