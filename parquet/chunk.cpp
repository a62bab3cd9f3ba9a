// A column chunk, read with one pread and walked page by page.
//
// Memory stays near the chunk: its compressed bytes, one decompressed page,
// its dictionary, and one batch of values.  Every size a page header
// declares is checked against the bytes left in the chunk before it is used,
// and a page's uncompressed size is bounded before it is allocated.
#include "chunk.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec.h"
#include "decode.h"
#include "error.h"

namespace tarnwick::parquet {

namespace {

[[noreturn]] void corrupt(const std::string &what) { fail(BLOOM_E_CORRUPT, what); }

// No page decompresses to more than this; writers cut pages at about 1 MiB,
// and a header claiming more is damage (it would otherwise size an
// allocation from a few hostile bytes).
constexpr int64_t kMaxPageSize = int64_t{1} << 30;

struct PageHeader {
  int type = -1;
  int64_t uncompressed = 0, compressed = 0;
  size_t header_bytes = 0;
  // Data pages (v1 and v2) and dictionary pages.
  int64_t num_values = 0;
  int encoding = -1;
  int def_encoding = kRle, rep_encoding = kRle;
  int64_t def_length = 0, rep_length = 0;  // v2 only
  bool v2_compressed = true;
};

PageHeader parse_page_header(std::span<const uint8_t> rest) {
  thrift::Tree t(rest.subspan(0, std::min<size_t>(rest.size(), UINT32_MAX)));
  PageHeader h;
  h.header_bytes = t.consumed();
  uint32_t root = t.root();
  const thrift::Field *type = t.find(root, 1);
  const thrift::Field *u = t.find(root, 2);
  const thrift::Field *c = t.find(root, 3);
  if (type == nullptr || u == nullptr || c == nullptr)
    corrupt("page header lacks its type or sizes");
  h.type = static_cast<int>(t.integer(*type));
  h.uncompressed = t.integer(*u);
  h.compressed = t.integer(*c);
  if (h.uncompressed < 0 || h.compressed < 0) corrupt("page header with a negative size");
  if (h.uncompressed > kMaxPageSize) corrupt("page declares more than 1 GiB uncompressed");
  int16_t detail_id = h.type == kDataPage         ? 5
                      : h.type == kDictionaryPage ? 7
                      : h.type == kDataPageV2     ? 8
                                                  : 0;
  if (detail_id == 0) return h;
  const thrift::Field *d = t.find(root, detail_id);
  if (d == nullptr || d->type != thrift::kStruct) corrupt("page header lacks its page's header");
  uint32_t s = t.child(*d);
  auto need = [&](int16_t id) {
    const thrift::Field *f = t.find(s, id);
    if (f == nullptr) corrupt("page header lacks a required field");
    return t.integer(*f);
  };
  h.num_values = need(1);
  if (h.num_values < 0) corrupt("page with a negative value count");
  if (h.type == kDataPage) {
    h.encoding = static_cast<int>(need(2));
    h.def_encoding = static_cast<int>(need(3));
    h.rep_encoding = static_cast<int>(need(4));
  } else if (h.type == kDictionaryPage) {
    h.encoding = static_cast<int>(need(2));
  } else {
    h.encoding = static_cast<int>(need(4));
    h.def_length = need(5);
    h.rep_length = need(6);
    if (const thrift::Field *f = t.find(s, 7); f != nullptr) h.v2_compressed = t.boolean(*f);
    if (h.def_length < 0 || h.rep_length < 0 || h.def_length + h.rep_length > h.compressed ||
        h.def_length + h.rep_length > h.uncompressed) {
      corrupt("data page v2's level lengths exceed the page");
    }
  }
  return h;
}

// A byte buffer that is not zeroed when it grows (every byte is written by
// a read or a decompression, which must fill it, before it is used), and
// keeps its memory for the chunk's next page.
class Buffer {
 public:
  void resize(size_t n) {
    if (n > capacity_) {
      data_.reset(new uint8_t[n]);
      capacity_ = n;
    }
    size_ = n;
  }
  uint8_t *data() { return data_.get(); }
  size_t size() const { return size_; }
  operator std::span<uint8_t>() { return {data_.get(), size_}; }
  operator std::span<const uint8_t>() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

// Each thread keeps its last chunk's buffers for its next chunk: a fresh
// allocation of a chunk's size comes from new pages, and faulting them in
// cost a sixth of a string column's whole read.  A read started from a
// callback of another read on the same thread gets buffers of its own.
struct Scratch {
  Buffer bytes, page, dictionary;
  bool busy = false;
};
thread_local Scratch thread_scratch;

int bit_width(int max_level) {
  int w = 0;
  while ((1 << w) <= max_level) w++;
  return w;
}

class ChunkReader {
 public:
  ChunkReader(const File &file, const Column &column, const Chunk &chunk, const ValuesFn &fn,
              const ReadLimits &limits)
      : column_(column),
        chunk_(chunk),
        limits_(limits),
        sink_(value_width(column.type, column.type_length), fn),
        file_(file),
        scratch_(thread_scratch.busy ? own_ : thread_scratch),
        bytes_(scratch_.bytes),
        page_(scratch_.page),
        dictionary_bytes_(scratch_.dictionary) {
    scratch_.busy = true;
  }
  ~ChunkReader() { scratch_.busy = false; }
  ChunkReader(const ChunkReader &) = delete;
  ChunkReader &operator=(const ChunkReader &) = delete;

