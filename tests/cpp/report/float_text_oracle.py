#!/usr/bin/env python3
"""Prints the oracle table used by float_text_test.cpp (FloatText.MatchesPythonRepr).

Python's repr(float) shows the shortest round-trip digits, nearest to the
exact value, ties to even: the digits format_float must produce. repr lays
them out differently (it switches to exponent notation at 1e16 and below
1e-4, and writes "1e-05"), so only its digits and exponent are taken here and
laid out again the way the report writes floats.

Run:  python3 tests/cpp/report/float_text_oracle.py > table.inc
and paste the rows into the kPythonRepr table. Its random seed is fixed, so the
output is the same on every run with the same Python.
"""
import decimal
import math
import random
import struct


def layout(x: float) -> str:
    if x == 0.0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    dec = decimal.Decimal(repr(abs(x))).normalize()
    _, digit_tuple, exp = dec.as_tuple()
    digits = "".join(map(str, digit_tuple))
    n = len(digits)
    d = exp + n - 1
    if -5 <= d <= 15:
        if n - 1 <= d:
            body = digits + "0" * (d + 1 - n) + ".0"
        elif d >= 0:
            body = digits[: d + 1] + "." + digits[d + 1 :]
        else:
            body = "0." + "0" * (-d - 1) + digits
    else:
        body = digits[0] + ("." + digits[1:] if n > 1 else "")
        body += "e" + ("+" if d > 0 else "-") + str(abs(d))
    return sign + body


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def main() -> None:
    rng = random.Random(20240611)
    values = []
    # Around both switches of notation, with every digit count from 1 to 17.
    for d in range(-8, 19):
        for _ in range(3):
            k = rng.randint(1, 17)
            mantissa = str(rng.randint(1, 9)) + "".join(
                str(rng.randint(0, 9)) for _ in range(k - 1))
            x = float(f"{mantissa[0]}.{mantissa[1:] or '0'}e{d}")
            values.append(-x if rng.random() < 0.3 else x)
    # Anywhere in the finite range, subnormals included.
    while len(values) < 200:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(x):
            values.append(x)
    for x in values:
        text = layout(x)
        assert float(text) == x and len(text) <= 24, text
        print(f'      {{0x{bits(x):016x}ULL, "{text}"}},')


if __name__ == "__main__":
    main()
