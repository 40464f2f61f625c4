"""CSV parsed and converted in worker processes while this process profiles,
for installs without pyarrow.

Parsing CSV and turning its fields into numbers costs more than profiling the
records, and it splits cleanly: the input is cut into blocks of whole records
(blocks.py), worker processes parse and convert the blocks, and the records
come back in file order to this process, the only one with the Profilers.

The workers are started by a fork server (a clean process started for that
purpose), never by forking this process, which may run threads. A worker
that dies ends the run with an error instead of leaving its block awaited.
"""

import codecs
import concurrent.futures
import csv
import io
import marshal
import multiprocessing
import os
import signal
import threading
import time
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple

from .blocks import CUTTABLE, Block, BlocksRead, Joined, cut_blocks, header_end
from .collect import Collector, observe_records
from .errors import InputError, decode_failure, not_csv
from .readers import (
    CsvConverter,
    CsvSettings,
    PythonCsvReader,
    Ragged,
    csv_batches,
    csv_reader,
    feed_csv_rows,
    header_of,
    ragged_names,
    rows_to_columns,
    sniff_delimiter,
)

BLOCK_BYTES = 1 << 20

# Per worker process: what _init was given.
_WORKER: Dict[str, Any] = {}


def available(encoding: str) -> bool:
    """Whether workers can be used here for this encoding."""
    methods = multiprocessing.get_all_start_methods()
    return ("forkserver" in methods or "spawn" in methods) \
        and codecs.lookup(encoding).name in CUTTABLE


