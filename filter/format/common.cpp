// What every layout shares at run time: the texts of the result codes, the
// layout of a serialized filter, and the one loader.  The loader reads a
// file's 64-byte header once, learns the layout from it, and hands the open
// file with those bytes to that layout's reader, so a pipe is read once and a
// regular file is opened once, whatever its layout.
#include <tarnwick/bloom.h>
#include <tarnwick/common.h>
#include <tarnwick/sbbf.h>
#include <tarnwick/sbbf_grow.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "file_io.h"
#include "format.h"
#include "loader.h"

namespace {

namespace detail = tarnwick::detail;

// Loads a filter of whichever layout the data declares into one tarnwick_filter, and frees it
// again. The two file entry points differ in who owns the descriptor and meet in read_any(), while
// tarnwick_deserialize() makes the same choice over memory. Each clears the record first and sets
// its layout field only after the chosen reader succeeds, so a failed load leaves that field zero.
// tarnwick_close() is the counterpart that releases the result.
constexpr unsigned known_flags = TARNWICK_OPEN_TRUST | TARNWICK_OPEN_COPY;

// free() may overwrite errno, and the caller of a failed load should still see the value the
// failing read left.
void free_keeping_errno(void *p) {
  const int saved = errno;
  std::free(p);
  errno = saved;
}

// The blocked layout's record is the caller's in its own API; here the
// loader owns it, so it lives on the heap beside the others.
int read_blocked(tarnwick_filter *out, detail::input_file *file, const unsigned char *raw,
                 std::size_t got) {
  auto *b = static_cast<bloom *>(std::calloc(1, sizeof(bloom)));
  if (b == nullptr) return BLOOM_E_NOMEM;
  const int result = detail::tarnwick_bloom_read_input(b, file, raw, got);
  if (result != BLOOM_OK) {
    free_keeping_errno(b);
    return result;
  }
  // Ownership moves to the record only now, so after a failure `blocked` is still null and
  // tarnwick_close() has nothing to free twice.
  out->blocked = b;
  return BLOOM_OK;
}

int read_any(tarnwick_filter *out, detail::input_file *file, unsigned flags) {
  unsigned char raw[detail::header_size];
  std::size_t got = 0;
  // A short file is no error here: with 10 bytes in it the call succeeds with got == 10, and the
  // decoder judges the length.
  if (detail::tarnwick_read_up_to(file, raw, sizeof raw, &got) != BLOOM_OK) return BLOOM_E_IO;
  detail::file_header header{};
  int result = detail::tarnwick_decode_input(file, raw, got, 0, &header);
  if (result != BLOOM_OK) return result;
  switch (header.layout) {
    case detail::layout_blocked:
      result = read_blocked(out, file, raw, got);
      break;
    case detail::layout_split_block:
      // Only this layout looks at the flags; for the other two, TRUST and COPY are accepted and
      // have no effect.
      result = detail::tarnwick_sbbf_read_input(&out->split_block, file, raw, got,
                                                (flags & TARNWICK_OPEN_TRUST) != 0,
                                                (flags & TARNWICK_OPEN_COPY) != 0);
      break;
    default:
      result = detail::tarnwick_grow_read_input(&out->growing, file, raw, got);
      break;
  }
  if (result == BLOOM_OK) out->layout = static_cast<int>(header.layout);
  return result;
}

}  // namespace

// The texts are string literals, so the caller must not free them.
const char *bloom_strerror(int code) {
  switch (code) {
    case BLOOM_OK:
      return "success";
    case BLOOM_E_ARGUMENT:
      return "invalid argument";
    case BLOOM_E_NOT_READY:
      return "filter not initialized";
    case BLOOM_E_IO:
      return "input/output error";
    case BLOOM_E_FORMAT:
      return "not a tarnwick filter";
    case BLOOM_E_VERSION:
      return "filter format newer than this library";
    case BLOOM_E_CORRUPT:
      return "damaged filter";
    case BLOOM_E_NOMEM:
      return "out of memory";
    case BLOOM_E_SIZE:
      return "buffer too small";
    case BLOOM_E_MISMATCH:
      return "filters of different shape";
    case BLOOM_E_LAYOUT:
      return "a tarnwick filter of another layout";
    default:
      return "unknown tarnwick result code";
  }
}

int bloom_file_layout(const void *buffer, size_t size) {
  // Errors come back negated to keep them apart from layout numbers; negate again before asking
  // bloom_strerror().
  if (buffer == nullptr) return -BLOOM_E_ARGUMENT;
  return detail::tarnwick_layout_of_buffer(buffer, size);
}

// Whatever `out` held is overwritten, not released, so a filter still in it must be closed first.
// This happens before the other arguments are checked, so even a bad path or flag leaves a cleared
// record.
int tarnwick_open(tarnwick_filter *out, const char *path, unsigned flags) {
  if (out == nullptr) return BLOOM_E_ARGUMENT;
  *out = tarnwick_filter{};
  // Any bit outside the known flags is refused rather than ignored.
  if (path == nullptr || (flags & ~known_flags) != 0) return BLOOM_E_ARGUMENT;
  detail::input_file file{};
  if (detail::tarnwick_open_input(path, &file) != BLOOM_OK) return BLOOM_E_IO;
  const int result = read_any(out, &file, flags);
  detail::tarnwick_close_input(&file);
  return result;
}

int tarnwick_open_fd(tarnwick_filter *out, int fd, unsigned flags) {
  if (out == nullptr) return BLOOM_E_ARGUMENT;
  *out = tarnwick_filter{};
  if (fd < 0 || (flags & ~known_flags) != 0) return BLOOM_E_ARGUMENT;
  detail::input_file file{};
  if (detail::tarnwick_input_of_descriptor(fd, &file) != BLOOM_OK) return BLOOM_E_IO;
  // The descriptor stays open on success and failure alike, with its offset moved past whatever
  // was read.
  return read_any(out, &file, flags);
}

int tarnwick_deserialize(tarnwick_filter *out, const void *buffer, size_t size) {
  if (out == nullptr) return BLOOM_E_ARGUMENT;
  *out = tarnwick_filter{};
  if (buffer == nullptr) return BLOOM_E_ARGUMENT;
  detail::file_header header{};
  // This decode only picks the layout; the chosen deserializer is given the whole buffer again,
  // header included.
  int result =
      detail::tarnwick_decode_buffer(static_cast<const unsigned char *>(buffer), size, 0, &header);
  if (result != BLOOM_OK) return result;
  switch (header.layout) {
    case detail::layout_blocked: {
      auto *b = static_cast<bloom *>(std::calloc(1, sizeof(bloom)));
      if (b == nullptr) return BLOOM_E_NOMEM;
      result = bloom_deserialize(b, buffer, size);
      if (result == BLOOM_OK) {
        out->blocked = b;
      } else {
        std::free(b);
      }
      break;
    }
    case detail::layout_split_block:
      result = sbbf_deserialize(&out->split_block, buffer, size);
      break;
    default:
      result = sbbf_grow_deserialize(&out->growing, buffer, size);
      break;
  }
  if (result == BLOOM_OK) out->layout = static_cast<int>(header.layout);
  return result;
}

void tarnwick_close(tarnwick_filter *filter) {
  if (filter == nullptr) return;
  if (filter->blocked != nullptr) {
    // bloom_free() needs the record itself, so the heap block holding it goes second.
    bloom_free(filter->blocked);
    std::free(filter->blocked);
  }
  // Neither call depends on `layout`: both also run on members that were never loaded and are
  // still zero.
  sbbf_free(filter->split_block);
  sbbf_grow_free(filter->growing);
  *filter = tarnwick_filter{};
}
