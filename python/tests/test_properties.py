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
