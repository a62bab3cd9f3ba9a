"""Per-key behaviour: construction, how each key type hashes, its errors,
the rate, set operations and properties."""

import math
import os
import pickle
import re
import struct

import numpy as np
import pytest

import tarnwick
from conftest import LAYOUTS, float_bytes, int_bytes, new_filter


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((0, 0.01), {}, ValueError),
        ((-5, 0.01), {}, ValueError),
        ((2**64, 0.01), {}, ValueError),
        ((1000, 0.0), {}, ValueError),
        ((1000, 1.0), {}, ValueError),
        ((1000, float("nan")), {}, ValueError),
        ((1000, 0.01), {"layout": "bloom"}, ValueError),
        ((2**31, 0.01), {"layout": "blocked"}, ValueError),
        ((1000.0, 0.01), {}, TypeError),
        (("1000", 0.01), {}, TypeError),
        ((1000, 0.01, "sbbf"), {}, TypeError),  # the layout is keyword-only
    ],
)
def test_refused_sizes(args, kwargs, error):
    with pytest.raises(error):
        tarnwick.Filter(*args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((10**18, 0.01), {}, "2\\^31 - 1 blocks of 32 bytes \\(64 GiB\\), too few for 1000000000000000000 keys"),
        # Past 2^31 - 1 keys the split-block layout still sizes: only its
        # array bounds it.
        ((2**31, 1e-300), {}, "64 GiB\\), too few for 2147483648 keys"),
        ((10**18, 0.01), {"growing": True}, "first slice holds at most"),
        ((0, 0.01), {}, "capacity must be 1 to 9223372036854775807"),
        ((2**31, 0.01), {"layout": "blocked"}, "capacity must be 1 to 2147483647"),
    ],
)
def test_refusals_say_why(args, kwargs, text):
    with pytest.raises(ValueError, match=text):
        tarnwick.Filter(*args, **kwargs)


# Each key and the bytes it must hash as: keys of one value answer alike in
# Python, in the C library and in the shell tool.
KEY_BYTES = [
    (b"abc", b"abc"),
    (bytearray(b"abc"), b"abc"),
    (memoryview(b"xabcx")[1:4], b"abc"),
    ("abc", b"abc"),
    ("h\u00e9llo \u20ac \U0001f600", "h\u00e9llo \u20ac \U0001f600".encode()),
    # Each width CPython stores code points in (1, 2 and 4 bytes), short and
    # past the room a call encodes in place, and a str subclass.
    ("caf\u00e9 \u00ff", "caf\u00e9 \u00ff".encode()),
    ("\u0800\u20ac\uffff", "\u0800\u20ac\uffff".encode()),
    ("\U00010000\U0010ffff", "\U00010000\U0010ffff".encode()),
    ("\u00e9" * 63 + "x", ("\u00e9" * 63 + "x").encode()),
    ("\u00e9" * 65, ("\u00e9" * 65).encode()),
    ("\u20ac" * 300, ("\u20ac" * 300).encode()),
    (type("Name", (str,), {})("n\u00e4me"), "n\u00e4me".encode()),
    ("", b""),
    (0, int_bytes(0)),
    (-1, int_bytes(-1)),
    (2**63 - 1, int_bytes(2**63 - 1)),
    (-(2**63), int_bytes(-(2**63))),
    (True, int_bytes(1)),
    (1.5, float_bytes(1.5)),
    (-0.0, float_bytes(-0.0)),
    (float("inf"), float_bytes(float("inf"))),
    (np.float64(2.25), float_bytes(2.25)),
]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("key, encoded", KEY_BYTES)
def test_key_hashes_as_its_bytes(layout, key, encoded):
    by_key = new_filter(layout)
    assert by_key.add(key) is False
    by_bytes = new_filter(layout)
    by_bytes.add(encoded)
    assert bytes(by_key) == bytes(by_bytes)
    assert encoded in by_key and key in by_bytes
    assert by_key.add(key) is True


def test_distinct_values_are_distinct_keys():
    f = new_filter(capacity=1000)
    f.add(1)
    f.add(0.0)
    # An int and a float of one value, and the two zeros, are different bytes.
    assert (1.0 in f, -0.0 in f, b"\x01" in f) == (False, False, False)


