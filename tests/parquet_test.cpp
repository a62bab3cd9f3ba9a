// The Parquet reader against files DuckDB wrote (tests/data/parquet/, made
// by tests/parquet/make_fixtures.sh) and the values DuckDB reads from them,
// against hand-made files of what DuckDB never writes, and against damaged
// ones.
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/mman.h>
#include <tarnwick/parquet.h>
#include <tarnwick/parquet_tools.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.h"
#include "parquet_writer.h"
#include "thrift.h"

namespace {

namespace pw = parquet_writer;

// Fixtures are found through a directory macro set at build time, so the tests do not depend on
// the directory they are run from.
std::string data_path(const std::string &name) {
  return std::string(TARNWICK_TEST_DATA_DIR) + "/parquet/" + name;
}

// Two lowercase digits per byte, high half first, so the bytes 0a ff become "0aff" and no bytes
// become "". The expected values are compared as text in this form, so its case and order must
// match the fixture files.
std::string hex(const void *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    uint8_t b = static_cast<const uint8_t *>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

using Expected = std::map<std::pair<std::string, size_t>, std::vector<std::string>>;

// A .values file is a run of sections: a line "= path group" and then one hex line for each value
// of that chunk. A file that cannot be opened gives an empty map, which the callers notice when
// they look up their first chunk.
Expected read_expected(const std::string &table) {
  Expected out;
  std::ifstream in(data_path(table + ".values"));
  std::string line;
  std::vector<std::string> *chunk = nullptr;
  while (std::getline(in, line)) {
    // Hex text has neither "=" nor a space in it, so a value line cannot be taken for a header.
    if (line.rfind("= ", 0) == 0) {
      std::istringstream header(line.substr(2));
      std::string path;
      size_t group = 0;
      header >> path >> group;
      // Indexing creates the entry at once, so a chunk with no values, such as one of nulls only,
      // is still listed with an empty vector. Map nodes stay put when others are inserted, which
      // keeps the pointer valid until the next header.
      chunk = &out[{path, group}];
    } else if (chunk != nullptr) {
      // An empty line is kept on purpose: it is the hex of a value of zero length, not a
      // separator.
      chunk->push_back(line);
    }
  }
  return out;
}

// Lets unique_ptr close the C handle on each way out of a test, a failed ASSERT included.
// unique_ptr does not call it for a null handle.
struct Closer {
  void operator()(tarnwick_parquet *f) const { tarnwick_parquet_close(f); }
};
using FilePtr = std::unique_ptr<tarnwick_parquet, Closer>;

// A failed open is recorded here without ending the test, as this returns a value and ASSERT needs
// a void function. Callers therefore test the pointer with ASSERT_TRUE before using it.
FilePtr open_ok(const std::string &path) {
  tarnwick_parquet *f = nullptr;
  tarnwick_parquet_error why{};
  int rc = tarnwick_parquet_open(&f, path.c_str(), 0, &why);
  EXPECT_EQ(rc, BLOOM_OK) << why.message;
  return FilePtr(f);
}

// Every value of the chunk (or its dictionary, with the flag) as hex.
std::vector<std::string> chunk_values(tarnwick_parquet *f, size_t group, size_t column,
                                      unsigned flags, int *rc = nullptr) {
  // The callback has no captures, which is what lets the lambda convert to a C function pointer;
  // the output vector travels through the context argument instead. Values are copied out as text
  // inside the callback, so nothing here relies on the batch's pointers after it returns.
  std::vector<std::string> out;
  tarnwick_parquet_error why{};
  int result = tarnwick_parquet_chunk_values(
      f, group, column, flags,
      [](void *context, const tarnwick_parquet_values *v) {
        auto *o = static_cast<std::vector<std::string> *>(context);
        for (size_t i = 0; i < v->count; i++) {
          // A batch comes in one of two shapes. With a width above 0 the values lie end to end in
          // one buffer, value i at i * width; otherwise each value has its own pointer and length.
          o->push_back(v->width > 0
                           ? hex(static_cast<const uint8_t *>(v->fixed) + i * v->width, v->width)
                           : hex(v->data[i], v->lens[i]));
        }
        return 0;
      },
      &out, &why);
  // A caller that passes rc takes over judging the result, so a failed read adds no test failure
  // of its own; without it the read is expected to succeed.
  if (rc != nullptr) {
    *rc = result;
  } else {
    EXPECT_EQ(result, BLOOM_OK) << why.message;
  }
  return out;
}

// The inverse of hex(), for feeding expected values to the hash and filter calls. It reads whole
// pairs only, so "" gives no bytes.
std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The set both removes duplicates and sorts, so the result is ascending. Tests compare it directly
// with the library's array, which therefore has to be ascending and free of duplicates too.
std::vector<uint64_t> distinct_hashes(const std::vector<std::string> &values) {
  std::set<uint64_t> set;
  for (const auto &v : values) {
    auto bytes = unhex(v);
    set.insert(sbbf_hash(bytes.data(), bytes.size()));
  }
  return {set.begin(), set.end()};
}

// The parameter is a file name without its extension; the tests add .parquet or .chunks to it as
// needed.
class DuckDBFiles : public testing::TestWithParam<const char *> {};

// Every chunk of every column decodes to exactly what DuckDB reads from the
// file, nulls left out; its distinct hashes are those of those values; and
// a dictionary chunk's dictionary is its distinct values.
TEST_P(DuckDBFiles, ValuesAreWhatDuckDBReads) {
  std::string name = GetParam();
  // The part before the first underscore names the table: "types_v1_snappy" and "types_v2_zstd"
  // both read types.values. Page version and codec must not change the values, so all variants of
  // a table share one expected file.
  Expected expected = read_expected(name.substr(0, name.find('_')));
  FilePtr f = open_ok(data_path(name + ".parquet"));
  ASSERT_TRUE(f);
  tarnwick_parquet_file_info info{};
  ASSERT_EQ(tarnwick_parquet_file(f.get(), &info), BLOOM_OK);
  size_t checked = 0;
  for (size_t g = 0; g < info.row_groups; g++) {
    for (size_t c = 0; c < info.columns; c++) {
      tarnwick_parquet_column_info col{};
      ASSERT_EQ(tarnwick_parquet_column(f.get(), c, &col), BLOOM_OK);
      // The iterator is checked before anything dereferences it; a column or row group the
      // expected file does not know ends the test here.
      auto want = expected.find({col.path, g});
      ASSERT_NE(want, expected.end()) << col.path << " " << g;
      SCOPED_TRACE(std::string(col.path) + " row group " + std::to_string(g));
      EXPECT_EQ(chunk_values(f.get(), g, c, 0), want->second);
      // Counted before the BOOLEAN columns are skipped, since their values have been checked even
      // though they have no hashes to compare.
      checked++;
      if (col.physical_type == TARNWICK_PARQUET_BOOLEAN) continue;
      uint64_t *hashes = nullptr;
      size_t count = 0;
      tarnwick_parquet_error why{};
      ASSERT_EQ(tarnwick_parquet_chunk_hashes(f.get(), g, c, &hashes, &count, &why), BLOOM_OK)
          << why.message;
      EXPECT_EQ(std::vector<uint64_t>(hashes, hashes + count), distinct_hashes(want->second));
      // The array was allocated by the C library call and belongs to the caller, who releases it
      // with free().
      free(hashes);
      tarnwick_parquet_chunk_info chunk{};
      ASSERT_EQ(tarnwick_parquet_chunk(f.get(), g, c, &chunk), BLOOM_OK);
      if (chunk.dictionary) {
        auto dict = chunk_values(f.get(), g, c, TARNWICK_PARQUET_DICTIONARY);
        // Comparing hash sets alone would hide repeated entries, as distinct_hashes() drops them.
        // The size check after it closes that gap: a dictionary of "a", "b", "b" has the right set
        // but three entries instead of two.
        EXPECT_EQ(distinct_hashes(dict), distinct_hashes(want->second));
        EXPECT_EQ(dict.size(), distinct_hashes(want->second).size());
      }
    }
  }
  // The loop proves that each chunk in the file was expected; this proves the reverse, so a reader
  // that reports too few row groups or columns fails as well.
  EXPECT_EQ(checked, expected.size());
}

// The footer as parquet_metadata() reports it, and each filter DuckDB wrote:
// every value of its chunk is in it, and it is bit for bit the filter of
// the same size built here from the chunk's distinct values.
TEST_P(DuckDBFiles, ChunksAndFiltersAreDuckDBs) {
  std::string name = GetParam();
  Expected expected = read_expected(name.substr(0, name.find('_')));
  FilePtr f = open_ok(data_path(name + ".parquet"));
  ASSERT_TRUE(f);
  // Each line describes one chunk in columns parted by white space: row group, path, codec,
  // encoding, value count, filter offset and filter length. The order must match the extraction
  // below.
  std::ifstream in(data_path(name + ".chunks"));
  std::string line;
  size_t filters = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    size_t g = 0;
    std::string path, codec, encodings;
    int64_t values = 0, offset = 0, length = 0;
    row >> g >> path >> codec >> encodings >> values >> offset >> length;
    SCOPED_TRACE(line);
    size_t c = 0;
    ASSERT_EQ(tarnwick_parquet_find_column(f.get(), path.c_str(), &c), BLOOM_OK);
    tarnwick_parquet_chunk_info chunk{};
    ASSERT_EQ(tarnwick_parquet_chunk(f.get(), g, c, &chunk), BLOOM_OK);
    EXPECT_EQ(tarnwick_parquet_codec_name(chunk.codec), codec);
    EXPECT_EQ(chunk.num_values, values);
    EXPECT_EQ(chunk.bloom_filter_offset, offset);
    EXPECT_EQ(chunk.bloom_filter_length, length);
    // The listing gives one encoding name, while the footer holds a list for the chunk's pages and
    // levels together, so the name only has to be among them.
    bool listed = false;
    for (size_t i = 0; i < chunk.encoding_count; i++) {
      listed |= encodings == tarnwick_parquet_encoding_name(chunk.encodings[i]);
    }
    EXPECT_TRUE(listed);
    sbbf *filter = nullptr;
    tarnwick_parquet_error why{};
    ASSERT_EQ(tarnwick_parquet_chunk_filter(f.get(), g, c, &filter, &why), BLOOM_OK) << why.message;
    // A negative offset in the listing means a chunk without a filter. That is no error: the call
    // still returns BLOOM_OK and leaves the pointer null.
    EXPECT_EQ(filter != nullptr, offset >= 0);
    if (filter == nullptr) continue;
    filters++;
    const auto &want = expected.at({path, g});
    for (const auto &v : want) {
      auto bytes = unhex(v);
      // A Bloom filter may claim a value it never had but must not deny one it was given, so a
      // single miss means that the hash or the block layout differs from DuckDB's.
      EXPECT_EQ(sbbf_check(filter, bytes.data(), bytes.size()), 1) << v;
    }
    // The block count is taken from DuckDB's filter, because a hash picks its block by that count
    // and a different size would set other bits. Inserting only turns bits on, so the order of the
    // values and repeated values make no difference to the outcome.
    sbbf *rebuilt = nullptr;
    ASSERT_EQ(sbbf_init_blocks(&rebuilt, sbbf_blocks(filter)), BLOOM_OK);
    auto hashes = distinct_hashes(want);
    sbbf_add_hash_batch(rebuilt, hashes.data(), hashes.size(), nullptr);
    size_t a = 0, b = 0;
    const void *bits_a = sbbf_bitset(filter, &a), *bits_b = sbbf_bitset(rebuilt, &b);
    // The sizes must be equal before memcmp, which reads the same number of bytes from both.
    ASSERT_EQ(a, b);
    EXPECT_EQ(std::memcmp(bits_a, bits_b, a), 0);
    sbbf_free(rebuilt);
    sbbf_free(filter);
  }
  // Without this the test would pass on an empty or missing listing, where the loop never runs, or
  // on files in which no chunk has a filter.
  EXPECT_GT(filters, 0U);
}

// Each name runs both tests of the fixture. The names pair the two data page versions with
// different codecs, and a new entry needs its .parquet and .chunks files and a .values file for
// its table.
INSTANTIATE_TEST_SUITE_P(Parquet, DuckDBFiles,
                         testing::Values("types_v1_snappy", "types_v2_zstd",
                                         "types_v1_uncompressed", "types_v2_gzip", "types_v1_lz4",
                                         "types_v2_brotli", "groups_v1_zstd"));

// Columns by their dot-joined paths, with their types and levels.
TEST(ParquetSchema, ColumnsByPath) {
  FilePtr f = open_ok(data_path("types_v1_snappy.parquet"));
  ASSERT_TRUE(f);
  // An optional step in the path adds one definition level, and a repeated step adds one
  // definition and one repetition level. For tags.list.element that is optional, repeated,
  // optional: 1 + 1 + 1 = 3 and 0 + 1 + 0 = 1. For address.city it is two optional steps, so 2 and
  // 0.
  struct Case {
    const char *path;
    int type;
    int max_def, max_rep;
  } cases[] = {
      {"id", TARNWICK_PARQUET_INT32, 1, 0},
      {"tags.list.element", TARNWICK_PARQUET_BYTE_ARRAY, 3, 1},
      {"address.city", TARNWICK_PARQUET_BYTE_ARRAY, 2, 0},
      {"u", TARNWICK_PARQUET_FIXED_LEN_BYTE_ARRAY, 1, 0},
      {"dec18", TARNWICK_PARQUET_INT64, 1, 0},
  };
  for (const Case &c : cases) {
    size_t index = 0;
    ASSERT_EQ(tarnwick_parquet_find_column(f.get(), c.path, &index), BLOOM_OK) << c.path;
    tarnwick_parquet_column_info col{};
    ASSERT_EQ(tarnwick_parquet_column(f.get(), index, &col), BLOOM_OK);
    EXPECT_STREQ(col.path, c.path);
    EXPECT_EQ(col.physical_type, c.type) << c.path;
    EXPECT_EQ(col.max_definition_level, c.max_def) << c.path;
    EXPECT_EQ(col.max_repetition_level, c.max_rep) << c.path;
  }
  tarnwick_parquet_column_info first{};
  ASSERT_EQ(tarnwick_parquet_column(f.get(), 0, &first), BLOOM_OK);
  EXPECT_EQ(first.column_order, 1);  // DuckDB writes TYPE_ORDER for every column
  size_t index = 0;
  // Only leaves are columns. A path that stops at a group, here a struct and the repeated part of
  // a list, is not found, even though it is the beginning of a column's path.
  EXPECT_EQ(tarnwick_parquet_find_column(f.get(), "address", &index), TARNWICK_PARQUET_E_NOT_FOUND);
  EXPECT_EQ(tarnwick_parquet_find_column(f.get(), "tags.list", &index),
            TARNWICK_PARQUET_E_NOT_FOUND);
}

// ---- hand-made files ------------------------------------------------------

// A file's bytes in an anonymous memory file, opened through its descriptor.
struct MemFile {
  // The result and the error are kept as members, so a test can examine a refused open. The
  // unique_ptr member also makes the struct impossible to copy, so the descriptor is not closed
  // twice.
  int fd = -1;
  FilePtr file;
  int rc = BLOOM_OK;
  tarnwick_parquet_error why{};
  explicit MemFile(const pw::Bytes &bytes) {
    fd = memfd_create("parquet", 0);
    EXPECT_GE(fd, 0);
    // The whole file has to go in with one write. It leaves the descriptor's position at the end
    // of the file, and nothing rewinds it before the open.
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    tarnwick_parquet *f = nullptr;
    // The name passed here is what error messages show in place of a path, and many tests look for
    // it.
    rc = tarnwick_parquet_open_fd(&f, fd, "made.parquet", 0, &why);
    file.reset(f);
  }
  ~MemFile() {
    // Members are destroyed only after this body has run, so without the reset the reader would be
    // closed after its descriptor was already gone.
    file.reset();
    close(fd);
  }
};

// Brings literal strings into the form chunk_values() returns, so that the two can be compared
// directly.
std::vector<std::string> hexes(const std::vector<std::string> &values) {
  std::vector<std::string> out;
  for (const auto &v : values) out.push_back(hex(v.data(), v.size()));
  return out;
}

// The footer's key-value metadata, as parquet_kv_metadata() lists it.
TEST(ParquetSchema, KeyValueMetadata) {
  FilePtr f = open_ok(data_path("kv_v1.parquet"));
  ASSERT_TRUE(f);
  std::vector<std::string> want;
  std::ifstream in(data_path("kv_v1.kv"));
  // Each line is a key, a tab and a value, in footer order; the loop below builds the same form
  // from what the reader returns.
  for (std::string line; std::getline(in, line);) want.push_back(line);
  tarnwick_parquet_file_info info{};
  ASSERT_EQ(tarnwick_parquet_file(f.get(), &info), BLOOM_OK);
  std::vector<std::string> got;
  for (size_t i = 0; i < info.key_values; i++) {
    const void *key = nullptr, *value = nullptr;
    size_t key_length = 0, value_length = 0;
    ASSERT_EQ(tarnwick_parquet_key_value(f.get(), i, &key, &key_length, &value, &value_length),
              BLOOM_OK);
    // Keys and values are given as a pointer and a length, so the strings are built from both and
    // do not depend on a closing zero byte.
    got.push_back(std::string(static_cast<const char *>(key), key_length) + "\t" +
                  std::string(static_cast<const char *>(value), value_length));
  }
  EXPECT_EQ(got, want);
  const void *key = nullptr, *value = nullptr;
  size_t n = 0;
  // The count itself is the first index out of range. Both lengths may share one variable here
  // because the call is refused and neither is used.
  EXPECT_EQ(tarnwick_parquet_key_value(f.get(), info.key_values, &key, &n, &value, &n),
            BLOOM_E_ARGUMENT);
}

// NULLs, indices out of range and flags refused with BLOOM_E_ARGUMENT and
// nothing set; a BOOLEAN column is never filtered; a callback's non-zero
// result stops the read and is its result.
TEST(ParquetCalls, RefusalsAndStops) {
  FilePtr f = open_ok(data_path("groups_v1_zstd.parquet"));
  ASSERT_TRUE(f);
  tarnwick_parquet *p = f.get();
  auto nothing = [](void *, const tarnwick_parquet_values *) { return 0; };
  sbbf *filter = nullptr;
  uint64_t *hashes = nullptr;
  size_t count = 0, column = 0;
  void *bytes = nullptr;
  tarnwick_parquet_chunk_info chunk{};
  tarnwick_parquet_error why{};
  // The calls run while the table is being built, so all of them have been made before the first
  // result is checked. Cases that need a handle of their own wrap it in a lambda that is called on
  // the spot. NaN has its own case because each ordered comparison with it is false, so a test
  // such as "rate >= 1" alone would let it through.
  struct Case {
    const char *what;
    int rc;
  } cases[] = {
      {"open of NULL", tarnwick_parquet_open(nullptr, "x", 0, &why)},
      {"open with flags",
       [&] {
         tarnwick_parquet *g = nullptr;
         return tarnwick_parquet_open(&g, data_path("groups_v1_zstd.parquet").c_str(), 1, &why);
       }()},
      {"open_fd of -1",
       [&] {
         tarnwick_parquet *g = nullptr;
         return tarnwick_parquet_open_fd(&g, -1, nullptr, 0, &why);
       }()},
      {"row group out of range", tarnwick_parquet_chunk(p, 3, 0, &chunk)},
      {"column out of range", tarnwick_parquet_chunk(p, 0, 2, &chunk)},
      {"find of NULL", tarnwick_parquet_find_column(p, nullptr, &column)},
      {"filter of a row group out of range", tarnwick_parquet_chunk_filter(p, 3, 1, &filter, &why)},
      {"values with an unknown flag",
       tarnwick_parquet_chunk_values(p, 0, 0, 2, nothing, nullptr, &why)},
      {"values without a callback",
       tarnwick_parquet_chunk_values(p, 0, 0, 0, nullptr, nullptr, &why)},
      {"hashes into NULL", tarnwick_parquet_chunk_hashes(p, 0, 0, nullptr, &count, &why)},
      {"a filter of rate 1",
       tarnwick_parquet_chunk_build_filter(p, 0, 0, 1.0, &filter, nullptr, &why)},
      {"a filter of rate NaN",
       tarnwick_parquet_chunk_build_filter(p, 0, 0, NAN, &filter, nullptr, &why)},
      {"a negative filter offset", tarnwick_parquet_set_filter_location(p, 0, 0, -1, 10)},
      {"a footer of NULL", tarnwick_parquet_footer(nullptr, &bytes, &count)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, BLOOM_E_ARGUMENT) << c.what;
  // One pointer is shared by several refused calls, so this shows that none of them left a filter
  // behind.
  EXPECT_EQ(filter, nullptr);
  EXPECT_EQ(bytes, nullptr);

  pw::Column b;
  // Physical type 0 is BOOLEAN, 1 is INT32.
  b.type = 0;
  MemFile m(pw::file(b, {{0, 0, 3, pw::Bytes{0x05}}}));
  ASSERT_EQ(m.rc, BLOOM_OK) << m.why.message;
  // PLAIN booleans are packed one to a bit, lowest bit first: 0x05 is 101 in binary and gives 1,
  // 0, 1. The count of 3 leaves the other five bits unread. Each boolean is handed out as a whole
  // byte.
  EXPECT_EQ(chunk_values(m.file.get(), 0, 0, 0), (std::vector<std::string>{"01", "00", "01"}));
  EXPECT_EQ(tarnwick_parquet_chunk_hashes(m.file.get(), 0, 0, &hashes, &count, &why),
            BLOOM_E_ARGUMENT);
  EXPECT_NE(std::string(why.message).find("BOOLEAN columns are not filtered"), std::string::npos);
  EXPECT_EQ(tarnwick_parquet_chunk_build_filter(m.file.get(), 0, 0, 0.01, &filter, nullptr, &why),
            BLOOM_E_ARGUMENT);

  // Two batches' worth of INT32 values: the first callback stops the read.
  pw::Column ints;
  ints.type = 1;
  // 24000 bytes of value 1, which is 6000 four-byte integers. A chunk that fitted in one batch
  // would call back once either way and could not show that the read stopped.
  pw::Bytes plain(4 * 6000, 1);
  MemFile many(pw::file(ints, {{0, 0, 6000, plain}}));
  ASSERT_EQ(many.rc, BLOOM_OK) << many.why.message;
  size_t calls = 0;
  int rc = tarnwick_parquet_chunk_values(
      many.file.get(), 0, 0, 0,
      [](void *context, const tarnwick_parquet_values *) {
        ++*static_cast<size_t *>(context);
        return 42;
      },
      &calls, &why);
  EXPECT_EQ(rc, 42);
  // The result alone would not prove the stop, since a reader could remember 42 and still go on
  // calling.
  EXPECT_EQ(calls, 1U);
}

// A dictionary chunk whose writer fell back to plain pages part way holds
// values that are not in its dictionary: its distinct values must come from
// every page, whether the encoding stats say so or only the pages do.
TEST(ParquetMade, DictionaryFallbackIsReadWhole) {
  pw::Bytes indices{1};  // bit width 1
  // A run of three times index 1, which is "b" in the dictionary below. Entry 0, "a", is left
  // unused on purpose.
  pw::Bytes run = pw::rle_run(3, 1);
  indices.insert(indices.end(), run.begin(), run.end());
  // A page is given as page type, encoding, value count and body. Type 2 is the dictionary page
  // and type 0 a data page; encoding 8 is indices into the dictionary and 0 is PLAIN.
  std::vector<pw::Page> pages = {
      {2, 0, 2, pw::plain_strings({"a", "b"})},
      {0, 8, 3, indices},
      {0, 0, 2, pw::plain_strings({"c", "d"})},
  };
  for (bool stats : {false, true}) {
    pw::Column c;
    // The list alone cannot settle the matter: PLAIN is in it for the dictionary page, whether or
    // not a data page uses it too.
    c.encodings = {8, 0, 3};
    // Each pair is a page type and an encoding. The last one, a data page in PLAIN, is what gives
    // the fallback away.
    if (stats) c.encoding_stats = {{2, 0}, {0, 8}, {0, 0}};
    MemFile m(pw::file(c, pages));
    ASSERT_EQ(m.rc, BLOOM_OK) << m.why.message;
    EXPECT_EQ(chunk_values(m.file.get(), 0, 0, 0), hexes({"b", "b", "b", "c", "d"}));
    // The dictionary was asked for, but it lacks "c" and "d", so the reader hands out the values
    // of all data pages instead, repeats included.
    EXPECT_EQ(chunk_values(m.file.get(), 0, 0, TARNWICK_PARQUET_DICTIONARY),
              hexes({"b", "b", "b", "c", "d"}))
        << "stats " << stats;
    uint64_t count = 0;
    sbbf *f = nullptr;
    ASSERT_EQ(tarnwick_parquet_chunk_build_filter(m.file.get(), 0, 0, 0.01, &f, &count, nullptr),
              BLOOM_OK);
    // The distinct values are b, c and d. Counting the dictionary's entries as well would give 4,
    // because of the unused "a".
    EXPECT_EQ(count, 3U);
    EXPECT_EQ(sbbf_check(f, "c", 1), 1);
    sbbf_free(f);
  }
  // Without a fallback the dictionary alone is handed out, unused entries too.
  pw::Column c;
  c.encodings = {8, 0};
  c.encoding_stats = {{2, 0}, {0, 8}};
  MemFile m(pw::file(c, {pages[0], pages[1]}));
  // The data page only ever points at "b", yet "a" comes out too: with this flag the values are
  // the dictionary's entries, not the ones in use.
  EXPECT_EQ(chunk_values(m.file.get(), 0, 0, TARNWICK_PARQUET_DICTIONARY), hexes({"a", "b"}));
}

// Optional values: entries below the full definition level are nulls and
// never values, in data pages v1 (levels in the page) and v2 (before it).
TEST(ParquetMade, NullsAreNotValues) {
  // Levels 1 0 0 1 as one bit-packed group of width 1: 0b1001.
  pw::Bytes levels{0x03, 0x09};
  // In a v1 page the levels follow a four-byte little-endian length, here 2, 0, 0, 0. The values
  // come straight after the levels.
  pw::Bytes v1{static_cast<uint8_t>(levels.size()), 0, 0, 0};
  v1.insert(v1.end(), levels.begin(), levels.end());
  pw::Bytes values = pw::plain_strings({"x", "y"});
  v1.insert(v1.end(), values.begin(), values.end());
  // A v2 page has no such prefix; the length of the levels goes into the page header instead,
  // through def_length below.
  pw::Bytes v2 = levels;
  v2.insert(v2.end(), values.begin(), values.end());
  pw::Page page2{3, 0, 4, v2};
  // Four entries of which two are null, so the body holds only two strings. A reader that took the
  // entry count for the value count would run off the end of the page.
  page2.num_nulls = 2;
  page2.def_length = static_cast<int64_t>(levels.size());
  for (const pw::Page &page : {pw::Page{0, 0, 4, v1}, page2}) {
    pw::Column c;
    // Repetition 1 is OPTIONAL, which makes the full definition level 1.
    c.repetition = 1;
    MemFile m(pw::file(c, {page}));
    ASSERT_EQ(m.rc, BLOOM_OK) << m.why.message;
    EXPECT_EQ(chunk_values(m.file.get(), 0, 0, 0), hexes({"x", "y"}));
  }
}

// What DuckDB does not write: DELTA_BYTE_ARRAY, INT96 and FIXED_LEN_BYTE_ARRAY
// in PLAIN, BYTE_STREAM_SPLIT of a fixed length, booleans in RLE.
TEST(ParquetMade, OtherEncodings) {
  // DELTA_BYTE_ARRAY of "apple", "apply", "ape": prefixes 0 4 2, suffixes
  // "apple" "y" "e".  Each DELTA_BINARY_PACKED block: block size 128, one
  // miniblock, count 3, first value; then min delta, width, packed deltas.
  auto delta = [](int64_t first, int64_t d1, int64_t d2) {
    pw::Compact c;
    c.varint(128), c.varint(1), c.varint(3), c.varint(pw::Compact::zigzag(first));
    // Deltas are stored as their distance from the smallest one, so they are never negative.
    // Deltas 4 and -2 have the minimum -2 and are packed as 6 and 0.
    int64_t min = std::min(d1, d2);
    c.varint(pw::Compact::zigzag(min));
    c.out.push_back(8);  // bit width 8: 128 bytes of deltas
    // One miniblock spans the whole block of 128 deltas, and at 8 bits each that is 128 bytes,
    // though only two of them mean anything. The rest is padding the reader has to step over to
    // find what follows.
    pw::Bytes packed(128, 0);
    packed[0] = static_cast<uint8_t>(d1 - min);
    packed[1] = static_cast<uint8_t>(d2 - min);
    c.out.insert(c.out.end(), packed.begin(), packed.end());
    return c.out;
  };
  // Starting at 0, the deltas 4 and -2 give the prefix lengths 0, 4, 2. The suffix lengths start
  // at 5 with deltas -4 and 0, giving 5, 1, 1.
  pw::Bytes dba = delta(0, 4, -2);
  pw::Bytes lengths = delta(5, -4, 0);
  dba.insert(dba.end(), lengths.begin(), lengths.end());
  // The suffixes run together with nothing between them. "apply" is the first 4 bytes of "apple"
  // plus "y", and "ape" is the first 2 bytes of "apply" plus "e".
  for (char ch : std::string("appleye")) dba.push_back(static_cast<uint8_t>(ch));

  // Two values of 12 bytes each, with all 24 bytes different so that a wrong width or offset
  // shows.
  pw::Bytes int96(24);
  for (size_t i = 0; i < int96.size(); i++) int96[i] = static_cast<uint8_t>(i);
  // The streams are stored one after another, each holding one byte of every value: 1 2, then 3 4,
  // then 5 6.
  pw::Bytes split{1, 2, 3, 4, 5, 6};            // two 3-byte values: 01 03 05, 02 04 06
  // The first four bytes are the little-endian length of the run data, here 2. The group always
  // holds eight values, and the count of 3 in the table cuts off the padding.
  pw::Bytes rle_bools{2, 0, 0, 0, 0x03, 0x05};  // one group of width 1: 1 0 1 0 0 0 0 0

  struct Case {
    const char *what;
    int type, encoding;
    int32_t length;
    int64_t count;
    pw::Bytes body;
    std::vector<std::string> want;
  } cases[] = {
      {"DELTA_BYTE_ARRAY", 6, 7, 0, 3, dba, hexes({"apple", "apply", "ape"})},
      {"INT96", 3, 0, 0, 2, int96, {hex(int96.data(), 12), hex(int96.data() + 12, 12)}},
      {"BYTE_STREAM_SPLIT", 7, 9, 3, 2, split, {"010305", "020406"}},
      {"RLE booleans", 0, 3, 0, 3, rle_bools, {"01", "00", "01"}},
  };
  for (const Case &k : cases) {
    pw::Column c;
    c.type = k.type;
    // The length only matters for type 7, FIXED_LEN_BYTE_ARRAY; the other cases leave it at 0.
    c.type_length = k.length;
    c.encodings = {k.encoding};
    MemFile m(pw::file(c, {{0, k.encoding, k.count, k.body}}));
    ASSERT_EQ(m.rc, BLOOM_OK) << m.why.message;
    EXPECT_EQ(chunk_values(m.file.get(), 0, 0, 0), k.want) << k.what;
  }
}

// The old LZ4 codec: Hadoop's framing (blocks of big-endian lengths and a raw
// LZ4 block), and raw LZ4 under that codec's number, as some writers made.
TEST(ParquetMade, HadoopLz4) {
  pw::Bytes body = pw::plain_strings({"hadoop", "lz4", "hadoop", "lz4", "hadoop"});
  // LZ4_compressBound() gives the largest size the output can reach, so the compression cannot
  // fail for lack of room.
  std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(body.size()))));
  int n = LZ4_compress_default(reinterpret_cast<const char *>(body.data()), packed.data(),
                               static_cast<int>(body.size()), static_cast<int>(packed.size()));
  ASSERT_GT(n, 0);
  pw::Bytes raw(packed.begin(), packed.begin() + n);
  pw::Bytes framed;
  // The order is fixed by the framing: first the size after decompression, then the compressed
  // size, each written with its highest byte first.
  for (uint32_t v : {static_cast<uint32_t>(body.size()), static_cast<uint32_t>(n)}) {
    for (int i = 3; i >= 0; i--) framed.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  framed.insert(framed.end(), raw.begin(), raw.end());
  // Both forms carry the same codec number, 5, so the reader can only tell them apart by the bytes
  // themselves.
  for (const pw::Bytes &stored : {framed, raw}) {
    pw::Column c;
    c.codec = 5;
    pw::Page page{0, 0, 5, stored};
    // The page header must state the size after decompression, which the stored bytes alone do not
    // reveal.
    page.uncompressed = static_cast<int64_t>(body.size());
    MemFile m(pw::file(c, {page}));
    ASSERT_EQ(m.rc, BLOOM_OK) << m.why.message;
    EXPECT_EQ(chunk_values(m.file.get(), 0, 0, 0),
              hexes({"hadoop", "lz4", "hadoop", "lz4", "hadoop"}));
  }
}