  void run(bool dictionary_only) {
    uint64_t start = static_cast<uint64_t>(chunk_.data_page_offset);
    bool has_dictionary = chunk_.dictionary_page_offset > 0;
    if (has_dictionary)
      start = std::min(start, static_cast<uint64_t>(chunk_.dictionary_page_offset));
    uint64_t length = static_cast<uint64_t>(chunk_.total_compressed);
    // When the encoding stats promise dictionary-only data pages, the
    // dictionary page is all that is read.
    bool dictionary_region = dictionary_only && has_dictionary && chunk_.has_encoding_stats &&
                             !chunk_.stats_fallback &&
                             static_cast<uint64_t>(chunk_.dictionary_page_offset) <
                                 static_cast<uint64_t>(chunk_.data_page_offset);
    if (dictionary_region) {
      length = std::min(length, static_cast<uint64_t>(chunk_.data_page_offset) - start);
    }
    if (length > file_.footer_offset()) corrupt("column chunk larger than the file's data");
    bytes_.resize(static_cast<size_t>(length));
    file_.read(start, length, bytes_.data());
    if (dictionary_only && (dictionary_region || dictionary_only_pages())) {
      read_pages(true);
      return;
    }
    read_pages(false);
    if (entries_ != static_cast<uint64_t>(chunk_.num_values)) {
      corrupt("column chunk holds " + std::to_string(entries_) +
              " values where its metadata says " + std::to_string(chunk_.num_values));
    }
  }

 private:
  // True when the chunk has a dictionary page and every data page is
  // dictionary-encoded: a writer that fell back to plain part way (its
  // dictionary grew too large) leaves values that are not in the dictionary.
  bool dictionary_only_pages() const {
    if (chunk_.has_encoding_stats && chunk_.stats_fallback) return false;
    bool dictionary = false;
    size_t pos = 0;
    while (pos < bytes_.size()) {
      PageHeader h = parse_page_header(std::span<const uint8_t>(bytes_).subspan(pos));
      pos += h.header_bytes;
      if (static_cast<uint64_t>(h.compressed) > bytes_.size() - pos) {
        corrupt("page of " + std::to_string(h.compressed) + " bytes runs past its column chunk");
      }
      pos += static_cast<size_t>(h.compressed);
      if (h.type == kDictionaryPage) dictionary = true;
      if ((h.type == kDataPage || h.type == kDataPageV2) && h.encoding != kPlainDictionary &&
          h.encoding != kRleDictionary) {
        return false;
      }
    }
    return dictionary;
  }

  void read_pages(bool dictionary_only) {
    size_t pos = 0;
    while (pos < bytes_.size()) {
      PageHeader h = parse_page_header(std::span<const uint8_t>(bytes_).subspan(pos));
      pos += h.header_bytes;
      if (static_cast<uint64_t>(h.compressed) > bytes_.size() - pos) {
        corrupt("page of " + std::to_string(h.compressed) + " bytes runs past its column chunk");
      }
      auto body = std::span<const uint8_t>(bytes_).subspan(pos, static_cast<size_t>(h.compressed));
      pos += static_cast<size_t>(h.compressed);
      if (h.type == kDictionaryPage) {
        dictionary_page(h, body);
        if (dictionary_only) {
          dictionary_.emit(sink_);
          return;
        }
      } else if (h.type == kDataPage || h.type == kDataPageV2) {
        if (dictionary_only) corrupt("dictionary-encoded chunk's first page is not its dictionary");
        data_page(h, body);
        if (entries_ >= static_cast<uint64_t>(chunk_.num_values)) break;
      }
    }
    if (dictionary_only) corrupt("dictionary-encoded chunk without its dictionary page");
    sink_.flush();
  }

