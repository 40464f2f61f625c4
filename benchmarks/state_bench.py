"""Merging profile states: how fast, and whether unions at the sparse/dense
switch ever differ from one profiler fed everything.

    python benchmarks/state_bench.py                 # merge 1,000 states of 20 dense columns
    python benchmarks/state_bench.py --states 1000 --columns 20 --runs 5
    python benchmarks/state_bench.py --switch 20000  # random unions at the switch

Uses the vorel installed for the running interpreter (pip install . first).

Merge: makes --distinct states of --columns dense columns each (--rows
distinct integers per column, offset per state, so no two states are alike;
through observe_arrow when pyarrow is installed, else through observe_dicts,
whose default is then 50 states), repeats them up to --states, each a copy of
its own in memory, and times merge_state of all of them into a new profiler
made with the same key, then the flush of the result: each run's merge time
and flush time, the median and the best of --runs runs. Making the states is
not timed. The target: 1,000 states of 20 dense columns merged in at most
1 s.

Switch: --switch N rounds, each a set of consecutive integers from a random
start, of a size within 30 of the count at which a column's sketch turns
dense, split into two to four overlapping parts, each profiled apart; the
parts' states are merged in random order and compared with the state of one
profiler fed every part in order (mode, codes or registers, counts, extremes,
and so the estimate). After each merge but the last, the union so far is
compared likewise with one profiler fed the same parts in the same order, so
a union that switched to dense at another merge than feeding switches would
show. Prints how many differed (expected: none), how many unions were dense,
how many merges of two sparse profiles turned dense, and the estimate's
relative error against the true distinct count on each side of the switch.
"""

import argparse
import json
import math
import random
import statistics
import sys
import time

import vorel

KEY = bytes(range(16))


def dense_state(columns, rows, offset):
    profiler = vorel.Profiler.with_hash_key(KEY)
    batch = [{"c%02d" % c: offset + r * columns + c for c in range(columns)} for r in range(rows)]
    profiler.observe_dicts(batch)
    return profiler.flush_state()