// Refusals name the file, the row group, the column and the cause.
TEST(ParquetMade, RefusalsNameTheCause) {
  pw::Bytes body = pw::plain_strings({"x"});
  // A case is refused either at the open or at the first read. When open_rc is not BLOOM_OK the
  // file is never read, and read_rc is not looked at. The message is a part to be found in the
  // text, not the whole text.
  struct Case {
    const char *what;
    pw::Column column;
    pw::Page page;
    int open_rc, read_rc;
    const char *message;
  } cases[] = {
      {"LZO",
       [] {
         pw::Column c;
         // Codec 3 is LZO. The file opens all the same, as the codec is only judged when the chunk
         // is read.
         c.codec = 3;
         return c;
       }(),
       {0, 0, 1, body},
       BLOOM_OK,
       TARNWICK_PARQUET_E_UNSUPPORTED,
       "made.parquet: row group 0, column c: unsupported codec LZO"},
      {"an encoding for another type",
       [] {
         pw::Column c;
         return c;
       }(),
       {0, 5, 1, body},
       BLOOM_OK,
       TARNWICK_PARQUET_E_UNSUPPORTED,
       "column c: unsupported encoding DELTA_BINARY_PACKED"},
      {"a page past its chunk",
       {},
       [&] {
         pw::Page p{0, 0, 1, body};
         // The header claims 4096 bytes, while the body is only 5: a four-byte length and one
         // letter.
         p.declared = 4096;
         return p;
       }(),
       BLOOM_OK,
       BLOOM_E_CORRUPT,
       "runs past its column chunk"},
      {"a page bigger than declared",
       {},
       [&] {
         pw::Page p{0, 0, 1, body};
         // The page is stored uncompressed, so both sizes in its header ought to be the same, but
         // they say 5 and 99.
         p.uncompressed = 99;
         return p;
       }(),
       BLOOM_OK,
       BLOOM_E_CORRUPT,
       "sizes differ"},
      {"more values than the footer says",
       [] {
         pw::Column c;
         // The chunk's metadata promises no values, and its page then brings one.
         c.num_values = 0;
         return c;
       }(),
       {0, 0, 1, body},
       BLOOM_OK,
       BLOOM_E_CORRUPT,
       "more values than its metadata"},
      {"a GZIP page declaring more than deflate can expand to",
       [] {
         pw::Column c;
         c.codec = 2;
         return c;
       }(),
       [&] {
         pw::Page p{0, 0, 1, body};
         // This is 536870912 bytes. Deflate expands by at most about 1032 to 1, so 5 bytes could
         // give a little over 5000. The body is not even GZIP data, so the message also shows that
         // the size is refused before any inflating is tried.
         p.uncompressed = int64_t{1} << 29;
         return p;
       }(),
       BLOOM_OK, BLOOM_E_CORRUPT, "GZIP page of 5 bytes cannot hold the 536870912"},
      {"a fixed width of 2^31 - 1 bytes",
       [] {
         pw::Column c;
         c.type = 7;
         // The largest width a signed 32-bit field can hold. A single value would need 2147483647
         // bytes and the page has 5, and products of this width with a count pass the 32-bit range
         // from the second value on.
         c.type_length = 2147483647;
         return c;
       }(),
       {0, 0, 1, body},
       BLOOM_OK,
       BLOOM_E_CORRUPT,
       "PLAIN values cut short"},
      {"BYTE_STREAM_SPLIT of that width",
       [] {
         pw::Column c;
         c.type = 7;
         c.type_length = 2147483647;
         return c;
       }(),
       {0, 9, 1, body},
       BLOOM_OK,
       BLOOM_E_CORRUPT,
       "BYTE_STREAM_SPLIT section not whole values"},
      {"chunks in another file",
       [] {
         pw::Column c;
         // This one is visible in the footer, so the open itself fails and no handle is given out.
         c.file_path = "other.parquet";
         return c;
       }(),
       {0, 0, 1, body},
       TARNWICK_PARQUET_E_UNSUPPORTED,
       0,
       "made.parquet: column c keeps its chunks in another file"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    MemFile m(pw::file(k.column, {k.page}));
    ASSERT_EQ(m.rc, k.open_rc) << m.why.message;
    std::string message = m.why.message;
    if (m.rc == BLOOM_OK) {
      int rc = 0;
      tarnwick_parquet_error why{};
      rc = tarnwick_parquet_chunk_values(
          m.file.get(), 0, 0, 0, [](void *, const tarnwick_parquet_values *) { return 0; }, nullptr,
          &why);
      EXPECT_EQ(rc, k.read_rc);
      // The code inside the error and the returned code must agree, since callers may look at
      // either one.
      EXPECT_EQ(why.code, rc);
      message = why.message;
    }
    EXPECT_NE(message.find(k.message), std::string::npos) << message;
  }
}

// Files that are not whole Parquet files, by their first and last bytes.
// A DECIMAL's scale is the file's to state, and a hostile one (negative, or
// more digits than any DECIMAL has) must refuse the value's text with a
// message, never size the digits it pads with.
TEST(ParquetMade, ADecimalScaleNoDecimalHasRefusesItsValues) {
  // Two negative scales, two above the 38 digits a DECIMAL can have, and last a valid one, which
  // shows that the refusals come from the scale and not from the rest of the setup.
  for (const int32_t scale : {-1, -2147483647, 39, 2147483647, 2}) {
    SCOPED_TRACE(scale);
    pw::Column c;
    c.type = 1;  // INT32
    // Converted type 5 is DECIMAL, stored here in an INT32 as a whole number without its point.
    c.converted_type = 5;
    c.scale = scale;
    c.precision = 9;
    pw::Bytes body{1, 0, 0, 0};
    MemFile m(pw::file(c, {{0, 0, 1, body}}));
    // A bad scale does not stop the file from opening; it only matters once text has to be turned
    // into a stored value.
    ASSERT_EQ(m.rc, BLOOM_OK) << m.why.message;
    unsigned char out[16];
    std::size_t written = 0;
    tarnwick_parquet_error why{};
    const int rc =
        tarnwick_parquet_encode_text(m.file.get(), 0, "1.25", 4, out, sizeof out, &written, &why);
    if (scale == 2) {
      ASSERT_EQ(rc, BLOOM_OK) << why.message;
      ASSERT_EQ(written, 4U);
      // With scale 2 the text 1.25 is stored as 125, in little-endian order as 7d 00 00 00. The
      // two low bytes are enough to hold it.
      EXPECT_EQ(out[0] | out[1] << 8, 125);
    } else {
      EXPECT_EQ(rc, BLOOM_E_ARGUMENT);
      EXPECT_NE(std::string(why.message).find("is not"), std::string::npos) << why.message;
    }
  }
}

TEST(ParquetMade, MagicNumbers) {
  pw::Bytes good = pw::file(pw::Column{}, {{0, 0, 1, pw::plain_strings({"x"})}});
  // Overwrites four bytes of a copy, so each case differs from a readable file in its magic number
  // alone.
  auto with = [&](size_t at, const char *magic) {
    pw::Bytes b = good;
    std::memcpy(b.data() + at, magic, 4);
    return b;
  };
  // PARE marks an encrypted file and is looked for at both ends. The 40-byte cut still begins with
  // a correct magic number but no longer ends with one, so its message is about the footer; two
  // bytes are too few to hold a magic number at all.
  struct Case {
    pw::Bytes bytes;
    int rc;
    const char *message;
  } cases[] = {
      {with(0, "PARE"), TARNWICK_PARQUET_E_UNSUPPORTED, "encrypted"},
      {with(good.size() - 4, "PARE"), TARNWICK_PARQUET_E_UNSUPPORTED, "encrypted"},
      {with(0, "PK\x03\x04"), BLOOM_E_FORMAT, "not a Parquet file"},
      {pw::Bytes(good.begin(), good.begin() + 40), BLOOM_E_FORMAT, "without a footer"},
      {pw::Bytes(good.begin(), good.begin() + 2), BLOOM_E_FORMAT, "not a Parquet file"},
  };
  for (const Case &k : cases) {
    MemFile m(k.bytes);
    EXPECT_EQ(m.rc, k.rc) << m.why.message;
    EXPECT_NE(std::string(m.why.message).find(k.message), std::string::npos) << m.why.message;
    // Even an open that fails on the first bytes must begin its message with the file's name.
    EXPECT_EQ(std::string(m.why.message).rfind("made.parquet: ", 0), 0U) << m.why.message;
  }
}

// ---- the footer written back ------------------------------------------------

std::vector<uint8_t> read_file(const std::string &path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened comes back as an empty
  // vector.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the footer into a vector and frees the library's buffer, so that callers can compare
// footers without tracking ownership.
std::vector<uint8_t> footer_bytes(tarnwick_parquet *f) {
  void *bytes = nullptr;
  size_t size = 0;
  EXPECT_EQ(tarnwick_parquet_footer(f, &bytes, &size), BLOOM_OK);
  std::vector<uint8_t> out(static_cast<uint8_t *>(bytes), static_cast<uint8_t *>(bytes) + size);
  free(bytes);
  return out;
}

// Data bytes, a new footer, its length, PAR1.
pw::Bytes with_footer(const std::vector<uint8_t> &file, uint64_t footer_offset,
                      const std::vector<uint8_t> &footer) {
  // Everything before the old footer stays where it was, so the offsets stored in the footer still
  // point at the right pages and filters.
  pw::Bytes out(file.begin(), file.begin() + static_cast<ptrdiff_t>(footer_offset));
  out.insert(out.end(), footer.begin(), footer.end());
  auto n = static_cast<uint32_t>(footer.size());
  // The length is written lowest byte first. With the magic number it forms the eight closing
  // bytes, from which a reader finds where the footer begins.
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (char ch : std::string("PAR1")) out.push_back(static_cast<uint8_t>(ch));
  return out;
}

// Unchanged, the footer is written back as the very bytes read; with a
// chunk's filter location set, only those fields differ: every other field,
// unknown ones included, reads back as before, and setting them again to
// what they were gives back the first footer.
TEST(ParquetFooter, WrittenBackWithFieldsSetAndNothingLost) {
  pw::Column c;
  c.unknown_fields = true;
  pw::Bytes original = pw::file(c, {{0, 0, 1, pw::plain_strings({"x"})}});
  MemFile m(original);
  ASSERT_EQ(m.rc, BLOOM_OK) << m.why.message;
  tarnwick_parquet_file_info info{};
  tarnwick_parquet_file(m.file.get(), &info);
  std::vector<uint8_t> first = footer_bytes(m.file.get());
  // The last eight bytes, the footer's length and PAR1, are left out, as footer_bytes() returns
  // the footer alone.
  EXPECT_EQ(first, pw::Bytes(original.begin() + static_cast<ptrdiff_t>(info.footer_offset),
                             original.end() - 8));

  // The location is only recorded in the footer. Nothing is read at that offset, which is why a
  // made-up one is accepted for this small file.
  ASSERT_EQ(tarnwick_parquet_set_filter_location(m.file.get(), 0, 0, 1234567, 4115), BLOOM_OK);
  std::vector<uint8_t> changed = footer_bytes(m.file.get());
  // The new footer holds both fields, and every unknown field's bytes.
  for (const char *kept :
       {"a field of a newer writer", "nested", "unknown to every reader", "tarnwick tests"}) {
    std::string s(changed.begin(), changed.end());
    EXPECT_NE(s.find(kept), std::string::npos) << kept;
  }
  MemFile again(with_footer(original, info.footer_offset, changed));
  ASSERT_EQ(again.rc, BLOOM_OK) << again.why.message;
  tarnwick_parquet_chunk_info chunk{};
  tarnwick_parquet_chunk(again.file.get(), 0, 0, &chunk);
  EXPECT_EQ(chunk.bloom_filter_offset, 1234567);
  EXPECT_EQ(chunk.bloom_filter_length, 4115);
  // The data pages have not moved, so the chunk still reads as before under the new footer.
  EXPECT_EQ(chunk_values(again.file.get(), 0, 0, 0), hexes({"x"}));

  // Parsed as a tree, the rewritten footer has the first one's fields, in
  // order, with the two new ones in id order among ColumnMetaData's.
  namespace th = tarnwick::parquet::thrift;
  th::Tree a(first), b(changed);
  auto ids = [](const th::Tree &t, uint32_t s) {
    std::vector<int> out;
    for (const auto &f : t.fields(s)) out.push_back(f.id);
    return out;
  };
  EXPECT_EQ(ids(a, a.root()), ids(b, b.root()));
  auto meta = [&](const th::Tree &t) {
    // Follows the field ids of the Parquet format: 4 is the row groups of the file, 1 the columns
    // of a row group and 3 the metadata of a column. Each find() result is used unchecked, so the
    // tree must be of a file with at least one row group and column.
    const th::Field *groups = t.find(t.root(), 4);
    const th::Field *columns = t.find(t.child(*groups, 0), 1);
    return t.child(*t.find(t.child(*columns, 0), 3));
  };
  EXPECT_EQ(ids(a, meta(a)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9, 40, 41}));
  // The filter's offset and length are fields 14 and 15. They belong between 9 and the unknown 40
  // and 41, because the compact encoding writes an id as its distance from the one before.
  EXPECT_EQ(ids(b, meta(b)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9, 14, 15, 40, 41}));

  // A DuckDB file's footer, changed and written back, then changed back.
  FilePtr duck = open_ok(data_path("groups_v1_zstd.parquet"));
  ASSERT_TRUE(duck);
  std::vector<uint8_t> duck_first = footer_bytes(duck.get());
  std::vector<uint8_t> file = read_file(data_path("groups_v1_zstd.parquet"));
  tarnwick_parquet_file(duck.get(), &info);
  EXPECT_EQ(duck_first,
            std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(info.footer_offset),
                                 file.end() - 8));
  tarnwick_parquet_chunk_info k{};
  tarnwick_parquet_chunk(duck.get(), 1, 1, &k);
  // Moving the offset by one is enough to change the footer, and it is easily undone. The length
  // stays as it was.
  ASSERT_EQ(tarnwick_parquet_set_filter_location(duck.get(), 1, 1, k.bloom_filter_offset + 1,
                                                 k.bloom_filter_length),
            BLOOM_OK);
  EXPECT_NE(footer_bytes(duck.get()), duck_first);
  ASSERT_EQ(tarnwick_parquet_set_filter_location(duck.get(), 1, 1, k.bloom_filter_offset,
                                                 k.bloom_filter_length),
            BLOOM_OK);
  // Equality with the first bytes shows that a set and its reversal leave no trace, such as a
  // duplicated field or a number in a longer form.
  EXPECT_EQ(footer_bytes(duck.get()), duck_first);
}

