#include "format.h"

#include <tarnwick/common.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(TARNWICK_CHECKSUM_AVX2)
#include "checksum_avx2.h"
#endif
#include "file_io.h"
#include "memory/memory.h"

namespace tarnwick::detail {

namespace {

// PNG's idea: a byte with the high bit set catches 7-bit channels, CR LF and
// LF catch line-ending conversion either way, and Ctrl-Z stops a DOS `type`.
// The letters in between make the file recognisable in a dump.
constexpr unsigned char magic[8] = {0x89, 'T', 'W', 'K', '\r', '\n', 0x1a, '\n'};

// The checksum and the copy take turns on pieces this small, so that the
// array crosses the memory bus once, not twice (the second pass finds the
// piece in the first-level cache), and so that the checksum's arithmetic on
// one piece overlaps the streaming stores of the one before, still draining.
// Measured on a 256 MiB array: 2 KiB pieces take 1.15 times a plain memcpy()
// of it, 4 KiB pieces 1.4 times and 16 KiB pieces 1.5 times.
constexpr std::size_t chunk = 2048;

// Copies a piece of an array far larger than the caches.  Ordinary stores
// first read each destination line into the cache and later write it back:
// three transfers per line where two would do.  Streaming stores write whole
// lines straight to memory, as memcpy() does itself for a single large copy
// (which the piecewise copy here would otherwise not get).  The piece's
// source was just read by the checksum or is read once, so nothing is lost
// by not caching the destination: an array this large does not fit anyway.
void copy_streaming(const unsigned char *from, unsigned char *to, std::size_t n) {
#if defined(__SSE2__)
  std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(to) & 15U)) & 15U;
  if (head > n) head = n;
  std::memcpy(to, from, head);
  std::size_t i = head;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i *>(to + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i *>(to + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i *>(to + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i *>(to + i + 48), d);
  }
  std::memcpy(to + i, from + i, n - i);
#else
  std::memcpy(to, from, n);
#endif
}

// Streaming stores are weakly ordered: fenced once, after the last piece,
// so that the array is complete before anything the caller does next.
void end_streaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Where streaming pays: beyond what a last-level cache holds.
constexpr std::size_t streaming_bytes = std::size_t{32} << 20;

void copy_words(const unsigned char *from, unsigned char *to, std::size_t n, bool swap,
                bool streaming) {
  if (!swap) {
    if (from == to) return;
    if (streaming) {
      copy_streaming(from, to, n);
    } else {
      std::memcpy(to, from, n);
    }
    return;
  }
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, from + i, sizeof w);
    w = __builtin_bswap32(w);
    std::memcpy(to + i, &w, sizeof w);
  }
}

// The running checksum: the header's first 56 bytes, then the array.
// At about 12 GB/s with the SSE2 that every x86-64 has, XXH3 is as slow as
// copying memory; with AVX2, where the processor has it, it is twice as fast.
class checksum {
 public:
  explicit checksum(const unsigned char *header) {
#if defined(TARNWICK_CHECKSUM_AVX2)
    __builtin_cpu_init();
    avx2_ = __builtin_cpu_supports("avx2") != 0;
#endif
    XXH3_64bits_reset(&state_);
    add(header, checksum_offset);
  }
  void add(const unsigned char *p, std::size_t n) {
#if defined(TARNWICK_CHECKSUM_AVX2)
    if (avx2_) {
      tarnwick_checksum_update_avx2(&state_, p, n);
      return;
    }
#endif
    XXH3_64bits_update(&state_, p, n);
  }
  std::uint64_t value() const { return XXH3_64bits_digest(&state_); }

 private:
  XXH3_state_t state_{};
#if defined(TARNWICK_CHECKSUM_AVX2)
  bool avx2_ = false;
#endif
};

// The length every read must match exactly: a header and the array.
bool exact_length(const file_header &header, std::uint64_t size) {
  return header.bytes <= UINT64_MAX - header_size && size == header_size + header.bytes;
}

// Another layout and a newer version are answers about a whole, intact file
// that this reader cannot load; the same header bytes over a wrong length or
// a failing checksum are damage (a layout byte of 2 in a damaged blocked
// file is no split-block filter).  Every version keeps the array length at
// offset 16 and the checksum at 56 over the same bytes (docs/format.md), so
// the two can be told apart without understanding the rest.
bool names_another_file(int result) {
  return result == BLOOM_E_LAYOUT || result == BLOOM_E_VERSION;
}

