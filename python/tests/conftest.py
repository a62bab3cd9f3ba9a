import os
import struct

import numpy as np
import pytest
from hypothesis import settings

import tarnwick

# No example database: runs stay independent of each other, and nothing is
# written beside the tests (ctest runs several at once).
settings.register_profile("tarnwick", database=None)
settings.load_profile("tarnwick")


@pytest.fixture
def rng():
    return np.random.default_rng(20261224)


@pytest.fixture
def cli():
    """The tarnwick shell tool of this build (ctest passes its path)."""
    path = os.environ.get("TARNWICK_CLI")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("TARNWICK_CLI does not name the built tarnwick tool")
    return path


def int_bytes(value):
    return struct.pack("<q", value)


def float_bytes(value):
    return struct.pack("<d", value)


LAYOUTS = ["sbbf", "blocked"]


def new_filter(layout="sbbf", capacity=10_000, error=0.01):
    return tarnwick.Filter(capacity, error, layout=layout)
