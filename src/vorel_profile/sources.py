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


class InputError(Exception):
    """A problem with the input, reported as one line and exit status 1."""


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


class _Counted(io.BufferedIOBase):
    """A binary stream that counts the bytes and line feeds passed through it.

    The text layer above reads it in chunks and decodes each chunk as a whole,
    so when decoding fails the failing chunk is the last one read: the line
    feeds counted before it, plus those in the chunk before the bad byte, give
    the bad byte's line.
    """

    def __init__(self, stream, first_line=1):
        super().__init__()
        self._stream = stream
        self._read_some = getattr(stream, "read1", stream.read)
        self.bytes_read = 0
        self.lines_before_chunk = first_line - 1
        self._chunk_lines = 0

    def readable(self):
        return True

    def _count(self, data):
        self.lines_before_chunk += self._chunk_lines
        self._chunk_lines = data.count(b"\n")
        self.bytes_read += len(data)
        return data

    def read1(self, size=-1):
        return self._count(self._read_some(size if size is not None and size >= 0 else 1 << 16))

    def read(self, size=-1):
        return self._count(self._stream.read(size if size is not None else -1))


class Source:
    """One input: a path or "-" for standard input.

    `binary` is the decompressed byte stream, `kind` is "parquet" when the
    decompressed bytes start with Parquet's magic number, else None, and
    `compression` names the compression found ("gzip", ...) or is None.
    """

    def __init__(self, path):
        self.path = path
        self.label = "standard input" if path == "-" else path
        if path == "-":
            stdin = sys.stdin
            if stdin is None or getattr(stdin, "buffer", None) is None:
                raise InputError("standard input is closed")
            raw = stdin.buffer
            self._owned = None
        else:
            try:
                raw = open(path, "rb")
            except OSError as error:
                raise InputError("cannot open %s: %s" % (path, error.strerror or error)) from None
            self._owned = raw
        self.raw = raw
        self.total_bytes = None
        try:
            info = os.fstat(raw.fileno())
            if stat.S_ISREG(info.st_mode):
                self.total_bytes = info.st_size
            elif stat.S_ISDIR(info.st_mode):
                raise InputError("cannot read %s: it is a directory" % self.label)
        except (OSError, io.UnsupportedOperation, AttributeError):
            pass
        self.compression = None
        try:
            head = self._peek(raw, 6)
        except READ_ERRORS as error:
            raise InputError(self.read_error(error)) from None
        stream = raw
        if head.startswith(_GZIP):
            self.compression, stream = "gzip", gzip.GzipFile(fileobj=raw, mode="rb")
        elif head.startswith(_BZIP2):
            self.compression, stream = "bzip2", bz2.BZ2File(raw)
        elif head.startswith(_XZ):
            self.compression, stream = "xz", lzma.LZMAFile(raw)
        else:
            for magic, message in _UNREAD:
                if head.startswith(magic):
                    raise InputError("%s: %s" % (self.label, message))
        if self.compression is not None:
            stream = io.BufferedReader(stream, 1 << 16)
            try:
                head = self._peek(stream, 4)
            except READ_ERRORS as error:
                raise InputError(self.read_error(error)) from None
        self.kind = "parquet" if head.startswith(PARQUET_MAGIC) else None
        self.binary = stream
        self.counted = None

    @staticmethod
    def _peek(stream, size):
        peek = getattr(stream, "peek", None)
        if peek is None:
            return b""
        return peek(size)[:size]

    def head(self, size=65536):
        """Up to `size` bytes from the start of the decompressed stream,
        without consuming them (fewer when the stream has fewer at hand)."""
        try:
            return self._peek(self.binary, size)
        except READ_ERRORS as error:
            raise InputError(self.read_error(error)) from None

    def counting(self):
        """The decompressed stream, counted for the progress line."""
        self.counted = _Counted(self.binary)
        return self.counted

    def text(self, encoding, first_line=1):
        """The decompressed stream as text lines, ends of lines kept as they
        are (the csv module reads quoted line breaks itself). A UTF-8
        byte-order mark at the start is dropped. `first_line` is the number
        of the stream's first line, for error messages."""
        if codecs.lookup(encoding).name == "utf-8" and first_line == 1:
            encoding = "utf-8-sig"
        self.encoding = encoding
        self.counted = _Counted(self.binary, first_line)
        text = io.TextIOWrapper(self.counted, encoding=encoding, errors="strict", newline="")
        text._CHUNK_SIZE = 1 << 16
        return text

    def fraction_read(self):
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

    def bytes_read(self):
        return self.counted.bytes_read if self.counted is not None else 0

    def decode_error(self, error):
        """The one-line message for a UnicodeDecodeError raised while reading
        text from this source."""
        data = error.object
        line = 1
        if self.counted is not None:
            line = self.counted.lines_before_chunk + data[:error.start].count(b"\n") + 1
        name = codecs.lookup(self.encoding).name
        if name in ("utf-8-sig", "utf_8"):
            name = "utf-8"
        return "line %d is not %s text (byte 0x%02x)" % (line, name.upper(), data[error.start])

    def read_error(self, error):
        if self.compression and not isinstance(error, FileNotFoundError):
            return "cannot read %s as %s: %s" % (self.label, self.compression, _reason(error))
        return "cannot read %s: %s" % (self.label, _reason(error))

    def close(self):
        if self._owned is not None:
            self._owned.close()


def _reason(error):
    if isinstance(error, EOFError):
        return "the compressed data ends early"
    return getattr(error, "strerror", None) or str(error) or type(error).__name__