int confirmed_in_buffer(const unsigned char *data, std::size_t size, int result) {
  if (!names_another_file(result)) return result;
  const std::uint64_t bytes = get64(data + 16);
  if (bytes > UINT64_MAX - header_size || size != header_size + bytes) return BLOOM_E_CORRUPT;
  const std::uint64_t sum = tarnwick_checksum_of(data, data + header_size, size - header_size);
  return sum == get64(data + checksum_offset) ? result : BLOOM_E_CORRUPT;
}

// The same on a file, read to its end through a small piece: confirming a
// refusal allocates nothing, and a pipe's claimed length costs only the
// bytes that really arrive.
int confirmed_in_file(input_file *file, const unsigned char *raw, int result) {
  if (!names_another_file(result)) return result;
  const std::uint64_t bytes = get64(raw + 16);
  if (bytes > UINT64_MAX - header_size || (file->regular && file->size != header_size + bytes)) {
    return BLOOM_E_CORRUPT;
  }
  checksum sum(raw);
  unsigned char piece[16384];
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t want = left < sizeof piece ? static_cast<std::size_t>(left) : sizeof piece;
    std::size_t got = 0;
    if (tarnwick_read_up_to(file, piece, want, &got) != BLOOM_OK) return BLOOM_E_IO;
    if (got != want) return BLOOM_E_CORRUPT;
    sum.add(piece, got);
    left -= got;
  }
  std::size_t more = 0;
  if (tarnwick_read_up_to(file, piece, 1, &more) != BLOOM_OK) return BLOOM_E_IO;
  if (more != 0) return BLOOM_E_CORRUPT;
  return sum.value() == get64(raw + checksum_offset) ? result : BLOOM_E_CORRUPT;
}

}  // namespace

void tarnwick_encode_header(const file_header &header, unsigned char *out) {
  std::memcpy(out, magic, sizeof magic);
  put16(out + 8, format_version);
  put16(out + 10, header.layout);
  put32(out + 12, 0);
  put64(out + 16, header.bytes);
  put64(out + 24, header.entries);
  std::uint64_t error_bits;
  std::memcpy(&error_bits, &header.error, sizeof error_bits);
  put64(out + 32, error_bits);
  for (std::size_t i = 0; i < 4; i++) put32(out + 40 + 4 * i, header.fields[i]);
  put64(out + checksum_offset, header.checksum);
}

int tarnwick_decode_header(const unsigned char *data, std::size_t size, unsigned layout,
                           file_header *header) {
  if (std::memcmp(data, magic, size < sizeof magic ? size : sizeof magic) != 0) {
    return BLOOM_E_FORMAT;
  }
  if (size < header_size) return BLOOM_E_CORRUPT;
  const std::uint32_t version = get16(data + 8);
  if (version == 0) return BLOOM_E_CORRUPT;
  if (version > format_version) return BLOOM_E_VERSION;
  const std::uint32_t stored_layout = get16(data + 10);
  // Every layout of this version keeps the reserved word zero, a newer one
  // too: a header that breaks it is no file of any layout.
  if (stored_layout == 0 || get32(data + 12) != 0) return BLOOM_E_CORRUPT;
  if (stored_layout > newest_layout) return BLOOM_E_VERSION;
  if (layout != 0 && stored_layout != layout) return BLOOM_E_LAYOUT;
  header->layout = stored_layout;
  header->bytes = get64(data + 16);
  header->entries = get64(data + 24);
  const std::uint64_t error_bits = get64(data + 32);
  std::memcpy(&header->error, &error_bits, sizeof error_bits);
  for (std::size_t i = 0; i < 4; i++) header->fields[i] = get32(data + 40 + 4 * i);
  header->checksum = get64(data + checksum_offset);
  return BLOOM_OK;
}

std::uint64_t tarnwick_checksum_of(const unsigned char *header, const unsigned char *array,
                                   std::size_t n) {
  checksum sum(header);
  sum.add(array, n);
  return sum.value();
}

std::uint64_t tarnwick_copy_to_file(const unsigned char *header, const unsigned char *memory,
                                    unsigned char *file, std::size_t n, bool swap) {
  checksum sum(header);
  const bool streaming = n >= streaming_bytes;
  for (std::size_t at = 0; at < n; at += chunk) {
    const std::size_t piece = n - at < chunk ? n - at : chunk;
    if (swap) {
      copy_words(memory + at, file + at, piece, true, false);
      sum.add(file + at, piece);
    } else {
      // Memory order is file order: the checksum reads the source, which
      // then stays in the cache for the copy.
      sum.add(memory + at, piece);
      copy_words(memory + at, file + at, piece, false, streaming);
    }
  }
  if (streaming) end_streaming();
  return sum.value();
}

