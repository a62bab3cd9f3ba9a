// The tarnwick side of the Parquet comparison (sbbf_parquet_check.mjs): builds
// a split-block filter from a list of values encoded as Parquet hashes them,
// or answers membership of values against a stored bitset.
//
//   sbbf_parquet_helper build TYPE BLOCKS VALUES OUT    writes the bitset to OUT
//   sbbf_parquet_helper check TYPE BITSET VALUES        prints 1 or 0 per value
//   sbbf_parquet_helper bitset FILE                     prints a split-block
//                                                       file's bitset in hex
//
// TYPE is string (the bytes of each line), int32 or int64 (the decimal line as
// a little-endian integer of that width, Parquet's plain encoding).  Exit
// status 0 on success, 2 on any failure, with a message on standard error.
#include <tarnwick/sbbf.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const std::string &message) {
  std::cerr << "sbbf_parquet_helper: " << message << "\n";
  return 2;
}

// Plain encoding: the bytes for strings, little-endian two's complement for
// integers, independent of the host's byte order.
bool encode(const std::string &type, const std::string &line, std::string *out) {
  if (type == "string") {
    *out = line;
    return true;
  }
  if (type != "int32" && type != "int64") return false;
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(line.c_str(), &end, 10);
  if (errno != 0 || end == line.c_str() || *end != '\0') return false;
  const std::size_t width = type == "int32" ? 4 : 8;
  const auto bits = static_cast<std::uint64_t>(value);
  out->clear();
  for (std::size_t i = 0; i < width; i++)
    out->push_back(static_cast<char>((bits >> (8 * i)) & 0xffU));
  return true;
}

bool read_values(const std::string &type, const char *path, std::vector<std::string> *values) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string bytes;
    if (!encode(type, line, &bytes)) return false;
    values->push_back(bytes);
  }
  return in.eof();
}

int build(const std::string &type, const char *blocks_text, const char *values_path,
          const char *out_path) {
  std::vector<std::string> values;
  if (!read_values(type, values_path, &values))
    return fail(std::string("cannot read ") + values_path);
  sbbf *f = nullptr;
  const auto blocks = static_cast<std::uint32_t>(std::strtoul(blocks_text, nullptr, 10));
  if (sbbf_init_blocks(&f, blocks) != BLOOM_OK) return fail("bad block count");
  for (const auto &v : values) sbbf_add(f, v.data(), v.size());
  std::size_t bytes = 0;
  const void *bitset = sbbf_bitset(f, &bytes);
  std::ofstream out(out_path, std::ios::binary);
  out.write(static_cast<const char *>(bitset), static_cast<std::streamsize>(bytes));
  out.close();
  sbbf_free(f);
  return out ? 0 : fail(std::string("cannot write ") + out_path);
}

int check(const std::string &type, const char *bitset_path, const char *values_path) {
  std::ifstream in(bitset_path, std::ios::binary);
  if (!in) return fail(std::string("cannot open ") + bitset_path);
  const std::string bitset((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> values;
  if (in.bad() || !read_values(type, values_path, &values)) return fail("cannot read the input");
  sbbf *f = nullptr;
  if (sbbf_from_bitset(&f, bitset.data(), bitset.size()) != BLOOM_OK) return fail("not a bitset");
  for (const auto &v : values) std::cout << sbbf_check(f, v.data(), v.size()) << "\n";
  sbbf_free(f);
  std::cout.flush();
  return std::cout ? 0 : fail("cannot write the answers");
}

// The bitset of a tarnwick split-block file, so that a filter written by
// another program can be compared with it byte for byte.
int bitset(const char *path) {
  sbbf *f = nullptr;
  if (sbbf_load(&f, path) != BLOOM_OK) return fail(std::string("cannot load ") + path);
  std::size_t bytes = 0;
  const auto *bits = static_cast<const unsigned char *>(sbbf_bitset(f, &bytes));
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < bytes; i++) {
    hex.push_back(digits[bits[i] >> 4]);
    hex.push_back(digits[bits[i] & 15]);
  }
  sbbf_free(f);
  std::cout << hex << "\n";
  std::cout.flush();
  return std::cout ? 0 : fail("cannot write the bitset");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && std::strcmp(argv[1], "build") == 0)
    return build(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 5 && std::strcmp(argv[1], "check") == 0) return check(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "bitset") == 0) return bitset(argv[2]);
  return fail("usage: build TYPE BLOCKS VALUES OUT | check TYPE BITSET VALUES | bitset FILE");
}
