// The file format, its loader's refusals, and saving to files and devices.
//
// The header is read and written here by a small encoder of its own, straight
// from docs/format.md (offsets, little-endian, XXH3 over everything but the
// checksum field), so that the library and the document are checked against
// each other.  Built twice: against the library, and against its test copy
// that keeps words byte-swapped in memory as a big-endian host does
// (TARNWICK_TEST_SWAP_WORDS), where every file must come out the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "child_report.h"
#include "file_bytes.h"
#include "filter_holder.h"
#include "format_golden.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t header_size = 64;

const std::string data_dir = TARNWICK_TEST_DATA_DIR;

std::uint64_t get_le(const Bytes &b, std::size_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; i++) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

void put_le(Bytes &b, std::size_t at, unsigned width, std::uint64_t v) {
  if (at + width > b.size()) {
    ADD_FAILURE() << "a field beyond the " << b.size() << " bytes";
    return;
  }
  for (unsigned i = 0; i < width; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// The checksum as the document defines it: XXH3-64, seed 0, over bytes 0-55
// and then everything from byte 64 on.
std::uint64_t documented_checksum(const Bytes &file) {
  Bytes covered(file.begin(), file.begin() + 56);
  covered.insert(covered.end(), file.begin() + static_cast<std::ptrdiff_t>(header_size),
                 file.end());
  return XXH3_64bits(covered.data(), covered.size());
}

void reseal(Bytes &file) { put_le(file, 56, 8, documented_checksum(file)); }

Bytes serialize(const bloom &b) {
  Bytes out(bloom_serialized_size(&b));
  EXPECT_EQ(bloom_serialize(&b, out.data(), out.size()), BLOOM_OK);
  return out;
}

void add_all(bloom &b, const std::vector<std::string> &elements, std::size_t count) {
  for (std::size_t i = 0; i < count; i++) {
    bloom_add(&b, elements[i].data(), static_cast<int>(elements[i].size()));
  }
}

// A record full of a pattern: a refused load must set ready to 0 and leave
// every other byte as it was.
// Compared as raw bytes, padding included, since nothing may be written.
struct Patterned {
  bloom rec;
  unsigned char expected[sizeof(bloom)];
  Patterned() {
    std::memset(&rec, 0x5a, sizeof rec);
    std::memcpy(expected, &rec, sizeof rec);
    const int not_ready = 0;
    std::memcpy(expected + offsetof(bloom, ready), &not_ready, sizeof not_ready);
  }
  bool untouched_but_ready() const {
    unsigned char now[sizeof(bloom)];
    std::memcpy(now, &rec, sizeof rec);
    return std::memcmp(now, expected, sizeof now) == 0;
  }
};

Bytes golden(const char *name) { return read_bytes(data_dir + "/" + name); }

// ---- the committed files ----------------------------------------------------

TEST(FormatGolden, FilesLoadAnswerAndReserializeByteForByte) {
  const std::vector<std::string> elements = golden_elements(data_dir);
  ASSERT_EQ(elements.size(), 300U);
  for (const GoldenFilter &g : golden_filters) {
    SCOPED_TRACE(g.file);
    const std::string path = data_dir + "/" + g.file;
    const Bytes file = read_bytes(path);
    Filter loaded;
    ASSERT_EQ(bloom_load(&loaded.rec, path.c_str()), BLOOM_OK);
    Filter fresh;
    ASSERT_EQ(bloom_init_size(&fresh.rec, g.entries, g.error, g.bucket_bytes), 0);
    add_all(fresh.rec, elements, static_cast<std::size_t>(g.elements));
    expect_same_sizing(loaded.rec, fresh.rec);
    ASSERT_EQ(file.size(), header_size + static_cast<std::size_t>(fresh.rec.bytes));
    EXPECT_EQ(std::memcmp(loaded.rec.bit_array, fresh.rec.bit_array,
                          static_cast<std::size_t>(fresh.rec.bytes)),
              0);
    for (int i = 0; i < g.elements; i++) {
      const std::string &e = elements[static_cast<std::size_t>(i)];
      EXPECT_EQ(bloom_check(&loaded.rec, e.data(), static_cast<int>(e.size())), 1) << e;
    }
    EXPECT_EQ(serialize(loaded.rec), file);

    // The header at the documented offsets.
    EXPECT_EQ(get_le(file, 0, 8), 0x0a1a0a0d4b575489U);  // 89 'T' 'W' 'K' CR LF ^Z LF
    EXPECT_EQ(get_le(file, 8, 2), 1U);
    EXPECT_EQ(get_le(file, 10, 2), 1U);
    EXPECT_EQ(get_le(file, 12, 4), 0U);
    EXPECT_EQ(get_le(file, 16, 8), static_cast<std::uint64_t>(fresh.rec.bytes));
    EXPECT_EQ(get_le(file, 24, 8), static_cast<std::uint64_t>(g.entries));
    EXPECT_EQ(get_le(file, 32, 8), std::bit_cast<std::uint64_t>(g.error));
    EXPECT_EQ(get_le(file, 40, 4), fresh.rec.bucket_bytes);
    EXPECT_EQ(get_le(file, 44, 4), static_cast<std::uint64_t>(fresh.rec.bits));
    EXPECT_EQ(get_le(file, 48, 4), static_cast<std::uint64_t>(fresh.rec.hash_functions));
    EXPECT_EQ(get_le(file, 52, 4), fresh.rec.buckets);
    EXPECT_EQ(get_le(file, 56, 8), documented_checksum(file));

    // Words are little-endian in the file whatever the memory order is.
    for (std::size_t i = 0; i < static_cast<std::size_t>(fresh.rec.bytes); i++) {
      std::uint32_t word;
      std::memcpy(&word, fresh.rec.bit_array + i / 4 * 4, sizeof word);
#if defined(TARNWICK_TEST_SWAP_WORDS)
      word = __builtin_bswap32(word);
#endif
      ASSERT_EQ(file[header_size + i], static_cast<unsigned char>(word >> (8 * (i % 4)))) << i;
    }

    Filter again;
    ASSERT_EQ(bloom_deserialize(&again.rec, file.data(), file.size()), BLOOM_OK);
    EXPECT_EQ(serialize(again.rec), file);
    EXPECT_EQ(bloom_file_layout(file.data(), file.size()), 1);
  }
}

TEST(FormatGolden, SwappedBuildReallyKeepsWordsSwapped) {
  // Guards the test build itself: were the switch ignored, the golden test
  // above would pass without running any conversion.
  Filter f;
  ASSERT_EQ(bloom_init_size(&f.rec, 10, 0.1, 4), 0);
  ASSERT_EQ(bloom_add(&f.rec, "x", 1), 0);
  const Bytes file = serialize(f.rec);
  const bool same = std::memcmp(file.data() + header_size, f.rec.bit_array,
                                static_cast<std::size_t>(f.rec.bytes)) == 0;
#if defined(TARNWICK_TEST_SWAP_WORDS)
  EXPECT_FALSE(same);
#else
  EXPECT_TRUE(same);
#endif
}

// ---- round trips ------------------------------------------------------------

TEST(FormatRoundTrip, SerializedFiltersLoadToTheSameFilterAndBytes) {
  struct Case {
    int entries;
    double error;
    unsigned bucket_bytes;
    int added;
  };
  const Case cases[] = {
      {1, 0.5, 4, 1},
      {1000, 0.01, 0, 1000},
      {1000, 0.001, 64, 700},
      {5000, 0.2, 4, 5000},
      {100, 0.01, 1U << 20, 50},
      // A subnormal rate is a request bloom_init_size() serves, so it loads.
      {1, 4.9e-324, 4, 1},
      {10, 1e-300, 0, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries << " " << c.error << " " << c.bucket_bytes);
    Filter f;
    ASSERT_EQ(bloom_init_size(&f.rec, c.entries, c.error, c.bucket_bytes), 0);
    std::vector<std::string> elements;
    elements.reserve(static_cast<std::size_t>(c.added));
    for (int i = 0; i < c.added; i++) elements.push_back("round-" + std::to_string(i));
    add_all(f.rec, elements, elements.size());
    const Bytes first = serialize(f.rec);
    EXPECT_EQ(first.size(), header_size + static_cast<std::size_t>(f.rec.bytes));
    Filter back;
    ASSERT_EQ(bloom_deserialize(&back.rec, first.data(), first.size()), BLOOM_OK);
    EXPECT_EQ(back.rec.ready, 1);
    expect_same_sizing(back.rec, f.rec);
    EXPECT_EQ(serialize(back.rec), first);
    for (const std::string &e : elements) {
      ASSERT_EQ(bloom_check(&back.rec, e.data(), static_cast<int>(e.size())), 1);
    }
    EXPECT_EQ(bloom_file_layout(first.data(), first.size()), 1);
  }
}

TEST(FormatApi, ArgumentsStatesAndBufferSizes) {
  EXPECT_EQ(bloom_serialized_size(nullptr), 0U);
  bloom idle{};
  EXPECT_EQ(bloom_serialized_size(&idle), 0U);
  unsigned char buf[256];
  EXPECT_EQ(bloom_serialize(nullptr, buf, sizeof buf), BLOOM_E_ARGUMENT);
  EXPECT_EQ(bloom_serialize(&idle, buf, sizeof buf), BLOOM_E_NOT_READY);
  EXPECT_EQ(bloom_save(&idle, "unused"), BLOOM_E_NOT_READY);
  EXPECT_EQ(bloom_save(nullptr, "unused"), BLOOM_E_ARGUMENT);
  EXPECT_EQ(bloom_deserialize(nullptr, buf, sizeof buf), BLOOM_E_ARGUMENT);
  EXPECT_EQ(bloom_load(nullptr, "unused"), BLOOM_E_ARGUMENT);
  EXPECT_EQ(bloom_file_layout(nullptr, 0), -BLOOM_E_ARGUMENT);

  Filter f;
  ASSERT_EQ(bloom_init_size(&f.rec, 100, 0.01, 64), 0);
  const std::size_t need = bloom_serialized_size(&f.rec);
  EXPECT_EQ(need, header_size + 128);
  EXPECT_EQ(bloom_serialize(&f.rec, nullptr, need), BLOOM_E_ARGUMENT);
  EXPECT_EQ(bloom_save(&f.rec, nullptr), BLOOM_E_ARGUMENT);
  std::memset(buf, 0xcc, sizeof buf);
  EXPECT_EQ(bloom_serialize(&f.rec, buf, need - 1), BLOOM_E_SIZE);
  EXPECT_EQ(std::count(buf, buf + sizeof buf, 0xcc), static_cast<std::ptrdiff_t>(sizeof buf));
  EXPECT_EQ(bloom_serialize(&f.rec, buf, sizeof buf), BLOOM_OK);
  EXPECT_EQ(std::count(buf + need, buf + sizeof buf, 0xcc),
            static_cast<std::ptrdiff_t>(sizeof buf - need));

  Patterned p;
  EXPECT_EQ(bloom_deserialize(&p.rec, nullptr, need), BLOOM_E_ARGUMENT);
  EXPECT_TRUE(p.untouched_but_ready());
  Patterned q;
  EXPECT_EQ(bloom_load(&q.rec, nullptr), BLOOM_E_ARGUMENT);
  EXPECT_TRUE(q.untouched_but_ready());

  // A record whose fields were changed no longer describes its array.
  f.rec.bits += 1;
  EXPECT_EQ(bloom_serialize(&f.rec, buf, sizeof buf), BLOOM_E_ARGUMENT);
  EXPECT_EQ(bloom_save(&f.rec, "unused"), BLOOM_E_ARGUMENT);
  f.rec.bits -= 1;
  f.rec.bucket_bits_fast_mod_operand = 0;
  EXPECT_EQ(bloom_serialize(&f.rec, buf, sizeof buf), BLOOM_E_ARGUMENT);
}

// ---- damaged and forged bytes ------------------------------------------------

// Loads `bytes` into a patterned record and checks the contract of a refusal.
void expect_refused(const Bytes &bytes, int code, std::size_t size) {
  Patterned p;
  EXPECT_EQ(bloom_deserialize(&p.rec, bytes.data(), size), code);
  EXPECT_TRUE(p.untouched_but_ready());
}

TEST(FormatCorrupt, EveryTruncationIsCorrupt) {
  const Bytes file = golden("bucket64.filter");
  for (std::size_t n = 0; n < file.size(); n++) {
    SCOPED_TRACE(n);
    expect_refused(file, BLOOM_E_CORRUPT, n);
    EXPECT_EQ(bloom_file_layout(file.data(), n), -BLOOM_E_CORRUPT);
  }
}

// The result a single flipped bit of the header must give: the magic's bits
// make no tarnwick filter; every other one is damage, even where the header
// then names a newer version or another layout, since the checksum no longer
// agrees.
int expected_for_header_flip(std::size_t byte) {
  return byte < 8 ? BLOOM_E_FORMAT : BLOOM_E_CORRUPT;
}

TEST(FormatCorrupt, EveryHeaderBitFlipIsRefused) {
  const Bytes file = golden("bucket64.filter");
  for (std::size_t bit = 0; bit < header_size * 8; bit++) {
    SCOPED_TRACE(bit);
    Bytes flipped = file;
    flipped[bit / 8] ^= static_cast<unsigned char>(1U << (bit % 8));
    expect_refused(flipped, expected_for_header_flip(bit / 8), flipped.size());
    EXPECT_LT(bloom_file_layout(flipped.data(), flipped.size()), 0);
  }
}

TEST(FormatCorrupt, ArrayBitFlipsFailTheChecksum) {
  struct Sample {
    const char *file;
    std::size_t stride;  // in bits
  };
  // Every bit of the small array; about a thousand spread over the 32 KiB one.
  for (const Sample s : {Sample{"bucket4.filter", 1}, Sample{"default.filter", 257}}) {
    const Bytes file = golden(s.file);
    for (std::size_t bit = header_size * 8; bit < file.size() * 8; bit += s.stride) {
      SCOPED_TRACE(testing::Message() << s.file << " bit " << bit);
      Bytes flipped = file;
      flipped[bit / 8] ^= static_cast<unsigned char>(1U << (bit % 8));
      expect_refused(flipped, BLOOM_E_CORRUPT, flipped.size());
    }
  }
}

TEST(FormatCorrupt, AppendedBytesAreCorrupt) {
  const Bytes file = golden("bucket4.filter");
  for (const std::size_t extra : {1U, 3U, 4U, 64U, 4096U}) {
    SCOPED_TRACE(extra);
    Bytes longer = file;
    longer.resize(file.size() + extra, 0);
    expect_refused(longer, BLOOM_E_CORRUPT, longer.size());
    EXPECT_EQ(bloom_file_layout(longer.data(), longer.size()), -BLOOM_E_CORRUPT);
  }
}

// Forged headers with a correct checksum: the loader must refuse what the
// sizing could not have produced, not only what fails the checksum.
TEST(FormatCorrupt, ForgedFieldsWithAValidChecksum) {
  const Bytes file = golden("bucket64.filter");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto set_error = [](double e) {
    return [e](Bytes &b) { put_le(b, 32, 8, std::bit_cast<std::uint64_t>(e)); };
  };
  auto set = [](std::size_t at, unsigned width, std::uint64_t v) {
    return [=](Bytes &b) { put_le(b, at, width, v); };
  };
  auto add = [](std::size_t at, unsigned width, std::uint64_t d) {
    return [=](Bytes &b) { put_le(b, at, width, get_le(b, at, width) + d); };
  };
  struct Case {
    const char *what;
    std::function<void(Bytes &)> forge;
    int code;
  };
  const Case cases[] = {
      {"unchanged", [](Bytes &) {}, BLOOM_OK},
      // Another request with the very same sizing is that filter's file.
      {"entries 101", set(24, 8, 101), BLOOM_OK},
      {"version 2", set(8, 2, 2), BLOOM_E_VERSION},
      {"version 0", set(8, 2, 0), BLOOM_E_CORRUPT},
      {"layout 4", set(10, 2, 4), BLOOM_E_VERSION},
      {"layout 0xffff", set(10, 2, 0xffff), BLOOM_E_VERSION},
      {"layout 2", set(10, 2, 2), BLOOM_E_LAYOUT},
      {"layout 3", set(10, 2, 3), BLOOM_E_LAYOUT},
      {"layout 0", set(10, 2, 0), BLOOM_E_CORRUPT},
      {"reserved", set(12, 4, 1), BLOOM_E_CORRUPT},
      {"entries 0", set(24, 8, 0), BLOOM_E_CORRUPT},
      {"entries 2^31", set(24, 8, std::uint64_t{1} << 31), BLOOM_E_CORRUPT},
      {"entries 2^63", set(24, 8, std::uint64_t{1} << 63), BLOOM_E_CORRUPT},
      {"entries 1000", set(24, 8, 1000), BLOOM_E_CORRUPT},
      {"error NaN", set_error(nan), BLOOM_E_CORRUPT},
      {"error -NaN", set_error(-nan), BLOOM_E_CORRUPT},
      {"error +inf", set_error(inf), BLOOM_E_CORRUPT},
      {"error -inf", set_error(-inf), BLOOM_E_CORRUPT},
      {"error 0", set_error(0.0), BLOOM_E_CORRUPT},
      {"error -0", set_error(-0.0), BLOOM_E_CORRUPT},
      {"error -0.01", set_error(-0.01), BLOOM_E_CORRUPT},
      {"error 1", set_error(1.0), BLOOM_E_CORRUPT},
      {"error 2", set_error(2.0), BLOOM_E_CORRUPT},
      {"error 0.001", set_error(0.001), BLOOM_E_CORRUPT},
      {"bucket 0", set(40, 4, 0), BLOOM_E_CORRUPT},
      {"bucket 3", set(40, 4, 3), BLOOM_E_CORRUPT},
      {"bucket 32", set(40, 4, 32), BLOOM_E_CORRUPT},
      {"bucket 2^28", set(40, 4, std::uint64_t{1} << 28), BLOOM_E_CORRUPT},
      {"bits + 1", add(44, 4, 1), BLOOM_E_CORRUPT},
      {"bits - 1", add(44, 4, ~std::uint64_t{0}), BLOOM_E_CORRUPT},
      {"hash functions + 1", add(48, 4, 1), BLOOM_E_CORRUPT},
      {"hash functions 0", set(48, 4, 0), BLOOM_E_CORRUPT},
      {"buckets + 1", add(52, 4, 1), BLOOM_E_CORRUPT},
      {"bytes + 4", add(16, 8, 4), BLOOM_E_CORRUPT},
      {"bytes 2^64 - 1", set(16, 8, ~std::uint64_t{0}), BLOOM_E_CORRUPT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes forged = file;
    c.forge(forged);
    // A claimed length is given the bytes it claims where that is small, so
    // only the disagreement with the sizing is left to catch.
    const std::uint64_t claimed = get_le(forged, 16, 8);
    if (claimed < 1U << 20) forged.resize(header_size + claimed, 0);
    reseal(forged);
    if (c.code == BLOOM_OK) {
      Filter f;
      EXPECT_EQ(bloom_deserialize(&f.rec, forged.data(), forged.size()), BLOOM_OK);
    } else {
      expect_refused(forged, c.code, forged.size());
    }
  }
  // The layout id is read before the layout's fields are looked at.
  Bytes other = file;
  put_le(other, 10, 2, 2);
  reseal(other);
  EXPECT_EQ(bloom_file_layout(other.data(), other.size()), 2);
}

// ---- processes: limits, other users ------------------------------------------

// A pipe holding `bytes`, its writing end closed, named through /proc; the
// reading end is closed by the destructor.
struct FilledPipe {
  int fds[2] = {-1, -1};
  explicit FilledPipe(const Bytes &bytes) {
    if (pipe(fds) != 0) return;
    if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "the pipe does not take " << bytes.size() << " bytes";
    }
    close(fds[1]);
  }
  ~FilledPipe() { close(fds[0]); }
  FilledPipe(const FilledPipe &) = delete;
  FilledPipe &operator=(const FilledPipe &) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fds[0]); }
};

