#!/usr/bin/env python3
"""tarnwick's Python module against set, the C library's own batch and Flor.

Every round times each contender once, interleaved, in one process; the
table gives each time's median and range over the rounds, and each ratio as
the median (and range) of the rounds' ratios, so a machine that slows down
for a moment slows both sides of a ratio alike.

    PYTHONPATH=build/python /usr/bin/python3 benchmarks/python_bench.py
    ... python_bench.py --n 20000 --rounds 2      # a smoke run
"""

import argparse
import gc
import random
import statistics
import struct
import sys
import time

import numpy as np

import tarnwick

try:
    from flor import BloomFilter as FlorFilter
except ImportError:  # Debian's python3-flor
    FlorFilter = None


def timed(function):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        function()
        return time.perf_counter() - start
    finally:
        gc.enable()


def per_call_add(add, keys):
    def run():
        for x in keys:
            add(x)

    return run


def per_call_in(container, keys):
    def run():
        for x in keys:
            x in container  # noqa: B015 - the membership test is what is timed

    return run


def rbloom_style(make, keys):
    """rbloom's benchmark: per-call adds of every key, then per-call checks."""

    def run():
        f = make()
        add = f.add
        for x in keys:
            add(x)
        for x in keys:
            assert x in f

    return run


SYLLABLES = ["ka", "lo", "mi", "ren", "sto", "vi", "der", "an", "qu", "el", "ma", "tor", "is",
             "ne", "bu"]
ACCENTED = ["\u00e9", "\u00fc", "\u00f1", "\u00f8", "\u00e7"]


