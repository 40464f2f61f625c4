"""Profile states read and written in plain Python, from the format's
description in docs/state-format.md alone: an oracle for the module's own
reader and writer.

decode(state) gives the state's contents, or raises StateError for every
state the module must refuse for its bytes alone (the key is left to the
caller: decode reports the key check and whether the key was chosen).
encode(contents) writes contents back, with the length and the checksum
filled in; tests change contents or bytes and seal them again, so that the
module's checks after the checksum are reached.
"""

import math
import struct
import zlib

MAGIC = b"\x89VRL"
VERSION = 1
HEADER_BYTES = 22
CHECKSUM_BYTES = 4
EMPTY_STATE_BYTES = HEADER_BYTES + 1 + CHECKSUM_BYTES
KEY_CHOSEN = 1
MIN_PRESENT, MAX_PRESENT, DENSE = 1, 2, 4
REGISTERS = 16384
PACKED_REGISTER_BYTES = REGISTERS * 6 // 8
MAX_RANK = 51
SPARSE_LIMIT_BYTES = 13107


class StateError(ValueError):
    pass


def leb128(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def is_sparse_code(code):
    if code & 1 == 0:
        return code < (1 << 26) and (code >> 1) & 0x7FF != 0
    rho = (code >> 1) & 63
    return (code >> 7) & 0x7FF == 0 and 1 <= rho <= 40


def sparse_bytes(codes):
    """The sketch's sparse list: each code's difference from the one before."""
    out, previous = bytearray(), 0
    for code in codes:
        out += leb128(code - previous)
        previous = code
    return bytes(out)


def pack_registers(registers):
    bits = 0
    for j, rank in enumerate(registers):
        bits |= rank << (6 * j)
    return bits.to_bytes(PACKED_REGISTER_BYTES, "little")


def unpack_registers(packed):
    bits = int.from_bytes(packed, "little")
    return [(bits >> (6 * j)) & 63 for j in range(REGISTERS)]


def is_utf8_name(raw):
    try:
        raw.decode("utf-8", errors="strict")  # refuses surrogates and overlong forms
    except UnicodeDecodeError:
        return False
    return True


class _Reader:
    def __init__(self, data, pos, end):
        self.data, self.pos, self.end = data, pos, end

    def fail(self, what):
        raise StateError("corrupted: " + what)

    def byte(self, what):
        if self.pos >= self.end:
            self.fail(what + " runs past the columns")
        self.pos += 1
        return self.data[self.pos - 1]

    def take(self, count, what):
        if count > self.end - self.pos:
            self.fail(what + " runs past the columns")
        self.pos += count
        return self.data[self.pos - count:self.pos]

    def leb128(self, what):
        value = 0
        for i in range(10):
            byte = self.byte(what)
            if i == 9 and byte > 1:
                break
            value |= (byte & 0x7F) << (7 * i)
            if byte & 0x80 == 0:
                if byte == 0 and i > 0:
                    self.fail(what + " is not in its shortest form")
                return value
        self.fail(what + " is beyond 64 bits")


def decode(state):
    """The contents of `state` (bytes): a dict with "key_chosen",
    "key_check" and "columns", a dict from each name (str) to its "total",
    "nulls", "min" and "max" (the doubles' bit patterns, None when absent)
    and "codes" (a list) or "registers" (16,384 ranks)."""
    state = bytes(state)
    if not state or not MAGIC.startswith(state[:4]):
        raise StateError("not a profile state")
    if len(state) <= 4:
        raise StateError("truncated")
    if state[4] != VERSION:
        raise StateError("unknown version %d" % state[4])
    if len(state) < EMPTY_STATE_BYTES:
        raise StateError("truncated")
    length = int.from_bytes(state[14:22], "little")
    if len(state) < length:
        raise StateError("truncated")
    if len(state) > length:
        raise StateError("corrupted: bytes follow its end")
    if zlib.crc32(state[:-CHECKSUM_BYTES]) != int.from_bytes(state[-CHECKSUM_BYTES:], "little"):
        raise StateError("corrupted: checksum")
    flags = state[5]
    if flags & ~KEY_CHOSEN:
        raise StateError("corrupted: flags")
    reader = _Reader(state, HEADER_BYTES, len(state) - CHECKSUM_BYTES)
    count = reader.leb128("the column count")
    if count > (reader.end - reader.pos) // 5:
        reader.fail("column count")
    columns = {}
    for _ in range(count):
        name, column = _read_column(reader)
        if name in columns:
            reader.fail("a name comes twice")
        columns[name] = column
    if reader.pos != reader.end:
        reader.fail("bytes follow the last column")
    return {"key_chosen": bool(flags & KEY_CHOSEN),
            "key_check": int.from_bytes(state[6:14], "little"),
            "columns": columns}


def _read_column(reader):
    raw_name = reader.take(reader.leb128("a name length"), "a name")
    if not is_utf8_name(raw_name):
        reader.fail("name not UTF-8")
    total = reader.leb128("a total count")
    nulls = reader.leb128("a null count")
    if total == 0:
        reader.fail("no values")
    if nulls > total:
        reader.fail("more nulls than values")
    non_null = total - nulls
    shape = reader.byte("a shape")
    if shape & ~(MIN_PRESENT | MAX_PRESENT | DENSE):
        reader.fail("shape")
    low = high = None
    if shape & MIN_PRESENT:
        low = int.from_bytes(reader.take(8, "an extreme"), "little")
    if shape & MAX_PRESENT:
        high = int.from_bytes(reader.take(8, "an extreme"), "little")
    low_value = bits_to_float(low) if low is not None else math.inf
    high_value = bits_to_float(high) if high is not None else -math.inf
    if math.isnan(low_value) or math.isnan(high_value):
        reader.fail("NaN")
    if (low is not None and low_value == math.inf) or (high is not None and high_value == -math.inf):
        reader.fail("an absent extreme written out")
    if low is not None and high is not None and low_value > high_value:
        reader.fail("min above max")
    if (low is not None or high is not None) and non_null == 0:
        reader.fail("extremes of nulls")
    column = {"total": total, "nulls": nulls, "min": low, "max": high}
    if shape & DENSE:
        registers = unpack_registers(reader.take(PACKED_REGISTER_BYTES, "registers"))
        if max(registers) > MAX_RANK:
            reader.fail("rank")
        distinct = sum(1 for rank in registers if rank)
        column["registers"] = registers
    else:
        distinct = reader.leb128("a code count")
        if distinct > min(reader.end - reader.pos, SPARSE_LIMIT_BYTES):
            reader.fail("code count")
        codes, code = [], 0
        for i in range(distinct):
            difference = reader.leb128("a code")
            code += difference
            if (difference == 0 and i > 0) or code >= 1 << 32 or not is_sparse_code(code):
                reader.fail("codes")
            codes.append(code)
        if len(sparse_bytes(codes)) > SPARSE_LIMIT_BYTES:
            reader.fail("the codes of a dense sketch")
        column["codes"] = codes
    if (distinct == 0) != (non_null == 0) or distinct > non_null:
        reader.fail("sketch against values")
    return raw_name.decode("utf-8"), column


def encode(contents):
    """The state of `contents` (as decode gives them), sealed."""
    body = bytearray(MAGIC)
    body.append(VERSION)
    body.append(KEY_CHOSEN if contents["key_chosen"] else 0)
    body += contents["key_check"].to_bytes(8, "little")
    body += bytes(8)
    body += leb128(len(contents["columns"]))
    for name, column in contents["columns"].items():
        raw = name.encode("utf-8", "surrogatepass")
        body += leb128(len(raw)) + raw + leb128(column["total"]) + leb128(column["nulls"])
        shape = (MIN_PRESENT if column["min"] is not None else 0) | (
            MAX_PRESENT if column["max"] is not None else 0) | (DENSE if "registers" in column else 0)
        body.append(shape)
        for extreme in (column["min"], column["max"]):
            if extreme is not None:
                body += extreme.to_bytes(8, "little")
        if "registers" in column:
            body += pack_registers(column["registers"])
        else:
            body += leb128(len(column["codes"])) + sparse_bytes(column["codes"])
    return seal(bytes(body))


def seal(body):
    """`body` (a state without its checksum) with its length set and its
    checksum appended."""
    body = bytearray(body)
    if len(body) >= HEADER_BYTES:
        body[14:22] = (len(body) + CHECKSUM_BYTES).to_bytes(8, "little")
    return bytes(body) + zlib.crc32(bytes(body)).to_bytes(CHECKSUM_BYTES, "little")


def bits_to_float(bits):
    return struct.unpack("<d", bits.to_bytes(8, "little"))[0]


def float_to_bits(value):
    return int.from_bytes(struct.pack("<d", value), "little")
