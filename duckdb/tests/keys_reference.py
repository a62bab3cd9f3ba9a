"""The reference side of the DuckDB extension's check: values of every SQL
type the extension takes, written as text for DuckDB to read, and the filter
tarnwick's Python module builds from the same values, each value turned into
the bytes Parquet's plain encoding gives it.  That encoding is restated here,
in Python's struct, uuid, decimal and datetime, apart from the extension's C++
table, so a wrong entry in either shows as a difference.

    keys_reference.py types
        JSON list of {"name", "sql"}: the types and the SQL that turns the
        text column x into the type.
    keys_reference.py make TYPE ROWS SEED CAPACITY ERROR DIR
        Writes DIR/TYPE.tsv (ROWS values drawn from a pool with repeats,
        NULLs as \\N), DIR/TYPE.nulfree.tsv (values whose encoding holds no
        NUL byte) and DIR/TYPE.records (those encodings, each ended by NUL,
        as `tarnwick build -z` reads records), and prints JSON: "all", the
        hex of bytes(tarnwick.Filter(CAPACITY, ERROR)) after adding every
        non-NULL value, and "nulfree", the same for the NUL-free values.
"""

import datetime
import decimal
import json
import os
import random
import struct
import sys
import uuid

import tarnwick

EPOCH_DAY = datetime.date(1970, 1, 1)
EPOCH = datetime.datetime(1970, 1, 1)
EMPTY = "<empty>"  # the empty string, which a TSV field cannot tell from NULL


def pack(fmt):
    return lambda text: struct.pack(fmt, int(text))


def decimal_unscaled(scale, width):
    def encode(text):
        unscaled = int(decimal.Decimal(text).scaleb(scale))
        if width == 16:  # FIXED_LEN_BYTE_ARRAY(16): big-endian two's complement
            return unscaled.to_bytes(16, "big", signed=True)
        return struct.pack("<i" if width == 4 else "<q", unscaled)

    return encode


def date_bytes(text):
    return struct.pack("<i", (datetime.date.fromisoformat(text) - EPOCH_DAY).days)


def timestamp_bytes(text):
    moment = datetime.datetime.fromisoformat(text)
    return struct.pack("<q", (moment - EPOCH) // datetime.timedelta(microseconds=1))


def text_bytes(text):
    return b"" if text == EMPTY else text.encode("utf-8")


def blob_bytes(text):
    return b"" if text == EMPTY else bytes.fromhex(text)


def integers(low, high, edges):
    def draw(rng):
        return str(rng.choice(edges) if rng.random() < 0.01 else rng.randint(low, high))

    return draw


def strings(rng):
    if rng.random() < 0.001:
        return EMPTY
    alphabet = "abcxyz0189-_ éß中😀"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 40)))


def blobs(rng):
    if rng.random() < 0.001:
        return EMPTY
    return bytes(rng.randrange(256) for _ in range(rng.randint(1, 33))).hex()


def doubles(rng):
    if rng.random() < 0.01:
        return rng.choice(["0.0", "-0.0", "1e308", "-2.5e-300", "inf", "-inf"])
    return repr(rng.uniform(-1e12, 1e12))


def floats(rng):
    # Quarters below 2^20 are exact in a float, so DuckDB's parse of the text
    # and Python's double rounded to float agree.
    return str(rng.randint(-(2**22), 2**22) / 4)


def dates(rng):
    return (EPOCH_DAY + datetime.timedelta(days=rng.randint(-200000, 200000))).isoformat()


def timestamps(rng):
    micros = rng.randint(-(2**55), 2**55)
    return (EPOCH + datetime.timedelta(microseconds=micros)).isoformat(sep=" ", timespec="microseconds")


def uuids(rng):
    return str(uuid.UUID(int=rng.getrandbits(128)))


def decimals(digits, scale):
    def draw(rng):
        unscaled = rng.randint(-(10**digits) + 1, 10**digits - 1)
        return str(decimal.Decimal(unscaled).scaleb(-scale))

    return draw


I64 = [0, 1, -1, 2**63 - 1, -(2**63)]
I32 = [0, 1, -1, 2**31 - 1, -(2**31)]

