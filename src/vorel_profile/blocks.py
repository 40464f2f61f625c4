"""Cutting an input into blocks of whole records, so that several threads or
processes can parse it at once.

A block ends with a line break, and for CSV with a line break outside quotes:
one before which the input holds an even number of quote characters, as in
CSV that quotes the way RFC 4180 says (a quoted field's own quotes doubled).
A quote inside an unquoted field (`12" pizza`) breaks that count; where such
a file also has line breaks inside quoted fields, a block may then end inside
a field. So every reader checks a block that holds quotes before it counts
it (`ends_cleanly`): the line breaks of a block are its records' own, those
inside its values and its blank lines; when a block ends inside a quoted
field the count is one short, and the reader goes on in one piece from that
block's start.

The input is read once, in pieces; each piece is searched once, so a line of
any length costs time in proportion to its size. A regular file is instead
mapped into memory (`map_file`) and cut where it lies (`cut_mapped`): no
byte of it is copied, and the threads that parse the blocks read the pages
themselves.
"""

import io
import mmap
import re
from typing import IO, Any, Callable, Iterator, List, NamedTuple, Optional, Tuple, Union

# Encodings in which a line break or a quote is one byte that never occurs
# inside another character, so that bytes can be cut at line breaks.
CUTTABLE = {"utf-8", "utf-8-sig", "ascii", "latin-1", "iso8859-1", "cp1252"}

_NOT_BREAK = re.compile(rb"[^\r\n]")
_BLANK_LINE = re.compile(rb"\n\r?\n")  # one search, not one per kind of line break


class Block(NamedTuple):
    data: Union[bytes, bytearray]
    first_line: int  # the input's number of the block's first line
    index: int  # type: ignore[assignment]  # a field named as tuple.index
    lines: int = -1  # the line feeds in data, when counted
    start: int = -1  # where data starts in a mapped file
    quotes: Optional[bool] = None  # whether data holds a quote character, when known


def cut_blocks(stream: IO[bytes], size: int, quoted: bool, first_line: int = 1,
               prefix: bytes = b"") -> Iterator[Block]:
    """Blocks of about `size` bytes or more, each ending where a record ends
    (see the module's comment); the last one is what is left. `quoted` says
    whether quote characters matter (CSV) or not (JSON lines). `prefix` is
    read already and comes first."""
    read = getattr(stream, "read1", stream.read)
    buffer = bytearray(prefix)
    scanned = 0  # buffer[:scanned] is searched for a place to cut
    quotes = 0  # quote characters in buffer[:scanned]
    cut = 0  # the last place found to cut, 0 for none
    line = first_line
    index = 0
    ended = False
    while True:
        if not ended and (cut == 0 or len(buffer) < size):
            more = read(max(size - len(buffer), 1 << 16))
            if not more:
                ended = True
                continue
            buffer += more
            end = len(buffer)
            # The last record end in the new bytes, if any.
            found = buffer.rfind(b"\n", scanned, end)
            if quoted:
                if buffer.find(b'"', scanned, end) < 0:
                    if quotes & 1:
                        found = -1  # still inside a quoted field
                else:
                    total = quotes + buffer.count(b'"', scanned, end)
                    # The quotes before `found`, from those after it.
                    before = total - (buffer.count(b'"', found, end) if found >= 0 else 0)
                    while found >= 0 and before & 1:
                        previous = buffer.rfind(b"\n", scanned, found)
                        if previous >= 0:
                            before -= buffer.count(b'"', previous, found)
                        found = previous
                    quotes = total
            if found >= 0:
                cut = found + 1
            scanned = end
            continue
        if ended:
            if buffer:
                yield Block(buffer, line, index, buffer.count(b"\n"))
            return
        # The block keeps the buffer's memory; what follows the cut starts
        # the next one (less than a record, as a rule).
        data = buffer
        buffer = data[cut:]
        del data[cut:]
        scanned -= cut
        if quoted:
            quotes = buffer.count(b'"', 0, scanned)
        cut = 0
        lines = data.count(b"\n")
        yield Block(data, line, index, lines)
        line += lines
        index += 1


def map_file(handle: Any) -> Optional[mmap.mmap]:
    """The regular file open as `handle` mapped read-only into memory, or
    None where that cannot be done (an empty file, a pipe, a file system
    that does not map)."""
    try:
        return mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
    except (OSError, ValueError, io.UnsupportedOperation, AttributeError):
        return None