// A header no loader may believe before the bytes are there: every field
// consistent, the array far larger than the input and than the memory the
// child may use.  Through a regular file the length refutes it; through a
// pipe, only the end of the bytes does.
TEST(FormatLimits, HugeForgedHeaderIsRefusedBeforeAnythingIsAllocated) {
#if defined(TARNWICK_UNDER_ASAN)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
  // A real 256 MiB filter's header (entries 149363000, error 0.001, 64-byte
  // buckets: 268435008 bytes) followed by 16 bytes of array.
  Filter big;
  ASSERT_EQ(bloom_init_size(&big.rec, 149363000, 0.001, 64), 0);
  ASSERT_EQ(big.rec.bytes, 268435008);
  Bytes forged = golden("bucket64.filter");
  put_le(forged, 16, 8, static_cast<std::uint64_t>(big.rec.bytes));
  put_le(forged, 24, 8, 149363000);
  put_le(forged, 32, 8, std::bit_cast<std::uint64_t>(0.001));
  put_le(forged, 40, 4, big.rec.bucket_bytes);
  put_le(forged, 44, 4, static_cast<std::uint64_t>(big.rec.bits));
  put_le(forged, 48, 4, static_cast<std::uint64_t>(big.rec.hash_functions));
  put_le(forged, 52, 4, big.rec.buckets);
  forged.resize(header_size + 16, 0);
  bloom_free(&big.rec);
  // A split-block header of the most blocks there may be (68 GB), and
  // nothing after it.
  sbbf *one = nullptr;
  ASSERT_EQ(sbbf_init_blocks(&one, 1), BLOOM_OK);
  Bytes blocks(sbbf_serialized_size(one));
  ASSERT_EQ(sbbf_serialize(one, blocks.data(), blocks.size()), BLOOM_OK);
  sbbf_free(one);
  put_le(blocks, 16, 8, std::uint64_t{32} * 0x7fffffffU);
  put_le(blocks, 40, 4, 0x7fffffffU);
  blocks.resize(header_size);
  reseal(blocks);
  // Unique, so that the test binaries running at once never share it.
  std::string path = testing::TempDir() + "tarnwick_forged_XXXXXX";
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  write_bytes(path, forged);

  auto under_limit = [&](const std::function<int()> &load) {
    return run_in_child([&] {
      // Room for what the process already maps plus 32 MiB: far below the
      // 256 MiB the header asks for.
      long pages = 0;
      if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
      }
      if (pages <= 0) return skip_report("/proc/self/statm unreadable");
      const auto mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
      const rlimit limit{mapped + (rlim_t{32} << 20), mapped + (rlim_t{32} << 20)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) return skip_report("setrlimit(RLIMIT_AS) refused");
      void *probe = std::malloc(std::size_t{256} << 20);
      if (probe != nullptr) return skip_report("the address-space limit does not bind");
      return report(load());
    });
  };
  EXPECT_CHILD(under_limit([&] {
                 bloom b;
                 return bloom_deserialize(&b, forged.data(), forged.size());
               }),
               BLOOM_E_CORRUPT, ENOMEM);
  EXPECT_CHILD(under_limit([&] {
                 bloom b;
                 return bloom_load(&b, path.c_str());
               }),
               BLOOM_E_CORRUPT, ENOMEM);
  EXPECT_CHILD(under_limit([&] {
                 bloom b;
                 const FilledPipe in(forged);
                 return bloom_load(&b, in.path().c_str());
               }),
               BLOOM_E_CORRUPT, ENOMEM);
  using sbbf_reader = int (*)(const std::string &, sbbf **);
  const sbbf_reader readers[] = {
      [](const std::string &p, sbbf **f) { return sbbf_load(f, p.c_str()); },
      [](const std::string &p, sbbf **f) { return sbbf_open(f, p.c_str(), 0); },
      [](const std::string &p, sbbf **f) { return sbbf_open(f, p.c_str(), SBBF_OPEN_TRUST); },
  };
  for (const sbbf_reader read : readers) {
    EXPECT_CHILD(under_limit([&] {
                   sbbf *f = nullptr;
                   const FilledPipe in(blocks);
                   return read(in.path(), &f);
                 }),
                 BLOOM_E_CORRUPT, ENOMEM);
  }
  std::remove(path.c_str());
