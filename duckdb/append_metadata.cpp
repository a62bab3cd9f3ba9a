// Makes a DuckDB extension file from a shared library: the library's bytes
// followed by the 534-byte footer DuckDB reads before it loads an unsigned
// extension.  The footer is a WebAssembly custom section (so that a Wasm
// build stays a valid module): its id 0, its length 531 as a LEB128 varint,
// the 16-byte name "duckdb_signature", the payload's length 512 as a varint;
// then eight 32-byte NUL-padded text fields, read from the end (field 1 last:
// "4", the mark of an extension; 2 the platform; 3 the C API version; 4 the
// extension's version; 5 the ABI type C_STRUCT; 6 to 8 unused), and 256 bytes
// of signature, all zero for an unsigned extension.
//
//     tarnwick_duckdb_metadata LIBRARY OUT PLATFORM API_VERSION VERSION
//
// OUT is written through a temporary beside it and renamed into place, so a
// failed run leaves no half extension.  Exit status 0, or 1 with a message.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool field(std::vector<char> &out, const std::string &text) {
  if (text.size() > 32) return false;
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), 32 - text.size(), '\0');
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::cerr << "usage: tarnwick_duckdb_metadata LIBRARY OUT PLATFORM API_VERSION VERSION\n";
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in || in.bad() || bytes.empty()) {
    std::cerr << "tarnwick_duckdb_metadata: " << argv[1] << ": cannot read\n";
    return 1;
  }
  const char start[] = {0x00, static_cast<char>(0x93), 0x04, 0x10};
  bytes.insert(bytes.end(), start, start + sizeof start);
  const char name[] = "duckdb_signature";
  bytes.insert(bytes.end(), name, name + 16);
  bytes.push_back(static_cast<char>(0x80));
  bytes.push_back(0x04);
  bool ok = true;
  for (const std::string &text :
       {std::string(), std::string(), std::string(), std::string("C_STRUCT"), std::string(argv[5]),
        std::string(argv[4]), std::string(argv[3]), std::string("4")}) {
    ok = field(bytes, text) && ok;
  }
  if (!ok) {
    std::cerr << "tarnwick_duckdb_metadata: a field is longer than 32 bytes\n";
    return 1;
  }
  bytes.insert(bytes.end(), 256, '\0');

  const std::string out = argv[2];
  const std::string temporary = out + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      std::remove(temporary.c_str());
      std::cerr << "tarnwick_duckdb_metadata: " << temporary << ": cannot write\n";
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), out.c_str()) != 0) {
    std::remove(temporary.c_str());
    std::cerr << "tarnwick_duckdb_metadata: " << out << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}