  void dictionary_page(const PageHeader &h, std::span<const uint8_t> body) {
    if (has_dictionary_) corrupt("column chunk with a second dictionary page");
    if (h.encoding != kPlain && h.encoding != kPlainDictionary) {
      fail(TARNWICK_PARQUET_E_UNSUPPORTED, std::string("dictionary page of encoding ") +
                                               tarnwick_parquet_encoding_name(h.encoding));
    }
    check_declared_size(chunk_.codec, body, static_cast<uint64_t>(h.uncompressed));
    dictionary_bytes_.resize(static_cast<size_t>(h.uncompressed));
    decompress(chunk_.codec, body, dictionary_bytes_);
    read_dictionary(column_.type, column_.type_length, dictionary_bytes_,
                    static_cast<uint64_t>(h.num_values), dictionary_);
    has_dictionary_ = true;
  }

  void data_page(const PageHeader &h, std::span<const uint8_t> body) {
    auto n = static_cast<uint64_t>(h.num_values);
    entries_ += n;
    if (entries_ > limits_.max_entries) corrupt("column chunk holds more values than allowed");
    if (entries_ > static_cast<uint64_t>(chunk_.num_values)) {
      corrupt("column chunk's pages hold more values than its metadata says");
    }
    std::span<const uint8_t> levels_def, values;
    if (h.type == kDataPage) {
      check_declared_size(chunk_.codec, body, static_cast<uint64_t>(h.uncompressed));
      page_.resize(static_cast<size_t>(h.uncompressed));
      decompress(chunk_.codec, body, page_);
      std::span<const uint8_t> rest(page_);
      if (column_.max_rep > 0) skip_v1_levels(h.rep_encoding, rest);
      if (column_.max_def > 0) levels_def = v1_levels(h.def_encoding, rest);
      values = rest;
    } else {
      auto rep = static_cast<size_t>(h.rep_length), def = static_cast<size_t>(h.def_length);
      levels_def = body.subspan(rep, def);
      auto packed = body.subspan(rep + def);
      size_t plain = static_cast<size_t>(h.uncompressed) - rep - def;
      if (h.v2_compressed && chunk_.codec != kUncompressed) {
        check_declared_size(chunk_.codec, packed, plain);
        page_.resize(plain);
        decompress(chunk_.codec, packed, page_);
        values = page_;
      } else {
        if (packed.size() != plain) corrupt("uncompressed page v2's two sizes differ");
        values = packed;
      }
    }
    auto decoder = make_decoder(h.encoding, column_.type, column_.type_length, values,
                                has_dictionary_ ? &dictionary_ : nullptr);
    if (column_.max_def == 0) {
      decoder->read(static_cast<size_t>(n), sink_);
      return;
    }
    // Only entries at the full definition level are values; the others are
    // nulls (or empty lists) at some level above the leaf.
    RleDecoder def(levels_def, bit_width(column_.max_def));
    uint32_t level[1024];
    auto max = static_cast<uint32_t>(column_.max_def);
    while (n > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, 1024));
      def.next(level, k);
      size_t present = 0;
      for (size_t i = 0; i < k; i++) present += level[i] == max ? 1 : 0;
      decoder->read(present, sink_);
      n -= k;
    }
  }

  static std::span<const uint8_t> v1_levels(int encoding, std::span<const uint8_t> &rest) {
    if (encoding != kRle) {
      fail(TARNWICK_PARQUET_E_UNSUPPORTED,
           std::string("unsupported level encoding ") + tarnwick_parquet_encoding_name(encoding));
    }
    if (rest.size() < 4) corrupt("data page's level length cut short");
    uint32_t len = static_cast<uint32_t>(rest[0]) | static_cast<uint32_t>(rest[1]) << 8 |
                   static_cast<uint32_t>(rest[2]) << 16 | static_cast<uint32_t>(rest[3]) << 24;
    if (len > rest.size() - 4) corrupt("data page's levels longer than the page");
    auto levels = rest.subspan(4, len);
    rest = rest.subspan(4 + len);
    return levels;
  }
  static void skip_v1_levels(int encoding, std::span<const uint8_t> &rest) {
    (void)v1_levels(encoding, rest);
  }

  const Column &column_;
  const Chunk &chunk_;
  const ReadLimits &limits_;
  Sink sink_;
  const File &file_;
  Scratch own_;
  Scratch &scratch_;
  Buffer &bytes_, &page_, &dictionary_bytes_;
  Dictionary dictionary_;
  bool has_dictionary_ = false;
  uint64_t entries_ = 0;
};

}  // namespace

int read_values(const File &file, size_t row_group, size_t column, bool dictionary_only,
                const ValuesFn &fn, const ReadLimits &limits) {
  const Metadata &m = file.metadata();
  ChunkReader reader(file, m.columns[column], m.row_groups[row_group].chunks[column], fn, limits);
  try {
    reader.run(dictionary_only);
  } catch (const Stopped &s) {
    return s.result;
  }
  return 0;
}

}  // namespace tarnwick::parquet
