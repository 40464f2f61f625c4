"""Exhausted memory inside the module ends the process with one line.

Running out of memory in the module's own structures is not turned into a
Python exception (the store could be left half-updated): the module writes
one diagnostic line giving the size of the failed request to standard error
and ends the process at once, without a Python traceback.

Each case runs in a child process that lowers its address-space limit just
above what it already uses and then makes the module's native structures
grow. The child must die with a failure status and the diagnostic as the
last line of its standard error. The sanitizer build runs the same heap and
operator new, so these cases run there too.
"""

import re
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="needs RLIMIT_AS and /proc/self/status")

DIAGNOSTIC = re.compile(r"^vorel: .*?\b(\d+) bytes\b")

# Shared by every child: lower RLIMIT_AS to `headroom` bytes above the
# address space in use now.
PRELUDE = textwrap.dedent("""
    import resource, sys
    import vorel

    def limit_address_space(headroom):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    in_use = int(line.split()[1]) * 1024
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (in_use + headroom, hard))
""")

# observe_dicts gathers every new value of a column before anything reaches
# the store: two million distinct integers make that buffer grow, by
# doubling, far beyond the headroom, with no Python allocation between the
# limit and the request (the integers and records exist already).
GATHER_BATCH = """
batch = [{"a": i} for i in range(2_000_000)]
p = vorel.Profiler()
limit_address_space(16 << 20)
p.observe_dicts(batch)
print("survived", flush=True)
"""

# Many new column names per call: the store's copies of the names and the
# per-column records grow until an allocation fails. Python's own transient
# allocations (the UTF-8 encodings of the keys) may fail first now and then;
# the call then raises MemoryError and the next, smaller call goes on.
GROWING_STORE = """
keys = ["a fairly long column name, number %09d" % i for i in range(600_000)]
chunks = []
start, size = 0, 40_000
while start < len(keys):
    chunks.append(dict.fromkeys(keys[start:start + size], 1))
    start += size
p = vorel.Profiler()
p.observe_dict({"warm": 1})
limit_address_space(64 << 20)
python_failures = 0
for chunk in chunks:
    try:
        p.observe_dict(chunk)
    except MemoryError:
        python_failures += 1
print("survived; Python ran out first %d times" % python_failures, flush=True)
"""


def _run_child(body):
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
        env=child_env())


@pytest.mark.parametrize("body, batch_length", [
    (GATHER_BATCH, 2_000_000),
    (GROWING_STORE, None),
], ids=["batch-gather", "growing-store"])
def test_exhausted_memory_ends_process_with_one_line(body, batch_length):
    child = _run_child(body)
    stdout = child.stdout.decode("utf-8", "replace")
    stderr = child.stderr.decode("utf-8", "replace")
    assert "survived" not in stdout, stdout
    assert child.returncode > 0, (child.returncode, stderr[-2000:])
    assert "Traceback" not in stderr, stderr[-2000:]
    lines = stderr.splitlines()
    assert lines, "nothing on standard error"
    match = DIAGNOSTIC.match(lines[-1])
    assert match, lines[-1]
    size = int(match.group(1))
    assert size > 0
    if batch_length is not None:
        # The failed request is the buffer of gathered values, 16 bytes a
        # value, grown past the headroom but not past the list's values.
        assert size % 16 == 0 and (16 << 20) <= size <= 32 * batch_length, size
