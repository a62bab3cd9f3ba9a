/*
 * Turns filters into a portable byte format and back, in memory buffers or files. The encoder and
 * decoder fix the header's little-endian layout, and the copy helpers move the array in pieces
 * while hashing its file form, swapping words when asked. Reading runs in a set order: decode the
 * header, let the layout's admit callback judge it, check the length, allocate, then copy and
 * verify the checksum. Writing fills in the checksum last, since it covers the rest of the header
 * and the whole array. The public functions for struct bloom at the end build on these steps and
 * publish a loaded record only after every check has passed.
 */
#include "format.h"

#include <tarnwick/bloom.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "file_io.h"
#include "sizing.h"

namespace tarnwick::detail {

namespace {

// PNG's idea: a byte with the high bit set catches 7-bit channels, CR LF and
// LF catch line-ending conversion either way, and Ctrl-Z stops a DOS `type`.
// The letters in between make the file recognisable in a dump.
constexpr unsigned char magic[8] = {0x89, 'T', 'W', 'K', '\r', '\n', 0x1a, '\n'};

// Small enough that a piece just copied is still in the first-level or
// second-level cache when the checksum reads it, so the array crosses the
// memory bus once, not twice.
constexpr std::size_t chunk = 16384;

// The helpers from here to get64 work byte by byte, lowest byte first, so the stored form depends
// neither on the host's byte order nor on alignment: 0x0102 is stored as 02 01. This one keeps
// only the low 16 bits of v.
void put16(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8U);
}
void put32(unsigned char *p, std::uint32_t v) {
  for (unsigned i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char *p, std::uint64_t v) {
  for (unsigned i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t get16(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8U;
}
std::uint32_t get32(const unsigned char *p) {
  std::uint32_t v = 0;
  // Each byte is widened before the shift: an unsigned char would otherwise promote to int, and a
  // top byte of 0x80 or more shifted by 24 would reach the sign bit.
  for (unsigned i = 0; i < 4; i++) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
std::uint64_t get64(const unsigned char *p) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; i++) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Copies n bytes, reversing each 4-byte word when swap is set. With swap, n must be a multiple of
// 4, because a shorter tail is not copied. from and to may be the same address, which converts in
// place or does nothing, but they must not partly overlap.
void copy_words(const unsigned char *from, unsigned char *to, std::size_t n, bool swap) {
  if (!swap) {
    if (from != to) std::memcpy(to, from, n);
    return;
  }
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::uint32_t w;
    // memcpy keeps the word access valid for buffers with no particular alignment, and loading the
    // whole word before storing it is what permits from == to.
    std::memcpy(&w, from + i, sizeof w);
    w = __builtin_bswap32(w);
    std::memcpy(to + i, &w, sizeof w);
  }
}

// The running checksum: the header's first 56 bytes, then the array.
class checksum {
 public:
  explicit checksum(const unsigned char *header) {
    XXH3_64bits_reset(&state_);
    // Stops before the checksum field, so the sum can be computed while that field is still unset
    // and the same header bytes give the same sum on reading.
    XXH3_64bits_update(&state_, header, checksum_offset);
  }
  void add(const unsigned char *p, std::size_t n) { XXH3_64bits_update(&state_, p, n); }
  std::uint64_t value() const { return XXH3_64bits_digest(&state_); }

 private:
  XXH3_state_t state_{};
};

// The length every read must match exactly: a header and the array.
bool exact_length(const file_header &header, std::uint64_t size) {
  // The first test keeps the addition from wrapping: a stored length of UINT64_MAX would otherwise
  // add up to header_size - 1 and could match a tiny input.
  return header.bytes <= UINT64_MAX - header_size && size == header_size + header.bytes;
}

}  // namespace

// Writes the whole header, including whatever checksum the struct holds. Callers that do not know
// the sum yet encode first, hash, and then overwrite just the checksum field. Offsets here must
// stay in step with tarnwick_decode_header().
void tarnwick_encode_header(const file_header &header, unsigned char *out) {
  std::memcpy(out, magic, sizeof magic);
  put16(out + 8, format_version);
  put16(out + 10, header.layout);
  // These four bytes are reserved as zero; the decoder rejects any other value.
  put32(out + 12, 0);
  put64(out + 16, header.bytes);
  put64(out + 24, header.entries);
  std::uint64_t error_bits;
  // The error rate travels as its exact bit pattern, so no rounding occurs and a reader can repeat
  // the sizing from the identical value.
  std::memcpy(&error_bits, &header.error, sizeof error_bits);
  put64(out + 32, error_bits);
  // The four fields take offsets 40, 44, 48 and 52, ending at 56 where the checksum starts.
  for (unsigned i = 0; i < 4; i++) put32(out + 40 + 4 * i, header.fields[i]);
  put64(out + checksum_offset, header.checksum);
}

// Checks the header's form only; the checksum, the length and the meaning of the fields are left
// to the callers. A layout of 0 accepts every known layout. *header is written only once all
// checks have passed.
int tarnwick_decode_header(const unsigned char *data, std::size_t size, unsigned layout,
                           file_header *header) {
  // Compares only as many bytes as there are, which separates a foreign input from a truncated
  // one: five bytes that match the magic go on to be reported as corrupt, five others as the wrong
  // format. An empty input counts as truncated.
  if (std::memcmp(data, magic, size < sizeof magic ? size : sizeof magic) != 0) {
    return BLOOM_E_FORMAT;
  }
  if (size < header_size) return BLOOM_E_CORRUPT;
  const std::uint32_t version = get16(data + 8);
  if (version == 0) return BLOOM_E_CORRUPT;
  // A newer version is reported before any later field is interpreted, as those fields are only
  // known to have this meaning up to format_version.
  if (version > format_version) return BLOOM_E_VERSION;
  const std::uint32_t stored_layout = get16(data + 10);
  if (stored_layout == 0) return BLOOM_E_CORRUPT;
  if (stored_layout > newest_layout) return BLOOM_E_VERSION;
  if (layout != 0 && stored_layout != layout) return BLOOM_E_FORMAT;
  if (get32(data + 12) != 0) return BLOOM_E_CORRUPT;
  header->layout = stored_layout;
  header->bytes = get64(data + 16);
  header->entries = get64(data + 24);
  const std::uint64_t error_bits = get64(data + 32);
  std::memcpy(&header->error, &error_bits, sizeof error_bits);
  for (unsigned i = 0; i < 4; i++) header->fields[i] = get32(data + 40 + 4 * i);
  header->checksum = get64(data + checksum_offset);
  return BLOOM_OK;
}

std::uint64_t tarnwick_checksum_of(const unsigned char *header, const unsigned char *array,
                                   std::size_t n) {
  checksum sum(header);
  sum.add(array, n);
  return sum.value();
}

// Hashes the bytes after conversion, so the checksum describes the file form and comes out the
// same whether or not the host had to swap.
std::uint64_t tarnwick_copy_to_file(const unsigned char *header, const unsigned char *memory,
                                    unsigned char *file, std::size_t n, bool swap) {
  checksum sum(header);
  for (std::size_t at = 0; at < n; at += chunk) {
    // The last piece may be short: 40000 bytes go as 16384, 16384 and 7232. As chunk is a multiple
    // of 4, no word is split between two pieces.
    const std::size_t piece = n - at < chunk ? n - at : chunk;
    copy_words(memory + at, file + at, piece, swap);
    sum.add(file + at, piece);
  }
  return sum.value();
}

std::uint64_t tarnwick_copy_from_file(const unsigned char *header, const unsigned char *file,
                                      unsigned char *memory, std::size_t n, bool swap) {
  checksum sum(header);
  for (std::size_t at = 0; at < n; at += chunk) {
    const std::size_t piece = n - at < chunk ? n - at : chunk;
    // The sum must be taken before the copy: read_array() passes the same block as source and
    // destination, and a swap in place would destroy the file form that the checksum covers.
    sum.add(file + at, piece);
    copy_words(file + at, memory + at, piece, swap);
  }
  return sum.value();
}

// On success *array is a malloc()ed block that the caller owns; on failure it is left untouched
// and nothing stays allocated. *header may already be filled in when a later check fails.
int tarnwick_read_buffer(const void *buffer, std::size_t size, unsigned layout, admit_header admit,
                         void *context, bool swap, file_header *header, unsigned char **array) {
  const auto *data = static_cast<const unsigned char *>(buffer);
  int result = tarnwick_decode_header(data, size, layout, header);
  if (result == BLOOM_OK) result = admit(*header, context);
  if (result != BLOOM_OK) return result;
  // Runs before the allocation, so a false length cannot request a huge block or make the copy
  // read past the buffer. It also shows that header->bytes fits in size_t, since size does.
  if (!exact_length(*header, size)) return BLOOM_E_CORRUPT;
  const auto n = static_cast<std::size_t>(header->bytes);
  auto *out = static_cast<unsigned char *>(std::malloc(n));
  if (out == nullptr) return BLOOM_E_NOMEM;
  tarnwick_advise_huge_pages(out, n);
  if (tarnwick_copy_from_file(data, data + header_size, out, n, swap) != header->checksum) {
    std::free(out);
    return BLOOM_E_CORRUPT;
  }
  *array = out;
  return BLOOM_OK;
}

namespace {

// The array part of tarnwick_read_file(): exactly header.bytes into a new block, then
// nothing more before the end of the file.
int read_array(input_file *file, const unsigned char *raw, const file_header &header, bool swap,
               unsigned char **array) {
  const auto n = static_cast<std::size_t>(header.bytes);
  auto *out = static_cast<unsigned char *>(std::malloc(n));
  if (out == nullptr) return BLOOM_E_NOMEM;
  tarnwick_advise_huge_pages(out, n);
  std::size_t got = 0;
  int result = tarnwick_read_up_to(file, out, n, &got);
  unsigned char extra = 0;
  std::size_t more = 0;
  if (result == BLOOM_OK && got != n) result = BLOOM_E_CORRUPT;
  // Asks for one byte beyond the array. This is how trailing data is noticed in a pipe, whose
  // length is not known beforehand, or in a file that grew after it was opened.
  if (result == BLOOM_OK) result = tarnwick_read_up_to(file, &extra, 1, &more);
  if (result == BLOOM_OK && more != 0) result = BLOOM_E_CORRUPT;
  // The block serves as both source and destination, so converting needs no second buffer. raw
  // must be the header bytes as read, because they are part of the sum.
  if (result == BLOOM_OK && tarnwick_copy_from_file(raw, out, out, n, swap) != header.checksum) {
    result = BLOOM_E_CORRUPT;
  }
  if (result != BLOOM_OK) {
    // After a failed read errno still holds the cause, which free() may overwrite.
    const int saved = errno;
    std::free(out);
    errno = saved;
    return result;
  }
  *array = out;
  return BLOOM_OK;
}

}  // namespace

int tarnwick_read_file(const char *path, unsigned layout, admit_header admit, void *context,
                       bool swap, file_header *header, unsigned char **array) {
  input_file file{};
  if (tarnwick_open_input(path, &file) != BLOOM_OK) return BLOOM_E_IO;
  unsigned char raw[header_size];
  std::size_t got = 0;
  int result = tarnwick_read_up_to(&file, raw, sizeof raw, &got);
  // A short read is not an error by itself; got is passed on so that the decoder can tell a
  // truncated file from a foreign one.
  if (result == BLOOM_OK) result = tarnwick_decode_header(raw, got, layout, header);
  if (result == BLOOM_OK) result = admit(*header, context);
  // A regular file's length is known before anything is allocated; other
  // files (pipes, devices) are bounded by the array read below.
  if (result == BLOOM_OK && file.regular && !exact_length(*header, file.size)) {
    result = BLOOM_E_CORRUPT;
  }
  if (result == BLOOM_OK) result = read_array(&file, raw, *header, swap, array);
  // Reached on success and failure alike once the file is open, and it preserves errno for the
  // caller.
  tarnwick_close_input(&file);
  return result;
}

// header is taken by value, so filling in the checksum does not touch the caller's copy. The
// header is encoded once for hashing, and then its checksum bytes are patched.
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
  // Keeps the errno of a failed write across free(). Without a swap, converted is null and freeing
  // it does nothing.
  const int saved = errno;
  std::free(converted);
  errno = saved;
  return result;
}

// Returns the layout number, or a negated BLOOM_E_ code, for a buffer whose header, length and
// checksum agree. No admit callback runs, so a positive result does not promise that the layout's
// own loader will accept the fields.
int tarnwick_layout_of_buffer(const void *buffer, std::size_t size) {
  const auto *data = static_cast<const unsigned char *>(buffer);
  file_header header{};
  const int result = tarnwick_decode_header(data, size, 0, &header);
  if (result != BLOOM_OK) return -result;
  // Must come before the checksum, which reads header.bytes bytes from the buffer.
  if (!exact_length(header, size)) return -BLOOM_E_CORRUPT;
  if (tarnwick_checksum_of(data, data + header_size, static_cast<std::size_t>(header.bytes)) !=
      header.checksum) {
    return -BLOOM_E_CORRUPT;
  }
  return static_cast<int>(header.layout);
}

}  // namespace tarnwick::detail

