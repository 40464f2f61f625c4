"""The columnar readers, for installs with pyarrow (the "arrow" extra): CSV
and JSON lines cut into blocks that a few threads parse with pyarrow and
observe with Profiler.observe_arrow, which reads the Arrow buffers without
the interpreter lock; Parquet read a row group at a time the same way. They
give the reports of the pure-Python readers (readers.py) on the same input:
where pyarrow reads a block differently from Python's csv and json modules
(a JSON field that holds a list, mixed types, a number a double cannot hold),
that block is read by the Python code instead.

Types. Every CSV field is read as text and each block's columns are then
converted with pyarrow's casts, under the rule of readers.py: a column is a
number column when every field that is not a null marker reads as a number
in the whole file. Parquet's types are kept: dates, times, timestamps and
durations are written as ISO-8601 text before they are observed, since the
profiler counts values that are neither numbers nor text as null.
"""

import bisect
import codecs
import collections
import csv
import io
import itertools
import json
import mmap
import os
import queue
import struct
import sys
import threading
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple

from .blocks import (
    Block,
    BlocksRead,
    Joined,
    blank,
    blank_lines_possible,
    cut_blocks,
    cut_mapped,
    header_end,
    line_breaks,
    map_file,
)
from .collect import Collector, observe_records, observe_table
from .errors import InputError, decode_failure, needs_pyarrow, not_csv
from .readers import (
    NOT_NUMBER,
    NUMBER_WORDS,
    CsvSettings,
    Ragged,
    compact_json,
    csv_reader,
    field_number,
    flatten,
    header_of,
    json_objects,
    pad_rows,
    parse_json_lines,
    ragged_names,
    records_of,
    sniff_delimiter,
)

# Blocks of 2 MiB: pyarrow's fixed cost per block is then a small share,
# and a few threads with a block each keep the peak memory small.
BLOCK_BYTES = 2 << 20
# CSV blocks of 2.5 MiB: its threads then wait less on one another (each
# block is observed twice, as numbers and as text), while a block in flight
# takes about five times its size of memory.
CSV_BLOCK_BYTES = 5 << 19
_INT_SYNTAX = r"^[ \t]*[+-]?[0-9]+[ \t]*$"

Tick = Callable[[], None]


def load_pyarrow(purpose: str) -> Any:
    """pyarrow, its buffers taken from jemalloc where pyarrow has it: the
    command's blocks come and go, and jemalloc keeps the pages it is given
    back for the next block a while instead of handing them to the system
    at once, as the C library does with large buffers, at a third of the
    system time and no larger a peak. Elsewhere the C library's allocator
    serves."""
    try:
        import pyarrow
    except ImportError:
        raise InputError(needs_pyarrow(purpose)) from None
    try:
        pool = pyarrow.jemalloc_memory_pool()
    except (AttributeError, NotImplementedError):
        pool = None
    try:
        pyarrow.set_memory_pool(pool or pyarrow.system_memory_pool())
    except (AttributeError, NotImplementedError):
        pass
    return pyarrow


class _Functions:
    """pyarrow's compute functions by name, `functions.min_max(array)`, as
    pyarrow.compute has them (a trailing "_" dropped: `and_` is "and"),
    called through call_function. Importing pyarrow.compute builds a Python
    wrapper for each of its hundreds of functions: some 50 ms, a third of
    the whole run on a small file."""

    def __init__(self) -> None:
        try:
            from pyarrow._compute import call_function
        except ImportError:  # moved: the public name is always there
            from pyarrow.compute import call_function
        self._call = call_function

    def __getattr__(self, name: str) -> Callable[..., Any]:
        call, function = self._call, name.rstrip("_")

        def run(*args: Any, options: Any = None) -> Any:
            return call(function, list(args), options)

        run.__name__ = name
        setattr(self, name, run)
        return run

    # The functions called with options, with pyarrow.compute's arguments.

    def cast(self, values: Any, target: Any) -> Any:
        return self._call("cast", [values], compute_options("CastOptions")(target))

    def utf8_trim(self, values: Any, characters: str) -> Any:
        return self._call("utf8_trim", [values], compute_options("TrimOptions")(characters))

    def count_substring(self, values: Any, pattern: str) -> Any:
        return self._call("count_substring", [values],
                          compute_options("MatchSubstringOptions")(pattern))

    def match_substring_regex(self, values: Any, pattern: str) -> Any:
        return self._call("match_substring_regex", [values],
                          compute_options("MatchSubstringOptions")(pattern))


def compute_functions() -> Any:
    return _Functions()


def compute_options(name: str) -> Any:
    """An options class of pyarrow's compute functions, without importing
    pyarrow.compute where it can be helped (see _Functions)."""
    try:
        import pyarrow._compute as options
    except ImportError:
        import pyarrow.compute as options
    return getattr(options, name)


def available() -> bool:
    try:
        import pyarrow.csv
        import pyarrow.json  # noqa: F401
    except ImportError:
        return False
    return True