def cut_mapped(data: Any, start: int, size: int, count_quotes: Callable[[int, int], int],
               has_quote: Optional[Callable[[int, int], bool]] = None
               ) -> Iterator[Tuple[int, int, bool]]:
    """The blocks of data[start:] as (start, end, whether the block holds a
    quote), each of about `size` bytes or more and ending where a CSV record
    ends, as cut_blocks cuts them; the last one is what is left. `data` is
    searched with its own `find` (an mmap, bytes), and `count_quotes(a, b)`
    counts the quote characters in data[a:b]: the one pass over every byte
    of a block that holds quotes, left to the caller, who may have a faster
    way than Python's; so may `has_quote(a, b)`, whether data[a:b] holds a
    quote, the one pass over every byte of the others."""
    if has_quote is None:
        has_quote = lambda a, b: data.find(b'"', a, b) >= 0  # noqa: E731
    total = len(data)
    while start < total:
        target = start + size
        if target >= total:
            yield start, total, has_quote(start, total)
            return
        quoted = has_quote(start, target)
        position = target
        if quoted and count_quotes(start, target) & 1:
            # `target` is inside a quoted field: go on after its end.
            close = data.find(b'"', target)
            if close < 0:
                yield start, total, True
                return
            position = close + 1
        end = _record_end(data, position, total)
        yield start, end, quoted or data.find(b'"', target, end) >= 0
        start = end


def _record_end(data: Any, position: int, total: int) -> int:
    """Where the first record that ends at or after `position` ends, when
    data before `position` holds an even number of quotes: after the first
    line break that no quoted field holds. Each step skips a quoted field."""
    while True:
        newline = data.find(b"\n", position)
        if newline < 0:
            return total
        quote = data.find(b'"', position, newline)
        if quote < 0:
            return newline + 1
        close = data.find(b'"', quote + 1)
        if close < 0:
            return total
        position = close + 1


def blank(data: Union[bytes, bytearray]) -> bool:
    """Whether a block holds nothing but line breaks."""
    return _NOT_BREAK.search(data) is None


def blank_lines_possible(data: Union[bytes, bytearray]) -> bool:
    """Whether a block may hold an empty line."""
    return data.startswith((b"\n", b"\r\n")) or _BLANK_LINE.search(data) is not None


def line_breaks(data: Union[bytes, bytearray], lines: int = -1) -> int:
    """The records' line breaks of a block: its line feeds (`lines`, when
    counted already), and one for a last line without one."""
    count = data.count(b"\n") if lines < 0 else lines
    if data and not data.endswith(b"\n"):
        count += 1
    return count


def header_end(data: Union[bytes, bytearray]) -> int:
    """Where the first record of CSV bytes ends: after its first line break
    outside quotes, or at the end."""
    position = data.find(b"\n")
    while position >= 0 and data.count(b'"', 0, position) & 1:
        position = data.find(b"\n", position + 1)
    return len(data) if position < 0 else position + 1


class BlocksRead:
    """The blocks still to come of a stream that cut_blocks cuts, read as
    the stream itself: they hold the bytes it has read ahead of the last
    block yielded. The first `keep` bytes read are kept in `kept` (None
    once there are more)."""

    def __init__(self, blocks: Iterator[Block], keep: int = 0) -> None:
        self._blocks = blocks
        self._data = memoryview(b"")
        self._keep = keep
        self.kept: Optional[List[Union[bytes, bytearray]]] = []

    def read(self, size: int) -> bytes:
        while not len(self._data):
            block = next(self._blocks, None)
            if block is None:
                return b""
            self._data = memoryview(block.data)
            self._keep -= len(block.data)
            if self.kept is not None:
                if self._keep >= 0:
                    self.kept.append(block.data)
                else:
                    self.kept = None
        piece = bytes(self._data[:size])
        self._data = self._data[size:]
        return piece


class Joined(io.RawIOBase):
    """Bytes already read, then the rest of a stream."""

    def __init__(self, prefix: bytes, stream: Any) -> None:
        super().__init__()
        self._prefix = memoryview(prefix)
        self._stream = stream

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if len(self._prefix):
            size = min(len(buffer), len(self._prefix))
            buffer[:size] = self._prefix[:size]
            self._prefix = self._prefix[size:]
            return size
        data = self._stream.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)
