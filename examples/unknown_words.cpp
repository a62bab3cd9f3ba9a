// unknown-words: prints the words of standard input that are certainly not in
// a word list, one per line, in the order they come.
//
//     unknown-words WORDLIST [ERROR] < text
//
// WORDLIST has one word per line.  A Bloom filter never forgets a word it was
// given, so every word printed is truly missing from the list; a missing word
// goes unreported with probability about ERROR (0.001 unless given).  The
// filter is sized from the list itself.
//
// The BloomFilter class below is a small C++ face for the C API: it owns the
// record, releases it on destruction, and turns a refused initialisation into
// an exception.
#include <tarnwick/bloom.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

class BloomFilter {
 public:
  BloomFilter(int entries, double error) {
    if (bloom_init(&rec_, entries, error) != 0) {
      throw std::invalid_argument("cannot size a Bloom filter for " + std::to_string(entries) +
                                  " elements at error " + std::to_string(error));
    }
  }
  BloomFilter(BloomFilter &&other) noexcept : rec_(other.rec_) { other.rec_.ready = 0; }
  BloomFilter(const BloomFilter &) = delete;
  BloomFilter &operator=(const BloomFilter &) = delete;
  BloomFilter &operator=(BloomFilter &&) = delete;
  ~BloomFilter() { bloom_free(&rec_); }

  // Returns true when the element was possibly present already.
  bool add(std::string_view element) {
    return bloom_add(&rec_, element.data(), length(element)) == 1;
  }

  // False means certainly never added.  bloom_check never writes to the
  // record, so this may be const; concurrent calls are safe while nobody adds.
  bool possibly_contains(std::string_view element) const {
    return bloom_check(const_cast<bloom *>(&rec_), element.data(), length(element)) == 1;
  }

 private:
  static int length(std::string_view element) {
    if (element.size() > static_cast<std::size_t>(INT_MAX)) {
      throw std::length_error("element longer than INT_MAX bytes");
    }
    return static_cast<int>(element.size());
  }

  bloom rec_{};
};

int usage_error(const std::string &message) {
  std::cerr << "unknown-words: " << message << "\nusage: unknown-words WORDLIST [ERROR] < text\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) return usage_error("expected a word list and an optional error rate");

  double error = 0.001;
  if (argc == 3) {
    char *end = nullptr;
    error = std::strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(error > 0.0 && error < 1.0)) {
      return usage_error(std::string("ERROR must lie above 0 and below 1, not '") + argv[2] + "'");
    }
  }

  std::ifstream list(argv[1]);
  if (!list) return usage_error(std::string("cannot open word list '") + argv[1] + "'");
  std::vector<std::string> words;
  for (std::string line; std::getline(list, line);) words.push_back(line);
  if (words.size() > static_cast<std::size_t>(INT_MAX)) return usage_error("word list too long");

  try {
    // An empty list still needs a filter of one entry; it then holds nothing.
    BloomFilter known(words.empty() ? 1 : static_cast<int>(words.size()), error);
    for (const std::string &word : words) known.add(word);

    for (std::string word; std::cin >> word;) {
      if (!known.possibly_contains(word)) std::cout << word << '\n';
    }
  } catch (const std::exception &e) {
    std::cerr << "unknown-words: " << e.what() << '\n';
    return 1;
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "unknown-words: cannot write standard output\n";
    return 1;
  }
  return 0;
}