@pytest.mark.parametrize(
    "key, error, text",
    [
        (None, TypeError, "NoneType"),
        ([1], TypeError, "list"),
        ((1,), TypeError, "tuple"),
        (np.int64(3), TypeError, "numpy.int64"),
        (object(), TypeError, "object"),
        (2**63, OverflowError, "64-bit"),
        (-(2**63) - 1, OverflowError, "64-bit"),
        ("\ud800", UnicodeEncodeError, "surrogate"),
        (memoryview(b"abcdef")[::2], BufferError, "contiguous"),
    ],
)
@pytest.mark.parametrize("operation", ["add", "in", "update"])
def test_bad_keys_raise(key, error, text, operation):
    f = new_filter()
    with pytest.raises(error, match=text):
        if operation == "add":
            f.add(key)
        elif operation == "in":
            key in f
        else:
            f.update([b"before", key])
    assert f.bits_set == (8 if operation == "update" else 0)  # the key before it is added


@pytest.mark.parametrize("layout, error", [("sbbf", 0.01), ("blocked", 0.01), ("sbbf", 0.001)])
def test_no_false_negatives_and_rate_within_target(layout, error):
    n = 1_000_000 if layout == "sbbf" else 200_000
    keys = np.arange(n, dtype=np.int64)
    f = tarnwick.Filter(n, error, layout=layout)
    f.update(keys.tolist())
    assert f.contains_many(keys).all()
    absent = np.arange(2**40, 2**40 + 1_000_000, dtype=np.int64)
    rate = f.contains_many(absent).mean()
    assert rate <= 1.1 * error, rate
    assert rate >= error / 3, rate  # a rate far below the target means the sizing is off
    assert math.isclose(f.estimated_count, n, rel_tol=0.05)
    assert math.isclose(f.estimated_error, rate, rel_tol=0.25)


def test_update_takes_iterables_and_generators():
    f = new_filter()
    f.update(["a", "b"], (c for c in "cd"), iter([b"e"]), range(3))
    assert all(k in f for k in ["a", "b", "c", "d", b"e", 0, 1, 2])
    g = new_filter()
    for k in ["a", "b", "c", "d", b"e", 0, 1, 2]:
        g.add(k)
    assert bytes(f) == bytes(g)
    with pytest.raises(TypeError):
        f.update(5)
    # An iterator's items live only until the next one is made: each must be
    # held until its group is hashed.
    h = new_filter()
    h.update(f"fresh {i} \u00e9" for i in range(5000))
    assert all(f"fresh {i} \u00e9" in h for i in range(5000))
    # Non-ASCII strings of a group beyond the room its UTF-8 is made in.
    words = [f"{i}" + "\u00e9\u20ac" * (i % 90) for i in range(3000)]
    by_str, by_bytes = new_filter(), new_filter()
    by_str.update(words)
    by_bytes.update(w.encode() for w in words)
    assert bytes(by_str) == bytes(by_bytes)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_union_and_intersection(layout):
    a, b = new_filter(layout), new_filter(layout)
    a.update(range(0, 600))
    b.update(range(400, 1000))
    both = new_filter(layout)
    both.update(range(1000))
    union = a | b
    assert bytes(union) == bytes(both)
    inter = a & b
    assert all(k in inter for k in range(400, 600))
    assert inter.bits_set <= min(a.bits_set, b.bits_set)
    a_bits = bytes(a)
    c = a
    c |= b
    assert c is a and bytes(a) == bytes(both)
    a &= b
    assert bytes(a) == bytes(b)
    assert a_bits != bytes(a)


def test_combining_mismatched_filters_raises():
    small, large = new_filter(capacity=100), new_filter(capacity=100_000)
    blocked = new_filter("blocked", capacity=100)
    for x, y in [(small, large), (small, blocked)]:
        with pytest.raises(ValueError, match="shape"):
            x | y
        with pytest.raises(ValueError, match="shape"):
            x &= y
    with pytest.raises(TypeError):
        small | {1, 2}
    with pytest.raises(TypeError):
        small |= b"bytes"


