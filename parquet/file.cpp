/*
 * Opens a Parquet file by checking the magic at both ends, locating the footer from the length
 * stored just before the closing magic, and parsing it into a Thrift tree and then the metadata.
 * The constructor does this in order, since each step relies on sizes the previous ones checked.
 * Later reads of the data go through a range check against the footer's offset, then share the
 * constructor's pread loop.
 */
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tarnwick/parquet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.h"

namespace tarnwick::parquet {

namespace {

constexpr uint8_t kMagic[4] = {'P', 'A', 'R', '1'};
constexpr uint8_t kEncryptedMagic[4] = {'P', 'A', 'R', 'E'};
constexpr uint64_t kEndRead = 16 * 1024;

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

File::File(int fd, bool own, std::string name) : fd_(fd), own_(own), name_(std::move(name)) {
  // A constructor that throws never runs its destructor, so both handlers below must close an
  // owned descriptor themselves.
  try {
    struct stat st {};
    if (fstat(fd_, &st) != 0) fail(BLOOM_E_IO, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) {
      // fstat succeeded and so set no errno, yet BLOOM_E_IO promises callers one.
      errno = ESPIPE;
      fail(BLOOM_E_IO, "not a regular file (a Parquet footer is read from the end)");
    }
    size_ = static_cast<uint64_t>(st.st_size);
    // One read of the file's end holds its tail and, for all but the largest
    // footers, the footer itself; with the read of its head, opening costs
    // two reads (one for a small file), which a probe of many files pays
    // once per file.
    std::vector<uint8_t> end(static_cast<size_t>(std::min<uint64_t>(size_, kEndRead)));
    // read() would refuse this range, because footer_offset_ is still 0 here.
    read_any(size_ - end.size(), end.size(), end.data());
    uint8_t head[4] = {};
    if (size_ < 4) fail(BLOOM_E_FORMAT, "not a Parquet file (shorter than its magic number)");
    if (size_ <= end.size()) {
      std::memcpy(head, end.data(), 4);
    } else {
      read_any(0, 4, head);
    }
    if (std::memcmp(head, kEncryptedMagic, 4) == 0) {
      fail(TARNWICK_PARQUET_E_UNSUPPORTED, "encrypted Parquet file (PARE), not read");
    }
    if (std::memcmp(head, kMagic, 4) != 0) fail(BLOOM_E_FORMAT, "not a Parquet file (no PAR1)");
    // Two magics and the length take 12 bytes; this keeps the tail pointer and size_ - 12 below
    // from wrapping.
    if (size_ < 12) fail(BLOOM_E_FORMAT, "Parquet file without a footer (still being written?)");
    const uint8_t *tail = end.data() + end.size() - 8;
    if (std::memcmp(tail + 4, kEncryptedMagic, 4) == 0) {
      fail(TARNWICK_PARQUET_E_UNSUPPORTED, "encrypted Parquet footer (PARE), not read");
    }
    if (std::memcmp(tail + 4, kMagic, 4) != 0) {
      fail(BLOOM_E_FORMAT, "Parquet file without a footer (still being written?)");
    }
    uint64_t length = le32(tail);
    // In a 100-byte file the length may be 1 to 88; 88 puts the footer at offset 4, right after
    // the opening magic.
    if (length == 0 || length > size_ - 12) {
      fail(BLOOM_E_CORRUPT, "footer length " + std::to_string(length) + " does not fit the file");
    }
    footer_offset_ = size_ - 8 - length;
    if (length + 8 <= end.size()) {
      footer_.assign(end.end() - 8 - static_cast<ptrdiff_t>(length), end.end() - 8);
    } else {
      footer_.resize(static_cast<size_t>(length));
      read_any(footer_offset_, length, footer_.data());
    }
    tree_ = std::make_unique<thrift::Tree>(footer_);
    if (tree_->consumed() != footer_.size()) {
      fail(BLOOM_E_CORRUPT, "footer's FileMetaData ends before its length");
    }
    metadata_ = read_metadata(*tree_);
  } catch (ParquetError &e) {
    if (own_) close(fd_);
    e.message = name_ + ": " + e.message;
    throw;
  } catch (...) {
    if (own_) close(fd_);
    throw;
  }
}

File::~File() {
  if (own_) close(fd_);
}

void File::read(uint64_t offset, uint64_t length, uint8_t *out) const {
  // Subtracting instead of adding offset and length avoids overflow: with the footer at 100,
  // offset 90 and length 20 fail as 20 > 10.
  if (offset > footer_offset_ || length > footer_offset_ - offset) {
    fail(BLOOM_E_CORRUPT, "range at " + std::to_string(offset) + " of " + std::to_string(length) +
                              " bytes runs past the data into the footer or beyond the file");
  }
  read_any(offset, length, out);
}

void File::read_any(uint64_t offset, uint64_t length, uint8_t *out) const {
  // pread may return fewer bytes than asked, so the loop advances until all have arrived; a zero
  // length reads nothing.
  while (length > 0) {
    ssize_t n = pread(fd_, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(BLOOM_E_IO, std::string("read failed: ") + std::strerror(errno));
    if (n == 0) {
      // End of file is no error to pread, which leaves errno unset.
      errno = EIO;
      fail(BLOOM_E_IO, "file shorter than when it was opened");
    }
    out += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
}

}  // namespace tarnwick::parquet
