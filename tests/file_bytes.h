// Whole files as bytes, for the tests that write filter files and read them
// back.
#ifndef TARNWICK_TESTS_FILE_BYTES_H
#define TARNWICK_TESTS_FILE_BYTES_H

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// The file's bytes; empty when it cannot be read.
inline Bytes read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

#endif  // TARNWICK_TESTS_FILE_BYTES_H
