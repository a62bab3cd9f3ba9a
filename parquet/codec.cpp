/*
 * Turns a compressed page into exactly as many bytes as its caller expects. check_declared_size
 * tests the declared size against the compressed bytes, so it belongs before the output buffer is
 * allocated; decompress then picks one helper per codec, which writes into that buffer. The
 * helpers keep no state between calls and report bad data by throwing through short_page, except
 * lz4_hadoop, which returns false so that decompress can try another framing.
 */
#include "codec.h"

#include <brotli/decode.h>
#include <lz4.h>
#include <snappy-c.h>
#include <tarnwick/parquet.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <cstring>
#include <string>

#include "error.h"
#include "metadata.h"

namespace tarnwick::parquet {

namespace {

[[noreturn]] void short_page(const char *codec) {
  fail(BLOOM_E_CORRUPT, std::string(codec) + " page does not decompress to its declared size");
}

// Snappy data starts with its own uncompressed length, so a mismatch with `out` is found before
// any byte is written. `got` goes in as the capacity and comes back as the count written, hence
// the second comparison.
void snappy(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t length = 0;
  const char *src = reinterpret_cast<const char *>(in.data());
  if (snappy_uncompressed_length(src, in.size(), &length) != SNAPPY_OK || length != out.size()) {
    short_page("SNAPPY");
  }
  size_t got = out.size();
  if (snappy_uncompress(src, in.size(), reinterpret_cast<char *>(out.data()), &got) != SNAPPY_OK ||
      got != out.size()) {
    short_page("SNAPPY");
  }
}

// zlib's inflate with automatic gzip or zlib header detection; several
// gzip members one after another are read as one stream, as some writers
// emit.
void gzip(std::span<const uint8_t> in, std::span<uint8_t> out) {
  z_stream z{};
  // Window bits of 15 accept the largest deflate window; adding 32 turns on the header detection.
  if (inflateInit2(&z, 15 + 32) != Z_OK) fail(BLOOM_E_NOMEM, "out of memory for GZIP");
  z.next_in = const_cast<Bytef *>(in.data());
  size_t in_left = in.size(), out_left = out.size();
  z.next_out = out.data();
  int rc = Z_OK;
  while (true) {
    // zlib counts in uInt while the spans use size_t, so each pass offers at most UINT_MAX bytes
    // per side. What inflate leaves in avail_in and avail_out tells how much it really used.
    auto in_step = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
    auto out_step = static_cast<uInt>(std::min<size_t>(out_left, UINT_MAX));
    z.avail_in = in_step;
    z.avail_out = out_step;
    rc = inflate(&z, Z_NO_FLUSH);
    in_left -= in_step - z.avail_in;
    out_left -= out_step - z.avail_out;
    // A member has ended with input and room left, so another one follows: the reset keeps next_in
    // and next_out where they are. Once the output is full, remaining input is not looked at.
    if (rc == Z_STREAM_END && in_left > 0 && out_left > 0) {
      if (inflateReset(&z) != Z_OK) break;
      continue;
    }
    // A pass that neither reads nor writes would repeat forever, so it ends the loop too.
    if (rc != Z_OK || (in_step == z.avail_in && out_step == z.avail_out)) break;
  }
  inflateEnd(&z);
  // Z_OK and Z_BUF_ERROR only say that inflate stopped for lack of input or room, so the decision
  // is left to out_left: the page is good when its output was filled.
  if ((rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) || out_left != 0) {
    short_page("GZIP");
  }
}

void zstd(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t got = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(got) || got != out.size()) short_page("ZSTD");
}

void lz4_raw(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // LZ4 takes its sizes as int, and a larger size_t would change value in the casts below. A raw
  // block doesn't record its uncompressed length, so the returned count is the only check on it.
  if (in.size() > INT_MAX || out.size() > INT_MAX) short_page("LZ4_RAW");
  int got = LZ4_decompress_safe(reinterpret_cast<const char *>(in.data()),
                                reinterpret_cast<char *>(out.data()), static_cast<int>(in.size()),
                                static_cast<int>(out.size()));
  if (got < 0 || static_cast<size_t>(got) != out.size()) short_page("LZ4_RAW");
}

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Hadoop's framing of LZ4: blocks, each a big-endian uncompressed and
// compressed length and then a raw LZ4 block.  Older writers that called
// raw LZ4 by this codec's number are read by falling back to one raw block.
bool lz4_hadoop(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t ip = 0, op = 0;
  while (ip < in.size()) {
    if (in.size() - ip < 8) return false;
    uint32_t raw = be32(in.data() + ip), packed = be32(in.data() + ip + 4);
    ip += 8;
    if (packed > in.size() - ip || raw > out.size() - op || packed > INT_MAX) return false;
    int got = LZ4_decompress_safe(reinterpret_cast<const char *>(in.data() + ip),
                                  reinterpret_cast<char *>(out.data() + op),
                                  static_cast<int>(packed), static_cast<int>(raw));
    if (got < 0 || static_cast<uint32_t>(got) != raw) return false;
    ip += packed;
    op += raw;
  }
  return op == out.size();
}

void brotli(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // In and out parameter: the room available before the call, the bytes written after it.
  size_t got = out.size();
  if (BrotliDecoderDecompress(in.size(), in.data(), &got, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      got != out.size()) {
    short_page("BROTLI");
  }
}

}  // namespace

void check_declared_size(int codec, std::span<const uint8_t> in, uint64_t declared) {
  // No limit unless the codec sets one. Codecs that decompress does not support pass through here
  // and are refused there.
  uint64_t most = UINT64_MAX;
  switch (codec) {
    case kUncompressed:
      most = in.size();
      if (declared != in.size()) fail(BLOOM_E_CORRUPT, "uncompressed page's two sizes differ");
      break;
    case kSnappy: {
      size_t length = 0;
      if (snappy_uncompressed_length(reinterpret_cast<const char *>(in.data()), in.size(),
                                     &length) != SNAPPY_OK ||
          length != declared) {
        short_page("SNAPPY");
      }
      break;
    }
    case kZstd: {
      // The first frame's own length (pages are one frame; a page of
      // several can only be longer than its first).
      unsigned long long length = ZSTD_getFrameContentSize(in.data(), in.size());
      if (length == ZSTD_CONTENTSIZE_ERROR) short_page("ZSTD");
      if (length != ZSTD_CONTENTSIZE_UNKNOWN && length > declared) short_page("ZSTD");
      break;
    }
    case kLz4Raw:
    case kLz4Hadoop:
      // The 64-bit constant keeps the product from being computed in a narrower type. 100 bytes of
      // LZ4 may declare up to 255 * 100 + 16 = 25516; 10 bytes of gzip, below, up to 1032 * 10 +
      // 64 = 10384.
      most = uint64_t{255} * in.size() + 16;
      break;
    case kGzip:
      most = uint64_t{1032} * in.size() + 64;
      break;
    default:
      break;
  }
  if (declared > most) {
    fail(BLOOM_E_CORRUPT, std::string(tarnwick_parquet_codec_name(codec)) + " page of " +
                              std::to_string(in.size()) + " bytes cannot hold the " +
                              std::to_string(declared) + " it declares");
  }
}

void decompress(int codec, std::span<const uint8_t> in, std::span<uint8_t> out) {
  switch (codec) {
    case kUncompressed:
      if (in.size() != out.size()) {
        fail(BLOOM_E_CORRUPT, "uncompressed page's two sizes differ");
      }
      // An empty span may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
      return;
    case kSnappy:
      return snappy(in, out);
    case kGzip:
      return gzip(in, out);
    case kZstd:
      return zstd(in, out);
    case kLz4Raw:
      return lz4_raw(in, out);
    case kLz4Hadoop:
      if (!lz4_hadoop(in, out)) lz4_raw(in, out);
      return;
    case kBrotli:
      return brotli(in, out);
    default:
      fail(TARNWICK_PARQUET_E_UNSUPPORTED,
           std::string("unsupported codec ") + tarnwick_parquet_codec_name(codec) +
               (codec == kLzo ? "" : " (" + std::to_string(codec) + ")"));
  }
}

}  // namespace tarnwick::parquet