@pytest.mark.parametrize("layout", LAYOUTS)
def test_properties_clear_and_repr(layout):
    f = tarnwick.Filter(1000, 0.01, layout=layout)
    assert (f.layout, f.error, f.bits_set) == (layout, 0.01, 0)
    assert f.capacity >= 1000
    assert f.nbytes == (1344 if layout == "sbbf" else 32768)
    assert f.estimated_count == 0 and f.estimated_error == 0
    f.update(range(100))
    assert 0 < f.bits_set <= 800 and 90 < f.estimated_count < 110
    assert f"layout='{layout}'" in repr(f) and f"nbytes={f.nbytes}" in repr(f)
    assert "fill=" in repr(f)
    with pytest.raises(AttributeError):
        f.capacity = 5
    f.clear()
    assert f.bits_set == 0 and 5 not in f and f.nbytes == (1344 if layout == "sbbf" else 32768)


def test_bitset_view_and_from_bitset():
    f = new_filter()
    view = f.bitset
    assert view.readonly and view.nbytes == f.nbytes and not any(view)
    f.add(b"key")
    assert sum(bin(byte).count("1") for byte in view) == 8  # the view is live
    g = tarnwick.Filter.from_bitset(view)
    assert (b"key" in g, g.capacity, g.error, g.nbytes) == (True, None, None, f.nbytes)
    assert bytes(g.bitset) == bytes(view)
    del f
    assert bytes(view) == bytes(g.bitset)  # the view keeps its filter alive
    with pytest.raises(TypeError):
        view[0] = 1
    for bad in [b"", b"x" * 33]:
        with pytest.raises(ValueError, match="multiple of 32"):
            tarnwick.Filter.from_bitset(bad)
    with pytest.raises(ValueError, match="blocked"):
        new_filter("blocked").bitset


def test_len_is_the_estimated_count_and_bool_says_empty():
    for layout in LAYOUTS:
        f = tarnwick.Filter(20_000, 0.01, layout=layout)
        assert (len(f), bool(f)) == (0, False)
        f.update(range(10_000))
        f.update(range(5_000))  # repeats are not counted again
        assert len(f) == round(f.estimated_count) and abs(len(f) - 10_000) < 300
        assert bool(f)
    full = tarnwick.Filter(10, 0.5)
    full.add_many(np.arange(100_000, dtype=np.int64))
    with pytest.raises(ValueError, match="saturated"):
        len(full)
    assert bool(full)


def _changed(f):
    g = f.copy()
    g.add("one more key")
    return g


# Each pair and whether the two are equal: the same layout, shape and bits.
EQUALITY = [
    ("pickle round trip", lambda f: pickle.loads(pickle.dumps(f)), True),
    ("copy", lambda f: f.copy(), True),
    ("same keys added apart", lambda f: tarnwick.Filter.from_bytes(bytes(f)), True),
    ("one more key", _changed, False),
    ("cleared", lambda f: (lambda g: (g.clear(), g)[1])(f.copy()), False),
]


@pytest.mark.parametrize("kind", ["sbbf", "blocked", "growing"])
@pytest.mark.parametrize("name, make, same", EQUALITY, ids=[e[0] for e in EQUALITY])
def test_equality_is_layout_shape_and_bits(kind, name, make, same):
    if kind == "growing":
        f = tarnwick.Filter(100, 0.01, growing=True)
    else:
        f = new_filter(kind, capacity=1000)
    f.update(range(700))
    g = make(f)
    assert (f == g, f != g, g == f) == (same, not same, same)


def test_equality_across_layouts_shapes_and_types():
    f = new_filter("sbbf", capacity=1000)
    f.update(range(50))
    bare = tarnwick.Filter.from_bitset(f.bitset)  # no capacity or error: the same bits
    assert bare == f and bare.capacity is None
    empty = [new_filter("sbbf", 1000), new_filter("sbbf", 5000), new_filter("blocked", 1000),
             tarnwick.Filter(1000, 0.01, growing=True)]
    for i, a in enumerate(empty):
        assert [a == b for b in empty] == [j == i for j in range(len(empty))]
    assert (f == 5, f != "x", f == f) == (False, True, True)
    with pytest.raises(TypeError):
        hash(f)  # equal by value and mutable, as a set


def test_version_is_the_projects():
    cmake = open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")).read()
    version = re.search(r"project\(tarnwick\s+VERSION\s+([0-9.]+)", cmake).group(1)
    assert tarnwick.__version__ == version
