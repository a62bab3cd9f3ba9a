// The one loader of every layout (tarnwick_open(), tarnwick_open_fd(),
// tarnwick_deserialize()): every layout from every kind of source, intact
// and damaged, must give the same filter or the same refusal; the mapping
// shows where TARNWICK_OPEN_TRUST skips the checksum, and nowhere else.
//
// Built into both format test binaries, so the blocked layout's words are
// also read on the build that keeps them swapped in memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <tarnwick/bloom.h>
#include <tarnwick/common.h>
#include <tarnwick/sbbf.h>
#include <tarnwick/sbbf_grow.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "file_bytes.h"

namespace {

namespace fs = std::filesystem;

constexpr int element_count = 600;

std::string element(int i) { return "element-" + std::to_string(i); }

// One filter of each layout holding the same elements, as bytes; the growing
// one is small enough at first to have grown to several slices.
Bytes blocked_bytes() {
  bloom b{};
  EXPECT_EQ(bloom_init_size(&b, 1000, 0.01, 64), 0);
  for (int i = 0; i < element_count; i++) {
    const std::string e = element(i);
    bloom_add(&b, e.data(), static_cast<int>(e.size()));
  }
  Bytes out(bloom_serialized_size(&b));
  EXPECT_EQ(bloom_serialize(&b, out.data(), out.size()), BLOOM_OK);
  bloom_free(&b);
  return out;
}

Bytes split_block_bytes() {
  sbbf *f = nullptr;
  EXPECT_EQ(sbbf_init(&f, 1000, 0.01), BLOOM_OK);
  for (int i = 0; i < element_count; i++) {
    const std::string e = element(i);
    sbbf_add(f, e.data(), e.size());
  }
  Bytes out(sbbf_serialized_size(f));
  EXPECT_EQ(sbbf_serialize(f, out.data(), out.size()), BLOOM_OK);
  sbbf_free(f);
  return out;
}

Bytes growing_bytes() {
  sbbf_grow *f = nullptr;
  EXPECT_EQ(sbbf_grow_init(&f, 100, 0.01, 2), BLOOM_OK);
  for (int i = 0; i < element_count; i++) {
    const std::string e = element(i);
    sbbf_grow_add(f, e.data(), e.size());
  }
  EXPECT_GT(sbbf_grow_slices(f), 2u);
  Bytes out(sbbf_grow_serialized_size(f));
  EXPECT_EQ(sbbf_grow_serialize(f, out.data(), out.size()), BLOOM_OK);
  sbbf_grow_free(f);
  return out;
}

// Writes the checksum the format defines (XXH3-64 of bytes 0-55 and the
// array), so that a changed header is an intact file of what it now says.
void reseal(Bytes &file) {
  Bytes covered(file.begin(), file.begin() + 56);
  covered.insert(covered.end(), file.begin() + 64, file.end());
  const std::uint64_t sum = XXH3_64bits(covered.data(), covered.size());
  for (unsigned i = 0; i < 8; i++) file[56 + i] = static_cast<unsigned char>(sum >> (8 * i));
}

// The loaded filter serialized again: equal bytes mean an equal filter (the
// format gives one filter one byte string).
Bytes reserialized(const tarnwick_filter &f) {
  Bytes out;
  switch (f.layout) {
    case BLOOM_LAYOUT_BLOCKED:
      out.resize(bloom_serialized_size(f.blocked));
      EXPECT_EQ(bloom_serialize(f.blocked, out.data(), out.size()), BLOOM_OK);
      break;
    case BLOOM_LAYOUT_SPLIT_BLOCK:
      out.resize(sbbf_serialized_size(f.split_block));
      EXPECT_EQ(sbbf_serialize(f.split_block, out.data(), out.size()), BLOOM_OK);
      break;
    case BLOOM_LAYOUT_GROWING:
      out.resize(sbbf_grow_serialized_size(f.growing));
      EXPECT_EQ(sbbf_grow_serialize(f.growing, out.data(), out.size()), BLOOM_OK);
      break;
    default:
      ADD_FAILURE() << "layout " << f.layout;
  }
  return out;
}

int present(const tarnwick_filter &f, const std::string &e) {
  switch (f.layout) {
    case BLOOM_LAYOUT_BLOCKED:
      return bloom_check(f.blocked, e.data(), static_cast<int>(e.size()));
    case BLOOM_LAYOUT_SPLIT_BLOCK:
      return sbbf_check(f.split_block, e.data(), e.size());
    default:
      return sbbf_grow_check(f.growing, e.data(), e.size());
  }
}

bool zeroed(const tarnwick_filter &f) {
  return f.layout == 0 && f.blocked == nullptr && f.split_block == nullptr && f.growing == nullptr;
}

enum class Source { path, descriptor, descriptor_at_offset, fifo, pipe, buffer };

const char *name(Source s) {
  switch (s) {
    case Source::path:
      return "path";
    case Source::descriptor:
      return "descriptor";
    case Source::descriptor_at_offset:
      return "descriptor at offset 5";
    case Source::fifo:
      return "FIFO by path";
    case Source::pipe:
      return "pipe descriptor";
    case Source::buffer:
      return "buffer";
  }
  return "?";
}

// Writes all of `bytes` to fd and closes it; a reader that stops early (a
// refusal after the header) ends the writes with EPIPE, which is fine.
void feed(int fd, Bytes bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  close(fd);
}

class Loader : public testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    std::string templ = testing::TempDir() + "tarnwick_loader_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Loads `bytes` from the source into *out, as a user of that source would.
  int load(Source source, const Bytes &bytes, unsigned flags, tarnwick_filter *out) const {
    const std::string file = dir + "/filter.tw";
    switch (source) {
      case Source::path:
        write_bytes(file, bytes);
        return tarnwick_open(out, file.c_str(), flags);
      case Source::descriptor:
      case Source::descriptor_at_offset: {
        const bool offset = source == Source::descriptor_at_offset;
        Bytes content = offset ? Bytes{'j', 'u', 'n', 'k', '!'} : Bytes{};
        content.insert(content.end(), bytes.begin(), bytes.end());
        write_bytes(file, content);
        const int fd = open(file.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        if (offset) {
          EXPECT_EQ(lseek(fd, 5, SEEK_SET), 5);
        }
        const int result = tarnwick_open_fd(out, fd, flags);
        close(fd);
        return result;
      }
      case Source::fifo: {
        const std::string fifo = dir + "/fifo";
        unlink(fifo.c_str());
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] { feed(open(fifo.c_str(), O_WRONLY), bytes); });
        const int result = tarnwick_open(out, fifo.c_str(), flags);
        writer.join();
        return result;
      }
      case Source::pipe: {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        std::thread writer(feed, ends[1], bytes);
        const int result = tarnwick_open_fd(out, ends[0], flags);
        close(ends[0]);
        writer.join();
        return result;
      }
      case Source::buffer:
        return tarnwick_deserialize(out, bytes.data(), bytes.size());
    }
    return -1;
  }

  std::string dir;
};

