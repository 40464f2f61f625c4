# Type information for the compiled `vorel` extension module.
#
# Shipped in the wheel as the stub-only package `vorel-stubs` (PEP 561), next
# to the binary module, so that mypy, pyright and editors read the signatures
# from here; the binary itself carries only text signatures. Keep it in step
# with the method table of src/module/: names, parameters and results.
#
# Record types are `Dict[str, Any]`, not `Dict[str, object]`: dicts are
# invariant in their value type, so `Dict[str, int]` would not be accepted
# where `Dict[str, object]` is asked for, although the profiler takes it.

from typing import Any, Dict, List, Protocol, Tuple, Union, final

__all__ = ["Profiler"]

class _ArrowStream(Protocol):
    # The Arrow PyCapsule protocol: pyarrow Table and RecordBatchReader,
    # polars and pandas DataFrame, DuckDB relations, nanoarrow streams.
    def __arrow_c_stream__(self, requested_schema: Any = ...) -> Any: ...

class _ArrowArray(Protocol):
    # A record batch (a struct array) through the same protocol.
    def __arrow_c_array__(self, requested_schema: Any = ...) -> Tuple[Any, Any]: ...

@final
class Profiler:
    """Profiles a stream of records column by column.

    A record is a ``dict`` whose keys are column names (``str``). For every
    column the profiler keeps the number of values received, how many were
    null, the smallest and largest numeric value, and a HyperLogLog++
    estimate (precision 14) of the number of distinct values.

    Values are classified on the way in: ``None``, NaN and any value that is
    neither an integer (``__index__``, 64-bit), nor a float (``__float__``),
    nor a ``str`` count as null; integers and floats feed the extremes;
    integers, floats and strings feed the distinct count, an integer and the
    float of equal value counting as one distinct value. A 64-bit integer
    that no float holds exactly (beyond 2**53) stays its own value in the
    distinct count; its extremes are the nearest float.

    The class cannot be subclassed, and its instances take no attributes and
    no weak references.
    """

    def __new__(cls) -> Profiler:
        """A new profiler with an empty profile. It takes no arguments."""
    @classmethod
    def with_hash_key(cls, key: bytes) -> Profiler:
        """A new profiler whose value identities all derive from ``key``.

        ``key`` must be 16 ``bytes`` (``TypeError`` for another type,
        ``ValueError`` for another length). Every hash that decides a value's
        identity derives from it (the fingerprints of texts and of large
        integers, and each column's sketch keys), so profilers made with one
        key, in any process, count the same data the same way. Keep the key
        private: whoever knows it can build distinct values that collide.
        """
    def observe_dict(self, py_dict: Dict[str, Any]) -> None:
        """Adds one record to the profile.

        ``py_dict`` must be a ``dict`` (a subclass is accepted; its own
        ``items``/``__iter__`` are not used), else ``TypeError``. Every key
        must be a ``str``: another key raises ``TypeError`` and a key with a
        lone surrogate ``UnicodeEncodeError``; the record is then not
        observed. A value that fits no class is a null, never an error.
        """
    def observe_dicts(self, py_list: List[Dict[str, Any]]) -> None:
        """Adds every record of a list to the profile, as one batch.

        ``py_list`` must be a ``list`` (a subclass is accepted), else
        ``TypeError``. Items that are not ``dict`` are skipped silently. If
        any record fails as in :meth:`observe_dict`, the whole call fails and
        none of the list's records is observed.
        """
    def observe_arrow(self, data: Union[_ArrowStream, _ArrowArray]) -> None:
        """Adds every row of Arrow data to the profile, column by column.

        ``data`` is any object with ``__arrow_c_stream__`` (a pyarrow
        ``Table`` or ``RecordBatchReader``, a polars or pandas ``DataFrame``,
        a DuckDB relation) or with ``__arrow_c_array__`` giving a struct
        array (a record batch), else ``TypeError``. The report is the one
        :meth:`observe_dicts` gives for the rows of ``data.to_pylist()``:
        integers, floats (NaN is null), booleans (0 and 1), decimals (as
        ``float``) and text; every other type (dates, timestamps, binary,
        lists, structs, ...) counts as null. The interpreter lock is
        released while the data is read, so several threads may feed one
        profiler at once. A failing stream raises the producer's error
        and a Ctrl-C ``KeyboardInterrupt``; either way, nothing of the call
        is observed.
        """
    def flush(self) -> str:
        """Returns the profile as one compact JSON text and starts a new one.

        The text is an object mapping each column name to an object with
        the members ``"total_count"``, ``"null_count"``, ``"min_val"``,
        ``"max_val"`` (numbers; ``null`` when the column received no
        number, or when the extreme is infinite) and ``"estimated_cardinality"``, in that order. The
        order of the columns is not fixed. An empty profile gives ``"{}"``.
        The distinct-count estimate may differ slightly between runs over
        the same data. Never raises for any content of the profile.
        """
    def flush_state(self) -> bytes:
        """Returns the profile as a profile state and starts a new one.

        Takes the profile exactly as :meth:`flush` does (the profiler is
        empty afterwards), but instead of the report returns a compact,
        versioned binary state: every column's counts, nulls, extremes and
        the contents of its distinct-count sketch, a check value of the
        profiler's key (never the key) and a CRC-32. A dense column takes
        about 12.3 KB; docs/state-format.md describes the bytes.

        Give it to :meth:`merge_state` of a profiler made with the same
        :meth:`with_hash_key` key, in this process or any other, to add it
        to that profile. A plain ``Profiler()`` draws its own random key,
        so its states merge only back into itself.
        """
    def merge_state(self, state: bytes) -> None:
        """Adds the columns of a profile state to this profile.

        ``state`` is what :meth:`flush_state` returned. Counts and nulls
        add, extremes combine (of ``0.0`` and ``-0.0`` the one already in
        this profile stays), and each distinct-count sketch becomes the
        union of both, so merging the states of a dataset's parts gives the
        report of one profiler fed every part in order, distinct counts
        included. The whole state is merged in one step, or nothing is.

        ``state`` must be ``bytes`` (a subclass is accepted; for a
        ``bytearray`` or ``memoryview`` pass ``bytes(...)``), else
        ``TypeError``. ``ValueError``, with nothing merged, for bytes that
        are no profile state, of an unknown version, truncated or
        corrupted, or made under another key: another
        :meth:`with_hash_key` key, or by a plain ``Profiler()`` into a keyed
        profiler, or the reverse.
        """