def default_jobs() -> int:
    """The CPUs less one, at least 2 and at most 4; 1 (no workers) on one
    CPU. Beyond four workers it is this process that sets the pace."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    if cpus < 2:
        return 1
    return max(2, min(cpus - 1, 4))


def _init(header: List[str], delimiter: str, encoding: str, nulls: Tuple[str, ...], infer: bool,
          batch_size: int, shadow: bool, main: int) -> None:
    # Ctrl-C is for the main process, which stops the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _end_with(main)
    _WORKER.update(header=header, delimiter=delimiter, encoding=encoding, nulls=nulls, infer=infer,
                   batch_size=batch_size, shadow=shadow, converter=CsvConverter(header, nulls, infer))


def _end_with(main: int) -> None:
    """Ends this worker when the main process has ended, whatever ended it:
    a worker waits for work on a queue whose other end it holds itself, and
    the fork server lives as long as its workers, so neither would notice."""
    def watch() -> None:
        while True:
            time.sleep(0.2)
            try:
                os.kill(main, 0)
            except ProcessLookupError:
                os._exit(1)
            except OSError:
                pass

    threading.Thread(target=watch, name="vorel-profile-watch", daemon=True).start()


def _stop(pool: concurrent.futures.ProcessPoolExecutor) -> None:
    """Ends the workers at once, their work unfinished."""
    for process in list(getattr(pool, "_processes", {}).values()):
        try:
            process.kill()
        except (OSError, AttributeError):
            pass


def _parse_block(data: bytes, first_line: int) -> bytes:
    """The batches of one block, marshalled: marshal reads plain lists,
    dicts, numbers and text faster than pickle. Each batch is (names, rows,
    and the four items of readers.Converted); the last item is (whole,
    ragged count, first ragged line)."""
    state = _WORKER
    try:
        text = data.decode(state["encoding"])
    except UnicodeDecodeError as error:
        raise decode_failure(data, error.start, first_line, state["encoding"]) from None
    reader = csv_reader(io.StringIO(text, newline=""), state["delimiter"])
    header = state["header"]
    converter = state["converter"]
    ragged = Ragged()
    out: List[Any] = []
    inside = 0
    rows_read = 0
    quoted = '"' in text
    try:
        for size, rows in csv_batches(reader, len(header), state["batch_size"], first_line, ragged):
            names = header if size == len(header) else ragged_names(header, size)
            converted = converter.convert(names, rows_to_columns(rows), (), state["shadow"])
            out.append((names, len(rows)) + tuple(converted))
            if quoted:
                inside += sum(f.count("\n") for row in rows for f in row if f)
            rows_read += len(rows)
    except csv.Error as error:
        raise InputError(not_csv(first_line + reader.line_num - 1, str(error))) from None
    # A block that ends inside a quoted field reads one line break too few:
    # every line the reader read is a record's, a blank one or one inside a
    # field.
    whole = not quoted or \
        reader.line_num == rows_read + ragged.blank + inside
    out.append((whole, ragged.count, ragged.first_line))
    return marshal.dumps(out)


class ParallelCsvReader:
    """Batches of records from CSV bytes, parsed by `jobs` worker processes
    (see the module's comment); the same report as one process gives."""

    def __init__(self, source: Any, settings: CsvSettings, batch_size: int, jobs: int) -> None:
        self.source = source
        self.settings = settings
        self.batch_size = batch_size
        self.jobs = jobs

    def feed(self, collector: Collector, tick: Callable[[], None]) -> None:
        settings = self.settings
        if collector.again is not None:
            # A second reading, of a few columns, goes in one process.
            PythonCsvReader(self.source, settings, self.batch_size).feed(collector, tick)
            return
        stream = self.source.counting()
        blocks = cut_blocks(stream, BLOCK_BYTES, quoted=True)
        first = next(blocks, None)
        if first is None:
            return
        data = first.data
        if codecs.lookup(settings.encoding).name == "utf-8" and data.startswith(codecs.BOM_UTF8):
            data = data[len(codecs.BOM_UTF8):]
        while data.startswith((b"\n", b"\r\n")):
            data = data[1:] if data.startswith(b"\n") else data[2:]
        end = header_end(data)
        try:
            header_text = data[:end].decode(settings.encoding)
        except UnicodeDecodeError as error:
            raise decode_failure(data, error.start, 1, settings.encoding) from None
        line = first.first_line + first.data.count(b"\n") - data[end:].count(b"\n")
        delimiter = settings.delimiter or sniff_delimiter(header_text.split("\n", 1)[0])
        fields = next(csv.reader(io.StringIO(header_text, newline=""), delimiter=delimiter), [])
        header = header_of(fields, settings.warn)
        collector.declare(header)
        if not settings.infer:
            collector.found_text(header)
        ragged = Ragged()
        # A run ended by SIGTERM leaves without waiting for the pool's
        # threads, and the tracker of the pool's semaphores would then warn
        # about them on standard error: the run was meant to end.
        os.environ.setdefault("PYTHONWARNINGS",
                              "ignore::UserWarning:multiprocessing.resource_tracker")
        method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
        pool = concurrent.futures.ProcessPoolExecutor(
            self.jobs, mp_context=multiprocessing.get_context(method), initializer=_init,
            initargs=(header, delimiter, settings.encoding, settings.nulls, settings.infer,
                      self.batch_size, collector.shadow, os.getpid()))
        pending: Deque[Tuple[Block, Any]] = __import__("collections").deque()
        rest: Optional[List[Block]] = None
        try:
            def submit(block: Block) -> None:
                pending.append((block, pool.submit(_parse_block, block.data, block.first_line)))

            submit(Block(data[end:], line, 0))
            for block in blocks:
                submit(block)
                while len(pending) > 2 * self.jobs:
                    if not self._take(pending, header, collector, ragged, tick):
                        rest = [b for b, _ in pending]
                        break
                if rest is not None:
                    break
            while rest is None and pending:
                if not self._take(pending, header, collector, ragged, tick):
                    rest = [b for b, _ in pending]
        except BrokenProcessPool:
            # Some Pythons wait for ever on a broken pool: the others are
            # ended, and the command leaves without waiting (cli.main).
            _stop(pool)
            raise InputError("a worker process ended without finishing its part of the input "
                             "(killed, or out of memory?)") from None
        except Exception:
            # An error in the input: the blocks in flight are let finish.
            for _, future in pending:
                future.cancel()
            pool.shutdown(wait=True)
            raise
        except BaseException:
            # Interrupted or terminated: the command leaves at once, without
            # the pool's farewells (cli.main), and the workers end now.
            _stop(pool)
            raise
        pool.shutdown(wait=True)
        if rest is not None:
            self._serial(rest, BlocksRead(blocks), header, delimiter, collector, ragged, tick)
        warning = ragged.warning(len(header))
        if warning:
            settings.warn(warning)

    def _take(self, pending: Deque[Tuple[Block, Any]], header: List[str], collector: Collector,
              ragged: Ragged, tick: Callable[[], None]) -> bool:
        block, future = pending[0]
        batches = marshal.loads(future.result())
        whole, count, first_ragged = batches.pop()
        if not whole:
            return False
        pending.popleft()
        for names, rows, values, number_names, texts, found in batches:
            collector.declare(names)
            if not self.settings.infer:
                collector.found_text(names)
            collector.found_text(found)
            if values:
                observe_records(collector.values, values)
                collector.saw_numbers(number_names)
            if texts:
                observe_records(collector.texts, texts)
            collector.add_rows(rows)
        ragged.note(count, first_ragged)
        tick()
        return True

    def _serial(self, rest: List[Block], stream: Any, header: List[str], delimiter: str,
                collector: Collector, ragged: Ragged, tick: Callable[[], None]) -> None:
        """The input from the first block that did not end with a record on,
        read in this process."""
        prefix = b"".join(block.data for block in rest)
        self.source.binary = io.BufferedReader(Joined(prefix, stream), 1 << 16)
        text = self.source.text(self.settings.encoding, first_line=rest[0].first_line)
        reader = csv_reader(text, delimiter)
        feed_csv_rows(reader, header, self.settings, self.batch_size, collector, tick,
                      rest[0].first_line)
