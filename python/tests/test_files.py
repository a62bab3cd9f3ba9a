"""Bytes, pickle, copy and files: round trips give the same filter and
answers, the shell tool reads what Python writes and the other way round,
and damaged or missing files raise."""

import copy
import errno
import os
import pickle
import subprocess
import threading

import pytest

import tarnwick
from conftest import LAYOUTS, new_filter

KEYS = [f"key{i}" for i in range(3000)]
ABSENT = [f"absent{i}" for i in range(20000)]


def filled(layout):
    f = new_filter(layout, capacity=3000)
    f.update(KEYS)
    return f


def answers(f):
    return [k in f for k in KEYS + ABSENT]


ROUND_TRIPS = {
    "bytes": lambda f, tmp: tarnwick.Filter.from_bytes(bytes(f)),
    "bytearray": lambda f, tmp: tarnwick.Filter.from_bytes(bytearray(bytes(f))),
    "pickle": lambda f, tmp: pickle.loads(pickle.dumps(f, protocol=pickle.HIGHEST_PROTOCOL)),
    "pickle 0": lambda f, tmp: pickle.loads(pickle.dumps(f, protocol=0)),
    "copy": lambda f, tmp: copy.copy(f),
    "deepcopy": lambda f, tmp: copy.deepcopy([f])[0],
    "method copy": lambda f, tmp: f.copy(),
    "file str": lambda f, tmp: (f.save(str(tmp / "f.tw")), tarnwick.load(str(tmp / "f.tw")))[1],
    "file path": lambda f, tmp: (f.save(tmp / "f.tw"), tarnwick.load(tmp / "f.tw"))[1],
    "file bytes": lambda f, tmp: (
        f.save(os.fsencode(tmp / "f.tw")),
        tarnwick.load(os.fsencode(tmp / "f.tw")),
    )[1],
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("how", ROUND_TRIPS)
def test_round_trip_keeps_filter_and_answers(layout, how, tmp_path):
    f = filled(layout)
    g = ROUND_TRIPS[how](f, tmp_path)
    assert g is not f and isinstance(g, tarnwick.Filter)
    assert (g.layout, g.capacity, g.error, g.nbytes) == (f.layout, f.capacity, f.error, f.nbytes)
    assert bytes(g) == bytes(f) and answers(g) == answers(f)
    g.add("only in the copy")
    assert bytes(g) != bytes(f)  # independent arrays


def test_saved_file_is_bytes_of_filter(tmp_path):
    f = filled("sbbf")
    f.save(tmp_path / "f.tw")
    assert (tmp_path / "f.tw").read_bytes() == bytes(f)
    f.save(tmp_path / "f.tw")  # replaces the file
    assert tarnwick.load(tmp_path / "f.tw").bits_set == f.bits_set


def flip(data, at):
    data = bytearray(data)
    data[at] ^= 0x10
    return bytes(data)


# Each damage and the library's text for it.
DAMAGE = {
    "array bit": (lambda good: flip(good, 100), "damaged filter"),
    "checksum": (lambda good: flip(good, 60), "damaged filter"),
    "sizing field": (lambda good: flip(good, 24), "damaged filter"),
    "truncated": (lambda good: good[:-1], "damaged filter"),
    "extended": (lambda good: good + b"\0", "damaged filter"),
    "header only": (lambda good: good[:64], "damaged filter"),
    "empty": (lambda good: b"", "damaged filter"),
    "foreign": (lambda good: b"PK\x03\x04 not a filter" * 10, "not a tarnwick filter"),
    # A newer version's number over bytes whose checksum no longer agrees.
    "version byte": (lambda good: good[:8] + b"\xff" + good[9:], "damaged filter"),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", DAMAGE)
def test_damaged_bytes_and_files_raise(layout, name, tmp_path):
    damage, text = DAMAGE[name]
    data = damage(bytes(filled(layout)))
    with pytest.raises(ValueError, match=text):
        tarnwick.Filter.from_bytes(data)
    (tmp_path / "bad.tw").write_bytes(data)
    with pytest.raises(ValueError, match=text):
        tarnwick.load(tmp_path / "bad.tw")


@pytest.mark.parametrize(
    "make, code",
    [
        (lambda tmp: tmp / "missing.tw", errno.ENOENT),
        (lambda tmp: tmp, errno.EISDIR),
    ],
)
def test_load_io_errors_carry_errno(make, code, tmp_path):
    path = make(tmp_path)
    with pytest.raises(OSError) as caught:
        tarnwick.load(path)
    assert caught.value.errno == code and caught.value.filename == path
    # One text, as open() gives it.
    assert str(caught.value) == f"[Errno {code}] {os.strerror(code)}: {path!r}"


def test_save_io_error_keeps_old_file(tmp_path):
    f = filled("sbbf")
    with pytest.raises(FileNotFoundError) as caught:
        f.save(tmp_path / "no such dir" / "f.tw")
    assert caught.value.errno == errno.ENOENT
    assert str(caught.value).startswith(f"[Errno {errno.ENOENT}] {os.strerror(errno.ENOENT)}: ")
    (tmp_path / "ro").mkdir()
    (tmp_path / "ro" / "f.tw").write_bytes(b"old")
    os.chmod(tmp_path / "ro", 0o500)
    try:
        if os.access(tmp_path / "ro", os.W_OK):
            pytest.skip("running as a user who writes anywhere")
        with pytest.raises(PermissionError):
            f.save(tmp_path / "ro" / "f.tw")
        assert (tmp_path / "ro" / "f.tw").read_bytes() == b"old"
    finally:
        os.chmod(tmp_path / "ro", 0o700)


def test_save_to_full_device_raises():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with pytest.raises(OSError) as caught:
        filled("sbbf").save("/dev/full")
    assert caught.value.errno == errno.ENOSPC


def run(cli, *args, stdin=b""):
    # A sanitizer build preloads its runtime for the interpreter; the tool
    # links its own.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([cli, *args], input=stdin, capture_output=True, check=False, env=env)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_tool_queries_file_written_from_python(layout, cli, tmp_path):
    f = filled(layout)
    f.save(tmp_path / "py.tw")
    lines = KEYS + ABSENT
    result = run(cli, "query", str(tmp_path / "py.tw"), stdin="\n".join(lines).encode() + b"\n")
    assert result.returncode == 0, result.stderr
    selected = result.stdout.decode().splitlines()
    assert selected == [k for k in lines if k in f]
    assert set(KEYS) <= set(selected)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_python_answers_file_built_by_tool(layout, cli, tmp_path):
    (tmp_path / "keys.txt").write_text("\n".join(KEYS) + "\n", encoding="utf-8")
    result = run(cli, "build", "-q", "--layout", layout, "-e", "0.01",
                 str(tmp_path / "tool.tw"), str(tmp_path / "keys.txt"))
    assert result.returncode == 0, result.stderr
    g = tarnwick.load(tmp_path / "tool.tw")
    assert g.layout == layout and all(k in g for k in KEYS)
    query = run(cli, "query", "-c", str(tmp_path / "tool.tw"),
                stdin="\n".join(ABSENT).encode() + b"\n")
    assert int(query.stdout) == sum(k in g for k in ABSENT)
    # Sized alike (the tool sizes from its own count of the lines), the tool's
    # split-block filter is bit for bit the one Python builds from the same lines.
    if layout == "sbbf":
        same = tarnwick.Filter(g.capacity, g.error)
        same.update(KEYS)
        assert bytes(same) == bytes(g)


@pytest.mark.parametrize("layout", LAYOUTS + ["growing"])
def test_load_reads_a_pipe(layout, tmp_path):
    # One loader for every layout and kind of file: a FIFO is read once.
    f = tarnwick.Filter(3000, 0.01, growing=True) if layout == "growing" else filled(layout)
    f.update(KEYS)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(bytes(f)))
    writer.start()
    try:
        g = tarnwick.load(fifo)
    finally:
        writer.join()
    assert g == f and g.growing == (layout == "growing")
