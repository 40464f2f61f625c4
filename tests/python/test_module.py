"""The vorel module object, the Profiler class, and FaultException."""

import ctypes
import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import vorel
from conftest import child_env, report
from hostile import GrowsDict, raise_fault


def run_python(code, **kwargs):
    """Runs `code` in a fresh interpreter that imports the same vorel."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=kwargs.pop("env", None),
        **kwargs,
    )


def subprocess_env():
    return child_env(PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


# --- Module and class properties ---------------------------------------------


def test_module_contents():
    assert vorel.__all__ == ["Profiler"]
    assert type(vorel.__all__) is list
    assert vorel.__doc__ == ""
    assert vorel.__name__ == "vorel"
    assert not hasattr(vorel, "FaultException")
    assert [name for name in dir(vorel) if not name.startswith("__")] == ["Profiler"]


def test_class_names_and_docs():
    cls = vorel.Profiler
    assert cls.__name__ == "Profiler"
    assert cls.__qualname__ == "Profiler"
    assert cls.__module__ == "builtins"
    assert cls.__mro__ == (cls, object)
    assert cls.__doc__ == ""
    # Interpreters before 3.10 drop a heap type's text signature when they
    # strip it from the doc.
    expected = "()" if sys.version_info >= (3, 10) else None
    assert cls.__text_signature__ == expected
    assert repr(cls()).startswith("<builtins.Profiler object at 0x")


@pytest.mark.parametrize(
    "name, signature",
    [
        pytest.param("observe_dict", "($self, py_dict)", id="observe_dict"),
        pytest.param("observe_dicts", "($self, py_list)", id="observe_dicts"),
        pytest.param("observe_arrow", "($self, data)", id="observe_arrow"),
        pytest.param("flush", "($self)", id="flush"),
        pytest.param("with_hash_key", "($cls, key)", id="with_hash_key"),
        pytest.param("flush_state", "($self)", id="flush_state"),
        pytest.param("merge_state", "($self, state)", id="merge_state"),
    ],
)
def test_method_signatures(name, signature):
    method = getattr(vorel.Profiler, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None
    assert method.__qualname__ == "Profiler." + name


def test_method_table_is_exactly_these_methods():
    own = {name for name in vars(vorel.Profiler) if not name.startswith("__")}
    assert own == {"observe_dict", "observe_dicts", "observe_arrow", "flush", "with_hash_key",
                   "flush_state", "merge_state"}


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):

        class Sub(vorel.Profiler):
            pass


def test_instances_have_no_dict_and_no_weakrefs(profiler):
    with pytest.raises(AttributeError):
        profiler.x = 1
    with pytest.raises(TypeError):
        weakref.ref(profiler)
    assert not hasattr(profiler, "__dict__")
    assert gc.is_tracked(profiler) is False
    profiler.observe_dict({"a": 1})
    assert list(report(profiler)) == ["a"]


def test_second_initialisation_fails_after_removal_from_sys_modules():
    # In a child process: the failed re-import must not disturb this session.
    result = run_python(
        """
        import sys
        import vorel
        first = vorel
        del sys.modules["vorel"]
        try:
            import vorel
        except ImportError as error:
            print("ImportError:", error)
        else:
            print("imported twice")
        p = first.Profiler()
        p.observe_dict({"a": 1})
        print(p.flush())
        """,
        env=subprocess_env(),
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("ImportError:")
    assert "once per interpreter process" in lines[0]
    assert lines[1].startswith('{"a":{"total_count":1,')
    assert result.stderr == ""


# --- Construction, flush and destruction -------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        pytest.param(
            (None,), {},
            "Profiler.__new__() takes 0 positional arguments but 1 was given",
            id="one-positional",
        ),
        pytest.param(
            (1, 2), {},
            "Profiler.__new__() takes 0 positional arguments but 2 were given",
            id="two-positional",
        ),
        pytest.param(
            (), {"x": 1},
            "Profiler.__new__() got an unexpected keyword argument 'x'",
            id="keyword",
        ),
        pytest.param(
            (), {"b": 1, "a": 2},
            "Profiler.__new__() got an unexpected keyword argument 'b'",
            id="first-keyword-in-order",
        ),
        pytest.param(
            (1,), {"x": 1},
            "Profiler.__new__() takes 0 positional arguments but 1 was given",
            id="positional-before-keyword",
        ),
    ],
)
def test_constructor_rejects_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        vorel.Profiler(*args, **kwargs)
    assert str(caught.value) == message
    assert vorel.Profiler().flush() == "{}"


def test_new_profiler_flushes_empty_text_twice(profiler):
    assert profiler.flush() == "{}"
    assert profiler.flush() == "{}"


def test_profilers_are_independent():
    first, second = vorel.Profiler(), vorel.Profiler()
    first.observe_dict({"a": 1})
    assert second.flush() == "{}"
    assert list(report(first)) == ["a"]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((1,), {}, id="positional"),
        pytest.param((), {"x": 1}, id="keyword"),
    ],
)
def test_flush_takes_no_arguments(profiler, args, kwargs):
    profiler.observe_dict({"a": 1})
    with pytest.raises(TypeError, match="takes no arguments|takes no keyword"):
        profiler.flush(*args, **kwargs)
    assert list(report(profiler)) == ["a"]


def test_destroying_a_profiler_with_columns_is_silent(capfd):
    profiler = vorel.Profiler()
    profiler.observe_dicts([{"a": 1, "b": "x", "c": None}] * 10)
    del profiler
    gc.collect()
    assert capfd.readouterr() == ("", "")


# --- Receiver check -----------------------------------------------------------


def bound_to(method_name, receiver):
    """The C function behind Profiler.<method_name>, bound to any receiver.

    Bypasses the method descriptor's own type check, which is the only way a
    foreign receiver can reach the module. PyMethodDescrObject starts with
    the object header, then d_type, d_name, d_qualname, then d_method.
    """
    descriptor = vorel.Profiler.__dict__[method_name]
    pointer_size = ctypes.sizeof(ctypes.c_void_p)
    method_def = ctypes.c_void_p.from_address(
        id(descriptor) + object.__basicsize__ + 3 * pointer_size
    ).value
    new_function = ctypes.pythonapi.PyCFunction_NewEx
    new_function.restype = ctypes.py_object
    new_function.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p]
    return new_function(method_def, receiver, None)


@pytest.mark.skipif(sys.implementation.name != "cpython", reason="CPython layout")
@pytest.mark.parametrize(
    "method_name, args",
    [
        pytest.param("observe_dict", ({"a": 1},), id="observe_dict"),
        pytest.param("observe_dicts", ([{"a": 1}],), id="observe_dicts"),
        pytest.param("flush", (), id="flush"),
        pytest.param("flush_state", (), id="flush_state"),
        pytest.param("merge_state", (vorel.Profiler.with_hash_key(bytes(16)).flush_state(),),
                     id="merge_state"),
    ],
)
def test_foreign_receiver_is_refused(method_name, args):
    class Impostor:
        pass

    with pytest.raises(TypeError) as caught:
        bound_to(method_name, Impostor())(*args)
    assert str(caught.value) == (
        "'test_foreign_receiver_is_refused.<locals>.Impostor' object "
        "cannot be converted to 'Profiler'"
    )
    profiler = vorel.Profiler.with_hash_key(bytes(16))
    bound_to(method_name, profiler)(*args)


@pytest.mark.skipif(sys.implementation.name != "cpython", reason="CPython layout")
def test_class_method_refuses_a_foreign_class():
    # The class method's receiver is the class; any other object, an instance
    # of it included, came around the descriptor.
    for receiver in (object(), vorel.Profiler(), dict):
        with pytest.raises(TypeError, match="cannot be converted to 'Profiler'"):
            bound_to("with_hash_key", receiver)(bytes(16))
    assert type(bound_to("with_hash_key", vorel.Profiler)(bytes(16))) is vorel.Profiler


# --- FaultException -----------------------------------------------------------


def test_fault_exception_class(fault_exception):
    assert fault_exception.__name__ == "FaultException"
    assert fault_exception.__module__ == "vorel"
    assert fault_exception.__mro__ == (fault_exception, BaseException, object)
    assert "internal fault" in fault_exception.__doc__
    assert "BaseException" in fault_exception.__doc__


def test_fault_is_not_an_exception_and_profiler_survives(fault_exception, capfd):
    profiler = vorel.Profiler()
    profiler.observe_dict({"before": 1})
    record = {}
    record["a"] = GrowsDict(record)
    caught = None
    try:
        try:
            profiler.observe_dict(record)
        except Exception:  # noqa: BLE001 - what must not catch it
            pytest.fail("FaultException caught by except Exception")
    except BaseException as error:  # noqa: BLE001 - the fault is not an Exception
        caught = error
    assert type(caught) is fault_exception
    assert caught.args == ("dictionary changed size during iteration",)
    assert str(caught) == "dictionary changed size during iteration"

    diagnostic = capfd.readouterr().err.splitlines()
    assert len(diagnostic) == 1
    line = diagnostic[0]
    assert line.startswith("vorel: internal fault in thread ")
    assert "conversion.cpp" in line
    assert "during Profiler.observe_dict" in line
    assert line.endswith(": dictionary changed size during iteration")

    # Earlier observations survive; the profiler takes further calls.
    profiler.observe_dict({"after": 1})
    assert sorted(report(profiler)) == ["after", "before"]


def test_fault_class_is_created_once(fault_exception):
    assert type(raise_fault(vorel.Profiler())) is fault_exception


# --- Memory exhaustion ----------------------------------------------------------


@pytest.mark.skipif(sys.platform != "linux", reason="uses RLIMIT_AS")
def test_exhausted_memory_ends_the_process_with_one_line():
    # A 256 MiB column name: the interpreter's own encoding of it (made
    # before Python 3.10; read in place from then on) fits under the limit,
    # the profile's copy of the name does not.
    result = run_python(
        """
        import resource
        import sys
        import vorel
        name = "n" * (256 << 20)
        p = vorel.Profiler()
        with open("/proc/self/statm") as statm:
            pages = int(statm.read().split()[0])
        in_use = pages * resource.getpagesize()
        encoding = (256 << 20) if sys.version_info < (3, 10) else 0
        limit = in_use + encoding + (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        p.observe_dict({name: 1})
        print("survived")
        """,
        env=subprocess_env(),
    )
    assert result.returncode == 1
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("vorel: memory allocation of ")
    assert lines[0].endswith(" bytes failed")
    size = int(lines[0].split()[4])
    assert size >= 256 << 20