def default_threads(csv: bool = False) -> int:
    """The CPUs, at most six, or eight for CSV. A block spends a few per
    cent of its time holding the interpreter lock (Python's share of
    parsing and observing it), while each one's block in flight adds to the
    peak memory; a CSV block costs pyarrow more than a JSON one, so that two
    more threads still pay for their memory there."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(cpus, 8 if csv else 6))


class _Doubles(NamedTuple):
    zero: Any
    one: Any
    exact_limit: Any  # 2**53: from here on a double may not be the integer written
    exact_limit_bits: int  # the bit pattern of 2**53 read as an integer


_DOUBLES: List[_Doubles] = []


def _doubles(pa: Any) -> _Doubles:
    """The double scalars the checks compare with, built from their bytes:
    pyarrow turns a Python float into a scalar only after asking whether
    pandas is importable, and importing it takes longer than profiling a
    small file, and as much memory."""
    if not _DOUBLES:
        values = (0.0, 1.0, 2.0 ** 53)
        data = pa.py_buffer(struct.pack("<%dd" % len(values), *values))
        array = pa.Array.from_buffers(pa.float64(), len(values), [None, data])
        bits = struct.unpack("<q", struct.pack("<d", 2.0 ** 53))[0]
        _DOUBLES.append(_Doubles(array[0], array[1], array[2], bits))
    return _DOUBLES[0]


class _Unclean(Exception):
    """A CSV block does not end where a record ends (see blocks.py)."""


class _Job:
    """A call to run on a pool thread, and its outcome once run."""

    def __init__(self, work: Callable[[Any], Any], item: Any,
                 finished: threading.Condition) -> None:
        self._work = work
        self._finished = finished
        self._item: Any = item
        self._ran = threading.Event()
        self._cancelled = False
        self._value: Any = None
        self._error: Optional[BaseException] = None

    def run(self) -> None:
        try:
            if not self._cancelled:
                self._value = self._work(self._item)
        except BaseException as error:  # noqa: BLE001 - raised by result()
            self._error = error
        finally:
            self._item = None
            self._ran.set()
            with self._finished:
                self._finished.notify_all()

    def done(self) -> bool:
        return self._ran.is_set()

    def cancel(self) -> None:
        """The call is skipped if no thread has started it yet."""
        self._cancelled = True

    def result(self) -> Any:
        self._ran.wait()
        if self._error is not None:
            raise self._error
        return self._value


class _ThreadPool:
    """A few threads that run jobs in the order given. The command's own,
    as small as it needs: concurrent.futures imports the logging package,
    some 10 ms of the start-up."""

    def __init__(self, threads: int) -> None:
        self._jobs: "queue.SimpleQueue[Optional[_Job]]" = queue.SimpleQueue()
        self._threads: List[threading.Thread] = []
        self._size = threads
        self._finished = threading.Condition()

    def submit(self, work: Callable[[Any], Any], item: Any) -> _Job:
        job = _Job(work, item, self._finished)
        self._jobs.put(job)
        if len(self._threads) < self._size:
            thread = threading.Thread(target=self._serve, name="vorel-profile-%d" % len(self._threads),
                                      daemon=True)
            thread.start()
            self._threads.append(thread)
        return job

    def _serve(self) -> None:
        while True:
            job = self._jobs.get()
            if job is None:
                return
            job.run()

    def wait_any(self, jobs: List[_Job]) -> None:
        """Waits until one of `jobs` has run."""
        with self._finished:
            while not any(job.done() for job in jobs):
                self._finished.wait()

    def shutdown(self) -> None:
        """Waits for the jobs given and the threads."""
        for _ in self._threads:
            self._jobs.put(None)
        for thread in self._threads:
            thread.join()


class BlockPipeline:
    """Blocks worked on by a pool of threads, the results taken in the
    blocks' order. A block may be observed only once every block before it
    is known to be whole: `may_observe(index, whole)` waits for the verdict
    on the block before, and says whether this block may go on."""

    def __init__(self, threads: int) -> None:
        self.threads = threads
        self._lock = threading.Lock()
        self._verdicts: Dict[int, threading.Event] = {}
        self.first_unclean: Optional[int] = None

    def _event(self, index: int) -> threading.Event:
        with self._lock:
            event = self._verdicts.get(index)
            if event is None:
                event = self._verdicts[index] = threading.Event()
            return event

    def may_observe(self, index: int, whole: bool) -> bool:
        if index:
            self._event(index - 1).wait()
            with self._lock:
                self._verdicts.pop(index - 1, None)
        go_on = self.first_unclean is None
        if go_on and not whole:
            self.first_unclean = index
            go_on = False
        self._event(index).set()
        return go_on

    def run(self, blocks: Iterator[Block], work: Callable[[Block], Any],
            done: Callable[[Block, Any], None], ahead: int = 0) -> Optional[List[Block]]:
        """Runs `work` on every block and `done` on each result in order.
        Returns None, or when a block was found not whole, that block and
        the ones read after it (none of them observed).

        One block more than there are threads is worked on or waits for a
        thread at a time. With `ahead`, up to that many blocks may wait
        finished for the oldest one to finish (blocks that cost nothing
        once done, such as views of a mapped file): then a thread that
        finishes before the oldest one goes on with another block."""
        pool = _ThreadPool(self.threads)
        pending: Deque[Tuple[Block, _Job]] = collections.deque()
        try:
            for block in blocks:
                pending.append((block, pool.submit(work, block)))
                while len(pending) > self.threads + 1:
                    while pending and pending[0][1].done():
                        if self._take(pending, done):
                            return self._rest(pending, blocks)
                    unfinished = [future for _, future in pending if not future.done()]
                    if len(pending) <= ahead and len(unfinished) <= self.threads:
                        break
                    if len(pending) > ahead:
                        if self._take(pending, done):
                            return self._rest(pending, blocks)
                    else:
                        pool.wait_any(unfinished)
            while pending:
                if self._take(pending, done):
                    return self._rest(pending, blocks)
            return None
        finally:
            for _, future in pending:
                future.cancel()
            pool.shutdown()

    def _take(self, pending: Deque[Tuple[Block, "_Job"]],
              done: Callable[[Block, Any], None]) -> bool:
        block, future = pending[0]
        result = future.result()
        if self.first_unclean is not None and block.index >= self.first_unclean:
            return True
        pending.popleft()
        done(block, result)
        return False

    def _rest(self, pending: Deque[Tuple[Block, "_Job"]],
              blocks: Iterator[Block]) -> List[Block]:
        rest = []
        for block, future in pending:
            future.result()  # finishes, observing nothing
            rest.append(block)
        pending.clear()
        return rest


# --- CSV ---------------------------------------------------------------------

def _number_array(pa: Any, pc: Any, fields: Any, trimmed: bool = False) -> Tuple[str, Any]:
    """How a block's column of fields (a string array with nulls) reads:
    ("numbers", array), ("python", values) when only Python's conversion
    gives the exact values, or ("text", None).

    Every number column is cast to doubles, which count and compare as the
    integers they hold; only where an integer field is -0 or beyond 2**53
    does the exact integer differ, and such a column is converted by Python.
    A failed cast costs far more than a good one, so a few fields are looked
    at first: most text columns show it at once."""
    count = len(fields)
    if fields.null_count == count:
        return "numbers", fields
    for position in (0, count // 2, count - 1):
        field = fields[position].as_py()
        if field is not None and field_number(field) is NOT_NUMBER:
            return "text", None
    try:
        floats = pc.cast(fields, pa.float64())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        if trimmed:
            return "text", None
        blanks = pc.utf8_trim(fields, " \t")
        if pc.all(pc.equal(blanks, fields)).as_py() is not False:
            return "text", None
        return _number_array(pa, pc, blanks, True)
    # The cast reads a few spellings of NaN that Python's float() does not.
    nans = pc.is_nan(floats)
    if pc.any(nans).as_py():
        words = pc.filter(fields, nans).to_pylist()
        if any(w.strip(" \t").lower() not in NUMBER_WORDS for w in words):
            return "text", None
    doubles = _doubles(pa)
    large = pc.and_(pc.is_finite(floats), pc.greater_equal(pc.abs(floats), doubles.exact_limit))
    negative_zero = pc.and_(pc.equal(floats, doubles.zero),
                            pc.less(pc.divide(doubles.one, floats), doubles.zero))
    doubtful = pc.or_(large, negative_zero)
    if pc.any(doubtful).as_py():
        if pc.any(pc.match_substring_regex(pc.filter(fields, doubtful), _INT_SYNTAX)).as_py():
            values = [None if f is None else field_number(f) for f in fields.to_pylist()]
            if NOT_NUMBER in values:
                return "text", None
            return "python", values
    return "numbers", floats


_NEGATIVE_ZERO_BITS = -(2 ** 63)  # -0.0's bit pattern read as an integer: the least of all
_SIGN_BIT = 1 << 63


def _plain_doubles(pa: Any, pc: Any, floats: Any) -> bool:
    """Whether a column of doubles read from text holds no NaN, no -0.0 and
    no value beyond 2**53: then every field reads as its double.

    Read as integers, the bit patterns of doubles order as their magnitudes
    within each sign, NaN and infinity above all: as signed integers the
    positive doubles keep their order and the negative ones come below them
    (-0.0 least of all), as unsigned integers the negative ones come above
    the positive ones. So two passes without a copy decide it: the least
    and greatest signed pattern, and the greatest unsigned one."""
    chunks = floats.chunks if hasattr(floats, "chunks") else [floats]
    return _plain_chunks(pa, pc, [chunk for chunk in chunks if chunk.null_count < len(chunk)])


def _plain_chunks(pa: Any, pc: Any, chunks: List[Any]) -> bool:
    """_plain_doubles over arrays of doubles put end to end (none copied)."""
    if not chunks:
        return True
    limit = _doubles(pa).exact_limit_bits
    signed = pc.min_max(pa.chunked_array([chunk.view(pa.int64()) for chunk in chunks], pa.int64()))
    if signed["max"].as_py() >= limit or signed["min"].as_py() == _NEGATIVE_ZERO_BITS:
        return False
    unsigned = pa.chunked_array([chunk.view(pa.uint64()) for chunk in chunks], pa.uint64())
    return bool(pc.max(unsigned).as_py() < _SIGN_BIT + limit)


def _doubtful(pa: Any, pc: Any, table: Any, names: List[str]) -> List[str]:
    """The columns among `names` (doubles) that _plain_doubles refuses. It
    asks whether some value is doubtful, so it holds for all the columns
    when it holds for them put end to end: two calls for the block, each
    of which gives the interpreter lock back and waits to take it again,
    where the threads of the other blocks want it too."""
    arrays = [chunk for name in names for chunk in table.column(name).chunks
              if chunk.null_count < len(chunk)]
    if _plain_chunks(pa, pc, arrays):
        return []
    return [name for name in names if not _plain_doubles(pa, pc, table.column(name))]


class _MappedLineNumbers:
    """The line numbers of places in a mapped file, from the line feeds
    before them: each stretch of the file is counted once, when a line
    number in it is first asked for (an error, a ragged row)."""

    def __init__(self, count_newlines: Callable[[int, int], int], start: int, line: int) -> None:
        self._count = count_newlines
        self._known = [(start, line)]
        self._lock = threading.Lock()

    def at(self, offset: int) -> int:
        with self._lock:
            index = bisect.bisect_right(self._known, (offset, sys.maxsize)) - 1
            start, line = self._known[max(index, 0)]
            if start != offset:
                line += self._count(start, offset)
                bisect.insort(self._known, (offset, line))
            return line


def _record_line(lines: Iterable[str], delimiter: str, number: int) -> Optional[int]:
    """The lines before the one where the number-th record of `lines`
    starts, counted as pyarrow numbers its rows: from 1, blank lines not
    counted (they are no records). None when there are fewer records."""
    reader = csv_reader(lines, delimiter)
    before = records = 0
    try:
        for row in reader:
            if row:
                records += 1
                if records == number:
                    return before
            before = reader.line_num
    except csv.Error:  # the end of the bytes is inside a record
        pass
    return None


def _first_number(invalid: List[Tuple[Optional[int], str]]) -> Optional[int]:
    """pyarrow's number of the first of a block's invalid rows (its records
    counted from 1), None where it does not say."""
    numbers = [number for number, _ in invalid if number is not None and number > 0]
    return min(numbers) if numbers else None


class _MappedStream(io.RawIOBase):
    """The bytes of a mapped file from an offset on, as a stream."""

    def __init__(self, mapped: Any, start: int) -> None:
        super().__init__()
        self._mapped = mapped
        self._at = start

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        size = max(0, min(len(buffer), len(self._mapped) - self._at))
        buffer[:size] = self._mapped[self._at:self._at + size]
        self._at += size
        return size


class ArrowCsvReader:
    """CSV in blocks parsed by pyarrow in threads (see the module's comment)."""

    def __init__(self, source: Any, settings: CsvSettings) -> None:
        self.pa = load_pyarrow("the columnar CSV reader")
        import pyarrow.csv
        self.pc = compute_functions()
        self.pacsv = pyarrow.csv
        self.source = source
        self.settings = settings
        self.ragged = Ragged()
        self.header: List[str] = []
        self.numbers: Dict[str, None] = {}  # columns read as numbers so far
        self.typed = threading.Event()  # set once the first block's columns are typed
        self.mapped: Any = None  # the file mapped into memory (an mmap), if it is
        self.buffer: Any = None  # the same bytes as a pyarrow buffer

    def feed(self, collector: Collector, tick: Tick) -> None:
        settings = self.settings
        stream = self.source.counting()
        blocks: Iterator[Block]
        mapped = self._map()
        if mapped is not None:
            size = 1 << 16
            while True:  # enough of the start to hold the header
                head = mapped[:size]
                skip, end = self._header_span(head)
                if end < len(head) or len(head) == len(mapped):
                    break
                size *= 4
        else:
            blocks = cut_blocks(stream, CSV_BLOCK_BYTES, quoted=True)
            first = next(blocks, None)
            if first is None:
                return
            head = first.data
            skip, end = self._header_span(head)
        try:
            header_text = head[skip:end].decode(settings.encoding)
        except UnicodeDecodeError as error:
            raise decode_failure(head[skip:], error.start, 1, settings.encoding) from None
        line = 1 + head.count(b"\n", 0, end)
        delimiter = settings.delimiter or sniff_delimiter(header_text.split("\n", 1)[0])
        self.delimiter = delimiter
        fields = next(csv.reader(io.StringIO(header_text, newline=""), delimiter=delimiter), [])
        self.header = header_of(fields, settings.warn)
        if collector.again is None:
            collector.declare(self.header)
            if not settings.infer:
                collector.found_text(self.header)
        pa, pacsv = self.pa, self.pacsv
        self.read_options = pacsv.ReadOptions(column_names=self.header, use_threads=False,
                                              block_size=1 << 22, encoding=settings.encoding)
        self.convert_options = pacsv.ConvertOptions(
            column_types={name: pa.string() for name in self.header},
            null_values=list(settings.nulls), strings_can_be_null=True,
            quoted_strings_can_be_null=True)

        if mapped is not None:
            blocks = self._mapped_blocks(end, line)
        else:
            rest = blocks

            def all_blocks() -> Iterator[Block]:
                yield Block(head[end:], line, 0)
                for block in rest:
                    yield block

            blocks = all_blocks()
        pipeline = BlockPipeline(max(1, settings.threads))

        def done(block: Block, rows: int) -> None:
            if block.start >= 0:
                self._release(block.start + len(block.data))
            tick()

        try:
            unread = pipeline.run(blocks, lambda block: self._block(block, collector, pipeline),
                                  done, 4 * pipeline.threads if mapped is not None else 0)
            if unread:
                self._serial(unread, BlocksRead(blocks, 8 * CSV_BLOCK_BYTES), collector, tick)
        finally:
            self._unmap()
        warning = self.ragged.warning(len(self.header))
        if warning and collector.again is None:
            settings.warn(warning)

    def _header_span(self, data: Any) -> Tuple[int, int]:
        """Where the header record starts and ends in the first bytes of
        the input: after a UTF-8 byte-order mark and blank lines, and up to
        its line break outside quotes (the end of `data` when it has none)."""
        start = 0
        if codecs.lookup(self.settings.encoding).name == "utf-8" and \
                data.startswith(codecs.BOM_UTF8):
            start = len(codecs.BOM_UTF8)
        while True:  # blank lines before the header
            if data.startswith(b"\n", start):
                start += 1
            elif data.startswith(b"\r\n", start):
                start += 2
            else:
                return start, start + header_end(data[start:])

    # A regular file is mapped into memory and its blocks are views of the
    # mapping (see blocks.py); the pages of the blocks done are handed back,
    # so that the process's resident memory stays that of the blocks in
    # flight, whatever the file's size.

    def _map(self) -> Any:
        source = self.source
        if source.seekable and source.path != "-" and source.total_bytes:
            self.mapped = map_file(source.raw)
        if self.mapped is None:
            return None
        pa = self.pa
        self.buffer = pa.py_buffer(self.mapped)
        byte = pa.Array.from_buffers(pa.uint8(), 3, [None, pa.py_buffer(b'"\n\r')])
        self._quote, self._newline, self._return = byte[0], byte[1], byte[2]
        self._released = self._told = 0
        return self.mapped

    def _unmap(self) -> None:
        mapped = self.mapped
        self.mapped = self.buffer = None
        if mapped is not None:
            try:
                mapped.close()
            except BufferError:  # an array still refers to it: the collector frees it
                pass

    def _count(self, byte: Any, start: int, end: int) -> int:
        """How often `byte` occurs in the mapped file's bytes start to end,
        counted by pyarrow without the interpreter lock."""
        pa, pc = self.pa, self.pc
        array = pa.Array.from_buffers(pa.uint8(), end - start,
                                      [None, self.buffer.slice(start, end - start)])
        return pc.sum(pc.equal(array, byte)).as_py() or 0

    def _mapped_blocks(self, start: int, line: int) -> Iterator[Block]:
        self.lines = _MappedLineNumbers(lambda a, b: self._count(self._newline, a, b), start, line)
        count = lambda a, b: self._count(self._quote, a, b)  # noqa: E731
        first = next(cut_mapped(self.mapped, start, max(1, CSV_BLOCK_BYTES // 16), count), None)
        if first is None:
            return
        has_quote = self._quote_search() if len(self.mapped) > 32 * CSV_BLOCK_BYTES else None
        cuts = itertools.chain([first], cut_mapped(self.mapped, first[1], CSV_BLOCK_BYTES, count,
                                                   has_quote))
        for index, (begin, end, quoted) in enumerate(cuts):
            yield Block(self.buffer.slice(begin, end - begin), 0, index, -1, begin, quoted)

    def _quote_search(self) -> Optional[Callable[[int, int], bool]]:
        """Whether the mapped bytes from a to b hold a quote, asked of the C
        library's memchr, which ctypes calls without the interpreter lock:
        the search of every byte of the file (and the first touch of its
        pages) is then no longer work that the threads parsing the blocks
        wait for. Worth importing ctypes for a large file only; None where
        it cannot be had, for mmap's own search."""
        try:
            import ctypes
            memchr = ctypes.CDLL(None).memchr
            memchr.restype = ctypes.c_void_p
            memchr.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t)
            base = self.buffer.address
        except (ImportError, OSError, AttributeError, TypeError):
            return None
        return lambda a, b: memchr(base + a, ord('"'), b - a) is not None

    def _release(self, end: int) -> None:
        """Hands back the pages of the mapped file before `end`: its blocks
        are done. They are the page cache's; read again, they come back."""
        mapped = self.mapped
        end -= end % mmap.PAGESIZE
        if mapped is not None and end > self._released and hasattr(mapped, "madvise"):
            try:
                mapped.madvise(mmap.MADV_DONTNEED, self._released, end - self._released)
            except (OSError, ValueError, AttributeError):
                pass
            self._released = end
        if end - self._told >= 8 * CSV_BLOCK_BYTES:
            self._told = end
            try:
                self.source.raw.seek(end)  # for the progress line
            except (OSError, ValueError):
                pass

    def _release_inside(self, block: Block) -> None:
        """Hands back the pages that hold nothing but a block's bytes, once
        it is read (the block's own thread, so as not to wait for the
        blocks before it)."""
        mapped = self.mapped
        start = -(-block.start // mmap.PAGESIZE) * mmap.PAGESIZE
        end = block.start + len(block.data)
        end -= end % mmap.PAGESIZE
        if mapped is not None and end > start and hasattr(mapped, "madvise"):
            try:
                mapped.madvise(mmap.MADV_DONTNEED, start, end - start)
            except (OSError, ValueError, AttributeError):
                pass

    def _first_line(self, block: Block) -> int:
        """The input's number of a block's first line."""
        return block.first_line if block.start < 0 else self.lines.at(block.start)

    def _parse_options(self, invalid: List[Tuple[Optional[int], str]]) -> Any:
        def handler(row: Any) -> str:
            invalid.append((row.number, row.text))
            return "skip"
        return self.pacsv.ParseOptions(delimiter=self.delimiter, newlines_in_values=True,
                                       invalid_row_handler=handler)

    def _parse_error(self, error: Exception, data: Any, first_line: int) -> InputError:
        data = bytes(data)
        try:
            data.decode(self.settings.encoding)
        except UnicodeDecodeError as decoding:
            return decode_failure(data, decoding.start, first_line, self.settings.encoding)
        return InputError(not_csv(first_line, str(error)))

    def _read(self, data: Any, doubles: List[str],
              invalid: List[Tuple[Optional[int], str]],
              columns: Optional[List[str]] = None) -> Any:
        """A block read by pyarrow: the columns in `doubles` as doubles,
        the others as text (only `columns`, when given)."""
        pa = self.pa
        types = {name: pa.string() for name in self.header}
        types.update((name, pa.float64()) for name in doubles)
        convert = self.pacsv.ConvertOptions(
            column_types=types, null_values=list(self.settings.nulls), strings_can_be_null=True,
            quoted_strings_can_be_null=True, include_columns=columns or [])
        options = self.read_options
        if len(data) >= options.block_size:
            options = self.pacsv.ReadOptions(column_names=self.header, use_threads=False,
                                             block_size=len(data) + 1, encoding=self.settings.encoding)
        invalid.clear()
        if not isinstance(data, pa.Buffer):
            data = pa.py_buffer(data)
        return self.pacsv.read_csv(data, read_options=options,
                                   parse_options=self._parse_options(invalid), convert_options=convert)

    def _block(self, block: Block, collector: Collector, pipeline: BlockPipeline) -> int:
        if block.start < 0:
            return self._read_block(block, collector, pipeline)
        # In a mapped file the first block is a small one, and the others
        # wait for its verdict on the columns' types: then they parse the
        # number columns as doubles at once instead of as text and a cast.
        if block.index:
            self.typed.wait()
        try:
            return self._read_block(block, collector, pipeline)
        finally:
            if block.index == 0:
                self.typed.set()
            self._release_inside(block)

    def _read_block(self, block: Block, collector: Collector, pipeline: BlockPipeline) -> int:
        pa, pc = self.pa, self.pc
        invalid: List[Tuple[Optional[int], str]] = []
        data = block.data
        if blank(data):
            pipeline.may_observe(block.index, True)
            return 0
        quoted = block.quotes if block.quotes is not None else b'"' in data
        # A block without a quote is whole (a cut inside a quoted field
        # leaves a quote on either side of it): it says so at once, so that
        # the blocks after it need not wait for it to be parsed.
        if not quoted and not pipeline.may_observe(block.index, True):
            return 0
        # The columns read as numbers so far are parsed as doubles at once,
        # cheaper than text and a cast; a field that is not a double sends
        # the block back to be read as text.
        doubles = [] if collector.again is not None else \
            [name for name in self.numbers if name not in collector.text_columns]
        table = None
        if doubles:
            try:
                table = self._read(data, doubles, invalid)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                doubles = []
        if table is None:
            try:
                table = self._read(data, [], invalid)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
                if quoted and not pipeline.may_observe(block.index, False):
                    return 0
                raise self._parse_error(error, data, self._first_line(block)) from None
        whole = True
        if quoted:
            # A short last record that opens a quote and does not close it
            # (the block ends inside a quoted field) counts as many line
            # breaks as a whole one: such a row is not trusted either.
            whole = len(self.header) >= 2 and \
                not any(text.count('"') & 1 for _, text in invalid) and \
                self._records(table, invalid) == self._line_breaks(block)
        if quoted and not pipeline.may_observe(block.index, whole):
            return 0
        if doubles:
            # A NaN, a -0 or a value beyond 2**53 may have been written as
            # what Python reads otherwise: those columns again, as text.
            doubtful = _doubtful(pa, pc, table, doubles)
            if doubtful:
                again = self._read(data, [], [], doubtful)
                for name in doubtful:
                    index = table.column_names.index(name)
                    table = table.set_column(index, name, again.column(name))
        if block.start >= 0:
            self._release_inside(block)  # read: its pages are not needed while it is observed
        self._observe_columns(table, collector)
        if collector.again is None:
            collector.add_rows(table.num_rows + len(invalid))
        if invalid:
            line = self._ragged_line(block, invalid) if collector.again is None else None
            self._observe_ragged(invalid, line, collector)
        return table.num_rows + len(invalid)

    def _ragged_line(self, block: Block, invalid: List[Tuple[Optional[int], str]]) -> Optional[int]:
        """The line of the first invalid row of a block. pyarrow numbers
        records, and a quoted field may hold line breaks: the block is read
        again by the csv module up to that record (rows of other widths
        are rare; the blocks without them are not read twice)."""
        number = _first_number(invalid)
        if number is None:
            return None
        data = block.data
        text = (data.to_pybytes() if isinstance(data, self.pa.Buffer) else bytes(data)).decode(
            self.settings.encoding, "replace")
        before = _record_line(io.StringIO(text, newline=""), self.delimiter, number)
        return None if before is None else self._first_line(block) + before

    def _line_breaks(self, block: Block) -> Optional[int]:
        """The line breaks of a block (its line feeds, and one for a last
        line without one), or None when it may hold an empty line: then its
        records cannot be counted from its line breaks, and it is read on
        in one piece. A mapped block is searched by pyarrow, without the
        interpreter lock."""
        if block.start < 0:
            if blank_lines_possible(block.data):
                return None
            return line_breaks(block.data, block.lines)
        pa, pc = self.pa, self.pc
        mapped, start, size = self.mapped, block.start, len(block.data)
        end = start + size
        if mapped[start] == 10 or mapped[start:start + 2] == b"\r\n":
            return None
        codes = pa.Array.from_buffers(pa.uint8(), size, [None, self.buffer.slice(start, size)])
        feeds = pc.equal(codes, self._newline)
        if size > 1 and pc.any(pc.and_(feeds.slice(0, size - 1), feeds.slice(1))).as_py():
            return None  # "\n\n"
        if size > 2 and mapped.find(b"\r", start, end) >= 0:
            returns = pc.equal(codes, self._return)
            if pc.any(pc.and_(pc.and_(feeds.slice(0, size - 2), returns.slice(1, size - 2)),
                              feeds.slice(2))).as_py():
                return None  # "\n\r\n"
        return (pc.sum(feeds).as_py() or 0) + (mapped[end - 1] != 10)

    def _records(self, table: Any, invalid: List[Tuple[Optional[int], str]]) -> int:
        """The line breaks the records of a block hold: one each, and those
        inside its values."""
        return table.num_rows + self._breaks_inside(table) + \
            sum(1 + text.count("\n") for _, text in invalid)

    def _breaks_inside(self, table: Any) -> int:
        """The line feeds inside the text values of a table (pyarrow's
        search, without the interpreter lock: the blocks' threads)."""
        pa, pc = self.pa, self.pc
        texts = [chunk for column in table.columns if pa.types.is_string(column.type)
                 for chunk in column.chunks]
        if not texts:
            return 0
        counts = pc.count_substring(pa.chunked_array(texts, pa.string()), "\n")
        return pc.sum(counts).as_py() or 0

    def _breaks_in_values(self, table: Any) -> int:
        """The same as _breaks_inside, counted in the bytes that hold the
        values of each array end to end: a copy and bytes.count cost less
        than pyarrow's search of each value, but keep the interpreter lock
        (the reading in one piece, on one thread)."""
        pa = self.pa
        breaks = 0
        for column in table.columns:
            if not pa.types.is_string(column.type):
                continue
            for chunk in column.chunks:
                _, offsets, values = chunk.buffers()
                if values is None or not len(chunk):
                    continue
                bounds = pa.Array.from_buffers(pa.int32(), len(chunk) + 1, [None, offsets],
                                               offset=chunk.offset)
                start, end = bounds[0].as_py(), bounds[len(chunk)].as_py()
                breaks += values.slice(start, end - start).to_pybytes().count(b"\n")
        return breaks

    def _observe_columns(self, table: Any, collector: Collector) -> None:
        """A block's columns of fields into the collector (see collect.py)."""
        pa, pc = self.pa, self.pc
        again = collector.again
        if again is not None:
            names = [name for name in table.column_names if name in again]
            if names:
                observe_table(collector.texts_again, table.select(names))
            return
        text: List[str] = []
        found: List[str] = []
        numbers: Dict[str, Any] = {}
        python: Dict[str, List[Any]] = {}
        for name, fields in zip(table.column_names, table.columns):
            if not self.settings.infer or name in collector.text_columns:
                text.append(name)
                continue
            if pa.types.is_floating(fields.type):
                numbers[name] = fields
                continue
            kind, values = _number_array(pa, pc, fields)
            if kind == "numbers":
                self.numbers.setdefault(name, None)
            if kind == "numbers":
                numbers[name] = values
            elif kind == "python":
                python[name] = values
            else:
                found.append(name)
        collector.found_text(found)
        if numbers:
            observe_table(collector.values, pa.table(numbers))
        if python:
            observe_records(collector.values, records_of(list(python), list(python.values())))
        if numbers or python:
            collector.saw_numbers(list(numbers) + list(python))
        text += found
        if collector.shadow:
            observe_table(collector.texts, table)
        elif text:
            observe_table(collector.texts, table.select(text) if len(text) < table.num_columns
                          else table)

    def _observe_ragged(self, invalid: List[Tuple[Optional[int], str]], line: Optional[int],
                        collector: Collector) -> None:
        """Rows of other widths than the header's, `line` the line of the
        first."""
        pa = self.pa
        nulls = frozenset(self.settings.nulls)
        rows = []
        for _, text in invalid:
            row = next(csv.reader(io.StringIO(text, newline=""), delimiter=self.delimiter), [])
            if row:
                rows.append(row)
        if collector.again is None:
            self.ragged.note(len(rows), line)
        width = len(self.header)
        for size, group in sorted(pad_rows(rows, width).items()):
            names = ragged_names(self.header, size)
            if collector.again is None:
                collector.declare(names)
                if not self.settings.infer:
                    collector.found_text(names)
            columns = list(zip(*group))
            table = pa.table({name: pa.array([None if f is None or f in nulls else f for f in column],
                                             pa.string())
                              for name, column in zip(names, columns)})
            self._observe_columns(table, collector)

    def _serial(self, rest: List[Block], stream: BlocksRead, collector: Collector,
                tick: Tick) -> None:
        """The input from the first block found not whole on, read in one
        piece by pyarrow's streaming reader."""
        first_line = self._first_line(rest[0])
        mapped = rest[0].start >= 0
        if mapped:
            joined: Any = self.pa.BufferReader(self.buffer.slice(rest[0].start))
        else:
            prefix = b"".join(block.data for block in rest)
            joined = io.BufferedReader(Joined(prefix, stream), 1 << 20)  # type: ignore[arg-type]
        invalid: List[Tuple[Optional[int], str]] = []
        pa = self.pa
        # Read once, standard input gives the line of the first invalid row
        # from its first blocks in this piece (`stream` keeps them) when it
        # is among them; further on, from the lines of the rows before it:
        # one each, and those inside their values (blank lines among them
        # are not seen). pyarrow tells of an invalid row when it parses its
        # part of the input, before the batch that holds the rows around it.
        counting = not mapped and collector.again is None and self.ragged.first_line is None
        if not counting:
            stream.kept = None
        rows = breaks = 0  # the rows of the batches so far, the line feeds inside their values
        line: Optional[int] = None
        try:
            reader = self.pacsv.open_csv(joined, read_options=self.read_options,
                                         parse_options=self._parse_options(invalid),
                                         convert_options=self.convert_options)
            for batch in reader:
                table = pa.Table.from_batches([batch])
                if counting:
                    number = _first_number(invalid)
                    if number is not None and number - 1 - rows < table.num_rows:
                        before = table.slice(0, max(number - 1 - rows, 0))
                        line = first_line + number - 1 + breaks + self._breaks_in_values(before)
                        counting = False
                    rows += table.num_rows
                    breaks += self._breaks_in_values(table)
                self._observe_columns(table, collector)
                if collector.again is None:
                    collector.add_rows(table.num_rows)
                tick()
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
            if "Empty CSV" in str(error):
                return
            raise InputError(not_csv(first_line, str(error))) from None
        if invalid:
            if collector.again is None:
                collector.add_rows(len(invalid))
                number = _first_number(invalid)
                if number is not None and self.ragged.first_line is None:
                    # What is still at hand is read again by the csv module,
                    # up to that record: rows of other widths are rare.
                    if mapped:
                        text: Any = io.TextIOWrapper(
                            io.BufferedReader(_MappedStream(self.mapped, rest[0].start), 1 << 20),
                            self.settings.encoding, errors="replace", newline="")
                    else:
                        kept = prefix + b"".join(stream.kept or [])
                        text = io.StringIO(kept.decode(self.settings.encoding, "replace"),
                                           newline="")
                    before = _record_line(text, self.delimiter, number)
                    if before is not None:
                        line = first_line + before
                    elif counting:  # after the last row
                        line = first_line + number - 1 + breaks
            self._observe_ragged(invalid, line, collector)


# --- JSON lines ----------------------------------------------------------------

# A block of a file is read with this much more, so that the line that
# crosses its end comes in the same read as a rule.
_SPAN_SLACK = 64 << 10


class _Span(NamedTuple):
    """A stretch of a file for one block: the lines that start within
    [index * size, (index + 1) * size), or up to the end for the last."""

    index: int  # type: ignore[assignment]  # a field named as tuple.index
    size: int
    last: bool


class _Piece(NamedTuple):
    """A block's bytes: data[start:end], line feeds counted."""

    data: Any  # bytes or bytearray
    start: int
    end: int
    lines: int

    def text(self) -> bytes:
        return bytes(self.data[self.start:self.end])


class _SpanLineNumbers:
    """The input's number of each block's first line, known once every block
    before it has counted its line feeds. Only a block that Python reads, or
    that fails, asks for it."""

    def __init__(self) -> None:
        self._known = threading.Condition()
        self._first = {0: 1}
        self._counts: Dict[int, int] = {}
        self._next = 0  # the first block whose count has not been added up
        self._failed = False

    def count(self, index: int, lines: int) -> None:
        with self._known:
            self._counts[index] = lines
            while self._next in self._counts:
                self._first[self._next + 1] = self._first[self._next] + self._counts.pop(self._next)
                self._next += 1
            self._known.notify_all()

    def fail(self) -> None:
        """A block gave up before counting: nobody waits for it."""
        with self._known:
            self._failed = True
            self._known.notify_all()

    def first_line(self, index: int) -> int:
        with self._known:
            self._known.wait_for(lambda: index in self._first or self._failed)
            return self._first.get(index, 1)


def _read_span(fd: int, span: _Span) -> _Piece:
    """The lines of a file that start within a span, read with os.pread:
    the reads give the interpreter lock back, so the threads read their
    blocks at once, each from its own offset. A line of any length is read
    once, by the block it starts in."""
    origin = span.index * span.size
    if span.index == 0:
        data: Any = os.pread(fd, span.size + _SPAN_SLACK, 0)
        start = len(codecs.BOM_UTF8) if data.startswith(codecs.BOM_UTF8) else 0
        edge = span.size - 1  # a line break from here on ends the block
    else:
        # From the byte before the span: a line starts at the span's first
        # byte when that byte is a line break.
        data = os.pread(fd, span.size + 1 + _SPAN_SLACK, origin - 1)
        start = data.find(b"\n", 0, span.size)
        if start < 0:
            return _Piece(b"", 0, 0, 0)  # inside a line that started before
        start += 1
        edge = span.size
    offset = origin if span.index == 0 else origin - 1
    end = -1 if span.last else data.find(b"\n", edge)
    searched = len(data)
    while end < 0:
        more = os.pread(fd, max(len(data), 1 << 16), offset + len(data))
        if not more:
            end = len(data)
            break
        if isinstance(data, bytes):
            data = bytearray(data)
        data += more
        if not span.last:
            end = data.find(b"\n", searched)
        searched = len(data)
    if end < len(data) and not span.last:
        end += 1
    return _Piece(data, start, end, data.count(b"\n", start, end))


class ArrowJsonLinesReader:
    """JSON lines in blocks parsed by pyarrow in threads. A file is cut into
    spans that the threads read themselves; a stream (standard input,
    compressed input) is cut into blocks as it is read."""

    def __init__(self, source: Any, encoding: str, threads: int,
                 warn: Callable[[str], None]) -> None:
        self.pa = load_pyarrow("the columnar JSON reader")
        import pyarrow.json
        self.pc = compute_functions()
        self.pajson = pyarrow.json
        self.warn = warn
        self.source = source
        self.encoding = encoding
        self.threads = max(1, threads)
        self.skipped = 0
        self._lock = threading.Lock()
        # pyarrow reads only UTF-8; other encodings go to Python.
        self._arrow = codecs.lookup(encoding).name in ("utf-8", "utf-8-sig", "ascii")
        # Fields that pyarrow would read as timestamps: read as text.
        self._text_fields: Dict[Tuple[str, ...], None] = {}
        self._lines = _SpanLineNumbers()

    def feed(self, collector: Collector, tick: Tick) -> None:
        source = self.source
        pipeline = BlockPipeline(self.threads)
        self._learn(source.head())
        if source.seekable and source.path != "-" and source.total_bytes is not None and \
                hasattr(os, "pread"):  # not on Windows
            fd = source.raw.fileno()
            count = max(1, -(-source.total_bytes // BLOCK_BYTES))
            spans = (_Span(index, BLOCK_BYTES, index == count - 1) for index in range(count))

            def read_span(span: _Span) -> int:
                try:
                    piece = _read_span(fd, span)
                    self._lines.count(span.index, piece.lines)
                except BaseException:
                    self._lines.fail()
                    raise
                return self._block(piece, lambda: self._lines.first_line(span.index), collector)

            def span_done(span: _Span, rows: int) -> None:
                # The file's position follows the blocks done, for the
                # progress line.
                if not span.last:
                    source.raw.seek((span.index + 1) * span.size)
                tick()

            pipeline.run(spans, read_span, span_done)  # type: ignore[arg-type]
        else:
            def read_block(block: Block) -> int:
                data = block.data
                start = len(codecs.BOM_UTF8) if block.index == 0 and \
                    data.startswith(codecs.BOM_UTF8) else 0
                return self._block(_Piece(data, start, len(data), block.lines),
                                   lambda: block.first_line, collector)

            blocks = cut_blocks(source.counting(), BLOCK_BYTES, quoted=False)
            pipeline.run(blocks, read_block, lambda block, rows: tick())
        if self.skipped:
            self.warn("skipped %d JSON values that are not objects" % self.skipped)

    def _learn(self, head: bytes) -> None:
        """Finds the fields that pyarrow would read as timestamps in the
        first lines, so that no block has to be read twice for them."""
        head = head[:head.rfind(b"\n") + 1]
        if head.startswith(codecs.BOM_UTF8):
            head = head[len(codecs.BOM_UTF8):]
        if not self._arrow or not head.strip():
            return
        try:
            table = self._read(head)
        except (self.pa.ArrowInvalid, self.pa.ArrowNotImplementedError):
            return
        self._stamps(table)

    def _stamps(self, table: Any) -> bool:
        """Notes the timestamp fields of a table, nested ones by their path;
        whether there were any."""
        is_struct, is_timestamp = self.pa.types.is_struct, self.pa.types.is_timestamp
        found: List[Tuple[str, ...]] = []

        def walk(path: Tuple[str, ...], kind: Any) -> None:
            if is_timestamp(kind):
                found.append(path)
            elif is_struct(kind):
                for index in range(kind.num_fields):
                    child = kind.field(index)
                    walk(path + (child.name,), child.type)

        for field in table.schema:
            walk((field.name,), field.type)
        if found:
            with self._lock:
                self._text_fields.update(dict.fromkeys(found))
        return bool(found)

    def _read(self, data: Any) -> Any:
        """Bytes as pyarrow reads them, the timestamp fields found so far
        read as text (the other fields of their objects as pyarrow finds
        them)."""
        pa = self.pa
        tree: Dict[str, Any] = {}
        for path in list(self._text_fields):
            node = tree
            for name in path[:-1]:
                if not isinstance(node.get(name), dict):
                    node[name] = {}  # an object here beats text: the block is checked anyway
                node = node[name]
            node.setdefault(path[-1], None)

        def fields(node: Dict[str, Any]) -> List[Tuple[str, Any]]:
            return [(name, pa.string() if child is None else pa.struct(fields(child)))
                    for name, child in node.items()]

        options = self.pajson.ParseOptions(explicit_schema=pa.schema(fields(tree)) if tree else None,
                                           unexpected_field_behavior="infer")
        read = self.pajson.ReadOptions(use_threads=False, block_size=len(data) + 1)
        return self.pajson.read_json(pa.py_buffer(data), read_options=read, parse_options=options)

    def _block(self, piece: _Piece, first_line: Callable[[], int], collector: Collector) -> int:
        """Observes a block; `first_line` gives the number of its first line
        (of a span, known only once the spans before it are read)."""
        if piece.start == piece.end:
            return 0
        columns = self._columns(piece) if self._arrow else None
        if columns is None:
            return self._python(piece, first_line(), collector)
        rows, names, arrays = columns
        collector.declare(names)
        collector.add_rows(rows)
        if names:
            observe_table(collector.values, self.pa.table(dict(zip(names, arrays))))
        return rows

    def _columns(self, piece: _Piece) -> Optional[Tuple[int, List[str], List[Any]]]:
        """The rows, names and arrays of a block as pyarrow reads it, or
        None when only Python's json module reads it as the command does."""
        pa = self.pa
        data = memoryview(piece.data)[piece.start:piece.end]
        try:
            table = self._read(data)
            if self._stamps(table):
                table = self._read(data)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            return None
        # One row per line: blank lines and two values on a line are read
        # by Python, which skips the one and refuses the other.
        breaks = piece.lines + (piece.data[piece.end - 1] != 0x0A)
        if table.num_rows != breaks:
            return None
        names: List[str] = []
        arrays: List[Any] = []
        doubles: List[Any] = []
        for field, column in zip(table.schema, table.columns):
            if not self._flatten(field.name, column, None, names, arrays, doubles):
                return None
        # Doubles may be integers that a double does not hold exactly: one
        # check for all the columns at once.
        doubles = [chunk for column in doubles for chunk in getattr(column, "chunks", [column])
                   if chunk.null_count < len(chunk)]
        if not _plain_chunks(pa, self.pc, doubles):
            return None
        # The columns in the order of the first record, as Python reads them.
        newline = piece.data.find(b"\n", piece.start, piece.end)
        try:
            first = json.loads(piece.data[piece.start:piece.end if newline < 0 else newline])
            order = {name: index for index, name in enumerate(flatten(first))}
        except (ValueError, TypeError, AttributeError):
            order = {}
        ranked = sorted(range(len(names)), key=lambda i: (order.get(names[i], len(order)), i))
        return table.num_rows, [names[i] for i in ranked], [arrays[i] for i in ranked]

    def _flatten(self, name: str, column: Any, valid: Any, names: List[str],
                 arrays: List[Any], doubles: List[Any]) -> bool:
        """Adds the column, or a struct's fields as dotted columns, to
        `names` and `arrays` (and columns of doubles to `doubles`); False
        for what pyarrow cannot give exactly as Python's json module reads
        it."""
        pa, pc = self.pa, self.pc
        kind = column.type
        if pa.types.is_struct(kind):
            column = column.combine_chunks() if hasattr(column, "combine_chunks") else column
            own_nulls = pc.is_null(column)
            if valid is not None:
                own_nulls = pc.and_(own_nulls, valid)
            if pc.any(own_nulls).as_py():
                # {"user": null} is a null in column "user".
                names.append(name)
                arrays.append(pa.nulls(len(column)))
            here = pc.is_valid(column) if valid is None else pc.and_(valid, pc.is_valid(column))
            for index in range(kind.num_fields):
                child = kind.field(index)
                values = pc.if_else(here, column.field(index), pa.nulls(1, child.type)[0])
                if not self._flatten(name + "." + child.name, values, here, names, arrays,
                                     doubles):
                    return False
            return True
        if pa.types.is_list(kind) or pa.types.is_large_list(kind):
            # A list is one value, its compact JSON text, written from the
            # items as Python reads them: pyarrow gives the same items for
            # lists of integers, booleans and text, not for doubles (1.0 is
            # the 1 written) or objects (pyarrow fills in the missing keys).
            item = kind.value_type
            while pa.types.is_list(item) or pa.types.is_large_list(item):
                item = item.value_type
            if not (pa.types.is_integer(item) or pa.types.is_boolean(item)
                    or pa.types.is_string(item) or pa.types.is_large_string(item)
                    or pa.types.is_null(item)):
                return False
            try:
                column = pa.array([None if value is None else compact_json(value)
                                   for value in column.to_pylist()], pa.string())
            except (ValueError, TypeError, pa.ArrowException):  # text that is not Unicode
                return False
        elif pa.types.is_floating(kind):
            doubles.append(column)
        elif not (pa.types.is_integer(kind) or pa.types.is_boolean(kind)
                  or pa.types.is_string(kind) or pa.types.is_large_string(kind)
                  or pa.types.is_null(kind)):
            return False
        names.append(name)
        arrays.append(column)
        return True

    def _python(self, piece: _Piece, first_line: int, collector: Collector) -> int:
        data = piece.text()
        try:
            text = data.decode(self.encoding)
        except UnicodeDecodeError as error:
            raise decode_failure(data, error.start, first_line, self.encoding) from None
        # Lines end at line breaks only, as the Python reader reads them: a
        # JSON string may hold U+2028 or a form feed, which str.splitlines
        # would take for line ends.
        lines = io.StringIO(text, newline="").readlines()
        values, _ = parse_json_lines(lines, first_line)
        objects, skipped = json_objects(values)
        with self._lock:
            self.skipped += skipped
        for record in objects:
            collector.declare(record)
        collector.add_rows(len(objects))
        observe_records(collector.values, objects,
                        " (in lines %d-%d)" % (first_line, first_line + len(lines) - 1))
        return len(objects)


# --- Parquet -------------------------------------------------------------------

def _duration_text(value: Any) -> str:
    """A timedelta as an ISO-8601 duration ("P1DT3600.5S", "-PT2S")."""
    sign = "-" if value.days < 0 else ""
    if sign:
        value = -value
    seconds = value.seconds + value.microseconds / 1e6
    text = "%r" % seconds if value.microseconds else "%d" % value.seconds
    return "%sP%sT%sS" % (sign, "%dD" % value.days if value.days else "", text)


def plain_column(pa: Any, pc: Any, array: Any) -> Any:
    """A Parquet column as the profiler should see it: temporal values as
    ISO-8601 text, dictionaries decoded."""
    kind = array.type
    if pa.types.is_dictionary(kind):
        array = array.cast(kind.value_type)
        kind = kind.value_type
    if pa.types.is_timestamp(kind):
        # "2013-01-01 05:00:00" -> "2013-01-01T05:00:00" (and a zone or "Z"
        # after it when the type has one).
        replace = compute_options("ReplaceSubstringOptions")(" ", "T", max_replacements=1)
        return pc.replace_substring(array.cast(pa.string()), options=replace)
    if pa.types.is_date(kind) or pa.types.is_time(kind):
        return array.cast(pa.string())
    if pa.types.is_duration(kind):
        return pa.array([None if v is None else _duration_text(v) for v in array.to_pylist()],
                        pa.string())
    return array


class _Part(NamedTuple):
    index: int  # type: ignore[assignment]  # a field named as tuple.index
    batch: Any


class ParquetReader:
    """A Parquet file in record batches: pyarrow decodes them with its own
    threads, and a few threads of this process observe them."""

    def __init__(self, source: Any, threads: int) -> None:
        pa = self.pa = load_pyarrow("Parquet input")
        import pyarrow.parquet as pq
        self.pc = compute_functions()
        if source.seekable and source.path != "-":
            handle = source.binary
        else:
            # Parquet keeps its index at the end: a stream must be read whole.
            handle = pa.BufferReader(source.binary.read())
        try:
            self.file = pq.ParquetFile(handle)
        except (pa.ArrowException, OSError, ValueError) as error:
            raise InputError("%s is not a readable Parquet file: %s" % (source.label, error)) from None
        self.total = self.file.metadata.num_rows
        self.label = source.label
        self.threads = threads

    def feed(self, collector: Collector, tick: Tick) -> None:
        pa, pc = self.pa, self.pc
        collector.declare(self.file.schema_arrow.names)

        def work(part: _Part) -> int:
            batch = part.batch
            table = pa.table({name: plain_column(pa, pc, column)
                              for name, column in zip(batch.schema.names, batch.columns)})
            observe_table(collector.values, table)
            collector.add_rows(table.num_rows)
            return int(table.num_rows)

        def done(part: _Part, rows: int) -> None:
            tick()

        try:
            batches = self.file.iter_batches(batch_size=1 << 16, use_threads=True)
            parts = (_Part(index, batch) for index, batch in enumerate(batches))
            BlockPipeline(max(1, self.threads)).run(parts, work, done)  # type: ignore[arg-type]
        except (pa.ArrowException, OSError) as error:
            raise InputError("cannot read %s as Parquet: %s" % (self.label, error)) from None
