// unknown-words: prints the words of standard input that are certainly not in
// a word list, one per line, in the order they come.
//
//     unknown-words WORDLIST [ERROR] < text
//
// WORDLIST has one word per line (LF or CR LF endings).  A Bloom filter never forgets a word it was
// given, so every word printed is truly missing from the list; a missing word
// goes unreported with probability about ERROR (0.001 unless given).  The
// filter is sized from the list itself.
//
// That promise holds only for a list read to its end: a list cut short by a
// failed read would make the words it lost look missing.  So the whole list is
// read before the first word is looked up, and any failure to read it ends the
// program before it prints anything.  A failure to read the text ends it too;
// the words printed until then were each looked up in the whole list.
//
// Exit status: 0 on success; 1 when the filter cannot be made or standard
// output cannot be written; 2 on bad arguments, or when the word list or the
// text cannot be read to its end (unreadable, a directory, an I/O error, or
// memory running out), with a message naming the input.
//
// The filter is tarnwick::blocked_filter of <tarnwick/tarnwick.hpp>, the C++
// face of the C API: it owns the filter, releases it on destruction, and
// turns every refusal into a tarnwick::error exception.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick/tarnwick.hpp>

namespace {

// Why no filter of `error` can be made when the constructor refuses it: the
// bits grow with the entries, so if the formula refuses even one entry, the
// rate is too close to 1 for even one bit.  Otherwise no filter within 2^31
// bits reaches the rate for this many entries.
const char *refusal(double error) {
  bloom one{};
  const bool one_fits = bloom_init_size(&one, 1, error, 0) == 0 || one.bytes != 0;
  bloom_free(&one);
  return one_fits ? "it would exceed 256 MiB" : "it would have less than one bit";
}

const char usage[] =
    "usage: unknown-words WORDLIST [ERROR] < text\n"
    "  prints the words of standard input that are certainly not in WORDLIST\n"
    "  WORDLIST  file of words, one per line\n"
    "  ERROR     chance that a missing word goes unreported, above 0 and below 1\n"
    "            (default 0.001)\n";

int usage_error(const std::string &message) {
  std::fprintf(stderr, "unknown-words: %s\n%s", message.c_str(), usage);
  return 2;
}

int input_error(const std::string &input, const char *cause) {
  std::fprintf(stderr, "unknown-words: cannot read %s: %s\n", input.c_str(), cause);
  return 2;
}

// The cause of a failed read, as the stream's last read left it in errno.
int read_errno(int saved) { return saved != 0 ? saved : EIO; }

// Reads `in` to its end into `text`.  Returns 0, or the errno of the read that
// failed (ENOMEM when `text` cannot grow).
int read_all(std::FILE *in, std::string &text) {
  char chunk[65536];
  for (;;) {
    errno = 0;
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, in);
    const int saved = errno;
    try {
      text.append(chunk, got);
    } catch (const std::bad_alloc &) {
      return ENOMEM;
    }
    if (std::ferror(in) != 0) return read_errno(saved);
    if (got < sizeof chunk) return 0;
  }
}

// Calls `each` with every line of `text` without its newline (a last line
// needs none) and without one CR before it, in order: a list saved with CR LF
// endings holds "apple", not "apple\r", which no word of the text (split at
// white space, CR included) could ever match.
template <typename F>
void for_each_line(std::string_view text, F each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// Calls `each` with every word of `in`, split at white space as `std::cin >>
// word` splits, until `each` returns false.  Reads a character at a time, so
// a word is answered as soon as it is complete (text from a pipe is not held
// back).  Returns 0, or the errno of the read that failed (ENOMEM for a word
// too long for memory); a word cut off by the failure is not passed on.
template <typename F>
int for_each_word(std::FILE *in, F each) {
  std::string word;
  for (;;) {
    errno = 0;
    const int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in) != 0) return read_errno(errno);
      break;
    }
    if (std::isspace(c) == 0) {
      try {
        word.push_back(static_cast<char>(c));
      } catch (const std::bad_alloc &) {
        return ENOMEM;
      }
    } else if (!word.empty()) {
      if (!each(std::string_view(word))) return 0;
      word.clear();
    }
  }
  if (!word.empty()) each(std::string_view(word));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(usage, stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
  }
  if (argc < 2 || argc > 3) return usage_error("expected a word list and an optional error rate");

  // The rate is shown as it was written: printed back from a double, 0.9999999
  // could come out as "1".
  const char *error_text = argc == 3 ? argv[2] : "0.001";
  char *end = nullptr;
  const double error = std::strtod(error_text, &end);
  if (end == error_text || *end != '\0' || !(error > 0.0 && error < 1.0)) {
    return usage_error(std::string("ERROR must lie above 0 and below 1, not '") + error_text + "'");
  }

  const std::string list_name = std::string("word list '") + argv[1] + "'";
  std::string list;
  {
    std::FILE *in = std::fopen(argv[1], "r");
    if (in == nullptr) return input_error(list_name, std::strerror(errno));
    const int failed = read_all(in, list);
    std::fclose(in);
    if (failed != 0) return input_error(list_name, std::strerror(failed));
  }

  std::size_t words = 0;
  for_each_line(list, [&](std::string_view) { words++; });
  if (words > static_cast<std::size_t>(INT_MAX)) {
    std::fprintf(stderr, "unknown-words: %s has more than %d words\n", list_name.c_str(), INT_MAX);
    return 1;
  }
  // An empty list still needs a filter of one entry; it then holds nothing.
  const int entries = words == 0 ? 1 : static_cast<int>(words);

  std::optional<tarnwick::blocked_filter> known;
  try {
    known.emplace(entries, error);
  } catch (const tarnwick::error &e) {
    if (e.code() == tarnwick::errc::nomem) {
      std::fprintf(stderr,
                   "unknown-words: not enough memory for a filter of %d words at error %s\n",
                   entries, error_text);
    } else {
      std::fprintf(stderr, "unknown-words: cannot make a filter of %d words at error %s: %s\n",
                   entries, error_text, refusal(error));
    }
    return 1;
  }

  int failed = 0;
  try {
    for_each_line(list, [&](std::string_view word) { known->insert(word); });
    failed = for_each_word(stdin, [&](std::string_view word) {
      if (!known->contains(word)) {
        std::fwrite(word.data(), 1, word.size(), stdout);
        std::putc('\n', stdout);
      }
      return std::ferror(stdout) == 0;  // nothing more can be said once output is lost
    });
  } catch (const tarnwick::error &e) {  // a word longer than INT_MAX bytes
    std::fprintf(stderr, "unknown-words: %s\n", e.what());
    return 2;
  }
  if (failed != 0) return input_error("standard input", std::strerror(failed));

  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "unknown-words: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
