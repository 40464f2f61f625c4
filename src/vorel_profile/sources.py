"""Opening what the command reads: a file or standard input, decompressed
when its first bytes say gzip, bzip2 or xz, decoded to text, and counted so
that the progress line can say how far the run is and a decoding error can
name its line.
"""

import bz2
import codecs
import gzip
import io
import lzma
import os
import stat
import sys
import zlib
from typing import IO, Any, Callable, Optional

from .errors import InputError, decode_failure, reason_of

# Leading bytes of the compressed formats that are read, and of a few that are
# recognised only to say so instead of reading them as text.
_GZIP = b"\x1f\x8b"
_BZIP2 = b"BZh"
_XZ = b"\xfd7zXZ\x00"
_UNREAD = [
    (b"\x28\xb5\x2f\xfd", "zstd-compressed input is not read; decompress it first"),
    (b"PK\x03\x04", "a zip archive is not read; unpack it first"),
]
PARQUET_MAGIC = b"PAR1"

# What a failing decompressor or file read raises.
READ_ERRORS = (OSError, EOFError, lzma.LZMAError, zlib.error)

# How much the format and the delimiter are decided from, at most: the first
# line, and at least the first non-blank character.
HEAD_LIMIT = 1 << 20


class _ReadAhead(io.RawIOBase):
    """A stream whose first bytes can be looked at before they are read: a
    pipe hands its data over in pieces of any size, so `look` reads on until
    it has what was asked for, and the reads then start with those bytes."""

    def __init__(self, stream: IO[bytes]) -> None:
        super().__init__()
        self._stream = stream
        self._read_some = getattr(stream, "read1", stream.read)
        self._ahead = bytearray()
        self._ended = False

    def readable(self) -> bool:
        return True

    def look(self, size: int, enough: Callable[[bytearray], bool] = lambda data: False) -> bytes:
        """Up to `size` bytes from the start, fewer only at the end of the
        input or once `enough` holds for what has been read."""
        while len(self._ahead) < size and not self._ended and not enough(self._ahead):
            data = self._read_some(size - len(self._ahead))
            if not data:
                self._ended = True
            self._ahead += data
        return bytes(self._ahead[:size])

    def readinto(self, buffer: Any) -> int:
        if self._ahead:
            size = min(len(buffer), len(self._ahead))
            buffer[:size] = self._ahead[:size]
            del self._ahead[:size]
            return size
        data = self._read_some(len(buffer))
        buffer[:len(data)] = data
        return len(data)


def _first_line_seen(data: bytearray) -> bool:
    """Whether `data` holds a whole line after its first non-blank byte."""
    start = len(data) - len(data.lstrip())
    return start < len(data) and data.find(b"\n", start) >= 0


class _Counted(io.BufferedIOBase):
    """A binary stream that counts the bytes and line feeds passed through it.

    The text layer above reads it in chunks and decodes each chunk as a whole,
    so when decoding fails the failing chunk is the last one read: the line
    feeds counted before it, plus those in the chunk before the bad byte, give
    the bad byte's line.
    """

    def __init__(self, stream: IO[bytes], first_line: int = 1, lines: bool = True) -> None:
        super().__init__()
        self._stream = stream
        self._lines = lines
        self._read_some = getattr(stream, "read1", stream.read)
        self.bytes_read = 0
        self.lines_before_chunk = first_line - 1
        self._chunk_lines = 0

    def readable(self) -> bool:
        return True

    def _count(self, data: bytes) -> bytes:
        if self._lines:
            self.lines_before_chunk += self._chunk_lines
            self._chunk_lines = data.count(b"\n")
        self.bytes_read += len(data)
        return data

    def read1(self, size: Optional[int] = -1) -> bytes:
        return self._count(self._read_some(size if size is not None and size >= 0 else 1 << 16))

    def read(self, size: Optional[int] = -1) -> bytes:
        return self._count(self._stream.read(size if size is not None else -1))


