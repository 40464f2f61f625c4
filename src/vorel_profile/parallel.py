"""CSV parsed and converted in worker processes while this process profiles.

Parsing CSV and turning its fields into numbers costs more than profiling the
records, and it splits cleanly: the input is cut into blocks of whole lines,
worker processes parse and convert the blocks, and the records come back in
file order to this process, the only one with a Profiler (a profile cannot be
merged, so one process must see every record).

A block may only end where a record ends. Where a block holds no quote
character every line break ends a record, so blocks are cut at their last
line break. The first block that holds a quote is not cut: from there on the
rest of the input is read here, line by line, as without workers. Cutting is
only done for encodings in which a line break or a quote is one byte that
never occurs inside another character (UTF-8, ASCII, Latin-1, cp1252).

The blocks and the parsed batches do not travel through the pool's pipes:
a pipe holds 64 KiB, so a block of a megabyte would need a few dozen writes
and reads by the pool's helper threads in this process, each waiting for the
interpreter lock that this process holds while it profiles, and the workers
would sit idle waiting for their input. Instead each block in flight has a
slot in memory shared with the workers (mapped before they fork): this
process copies the block in, a worker parses it and writes the marshalled
batches back into the same slot, and only the slot's number and sizes go
through the pipes. A block or a result larger than a slot takes the pipe.
"""

import codecs
import csv
import gc
import io
import marshal
import mmap
import multiprocessing
import os
import signal
import sys
from collections import deque
from itertools import islice

from .readers import CsvReader, RowConverter, header_of, sniff_delimiter
from .sources import InputError

BLOCK_BYTES = 1 << 20
# The first block read is handed out in pieces that grow from this size to
# BLOCK_BYTES, so that the first records reach the profiler early.
FIRST_PIECE_BYTES = 1 << 17
# One slot of shared memory per block in flight; a block's records take about
# twice its size once marshalled. Pages are only used once touched.
SLOT_BYTES = 8 * BLOCK_BYTES
_CUTTABLE = {"utf-8", "utf-8-sig", "ascii", "latin-1", "iso8859-1", "cp1252"}
_BOM = codecs.BOM_UTF8

# Per worker process: what _init was given.
_WORKER = {}


def available(encoding):
    """Whether workers can be used here for this encoding."""
    return (sys.platform.startswith("linux")
            and "fork" in multiprocessing.get_all_start_methods()
            and codecs.lookup(encoding).name in _CUTTABLE)


def default_jobs():
    """The CPUs less one, at least 2 and at most 4; 1 (no workers) on one
    CPU. On two CPUs two workers still beat none, as this process spends
    most of the run waiting for them; beyond four workers it is this
    process that sets the pace."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    if cpus < 2:
        return 1
    return max(2, min(cpus - 1, 4))


def _state(header, delimiter, encoding, nulls, infer, batch_size):
    return dict(converter=RowConverter(header, nulls, infer), delimiter=delimiter,
                encoding=encoding, batch_size=batch_size)


def _init(slots, *args):
    # Ctrl-C is for the main process, which stops the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A worker makes no reference cycles: its lists and dicts go as soon as
    # a block is sent, so the collector's passes over them are wasted.
    gc.disable()
    _WORKER.update(_state(*args), slots=slots)


def _shared_batches(job):
    """_parse_block in a worker, on a block in shared slot `slot` (or given
    as bytes). The batches come back marshalled: marshal reads plain lists,
    dicts, numbers and text faster than pickle, and the main process does
    the reading while it also profiles. They are written into the slot and
    their size returned, or returned as bytes when they do not fit."""
    slot, data, first_line = job
    slots = _WORKER["slots"]
    if isinstance(data, int):
        data = slots.read(slot, data)
    result = marshal.dumps(_parse_block((data, first_line)))
    del data
    return slots.write(slot, result)


class _Slots:
    """Shared memory in `count` slots of SLOT_BYTES, mapped before the
    workers fork so that they share it. A slot belongs to one block at a
    time: this process writes the block, one worker reads it and writes the
    result back, this process reads the result and frees the slot."""

    def __init__(self, count):
        self.memory = mmap.mmap(-1, count * SLOT_BYTES)
        self.free = list(range(count))

    def put(self, slot, data):
        """What to send a worker for `data` in `slot`: its size, or the data
        itself when it does not fit."""
        if len(data) > SLOT_BYTES:
            return data
        start = slot * SLOT_BYTES
        self.memory[start:start + len(data)] = data
        return len(data)

    def read(self, slot, size):
        start = slot * SLOT_BYTES
        return self.memory[start:start + size]

    write = put

    def batches(self, slot, result):
        """The batches of a worker's result (see _shared_batches)."""
        if not isinstance(result, int):
            return marshal.loads(result)
        start = slot * SLOT_BYTES
        with memoryview(self.memory) as view, view[start:start + result] as data:
            return marshal.loads(data)

    def close(self):
        self.memory.close()