constexpr Source all_sources[] = {Source::path,       Source::fifo,
                                  Source::descriptor, Source::descriptor_at_offset,
                                  Source::pipe,       Source::buffer};

struct Layout {
  int id;
  Bytes (*make)();
};
constexpr Layout all_layouts[] = {{BLOOM_LAYOUT_BLOCKED, blocked_bytes},
                                  {BLOOM_LAYOUT_SPLIT_BLOCK, split_block_bytes},
                                  {BLOOM_LAYOUT_GROWING, growing_bytes}};

TEST_F(Loader, EveryLayoutFromEverySourceIsTheSameFilter) {
  for (const Layout &layout : all_layouts) {
    const Bytes bytes = layout.make();
    for (Source source : all_sources) {
      for (unsigned flags : {0u, TARNWICK_OPEN_TRUST, TARNWICK_OPEN_COPY}) {
        SCOPED_TRACE(testing::Message()
                     << "layout " << layout.id << ", " << name(source) << ", flags " << flags);
        tarnwick_filter f{};
        ASSERT_EQ(load(source, bytes, flags, &f), BLOOM_OK);
        EXPECT_EQ(f.layout, layout.id);
        EXPECT_EQ(f.blocked != nullptr, layout.id == BLOOM_LAYOUT_BLOCKED);
        EXPECT_EQ(f.split_block != nullptr, layout.id == BLOOM_LAYOUT_SPLIT_BLOCK);
        EXPECT_EQ(f.growing != nullptr, layout.id == BLOOM_LAYOUT_GROWING);
        EXPECT_TRUE(reserialized(f) == bytes);
        int missing = 0;
        for (int i = 0; i < element_count; i++) missing += present(f, element(i)) != 1;
        EXPECT_EQ(missing, 0);
        tarnwick_close(&f);
        EXPECT_TRUE(zeroed(f));
        tarnwick_close(&f);  // a closed record is zeroed: closing again is harmless
      }
    }
  }
}

