// tarnwick parquet: the Bloom filters of Parquet files, from the shell.
//   info FILE...        row groups, columns, encodings, codecs, filters
//   probe -c COLUMN FILE... [-- VALUE...]   which row groups may hold values
//   index -c COL[,COL...] FILE... [-o OUT]  adds filters to the chunks
//   extract -c COLUMN FILE [--row-group N] -o OUT.tw
// Errors are "tarnwick: FILE: reason" lines and status 2.
#include "parquet_commands.h"

#include <tarnwick/parquet.h>
#include <tarnwick/parquet_tools.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "output.h"

namespace tarnwick_cli {
namespace {

// Lets unique_ptr close the reader on any return path. unique_ptr skips its deleter for a null
// pointer, so a failed open closes nothing.
struct FileCloser {
  void operator()(tarnwick_parquet *f) const { tarnwick_parquet_close(f); }
};
using ParquetFile = std::unique_ptr<tarnwick_parquet, FileCloser>;
// Frees a filter received as a raw pointer. A null result, which stands for a chunk without a
// filter, is never passed to sbbf_free by unique_ptr.
struct FilterDeleter {
  void operator()(sbbf *f) const { sbbf_free(f); }
};
using Filter = std::unique_ptr<sbbf, FilterDeleter>;

// The reader's messages name the file already.
void complain(const tarnwick_parquet_error &why) {
  std::fprintf(stderr, "tarnwick: %s\n", why.message);
}
void complain(const std::string &file, const std::string &reason) {
  std::fprintf(stderr, "tarnwick: %s: %s\n", file.c_str(), reason.c_str());
}

// A null result means the open failed, and the callers then take the reason from `why`, so they
// pass a real object and read its message before using it for another call.
ParquetFile open_file(const std::string &path, tarnwick_parquet_error *why) {
  tarnwick_parquet *raw = nullptr;
  if (tarnwick_parquet_open(&raw, path.c_str(), 0, why) != BLOOM_OK) return nullptr;
  return ParquetFile(raw);
}

// Runs work(i) for i in [0, count) on up to `threads` threads.
template <typename Work>
void parallel_for(std::size_t count, unsigned threads, Work work) {
  // The one counter hands out the indexes: next++ is atomic, so no two threads get the same i, and
  // work(i) may fill element i of a shared vector without a lock. A thread ends when the value it
  // draws is count or more.
  std::atomic<std::size_t> next{0};
  auto loop = [&]() {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> pool;
  const auto wanted = static_cast<std::size_t>(std::max(1u, threads));
  // Starts at 1 because the calling thread runs the loop too. With count 3 and 16 threads wanted,
  // two are started and the caller is the third; with count 0 or 1 none is started.
  for (std::size_t i = 1; i < std::min(wanted, count); i++) pool.emplace_back(loop);
  loop();
  // The threads hold references to `next` and `work`, which live in this frame, so they must end
  // before it returns. Callers also rely on the join to read the results without a lock.
  for (std::thread &t : pool) t.join();
}

// hardware_concurrency() may return 0 when the number is not known; the callers need at least one
// thread.
unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// ---- progress ---------------------------------------------------------------
// As `build` shows it: only on a terminal, after a quiet first second, a few
// redraws a second, erased at the end; callers on several threads share it.
class Progress {
 public:
  // `unit` is kept as a pointer, not copied, so it must outlive the object; the callers pass
  // string literals. When standard error is not a terminal the object stays disabled and advance()
  // returns at once.
  Progress(bool wanted, const char *unit, std::uint64_t total_units, std::uint64_t total_bytes)
      : enabled_(wanted && isatty(STDERR_FILENO) == 1),
        unit_(unit),
        total_units_(total_units),
        total_bytes_(total_bytes),
        start_(now()) {}
  // Goes back to the first column and erases to the end of the line, but just when a line was
  // drawn, so a short run leaves no escape codes behind.
  ~Progress() {
    if (shown_) write_stderr("\r\033[K");
  }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void advance(std::uint64_t units, std::uint64_t bytes) {
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // The counts are added before the time check, so a call that draws nothing still shows up in
    // the next line drawn.
    units_ += units;
    bytes_ += bytes;
    const double t = now();
    // Nothing in the first second, then at least 0.2 seconds between lines. The check and the
    // update of last_ happen under the lock, so two threads finishing together do not both draw.
    if (t - start_ < 1.0 || t - last_ < 0.2) return;
    last_ = t;
    char line[160];
    // The minimum keeps the figure at 100 or below, and a total of zero skips the division and
    // gives 0. With 3 of 12 counted the result is 25.
    const double percent = total_bytes_ > 0
                               ? 100.0 * static_cast<double>(std::min(bytes_, total_bytes_)) /
                                     static_cast<double>(total_bytes_)
                               : 0;
    // The carriage return writes over the line before, and the escape code clears what a longer
    // earlier line left to the right of the new text.
    std::snprintf(line, sizeof line, "\rtarnwick: %llu of %llu %s, %.0f%%\033[K",
                  static_cast<unsigned long long>(units_),
                  static_cast<unsigned long long>(total_units_), unit_, percent);
    write_stderr(line);
    shown_ = true;
  }

 private:
  static double now() {
    // The monotonic clock does not jump when the system time is set, so the intervals taken from
    // it stay right.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  static void write_stderr(const char *text) {
    // Best effort: a progress line lost is no error of the command's.
    if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
  }

  bool enabled_;
  const char *unit_;
  std::uint64_t total_units_, total_bytes_;
  std::uint64_t units_ = 0, bytes_ = 0;
  double start_, last_ = 0;
  bool shown_ = false;
  // Guards units_, bytes_, last_ and shown_. The destructor reads shown_ without it, so the
  // threads that call advance() must have ended first; parallel_for joins them before it returns.
  std::mutex mutex_;
};

// ---- JSON and text ------------------------------------------------------------
void json_string(std::string &out, const std::string &text) {
  // Appends the text with its quotes. Bytes of 0x80 and above pass unchanged, so UTF-8 names and
  // values stay UTF-8; what was not valid UTF-8 is not repaired.
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // below 0x20; the unsigned value keeps it out of that branch.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out.append(escaped);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

bool finish_output(Output &output) {
  // A reader that went away counts as success here, so the command keeps the status its own work
  // gave. Output keeps its first error, so a write that failed long before this flush is still
  // reported.
  if (output.flush() || output.broken_pipe()) return true;
  std::fprintf(stderr, "tarnwick: standard output: %s\n", std::strerror(output.error()));
  return false;
}

// ---- info -----------------------------------------------------------------------
std::string logical_name(const tarnwick_parquet_column_info &c) {
  // Indexed by logical_type, 0 to 15. An empty entry is a type with no fixed name: 5 and 10 are
  // built from their parameters below, and the others fall through to the older converted type.
  static const char *const logical[] = {"",     "STRING", "MAP",       "LIST",   "ENUM", "",
                                        "DATE", "TIME",   "TIMESTAMP", "",       "",     "NULL",
                                        "JSON", "BSON",   "UUID",      "FLOAT16"};
  static const char *const units[] = {"", "MILLIS", "MICROS", "NANOS"};
  // The converted type counts for a decimal just when no logical type is set. Precision 10 and
  // scale 2 give DECIMAL(10,2).
  if (c.logical_type == 5 || (c.logical_type == 0 && c.converted_type == 5)) {
    return "DECIMAL(" + std::to_string(c.precision) + "," + std::to_string(c.scale) + ")";
  }
  // The name is put together from sign and width: signed with 16 bits gives INT16, unsigned with 8
  // bits UINT8.
  if (c.logical_type == 10) {
    return std::string(c.logical_signed ? "INT" : "UINT") + std::to_string(c.logical_bit_width);
  }
  // The range test comes first, as the value is used as an index; a type beyond the table falls
  // through to the converted type instead of reading past its end.
  if (c.logical_type > 0 && c.logical_type < 16 && logical[c.logical_type][0] != '\0') {
    std::string name = logical[c.logical_type];
    // Times and timestamps carry a unit: type 8 with unit 2 gives TIMESTAMP(MICROS). A unit
    // outside 1 to 3 leaves the bare name.
    if ((c.logical_type == 7 || c.logical_type == 8) && c.logical_unit > 0 && c.logical_unit < 4) {
      name += std::string("(") + units[c.logical_unit] + ")";
    }
    return name;
  }
  static const char *const converted[] = {"UTF8",
                                          "MAP",
                                          "MAP_KEY_VALUE",
                                          "LIST",
                                          "ENUM",
                                          "DECIMAL",
                                          "DATE",
                                          "TIME_MILLIS",
                                          "TIME_MICROS",
                                          "TIMESTAMP_MILLIS",
                                          "TIMESTAMP_MICROS",
                                          "UINT_8",
                                          "UINT_16",
                                          "UINT_32",
                                          "UINT_64",
                                          "INT_8",
                                          "INT_16",
                                          "INT_32",
                                          "INT_64",
                                          "JSON",
                                          "BSON",
                                          "INTERVAL"};
  // The bound matches the table's 22 entries, 0 to 21. A column with neither annotation gives an
  // empty string, which the text form leaves out and the JSON form turns into null.
  if (c.converted_type >= 0 && c.converted_type < 22) return converted[c.converted_type];
  return "";
}

// What both output forms need of one column chunk. The filter's figures are copied here, so the
// filter itself can be freed before anything is printed; they mean something just when has_filter
// is set.
struct ChunkFacts {
  tarnwick_parquet_chunk_info chunk{};
  bool has_filter = false;
  std::size_t filter_bytes = 0;
  std::uint32_t blocks = 0;
  double estimated_values = 0;
  double fill_rate = 0;
};

void describe_text(std::string &out, const std::string &path, const tarnwick_parquet *file,
                   const std::vector<std::vector<ChunkFacts>> &facts) {
  // `facts` must come from gather_facts() on this same file: it is indexed by the row group and
  // column counts read here, with no further check.
  tarnwick_parquet_file_info f{};
  tarnwick_parquet_file(file, &f);
  char line[512];
  std::snprintf(line, sizeof line, "%s: %lld rows, %zu row groups, %zu columns, %llu bytes%s%s\n",
                path.c_str(), static_cast<long long>(f.num_rows), f.row_groups, f.columns,
                static_cast<unsigned long long>(f.file_size), f.created_by ? ", by " : "",
                f.created_by ? f.created_by : "");
  out.append(line);
  for (std::size_t r = 0; r < f.row_groups; r++) {
    tarnwick_parquet_row_group_info g{};
    tarnwick_parquet_row_group(file, r, &g);
    std::snprintf(line, sizeof line, "  row group %zu: %lld rows, %lld bytes\n", r,
                  static_cast<long long>(g.num_rows), static_cast<long long>(g.total_byte_size));
    out.append(line);
    for (std::size_t c = 0; c < f.columns; c++) {
      tarnwick_parquet_column_info info{};
      tarnwick_parquet_column(file, c, &info);
      const ChunkFacts &k = facts[r][c];
      std::string encodings;
      // Reads at most 16 entries of the encodings, whatever encoding_count says; describe_json
      // keeps to the same limit.
      for (std::size_t e = 0; e < std::min<std::size_t>(k.chunk.encoding_count, 16); e++) {
        if (e > 0) encodings.push_back(',');
        encodings.append(tarnwick_parquet_encoding_name(k.chunk.encodings[e]));
      }
      const std::string logical = logical_name(info);
      std::snprintf(line, sizeof line, "    %s: %s%s%s, %s, %s", info.path,
                    tarnwick_parquet_type_name(info.physical_type), logical.empty() ? "" : " ",
                    logical.c_str(), encodings.c_str(), tarnwick_parquet_codec_name(k.chunk.codec));
      out.append(line);
      // The dictionary page lies directly before the first data page, so its size is the distance
      // between the two offsets: a dictionary at 4 and data at 1028 give 1024 bytes. A negative
      // offset means the chunk has none recorded.
      if (k.chunk.dictionary && k.chunk.dictionary_page_offset >= 0) {
        std::snprintf(
            line, sizeof line, ", dictionary %lld bytes",
            static_cast<long long>(k.chunk.data_page_offset - k.chunk.dictionary_page_offset));
        out.append(line);
      }
      if (k.has_filter) {
        // The rate is a fraction in ChunkFacts and a percentage here: 0.01 prints as 1%. The JSON
        // form prints the fraction.
        std::snprintf(line, sizeof line, ", filter %zu bytes, %u blocks, ~%.0f values, rate %.3g%%",
                      k.filter_bytes, k.blocks, k.estimated_values, 100 * k.fill_rate);
        out.append(line);
      } else if (info.physical_type != TARNWICK_PARQUET_BOOLEAN) {
        // Not said of boolean columns, because gather_facts() never asks for a filter there and so
        // could not tell.
        out.append(", no filter");
      }
      out.push_back('\n');
    }
  }
}

void describe_json(std::string &out, const std::string &path, const tarnwick_parquet *file,
                   const std::vector<std::vector<ChunkFacts>> &facts) {
  tarnwick_parquet_file_info f{};
  tarnwick_parquet_file(file, &f);
  // Formats the numbers, while json_string() appends straight to `out`. What the stream holds must
  // therefore be moved to `out` before the next string is added, or the pieces would come out in
  // the wrong order.
  std::ostringstream s;
  s.precision(6);
  out.append("{\"file\": ");
  json_string(out, path);
  s << ", \"bytes\": " << f.file_size << ", \"rows\": " << f.num_rows << ", \"created_by\": ";
  out.append(s.str());
  // Empties the stream after its text was copied; otherwise the next copy would repeat it.
  s.str("");
  if (f.created_by != nullptr) {
    json_string(out, f.created_by);
  } else {
    out.append("null");
  }
  out.append(", \"row_groups\": [");
  for (std::size_t r = 0; r < f.row_groups; r++) {
    tarnwick_parquet_row_group_info g{};
    tarnwick_parquet_row_group(file, r, &g);
    s << (r > 0 ? ", " : "") << "{\"rows\": " << g.num_rows << ", \"bytes\": " << g.total_byte_size
      << ", \"columns\": [";
    out.append(s.str());
    s.str("");
    for (std::size_t c = 0; c < f.columns; c++) {
      tarnwick_parquet_column_info info{};
      tarnwick_parquet_column(file, c, &info);
      const ChunkFacts &k = facts[r][c];
      out.append(c > 0 ? ", {\"path\": " : "{\"path\": ");
      json_string(out, info.path);
      out.append(", \"type\": ");
      json_string(out, tarnwick_parquet_type_name(info.physical_type));
      out.append(", \"logical_type\": ");
      const std::string logical = logical_name(info);
      if (logical.empty()) {
        out.append("null");
      } else {
        json_string(out, logical);
      }
      out.append(", \"encodings\": [");
      for (std::size_t e = 0; e < std::min<std::size_t>(k.chunk.encoding_count, 16); e++) {
        if (e > 0) out.append(", ");
        json_string(out, tarnwick_parquet_encoding_name(k.chunk.encodings[e]));
      }
      out.append("], \"codec\": ");
      json_string(out, tarnwick_parquet_codec_name(k.chunk.codec));
      s << ", \"compressed_bytes\": " << k.chunk.total_compressed_size
        << ", \"dictionary_bytes\": ";
      if (k.chunk.dictionary && k.chunk.dictionary_page_offset >= 0) {
        s << k.chunk.data_page_offset - k.chunk.dictionary_page_offset;
      } else {
        s << "null";
      }
      s << ", \"distinct_count\": ";
      // A negative count means the file records none and becomes null, so that it differs from a
      // recorded count of 0.
      if (k.chunk.distinct_count >= 0) {
        s << k.chunk.distinct_count;
      } else {
        s << "null";
      }
      s << ", \"filter\": ";
      if (k.has_filter) {
        // The two closing braces end the filter and the column around it; the null branch has one,
        // as it opens no filter object.
        s << "{\"offset\": " << k.chunk.bloom_filter_offset << ", \"bytes\": " << k.filter_bytes
          << ", \"blocks\": " << k.blocks << ", \"estimated_values\": " << k.estimated_values
          << ", \"fpr\": " << k.fill_rate << "}}";
      } else {
        s << "null}";
      }
      out.append(s.str());
      s.str("");
    }
    out.append("]}");
  }
  // One object a file, ended by a newline, so the output for several files can be read line by
  // line.
  out.append("]}\n");
}

bool gather_facts(const tarnwick_parquet *file, std::vector<std::vector<ChunkFacts>> *facts,
                  tarnwick_parquet_error *why) {
  tarnwick_parquet_file_info f{};
  tarnwick_parquet_file(file, &f);
  // Gives a fresh table of row groups by columns, with has_filter false throughout, so the chunks
  // skipped below need no further marking.
  facts->assign(f.row_groups, std::vector<ChunkFacts>(f.columns));
  for (std::size_t r = 0; r < f.row_groups; r++) {
    for (std::size_t c = 0; c < f.columns; c++) {
      ChunkFacts &k = (*facts)[r][c];
      tarnwick_parquet_chunk(file, r, c, &k.chunk);
      tarnwick_parquet_column_info info{};
      tarnwick_parquet_column(file, c, &info);
      if (info.physical_type == TARNWICK_PARQUET_BOOLEAN) continue;
      sbbf *raw = nullptr;
      // There are three outcomes: a failure ends the gathering and leaves the table partly filled
      // for the caller to drop, success with a null pointer means the chunk has no filter, and
      // success with a filter gives its figures.
      if (tarnwick_parquet_chunk_filter(file, r, c, &raw, why) != BLOOM_OK) return false;
      // Takes ownership at once, so the filter is freed at the end of each round and no more than
      // one is in memory per file.
      const Filter filter(raw);
      if (!filter) continue;
      k.has_filter = true;
      // Called for the size it stores; the pointer to the bits is not needed.
      sbbf_bitset(filter.get(), &k.filter_bytes);
      k.blocks = sbbf_blocks(filter.get());
      k.estimated_values = sbbf_estimate_count(filter.get());
      k.fill_rate = sbbf_estimate_fpr(filter.get());
    }
  }
  return true;
}

int info_command(const std::vector<std::string> &files, bool json) {
  // Every file has its own slot in both vectors, so the threads share no element, and the output
  // follows the order of the arguments, not the order in which the files were finished.
  std::vector<std::string> texts(files.size());
  std::vector<std::string> errors(files.size());
  parallel_for(files.size(), hardware_threads(), [&](std::size_t i) {
    tarnwick_parquet_error why{};
    const ParquetFile file = open_file(files[i], &why);
    std::vector<std::vector<ChunkFacts>> facts;
    if (!file || !gather_facts(file.get(), &facts, &why)) {
      // An empty message marks success in the loop below, and the files that could be read are
      // still printed when another fails.
      errors[i] = why.message;
      return;
    }
    (json ? describe_json : describe_text)(texts[i], files[i], file.get(), facts);
  });
  Output output;
  int status = 0;
  for (std::size_t i = 0; i < files.size(); i++) {
    if (!errors[i].empty()) {
      std::fprintf(stderr, "tarnwick: %s\n", errors[i].c_str());
      status = 2;
      continue;
    }
    output.write(texts[i].data(), texts[i].size());
  }
  // A failed standard output gives 2 even when every file was read; otherwise the status is 2 just
  // when some file had an error.
  return finish_output(output) ? status : 2;
}

// ---- probe ------------------------------------------------------------------------
struct ProbeOptions {
  std::string column;
  bool json = false;
  bool files_only = false;  // -l
  bool count = false;       // --count
  bool quiet = false;       // -q
  bool no_statistics = false;
  unsigned jobs = 0;  // files probed at once; 0: the default
};

// One file's result. A non-empty error means there is nothing to print for it. With 2 values and 3
// row groups may_hold has 6 bytes, and value 1 in row group 2 is at 1 * 3 + 2 = 5.
struct FileAnswers {
  std::string error;
  std::size_t row_groups = 0;
  std::vector<unsigned char> may_hold;  // value-major: [value][row group]
};

FileAnswers probe_file(const std::string &path, const std::vector<std::string> &values,
                       const ProbeOptions &o) {
  // Opens the file, finds the column, converts the values to its type and probes them in one call.
  // The first step that fails puts its reason in a.error and ends the work on this file alone. It
  // runs on several threads at once, so it shares nothing but its constant arguments.
  FileAnswers a;
  tarnwick_parquet_error why{};
  const ParquetFile file = open_file(path, &why);
  if (!file) {
    a.error = why.message;
    return a;
  }
  std::size_t column = 0;
  if (tarnwick_parquet_find_column(file.get(), o.column.c_str(), &column) != BLOOM_OK) {
    a.error = path + ": no column " + o.column;
    return a;
  }
  // A column's type may differ from file to file, so each converts the text.
  std::vector<std::vector<unsigned char>> encoded(values.size());
  std::vector<const void *> data(values.size());
  std::vector<std::size_t> lengths(values.size());
  for (std::size_t i = 0; i < values.size(); i++) {
    // The binary form may be longer than the text: "7" is one character but may become a wide
    // integer, so it gets 17 bytes. lengths[i] receives the length really used.
    encoded[i].resize(values[i].size() + 16);
    if (tarnwick_parquet_encode_text(file.get(), column, values[i].data(), values[i].size(),
                                     encoded[i].data(), encoded[i].size(), &lengths[i],
                                     &why) != BLOOM_OK) {
      a.error = path + ": " + why.message;
      return a;
    }
    // Points into the buffer, which must not be resized from here on; `encoded` has its full size
    // from the start, so the buffers are not moved before the probe.
    data[i] = encoded[i].data();
  }
  tarnwick_parquet_file_info f{};
  tarnwick_parquet_file(file.get(), &f);
  a.row_groups = f.row_groups;
  a.may_hold.resize(values.size() * f.row_groups);
  const unsigned flags = o.no_statistics ? TARNWICK_PARQUET_NO_STATISTICS : 0;
  if (tarnwick_parquet_probe(file.get(), column, data.data(), lengths.data(), values.size(), flags,
                             a.may_hold.data(), &why) != BLOOM_OK) {
    a.error = why.message;
  }
  return a;
}

std::string row_group_list(const FileAnswers &a, std::size_t value, const char *separator) {
  // An empty result means that no row group may hold the value, and print_answers() uses it as
  // that test. The bytes 1, 0, 1 give "0,2".
  std::string list;
  for (std::size_t r = 0; r < a.row_groups; r++) {
    if (a.may_hold[value * a.row_groups + r] == 0) continue;
    if (!list.empty()) list.append(separator);
    list.append(std::to_string(r));
  }
  return list;
}

void print_answers(Output &output, const std::vector<std::string> &files,
                   const std::vector<std::string> &values, const std::vector<FileAnswers> &answers,
                   const ProbeOptions &o) {
  std::string line;
  // These two forms win over --json, and --count wins over -l when both are given.
  if (o.files_only || o.count) {
    for (std::size_t i = 0; i < files.size(); i++) {
      if (!answers[i].error.empty()) continue;
      std::size_t held = 0;
      for (std::size_t v = 0; v < values.size(); v++)
        held += !row_group_list(answers[i], v, ",").empty();
      // With --count a file without a match is listed too, as "name:0"; with -l it is left out.
      // `held` counts values, not row groups: a value found in three of them adds one.
      if (o.count) {
        line = files[i] + ":" + std::to_string(held) + "\n";
      } else if (held > 0) {
        line = files[i] + "\n";
      } else {
        continue;
      }
      output.write(line.data(), line.size());
    }
    return;
  }
  // Values are the outer loop, so the lines for one value stand together, with the files in
  // argument order.
  for (std::size_t v = 0; v < values.size(); v++) {
    for (std::size_t i = 0; i < files.size(); i++) {
      if (!answers[i].error.empty()) continue;
      const std::string groups = row_group_list(answers[i], v, o.json ? ", " : ",");
      // Must be emptied for each pair: in text form a pair without a match sets nothing, and the
      // write below then adds no bytes. JSON prints such a pair with an empty list.
      line.clear();
      if (o.json) {
        line.append("{\"value\": ");
        json_string(line, values[v]);
        line.append(", \"file\": ");
        json_string(line, files[i]);
        line.append(", \"row_groups\": [" + groups + "]}\n");
      } else if (!groups.empty()) {
        line = values[v] + "\t" + files[i] + "\t" + groups + "\n";
      }
      output.write(line.data(), line.size());
    }
  }
}

bool read_values(std::vector<std::string> *values) {
  // Reads to the end of the input before any file is opened, because each file is probed with the
  // full list of values in one call.
  std::string all;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // errno is left as read(2) set it, for the caller's message.
    if (n < 0) return false;
    if (n == 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // A last line without a newline still counts, and a final newline adds no empty value:
    // "a\n\nb\n" gives "a", "" and "b". An empty line in between is a value of its own.
    if (end == std::string::npos) end = all.size();
    values->push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

int probe_command(const std::vector<std::string> &files, std::vector<std::string> values,
                  bool values_given, const ProbeOptions &o) {
  // A bare "--" with nothing after it still counts as given: the list is then empty and standard
  // input is not read.
  if (!values_given && !read_values(&values)) {
    complain("standard input", std::strerror(errno));
    return 2;
  }
  std::vector<FileAnswers> answers(files.size());
  // The number of files serves as both totals, and each file advances both by 1, so the percentage
  // is the share of files finished.
  Progress progress(!o.quiet, "files", files.size(), files.size());
  // Each file costs two small reads for its footer and two for each
  // filter: latency, not work, so more threads than cores pay.
  parallel_for(files.size(), o.jobs > 0 ? o.jobs : std::max(16u, hardware_threads()),
               [&](std::size_t i) {
                 answers[i] = probe_file(files[i], values, o);
                 progress.advance(1, 1);
               });
  bool error = false, held = false;
  for (const FileAnswers &a : answers) {
    if (!a.error.empty()) {
      std::fprintf(stderr, "tarnwick: %s\n", a.error.c_str());
      error = true;
    }
    held = held || std::find(a.may_hold.begin(), a.may_hold.end(), 1) != a.may_hold.end();
  }
  // With -q a match wins over trouble: if one file fails and another may hold a value the status
  // is 0, where the forms with output return 2. Without a match, an error gives 2 and a clean miss
  // 1.
  if (o.quiet) return held ? 0 : error ? 2 : 1;
  Output output;
  print_answers(output, files, values, answers, o);
  if (!finish_output(output)) return 2;
  return error ? 2 : held ? 0 : 1;
}

// ---- index --------------------------------------------------------------------------
struct IndexOptions {
  std::vector<std::string> columns;
  double error = 0.01;
  bool replace = false;
  std::string out;
  bool quiet = false;
  bool verbose = false;
  unsigned jobs = 0;  // threads in all; 0: one a core
};

int index_command(const std::vector<std::string> &files, const IndexOptions &o) {
  // Several inputs would all be written to the same output path, so this is refused before any
  // file is touched.
  if (!o.out.empty() && files.size() != 1) {
    std::fprintf(stderr, "tarnwick: parquet index: -o takes one input file\n");
    return 2;
  }
  std::vector<const char *> columns;
  columns.reserve(o.columns.size());
  // The pointers lead into the strings of o.columns, which stay unchanged and alive until every
  // thread has been joined.
  for (const std::string &c : o.columns) columns.push_back(c.c_str());
  const unsigned threads = o.jobs > 0 ? o.jobs : hardware_threads();
  // Files in parallel; what threads the files leave go to each file's chunks.
  const unsigned per_file =
      std::max(1u, threads / static_cast<unsigned>(std::max<std::size_t>(1, files.size())));
  Progress progress(!o.quiet, "files", files.size(), 0);
  std::vector<std::string> errors(files.size());
  std::vector<tarnwick_parquet_index_result> results(files.size());
  // Files at once times threads per file stays within the total. With 8 threads, 2 files get 4
  // each; 3 files get 2 each, as parallel_for starts no more threads than files; 20 files get 1
  // each, 8 at a time.
  parallel_for(files.size(), threads / per_file, [&](std::size_t i) {
    tarnwick_parquet_index_options options{};
    options.columns = columns.data();
    options.column_count = columns.size();
    options.fpr = o.error;
    options.flags = o.replace ? TARNWICK_PARQUET_REPLACE : 0;
    options.threads = per_file;
    tarnwick_parquet_error why{};
    // A null output path stands for -o not given: the result then replaces the input file.
    if (tarnwick_parquet_index(files[i].c_str(), o.out.empty() ? nullptr : o.out.c_str(), &options,
                               &results[i], &why) != BLOOM_OK) {
      errors[i] = why.message;
    }
    progress.advance(1, 0);
  });
  int status = 0;
  for (std::size_t i = 0; i < files.size(); i++) {
    // Results are read just for files without an error, since a failed call need not have filled
    // them.
    if (!errors[i].empty()) {
      std::fprintf(stderr, "tarnwick: %s\n", errors[i].c_str());
      status = 2;
    } else if (o.verbose) {
      std::fprintf(stderr, "tarnwick: %s: %zu filters added (%llu bytes), %zu chunks kept theirs\n",
                   files[i].c_str(), results[i].filters_added,
                   static_cast<unsigned long long>(results[i].bytes_added),
                   results[i].chunks_skipped);
    }
  }
  return status;
}

// ---- extract --------------------------------------------------------------------------
int extract_command(const std::string &path, const std::string &column_path, long long row_group,
                    double error, const std::string &out) {
  tarnwick_parquet_error why{};
  const ParquetFile file = open_file(path, &why);
  if (!file) {
    complain(why);
    return 2;
  }
  std::size_t column = 0;
  if (tarnwick_parquet_find_column(file.get(), column_path.c_str(), &column) != BLOOM_OK) {
    complain(path, "no column " + column_path);
    return 2;
  }
  // Both ways below leave their filter here: the stored one of a row group, or a new one built
  // from the whole column at the rate `error`. The rate has no effect when a row group is named.
  sbbf *raw = nullptr;
  if (row_group >= 0) {
    tarnwick_parquet_file_info f{};
    tarnwick_parquet_file(file.get(), &f);
    // Checked here so that the message can tell how many row groups there are. The cast to
    // unsigned is sound because this branch has a row group of 0 or more; with 3 of them, 3 is
    // already refused.
    if (static_cast<unsigned long long>(row_group) >= f.row_groups) {
      complain(path, "no row group " + std::to_string(row_group) + " (it has " +
                         std::to_string(f.row_groups) + ")");
      return 2;
    }
    if (tarnwick_parquet_chunk_filter(file.get(), static_cast<std::size_t>(row_group), column, &raw,
                                      &why) != BLOOM_OK) {
      complain(why);
      return 2;
    }
    // The call succeeds with a null pointer when the chunk has no filter. Here that is an error,
    // as there would be nothing to save.
    if (raw == nullptr) {
      complain(path, "row group " + std::to_string(row_group) + " has no filter for " +
                         column_path + " (tarnwick parquet index adds one)");
      return 2;
    }
  } else if (tarnwick_parquet_column_filter(file.get(), column, error, &raw, nullptr, &why) !=
             BLOOM_OK) {
    complain(why);
    return 2;
  }
  // Owned from here on, so the filter is freed whether or not the save succeeds.
  const Filter filter(raw);
  if (sbbf_save(filter.get(), out.c_str()) != BLOOM_OK) {
    complain(out, std::strerror(errno));
    return 2;
  }
  return 0;
}

}  // namespace

// Splits off the values, lets CLI11 parse the rest, and runs the one subcommand named. The result
// is the exit status. argv[0] is taken as a name and not parsed.
int parquet_command(int argc, char **argv) {
  // Values after "--" are values, whatever they look like; CLI11 would take
  // them for more files.
  std::vector<std::string> values;
  bool values_given = false;
  for (int i = 1; i < argc; i++) {
    // The first "--" decides, and a later one is a value like any other: "-- 7 --" gives the
    // values "7" and "--".
    if (std::strcmp(argv[i], "--") != 0) continue;
    values.assign(argv + i + 1, argv + argc);
    values_given = true;
    // Shortens the list CLI11 will see to what stands before "--". The values were copied first,
    // as their end is computed from the old argc.
    argc = i;
    break;
  }
  CLI::App app("The Bloom filters of Parquet files: inspect, probe, add and extract them.",
               "tarnwick parquet");
  app.require_subcommand(1, 1);
  // Shared by all four subcommands, which works because exactly one of them can be given. CLI11
  // keeps references to the variables bound here, so they must live until the parse is over.
  std::vector<std::string> files;
  bool json = false;
  CLI::App *info = app.add_subcommand("info", "Row groups, columns, encodings, codecs and filters");
  info->add_option("FILE", files, "Parquet files")->required();
  info->add_flag("--json", json, "One JSON object a file instead of text");

  ProbeOptions probe_options;
  CLI::App *probe = app.add_subcommand(
      "probe",
      "The row groups that may hold each value (values after --, else one a line on "
      "standard input); status 0 some may, 1 none may, 2 trouble");
  probe->add_option("-c,--column", probe_options.column, "Column path (address.city)")->required();
  probe->add_option("FILE", files, "Parquet files")->required();
  probe->add_flag("--json", probe_options.json, "One JSON object a value and file");
  probe->add_flag("-l,--files-with-matches", probe_options.files_only,
                  "Only the names of files that may hold some value");
  probe->add_flag("--count", probe_options.count, "Per file, how many values it may hold");
  probe->add_flag("-q,--quiet", probe_options.quiet, "No output: the status says");
  probe->add_flag("--no-statistics", probe_options.no_statistics,
                  "Only the Bloom filters rule row groups out, not min/max statistics");
  // The check refuses 0, so a value of 0 in `jobs` can only mean that the option was not given.
  probe
      ->add_option("-j,--jobs", probe_options.jobs,
                   "Files read at once (default: 16 or one a core)")
      ->check(CLI::PositiveNumber);

  IndexOptions index_options;
  CLI::App *index = app.add_subcommand(
      "index", "Add a split-block Bloom filter to each row group of the columns that lacks one");
  // One argument, split at commas, so that the files that follow stay files.
  std::string index_columns;
  index->add_option("-c,--column", index_columns, "Column paths, comma-separated")->required();
  index->add_option("FILE", files, "Parquet files, each replaced atomically")->required();
  index->add_option("-e,--error", index_options.error, "Each filter's false-positive rate")
      ->check(rate)
      ->default_val(0.01);
  index->add_flag("--replace", index_options.replace, "Rebuild the filters chunks already have");
  index->add_option("-o,--output", index_options.out, "Write the result here (one FILE only)");
  index->add_flag("-v,--verbose", index_options.verbose, "Tell what was added to each file");
  index->add_flag("-q,--quiet", index_options.quiet, "No progress line on a terminal");
  index->add_option("-j,--jobs", index_options.jobs, "Threads (default: one a core)")
      ->check(CLI::PositiveNumber);

  std::string column, out;
  // -1 stands for no --row-group. The option's check refuses negative numbers, so it cannot be
  // entered by hand.
  long long row_group = -1;
  double error = 0.01;
  CLI::App *extract = app.add_subcommand(
      "extract", "A row group's filter, or a new one of a whole column, as a tarnwick file");
  extract->add_option("-c,--column", column, "Column path")->required();
  // Exactly one file, which is what lets the last line of this function take files.front().
  extract->add_option("FILE", files, "Parquet file")->required()->expected(1);
  extract->add_option("--row-group", row_group, "Its row group's filter, bitset unchanged")
      ->check(CLI::NonNegativeNumber);
  extract->add_option("-e,--error", error, "Without --row-group: the new filter's rate")
      ->check(rate)
      ->default_val(0.01);
  extract->add_option("-o,--output", out, "tarnwick split-block file to write")->required();

  try {
    // Help requests derive from ParseError in CLI11, so their handlers must come before the
    // general one, which would otherwise report them as errors with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return tell(app, e);
  } catch (const CLI::CallForAllHelp &e) {
    return tell(app, e);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "tarnwick: parquet: %s\nRun 'tarnwick parquet --help' for usage.\n",
                 e.what());
    return 2;
  }
  // There is a first element here, because a parse without a subcommand has already ended in an
  // error.
  const std::string command = app.get_subcommands().front()->get_name();
  // Tests whether "--" was present, not whether values followed, so a bare "--" is refused too.
  if (values_given && command != "probe") {
    std::fprintf(stderr, "tarnwick: parquet %s: takes no values after --\n", command.c_str());
    return 2;
  }
  if (command == "info") return info_command(files, json);
  if (command == "probe") return probe_command(files, values, values_given, probe_options);
  if (command == "index") {
    // Runs while start <= size so that the part after the last comma is taken as well. For
    // "id,city" the commas are found at 2 and, as the end, at 7; start goes 0, 3, 8 and the loop
    // stops with two names. Empty parts are passed on as empty names.
    for (std::size_t start = 0; start <= index_columns.size();) {
      const std::size_t comma = std::min(index_columns.find(',', start), index_columns.size());
      index_options.columns.push_back(index_columns.substr(start, comma - start));
      start = comma + 1;
    }
    return index_command(files, index_options);
  }
  return extract_command(files.front(), column, row_group, error, out);
}

}  // namespace tarnwick_cli