# name, SQL from the text column x, value generator, encoder
TYPES = [
    ("VARCHAR", f"CASE WHEN x = '{EMPTY}' THEN '' ELSE x END", strings, text_bytes),
    ("BLOB", f"CASE WHEN x = '{EMPTY}' THEN ''::BLOB ELSE from_hex(x) END", blobs, blob_bytes),
    ("BIGINT", "x::BIGINT", integers(-(2**63), 2**63 - 1, I64), pack("<q")),
    ("UBIGINT", "x::UBIGINT", integers(0, 2**64 - 1, [0, 1, 2**64 - 1]), pack("<Q")),
    ("INTEGER", "x::INTEGER", integers(-(2**31), 2**31 - 1, I32), pack("<i")),
    ("UINTEGER", "x::UINTEGER", integers(0, 2**32 - 1, [0, 1, 2**32 - 1]), pack("<I")),
    ("SMALLINT", "x::SMALLINT", integers(-(2**15), 2**15 - 1, [0, -1, -(2**15)]), pack("<i")),
    ("USMALLINT", "x::USMALLINT", integers(0, 2**16 - 1, [0, 2**16 - 1]), pack("<I")),
    ("TINYINT", "x::TINYINT", integers(-128, 127, [0, -1, -128]), pack("<i")),
    ("UTINYINT", "x::UTINYINT", integers(0, 255, [0, 255]), pack("<I")),
    ("DATE", "x::DATE", dates, date_bytes),
    ("DOUBLE", "x::DOUBLE", doubles, lambda t: struct.pack("<d", float(t))),
    ("FLOAT", "x::FLOAT", floats, lambda t: struct.pack("<f", float(t))),
    ("TIMESTAMP", "x::TIMESTAMP", timestamps, timestamp_bytes),
    ("UUID", "x::UUID", uuids, lambda t: uuid.UUID(t).bytes),
    ("DECIMAL(4,1)", "x::DECIMAL(4,1)", decimals(4, 1), decimal_unscaled(1, 4)),
    ("DECIMAL(9,3)", "x::DECIMAL(9,3)", decimals(9, 3), decimal_unscaled(3, 4)),
    ("DECIMAL(18,2)", "x::DECIMAL(18,2)", decimals(18, 2), decimal_unscaled(2, 8)),
    ("DECIMAL(38,5)", "x::DECIMAL(38,5)", decimals(38, 5), decimal_unscaled(5, 16)),
]


def filter_hex(keys, capacity, error):
    f = tarnwick.Filter(capacity, error)
    f.update(keys)
    return bytes(f).hex()


def make(name, rows, seed, capacity, error, out):
    _, _, draw, encode = next(t for t in TYPES if t[0] == name)
    rng = random.Random(f"{name}/{seed}")
    pool = [draw(rng) for _ in range(max(1, rows // 4))]
    values = [None if rng.random() < 0.02 else rng.choice(pool) for _ in range(rows)]
    stem = os.path.join(out, name)
    keys = [encode(v) for v in values if v is not None]
    nulfree = [v for v in pool if b"\0" not in encode(v)]
    with open(stem + ".tsv", "w", encoding="utf-8") as f:
        f.writelines(("\\N" if v is None else v) + "\n" for v in values)
    with open(stem + ".nulfree.tsv", "w", encoding="utf-8") as f:
        f.writelines(v + "\n" for v in nulfree)
    with open(stem + ".records", "wb") as f:
        f.writelines(encode(v) + b"\0" for v in nulfree)
    nulfree_keys = [encode(v) for v in nulfree]
    print(json.dumps({"all": filter_hex(keys, capacity, error),
                      "nulfree": filter_hex(nulfree_keys, capacity, error),
                      "nulfree_count": len(nulfree)}))


def main(argv):
    if argv[1:2] == ["types"]:
        print(json.dumps([{"name": t[0], "sql": t[1]} for t in TYPES]))
    elif argv[1:2] == ["make"] and len(argv) == 8:
        make(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), float(argv[6]), argv[7])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