def real_strings(rng, n):
    """n distinct strings shaped like real keys (names, URLs, addresses; 27
    characters on average, about a fifth of them not ASCII), made one after
    another and then shuffled: in the list, each object lies far from the one
    before, as when a program's keys come from many sources."""

    def word():
        w = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4)))
        return w + rng.choice(ACCENTED) if rng.random() < 0.1 else w

    def one():
        kind = rng.random()
        if kind < 0.4:
            return f"{word()} {word()}"
        if kind < 0.7:
            return f"https://{word()}.example.org/{word()}/{rng.getrandbits(24)}"
        return f"{word()}.{word()}{rng.randint(1, 9999)}@{word()}.com"

    unique = {}
    while len(unique) < n:
        unique[one()] = None
    keys = list(unique)
    rng.shuffle(keys)
    return keys


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="keys per operation")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--flor-n", type=int, default=None,
                        help="keys of the Flor comparison (default: --n)")
    parser.add_argument("--flor-rounds", type=int, default=3)
    args = parser.parse_args()
    n = args.n
    rng = random.Random(20261224)
    ints = [rng.getrandbits(63) for _ in range(n)]
    strs = [f"key-{rng.getrandbits(40):x}" for _ in range(n)]
    real = real_strings(rng, n)
    array = np.array(ints, dtype=np.int64)
    floats = [rng.random() for _ in range(args.flor_n or n)]
    floats_bytes = [struct.pack("<d", x) for x in floats]

    probe = tarnwick.Filter(n, 0.01)
    probe.update(ints[: n // 2])
    probe_set = set(ints[: n // 2])
    real_probe = tarnwick.Filter(n, 0.01)
    real_probe.update(real[: n // 2])
    real_set = set(real[: n // 2])

    # name -> function returning seconds; each group's first entry is the
    # base of its ratios.
    groups = {
        "add(x) per call, random ints": {
            "set.add": lambda: timed(per_call_add(set().add, ints)),
            "Filter.add": lambda: timed(per_call_add(tarnwick.Filter(n, 0.01).add, ints)),
            "loop floor: id(x)": lambda: timed(per_call_add(id, ints)),
        },
        "x in f per call, random ints (half present)": {
            "x in set": lambda: timed(per_call_in(probe_set, ints)),
            "x in Filter": lambda: timed(per_call_in(probe, ints)),
        },
        "update(list of str)": {
            "set.update": lambda: timed(lambda: set().update(strs)),
            "Filter.update": lambda: timed(lambda: tarnwick.Filter(n, 0.01).update(strs)),
        },
        "update(list of random ints)": {
            "set.update": lambda: timed(lambda: set().update(ints)),
            "Filter.update": lambda: timed(lambda: tarnwick.Filter(n, 0.01).update(ints)),
        },
        "x in f per call, real strings, shuffled list (half present)": {
            "x in set": lambda: timed(per_call_in(real_set, real)),
            "x in Filter": lambda: timed(per_call_in(real_probe, real)),
            "loop floor: len(x)": lambda: timed(per_call_add(len, real)),
        },
        "update(shuffled list of real strings)": {
            "set.update": lambda: timed(lambda: set().update(real)),
            "Filter.update": lambda: timed(lambda: tarnwick.Filter(n, 0.01).update(real)),
        },
        "contains_many(int64 array)": {
            "x in Filter loop": lambda: timed(per_call_in(probe, ints)),
            "Filter.contains_many": lambda: timed(lambda: probe.contains_many(array)),
            "C sbbf_check_fixed": lambda: tarnwick._tarnwick._reference_check_seconds(probe, array),
            "Filter.add_many": lambda: timed(lambda: tarnwick.Filter(n, 0.01).add_many(array)),
        },
    }
    times = {(g, name): [] for g, entries in groups.items() for name in entries}
    for _ in range(args.rounds):
        for g, entries in groups.items():
            for name, run in entries.items():
                times[(g, name)].append(run())

    flor = {}
    if FlorFilter is not None:
        m = len(floats)
        flor_times = {"Flor": [], "tarnwick": []}
        for _ in range(args.flor_rounds):
            flor_times["Flor"].append(
                timed(rbloom_style(lambda: FlorFilter(m, 0.01), floats_bytes)))
            flor_times["tarnwick"].append(
                timed(rbloom_style(lambda: tarnwick.Filter(m, 0.01), floats)))
        flor = flor_times

    def spread(values, scale=1.0, digits=3):
        med = statistics.median(values) * scale
        return f"{med:.{digits}f} ({min(values) * scale:.{digits}f}–{max(values) * scale:.{digits}f})"

    print(f"Python {sys.version.split()[0]}, {n} keys, {args.rounds} interleaved rounds; "
          "time per operation of n keys in ms, median (range); ratio to the group's first "
          "row, median (range) of the rounds' ratios\n")
    print("| operation | contender | ms | ns per key | ratio |")
    print("|---|---|---|---|---|")
    for g, entries in groups.items():
        names = list(entries)
        base = times[(g, names[0])]
        for name in names:
            t = times[(g, name)]
            ratios = [a / b for a, b in zip(t, base)]
            ratio = "1" if name == names[0] else spread(ratios)
            print(f"| {g} | {name} | {spread(t, 1e3, 1)} | {statistics.median(t) / n * 1e9:.1f} | "
                  f"{ratio} |")
    if flor:
        m = len(floats)
        ratios = [a / b for a, b in zip(flor["Flor"], flor["tarnwick"])]
        for name in ("Flor", "tarnwick"):
            t = flor[name]
            print(f"| rbloom's benchmark: {m} floats, adds then checks | {name} | "
                  f"{spread(t, 1e3, 1)} | {statistics.median(t) / (2 * m) * 1e9:.1f} per call | "
                  + (f"Flor / tarnwick: {spread(ratios, 1, 1)}" if name == "tarnwick" else "") + " |")

    # Memory: the filter's array against the set's table alone and with the
    # key objects a set must keep alive.
    s = set(ints)
    table = sys.getsizeof(s)
    objects = sum(sys.getsizeof(x) for x in ints)
    f = tarnwick.Filter(n, 0.01)
    print("\n| memory per key | bytes |")
    print("|---|---|")
    print(f"| tarnwick.Filter(n, 0.01), split-block | {f.nbytes / n:.2f} |")
    print(f"| tarnwick.Filter(n, 0.001), split-block | {tarnwick.Filter(n, 0.001).nbytes / n:.2f} |")
    blocked = tarnwick.Filter(n, 0.01, layout="blocked")
    print(f"| tarnwick.Filter(n, 0.01, layout='blocked') | {blocked.nbytes / n:.2f} |")
    print(f"| set of ints: its table | {table / n:.2f} |")
    print(f"| set of ints: table and int objects | {(table + objects) / n:.2f} |")

    def ratio_of(g, name):
        base = times[(g, list(groups[g])[0])]
        return statistics.median(a / b for a, b in zip(times[(g, name)], base))

    g4 = "contains_many(int64 array)"
    c_ratio = statistics.median(
        a / b for a, b in zip(times[(g4, "Filter.contains_many")], times[(g4, "C sbbf_check_fixed")]))
    checks = [
        ("add per call ≤ 0.35 of set.add", ratio_of("add(x) per call, random ints", "Filter.add"), 0.35),
        ("in per call ≤ 0.35 of set's in",
         ratio_of("x in f per call, random ints (half present)", "x in Filter"), 0.35),
        ("update(list of str) ≤ 0.25 of set.update",
         ratio_of("update(list of str)", "Filter.update"), 0.25),
        ("update(list of random ints) ≤ 0.25 of set.update",
         ratio_of("update(list of random ints)", "Filter.update"), 0.25),
        ("real strings, shuffled: in per call ≤ 0.5 of set's in",
         ratio_of("x in f per call, real strings, shuffled list (half present)", "x in Filter"),
         0.5),
        ("real strings, shuffled: update ≤ 0.3 of set.update",
         ratio_of("update(shuffled list of real strings)", "Filter.update"), 0.3),
        ("contains_many ≤ 0.25 of the per-call loop", ratio_of(g4, "Filter.contains_many"), 0.25),
        ("contains_many ≤ 1.2 × the C batch per key", c_ratio, 1.2),
    ]
    if flor:
        checks.append(("rbloom's benchmark ≥ 30 × faster than Flor",
                       1 / statistics.median(a / b for a, b in zip(flor["Flor"], flor["tarnwick"])),
                       1 / 30))
    print("\n| target | measured | |")
    print("|---|---|---|")
    for text, value, limit in checks:
        if "Flor" in text:
            print(f"| {text} | {1 / value:.1f} × | {'met' if value <= limit else '**missed**'} |")
        else:
            print(f"| {text} | {value:.3f} | {'met' if value <= limit else '**missed**'} |")


if __name__ == "__main__":
    main()
