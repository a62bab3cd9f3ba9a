// The Parquet footer: the Thrift tree and the FileMetaData read from it.
// Whatever parses must be written back as exactly the bytes it came from,
// and a field set on any struct must read back after a second parse, with
// every other field of the root kept in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "error.h"
#include "fuzz_check.h"
#include "metadata.h"
#include "thrift.h"

namespace th = tarnwick::parquet::thrift;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  try {
    th::Tree t(bytes);
    std::vector<uint8_t> out;
    t.write(t.root(), out);
    FUZZ_REQUIRE(out.size() == t.consumed());
    FUZZ_REQUIRE(std::equal(out.begin(), out.end(), data));
    try {
      (void)tarnwick::parquet::read_metadata(t);
    } catch (const tarnwick::parquet::ParquetError &) {
    }
    std::vector<int> ids;
    for (const auto &f : t.fields(t.root())) ids.push_back(f.id);
    t.set_i64(t.root(), 14, -123456789);
    out.clear();
    t.write(t.root(), out);
    th::Tree u(out);
    const th::Field *f = u.find(u.root(), 14);
    FUZZ_REQUIRE(f != nullptr && f->type == th::kI64 && u.integer(*f) == -123456789);
    std::vector<int> kept;
    for (const auto &g : u.fields(u.root())) {
      if (g.id != 14) kept.push_back(g.id);
    }
    ids.erase(std::remove(ids.begin(), ids.end(), 14), ids.end());
    FUZZ_REQUIRE(kept == ids);
  } catch (const tarnwick::parquet::ParquetError &e) {
    FUZZ_REQUIRE(!e.message.empty());
  }
  return 0;
}
