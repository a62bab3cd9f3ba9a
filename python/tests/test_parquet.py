"""tarnwick.parquet over DuckDB's files in tests/data/parquet, against what
the fixtures' .values files say each chunk holds."""
import errno
import os
import shutil

import pytest

import tarnwick
import tarnwick.parquet as pq

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "parquet")
# 5,000 rows in row groups of 2,048, 2,048 and 904: id the row number (no
# filter, min/max statistics), k a string with DuckDB's filter per group.
GROUPS = os.path.join(DATA, "groups_v1_zstd.parquet")


def chunk_values(name):
    """{(column, row group): [value bytes]} from a fixture's .values file."""
    out, current = {}, None
    with open(os.path.join(DATA, name)) as f:
        for line in f.read().splitlines():
            if line.startswith("= "):
                column, group = line[2:].rsplit(" ", 1)
                current = out.setdefault((column, int(group)), [])
            elif current is not None:
                current.append(bytes.fromhex(line))
    return out


def test_info_lists_row_groups_and_which_chunks_have_filters():
    i = pq.info(GROUPS)
    assert i["rows"] == 5000
    assert [g["rows"] for g in i["row_groups"]] == [2048, 2048, 904]
    for g in i["row_groups"]:
        by_path = {c["path"]: c for c in g["columns"]}
        assert by_path["id"]["filter"] is None
        assert by_path["k"]["filter"]["bytes"] == 32 * by_path["k"]["filter"]["blocks"]
        assert by_path["k"]["type"] == "BYTE_ARRAY" and by_path["k"]["codec"] == "ZSTD"


def test_filters_are_the_files_own_and_hold_each_row_groups_values():
    values = chunk_values("groups.values")
    found = pq.filters(GROUPS, "k")
    assert pq.filters(GROUPS, "id") == [None, None, None]
    assert all(isinstance(f, tarnwick.Filter) for f in found)
    for r, f in enumerate(found):
        assert all(v in f for v in values[("k", r)])
        absent = sum(("absent-%d" % i).encode() in f for i in range(1000))
        assert absent < 100


def test_probe_answers_by_filters_and_statistics():
    values = chunk_values("groups.values")
    k = [v.decode() for v in values[("k", 1)][:5]]
    got = pq.probe(GROUPS, "k", k)
    assert [a["value"] for a in got] == k
    assert all(1 in a["row_groups"] for a in got)
    by_id = pq.probe([GROUPS], "id", [0, "2048", 4999, 5000, -1])
    assert [a["row_groups"] for a in by_id] == [[0], [1], [2], [], []]
    unfiltered = pq.probe([GROUPS], "id", [5000], statistics=False)
    assert unfiltered[0]["row_groups"] == [0, 1, 2]


def test_index_adds_filters_and_leaves_the_input(tmp_path):
    src = tmp_path / "g.parquet"
    shutil.copyfile(GROUPS, src)
    before = src.read_bytes()
    out = tmp_path / "out.parquet"
    counts = pq.index(src, ["id", "k"], error=0.01, out=out)
    assert counts == {"filters_added": 3, "chunks_kept": 3, "bytes_added": counts["bytes_added"]}
    assert src.read_bytes() == before
    added = pq.filters(out, "id")
    for r, start, end in [(0, 0, 2048), (1, 2048, 4096), (2, 4096, 5000)]:
        ids = [i.to_bytes(4, "little") for i in range(start, end)]
        assert all(i in added[r] for i in ids)
    assert pq.index(out, "id") == {"filters_added": 0, "chunks_kept": 3, "bytes_added": 0}
    assert pq.index(src, "id")["filters_added"] == 3  # in place
    assert src.read_bytes() == out.read_bytes()


def test_column_filter_holds_every_value_of_the_column():
    values = chunk_values("groups.values")
    f = pq.column_filter(GROUPS, "k", 0.001)
    assert all(v in f for r in range(3) for v in values[("k", r)])


def test_errors_are_builtin_exceptions(tmp_path):
    with pytest.raises(OSError) as e:
        pq.info(tmp_path / "missing.parquet")
    assert e.value.errno == errno.ENOENT
    with pytest.raises(KeyError):
        pq.filters(GROUPS, "nope")
    with pytest.raises(ValueError, match="32-bit integer"):
        pq.probe(GROUPS, "id", ["12x"])
    bad = tmp_path / "bad.parquet"
    bad.write_bytes(open(GROUPS, "rb").read()[:-3])
    with pytest.raises(ValueError):
        pq.info(bad)
    with pytest.raises(ValueError):
        pq.index(GROUPS, ["id"], error=1.5, out=tmp_path / "never.parquet")
    assert not (tmp_path / "never.parquet").exists()
