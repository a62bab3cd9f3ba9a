"""Properties against a model: a set of each key's bytes.  A filter may say
yes for a key never added, so the model fixes what must hold: every added
key is found, add() says True for a repeat, union and intersection keep
their keys, and bytes round-trip exactly."""

import struct

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st

import tarnwick

keys = st.one_of(
    st.binary(max_size=40),
    st.text(max_size=20),
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.floats(allow_nan=False),
)
layouts = st.sampled_from(["sbbf", "blocked"])


def encoded(key):
    if isinstance(key, bytes):
        return key
    if isinstance(key, str):
        return key.encode()
    if isinstance(key, int):
        return struct.pack("<q", key)
    return struct.pack("<d", key)


@settings(max_examples=150, deadline=None)
@given(layouts, st.lists(keys, max_size=200))
def test_adds_against_set_model(layout, items):
    f = tarnwick.Filter(500, 0.01, layout=layout)
    model = set()
    for key in items:
        was_possibly_present = f.add(key)
        if encoded(key) in model:
            assert was_possibly_present
        model.add(encoded(key))
        assert key in f
    assert all(key in f for key in items)
    # The same keys as bytes give the same filter: the model's view of a key
    # is the filter's.
    g = tarnwick.Filter(500, 0.01, layout=layout)
    g.update(model)
    assert bytes(g) == bytes(f)
    assert bytes(tarnwick.Filter.from_bytes(bytes(f))) == bytes(f)


@settings(max_examples=100, deadline=None)
@given(layouts, st.lists(keys, max_size=100), st.lists(keys, max_size=100))
def test_union_and_intersection_keep_keys(layout, left, right):
    a = tarnwick.Filter(300, 0.01, layout=layout)
    b = tarnwick.Filter(300, 0.01, layout=layout)
    a.update(left)
    b.update(right)
    union, inter = a | b, a & b
    assert all(k in union for k in left + right)
    common = {encoded(k) for k in left} & {encoded(k) for k in right}
    assert all(k in inter for k in common)
    both = tarnwick.Filter(300, 0.01, layout=layout)
    both.update(left + right)
    assert bytes(union) == bytes(both)


@settings(max_examples=100, deadline=None)
@given(st.lists(st.integers(min_value=-(2**63), max_value=2**63 - 1), max_size=300))
def test_int64_batch_against_model(values):
    f = tarnwick.Filter(500, 0.01)
    added = f.add_many(np.array(values, dtype=np.int64))
    seen = set()
    for value, was in zip(values, added):
        if value in seen:
            assert was
        seen.add(value)
    assert f.contains_many(np.array(values, dtype=np.int64)).all()
    assert all(v in f for v in values)


NUMERIC = ["<i1", "<i2", ">i4", "<i8", ">i8", "<u2", "<u8", "<f2", "<f4", ">f8"]


def element_bytes(array):
    """Each element's key bytes, in C order, by the table of docs/python.md."""
    kind = array.dtype.kind
    flat = array.ravel()
    if kind in "iuf":
        return [np.asarray(v).astype(array.dtype.newbyteorder("<")).tobytes() for v in flat]
    if kind == "S":
        return [bytes(v) for v in flat]  # NumPy strips the NUL padding
    if kind == "U":
        return [str(v).encode() for v in flat]
    return [encoded(v) for v in flat]


@st.composite
def arrays(draw):
    """An array of a random dtype seen through random strides: a step,
    reversed or not, from a random start, or a column of a 2-D array."""
    dtype = draw(st.sampled_from(NUMERIC + ["S", "U", "O"]))
    n = draw(st.integers(0, 300))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    values = rng.integers(-50, 50, n)  # small values: repeats inside the batch
    if dtype in ("S", "U"):
        base = np.array([f"k{v}" for v in values], dtype=dtype)
    elif dtype == "O":
        base = np.array([[int(v), f"k{v}", float(v) / 4, b"b%d" % v][v % 4] for v in values],
                        dtype=object)
    else:
        base = values.astype(dtype)
    shape = draw(st.sampled_from(["step", "column", "transpose"]))
    if shape == "step":
        step = draw(st.sampled_from([1, 2, 3, -1, -2]))
        start = draw(st.integers(0, 3))
        return base[start::step]
    cols = draw(st.integers(1, 4))
    grid = base[: len(base) // cols * cols].reshape(-1, cols)
    return grid[:, draw(st.integers(0, cols - 1))] if shape == "column" else grid.T


@st.composite
def arrow_pairs(draw):
    """Arrow's (data, offsets) with a random window of the offsets and data
    seen through a random step."""
    words = draw(st.lists(st.binary(max_size=12), max_size=200))
    wide = draw(st.sampled_from([np.int32, np.int64]))
    offsets = np.zeros(len(words) + 1, dtype=wide)
    offsets[1:] = np.cumsum([len(w) for w in words])
    data = b"".join(words)
    step = draw(st.sampled_from([1, 2, -1]))
    if step == 1:
        view = data
    elif step == 2:
        spread = np.zeros(2 * len(data), np.uint8)
        spread[::2] = np.frombuffer(data, np.uint8)
        view = memoryview(spread)[::2]
    else:
        view = np.frombuffer(data[::-1], np.uint8)[::-1]
    first = draw(st.integers(0, len(words)))
    last = draw(st.integers(first, len(words)))
    return (view, offsets[first : last + 1]), words[first:last]


@settings(max_examples=200, deadline=None)
@given(layouts, st.one_of(arrays().map(lambda a: (a, element_bytes(a))), arrow_pairs()))
def test_batches_of_any_stride_against_set_model(layout, batch):
    keys, expected = batch
    f = tarnwick.Filter(400, 0.01, layout=layout)
    added = f.add_many(keys).ravel().tolist()
    assert len(added) == len(expected)
    model = set()
    for key, was in zip(expected, added):
        if key in model:
            assert was  # a repeat inside the batch is possibly present
        model.add(key)
    # The batch added exactly its elements' bytes: the filter of the model is
    # the same filter, and checks agree element by element.
    g = tarnwick.Filter(400, 0.01, layout=layout)
    g.update(model)
    assert bytes(g) == bytes(f)
    assert f.contains_many(keys).all()
    h = tarnwick.Filter(400, 0.01, layout=layout)
    h.update(expected[::2])
    assert h.contains_many(keys).ravel().tolist() == [k in h for k in expected]