// Damage, whatever the source, is the same refusal, and leaves the record
// zeroed.  One exception, the contract of TARNWICK_OPEN_TRUST: a split-block
// file the loader maps is not checksummed, so a flipped array bit loads.  A
// descriptor at an offset, a stream, a copy and a buffer are never mapped.
TEST_F(Loader, DamageIsRefusedAlikeFromEverySource) {
  struct Damage {
    const char *what;
    void (*apply)(Bytes &);
    int expected;
    bool array_only;  // the checksum alone catches it
  };
  const Damage damages[] = {
      {"array bit flipped", [](Bytes &b) { b[b.size() - 7] ^= 0x10; }, BLOOM_E_CORRUPT, true},
      {"last byte cut", [](Bytes &b) { b.pop_back(); }, BLOOM_E_CORRUPT, false},
      {"header only", [](Bytes &b) { b.resize(64); }, BLOOM_E_CORRUPT, false},
      {"half a header", [](Bytes &b) { b.resize(30); }, BLOOM_E_CORRUPT, false},
      {"empty", [](Bytes &b) { b.clear(); }, BLOOM_E_CORRUPT, false},
      {"a byte appended", [](Bytes &b) { b.push_back(0); }, BLOOM_E_CORRUPT, false},
      {"text", [](Bytes &b) { b.assign(100000, 'x'); }, BLOOM_E_FORMAT, false},
      {"sizing field changed", [](Bytes &b) { b[25] ^= 0x40; }, BLOOM_E_CORRUPT, false},
  };
  for (const Layout &layout : all_layouts) {
    const Bytes intact = layout.make();
    for (const Damage &damage : damages) {
      Bytes bytes = intact;
      damage.apply(bytes);
      for (Source source : all_sources) {
        for (unsigned flags : {0u, TARNWICK_OPEN_TRUST, TARNWICK_OPEN_TRUST | TARNWICK_OPEN_COPY}) {
          SCOPED_TRACE(testing::Message() << "layout " << layout.id << ", " << damage.what << ", "
                                          << name(source) << ", flags " << flags);
          const bool mapped = layout.id == BLOOM_LAYOUT_SPLIT_BLOCK &&
                              (source == Source::path || source == Source::descriptor) &&
                              (flags & TARNWICK_OPEN_COPY) == 0;
          const bool trusted = mapped && (flags & TARNWICK_OPEN_TRUST) != 0 && damage.array_only;
          tarnwick_filter f{};
          f.layout = 99;  // a failure must zero what was there
          const int result = load(source, bytes, flags, &f);
          if (trusted) {
            EXPECT_EQ(result, BLOOM_OK);
            EXPECT_EQ(f.layout, BLOOM_LAYOUT_SPLIT_BLOCK);
          } else {
            EXPECT_EQ(result, damage.expected) << bloom_strerror(result);
            EXPECT_TRUE(zeroed(f));
          }
          tarnwick_close(&f);
        }
      }
    }
  }
}