// ---- layout 1: struct bloom ------------------------------------------------

namespace {

using tarnwick::detail::file_header;

// The order of the fields is part of the file format, and admit_blocked() relies on it: fields[0]
// is the bucket size used to repeat the sizing. The checksum stays 0 until the array has been
// hashed.
file_header header_of(const bloom &b) {
  file_header header{};
  header.layout = tarnwick::detail::layout_blocked;
  header.bytes = static_cast<std::uint64_t>(b.bytes);
  header.entries = static_cast<std::uint64_t>(b.entries);
  header.error = b.error;
  header.fields[0] = b.bucket_bytes;
  header.fields[1] = static_cast<std::uint32_t>(b.bits);
  header.fields[2] = static_cast<std::uint32_t>(b.hash_functions);
  header.fields[3] = b.buckets;
  return header;
}

// The stored sizing must be the one bloom_init_size() gives for the stored
// request, field for field: a loaded filter is then indistinguishable from a
// freshly initialised one, and no field the probes rely on (buckets, the
// bucket's shift and mask, the array length) can disagree with the others.
// A bucket size of 0 would ask for the default; files always hold the size.
int admit_blocked(const file_header &header, void *context) {
  // context is the bloom record to be sized; when the header is admitted, it holds everything a
  // loaded filter needs except the array and the ready flag.
  auto *sized = static_cast<bloom *>(context);
  // The range is checked while entries is still 64 bits wide; 2147483648, one above a 32-bit
  // INT_MAX, would not survive the cast to int below.
  if (header.entries < 1 || header.entries > INT_MAX || header.fields[0] == 0) {
    return BLOOM_E_CORRUPT;
  }
  if (!tarnwick::detail::tarnwick_size_filter(sized, static_cast<int>(header.entries), header.error,
                                              header.fields[0])) {
    return BLOOM_E_CORRUPT;
  }
  const file_header expected = header_of(*sized);
  const bool same = expected.bytes == header.bytes &&
                    std::memcmp(expected.fields, header.fields, sizeof header.fields) == 0;
  return same ? BLOOM_OK : BLOOM_E_CORRUPT;
}

// A ready record whose fields were changed after initialisation would write a
// file that no loader accepts; it is refused instead.
bool consistent(const bloom &b) {
  // Repeats the sizing from the record's own request through the loader's check, then compares the
  // members that the header does not carry. The error is compared bit for bit, as the file would
  // store it.
  bloom sized{};
  file_header header = header_of(b);
  return admit_blocked(header, &sized) == BLOOM_OK &&
         std::memcmp(&sized.error, &b.error, sizeof b.error) == 0 &&
         sized.bucket_bytes_exponent == b.bucket_bytes_exponent &&
         sized.bucket_bits_fast_mod_operand == b.bucket_bits_fast_mod_operand;
}

// Publishes a loaded filter. On failure *b is not touched, so it keeps the ready = 0 its caller
// has set. On success ownership of array passes to *b and the old contents are overwritten without
// being freed, so a record that still owns an array must be released before loading into it.
int finish_load(bloom *b, int result, bloom &sized, unsigned char *array) {
  if (result != BLOOM_OK) return result;
  sized.bit_array = array;
  sized.ready = 1;
  *b = sized;
  return BLOOM_OK;
}

}  // namespace

