"""add_many() and contains_many(): every input kind hashes each element as
the per-key call hashes its value, results equal those of per-key calls in
order, and bad input raises."""

import numpy as np
import pytest

import tarnwick
from conftest import LAYOUTS, new_filter


def arrow(strings, offset_type):
    """Arrow's variable-width layout of `strings` (bytes): data and offsets."""
    offsets = np.zeros(len(strings) + 1, dtype=offset_type)
    offsets[1:] = np.cumsum([len(s) for s in strings])
    return b"".join(strings), offsets


def sample_ints(rng, n=3000):
    values = rng.integers(-(2**40), 2**40, n)
    return np.concatenate([values, values[:500]])  # repeats inside the batch


# Each case: the batch input and the per-key values it must equal.
def cases(rng):
    ints = sample_ints(rng)
    # More keys than one group of 2048, so that every later group must take
    # its own offsets and pointers.
    words = [f"w{i}\u00e9" if i % 3 else f"w{i}" for i in range(5000)] + ["", "w7"]
    raw = [w.encode() for w in words]
    yield "int64", ints.astype(np.int64), [int(v) for v in ints]
    yield "int64 big-endian", ints.astype(">i8"), [int(v) for v in ints]
    yield "int64 strided", np.repeat(ints, 2)[::2], [int(v) for v in ints]
    yield "int64 reversed", ints[::-1], [int(v) for v in ints[::-1]]
    yield "column of 2-D", np.stack([ints, -ints], axis=1)[:, 0], [int(v) for v in ints]
    yield "int32", ints.astype(np.int32), [v.tobytes() for v in ints.astype("<i4")]
    yield "uint16", ints.astype(np.uint16), [v.tobytes() for v in ints.astype("<u2")]
    yield "int8", ints.astype(np.int8), [v.tobytes() for v in ints.astype(np.int8)]
    yield "float64", ints.astype(np.float64) / 7, [float(v) for v in ints / 7]
    yield "float32", ints.astype(np.float32), [v.tobytes() for v in ints.astype("<f4")]
    yield "2-D int64", ints[:3000].reshape(60, 50), [int(v) for v in ints[:3000]]
    # NumPy pads S and U elements with NULs to the array's width: the key is
    # the value without them.
    yield "S", np.array(raw, dtype="S"), raw
    yield "U", np.array(words), words
    yield "U big-endian", np.array(words).astype(">U8"), words
    yield "object", np.array(words + raw + [5, 2.5], dtype=object), words + raw + [5, 2.5]
    yield "list", words + raw + [5, 2.5], words + raw + [5, 2.5]
    for offset_type in (np.int32, np.int64):
        yield f"arrow {offset_type.__name__}", arrow(raw, offset_type), raw
    data, offsets = arrow(raw, np.int64)
    yield "arrow slice", (np.frombuffer(data, np.uint8), offsets[100:400]), raw[100:399]
    # Data that is not contiguous is read as its elements, in order.
    spread = np.zeros(2 * len(data), np.uint8)
    spread[::2] = np.frombuffer(data, np.uint8)
    yield "arrow strided data", (memoryview(spread)[::2], offsets), raw
    yield "arrow reversed data", (np.frombuffer(data[::-1], np.uint8)[::-1], offsets), raw


CASE_IDS = [c[0] for c in cases(np.random.default_rng(0))]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("case", CASE_IDS)
def test_batch_equals_per_key_calls(layout, case, rng):
    _, batch, values = next(c for c in cases(rng) if c[0] == case)
    per_key = new_filter(layout, capacity=2000)
    expected_added = [per_key.add(v) for v in values]
    batched = new_filter(layout, capacity=2000)
    added = batched.add_many(batch)
    assert added.dtype == np.bool_
    assert added.ravel().tolist() == expected_added
    assert added.shape == (batch.shape if isinstance(batch, np.ndarray) else (len(values),))
    assert bytes(batched) == bytes(per_key)
    assert batched.contains_many(batch).all()
    # Checks of a mostly absent batch answer as `in` does, element by element.
    probe = new_filter(layout, capacity=2000)
    probe.update(values[::3])
    assert probe.contains_many(batch).ravel().tolist() == [v in probe for v in values]


