"""Threads: batch adds release the GIL and lose nothing when eight threads
add to one filter at once, with per-key adds and checks running beside
them."""

import threading

import numpy as np
import pytest

import tarnwick

THREADS = 8
PER_THREAD = 200_000


@pytest.mark.parametrize("layout", ["sbbf", "blocked"])
def test_eight_threads_adding_lose_nothing(layout):
    n = THREADS * PER_THREAD
    keys = np.arange(n, dtype=np.int64) * 7919
    shared = tarnwick.Filter(n + 1000, 0.01, layout=layout)
    start = threading.Barrier(THREADS + 1)
    failures = []

    def worker(part):
        try:
            start.wait()
            chunk = keys[part * PER_THREAD : (part + 1) * PER_THREAD]
            for piece in np.array_split(chunk, 20):
                shared.add_many(piece)
        except BaseException as error:  # surfaced in the main thread
            failures.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    start.wait()
    # Per-key adds from this thread while the batches run.
    extra = [f"main{i}" for i in range(1000)]
    for key in extra:
        shared.add(key)
    for t in threads:
        t.join()
    assert not failures
    serial = tarnwick.Filter(n + 1000, 0.01, layout=layout)
    serial.add_many(keys)
    serial.update(extra)
    # Setting bits commutes: a filter that lost nothing is the serial one.
    assert bytes(shared) == bytes(serial)
    assert shared.contains_many(keys).all()


def test_checks_run_beside_adds():
    f = tarnwick.Filter(2_000_000, 0.01)
    present = np.arange(1_000_000, dtype=np.int64)
    f.add_many(present)
    stop = threading.Event()
    results = []

    def checker():
        while not stop.is_set():
            results.append(bool(f.contains_many(present).all()))

    t = threading.Thread(target=checker)
    t.start()
    try:
        f.add_many(np.arange(1_000_000, 2_000_000, dtype=np.int64))
        for i in range(20_000):
            f.add(i)
    finally:
        stop.set()
        t.join()
    assert results and all(results)


@pytest.mark.parametrize(
    "change", [lambda f: f.clear(), lambda f: f.__ior__(f), lambda f: f.__iand__(f)]
)
def test_whole_array_changes_refuse_while_a_batch_runs(change):
    f = tarnwick.Filter(1000, 0.01)
    big = np.arange(30_000_000, dtype=np.int64)
    t = threading.Thread(target=f.contains_many, args=(big,))
    t.start()
    refused = False
    while t.is_alive() and not refused:
        try:
            change(f)
        except BufferError as error:
            refused = "in use" in str(error)
    t.join()
    assert refused
    change(f)  # and succeed once it is over
