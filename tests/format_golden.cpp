// Writes the golden filter files of format_golden.h into the directory given
// as the only argument (tests/data), from its elements.txt.  Run once when the
// files were first made; a format change that needs them rewritten is a new
// format version, so running it again should only ever reproduce them.
#include "format_golden.h"

#include <tarnwick/bloom.h>
#include <tarnwick/sbbf_grow.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<std::string> elements = golden_elements(dir);
  for (const GoldenFilter &g : golden_filters) {
    if (static_cast<std::size_t>(g.elements) > elements.size()) {
      std::fprintf(stderr, "%s: elements.txt has too few lines\n", dir.c_str());
      return 1;
    }
    bloom b;
    if (bloom_init_size(&b, g.entries, g.error, g.bucket_bytes) != 0) return 1;
    for (int i = 0; i < g.elements; i++) {
      const std::string &e = elements[static_cast<std::size_t>(i)];
      bloom_add(&b, e.data(), static_cast<int>(e.size()));
    }
    const std::string path = dir + "/" + g.file;
    const int result = bloom_save(&b, path.c_str());
    bloom_free(&b);
    if (result != BLOOM_OK) {
      std::perror(path.c_str());
      return 1;
    }
  }
  for (const GoldenGrowing &g : golden_growing) {
    sbbf_grow *f = nullptr;
    if (sbbf_grow_init(&f, g.initial, g.error, g.growth) != BLOOM_OK) return 1;
    for (int i = 0; i < g.elements; i++) {
      const std::string &e = elements[static_cast<std::size_t>(i)];
      sbbf_grow_add(f, e.data(), e.size());
    }
    const std::string path = dir + "/" + g.file;
    const int result = sbbf_grow_save(f, path.c_str());
    sbbf_grow_free(f);
    if (result != BLOOM_OK) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