#endif
}

// ---- files --------------------------------------------------------------------

class FormatFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = testing::TempDir() + "tarnwick_format_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
    // Other users (the unprivileged child) must be able to reach it.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(bloom_init_size(&small.rec, 40, 0.1, 4), 0);
    ASSERT_EQ(bloom_init_size(&other.rec, 100, 0.01, 64), 0);
    bloom_add(&other.rec, "other", 5);
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto &e : fs::recursive_directory_iterator(dir, ignored)) {
      if (e.is_directory(ignored)) chmod(e.path().c_str(), 0755);
    }
    fs::remove_all(dir, ignored);
  }
  std::string at(const std::string &name) const { return dir + "/" + name; }
  // Names the save's temporary files start with, left in `where`.
  int temporaries(const std::string &where) const {
    int n = 0;
    for (const auto &e : fs::directory_iterator(where)) {
      if (e.path().filename().string().rfind(".tarnwick-", 0) == 0) n++;
    }
    return n;
  }

  std::string dir;
  Filter small;
  Filter other;
};

TEST_F(FormatFiles, SaveReplacesTheFileAndKeepsItsMode) {
  const std::string path = at("f.filter");
  ASSERT_EQ(bloom_save(&small.rec, path.c_str()), BLOOM_OK);
  EXPECT_EQ(read_bytes(path), serialize(small.rec));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(bloom_save(&other.rec, path.c_str()), BLOOM_OK);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(read_bytes(path), serialize(other.rec));
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not renamed over";
  EXPECT_EQ(after.st_mode & 07777U, 0640U);
  EXPECT_EQ(temporaries(dir), 0);
  Filter back;
  ASSERT_EQ(bloom_load(&back.rec, path.c_str()), BLOOM_OK);
  EXPECT_EQ(bloom_check(&back.rec, "other", 5), 1);
}

