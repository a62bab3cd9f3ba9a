// End-to-end tests of `tarnwick parquet`: the built tool run on DuckDB's
// files under data/parquet/ (and damaged or indexed copies of them in a
// scratch directory), its output, status and the files it leaves compared
// with what the reader library says of the same files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tarnwick/parquet.h>
#include <tarnwick/sbbf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

const std::string data_dir = TARNWICK_TEST_DATA_DIR "/parquet/";

// `tarnwick args...` with `input` on standard input; `prefix` is shell
// commands run first (ulimit), the tool then being "$TARNWICK".
Outcome run(const std::vector<std::string> &args, const std::string &input = "",
            const std::string &prefix = "") {
  // Input is written in full to a temporary file before the fork, and standard error goes to
  // another one, so standard output is the only pipe to drain. With pipes for all three, a large
  // input or a long message could leave parent and child waiting on each other.
  FILE *in = std::tmpfile();
  FILE *err = std::tmpfile();
  int out_pipe[2];
  if (in == nullptr || err == nullptr || pipe(out_pipe) != 0) return {};
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  // After dup2 the child shares this file's offset, so without the rewind its standard input would
  // start at the end of what was just written.
  std::rewind(in);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(in), STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    std::vector<std::string> full = {TARNWICK_CLI_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    // For the prefix "ulimit -f 16" the script becomes ulimit -f 16 && exec '<binary>' 'parquet'
    // and so on. The exec makes the tool take over the forked pid, so the status collected is the
    // tool's own and not the shell's. Arguments are only wrapped in single quotes, so none may
    // contain one.
    if (!prefix.empty()) {
      std::string script = prefix + " && exec";
      for (const std::string &a : full) script += " '" + a + "'";
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    // The pointers refer into the strings of `full`, which must not be changed or resized from
    // here on. execv needs the closing null pointer.
    std::vector<char *> argv;
    argv.reserve(full.size() + 1);
    for (std::string &a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run and be flushed a second time.
    _exit(127);
  }
  // The reader sees end of file only once no write end is open, so the parent has to drop its copy
  // before the output is collected.
  close(out_pipe[1]);
  Outcome r = collect(pid, out_pipe[0], err);
  std::fclose(in);
  return r;
}

Outcome parquet(std::vector<std::string> args, const std::string &input = "") {
  args.insert(args.begin(), "parquet");
  return run(args, input);
}

// A file that cannot be opened reads as an empty string, so a comparison with known contents fails
// instead of throwing.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A final newline adds no empty element: "0\n1\n" gives two lines, which lets tests compare the
// count with the number of values sent.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Two digits make one byte, so "6b31" becomes "k1". An empty line gives the empty string, which is
// a legitimate column value.
std::string from_hex(const std::string &hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// data/parquet/NAME.values: "= COLUMN ROW_GROUP" lines, each followed by
// that chunk's distinct values as hex of their plain encoding.
std::map<std::pair<std::string, int>, std::vector<std::string>> chunk_values(
    const std::string &name) {
  std::map<std::pair<std::string, int>, std::vector<std::string>> out;
  // Points at the list of the chunk being read. It stays valid while later headers add keys,
  // because std::map never moves its elements on insertion.
  std::vector<std::string> *current = nullptr;
  for (const std::string &line : lines(read_file(data_dir + name))) {
    if (line.rfind("= ", 0) == 0) {
      const std::size_t space = line.rfind(' ');
      // Splitting at the last space lets a column name contain spaces itself. For "= k 2" that
      // space is at index 3, so the name is substr(2, 1) = "k" and the row group is 2.
      current = &out[{line.substr(2, space - 2), std::stoi(line.substr(space + 1))}];
    } else if (current != nullptr) {
      current->push_back(from_hex(line));
    }
  }
  return out;
}

// unique_ptr runs its deleter only on a non-null pointer, so a handle left null by a failed open
// never reaches the close function. The filter deleter below gains the same from this.
struct ParquetCloser {
  void operator()(tarnwick_parquet *f) const { tarnwick_parquet_close(f); }
};
using Parquet = std::unique_ptr<tarnwick_parquet, ParquetCloser>;
struct SbbfDeleter {
  void operator()(sbbf *f) const { sbbf_free(f); }
};
using Filter = std::unique_ptr<sbbf, SbbfDeleter>;

Parquet open_parquet(const std::string &path) {
  tarnwick_parquet *f = nullptr;
  // EXPECT rather than ASSERT, because the ASSERT macros return from the function without a value
  // and so do not compile in one that returns something.
  EXPECT_EQ(tarnwick_parquet_open(&f, path.c_str(), 0, nullptr), BLOOM_OK) << path;
  return Parquet(f);
}

// Copies the bits into a string that outlives the filter. Comparing two such strings checks length
// and content together, zero bytes included.
std::string bitset_of(const sbbf *f) {
  std::size_t bytes = 0;
  const void *bits = sbbf_bitset(f, &bytes);
  return {static_cast<const char *>(bits), bytes};
}

// Gives each test a scratch directory of its own, named after the process and the test, so tests
// run in parallel do not meet. Tests use it both as a place to work and as evidence: listing it
// afterwards shows whether the tool left a stray file.
class ParquetCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarnwick-parquet-cli-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a directory of the same name may remain from a run that ended
    // before TearDown. Its files would spoil the checks on directory contents.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Tests that let the tool rewrite a file in place work on such a copy, so the fixture stays as
  // it is for the other tests.
  std::string copy(const std::string &fixture, const std::string &name) {
    std::string path = (dir_ / name).string();
    fs::copy_file(data_dir + fixture, path, fs::copy_options::overwrite_existing);
    return path;
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

// groups_v1_zstd: 5,000 rows in row groups of 2,048, 2,048 and 904; id is
// the row number (INT32, plain, no filter, min/max statistics); k a string
// of a few dozen values per row group, with DuckDB's filters.
const std::string groups = data_dir + "groups_v1_zstd.parquet";

// The row groups probe lists for each value are exactly those whose filter
// (read back through extract) says yes; with statistics, those within the
// chunk's min/max too.
TEST_F(ParquetCliTest, ProbeListsTheRowGroupsTheFiltersAndStatisticsKeep) {
  // The probes are the values of row groups 0, 1 and 2 in turn, then 300 absent ones. A value
  // found in two row groups is sent twice, and the line count checked below requires an answer for
  // each occurrence.
  const auto values = chunk_values("groups.values");
  std::vector<std::string> probes;
  for (int r = 0; r < 3; r++) {
    for (const std::string &v : values.at({"k", r})) probes.push_back(v);
  }
  for (int i = 0; i < 300; i++) probes.push_back("absent-" + std::to_string(i));
  std::vector<Filter> filters;
  for (int r = 0; r < 3; r++) {
    const std::string out = (dir_ / "k").string() + std::to_string(r) + ".tw";
    ASSERT_EQ(
        parquet({"extract", "-c", "k", groups, "--row-group", std::to_string(r), "-o", out}).status,
        0);
    sbbf *f = nullptr;
    ASSERT_EQ(sbbf_load(&f, out.c_str()), BLOOM_OK);
    filters.emplace_back(f);
  }
  std::string input;
  for (const std::string &p : probes) input += p + "\n";
  // Statistics are switched off so that the filters alone decide, which is what the library calls
  // below reproduce.
  const Outcome r = parquet({"probe", "--json", "--no-statistics", "-c", "k", groups}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), probes.size());
  std::size_t present_missed = 0, absent_kept = 0;
  // Builds the exact JSON line expected, for instance one ending in "row_groups": [0, 2]. Value
  // and path are inserted without escaping, so neither may hold a character that JSON would
  // escape.
  for (std::size_t i = 0; i < probes.size(); i++) {
    std::string groups_listed;
    for (int g = 0; g < 3; g++) {
      if (sbbf_check(filters[static_cast<std::size_t>(g)].get(), probes[i].data(),
                     probes[i].size()) == 1) {
        groups_listed += (groups_listed.empty() ? "" : ", ") + std::to_string(g);
      }
    }
    std::string want = "{\"value\": \"" + probes[i];
    want += "\", \"file\": \"" + groups;
    want += "\", \"row_groups\": [" + groups_listed + "]}";
    EXPECT_EQ(got[i], want);
    // The last 300 probes are the absent ones. A split-block filter has no false negatives, so a
    // present value must keep at least one row group, while an absent one may be kept by a false
    // positive in any of the three filters; fewer than 60 of the 300 are tolerated.
    if (i < probes.size() - 300) present_missed += groups_listed.empty();
    if (i >= probes.size() - 300) absent_kept += !groups_listed.empty();
  }
  EXPECT_EQ(present_missed, 0u);
  EXPECT_LT(absent_kept, 60u);  // 2-block filters of ~50 values each

  // id has no filter: its min/max statistics alone rule row groups out.
  struct Case {
    std::string value;
    std::string listed;  // the row groups, as the text output lists them
    int status;
  };
  // The values sit on the edges of the ranges 0-2047, 2048-4095 and 4096-4999. 2047 and 2048 must
  // fall into neighbouring row groups, and 5000 and the negative values lie outside all three,
  // which gives no output and status 1.
  for (const Case &c : std::vector<Case>{{"0", "0", 0},
                                         {"2047", "0", 0},
                                         {"2048", "1", 0},
                                         {"4999", "2", 0},
                                         {"5000", "", 1},
                                         {"-1", "", 1},
                                         {"-2147483648", "", 1}}) {
    // The "--" ends the options, so "-1" is read as a value.
    const Outcome o = parquet({"probe", "-c", "id", groups, "--", c.value});
    EXPECT_EQ(o.status, c.status) << c.value << o.err;
    EXPECT_EQ(o.out, c.listed.empty() ? "" : c.value + "\t" + groups + "\t" + c.listed + "\n");
    // With neither filter nor statistics nothing can rule a row group out, so even 5000 and -1
    // list all three.
    const Outcome all = parquet({"probe", "--no-statistics", "-c", "id", groups, "--", c.value});
    EXPECT_EQ(all.out, c.value + "\t" + groups + "\t0,1,2\n") << "no filter: every row group";
  }
}

// Every value DuckDB wrote into a chunk is found in that chunk, given as
// text in the column's own form; malformed text is refused naming the form.
TEST_F(ParquetCliTest, ProbeTakesEachTypesTextAndRefusesMalformedValues) {
  const std::string file = data_dir + "types_v1_snappy.parquet";
  const std::string copy_path = copy("types_v1_snappy.parquet", "types.parquet");
  // Filters are added first so that the probes below test something: with statistics off, a chunk
  // without a filter would keep any value, and a wrong conversion would go unnoticed.
  ASSERT_EQ(
      parquet({"index", "-c", "id,small,big,uint,f,d,s,b,day,ts,dec9,dec18,u", copy_path}).status,
      0);
  const auto values = chunk_values("types.values");
  // Folds the bytes from last to first, so the first ends up lowest: 39 30 gives 0x30, then 0x3039
  // = 12345. It serves both the 4-byte and the 8-byte columns.
  const auto le = [](const std::string &b) {
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[i]);
    return v;
  };
  // Four-byte values pass through int32_t to extend the sign. fe ff ff ff becomes -2, where the
  // plain 64-bit value would be 4294967294; the uint column uses `le` directly for that reason.
  const auto sign = [&](const std::string &b) {
    const std::uint64_t v = le(b);
    return b.size() == 4 ? static_cast<std::int64_t>(static_cast<std::int32_t>(v))
                         : static_cast<std::int64_t>(v);
  };
  // Places the point `scale` digits from the right, padding with zeros so that one digit remains
  // before it. With scale 2, -5 gives digits "5", padded to "005", and the text "-0.05". The sign
  // is written separately so that it stays in front of the padding.
  const auto decimal = [&](const std::string &b, int scale) {
    const std::int64_t v = sign(b);
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (digits.size() <= static_cast<std::size_t>(scale))
      digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
    std::string text = v < 0 ? "-" : "";
    text.append(digits, 0, digits.size() - static_cast<std::size_t>(scale));
    text.push_back('.');
    text.append(digits, digits.size() - static_cast<std::size_t>(scale));
    return text;
  };
  const auto date = [&](const std::string &b) {
    // days since 1970-01-01 to YYYY-MM-DD through the C library's calendar
    const time_t seconds = static_cast<time_t>(sign(b)) * 86400;
    tm t{};
    // UTC is essential: in a zone west of it, local time would turn each date into the day before.
    // A day count of -1 gives 1969-12-31.
    gmtime_r(&seconds, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &t);
    return std::string(text);
  };
  const auto hex = [](const std::string &b) {
    std::string out;
    char two[3];
    for (const char c : b) {
      // Without the cast a byte of 0x80 or more would be sign-extended where char is signed, print
      // as eight digits and be cut to "ff" by the three-byte buffer.
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
      out += two;
    }
    return out;
  };
  // Nine significant digits for a float and seventeen for a double are enough to recover the same
  // bits when the text is parsed, and the filter hashes those bits. The memcpy takes the
  // little-endian bytes as they are, so the host must be little-endian too.
  const auto real = [&](const std::string &b) {
    char text[64];
    if (b.size() == 4) {
      float f = 0;
      std::memcpy(&f, b.data(), 4);
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    } else {
      double d = 0;
      std::memcpy(&d, b.data(), 8);
      std::snprintf(text, sizeof text, "%.17g", d);
    }
    return std::string(text);
  };
  // Maps each column to the function that writes its stored bytes as probe text. The scales 2 and
  // 3 must match the columns' own, since a misplaced point would name a different value. The
  // lambdas capture by reference and are used only within this test.
  const std::map<std::string, std::function<std::string(const std::string &)>> text_of = {
      {"id", [&](const std::string &b) { return std::to_string(sign(b)); }},
      {"small", [&](const std::string &b) { return std::to_string(sign(b)); }},
      {"big", [&](const std::string &b) { return std::to_string(sign(b)); }},
      {"uint", [&](const std::string &b) { return std::to_string(le(b)); }},
      {"f", real},
      {"d", real},
      {"s", [](const std::string &b) { return b; }},
      {"day", date},
      {"ts", [&](const std::string &b) { return std::to_string(sign(b)); }},
      {"dec9", [&](const std::string &b) { return decimal(b, 2); }},
      {"dec18", [&](const std::string &b) { return decimal(b, 3); }},
      {"u", hex},
  };
  for (const auto &[column, convert] : text_of) {
    std::string input;
    std::size_t count = 0;
    // at() throws when the fixture has no such chunk, so a missing column fails the test rather
    // than passing with nothing probed.
    for (const std::string &v : values.at({column, 0})) {
      // Standard input carries one value per line, so a value containing a newline would arrive as
      // two.
      if (v.find('\n') != std::string::npos) continue;
      input += convert(v) + "\n";
      count++;
    }
    const Outcome o =
        parquet({"probe", "--count", "--no-statistics", "-c", column, copy_path}, input);
    // Each probed value is present, so the count must equal the number sent. A value converted
    // wrongly would hash to other bits and, barring a false positive, lower the count.
    EXPECT_EQ(o.status, 0) << column << ": " << o.err;
    EXPECT_EQ(o.out, copy_path + ":" + std::to_string(count) + "\n") << column;
  }

  struct Refused {
    std::string column, value, form;
  };
  // Most cases lie just past a limit: 2147483648 is one above the largest INT32, 2021 has no 29
  // February, and 1.234 has one decimal too many. 12345678.9 at scale 2 would be stored as
  // 1234567890, which still fits 32 bits but has ten digits. 1e99 is beyond the largest float.
  for (const Refused &c : std::vector<Refused>{
           {"id", "12x", "32-bit integer"},
           {"id", "2147483648", "32-bit integer"},
           {"uint", "-1", "32-bit integer"},
           {"big", "", "64-bit integer"},
           {"day", "2021-02-29", "DATE"},
           {"day", "2021-1-05", "DATE"},
           {"dec9", "1.234", "DECIMAL of scale 2"},
           {"dec9", "12345678.9", "DECIMAL of scale 2"},
           {"f", "1e99", "FLOAT"},
           {"d", "one", "DOUBLE"},
           {"u", "0011", "FIXED_LEN_BYTE_ARRAY"},
           {"flag", "maybe", "BOOLEAN"},
       }) {
    const Outcome o = parquet({"probe", "-c", c.column, file, "--", c.value});
    EXPECT_EQ(o.status, 2) << c.column << " " << c.value;
    EXPECT_EQ(o.out, "");
    // rfind with position 0 matches only at the very start, so this is a prefix test. The expected
    // form is then looked for separately, leaving the rest of the wording free.
    EXPECT_EQ(
        o.err.rfind("tarnwick: " + file + ": column " + c.column + ": '" + c.value + "' is not", 0),
        0u)
        << o.err;
    EXPECT_NE(o.err.find(c.form), std::string::npos) << o.err;
  }
}

// grep's manners: -l, --count, -q and the status over several files, values
// from the arguments or standard input, an error in one file among others.
TEST_F(ParquetCliTest, ProbeReportsLikeGrepOverManyFiles) {
  const std::string other = data_dir + "types_v1_snappy.parquet";
  const std::string missing = (dir_ / "missing.parquet").string();
  struct Case {
    std::vector<std::string> args;
    std::string input, out;
    int status;
  };
  // Statistics decide these answers, for example 4999 is ruled out of the second file. One match
  // among the values or files is enough for status 0, as with -5 and 5 together, but an error
  // outranks it: with a missing file the match is still printed and the status is 2.
  const std::vector<Case> cases = {
      {{"-l", "-c", "id", groups, other, "--", "1000"}, "", groups + "\n" + other + "\n", 0},
      {{"-l", "-c", "id", groups, other, "--", "4999"}, "", groups + "\n", 0},
      {{"-l", "-c", "id", groups, other}, "4999\n", groups + "\n", 0},
      {{"--count", "-c", "id", groups, other},
       "0\n4999\n6000\n",
       groups + ":2\n" + other + ":1\n",
       0},
      {{"-q", "-c", "id", groups, other, "--", "1"}, "", "", 0},
      {{"-q", "-c", "id", groups, other, "--", "-5"}, "", "", 1},
      {{"-c", "id", groups, "--", "-5", "5"}, "", "5\t" + groups + "\t0\n", 0},
      {{"--json", "-c", "id", groups, "--", "-5"},
       "",
       "{\"value\": \"-5\", \"file\": \"" + groups + "\", \"row_groups\": []}\n",
       1},
      {{"-c", "id", groups, missing, "--", "5"}, "", "5\t" + groups + "\t0\n", 2},
      {{"-c", "nope", groups, "--", "5"}, "", "", 2},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"probe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = parquet(args, c.input);
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    EXPECT_EQ(o.out, c.out) << shown;
    EXPECT_EQ(o.status, c.status) << shown << o.err;
    // Standard error must hold something exactly when the status is 2, so a plain "no match" stays
    // silent.
    EXPECT_EQ(o.err.empty(), c.status != 2) << shown << o.err;
  }
  const Outcome m = parquet({"probe", "-c", "id", missing, "--", "5"});
  EXPECT_EQ(m.err.rfind("tarnwick: " + missing + ": ", 0), 0u) << m.err;
}

// The footer's tail: FileMetaData, its length (4 bytes LE) and "PAR1".
std::string footer_of(const std::string &file) {
  // The last 8 bytes are the length and the magic, so the metadata starts at size - 8 - n: a
  // 12,000-byte file with n = 900 has it at 11,092. The file must be at least that long, and
  // memcpy reads the length in host order, which must be little-endian.
  std::uint32_t n = 0;
  std::memcpy(&n, file.data() + file.size() - 8, 4);
  return file.substr(file.size() - 8 - n, n);
}

// The fixture with a FileMetaData field no reader knows (id 100, binary),
// inserted before the struct's final stop byte.
std::string with_unknown_field(const std::string &file) {
  std::string footer = footer_of(file);
  const std::string body = file.substr(0, file.size() - 8 - footer.size());
  // In Thrift's compact protocol 08 is a header of type binary with the id spelled out, c8 01 is
  // id 100 as a zigzag varint (200 = 72 + 128), and 0d is the length of the 13 characters that
  // follow.
  const std::string field = std::string("\x08\xc8\x01\x0d", 4) + "kept-verbatim";
  footer.insert(footer.size() - 1, field);
  // The footer has grown by 17 bytes, so the stored length must be computed again; with the old
  // one a reader would start in the wrong place.
  const auto n = static_cast<std::uint32_t>(footer.size());
  std::string tail(4, '\0');
  std::memcpy(tail.data(), &n, 4);
  return body + footer + tail + "PAR1";
}

// index: the data bytes unchanged, a filter for each chunk equal to the one
// the library builds from the chunk, placed where the footer says, every
// footer field kept, the mode kept, nothing else left in the directory.
TEST_F(ParquetCliTest, IndexAddsTheLibrarysFiltersAndKeepsEveryOtherByte) {
  const std::string path = (dir_ / "g.parquet").string();
  const std::string original = with_unknown_field(read_file(groups));
  write_file(path, original);
  // A new file under the common umask 022 would get 0644, so 0640 shows whether the mode was
  // really carried over.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // This handle must go on reading the original contents after index has rewritten the path,
  // because the loop below builds and fetches the filters to compare through it.
  const Parquet before = open_parquet(path);
  ASSERT_TRUE(before);
  tarnwick_parquet_file_info info{};
  tarnwick_parquet_file(before.get(), &info);

  const Outcome o = parquet({"index", "-c", "id", "-e", "0.02", path});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_EQ(entries(), std::set<std::string>{"g.parquet"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const std::string indexed = read_file(path);
  ASSERT_GT(indexed.size(), original.size());
  EXPECT_EQ(indexed.substr(0, info.footer_offset), original.substr(0, info.footer_offset));
  const std::string unknown = std::string("\x08\xc8\x01\x0d", 4) + "kept-verbatim";
  EXPECT_NE(footer_of(indexed).find(unknown), std::string::npos) << "an unknown field dropped";

  const Parquet after = open_parquet(path);
  ASSERT_TRUE(after);
  std::size_t id = 0, k = 0;
  ASSERT_EQ(tarnwick_parquet_find_column(after.get(), "id", &id), BLOOM_OK);
  ASSERT_EQ(tarnwick_parquet_find_column(after.get(), "k", &k), BLOOM_OK);
  // Tracks where the next filter region should begin. With lengths L0, L1 and L2, the regions
  // start at the old footer offset, then L0 further, then L0 + L1 further, and the new footer must
  // start after all three.
  std::uint64_t end = info.footer_offset;
  for (std::size_t r = 0; r < info.row_groups; r++) {
    sbbf *want = nullptr, *got = nullptr, *old_k = nullptr, *new_k = nullptr;
    // The rate has to be the 0.02 given to index above, since it sets the filter's size and a
    // different size could not give equal bitsets.
    ASSERT_EQ(
        tarnwick_parquet_chunk_build_filter(before.get(), r, id, 0.02, &want, nullptr, nullptr),
        BLOOM_OK);
    ASSERT_EQ(tarnwick_parquet_chunk_filter(after.get(), r, id, &got, nullptr), BLOOM_OK);
    ASSERT_EQ(tarnwick_parquet_chunk_filter(before.get(), r, k, &old_k, nullptr), BLOOM_OK);
    ASSERT_EQ(tarnwick_parquet_chunk_filter(after.get(), r, k, &new_k, nullptr), BLOOM_OK);
    // The four raw pointers pass to owners here, which free them at the end of each round. `b` may
    // hold null when a chunk has no filter, hence the check before its bits are read.
    const Filter a(want), b(got), c(old_k), d(new_k);
    ASSERT_TRUE(b) << "row group " << r << " has no filter";
    EXPECT_EQ(bitset_of(a.get()), bitset_of(b.get())) << "row group " << r;
    EXPECT_EQ(bitset_of(c.get()), bitset_of(d.get())) << "DuckDB's filter of k kept";
    tarnwick_parquet_chunk_info chunk{};
    tarnwick_parquet_chunk(after.get(), r, id, &chunk);
    // The regions follow one another from the old footer's place.
    EXPECT_EQ(static_cast<std::uint64_t>(chunk.bloom_filter_offset), end) << "row group " << r;
    end += static_cast<std::uint64_t>(chunk.bloom_filter_length);
  }
  tarnwick_parquet_file_info now{};
  tarnwick_parquet_file(after.get(), &now);
  EXPECT_EQ(now.footer_offset, end) << "the footer follows the last filter";

  // Again: every chunk has its filter, so nothing changes; --replace
  // rebuilds them all, DuckDB's too, and the file grows by their regions.
  ASSERT_EQ(parquet({"index", "-c", "id,k", path}).status, 0);
  ASSERT_EQ(parquet({"index", "-c", "k", path}).status, 0);
  EXPECT_EQ(read_file(path), indexed);
  const std::string out = (dir_ / "out.parquet").string();
  const Outcome replaced = parquet({"index", "--replace", "-v", "-c", "id,k", path, "-o", out});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  // Six is two columns times three row groups. The byte count is the growth of the file without
  // its footer. If the new footer is the larger one, the inner subtraction wraps around, but the
  // unsigned sum still comes out right: 300 bytes of file growth with 4 of footer growth gives
  // 296.
  EXPECT_EQ(replaced.err,
            "tarnwick: " + path + ": 6 filters added (" +
                std::to_string(read_file(out).size() - indexed.size() +
                               (footer_of(indexed).size() - footer_of(read_file(out)).size())) +
                " bytes), 0 chunks kept theirs\n");
  EXPECT_EQ(read_file(path), indexed) << "-o leaves its input as it was";
}

// Failures: the original byte-identical and no temporary left, whether the
// disk fills, the file size limit ends the process, or the input is refused.
TEST_F(ParquetCliTest, AFailedIndexLeavesTheFileAsItWasAndNothingBehind) {
  const std::string path = copy("groups_v1_zstd.parquet", "g.parquet");
  const std::string original = read_file(path);
  struct Case {
    std::vector<std::string> args;
    std::string message;  // what the error line says after "tarnwick: "
  };
  // In the second case a valid column comes before the unknown one, so the tool must check the
  // whole list before it writes anything.
  for (const Case &c : std::vector<Case>{
           {{"index", "-c", "nope", path}, path + ": no column nope"},
           {{"index", "-c", "id,nope", path}, path + ": no column nope"},
           {{"index", "-c", "id", path, path, "-o", path},
            "parquet index: -o takes one input file"},
       }) {
    const Outcome o = parquet(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "tarnwick: " + c.message + "\n");
  }
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(entries(), std::set<std::string>{"g.parquet"});

  // A write past RLIMIT_FSIZE raises SIGXFSZ, which ends the tool.
  const Outcome limited = run({"parquet", "index", "-c", "id", path}, "", "ulimit -f 16");
  EXPECT_EQ(limited.status, 128 + SIGXFSZ) << limited.err;
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(entries(), std::set<std::string>{"g.parquet"});
}

TEST_F(ParquetCliTest, IndexIntoAFullFileSystemLeavesTheOriginal) {
  const fs::path mount_point = dir_ / "small";
  fs::create_directories(mount_point);
  // Mounting needs privileges that an ordinary test run lacks, in which case the test is skipped
  // rather than failed.
  if (mount("tarnwick-test", mount_point.c_str(), "tmpfs", 0, "size=24k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
  }
  const std::string path = (mount_point / "g.parquet").string();
  const std::string original = read_file(groups);
  write_file(path, original);  // 12 KB of 24: no room for a second copy
  const Outcome o = parquet({"index", "-c", "id", path});
  // Everything to be checked is read before the unmount, which discards the tmpfs and its files.
  // The checks come after it, and no ASSERT may stand between mount and umount: its early return
  // would leave the mount in place and TearDown would meet a busy directory.
  const std::string after = read_file(path);
  std::set<std::string> left;
  for (const auto &e : fs::directory_iterator(mount_point))
    left.insert(e.path().filename().string());
  umount(mount_point.c_str());
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
  EXPECT_EQ(after, original);
  EXPECT_EQ(left, std::set<std::string>{"g.parquet"});
}

// extract: a row group's filter as a tarnwick file, bitset unchanged; with
// no row group, a new filter of the whole column's values.
TEST_F(ParquetCliTest, ExtractWritesARowGroupsBitsetOrTheWholeColumnsFilter) {
  const Parquet file = open_parquet(groups);
  std::size_t k = 0;
  ASSERT_EQ(tarnwick_parquet_find_column(file.get(), "k", &k), BLOOM_OK);
  const std::string out = (dir_ / "k.tw").string();
  // `raw` serves several calls in turn, and each result is handed to its own Filter before the
  // next call overwrites the pointer.
  sbbf *raw = nullptr;
  ASSERT_EQ(tarnwick_parquet_chunk_filter(file.get(), 1, k, &raw, nullptr), BLOOM_OK);
  const Filter theirs(raw);
  ASSERT_EQ(parquet({"extract", "-c", "k", groups, "--row-group", "1", "-o", out}).status, 0);
  ASSERT_EQ(sbbf_load(&raw, out.c_str()), BLOOM_OK);
  const Filter extracted(raw);
  EXPECT_EQ(bitset_of(extracted.get()), bitset_of(theirs.get()));

  ASSERT_EQ(parquet({"extract", "-c", "k", groups, "-e", "0.001", "-o", out}).status, 0);
  ASSERT_EQ(sbbf_load(&raw, out.c_str()), BLOOM_OK);
  const Filter whole(raw);
  const auto values = chunk_values("groups.values");
  // A value occurring in several row groups must count once, because the size of this set is what
  // the expected filter is dimensioned for below.
  std::set<std::string> distinct;
  for (int r = 0; r < 3; r++) {
    for (const std::string &v : values.at({"k", r})) distinct.insert(v);
  }
  for (const std::string &v : distinct)
    EXPECT_EQ(sbbf_check(whole.get(), v.data(), v.size()), 1) << v;
  sbbf *sized = nullptr;
  ASSERT_EQ(sbbf_init(&sized, distinct.size(), 0.001), BLOOM_OK);
  EXPECT_EQ(sbbf_blocks(whole.get()), sbbf_blocks(sized))
      << "sized for the column's distinct values";
  sbbf_free(sized);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Row groups are numbered from 0, so 3 is the first number outside a file of three. Each failure
  // must also leave the output path uncreated.
  for (const Case &c : std::vector<Case>{
           {{"-c", "id", groups, "--row-group", "0"},
            groups + ": row group 0 has no filter for id"},
           {{"-c", "k", groups, "--row-group", "3"}, groups + ": no row group 3 (it has 3)"},
           {{"-c", "x", groups}, groups + ": no column x"},
       }) {
    std::vector<std::string> args = {"extract"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", (dir_ / "never.tw").string()});
    const Outcome o = parquet(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.rfind("tarnwick: " + c.message, 0), 0u) << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "never.tw"));
  }
}

// A damaged file is status 2 and one "tarnwick: FILE: reason" line, nothing
// on standard output and no crash, for every truncation of its tail and
// every single-byte change of its footer and its filters' headers, and
// forged lengths; a change that leaves a readable file is answered.
TEST_F(ParquetCliTest, DamagedFilesAreRefusedWithAMessage) {
  const std::string original = read_file(groups);
  const std::string footer = footer_of(original);
  const std::size_t footer_at = original.size() - 8 - footer.size();
  std::vector<std::pair<std::string, std::string>> damaged;  // what, bytes
  // Cuts go in steps of 97 bytes through the data and byte by byte over about the last 600, where
  // the footer lies. For a 12,000-byte file the single steps begin at the first cut at or beyond
  // 11,400.
  for (std::size_t n = 0; n < original.size(); n += (n + 600 < original.size() ? 97u : 1u)) {
    damaged.emplace_back("cut to " + std::to_string(n), original.substr(0, n));
  }
  const auto changed = [&](std::size_t at, unsigned char to) {
    std::string bytes = original;
    bytes[at] = static_cast<char>(to);
    return bytes;
  };
  // The range runs to the end of the file, so it also covers the stored length and the magic. Each
  // byte is changed twice, once with all bits flipped and once to its neighbour: 0x15 becomes 0xea
  // and 0x16, and 0xff wraps to 0x00.
  for (std::size_t at = footer_at; at < original.size(); at++) {
    damaged.emplace_back("byte " + std::to_string(at) + " ^ 0xff",
                         changed(at, static_cast<unsigned char>(original[at]) ^ 0xffu));
    damaged.emplace_back("byte " + std::to_string(at) + " + 1",
                         changed(at, static_cast<unsigned char>(original[at] + 1)));
  }
  const Parquet file = open_parquet(groups);
  std::size_t k = 0;
  ASSERT_EQ(tarnwick_parquet_find_column(file.get(), "k", &k), BLOOM_OK);
  for (std::size_t r = 0; r < 3; r++) {
    tarnwick_parquet_chunk_info chunk{};
    tarnwick_parquet_chunk(file.get(), r, k, &chunk);
    const auto header = static_cast<std::size_t>(chunk.bloom_filter_offset);
    // Tries five values in each of the first eight bytes of the three filters of k, 120 variants
    // in all. One of them may equal the byte already there, which simply leaves a readable file.
    for (std::size_t at = header; at < header + 8; at++) {
      for (const unsigned to : {0x00u, 0x15u, 0x7fu, 0x80u, 0xffu}) {
        damaged.emplace_back(
            "filter header byte " + std::to_string(at) + " = " + std::to_string(to),
            changed(at, static_cast<unsigned char>(to)));
      }
    }
  }
  // Besides lengths that are far too small or too large, two lie at the edge: size - 8 makes the
  // footer begin at byte 0, and size - 7 asks for one byte more than the file has before its tail.
  for (const std::uint32_t length :
       {0u, 3u, 0x7fffffffu, 0xffffffffu, static_cast<std::uint32_t>(original.size() - 8),
        static_cast<std::uint32_t>(original.size() - 7)}) {
    std::string bytes = original;
    std::memcpy(bytes.data() + bytes.size() - 8, &length, 4);
    damaged.emplace_back("footer length " + std::to_string(length), bytes);
  }
  const std::string path = (dir_ / "d.parquet").string();
  const std::string out = (dir_ / "out.parquet").string();
  std::size_t refused = 0;
  for (const auto &[what, bytes] : damaged) {
    write_file(path, bytes);
    // A cut file has no footer: refused as it opens, which info shows.
    std::vector<std::vector<std::string>> commands = {{"probe", "-c", "k", path, "--", "k1", "zz"},
                                                      {"info", path}};
    // --replace makes index rebuild the filter of k too, instead of keeping the one it finds, and
    // -o leaves the damaged file in place.
    if (bytes.size() == original.size()) {
      commands.push_back({"index", "-c", "id,k", "--replace", path, "-o", out});
    }
    for (const std::vector<std::string> &args : commands) {
      const Outcome o = parquet(args);
      // A tool ended by a signal or never started reports some other status, such as 127 from the
      // child code above, so this is the crash check. ASSERT stops at the first such case.
      ASSERT_TRUE(o.status == 0 || o.status == 1 || o.status == 2)
          << what << " " << args[0] << " " << o.status;
      if (o.status == 2) {
        refused++;
        EXPECT_EQ(o.out, "") << what;
        EXPECT_EQ(o.err.rfind("tarnwick: " + path + ": ", 0), 0u) << what << ": " << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << what << ": " << o.err;
      } else {
        EXPECT_EQ(o.err, "") << what;
      }
    }
    // Clears the output of this variant so that the next one starts without it; remove does not
    // mind when index wrote nothing.
    fs::remove(out);
  }
  // `refused` counts commands, not files, and a damaged file gets two or three of them, so the
  // bound asks for more than one refusal per file on average.
  EXPECT_GT(refused, damaged.size()) << "most damage is noticed";
}

}  // namespace