size_t bloom_serialized_size(const bloom *bloom) {
  if (bloom == nullptr || bloom->ready == 0) return 0;
  return tarnwick::detail::header_size + static_cast<std::size_t>(bloom->bytes);
}

int bloom_serialize(const bloom *bloom, void *buffer, size_t size) {
  if (bloom == nullptr) return BLOOM_E_ARGUMENT;
  if (bloom->ready == 0) return BLOOM_E_NOT_READY;
  // The record is checked before its size is used, so the length tested and copied below is one
  // that the sizing confirms.
  if (buffer == nullptr || !consistent(*bloom)) return BLOOM_E_ARGUMENT;
  // A larger buffer is accepted, but only bloom_serialized_size() bytes are written. That count,
  // not the buffer's capacity, must be given to bloom_deserialize(), which demands an exact
  // length.
  if (size < bloom_serialized_size(bloom)) return BLOOM_E_SIZE;
  auto *out = static_cast<unsigned char *>(buffer);
  file_header header = header_of(*bloom);
  tarnwick::detail::tarnwick_encode_header(header, out);
  const std::uint64_t sum = tarnwick::detail::tarnwick_copy_to_file(
      out, bloom->bit_array, out + tarnwick::detail::header_size,
      static_cast<std::size_t>(bloom->bytes), tarnwick::detail::words_swapped);
  // Replaces the zero that tarnwick_encode_header() stored, now that the array has been hashed.
  tarnwick::detail::put64(out + tarnwick::detail::checksum_offset, sum);
  return BLOOM_OK;
}

