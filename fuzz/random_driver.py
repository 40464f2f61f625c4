"""The fuzzers' driver where atheris is not installed: seeded random inputs.

It reads the libFuzzer options the fuzzers are run with (-seed, -runs,
-max_total_time), feeds random byte strings to the fuzzer's test_one_input,
and writes an input that raised to crash-PREFIX-N before raising again."""
import random
import time


def run(argv, test_one_input, sizes, crash_prefix, report_every):
    """`sizes`: the (smallest, largest) length of an input."""
    options = {}
    for arg in argv[1:]:
        if arg.startswith("-") and "=" in arg:
            key, value = arg[1:].split("=", 1)
            options[key] = value
    seed = int(options.get("seed", "0")) or int(time.time())
    runs = int(options.get("runs", "-1"))
    max_time = float(options.get("max_total_time", "0"))
    rng = random.Random(seed)
    started = time.monotonic()
    done = 0
    print("fuzz: atheris not installed; random driver, seed %d" % seed, flush=True)
    while runs < 0 or done < runs:
        if max_time and time.monotonic() - started >= max_time:
            break
        data = bytes(rng.getrandbits(8) for _ in range(rng.randint(*sizes)))
        try:
            test_one_input(data)
        except BaseException:
            name = "crash-%s-%d" % (crash_prefix, done)
            with open(name, "wb") as crash:
                crash.write(data)
            print("fuzz: crash input written to %s" % name, flush=True)
            raise
        done += 1
        if done % report_every == 0:
            print("fuzz: #%d in %d s" % (done, time.monotonic() - started), flush=True)
    print("fuzz: Done %d runs in %d second(s)" % (done, time.monotonic() - started), flush=True)