// The header written for a filter is the one DuckDB writes before its bitset.
TEST(ParquetFooter, FilterHeaderIsDuckDBs) {
  std::vector<uint8_t> file = read_file(data_path("groups_v1_zstd.parquet"));
  FilePtr f = open_ok(data_path("groups_v1_zstd.parquet"));
  ASSERT_TRUE(f);
  tarnwick_parquet_chunk_info k{};
  tarnwick_parquet_chunk(f.get(), 0, 1, &k);
  ASSERT_GT(k.bloom_filter_offset, 0);
  sbbf *filter = nullptr;
  ASSERT_EQ(tarnwick_parquet_chunk_filter(f.get(), 0, 1, &filter, nullptr), BLOOM_OK);
  size_t bytes = 0;
  // Only the size of the bitset is wanted here, so the returned pointer is ignored and the filter
  // can be freed straight away.
  sbbf_bitset(filter, &bytes);
  sbbf_free(filter);
  uint8_t header[32];
  size_t length = 0;
  ASSERT_EQ(
      tarnwick_parquet_filter_header(static_cast<uint32_t>(bytes), header, sizeof header, &length),
      BLOOM_OK);
  // The length in the footer covers the header and the bitset together.
  EXPECT_EQ(length + bytes, static_cast<size_t>(k.bloom_filter_length));
  EXPECT_EQ(
      std::vector<uint8_t>(header, header + length),
      std::vector<uint8_t>(file.begin() + k.bloom_filter_offset,
                           file.begin() + k.bloom_filter_offset + static_cast<ptrdiff_t>(length)));
  // A buffer one byte too small must be refused. The capacity is worked out before the call, so
  // using the same variable for the result does no harm.
  EXPECT_EQ(
      tarnwick_parquet_filter_header(static_cast<uint32_t>(bytes), header, length - 1, &length),
      BLOOM_E_SIZE);
  // A bitset is made of 32-byte blocks, and 33 is not a multiple of 32.
  EXPECT_EQ(tarnwick_parquet_filter_header(33, header, sizeof header, &length), BLOOM_E_ARGUMENT);
}

