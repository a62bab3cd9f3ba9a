"""One filter from a Dask bag across a LocalCluster of four worker processes:
each partition's filter is built on a worker, pickled over the cluster's TCP
transport and folded with |; the result is byte for byte the filter built
serially from the same keys."""

import operator
import time

import pytest

import tarnwick

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
db = pytest.importorskip("dask.bag")
import tarnwick.dask  # noqa: E402

KEYS = 400_000
PARTITIONS = 16


@pytest.fixture(scope="module")
def client():
    started = time.perf_counter()
    with distributed.LocalCluster(
        n_workers=4,
        threads_per_worker=1,
        processes=True,
        protocol="tcp",
        host="127.0.0.1",
        dashboard_address=None,
        silence_logs=40,
    ) as cluster, distributed.Client(cluster) as client:
        print(f"cluster of {len(client.scheduler_info()['workers'])} worker processes "
              f"started in {time.perf_counter() - started:.1f} s at {cluster.scheduler_address}")
        yield client


def bag_of_keys():
    """Ints and str, made on the workers (only builtins travel in the graph)."""
    half = KEYS // 2
    ints = db.range(half, npartitions=PARTITIONS // 2).map(operator.mul, 7919)
    strs = db.range(half, npartitions=PARTITIONS // 2).map(str)
    return db.concat([ints, strs]), [i * 7919 for i in range(half)] + [str(i) for i in range(half)]


@pytest.mark.parametrize("layout", ["sbbf", "blocked"])
def test_cluster_filter_equals_serial_filter(client, layout, capsys):
    bag, keys = bag_of_keys()
    started = time.perf_counter()
    with distributed.get_task_stream(client) as tasks:
        built = tarnwick.dask.build(bag, KEYS, 0.01, layout=layout, split_every=4)
        result = client.compute(built).result()
    seconds = time.perf_counter() - started
    serial = tarnwick.Filter(KEYS, 0.01, layout=layout)
    serial.update(keys)
    assert isinstance(result, tarnwick.Filter)
    assert bytes(result) == bytes(serial)
    # The partition filters were built by several worker processes.
    workers = {t["worker"] for t in tasks.data if "partition_filter" in t["key"]}
    assert len(workers) > 1, workers
    with capsys.disabled():
        print(f"\n{layout}: {bag.npartitions} partitions on {len(workers)} workers, "
              f"{result.nbytes + 64} filter bytes per partition on the wire, {seconds:.2f} s; "
              f"bytes equal the serial filter's: {bytes(result) == bytes(serial)}")


def test_partition_and_empty_collections():
    np = pytest.importorskip("numpy")
    f = tarnwick.dask.partition_filter(np.arange(10), 100, 0.01)
    assert all(i in f for i in range(10))
    g = tarnwick.dask.build(db.from_sequence([], npartitions=1), 100, 0.01).compute(
        scheduler="sync")
    assert g.bits_set == 0 and g.capacity == 100
    with pytest.raises(ValueError):
        tarnwick.dask.build(db.from_sequence([1]), 100, 0.01, split_every=1)
    with pytest.raises(ValueError, match="shape"):
        tarnwick.dask.union(tarnwick.Filter(10, 0.01), tarnwick.Filter(10**6, 0.01))


def test_union_leaves_its_arguments_alone():
    a, b = tarnwick.Filter(1000, 0.01), tarnwick.Filter(1000, 0.01)
    a.update(range(100))
    b.update(range(100, 200))
    before = bytes(a), bytes(b)
    u = tarnwick.dask.union(a, b)
    assert (bytes(a), bytes(b)) == before
    assert u is not a and all(k in u for k in range(200))
    alone = tarnwick.dask.union(a)
    assert alone is not a and bytes(alone) == before[0]


@pytest.mark.parametrize("split_every, partitions", [(2, 1), (2, 2), (2, 7), (3, 10), (8, 9)])
def test_every_fold_width_builds_the_serial_filter(split_every, partitions):
    import threading

    bag = db.from_sequence(range(5000), npartitions=partitions)
    graph = []
    # The fold is made while the graph is built: a fold that never narrows
    # would never return.
    maker = threading.Thread(
        target=lambda: graph.append(tarnwick.dask.build(bag, 5000, 0.01, split_every=split_every)),
        daemon=True)
    maker.start()
    maker.join(60)
    assert graph, f"building the graph with split_every={split_every} did not finish"
    serial = tarnwick.Filter(5000, 0.01)
    serial.update(range(5000))
    assert bytes(graph[0].compute(scheduler="sync")) == bytes(serial)