std::uint64_t tarnwick_copy_from_file(const unsigned char *header, const unsigned char *file,
                                      unsigned char *memory, std::size_t n, bool swap) {
  checksum sum(header);
  const bool streaming = n >= streaming_bytes;
  for (std::size_t at = 0; at < n; at += chunk) {
    const std::size_t piece = n - at < chunk ? n - at : chunk;
    sum.add(file + at, piece);
    copy_words(file + at, memory + at, piece, swap, streaming);
  }
  if (streaming) end_streaming();
  return sum.value();
}

int tarnwick_read_buffer(const void *buffer, std::size_t size, unsigned layout, admit_header admit,
                         void *context, bool swap, file_header *header, unsigned char **array) {
  const auto *data = static_cast<const unsigned char *>(buffer);
  int result = tarnwick_decode_buffer(data, size, layout, header);
  if (result == BLOOM_OK) result = admit(*header, context);
  if (result != BLOOM_OK) return result;
  if (!exact_length(*header, size)) return BLOOM_E_CORRUPT;
  const auto n = static_cast<std::size_t>(header->bytes);
  unsigned char *out = tarnwick_allocate_array(n);
  if (out == nullptr) return BLOOM_E_NOMEM;
  if (tarnwick_copy_from_file(data, data + header_size, out, n, swap) != header->checksum) {
    std::free(out);
    return BLOOM_E_CORRUPT;
  }
  *array = out;
  return BLOOM_OK;
}

namespace {

// The file is read in pieces that fit the second-level cache, each one
// checksummed (and put in memory order) straight after it arrives, so that
// verifying costs no second trip through memory.
constexpr std::size_t read_piece = std::size_t{256} << 10;

// A stream's first block; it then doubles as the bytes arrive.
constexpr std::size_t first_stream_block = std::size_t{64} << 10;

// Moves the `used` bytes of *block into a new block of `size` bytes.
bool grow(unsigned char **block, std::size_t used, std::size_t size) {
  unsigned char *bigger = tarnwick_allocate_array(size);
  if (bigger == nullptr) return false;
  std::memcpy(bigger, *block, used);
  std::free(*block);
  *block = bigger;
  return true;
}

// Reads exactly n bytes of array into *block (`capacity` bytes, grown up to
// n as the bytes arrive), then requires the end of the file; returns the
// checksum's verdict.
int read_checked(input_file *file, const unsigned char *raw, std::uint64_t expected,
                 unsigned char **block, std::size_t capacity, std::size_t n, bool swap) {
  checksum sum(raw);
  for (std::size_t at = 0; at < n;) {
    if (at == capacity) {
      capacity = n - capacity < capacity ? n : 2 * capacity;
      if (!grow(block, at, capacity)) return BLOOM_E_NOMEM;
    }
    const std::size_t piece = capacity - at < read_piece ? capacity - at : read_piece;
    std::size_t got = 0;
    unsigned char *out = *block + at;
    if (tarnwick_read_up_to(file, out, piece, &got) != BLOOM_OK) return BLOOM_E_IO;
    if (got != piece) return BLOOM_E_CORRUPT;
    sum.add(out, piece);
    copy_words(out, out, piece, swap, false);
    at += piece;
  }
  unsigned char extra = 0;
  std::size_t more = 0;
  if (tarnwick_read_up_to(file, &extra, 1, &more) != BLOOM_OK) return BLOOM_E_IO;
  if (more != 0) return BLOOM_E_CORRUPT;
  return sum.value() == expected ? BLOOM_OK : BLOOM_E_CORRUPT;
}

}  // namespace

int tarnwick_read_header(input_file *file, unsigned layout, admit_header admit, void *context,
                         file_header *header, unsigned char *raw) {
  std::size_t got = 0;
  const int result = tarnwick_read_up_to(file, raw, header_size, &got);
  if (result != BLOOM_OK) return result;
  return tarnwick_check_header(file, raw, got, layout, admit, context, header);
}

int tarnwick_decode_buffer(const unsigned char *data, std::size_t size, unsigned layout,
                           file_header *header) {
  return confirmed_in_buffer(data, size, tarnwick_decode_header(data, size, layout, header));
}

int tarnwick_decode_input(input_file *file, const unsigned char *raw, std::size_t got,
                          unsigned layout, file_header *header) {
  return confirmed_in_file(file, raw, tarnwick_decode_header(raw, got, layout, header));
}

