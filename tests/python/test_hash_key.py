"""Profiler.with_hash_key: a profiler whose value identities derive from the
caller's key, so that profiles made under one key count alike anywhere."""

import json
import subprocess
import sys

import pytest

import vorel
from conftest import child_env, report

KEY = bytes(range(16))


def dense_records():
    # Three columns far past the sketch's switch to dense registers (whose
    # estimates depend on the key), and one still sparse.
    return [
        {"i": i, "big": 10**18 + 7 * i, "s": "id-%d" % i, "few": i % 3000}
        for i in range(60000)
    ]


def profile(key):
    profiler = vorel.Profiler.with_hash_key(key)
    profiler.observe_dicts(dense_records())
    return report(profiler)


@pytest.mark.parametrize(
    "key, error, text",
    [
        pytest.param(bytes(15), ValueError, "key must be 16 bytes, not 15", id="short"),
        pytest.param(bytes(17), ValueError, "key must be 16 bytes, not 17", id="long"),
        pytest.param(b"", ValueError, "key must be 16 bytes, not 0", id="empty"),
        pytest.param("0123456789abcdef", TypeError,
                     "argument 'key': 'str' object cannot be converted to 'PyBytes'", id="str"),
        pytest.param(bytearray(16), TypeError,
                     "argument 'key': 'bytearray' object cannot be converted to 'PyBytes'",
                     id="bytearray"),
        pytest.param(None, TypeError,
                     "argument 'key': 'NoneType' object cannot be converted to 'PyBytes'",
                     id="none"),
    ],
)
def test_a_key_is_sixteen_bytes(key, error, text):
    with pytest.raises(error) as caught:
        vorel.Profiler.with_hash_key(key)
    assert str(caught.value) == text


def test_binding_errors():
    with pytest.raises(TypeError):
        vorel.Profiler.with_hash_key()
    with pytest.raises(TypeError):
        vorel.Profiler.with_hash_key(KEY, KEY)
    profiler = vorel.Profiler.with_hash_key(key=KEY)
    assert type(profiler) is vorel.Profiler
    profiler.observe_dict({"a": 1})
    assert report(profiler)["a"]["total_count"] == 1


def test_one_key_one_report():
    first = profile(KEY)
    assert first == profile(KEY)
    assert {name: c["estimated_cardinality"] for name, c in first.items()}["few"] == 3000


def test_one_key_one_report_in_another_process():
    script = (
        "import json, sys, vorel\n"
        "p = vorel.Profiler.with_hash_key(bytes(range(16)))\n"
        "p.observe_dicts([{'i': i, 'big': 10**18 + 7 * i, 's': 'id-%d' % i, 'few': i % 3000}\n"
        "                 for i in range(60000)])\n"
        "sys.stdout.write(p.flush())\n"
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                         env=child_env()).stdout
    assert json.loads(out) == profile(KEY)


def test_other_keys_count_otherwise():
    # Dense estimates under two keys err independently (about 0.8% each):
    # three columns all equal by chance is far beyond any run's luck.
    first = profile(KEY)
    other = profile(bytes(reversed(KEY)))
    assert [first[c]["estimated_cardinality"] for c in ("i", "big", "s")] != [
        other[c]["estimated_cardinality"] for c in ("i", "big", "s")
    ]
    for name in first:
        assert first[name]["total_count"] == other[name]["total_count"] == 60000