@pytest.mark.parametrize(
    "keys, error, text",
    [
        ({1, 2, 3}, TypeError, "set"),
        ([1, None], TypeError, "NoneType"),
        (np.array([1.5, 2.5], dtype=np.longdouble), TypeError, "at most 8 bytes"),
        (b"abc", TypeError, "bytes"),
        (np.array([True, False]), TypeError, "bool"),
        (np.array([1 + 2j]), TypeError, "complex"),
        (np.array(["2020-01-01"], dtype="datetime64[D]"), TypeError, "datetime64"),
        (np.array(["ok", "\ud800"]), ValueError, "UTF-8"),
        (np.array(["ok", "x\udfff"]), ValueError, "UTF-8"),
        (np.array([b"ok", None], dtype=object), TypeError, "NoneType"),
        (np.array([2**63], dtype=object), OverflowError, "64-bit"),
        ((b"abcdef", np.array([0, 3, 2])), ValueError, "decrease"),
        ((b"abcdef", np.array([0, 3, 7])), ValueError, "within the data"),
        ((b"abcdef", np.array([-1, 3])), ValueError, "decrease"),
        ((b"abcdef", np.array([0, 3], dtype=np.uint32)), ValueError, "int32 or int64"),
        ((b"abcdef", np.array([], dtype=np.int32)), ValueError, "n \\+ 1"),
        ((b"abcdef", np.array([[0, 3]])), ValueError, "1-D"),
        ((b"abcdef", [0, 3]), TypeError, "offsets"),
        ((5, np.array([0, 3])), TypeError, "data"),
    ],
)
@pytest.mark.parametrize("method", ["add_many", "contains_many"])
def test_bad_batches_raise(keys, error, text, method):
    f = new_filter()
    with pytest.raises(error, match=text):
        getattr(f, method)(keys)


def test_bad_arrow_offsets_add_nothing():
    f = new_filter()
    with pytest.raises(ValueError):
        f.add_many((b"abcdef", np.array([0, 1, 2, 9], dtype=np.int32)))
    assert f.bits_set == 0


def test_empty_and_zero_width_batches():
    f = new_filter()
    assert f.add_many(np.array([], dtype=np.int64)).shape == (0,)
    assert f.add_many((b"", np.array([0], dtype=np.int32))).shape == (0,)
    assert f.add_many(np.array([b"", b""], dtype="S")).tolist() == [False, True]
    assert b"" in f and f.bits_set == 8


def test_blocked_batch_of_object_keys_equals_per_key():
    # The GIL-holding path of object arrays takes the same writes as update().
    f, g = new_filter("blocked"), new_filter("blocked")
    keys = np.array(["a", b"b", 3, 4.5] * 10, dtype=object)
    f.add_many(keys)
    g.update(keys.tolist())
    assert bytes(f) == bytes(g)


def test_module_imports_from_build():
    assert tarnwick.Filter.__module__ == "tarnwick"
    assert "add_many" in tarnwick.Filter.add_many.__doc__


def test_strided_buffers_are_read_as_their_elements():
    # from_bytes and from_bitset of a view that is not contiguous take its
    # elements in order, never the memory it spans or what lies past it.
    f = new_filter()
    f.update(range(300))
    good = bytes(f)
    spread = np.zeros(2 * len(good), np.uint8)
    spread[::2] = np.frombuffer(good, np.uint8)
    reverse = np.frombuffer(good[::-1], np.uint8)[::-1]
    for view in [spread[::2], memoryview(spread)[::2], reverse]:
        assert bytes(tarnwick.Filter.from_bytes(view)) == good
        bitset = tarnwick.Filter.from_bitset(view[64:])
        assert bytes(bitset.bitset) == bytes(f.bitset)
    zeros = np.zeros(1 << 20, np.uint8)
    assert tarnwick.Filter.from_bitset(zeros[::-1]).bits_set == 0
