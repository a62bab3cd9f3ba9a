"""Growing filters (growing=True): any number of keys at the asked rate, the
same answers per key and in batches, round trips that go on growing alike,
and what a chain cannot do."""

import copy
import os
import subprocess
import sys
import pickle
import threading

import numpy as np
import pytest

import tarnwick


def growing(capacity=1000, error=0.01):
    return tarnwick.Filter(capacity, error, growing=True)


def test_grows_past_capacity_at_the_asked_rate():
    f = growing(1000, 0.01)
    one_slice = f.nbytes
    keys = np.arange(50_000, dtype=np.int64) * 31
    f.add_many(keys)
    assert f.contains_many(keys).all()
    assert "slices=" in repr(f) and f.nbytes > 20 * one_slice
    rate = f.contains_many(np.arange(2**40, 2**40 + 1_000_000, dtype=np.int64)).mean()
    assert rate <= 1.1 * 0.01, rate
    assert f.estimated_error <= 0.011
    assert f.estimated_count == pytest.approx(50_000, rel=0.05)
    assert (f.capacity, f.error, f.growing, f.layout) == (1000, 0.01, True, "sbbf")


def test_batches_and_update_equal_per_key_adds(rng):
    values = rng.integers(-(2**40), 2**40, 6000)
    values = np.concatenate([values, values[:700]])
    per_key = growing(500)
    expected = [per_key.add(int(v)) for v in values]
    batched = growing(500)
    assert batched.add_many(values).tolist() == expected
    assert bytes(batched) == bytes(per_key)
    updated = growing(500)
    updated.update(int(v) for v in values)
    assert bytes(updated) == bytes(per_key)
    words = [f"w{i}" for i in range(3000)]
    data = "".join(words).encode()
    offsets = np.concatenate([[0], np.cumsum([len(w) for w in words])]).astype(np.int32)
    by_arrow, by_key = growing(200), growing(200)
    by_arrow.add_many((data, offsets))
    by_key.update(words)
    assert bytes(by_arrow) == bytes(by_key)
    assert by_arrow.contains_many(np.array(words)).all()


ROUND_TRIPS = {
    "bytes": lambda f, tmp: tarnwick.Filter.from_bytes(bytes(f)),
    "pickle": lambda f, tmp: pickle.loads(pickle.dumps(f)),
    "copy": lambda f, tmp: copy.copy(f),
    "file": lambda f, tmp: (f.save(tmp / "g.tw"), tarnwick.load(tmp / "g.tw"))[1],
}


@pytest.mark.parametrize("how", ROUND_TRIPS)
def test_round_trips_go_on_growing_alike(how, tmp_path):
    f = growing(300)
    f.update(range(2000))
    g = ROUND_TRIPS[how](f, tmp_path)
    assert g.growing and bytes(g) == bytes(f) and repr(g) == repr(f)
    more = range(2000, 9000)
    f.update(more)
    g.update(more)
    assert bytes(g) == bytes(f)


def test_what_a_chain_cannot_do():
    f = growing()
    with pytest.raises(ValueError, match="growing=True takes layout='sbbf'"):
        tarnwick.Filter(10, 0.01, layout="blocked", growing=True)
    with pytest.raises(ValueError, match="cannot be combined"):
        f | growing()
    plain = tarnwick.Filter(1000, 0.01)
    with pytest.raises(ValueError, match="cannot be combined"):
        plain |= f
    with pytest.raises(ValueError, match="bitset per slice"):
        f.bitset
    damaged = bytearray(bytes(f))
    damaged[-1] ^= 1
    with pytest.raises(ValueError, match="damaged"):
        tarnwick.Filter.from_bytes(bytes(damaged))


def test_clear_returns_to_one_slice():
    f = growing(100)
    first = f.nbytes
    f.update(range(5000))
    f.clear()
    assert (f.bits_set, f.nbytes, 5 in f) == (0, first, False)
    assert "slices=1 " in repr(f)


def test_threads_adding_at_once_lose_nothing():
    f = growing(1000)
    parts = [np.arange(i * 40_000, (i + 1) * 40_000, dtype=np.int64) for i in range(8)]
    threads = [threading.Thread(target=f.add_many, args=(p,)) for p in parts]
    for t in threads:
        t.start()
    for i in range(2000):
        f.add(f"main{i}")
    for t in threads:
        t.join()
    assert all(f.contains_many(p).all() for p in parts)
    assert all(f"main{i}" in f for i in range(2000))


OUT_OF_MEMORY = r"""
import resource, sys
import numpy as np
import tarnwick
f = tarnwick.Filter(1000, 0.01, growing=True)
with open("/proc/self/status") as status:
    vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
# Room for a few slices beside the interpreter, not for the slice after them.
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm * 1024 + (48 << 20), hard))
how = sys.argv[1]
added = 0
try:
    while added < 10**9:
        keys = np.arange(added, added + 100_000, dtype=np.int64)
        if how == "add_many":
            f.add_many(keys)
        elif how == "update":
            f.update(keys.tolist())
        else:
            for k in keys.tolist():
                f.add(k)
        if not f.contains_many(keys).all():
            print("a batch that returned lost keys")
            sys.exit(1)
        added += 100_000
except MemoryError as error:
    assert "next slice" in str(error), error
    # Every key before the one that needed the slice is in (checked in
    # pieces: memory is short).
    for start in range(0, added + 100_000, 100_000):
        keys = np.arange(start, min(start + 100_000, added), dtype=np.int64)
        assert f.contains_many(keys).all()
    # and the batch stopped at the refusal.
    assert not f.contains_many(np.arange(added, added + 100_000, dtype=np.int64)).all()
    print("refused after", added, f.nbytes)
    sys.exit(0)
sys.exit(1)
"""


@pytest.mark.parametrize("how", ["add_many", "update", "add"])
def test_a_slice_that_cannot_be_allocated_raises(how):
    # The address-space limit is the seam: the chain's next allocation fails
    # as it would on a machine out of memory, with no hook in the library.
    if "san" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("a sanitizer's runtime needs the address space for itself")
    result = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, how],
                            capture_output=True, text=True, timeout=240, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "refused after" in result.stdout