// ---- damaged files ------------------------------------------------------------

// Opens the bytes and reads every chunk and filter; returns the first
// failure's code (0 when everything read), and checks that a failure comes
// with a message naming the file.
int read_everything(const pw::Bytes &bytes) {
  MemFile m(bytes);
  if (m.rc != BLOOM_OK) {
    EXPECT_EQ(m.why.code, m.rc);
    EXPECT_EQ(std::string(m.why.message).rfind("made.parquet: ", 0), 0U) << m.why.message;
    // A refused open must leave no handle behind.
    EXPECT_EQ(m.file, nullptr);
    return m.rc;
  }
  tarnwick_parquet_file_info info{};
  tarnwick_parquet_file(m.file.get(), &info);
  // The loop goes on after a failure, so one damaged chunk does not keep the others from being
  // read; only the first code is remembered.
  int first = 0;
  for (size_t g = 0; g < info.row_groups; g++) {
    for (size_t c = 0; c < info.columns; c++) {
      tarnwick_parquet_error why{};
      int rc = tarnwick_parquet_chunk_values(
          m.file.get(), g, c, 0, [](void *, const tarnwick_parquet_values *) { return 0; }, nullptr,
          &why);
      sbbf *filter = nullptr;
      int frc = tarnwick_parquet_chunk_filter(m.file.get(), g, c, &filter, &why);
      // Freed whether or not the call succeeded, so the pointer may be null here.
      sbbf_free(filter);
      if (rc == BLOOM_OK) rc = frc;
      if (rc != BLOOM_OK) {
        EXPECT_NE(std::string(why.message).find("made.parquet: row group"), std::string::npos);
        if (first == 0) first = rc;
      }
    }
  }
  return first;
}

