"""Partitioned datasets for the tests of profile states, and the worker that
profiles one partition in a process of its own.

    python state_parts.py SCENARIO PART KEY_HEX

writes the profile state of partition PART of SCENARIO, profiled by a
Profiler made with the key KEY_HEX, to standard output.

Scenarios, by what the partitions' sketches and their union are:
    sparse  every sketch sparse, the union's too;
    dense   every partition's identifier column dense already;
    mixed   partitions of several sizes: some sketches dense, most sparse,
            and sparse ones whose union is dense.
Every scenario has a unique identifier, a few categories, texts, nulls,
floats, both zeros (0.0 only in the first partition), integers no double
holds, a non-ASCII name and a column only one partition has.
"""

import sys

SIZES = {
    "sparse": [300, 300, 300, 300],
    "dense": [20000, 20000, 20000, 20000],
    "mixed": [2500, 2500, 20000, 100, 2500, 3000],
}


def rows(scenario, part):
    sizes = SIZES[scenario]
    start = sum(sizes[:part])
    records = []
    for n in range(start, start + sizes[part]):
        record = {
            "id": n,
            "category": "c%d" % (n % 7),
            "text": "t%d" % (n % 4000),
            "maybe": None if n % 3 == 0 else n / 8,
            "zero": 0.0 if part == 0 else -0.0,
            "big": 2**60 + 3 * n,
            "naïve": n % 1000 - 500,
        }
        if part == 1:
            record["only_in_1"] = "x%d" % (n % 50)
        records.append(record)
    return records


def feed(profiler, scenario, part):
    """Feeds one partition: odd partitions a record at a time, even ones as
    one list, so both routes take part."""
    records = rows(scenario, part)
    if part % 2:
        for record in records:
            profiler.observe_dict(record)
    else:
        profiler.observe_dicts(records)


def main(argv):
    import vorel

    scenario, part, key = argv[1], int(argv[2]), bytes.fromhex(argv[3])
    profiler = vorel.Profiler.with_hash_key(key)
    feed(profiler, scenario, part)
    sys.stdout.buffer.write(profiler.flush_state())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