def _parse_block(job, state=None):
    """The record batches of one block of whole lines."""
    data, first_line = job
    if state is None:
        state = _WORKER
    try:
        text = data.decode(state["encoding"])
    except UnicodeDecodeError as error:
        raise InputError("line %d is not %s text (byte 0x%02x)"
                         % (first_line + data.count(b"\n", 0, error.start),
                            codecs.lookup(state["encoding"]).name.upper().replace("UTF-8-SIG", "UTF-8"),
                            data[error.start])) from None
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=state["delimiter"])
    converter, size = state["converter"], state["batch_size"]
    batches = []
    try:
        while True:
            rows = list(islice(reader, size))
            if not rows:
                return batches
            batches.append(converter.records(rows))
    except csv.Error as error:
        raise InputError("line %d is not valid CSV (%s)"
                         % (first_line + reader.line_num - 1, error)) from None


class _Prefixed(io.RawIOBase):
    """Bytes already read, then the rest of a stream."""

    def __init__(self, prefix, stream):
        super().__init__()
        self._prefix = prefix
        self._stream = stream

    def readable(self):
        return True

    def readinto(self, buffer):
        if self._prefix:
            size = min(len(buffer), len(self._prefix))
            buffer[:size] = self._prefix[:size]
            self._prefix = self._prefix[size:]
            return size
        data = self._stream.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)


class ParallelCsvReader:
    """Batches of records from CSV bytes, parsed by `jobs` worker processes
    (see the module's comment); the same records as CsvReader gives."""

    def __init__(self, source, delimiter, encoding, nulls, infer, batch_size, warn, jobs):
        self.source = source
        self.delimiter = delimiter
        self.encoding = encoding
        self.nulls = nulls
        self.infer = infer
        self.batch_size = batch_size
        self.warn = warn
        self.jobs = jobs

    def _sequential(self, data, stream, converter, first_line):
        """The rest of the input read in this process: `data` is read
        already, `stream` has the rest."""
        source = self.source
        source.binary = io.BufferedReader(_Prefixed(data, stream), 1 << 16)
        text = source.text(self.encoding, first_line=first_line)
        if converter is None:
            first = text.readline()
            delimiter = self.delimiter or sniff_delimiter(first)
            lines = [first] if first else []
            from itertools import chain
            reader = CsvReader(chain(lines, text), delimiter, self.nulls, self.infer,
                               self.batch_size, self.warn)
        else:
            reader = CsvReader(text, self.delimiter, self.nulls, self.infer, self.batch_size,
                               self.warn, converter=converter, first_line=first_line)
        return iter(reader)

    def __iter__(self):
        counted = self.source.counting()
        data = counted.read(BLOCK_BYTES)
        if data.startswith(_BOM) and codecs.lookup(self.encoding).name in ("utf-8", "utf-8-sig"):
            data = data[len(_BOM):]
        end = data.find(b"\n")
        if end < 0 or b'"' in data[:end]:
            yield from self._sequential(data, counted, None, 1)
            return
        try:
            first = data[:end + 1].decode(self.encoding)
        except UnicodeDecodeError as error:
            raise InputError("line 1 is not %s text (byte 0x%02x)"
                             % (self.encoding.upper(), data[error.start])) from None
        if self.delimiter is None:
            self.delimiter = sniff_delimiter(first)
        header = header_of(next(csv.reader([first], delimiter=self.delimiter)), self.warn)
        data, line = data[end + 1:], 2
        initargs = (header, self.delimiter, self.encoding, self.nulls, self.infer, self.batch_size)
        pool = slots = None
        pending = deque()  # (slot, result) in file order
        piece = FIRST_PIECE_BYTES
        try:
            at_end = False
            while True:
                more = b"" if at_end else counted.read(BLOCK_BYTES)
                at_end = at_end or not more
                data += more
                if b'"' in data:
                    # From here on, in this process.
                    while pending:
                        yield from _collect(slots, pending)
                    converter = RowConverter(header, self.nulls, self.infer)
                    yield from self._sequential(data, counted, converter, line)
                    return
                cut = len(data) if at_end else data.rfind(b"\n") + 1
                if cut == 0 and not at_end:
                    continue  # no line break yet: read on
                block, data = data[:cut], data[cut:]
                if block:
                    if pool is None and at_end and not pending:
                        # All of a small input: no workers needed.
                        yield from _parse_block((block, line), _state(*initargs))
                        return
                    if pool is None:
                        slots = _Slots(2 * self.jobs + 1)
                        context = multiprocessing.get_context("fork")
                        pool = context.Pool(self.jobs, _init, (slots,) + initargs)
                    while block:
                        cut = len(block)
                        if piece < BLOCK_BYTES:
                            cut = block.rfind(b"\n", 0, piece) + 1 or cut
                            piece *= 2
                        if not slots.free:
                            yield from _collect(slots, pending)
                        slot = slots.free.pop()
                        job = (slot, slots.put(slot, block[:cut]), line)
                        pending.append((slot, pool.apply_async(_shared_batches, (job,))))
                        line += block.count(b"\n", 0, cut)
                        block = block[cut:]
                if at_end and not data:
                    while pending:
                        yield from _collect(slots, pending)
                    return
        finally:
            if pool is not None:
                pool.terminate()
                pool.join()
                slots.close()


def _collect(slots, pending):
    """The batches of the oldest block in flight; frees its slot."""
    slot, result = pending.popleft()
    batches = slots.batches(slot, result.get())
    slots.free.append(slot)
    return batches