int tarnwick_check_header(input_file *file, const unsigned char *raw, std::size_t got,
                          unsigned layout, admit_header admit, void *context, file_header *header) {
  int result = tarnwick_decode_input(file, raw, got, layout, header);
  if (result == BLOOM_OK) result = admit(*header, context);
  if (result == BLOOM_OK && file->regular && !exact_length(*header, file->size)) {
    result = BLOOM_E_CORRUPT;
  }
  return result;
}

// A regular file's length is known (and checked) before anything is
// allocated, so its array is allocated whole.  A pipe's or a device's is
// not: a forged header may claim gigabytes that never come, so the block
// starts small and doubles only as bytes arrive, and a header over a short
// stream costs 64 KiB, not what it claims.  The doubling copies each byte
// about once more and holds at most three times what has arrived.
int tarnwick_read_array(input_file *file, const unsigned char *raw, const file_header &header,
                        bool swap, unsigned char **array) {
  if (header.bytes > SIZE_MAX) return BLOOM_E_NOMEM;  // beyond a 32-bit address space
  const auto n = static_cast<std::size_t>(header.bytes);
  const std::size_t capacity = file->regular || n < first_stream_block ? n : first_stream_block;
  unsigned char *out = tarnwick_allocate_array(capacity);
  if (out == nullptr) return BLOOM_E_NOMEM;
  const int result = read_checked(file, raw, header.checksum, &out, capacity, n, swap);
  if (result != BLOOM_OK) {
    const int saved = errno;
    std::free(out);
    errno = saved;
    return result;
  }
  *array = out;
  return BLOOM_OK;
}

int tarnwick_read_file(const char *path, unsigned layout, admit_header admit, void *context,
                       bool swap, file_header *header, unsigned char **array) {
  input_file file{};
  if (tarnwick_open_input(path, &file) != BLOOM_OK) return BLOOM_E_IO;
  unsigned char raw[header_size];
  int result = tarnwick_read_header(&file, layout, admit, context, header, raw);
  if (result == BLOOM_OK) result = tarnwick_read_array(&file, raw, *header, swap, array);
  tarnwick_close_input(&file);
  return result;
}

int tarnwick_write_file(const char *path, file_header header, const unsigned char *memory,
                        std::size_t n, bool swap) {
  unsigned char raw[header_size];
  header.checksum = 0;
  tarnwick_encode_header(header, raw);
  unsigned char *converted = nullptr;
  if (swap) {
    // Words are converted into a copy: the filter itself may be in use by
    // readers on other threads, so it is never swapped in place.
    converted = static_cast<unsigned char *>(std::malloc(n == 0 ? 1 : n));
    if (converted == nullptr) return BLOOM_E_NOMEM;
    header.checksum = tarnwick_copy_to_file(raw, memory, converted, n, true);
  } else {
    header.checksum = tarnwick_checksum_of(raw, memory, n);
  }
  put64(raw + checksum_offset, header.checksum);
  const file_piece pieces[2] = {{raw, sizeof raw}, {swap ? converted : memory, n}};
  const int result = tarnwick_write_file_atomically(path, pieces, 2);
  const int saved = errno;
  std::free(converted);
  errno = saved;
  return result;
}

int tarnwick_write_pieces(const char *path, file_header header, file_piece *pieces,
                          std::size_t count) {
  unsigned char raw[header_size];
  header.checksum = 0;
  tarnwick_encode_header(header, raw);
  checksum sum(raw);
  for (std::size_t i = 1; i < count; i++)
    sum.add(static_cast<const unsigned char *>(pieces[i].data), pieces[i].size);
  put64(raw + checksum_offset, sum.value());
  pieces[0] = {raw, sizeof raw};
  return tarnwick_write_file_atomically(path, pieces, count);
}

int tarnwick_layout_of_buffer(const void *buffer, std::size_t size) {
  const auto *data = static_cast<const unsigned char *>(buffer);
  file_header header{};
  const int result = tarnwick_decode_buffer(data, size, 0, &header);
  if (result != BLOOM_OK) return -result;
  if (!exact_length(header, size)) return -BLOOM_E_CORRUPT;
  if (tarnwick_checksum_of(data, data + header_size, static_cast<std::size_t>(header.bytes)) !=
      header.checksum) {
    return -BLOOM_E_CORRUPT;
  }
  return static_cast<int>(header.layout);
}

}  // namespace tarnwick::detail
