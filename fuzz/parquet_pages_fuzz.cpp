// The page decoders on their own.  The first byte picks the encoding and
// the physical type, the second a FIXED_LEN_BYTE_ARRAY width, the third how
// many values to ask for (times 16); the rest is the values section.  A
// decoder either hands out exactly the values asked for, each of its
// type's width, or refuses; it never reads outside the section.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode.h"
#include "error.h"
#include "fuzz_check.h"
#include "metadata.h"

namespace pq = tarnwick::parquet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  static const int encodings[] = {pq::kPlain,
                                  pq::kRleDictionary,
                                  pq::kRle,
                                  pq::kDeltaBinaryPacked,
                                  pq::kDeltaLengthByteArray,
                                  pq::kDeltaByteArray,
                                  pq::kByteStreamSplit,
                                  pq::kBitPacked};
  int encoding = encodings[data[0] & 7];
  int type = (data[0] >> 3) & 7;
  int32_t length = data[1] % 20 + 1;
  size_t want = size_t{data[2]} * 16;
  // Copied, so that a read past the section is past an allocation.
  std::vector<uint8_t> section(data + 3, data + size);
  size_t width = pq::value_width(type, length);
  size_t got = 0;
  uint8_t seen = 0;
  pq::Sink sink(width, [&](const tarnwick_parquet_values &v) {
    FUZZ_REQUIRE(v.width == width);
    // Every byte handed out is read, so AddressSanitizer sees one outside
    // the section.
    for (size_t i = 0; i < v.count && width == 0; i++) {
      const auto *p = static_cast<const uint8_t *>(v.data[i]);
      for (size_t j = 0; j < v.lens[i]; j++) seen ^= p[j];
    }
    for (size_t i = 0; i < v.count * width; i++) seen ^= static_cast<const uint8_t *>(v.fixed)[i];
    got += v.count;
    return 0;
  });
  // A dictionary of 64 values of the type (PLAIN: each byte array a 4-byte
  // length of 1 and its byte), for the indices.
  pq::Dictionary dict;
  std::vector<uint8_t> dict_bytes;
  for (size_t i = 0; i < 64; i++) {
    if (width == 0) dict_bytes.insert(dict_bytes.end(), {1, 0, 0, 0});
    dict_bytes.insert(dict_bytes.end(), width == 0 ? 1 : width, static_cast<uint8_t>(i));
  }
  try {
    if (type != pq::kBoolean) pq::read_dictionary(type, length, dict_bytes, 64, dict);
    auto decoder = pq::make_decoder(encoding, type, length, section, &dict);
    decoder->read(want, sink);
    sink.flush();
    FUZZ_REQUIRE(got == want);
    (void)seen;
  } catch (const pq::ParquetError &e) {
    FUZZ_REQUIRE(!e.message.empty());
  }
  return 0;
}