// A changed version or layout field is damage unless the file is intact
// under it: only then is it another layout's file (BLOOM_E_LAYOUT) or a newer
// one (BLOOM_E_VERSION).  Every reader of the library, from bytes, from a
// regular file and from a pipe, answers alike.
TEST_F(Loader, DamageNeverReadsAsAnotherLayoutOrVersion) {
  struct Reader {
    const char *what;
    int layout;  // the one it loads; 0 for any
    int (*read)(const std::string &path, const Bytes &bytes);
  };
  const Reader readers[] = {
      {"bloom_deserialize", BLOOM_LAYOUT_BLOCKED,
       [](const std::string &, const Bytes &b) {
         bloom r{};
         const int result = bloom_deserialize(&r, b.data(), b.size());
         bloom_free(&r);
         return result;
       }},
      {"bloom_load", BLOOM_LAYOUT_BLOCKED,
       [](const std::string &path, const Bytes &) {
         bloom r{};
         const int result = bloom_load(&r, path.c_str());
         bloom_free(&r);
         return result;
       }},
      {"sbbf_deserialize", BLOOM_LAYOUT_SPLIT_BLOCK,
       [](const std::string &, const Bytes &b) {
         sbbf *f = nullptr;
         const int result = sbbf_deserialize(&f, b.data(), b.size());
         sbbf_free(f);
         return result;
       }},
      {"sbbf_open", BLOOM_LAYOUT_SPLIT_BLOCK,
       [](const std::string &path, const Bytes &) {
         sbbf *f = nullptr;
         const int result = sbbf_open(&f, path.c_str(), 0);
         sbbf_free(f);
         return result;
       }},
      {"sbbf_grow_load", BLOOM_LAYOUT_GROWING,
       [](const std::string &path, const Bytes &) {
         sbbf_grow *f = nullptr;
         const int result = sbbf_grow_load(&f, path.c_str());
         sbbf_grow_free(f);
         return result;
       }},
      {"tarnwick_deserialize", 0,
       [](const std::string &, const Bytes &b) {
         tarnwick_filter f{};
         const int result = tarnwick_deserialize(&f, b.data(), b.size());
         tarnwick_close(&f);
         return result;
       }},
      {"tarnwick_open", 0,
       [](const std::string &path, const Bytes &) {
         tarnwick_filter f{};
         const int result = tarnwick_open(&f, path.c_str(), 0);
         tarnwick_close(&f);
         return result;
       }},
      {"tarnwick_open_fd on a pipe", 0,
       [](const std::string &, const Bytes &b) {
         int ends[2];
         if (::pipe(ends) != 0) return -1;
         std::thread writer(feed, ends[1], b);
         tarnwick_filter f{};
         const int result = tarnwick_open_fd(&f, ends[0], 0);
         close(ends[0]);
         writer.join();
         tarnwick_close(&f);
         return result;
       }},
      {"bloom_file_layout", 0,
       [](const std::string &, const Bytes &b) {
         const int layout = bloom_file_layout(b.data(), b.size());
         return layout > 0 ? BLOOM_OK : -layout;
       }},
  };
  const std::string path = dir + "/filter.tw";
  for (const Layout &layout : all_layouts) {
    const Bytes intact = layout.make();
    for (unsigned version : {1u, 2u, 0xffffu}) {
      for (unsigned stored = 0; stored <= 7; stored++) {
        for (const int reserved : {0, 1}) {
          for (bool sealed : {false, true}) {
            Bytes bytes = intact;
            bytes[8] = static_cast<unsigned char>(version);
            bytes[9] = static_cast<unsigned char>(version >> 8);
            bytes[10] = static_cast<unsigned char>(stored);
            bytes[12] = static_cast<unsigned char>(reserved);
            if (sealed) reseal(bytes);
            write_bytes(path, bytes);
            const bool unchanged =
                version == 1 && stored == static_cast<unsigned>(layout.id) && reserved == 0;
            for (const Reader &reader : readers) {
              SCOPED_TRACE(testing::Message()
                           << "layout " << layout.id << " as version " << version << ", layout "
                           << stored << ", reserved " << reserved << (sealed ? ", resealed" : "")
                           << ", " << reader.what);
              int expected = BLOOM_E_CORRUPT;  // damage
              if (unchanged) {
                expected =
                    reader.layout == 0 || reader.layout == layout.id ? BLOOM_OK : BLOOM_E_LAYOUT;
              } else if (sealed && (version > 1 || (stored != 0 && reserved == 0))) {
                // An intact newer version is one whatever it holds; this version's
                // headers keep the reserved word zero in every layout.
                if (version > 1 || stored > BLOOM_LAYOUT_GROWING) {
                  expected = BLOOM_E_VERSION;
                } else if (reader.layout != 0 && reader.layout != static_cast<int>(stored)) {
                  expected = BLOOM_E_LAYOUT;
                } else if (std::string(reader.what) == "bloom_file_layout") {
                  expected = BLOOM_OK;  // it reads no layout's own fields
                }
                // else: a layout's reader finds another layout's fields: damage
              }
              EXPECT_EQ(reader.read(path, bytes), expected);
            }
          }
        }
      }
    }
  }
}

