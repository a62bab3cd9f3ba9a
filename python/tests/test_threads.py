"""Threads: batch adds release the GIL and lose nothing when eight threads
add to one filter at once, with per-key adds and checks running beside
them."""

import pickle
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


def new(kind, capacity):
    if kind == "growing":
        # Small slices, so that the chain gains slices while snapshots run.
        return tarnwick.Filter(64, 0.01, growing=True)
    return tarnwick.Filter(capacity, 0.01, layout=kind)


# How a snapshot is taken and turned back into a filter.
SNAPSHOTS = {
    "bytes": lambda f, path: tarnwick.Filter.from_bytes(bytes(f)),
    "copy": lambda f, path: tarnwick.Filter.from_bytes(bytes(f.copy())),
    "pickle": lambda f, path: pickle.loads(pickle.dumps(f)),
    "union": lambda f, path: f | tarnwick.Filter.from_bytes(bytes(f)),
    "save": lambda f, path: (f.save(path), tarnwick.load(path))[1],
}


def snapshots_during_adds(kind, how, per_key, path):
    """Snapshots taken while another thread adds: each one must load (its
    checksum holds) and hold every key added before it was taken."""
    # Per-key adds hold the GIL, so the adder needs more keys to overlap
    # many snapshots.
    # A growing filter's chain gains a slice a few times a round, each a
    # short window for a torn snapshot: it takes more rounds.
    batch, batches = 500, (400 if per_key else 60)
    for _ in range(40 if kind == "growing" else 4):
        f = new(kind, batch * batches)
        done = []  # keys [0, done[-1]) are added

        def adder():
            for start in range(0, batch * batches, batch):
                if per_key:
                    for k in range(start, start + batch):
                        f.add(k)
                else:
                    f.add_many(np.arange(start, start + batch, dtype=np.int64))
                done.append(start + batch)

        t = threading.Thread(target=adder)
        t.start()
        taken = 0
        try:
            while t.is_alive() or taken < 5:
                before = done[-1] if done else 0
                g = SNAPSHOTS[how](f, path)
                taken += 1
                assert g.contains_many(np.arange(before, dtype=np.int64)).all()
        finally:
            t.join()


@pytest.mark.parametrize(
    "kind, how",
    [(k, h) for k in ["sbbf", "blocked", "growing"] for h in SNAPSHOTS
     if not (k == "growing" and h == "union")],
)
def test_snapshots_during_batch_adds_are_whole(kind, how, tmp_path):
    snapshots_during_adds(kind, how, False, tmp_path / "f.tw")


@pytest.mark.parametrize("kind", ["sbbf", "blocked", "growing"])
def test_saves_during_per_key_adds_are_whole(kind, tmp_path):
    snapshots_during_adds(kind, "save", True, tmp_path / "f.tw")


def test_reads_beside_a_growing_filter_adding_slices():
    # Checks, properties and repr of a growing filter walk its chain of
    # slices while another thread's batches add slices to it.
    f = tarnwick.Filter(64, 0.01, growing=True)
    keys = np.arange(100_000, dtype=np.int64)
    done = [0]

    def adder():
        for piece in np.array_split(keys, 200):
            f.add_many(piece)
            done.append(int(piece[-1]) + 1)

    t = threading.Thread(target=adder)
    t.start()
    while t.is_alive():
        before = done[-1]
        assert f.contains_many(keys[:before]).all()
        assert all(int(k) in f for k in keys[:before:97])
        assert f.estimated_count >= 0 and f.nbytes > 0 and "slices=" in repr(f)
    t.join()
    assert f.contains_many(keys).all()


def test_arrow_offsets_changed_during_the_batch():
    # The offsets are checked once and the checked copy is what the library
    # reads: a value changed by another thread meanwhile is either refused or
    # never seen, and never sends the library outside the data.
    words = [b"k%d" % i for i in range(200_000)]
    data = b"".join(words)
    offsets = np.zeros(len(words) + 1, dtype=np.int32)
    offsets[1:] = np.cumsum([len(w) for w in words])
    f = tarnwick.Filter(len(words), 0.01)
    f.add_many((data, offsets))
    # Offsets in every group of the batch, each sent past the data and back.
    spots = np.arange(5, len(offsets), 997)
    good = offsets[spots].copy()
    stop = threading.Event()

    def flipper():
        while not stop.is_set():
            offsets[spots] = 2**30
            offsets[spots] = good

    t = threading.Thread(target=flipper)
    t.start()
    answered = 0
    try:
        for _ in range(40):
            try:
                found = f.contains_many((data, offsets))
            except ValueError as error:
                assert "within the data" in str(error)
            else:
                assert found.all()
                answered += 1
    finally:
        stop.set()
        t.join()
    assert answered > 0


def test_calls_fit_the_smallest_thread_stack():
    # Python lets a thread have as little as 32 KiB of stack: no call may keep
    # its working arrays there.
    f = tarnwick.Filter(20_000, 0.01)
    words = [f"caf\u00e9 {i}" for i in range(5000)]
    done = []

    def calls():
        f.add_many(np.arange(5000, dtype=np.int64))
        f.update(words)
        done.append(bool(f.contains_many(np.array(words, dtype=object)).all()) and words[7] in f)

    old = threading.stack_size(32768)
    try:
        t = threading.Thread(target=calls)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert done == [True]