// Every truncation of a DuckDB file (its footer's length adjusted to what
// remains, so that the footer itself is cut) is refused with a message;
// every single-byte change of its footer and of a filter's header is
// refused or read without harm (Parquet's footer has no checksum, so a
// changed number may still describe a file).
TEST(ParquetHostile, TruncationsAndByteChanges) {
  std::vector<uint8_t> file = read_file(data_path("groups_v1_zstd.parquet"));
  FilePtr f = open_ok(data_path("groups_v1_zstd.parquet"));
  ASSERT_TRUE(f);
  tarnwick_parquet_file_info info{};
  tarnwick_parquet_file(f.get(), &info);
  std::vector<uint8_t> footer(file.begin() + static_cast<ptrdiff_t>(info.footer_offset),
                              file.end() - 8);
  // with_footer() writes a length that fits the shortened footer, so the ends of the file look
  // right and the parser itself meets the cut. The loop stops before the full length, which would
  // be the intact file.
  for (size_t cut = 0; cut < footer.size(); cut++) {
    SCOPED_TRACE("footer cut to " + std::to_string(cut));
    EXPECT_NE(
        read_everything(with_footer(
            file, info.footer_offset,
            std::vector<uint8_t>(footer.begin(), footer.begin() + static_cast<ptrdiff_t>(cut)))),
        BLOOM_OK);
  }
  // Here the file is cut without repair, so it normally loses its closing magic number. Steps of
  // 97 bytes keep the number of opens low while still landing at varied places.
  for (size_t cut = 0; cut < file.size(); cut += 97) {
    EXPECT_NE(read_everything(pw::Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut))),
              BLOOM_OK);
  }
  tarnwick_parquet_chunk_info k{};
  tarnwick_parquet_chunk(f.get(), 0, 1, &k);
  size_t refused = 0, changes = 0;
  auto change_each = [&](size_t from, size_t to) {
    for (size_t at = from; at < to; at++) {
      // 0x01 changes a number by one, 0x80 flips the bit that tells whether a varint goes on, and
      // 0xff inverts the whole byte.
      for (int x : {0x01, 0x80, 0xff}) {
        pw::Bytes b = file;
        b[at] = static_cast<uint8_t>(b[at] ^ x);
        changes++;
        // The read may succeed or fail; both are accepted for a single change, and
        // read_everything() itself checks the message of a failure.
        refused += read_everything(b) != BLOOM_OK ? 1U : 0U;
      }
    }
  };
  // Sixteen bytes from the filter's offset take in its header and the start of the bitset. A
  // changed bit in the bitset cannot be noticed, so some of these changes are bound to read as
  // before.
  change_each(static_cast<size_t>(k.bloom_filter_offset),
              static_cast<size_t>(k.bloom_filter_offset) + 16);
  // Running to the end of the file also covers the footer's length and the closing magic number.
  change_each(info.footer_offset, file.size());
  // Most changes break the structure; a handful only change a number.
  EXPECT_GT(refused, changes / 2);
}

