// The whole reader: a file's bytes opened through a memory file, then every
// chunk's values and every filter read.  Each read either succeeds or
// refuses with a message; a chunk read twice gives the same values.
#include <sys/mman.h>
#include <tarnwick/parquet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunk.h"
#include "error.h"
#include "file.h"
#include "fuzz_check.h"

namespace pq = tarnwick::parquet;

namespace {

// Sums the values' hashes modulo 2^64, so the result does not depend on their order. A refusal
// clears ok but still returns the sum of what was handed out before it.
uint64_t digest(const pq::File &file, size_t g, size_t c, bool dictionary, bool &ok) {
  uint64_t sum = 0;
  pq::ReadLimits limits;
  limits.max_entries = uint64_t{1} << 20;
  ok = true;
  try {
    pq::read_values(
        file, g, c, dictionary,
        [&](const tarnwick_parquet_values &v) {
          for (size_t i = 0; i < v.count; i++) {
            // Fixed-width values lie back to back: at width 4, value 3 starts at byte 12. At width
            // 0 each value has its own pointer and length.
            sum += v.width > 0
                       ? sbbf_hash(static_cast<const uint8_t *>(v.fixed) + i * v.width, v.width)
                       : sbbf_hash(v.data[i], v.lens[i]);
          }
          return 0;
        },
        limits);
  } catch (const pq::ParquetError &e) {
    FUZZ_REQUIRE(!e.message.empty());
    ok = false;
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memfd_create("fuzz", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  try {
    pq::File file(fd, true, "fuzz.parquet");
    const auto &m = file.metadata();
    // At most 8 by 8, so 64 chunks, are read however many the metadata lists.
    for (size_t g = 0; g < m.row_groups.size() && g < 8; g++) {
      for (size_t c = 0; c < m.columns.size() && c < 8; c++) {
        bool ok1 = false, ok2 = false;
        uint64_t a = digest(file, g, c, false, ok1);
        uint64_t b = digest(file, g, c, false, ok2);
        // Sums must match even when both reads were refused, which covers the values handed out
        // before the refusal.
        FUZZ_REQUIRE(ok1 == ok2 && a == b);
        (void)digest(file, g, c, true, ok1);
        // Caught per chunk, so that one refused filter does not end the loop over the rest.
        try {
          sbbf_free(pq::read_filter(file, g, c));
        } catch (const pq::ParquetError &e) {
          FUZZ_REQUIRE(!e.message.empty());
        }
      }
    }
  } catch (const pq::ParquetError &e) {
    FUZZ_REQUIRE(!e.message.empty());
  }
  return 0;
}