TEST_F(Loader, RefusedArgumentsAndUnreadableSources) {
  const Bytes bytes = split_block_bytes();
  const std::string file = dir + "/filter.tw";
  write_bytes(file, bytes);
  tarnwick_filter f{};
  EXPECT_EQ(tarnwick_open(nullptr, file.c_str(), 0), BLOOM_E_ARGUMENT);
  EXPECT_EQ(tarnwick_open_fd(nullptr, 0, 0), BLOOM_E_ARGUMENT);
  EXPECT_EQ(tarnwick_deserialize(nullptr, bytes.data(), bytes.size()), BLOOM_E_ARGUMENT);
  struct Case {
    const char *what;
    int (*call)(tarnwick_filter *, const std::string &dir, const Bytes &);
    int expected;
    int error;  // errno for BLOOM_E_IO
  };
  const Case cases[] = {
      {"NULL path",
       [](tarnwick_filter *o, const std::string &, const Bytes &) {
         return tarnwick_open(o, nullptr, 0);
       },
       BLOOM_E_ARGUMENT, 0},
      {"unknown flag",
       [](tarnwick_filter *o, const std::string &d, const Bytes &) {
         return tarnwick_open(o, (d + "/filter.tw").c_str(), 4u);
       },
       BLOOM_E_ARGUMENT, 0},
      {"unknown flag on a descriptor",
       [](tarnwick_filter *o, const std::string &, const Bytes &) {
         return tarnwick_open_fd(o, 0, 0x80000000u);
       },
       BLOOM_E_ARGUMENT, 0},
      {"negative descriptor",
       [](tarnwick_filter *o, const std::string &, const Bytes &) {
         return tarnwick_open_fd(o, -1, 0);
       },
       BLOOM_E_ARGUMENT, 0},
      {"NULL buffer",
       [](tarnwick_filter *o, const std::string &, const Bytes &b) {
         return tarnwick_deserialize(o, nullptr, b.size());
       },
       BLOOM_E_ARGUMENT, 0},
      {"missing file",
       [](tarnwick_filter *o, const std::string &d, const Bytes &) {
         return tarnwick_open(o, (d + "/none.tw").c_str(), 0);
       },
       BLOOM_E_IO, ENOENT},
      {"directory",
       [](tarnwick_filter *o, const std::string &d, const Bytes &) {
         return tarnwick_open(o, d.c_str(), 0);
       },
       BLOOM_E_IO, EISDIR},
      {"closed descriptor",
       [](tarnwick_filter *o, const std::string &d, const Bytes &) {
         const int fd = open((d + "/filter.tw").c_str(), O_RDONLY);
         close(fd);
         return tarnwick_open_fd(o, fd, 0);
       },
       BLOOM_E_IO, EBADF},
      {"write-only descriptor",
       [](tarnwick_filter *o, const std::string &d, const Bytes &) {
         const int fd = open((d + "/other.tw").c_str(), O_WRONLY | O_CREAT, 0600);
         const int result = tarnwick_open_fd(o, fd, 0);
         const int saved = errno;
         close(fd);
         errno = saved;
         return result;
       },
       BLOOM_E_IO, EBADF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    f.layout = 99;
    errno = 0;
    EXPECT_EQ(c.call(&f, dir, bytes), c.expected);
    if (c.expected == BLOOM_E_IO) {
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    EXPECT_TRUE(zeroed(f));
  }
  tarnwick_close(nullptr);
}

// The descriptor is the caller's: the loader reads it and leaves it open.
TEST_F(Loader, DescriptorStaysOpen) {
  const std::string file = dir + "/filter.tw";
  write_bytes(file, blocked_bytes());
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  tarnwick_filter f{};
  ASSERT_EQ(tarnwick_open_fd(&f, fd, 0), BLOOM_OK);
  tarnwick_close(&f);
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(tarnwick_open_fd(&f, fd, 0), BLOOM_OK);
  tarnwick_close(&f);
  EXPECT_EQ(close(fd), 0);
}

}  // namespace