// Forged lengths and offsets: the footer's length, a filter's region and
// its header's bitset size, each pointing past what is there.
TEST(ParquetHostile, ForgedLengths) {
  std::vector<uint8_t> file = read_file(data_path("groups_v1_zstd.parquet"));
  FilePtr f = open_ok(data_path("groups_v1_zstd.parquet"));
  ASSERT_TRUE(f);
  tarnwick_parquet_file_info info{};
  tarnwick_parquet_file(f.get(), &info);
  tarnwick_parquet_chunk_info k{};
  tarnwick_parquet_chunk(f.get(), 0, 1, &k);
  // The footer's length sits in the first four of the last eight bytes; only those are changed.
  auto footer_length = [&](uint32_t n) {
    pw::Bytes b = file;
    std::memcpy(b.data() + b.size() - 8, &n, 4);
    return b;
  };
  auto filter_at = [&](int64_t offset, int32_t length) {
    // A fresh handle for each case, since setting a location changes the footer held by the handle
    // and one case would otherwise carry over into the next.
    FilePtr g = open_ok(data_path("groups_v1_zstd.parquet"));
    EXPECT_EQ(tarnwick_parquet_set_filter_location(g.get(), 0, 1, offset, length), BLOOM_OK);
    return with_footer(file, info.footer_offset, footer_bytes(g.get()));
  };
  // The header's numBytes, 64 here: the two-byte varint of its zigzag, 128.
  ASSERT_EQ(file[static_cast<size_t>(k.bloom_filter_offset) + 1], 0x80);
  ASSERT_EQ(file[static_cast<size_t>(k.bloom_filter_offset) + 2], 0x01);
  auto num_bytes = [&](uint32_t n) {
    pw::Bytes b = file;
    // Zigzag doubles a number that is not negative, and a varint puts the low seven bits first.
    // For 97 that is 194, written c2 01; for 96 it is 192, written c0 01. Two bytes hold doubled
    // values below 16384, so the header keeps its length and the bitset does not move.
    b[static_cast<size_t>(k.bloom_filter_offset) + 1] =
        static_cast<uint8_t>(0x80 | ((2 * n) & 0x7f));
    b[static_cast<size_t>(k.bloom_filter_offset) + 2] = static_cast<uint8_t>((2 * n) >> 7);
    return b;
  };
  // The footer begins where the data ends, so this is the first offset at which no filter can
  // start.
  int64_t end = static_cast<int64_t>(info.footer_offset);
  // The filter lengths are chosen close to the limits: a region ending one byte into the footer,
  // one byte short of its bitset, and one block of 32 bytes too long. A bitset of 97 bytes is not
  // whole blocks, while 96 is three blocks but more than the region for 64 can hold.
  struct Case {
    const char *what;
    pw::Bytes bytes;
    const char *message;
  } cases[] = {
      {"footer longer than the file", footer_length(static_cast<uint32_t>(file.size())),
       "footer length"},
      {"footer of length 0", footer_length(0), "footer length"},
      {"footer one byte longer", footer_length(static_cast<uint32_t>(info.footer_length + 1)),
       "footer"},
      {"filter past the data", filter_at(end, 16), "outside the file's data"},
      {"filter region into the footer",
       filter_at(k.bloom_filter_offset, static_cast<int32_t>(end - k.bloom_filter_offset + 1)),
       "runs past"},
      {"filter region shorter than its bitset",
       filter_at(k.bloom_filter_offset, k.bloom_filter_length - 1), "does not fit"},
      {"filter region longer than its bitset",
       filter_at(k.bloom_filter_offset, k.bloom_filter_length + 32),
       "is not its header and bitset"},
      {"bitset not whole blocks", num_bytes(97), "does not fit"},
      {"bitset past its region", num_bytes(96), "does not fit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile m(c.bytes);
    std::string message = m.why.message;
    // A bad footer length stops the open, while a bad filter is only noticed when that filter is
    // asked for. Either way the code is BLOOM_E_CORRUPT and the message has to name the cause.
    if (m.rc == BLOOM_OK) {
      sbbf *filter = nullptr;
      tarnwick_parquet_error why{};
      EXPECT_EQ(tarnwick_parquet_chunk_filter(m.file.get(), 0, 1, &filter, &why), BLOOM_E_CORRUPT);
      EXPECT_EQ(filter, nullptr);
      message = why.message;
    } else {
      EXPECT_EQ(m.rc, BLOOM_E_CORRUPT);
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << "message: " << message;
  }
}

// One open file read by several threads at once gives every thread the
// values one thread reads alone.
TEST(ParquetThreads, ChunksReadAtOnce) {
  FilePtr f = open_ok(data_path("types_v2_zstd.parquet"));
  ASSERT_TRUE(f);
  tarnwick_parquet_file_info info{};
  tarnwick_parquet_file(f.get(), &info);
  std::vector<std::vector<std::string>> alone;
  // The reference values are read before any thread starts and are only read from then on, so the
  // threads can share them without a lock.
  for (size_t c = 0; c < info.columns; c++) alone.push_back(chunk_values(f.get(), 0, c, 0));
  std::vector<std::thread> threads;
  // One counter for each thread, so no two threads write to the same element.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; round++) {
        for (size_t c = 0; c < info.columns; c++) {
          // Each thread starts at a different column, so different columns are decoded at the same
          // moment, and still visits each column once a round. With five columns thread 1 would go
          // 1, 2, 3, 4, 0.
          size_t column = (c + static_cast<size_t>(t)) % info.columns;
          int rc = 0;
          if (chunk_values(f.get(), 0, column, 0, &rc) != alone[column] || rc != 0)
            mismatches[static_cast<size_t>(t)]++;
        }
      }
    });
  }
  // The counters may only be looked at after all threads have ended.
  for (auto &t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// The Thrift tree keeps what it does not know: unknown types nested in
// unknown fields, lists of structs, maps, bools, doubles; and bounds lists
// and nesting.
TEST(ParquetThrift, UnknownFieldsRoundTripAndLimits) {
  namespace th = tarnwick::parquet::thrift;
  pw::Compact c;
  c.i32(1, -7);
  c.field(2, 7);  // a double
  for (int i = 0; i < 8; i++) c.out.push_back(static_cast<uint8_t>(i));
  c.boolean(3, true);
  c.field(4, 11);  // map<i32, binary> of one entry
  c.varint(1);
  // The high half is the key's type, 5 for i32, and the low half the value's, 8 for binary.
  c.out.push_back(0x58);
  // The key 2 is written as its zigzag, 4.
  c.varint(4), c.element_binary("v");
  c.list(5, 12, 2);
  for (int i = 0; i < 2; i++) {
    c.begin_element();
    // A step from id 1 to 300 does not fit the short field header, which holds steps up to 15, so
    // this covers the long form with the id written out.
    c.i64(1, i), c.binary(300, "far");
    c.end();
  }
  c.begin(6);
  c.boolean(1, false);
  c.end();
  // The stop byte that ends the outermost struct.
  c.out.push_back(0);
  th::Tree t(c.out);
  EXPECT_EQ(t.consumed(), c.out.size());
  std::vector<uint8_t> out;
  t.write(t.root(), out);
  // The bytes must be equal, not just the meaning, because an unchanged footer has to be written
  // back exactly.
  EXPECT_EQ(out, c.out);
  uint32_t second = t.child(*t.find(t.root(), 5), 1);
  // The struct has fields 1 and 300, so the new field 2 goes between them, and the header of 300
  // has to be written anew for its changed distance.
  t.set_i64(second, 2, 99);
  out.clear();
  t.write(t.root(), out);
  th::Tree u(out);
  const th::Field *list = u.find(u.root(), 5);
  ASSERT_NE(list, nullptr);
  uint32_t s = u.child(*list, 1);
  EXPECT_EQ(u.integer(*u.find(s, 2)), 99);
  EXPECT_EQ(u.string(*u.find(s, 300)), "far");
  // The first element still has its own value, so the change reached only the second struct of the
  // list.
  EXPECT_EQ(u.integer(*u.find(u.child(*list, 0), 1)), 0);
  // A boolean field has no byte of its own: its value is part of the type in the field header.
  // True and false therefore both need a check.
  EXPECT_FALSE(u.boolean(*u.find(u.child(*u.find(u.root(), 6)), 1)));
  EXPECT_TRUE(u.boolean(*u.find(u.root(), 3)));
  std::vector<uint8_t> again;
  u.write(u.root(), again);
  EXPECT_EQ(again, out);

  // In each first byte the high half is the step to field 1 and the low half its type. The list
  // claims 4294967295 elements and the binary 16 bytes with two left. Forty times 0x1c opens a
  // struct inside a struct. Nine varint bytes carry 63 bits, so the tenth has room for one, and
  // 0x7f brings seven. Type 13 does not exist, and the last case ends after a complete field.
  struct Bad {
    const char *what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"a list longer than its bytes", {0x19, 0xf5, 0xff, 0xff, 0xff, 0x0f, 0x00}},
      {"a binary longer than its bytes", {0x18, 0x10, 'a', 0x00}},
      {"nesting past the bound", std::vector<uint8_t>(40, 0x1c)},
      {"a ten-byte varint overflowing",
       {0x16, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00}},
      {"an unknown type", {0x1d, 0x00}},
      {"no stop", {0x15, 0x02}},
  };
  for (const Bad &b : bad) {
    // Parsing happens in the constructor, so building the tree is all it takes to make it throw.
    EXPECT_THROW(th::Tree{b.bytes}, tarnwick::parquet::ParquetError) << b.what;
  }
}

}  // namespace