def dense_states_through_arrow(count, columns, rows):
    """`count` states like dense_state's, the values made by pyarrow and
    observed through observe_arrow (some 40 times faster to make)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    first = [pa.array(range(c, c + rows * columns, columns), pa.int64()) for c in range(columns)]
    states = []
    for k in range(count):
        offset = pa.scalar(k * 10**9, pa.int64())
        table = pa.table({"c%02d" % c: pc.add(array, offset) for c, array in enumerate(first)})
        profiler = vorel.Profiler.with_hash_key(KEY)
        profiler.observe_arrow(table)
        states.append(profiler.flush_state())
    return states


def have_pyarrow():
    try:
        import pyarrow.compute  # noqa: F401
    except ImportError:
        return False
    return hasattr(vorel.Profiler, "observe_arrow")


def is_dense(state, column_name):
    # The shape byte follows the name and the two counts; enough for a
    # one-column state read here without a full reader.
    pos = 23

    def leb128():
        nonlocal pos
        value = shift = 0
        while True:
            byte = state[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    length = leb128()
    name = state[pos:pos + length]
    pos += length
    assert name.decode() == column_name, name
    leb128()
    leb128()
    return bool(state[pos] & 4)


def merge_benchmark(args):
    arrow = have_pyarrow()
    distinct = args.distinct or (args.states if arrow else 50)
    print("making %d distinct states of %d dense columns (%d distinct values each) through %s..."
          % (distinct, args.columns, args.rows, "observe_arrow" if arrow else "observe_dicts"),
          flush=True)
    if arrow:
        made = dense_states_through_arrow(distinct, args.columns, args.rows)
    else:
        made = [dense_state(args.columns, args.rows, k * 10**9) for k in range(distinct)]
    # Each state its own bytes, as states received from elsewhere are: the
    # merge reads all of them from memory, none from a cache that holds a few.
    states = [bytes(bytearray(made[k % len(made)])) for k in range(args.states)]
    del made
    size = sum(len(state) for state in states)
    print("%d states, %.1f MB in all, %.1f KB per column"
          % (len(states), size / 1e6, size / len(states) / args.columns / 1e3))
    merges, flushes = [], []
    for run in range(args.runs):
        profiler = vorel.Profiler.with_hash_key(KEY)
        start = time.perf_counter()
        for state in states:
            profiler.merge_state(state)
        merged = time.perf_counter()
        profiler.flush()
        flushed = time.perf_counter()
        merges.append(merged - start)
        flushes.append(flushed - merged)
        print("run %d: merge %.3f s, flush %.4f s" % (run + 1, merges[-1], flushes[-1]), flush=True)
    print("merge_state of %d states x %d dense columns: median %.3f s, best %.3f s "
          "(%.1f us per column); flush after: median %.4f s"
          % (len(states), args.columns, statistics.median(merges), min(merges),
             min(merges) / len(states) / args.columns * 1e6, statistics.median(flushes)))


def densify_count():
    low, high = 1000, 20000
    while low < high:
        middle = (low + high) // 2
        profiler = vorel.Profiler.with_hash_key(KEY)
        profiler.observe_dicts([{"v": i} for i in range(middle)])
        if is_dense(profiler.flush_state(), "v"):
            high = middle
        else:
            low = middle + 1
    return low


def switch_benchmark(args):
    rng = random.Random(args.seed)
    switch = densify_count()
    differ = dense = steps = steps_differ = crossed = 0
    errors = {"dense": [], "sparse": []}
    for round_number in range(args.switch):
        base = rng.randrange(1 << 40)
        values = range(base, base + switch - 30 + rng.randrange(60))
        parts = [[] for _ in range(rng.randint(2, 4))]
        for value in values:
            for part in rng.sample(parts, rng.choice([1, 1, 1, 2])):
                part.append({"v": value})
        whole = vorel.Profiler.with_hash_key(KEY)
        for part in parts:
            whole.observe_dicts(part)
        whole_state = whole.flush_state()
        states = []
        for part in parts:
            profiler = vorel.Profiler.with_hash_key(KEY)
            profiler.observe_dicts(part)
            states.append(profiler.flush_state())
        order = list(range(len(parts)))
        rng.shuffle(order)
        merged = vorel.Profiler.with_hash_key(KEY)
        was_dense = False
        for step, index in enumerate(order):
            merged.merge_state(states[index])
            if step + 1 == len(order):
                break
            # After each merge, the union so far against one profiler fed
            # the same parts in the same order: does it switch at the same step?
            so_far = merged.flush_state()
            merged.merge_state(so_far)
            fed = vorel.Profiler.with_hash_key(KEY)
            for earlier in order[:step + 1]:
                fed.observe_dicts(parts[earlier])
            steps += 1
            steps_differ += so_far != fed.flush_state()
            now_dense = is_dense(so_far, "v")
            crossed += now_dense and not was_dense and not is_dense(states[index], "v")
            was_dense = now_dense
        merged_state = merged.flush_state()
        crossed += is_dense(merged_state, "v") and not was_dense and not is_dense(states[order[-1]], "v")
        differ += merged_state != whole_state
        mode = "dense" if is_dense(merged_state, "v") else "sparse"
        dense += mode == "dense"
        merged.merge_state(merged_state)
        estimate = json.loads(merged.flush())["v"]["estimated_cardinality"]
        errors[mode].append((estimate - len(values)) / len(values))
        if (round_number + 1) % 1000 == 0:
            print("%d rounds: %d differ, %d dense" % (round_number + 1, differ, dense), flush=True)
    print("switch at %d distinct values for this key; %d random unions within 30 of it: "
          "%d differ from one profiler fed everything; %d dense, %d sparse"
          % (switch, args.switch, differ, dense, args.switch - dense))
    print("  after each merge but the last: %d unions so far, %d differ from one profiler fed the "
          "same parts in the same order; %d merges of two sparse profiles turned dense"
          % (steps, steps_differ, crossed))
    for mode, relative in errors.items():
        if relative:
            print("  %s unions: estimate's relative error mean %+.3f%%, RMS %.3f%%, largest %.3f%%"
                  % (mode, 100 * statistics.fmean(relative),
                     100 * math.sqrt(statistics.fmean([e * e for e in relative])),
                     100 * max(abs(e) for e in relative)))
    print("  (a dense sketch's standard error: 1.04 / sqrt(16384) = 0.81%)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--states", type=int, default=1000)
    parser.add_argument("--columns", type=int, default=20)
    parser.add_argument("--rows", type=int, default=20000, help="distinct values per column")
    parser.add_argument("--distinct", type=int, default=0,
                        help="distinct states made (default: --states with pyarrow, else 50)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--switch", type=int, default=0, help="rounds of the switch check instead")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    if args.switch:
        switch_benchmark(args)
    else:
        merge_benchmark(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
