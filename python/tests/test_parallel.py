"""add_many(keys, threads=N) and update(*iterables, threads=N): a split-block
filter's keys go through the library's parallel build (add_many: those it
reads in place), everything else through the batches; either way the answers
and the filter are those of threads=1."""

import pickle

import numpy as np
import pytest

import tarnwick


def arrow(strings, offset_type):
    offsets = np.zeros(len(strings) + 1, dtype=offset_type)
    offsets[1:] = np.cumsum([len(s) for s in strings])
    return b"".join(strings), offsets


# Enough keys for the parallel build to share them out (it adds fewer than
# 131072 serially), repeats among them so that some answers are True, and one
# input past the 4 Mi keys a parallel call takes.
def inputs():
    ints = np.arange(300_000, dtype=np.int64) * 7919 % 200_000
    raw = [b"k%d" % i for i in range(150_000)] * 2
    yield "int64", ints
    yield "int32", ints.astype(np.int32)
    yield "float64", ints / 3
    yield "2-D int16", ints.astype(np.int16).reshape(1000, 300)
    yield "arrow int32", arrow(raw, np.int32)
    yield "arrow int64", arrow(raw, np.int64)
    yield "S (gathered)", np.array(raw[:10_000] * 2, dtype="S")
    yield "object (gathered)", np.array(raw[:10_000] * 2, dtype=object)
    yield "past one call", np.arange(4_300_000, dtype=np.int64) % 3_000_000


INPUT_IDS = [name for name, _ in inputs()]


def make(kind):
    if kind == "growing":
        return tarnwick.Filter(50_000, 0.01, growing=True)
    return tarnwick.Filter(200_000, 0.01, layout=kind)


@pytest.mark.parametrize("kind", ["sbbf", "blocked", "growing"])
@pytest.mark.parametrize("name", INPUT_IDS)
def test_threads_answer_as_one(kind, name):
    if kind != "sbbf" and name == "past one call":
        pytest.skip("the parallel build is the split-block filter's")
    keys = dict(inputs())[name]
    serial = make(kind)
    expected = serial.add_many(keys)
    assert expected.any() and not expected.all()
    for threads in (0, 3):
        parallel = make(kind)
        assert np.array_equal(parallel.add_many(keys, threads=threads), expected)
        assert pickle.dumps(parallel) == pickle.dumps(serial)


def test_threads_refused():
    f = make("sbbf")
    keys = np.arange(10, dtype=np.int64)
    with pytest.raises(ValueError):
        f.add_many(keys, threads=-1)
    with pytest.raises(TypeError):
        f.add_many(keys, threads="4")
    assert not f.contains_many(keys).any()


# update(threads=N): past the two million hashes kept for one parallel add,
# from a list, a generator and a tuple, and an error partway, whose earlier
# keys are added, as update() without threads adds them.
@pytest.mark.parametrize("kind", ["sbbf", "blocked", "growing"])
def test_update_threads_add_as_one(kind):
    words = [f"w{i % 1_600_000}" for i in range(2_200_000)]
    serial = make(kind)
    serial.update(words, (w.encode() for w in words[:1000]), (5, 2.5))
    for threads in (0, 3):
        parallel = make(kind)
        parallel.update(words, (w.encode() for w in words[:1000]), (5, 2.5), threads=threads)
        assert pickle.dumps(parallel) == pickle.dumps(serial)

    serial, parallel = make(kind), make(kind)
    for f, extra in ((serial, {}), (parallel, {"threads": 2})):
        with pytest.raises(TypeError):
            f.update(words[:300_000], [object()], words[300_000:400_000], **extra)
    assert pickle.dumps(parallel) == pickle.dumps(serial)
    assert "w299999" in parallel and "w300000" not in serial


def test_update_threads_refused():
    f = make("sbbf")
    for bad, error in ((-1, ValueError), (2000, ValueError), ("4", TypeError)):
        with pytest.raises(error):
            f.update(["a"], threads=bad)
    with pytest.raises(TypeError):
        f.update(["a"], thread=2)
    assert "a" not in f