int bloom_deserialize(bloom *bloom, const void *buffer, size_t size) {
  if (bloom == nullptr) return BLOOM_E_ARGUMENT;
  // Cleared before anything can fail, so each error after this point leaves the record marked not
  // ready.
  bloom->ready = 0;
  if (buffer == nullptr) return BLOOM_E_ARGUMENT;
  // The keyword struct is needed because the parameter named bloom hides the type. Loading into
  // this local record keeps a half-checked sizing out of the caller's one.
  struct bloom sized {};
  file_header header{};
  unsigned char *array = nullptr;
  const int result = tarnwick::detail::tarnwick_read_buffer(
      buffer, size, tarnwick::detail::layout_blocked, admit_blocked, &sized,
      tarnwick::detail::words_swapped, &header, &array);
  return finish_load(bloom, result, sized, array);
}

int bloom_save(const bloom *bloom, const char *path) {
  if (bloom == nullptr || path == nullptr) return BLOOM_E_ARGUMENT;
  if (bloom->ready == 0) return BLOOM_E_NOT_READY;
  // Refuses an altered record before the path is touched, so an existing file there stays as it
  // is.
  if (!consistent(*bloom)) return BLOOM_E_ARGUMENT;
  return tarnwick::detail::tarnwick_write_file(path, header_of(*bloom), bloom->bit_array,
                                               static_cast<std::size_t>(bloom->bytes),
                                               tarnwick::detail::words_swapped);
}

int bloom_load(bloom *bloom, const char *path) {
  if (bloom == nullptr) return BLOOM_E_ARGUMENT;
  bloom->ready = 0;
  if (path == nullptr) return BLOOM_E_ARGUMENT;
  struct bloom sized {};
  file_header header{};
  unsigned char *array = nullptr;
  // admit_blocked() fills sized while the header is being checked, before the array is allocated;
  // finish_load() then joins the two.
  const int result = tarnwick::detail::tarnwick_read_file(
      path, tarnwick::detail::layout_blocked, admit_blocked, &sized,
      tarnwick::detail::words_swapped, &header, &array);
  return finish_load(bloom, result, sized, array);
}

// Errors come back negated, so that a single int can carry either a layout number or a failure.
int bloom_file_layout(const void *buffer, size_t size) {
  if (buffer == nullptr) return -BLOOM_E_ARGUMENT;
  return tarnwick::detail::tarnwick_layout_of_buffer(buffer, size);
}