TEST_F(FormatFiles, SymbolicLinksAreFollowedAndKept) {
  const std::string target = at("target.filter");
  ASSERT_EQ(bloom_save(&small.rec, target.c_str()), BLOOM_OK);
  ASSERT_EQ(symlink("target.filter", at("link").c_str()), 0);      // relative
  ASSERT_EQ(symlink(at("link").c_str(), at("link2").c_str()), 0);  // absolute, to a link
  ASSERT_EQ(bloom_save(&other.rec, at("link2").c_str()), BLOOM_OK);
  EXPECT_EQ(read_bytes(target), serialize(other.rec));
  EXPECT_TRUE(fs::is_symlink(at("link")));
  EXPECT_TRUE(fs::is_symlink(at("link2")));
  EXPECT_EQ(fs::read_symlink(at("link")), "target.filter");

  // A dangling link creates the file it names.
  ASSERT_EQ(symlink("new.filter", at("dangling").c_str()), 0);
  ASSERT_EQ(bloom_save(&small.rec, at("dangling").c_str()), BLOOM_OK);
  EXPECT_EQ(read_bytes(at("new.filter")), serialize(small.rec));
  EXPECT_TRUE(fs::is_symlink(at("dangling")));

  // A loop is an error, not a hang.
  ASSERT_EQ(symlink("loop-b", at("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", at("loop-b").c_str()), 0);
  errno = 0;
  EXPECT_EQ(bloom_save(&small.rec, at("loop-a").c_str()), BLOOM_E_IO);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(temporaries(dir), 0);
}

TEST_F(FormatFiles, LoadRefusesFilesThatAreNoFilter) {
  write_bytes(at("text"), Bytes{'h', 'e', 'l', 'l', 'o', '\n', 'w', 'o', 'r', 'l', 'd', '\n'});
  write_bytes(at("empty"), Bytes{});
  Bytes truncated = golden("bucket64.filter");
  truncated.resize(100);
  write_bytes(at("truncated"), truncated);
  Bytes longer = golden("bucket64.filter");
  longer.push_back(0);
  write_bytes(at("longer"), longer);
  ASSERT_EQ(mkdir(at("directory").c_str(), 0755), 0);
  struct Case {
    const char *name;
    int code;
    int error;  // errno after BLOOM_E_IO
  };
  const Case cases[] = {
      {"text", BLOOM_E_FORMAT, 0},       {"empty", BLOOM_E_CORRUPT, 0},
      {"truncated", BLOOM_E_CORRUPT, 0}, {"longer", BLOOM_E_CORRUPT, 0},
      {"missing", BLOOM_E_IO, ENOENT},   {"directory", BLOOM_E_IO, EISDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Patterned p;
    errno = 0;
    EXPECT_EQ(bloom_load(&p.rec, at(c.name).c_str()), c.code);
    if (c.code == BLOOM_E_IO) {
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    EXPECT_TRUE(p.untouched_but_ready());
  }
}

TEST_F(FormatFiles, UnreadableFileIsAnInputError) {
  const std::string path = at("secret.filter");
  ASSERT_EQ(bloom_save(&small.rec, path.c_str()), BLOOM_OK);
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  EXPECT_CHILD(run_in_child([&] {
                 if (!drop_root()) return skip_report("cannot switch from root to user nobody");
                 bloom b;
                 return report(bloom_load(&b, path.c_str()));
               }),
               BLOOM_E_IO, EACCES);
}

TEST_F(FormatFiles, SaveIntoAReadOnlyDirectoryLeavesTheFile) {
  const std::string sub = at("locked");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string path = sub + "/f.filter";
  ASSERT_EQ(bloom_save(&small.rec, path.c_str()), BLOOM_OK);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);  // the file itself is writable
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  const Bytes before = read_bytes(path);
  EXPECT_CHILD(run_in_child([&] {
                 if (!drop_root()) return skip_report("cannot switch from root to user nobody");
                 return report(bloom_save(&other.rec, path.c_str()));
               }),
               BLOOM_E_IO, EACCES);
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(temporaries(sub), 0);
}

TEST_F(FormatFiles, FileSizeLimitCutsTheWriteShort) {
  const std::string path = at("f.filter");
  ASSERT_EQ(bloom_save(&small.rec, path.c_str()), BLOOM_OK);  // 88 bytes
  const Bytes before = read_bytes(path);
  Filter large;
  ASSERT_EQ(bloom_init(&large.rec, 1000, 0.01), 0);  // 32 KiB
  EXPECT_CHILD(run_in_child([&] {
                 signal(SIGXFSZ, SIG_IGN);
                 const rlimit limit{4096, 4096};
                 if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return skip_report("setrlimit refused");
                 return report(bloom_save(&large.rec, path.c_str()));
               }),
               BLOOM_E_IO, EFBIG);
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(temporaries(dir), 0);
}

TEST_F(FormatFiles, DeviceIsWrittenInPlaceAndKept) {
  // A node of its own for the full device where it may make one (root), so
  // that a faulty build that renames over devices cannot replace /dev/full.
  std::string device = at("full");
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) device = "/dev/full";
  struct stat before {};
  if (stat(device.c_str(), &before) != 0 || !S_ISCHR(before.st_mode)) {
    GTEST_SKIP() << "no full device here";
  }
  errno = 0;
  EXPECT_EQ(bloom_save(&small.rec, device.c_str()), BLOOM_E_IO);
  EXPECT_EQ(errno, ENOSPC);
  struct stat after {};
  ASSERT_EQ(stat(device.c_str(), &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(temporaries(dir), 0);
}

TEST_F(FormatFiles, LoadReadsAPipeToItsEnd) {
  const Bytes file = serialize(other.rec);
  Bytes longer = file;
  longer.push_back(7);
  const Bytes shorter(file.begin(), file.end() - 1);
  for (const auto &[bytes, code] : {std::pair{file, BLOOM_OK}, std::pair{longer, BLOOM_E_CORRUPT},
                                    std::pair{shorter, BLOOM_E_CORRUPT}}) {
    SCOPED_TRACE(bytes.size());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    Filter f;
    EXPECT_EQ(bloom_load(&f.rec, ("/proc/self/fd/" + std::to_string(fds[0])).c_str()), code);
    close(fds[0]);
    if (code == BLOOM_OK) {
      EXPECT_EQ(serialize(f.rec), file);
    }
  }
}

}  // namespace