class Source:
    """One input: a path or "-" for standard input.

    `binary` is the decompressed byte stream, `kind` is "parquet" when the
    decompressed bytes start with Parquet's magic number, else None, and
    `compression` names the compression found ("gzip", ...) or is None.
    `seekable` says whether `binary` can be read again from its start.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.label = "standard input" if path == "-" else path
        self.encoding = "utf-8"
        raw: IO[bytes]
        if path == "-":
            stdin = sys.stdin
            if stdin is None or getattr(stdin, "buffer", None) is None:
                raise InputError("standard input is closed")
            raw = stdin.buffer
            self._owned: Optional[IO[bytes]] = None
        else:
            try:
                raw = open(path, "rb")
            except OSError as error:
                raise InputError("cannot open %s: %s" % (path, reason_of(error))) from None
            self._owned = raw
        self.raw = raw
        self.total_bytes: Optional[int] = None
        regular = False
        try:
            info = os.fstat(raw.fileno())
            if stat.S_ISREG(info.st_mode):
                self.total_bytes = info.st_size
                regular = True
            elif stat.S_ISDIR(info.st_mode):
                raise InputError("cannot read %s: it is a directory" % self.label)
        except (OSError, io.UnsupportedOperation, AttributeError):
            pass
        self.compression: Optional[str] = None
        stream: IO[bytes] = raw
        ahead: Optional[_ReadAhead] = None
        try:
            if regular and raw.seekable():
                head = raw.read(6)
                raw.seek(0)
            else:
                ahead = _ReadAhead(raw)
                head = ahead.look(6)
                stream = io.BufferedReader(ahead, 1 << 16)
        except READ_ERRORS as error:
            raise InputError(self.read_error(error)) from None
        decompressed: Any = None
        if head.startswith(_GZIP):
            self.compression, decompressed = "gzip", gzip.GzipFile(fileobj=stream, mode="rb")
        elif head.startswith(_BZIP2):
            self.compression, decompressed = "bzip2", bz2.BZ2File(stream)
        elif head.startswith(_XZ):
            self.compression, decompressed = "xz", lzma.LZMAFile(stream)
        else:
            for magic, message in _UNREAD:
                if head.startswith(magic):
                    raise InputError("%s: %s" % (self.label, message))
        self.seekable = ahead is None and decompressed is None
        if decompressed is not None:
            ahead = _ReadAhead(decompressed)
            stream = io.BufferedReader(ahead, 1 << 16)
            try:
                head = ahead.look(6)
            except READ_ERRORS as error:
                raise InputError(self.read_error(error)) from None
        self._ahead = ahead
        self.kind = "parquet" if head.startswith(PARQUET_MAGIC) else None
        self.binary: IO[bytes] = stream
        self.counted: Optional[_Counted] = None

    def head(self, size: int = HEAD_LIMIT) -> bytes:
        """The first bytes of the decompressed input, without consuming
        them: at least its first non-blank line, or all of it when shorter,
        and at most `size` bytes."""
        try:
            if self._ahead is None:
                data = bytearray()
                while len(data) < size and not _first_line_seen(data):
                    more = self.raw.read(min(1 << 16, size - len(data)))
                    if not more:
                        break
                    data += more
                self.raw.seek(0)
                return bytes(data)
            return self._ahead.look(size, _first_line_seen)
        except READ_ERRORS as error:
            raise InputError(self.read_error(error)) from None

    def counting(self) -> _Counted:
        """The decompressed stream, its bytes counted for the progress line."""
        self.counted = _Counted(self.binary, lines=False)
        return self.counted

    def text(self, encoding: str, first_line: int = 1) -> io.TextIOWrapper:
        """The decompressed stream as text lines, ends of lines kept as they
        are (the csv module reads quoted line breaks itself). A UTF-8
        byte-order mark at the start is dropped. `first_line` is the number
        of the stream's first line, for error messages."""
        if codecs.lookup(encoding).name == "utf-8" and first_line == 1:
            encoding = "utf-8-sig"
        self.encoding = encoding
        self.counted = _Counted(self.binary, first_line)
        text = io.TextIOWrapper(self.counted, encoding=encoding, errors="strict",  # type: ignore[type-var]
                                newline="")
        text._CHUNK_SIZE = 1 << 16  # type: ignore[attr-defined]
        return text  # type: ignore[return-value]

    def fraction_read(self) -> Optional[float]:
        """Share of the input consumed, from 0 to 1, or None when the size is
        unknown (a pipe). For compressed input it is the share of the
        compressed bytes."""
        if not self.total_bytes:
            return None
        try:
            position = self.raw.tell()
        except (OSError, ValueError):
            return None
        return min(position / self.total_bytes, 1.0)

    def bytes_read(self) -> int:
        return self.counted.bytes_read if self.counted is not None else 0

    def decode_error(self, error: UnicodeDecodeError) -> InputError:
        """The error for a UnicodeDecodeError raised while reading text from
        this source."""
        data = error.object
        line = 1
        if self.counted is not None:
            line = self.counted.lines_before_chunk + 1
        return decode_failure(bytes(data), error.start, line, self.encoding)

    def read_error(self, error: BaseException) -> str:
        if self.compression and not isinstance(error, FileNotFoundError):
            return "cannot read %s as %s: %s" % (self.label, self.compression, reason_of(error))
        return "cannot read %s: %s" % (self.label, reason_of(error))

    def close(self) -> None:
        if self._owned is not None:
            self._owned.close()
