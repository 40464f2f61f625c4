"""The command's error texts, each built in one place.

Every problem a user can cause ends the run with one line on standard error
and exit status 1; the texts that more than one reader can give are made
here, so that each says the same thing the same way.
"""

import codecs

PROG = "vorel-profile"


class InputError(Exception):
    """A problem with the input or the output, reported as one line and exit
    status 1."""


def encoding_name(encoding: str) -> str:
    """The encoding as users write it: "UTF-8", "LATIN-1", "CP1252"."""
    name = codecs.lookup(encoding).name
    if name in ("utf-8-sig", "utf_8", "utf-8"):
        return "UTF-8"
    if name == "iso8859-1":
        return "LATIN-1"
    return name.upper()


def not_text(line: int, encoding: str, byte: int) -> str:
    """A byte that the input's encoding cannot decode."""
    return ("line %d is not %s text (byte 0x%02x); name the file's encoding with --encoding, "
            "for example --encoding latin-1" % (line, encoding_name(encoding), byte))


def decode_failure(data: bytes, start: int, first_line: int, encoding: str) -> InputError:
    """The error for a UnicodeDecodeError at `start` in `data`, whose first
    line is line `first_line` of the input."""
    line = first_line + data.count(b"\n", 0, start)
    return InputError(not_text(line, encoding, data[start]))


def not_csv(line: int, detail: str) -> str:
    return "line %d is not valid CSV (%s)" % (line, detail)


def not_json(line: int, detail: str) -> str:
    return "line %d is not valid JSON (%s)" % (line, detail)


def json_error(error: BaseException, line: int) -> str:
    """The text for an error of Python's json module on input line `line`."""
    if isinstance(error, RecursionError):
        return not_json(line, "nested too deeply")
    detail = getattr(error, "msg", None) or str(error)
    column = getattr(error, "colno", None)
    return not_json(line, "%s%s" % (detail, " at column %d" % column if column else ""))


def needs_pyarrow(purpose: str) -> str:
    return "%s needs pyarrow: python3 -m pip install 'vorel[arrow]'" % purpose


def cannot_write(target: str, reason: str) -> str:
    return "cannot write %s: %s" % (target, reason)


def reason_of(error: BaseException) -> str:
    """The reason an OSError or a decompressor gives, in a few words."""
    if isinstance(error, EOFError):
        return "the compressed data ends early"
    return getattr(error, "strerror", None) or str(error) or type(error).__name__
