// The probe over hostile files and values: the input is a value's text, a
// NUL, then a file's bytes.  For every column the text either converts or
// is refused with a message; a converted value's answers with statistics
// are never more row groups than the filters' alone, and the answers are
// those of each chunk's own filter.
#include <sys/mman.h>
#include <tarnwick/parquet.h>
#include <tarnwick/parquet_tools.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"

namespace {

void probe_column(const tarnwick_parquet *file, std::size_t column, const char *text,
                  std::size_t length, std::size_t row_groups) {
  std::vector<unsigned char> value(length + 16);
  std::size_t written = 0;
  tarnwick_parquet_error why{};
  if (tarnwick_parquet_encode_text(file, column, text, length, value.data(), value.size(), &written,
                                   &why) != BLOOM_OK) {
    FUZZ_REQUIRE(why.message[0] != '\0');
    return;
  }
  FUZZ_REQUIRE(written <= value.size());
  const void *data = value.data();
  std::vector<unsigned char> all(row_groups), kept(row_groups);
  if (tarnwick_parquet_probe(file, column, &data, &written, 1, TARNWICK_PARQUET_NO_STATISTICS,
                             all.data(), &why) != BLOOM_OK) {
    FUZZ_REQUIRE(why.message[0] != '\0');
    return;
  }
  FUZZ_REQUIRE(tarnwick_parquet_probe(file, column, &data, &written, 1, 0, kept.data(), &why) ==
               BLOOM_OK);
  for (std::size_t r = 0; r < row_groups; r++) {
    FUZZ_REQUIRE(all[r] <= 1 && kept[r] <= all[r]);
    sbbf *filter = nullptr;
    FUZZ_REQUIRE(tarnwick_parquet_chunk_filter(file, r, column, &filter, &why) == BLOOM_OK);
    if (filter != nullptr) FUZZ_REQUIRE(all[r] == sbbf_check(filter, value.data(), written));
    sbbf_free(filter);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  if (nul == nullptr) return 0;
  const auto text_length = static_cast<std::size_t>(nul - data);
  const int fd = memfd_create("fuzz", 0);
  if (fd < 0) return 0;
  const std::size_t rest = size - text_length - 1;
  if (write(fd, nul + 1, rest) != static_cast<ssize_t>(rest)) {
    close(fd);
    return 0;
  }
  tarnwick_parquet *file = nullptr;
  if (tarnwick_parquet_open_fd(&file, fd, "fuzz.parquet", 0, nullptr) == BLOOM_OK) {
    tarnwick_parquet_file_info f{};
    tarnwick_parquet_file(file, &f);
    for (std::size_t c = 0; c < f.columns && c < 16; c++) {
      probe_column(file, c, reinterpret_cast<const char *>(data), text_length, f.row_groups);
    }
    tarnwick_parquet_close(file);
  }
  close(fd);
  return 0;
}
