// End-to-end tests of the tarnwick program: run the built binary on files in a
// scratch directory and compare its standard output, standard error, exit
// status and the filter files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>
#include <tarnwick/sbbf_grow.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

void exec_tarnwick(std::vector<std::string> args) {
  // Shell scripts below name the binary as "$TARNWICK".
  setenv("TARNWICK", TARNWICK_CLI_BINARY, 1);
  if (args.size() == 3 && args[0] == "/bin/sh") {
    execl("/bin/sh", "sh", "-c", args[2].c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  args.insert(args.begin(), TARNWICK_CLI_BINARY);
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

FILE *file_holding(const std::string &bytes) {
  FILE *f = std::tmpfile();
  if (f == nullptr) return nullptr;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
  std::rewind(f);
  return f;
}

// Runs `tarnwick args...` with `input` as standard input.  Standard output is
// captured, or goes to `out_path` when given (/dev/full; "" closes it);
// standard error goes to an unlinked file so neither stream can block the
// child.
Outcome run(const std::vector<std::string> &args, const std::string &input = "",
            const char *out_path = nullptr) {
  FILE *in = file_holding(input);
  FILE *err = std::tmpfile();
  int out_pipe[2];
  if (in == nullptr || err == nullptr || pipe(out_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(in), STDIN_FILENO);
    if (out_path != nullptr && *out_path == '\0') {
      close(STDOUT_FILENO);
    } else if (out_path != nullptr) {
      const int fd = open(out_path, O_WRONLY);
      dup2(fd, STDOUT_FILENO);
    } else {
      dup2(out_pipe[1], STDOUT_FILENO);
    }
    dup2(fileno(err), STDERR_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    exec_tarnwick(args);
  }
  close(out_pipe[1]);
  Outcome r = collect(pid, out_pipe[0], err);
  std::fclose(in);
  return r;
}

// Runs a shell script (bash where it needs <(...)), tarnwick being
// "$TARNWICK" in it, with standard input empty.
Outcome shell(const std::string &script) { return run({"/bin/sh", "-c", script}); }

// Whether the tool starts under the address-space limits the memory tests
// set (ulimit -v); a sanitizer build reserves terabytes of shadow memory and
// cannot, so those cases are skipped there.
bool memory_limits_work() {
  static const bool work =
      shell("ulimit -v 60000 && exec \"$TARNWICK\" --version > /dev/null").status == 0;
  return work;
}

std::vector<std::string> split(const std::string &text, char terminator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(terminator, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> numbered(const std::string &prefix, int count) {
  std::vector<std::string> records;
  records.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) records.push_back(prefix + std::to_string(i));
  return records;
}

std::string join(const std::vector<std::string> &records, char terminator) {
  std::string text;
  for (const auto &r : records) text += r + terminator;
  return text;
}

// Lines as real lists hold them: paths, package names with versions, words,
// a few with CR LF endings, tabs, bytes that are not UTF-8, one empty line.
std::vector<std::string> real_looking_lines() {
  std::vector<std::string> lines;
  const char *dirs[] = {"/usr/lib/x86_64-linux-gnu/", "/usr/share/doc/", "/etc/", "C:\\Users\\"};
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    switch (i % 6) {
      case 0:
        line = std::string(dirs[i % 4]) + "lib" + std::to_string(i * 31 % 977) + ".so." +
               std::to_string(i);
        break;
      case 1:
        line = "package-" + std::to_string(i) + " (" + std::to_string(i % 7) + ".0-" +
               std::to_string(i % 3) + ")";
        break;
      case 2:
        line = std::string(static_cast<std::size_t>(1 + i % 40), static_cast<char>('a' + i % 26)) +
               std::to_string(i);
        break;
      case 3:
        line = "word" + std::to_string(i) + "\r";
        break;
      case 4:
        line = "col\t" + std::to_string(i) + "\t\xff\xfe";
        break;
      default:
        line = "Grüße " + std::to_string(i);
        break;
    }
    lines.push_back(line);
  }
  lines.emplace_back("");
  return lines;
}

// A strict reader of the flat JSON object `info --json` prints: string keys;
// values that are strings, numbers, true, false or null.  Returns false on
// anything else; values are kept as their text (strings unquoted).
bool parse_flat_json(const std::string &text, std::map<std::string, std::string> &object) {
  std::size_t i = 0;
  auto string_at = [&](std::string &s) {
    if (i >= text.size() || text[i] != '"') return false;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (static_cast<unsigned char>(text[i]) < 0x20) return false;
      if (text[i] == '\\') {
        if (++i >= text.size()) return false;
        if (text[i] == 'u') {
          if (i + 4 >= text.size()) return false;
          s += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
          i += 4;
          continue;
        }
        if (text[i] != '"' && text[i] != '\\') return false;
      }
      s += text[i];
    }
    return i++ < text.size();
  };
  if (text.empty() || text[i++] != '{') return false;
  while (i < text.size()) {
    std::string key;
    std::string value;
    if (!string_at(key) || i >= text.size() || text[i++] != ':') return false;
    if (i < text.size() && text[i] == '"') {
      if (!string_at(value)) return false;
    } else {
      const std::size_t end = text.find_first_of(",}", i);
      if (end == std::string::npos) return false;
      value = text.substr(i, end - i);
      i = end;
      const bool word = value == "true" || value == "false" || value == "null";
      char *stop = nullptr;
      std::strtod(value.c_str(), &stop);
      if (!word &&
          (value.empty() || *stop != '\0' || value.find_first_of(" +") != std::string::npos))
        return false;
    }
    if (!object.emplace(key, value).second || i >= text.size()) return false;
    if (text[i] == '}') return text.substr(i + 1) == "\n";
    if (text[i++] != ',') return false;
  }
  return false;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnwick-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void write_file(const std::string &name, const std::string &bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string read_file(const std::string &name) const {
    std::ifstream f(path(name), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool exists(const std::string &name) const { return access(path(name).c_str(), F_OK) == 0; }
  // Builds NAME from the records, failing the test on any trouble.
  void build(const std::string &name, const std::vector<std::string> &records,
             std::vector<std::string> extra = {}) {
    write_file(name + ".in", join(records, '\n'));
    std::vector<std::string> args{"build", path(name), path(name + ".in")};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
  }

  std::string dir_;
};

// ---------------------------------------------------------------- command line

TEST(CliCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // "" : standard output must be empty
    std::string err_has;  // "" : standard error must be empty
  };
  const Case cases[] = {
      {{"--version"}, 0, TARNWICK_VERSION_STRING "\n", ""},
      {{"--help"}, 0, "merge", ""},
      {{"query", "--help"}, 0, "--invert-match", ""},
      {{"build", "--help"}, 0, "--entries", ""},
      {{"build", "--help"}, 0, "Input files (standard input when none, or -)", ""},
      {{}, 2, "", "tarnwick: "},
      {{"frobnicate"},
       2,
       "",
       "tarnwick: 'frobnicate' is not a command: create, add, build, query, info or merge\n"},
      {{"create", "f.tw"}, 2, "", "--entries"},
      {{"create", "f.tw", "-n", "0"}, 2, "", "from 1 to 9223372036854775807\n"},
      {{"create", "f.tw", "-n", "9223372036854775808"}, 2, "", "from 1 to 9223372036854775807\n"},
      {{"create", "f.tw", "-n", "9.3e18"}, 2, "", "from 1 to 9223372036854775807\n"},
      {{"create", "f.tw", "-n", "ten"}, 2, "", "--entries"},
      {{"create", "f.tw", "-n", "1.5"}, 2, "", "--entries: must be a whole number"},
      {{"create", "f.tw", "-n", "1e30"}, 2, "", "--entries: must be a whole number"},
      {{"create", "f.tw", "-n", "10", "-e", "1"}, 2, "", "--error"},
      {{"create", "f.tw", "-n", "10", "-e", "0"}, 2, "", "--error"},
      {{"create", "f.tw", "-n", "10", "-b", "100"}, 2, "", "--bucket-bytes"},
      {{"create", "f.tw", "-n", "10", "--layout", "bits"}, 2, "", "--layout"},
      {{"create", "f.tw", "-n", "10", "--layout", "sbbf", "-b", "64"}, 2, "", "--bucket-bytes"},
      {{"create", "f.tw", "-n", "10", "--layout", "sbbf", "--exact"}, 2, "", "--exact"},
      {{"build", "f.tw", "-n", "10", "-b", "32768", "--layout", "sbbf"}, 2, "", "--bucket-bytes"},
      {{"create", "f.tw", "-n", "10", "--grow", "-b", "64"}, 2, "", "--bucket-bytes"},
      {{"build", "f.tw", "-n", "10", "--grow", "--exact"}, 2, "", "--exact applies"},
      {{"create", "f.tw", "-n", "10", "--grow", "--layout", "sbbf"}, 2, "", "takes no --layout"},
      {{"query"}, 2, "", "FILE"},
      {{"merge", "out.tw"}, 2, "", "IN"},
      {{"query", "f.tw", "--frob"}, 2, "", "--frob"},
  };
  for (const Case &c : cases) {
    const Outcome r = run(c.args);
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << r.err;
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "") << shown;
    } else if (c.args[0] == "--version") {
      EXPECT_EQ(r.out, c.out_has);
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << shown << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_EQ(r.err.rfind("tarnwick: ", 0), 0U) << shown << r.err;
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << shown << r.err;
    }
  }
}

// ---------------------------------------------------------------- commands

TEST_F(CliTest, CreateWritesAnEmptyFilterOfTheRequestedSizing) {
  const Outcome r =
      run({"create", path("f.tw"), "-n", "5000", "-e", "0.01", "-b", "1024", "--exact"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  bloom expected{};
  ASSERT_EQ(bloom_init_size(&expected, 5000, 0.01, 1024), 0);
  bloom loaded{};
  ASSERT_EQ(bloom_load(&loaded, path("f.tw").c_str()), BLOOM_OK);
  EXPECT_EQ(loaded.bits, expected.bits);
  EXPECT_EQ(loaded.hash_functions, expected.hash_functions);
  EXPECT_EQ(loaded.bucket_bytes, 1024U);
  EXPECT_EQ(bloom_bits_set(&loaded), 0);
  bloom_free(&loaded);

  // Without --exact the sizing is the accurate one, which meets the rate.
  ASSERT_EQ(run({"create", path("a.tw"), "-n", "5000", "-e", "0.01", "-b", "1024"}).status, 0);
  bloom accurate{};
  ASSERT_EQ(bloom_init_accurate(&accurate, 5000, 0.01, 1024), 0);
  ASSERT_EQ(bloom_load(&loaded, path("a.tw").c_str()), BLOOM_OK);
  EXPECT_EQ(loaded.bits, accurate.bits);
  EXPECT_EQ(loaded.entries, accurate.entries);
  bloom_free(&loaded);
  bloom_free(&accurate);
  bloom_free(&expected);
}

TEST_F(CliTest, CreateRefusesARateTheBucketSizeCannotReach) {
  const Outcome r = run({"create", path("f.tw"), "-n", "1000", "-e", "1e-12", "-b", "64"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("tarnwick: " + path("f.tw") + ": ", 0), 0U) << r.err;
  EXPECT_FALSE(exists("f.tw"));
}

TEST_F(CliTest, QuerySelectsEveryAddedRecordAndSplitsTheStreamWithInvert) {
  const std::vector<std::string> lines = real_looking_lines();
  std::vector<std::string> members;
  std::set<std::string> member_set;
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    members.push_back(lines[i]);
    member_set.insert(lines[i]);
  }
  build("m.tw", members, {"-e", "0.001"});
  // Queried in another order than added, every line twice.
  std::vector<std::string> stream(lines.rbegin(), lines.rend());
  stream.insert(stream.end(), lines.begin(), lines.end());
  write_file("stream", join(stream, '\n'));

  const Outcome hit = run({"query", path("m.tw"), path("stream")});
  const Outcome miss = run({"query", "-v", path("m.tw")}, join(stream, '\n'));
  const Outcome count = run({"query", "-c", path("m.tw"), path("stream")});
  ASSERT_EQ(hit.status, 0) << hit.err;
  ASSERT_EQ(miss.status, 0) << miss.err;
  EXPECT_EQ(hit.err + miss.err + count.err, "");

  // Every line lands in exactly one of the two outputs, in the input's order,
  // and every member in the selected one.
  const std::vector<std::string> selected = split(hit.out, '\n');
  const std::vector<std::string> rejected = split(miss.out, '\n');
  std::size_t s = 0;
  std::size_t v = 0;
  std::size_t false_positives = 0;
  for (const std::string &line : stream) {
    if (s < selected.size() && selected[s] == line) {
      ++s;
      if (member_set.count(line) == 0) ++false_positives;
    } else {
      ASSERT_EQ(member_set.count(line), 0U) << "member not selected: " << line;
      ASSERT_LT(v, rejected.size());
      ASSERT_EQ(rejected[v++], line);
    }
  }
  EXPECT_EQ(s, selected.size());
  EXPECT_EQ(v, rejected.size());
  // 3000 absent queries at 0.001: about 3 expected; 30 is far outside chance.
  EXPECT_LT(false_positives, 30U);
  EXPECT_EQ(count.out, std::to_string(selected.size()) + "\n");
  EXPECT_EQ(count.status, 0);
}

TEST_F(CliTest, QueryExitStatusIsOneWhenNothingIsSelected) {
  build("f.tw", {"alpha", "beta"});
  struct Case {
    std::vector<std::string> options;
    std::string input;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{}, "alpha\n", "alpha\n", 0},       {{}, "", "", 1},
      {{"-v"}, "alpha\nbeta\n", "", 1},    {{"-c"}, "", "0\n", 1},
      {{"-c", "-v"}, "alpha\n", "0\n", 1}, {{}, "beta", "beta\n", 0},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"query"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path("f.tw"));
    const Outcome r = run(args, c.input);
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, AddReportsReadAndNewRecordsAndKeepsEarlierOnes) {
  ASSERT_EQ(run({"create", path("f.tw"), "-n", "1000"}).status, 0);
  Outcome r = run({"add", "-v", path("f.tw")}, "one\ntwo\nthree\ntwo\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarnwick: " + path("f.tw") + ": 4 records read, 3 new\n");

  write_file("more", "four\nfive\n");
  r = run({"add", "-v", path("f.tw"), path("more"), "-"}, "one\n");
  EXPECT_EQ(r.err, "tarnwick: " + path("f.tw") + ": 3 records read, 2 new\n");
  r = run({"add", path("f.tw")}, "six\n");
  EXPECT_EQ(r.out + r.err, "");

  r = run({"query", path("f.tw")}, "one\ntwo\nthree\nfour\nfive\nsix\n");
  EXPECT_EQ(r.out, "one\ntwo\nthree\nfour\nfive\nsix\n");
  EXPECT_EQ(run({"query", "-c", path("f.tw")}, "seven\neight\n").out, "0\n");
}

TEST_F(CliTest, AddWithAFailingInputLeavesTheFileAsItWas) {
  build("f.tw", {"kept"});
  const std::string before = read_file("f.tw");
  const Outcome r = run({"add", path("f.tw"), "-", path("no-such-input")}, "new\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tarnwick: " + path("no-such-input") + ": " + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(read_file("f.tw"), before);
}

TEST_F(CliTest, BuildSizesForTheRecordCountOfItsInputs) {
  std::vector<std::string> records = numbered("record ", 20000);
  write_file("a", join(records, '\n'));
  write_file("b", "extra one\nextra two\n");
  const Outcome r =
      run({"build", "--layout", "blocked", "-v", "-e", "0.01", path("f.tw"), path("a"), path("b")});
  ASSERT_EQ(r.status, 0) << r.err;
  // "new" is what the additions answered: a false positive while building
  // counts as present already.
  const std::string head = "tarnwick: " + path("f.tw") + ": 20002 records read, ";
  ASSERT_EQ(r.err.rfind(head, 0), 0U) << r.err;
  const int fresh = std::stoi(r.err.substr(head.size()));
  EXPECT_LE(fresh, 20002);
  EXPECT_GT(fresh, 19900);
  bloom expected{};
  ASSERT_EQ(bloom_init_accurate(&expected, 20002, 0.01, 32768), 0);
  bloom loaded{};
  ASSERT_EQ(bloom_load(&loaded, path("f.tw").c_str()), BLOOM_OK);
  EXPECT_EQ(loaded.entries, expected.entries);
  EXPECT_EQ(loaded.bits, expected.bits);
  bloom_free(&loaded);
  bloom_free(&expected);

  // With -n the count is given and standard input may be read.
  const Outcome n = run({"build", "--layout", "blocked", "-n", "50", path("g.tw")}, "x\ny\n");
  ASSERT_EQ(n.status, 0) << n.err;
  ASSERT_EQ(bloom_init_accurate(&expected, 50, 0.001, 32768), 0);
  ASSERT_EQ(bloom_load(&loaded, path("g.tw").c_str()), BLOOM_OK);
  EXPECT_EQ(loaded.entries, expected.entries);
  bloom_free(&loaded);
  bloom_free(&expected);
  EXPECT_EQ(run({"query", path("g.tw")}, "y\nz\n").out, "y\n");
}

// -j shares a split-block filter's adds out between threads: the files and
// the counts -v reports are those of one thread, for build -n and add, over
// an input long enough to be added in several parallel calls and a
// remainder, into a filter large enough (-n 32 M: 67 MB) for the parallel
// path; the counted build's small filter takes the serial one.  build without -n sizes from a
// randomly keyed sketch, so its file is held against the library's serial adds into a filter of its
// size; its adding pass replays the counted input.  -j 0 is refused.
TEST_F(CliTest, JobsGiveTheFilesAndCountsOfOneThread) {
  std::vector<std::string> records;
  records.reserve(2300000);
  for (int i = 0; i < 2300000; ++i) records.push_back(std::to_string(i % 1700000));
  write_file("big", join(records, '\n'));
  std::string serial[2];  // the file after build, after add, and their -v lines
  std::string serial_err;
  for (const char *jobs : {"1", "3", "16"}) {
    SCOPED_TRACE(jobs);
    const Outcome r =
        run({"build", "-q", "-v", "-j", jobs, "-n", "32000000", path("f.tw"), path("big")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string built = read_file("f.tw");
    const Outcome a = run({"add", "-q", "-v", "-j", jobs, path("f.tw"), path("big")});
    ASSERT_EQ(a.status, 0) << a.err;
    if (serial_err.empty()) {
      serial[0] = built;
      serial[1] = read_file("f.tw");
      serial_err = r.err + a.err;
    }
    EXPECT_EQ(r.err + a.err, serial_err);
    EXPECT_TRUE(built == serial[0]);
    EXPECT_TRUE(read_file("f.tw") == serial[1]);
  }

  const Outcome counted = run({"build", "-q", "-v", "-j", "3", path("c.tw"), path("big")});
  ASSERT_EQ(counted.status, 0) << counted.err;
  sbbf *built = nullptr;
  sbbf *expected = nullptr;
  ASSERT_EQ(sbbf_load(&built, path("c.tw").c_str()), BLOOM_OK);
  ASSERT_EQ(sbbf_init_blocks(&expected, sbbf_blocks(built)), BLOOM_OK);
  std::size_t fresh = 0;
  for (const std::string &record : records)
    fresh += sbbf_add(expected, record.data(), record.size()) == 0 ? 1U : 0U;
  std::size_t bytes = 0;
  const void *bits = sbbf_bitset(built, &bytes);
  EXPECT_EQ(std::memcmp(bits, sbbf_bitset(expected, nullptr), bytes), 0);
  EXPECT_EQ(counted.err, "tarnwick: " + path("c.tw") + ": 2300000 records read, " +
                             std::to_string(fresh) + " new\n");
  sbbf_free(built);
  sbbf_free(expected);

  const Outcome r = run({"build", "-j", "0", "-n", "5", path("g.tw")}, "x\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--jobs"), std::string::npos) << r.err;
  EXPECT_FALSE(exists("g.tw"));
}

// ---------------------------------------------------------------- records

TEST_F(CliTest, RecordsAreBytesUpToTheTerminator) {
  struct Case {
    const char *what;
    std::vector<std::string> options;
    std::string added;     // bytes given to build
    std::string queried;   // bytes given to query
    std::string selected;  // its output
    std::string counts;    // build -v's counts
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"last line without newline", {}, "a\nb", "b\nc\n", "b\n", "2 records read, 2 new"},
      {"empty input", {}, "", "a\n\n", "", "0 records read, 0 new"},
      {"empty lines are records", {}, "\n\n", "\nx\n", "\n", "2 records read, 1 new"},
      {"NUL inside a line", {}, "a\0b\n"s, "a\nb\na\0b\n"s, "a\0b\n"s, "1 record read, 1 new"},
      {"CR kept", {}, "w\r\n", "w\nw\r\n", "w\r\n", "1 record read, 1 new"},
      {"NUL-separated with newlines inside",
       {"-z"},
       "p\nq\0r\0"s,
       "p\0p\nq\0r"s,
       "p\nq\0r\0"s,
       "2 records read, 2 new"},
  };
  for (const Case &c : cases) {
    write_file("in", c.added);
    std::vector<std::string> args{"build", "-v", path("f.tw"), path("in")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome b = run(args);
    ASSERT_EQ(b.status, 0) << c.what << b.err;
    EXPECT_EQ(b.err, "tarnwick: " + path("f.tw") + ": " + c.counts + "\n") << c.what;
    std::vector<std::string> q{"query", path("f.tw")};
    q.insert(q.end(), c.options.begin(), c.options.end());
    const Outcome r = run(q, c.queried);
    EXPECT_EQ(r.out, c.selected) << c.what;
    EXPECT_EQ(r.status, c.selected.empty() ? 1 : 0) << c.what;
  }
}

TEST_F(CliTest, LongRecordsCrossingBlocksAreWhole) {
  // Records longer than the reader's first block, so it has to grow, and one
  // cut by every block boundary.
  std::vector<std::string> records = numbered("short ", 200000);
  for (int i = 0; i < 3; ++i)
    records.push_back(std::string((std::size_t{3} << 20) + static_cast<std::size_t>(i),
                                  static_cast<char>('k' + i)));
  build("f.tw", records, {"-e", "0.0001"});
  const std::string all = join(records, '\n');
  const Outcome r = run({"query", "-c", path("f.tw")}, all);
  EXPECT_EQ(r.out, std::to_string(records.size()) + "\n");
  // Every record written back whole and in order, whichever block and
  // thread it passed through.
  const Outcome whole = run({"query", path("f.tw")}, all);
  EXPECT_TRUE(whole.out == all) << whole.out.size() << " bytes of " << all.size();
  const Outcome v = run({"query", "-c", path("f.tw")}, std::string(3u << 20, 'k') + "x\n");
  EXPECT_EQ(v.out, "0\n");
}

TEST_F(CliTest, AQueryOfAPipeAnswersEachRecordAsItArrives) {
  // As grep does: a record that arrived is answered while the input stays
  // open, not held back until a block or a batch fills.
  build("f.tw", {"present"});
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    exec_tarnwick({"query", "-q", path("f.tw")});
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  ASSERT_EQ(write(in_pipe[1], "absent\npresent\n", 15), 15);
  pollfd answer{out_pipe[0], POLLIN, 0};
  ASSERT_EQ(poll(&answer, 1, 10000), 1) << "no answer while the input stays open";
  char got[16] = {};
  EXPECT_EQ(read(out_pipe[0], got, sizeof got), 8);
  EXPECT_STREQ(got, "present\n");
  close(in_pipe[1]);
  close(out_pipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_EQ(decode(wstatus), 0);
}

// A query answers from the mapped file: another program that writes to the
// file in place while the query runs changes its answers or, shrinking it,
// takes pages from under it.  Either way the query must end with status 2
// naming the file, never with answers from a filter no file held; a save by
// tarnwick (a rename) or a change of mode is no change of the filter.
TEST_F(CliTest, AFilterFileWrittenInPlaceDuringAQueryIsAnError) {
  build("f.tw", numbered("k", 200000), {"-n", "200000"});
  build("other.tw", numbered("o", 200000), {"-n", "200000"});
  const std::string original = read_file("f.tw");
  const std::string f = "'" + path("f.tw") + "'";
  struct Case {
    std::string change;  // a shell command run while the query waits for input
    bool error;
  };
  const Case cases[] = {
      {"cp '" + path("other.tw") + "' " + f, true},
      {": > " + f, true},
      {"truncate -s 100000 " + f, true},
      {"printf x | dd of=" + f + " bs=1 seek=300000 conv=notrunc 2>/dev/null", true},
      {"echo k-new | \"$TARNWICK\" add " + f, false},
      {"chmod 0600 " + f, false},
  };
  std::string absent;
  for (int i = 0; i < 50000; ++i) absent += "absent-" + std::to_string(i) + "\n";
  // A query that ended early closes its input: the write then fails, EPIPE.
  const auto old_pipe_action = signal(SIGPIPE, SIG_IGN);
  for (const Case &c : cases) {
    write_file("f.tw", original);
    int in_pipe[2];
    int out_pipe[2];
    FILE *err = std::tmpfile();
    ASSERT_TRUE(pipe2(in_pipe, O_CLOEXEC) == 0 && pipe2(out_pipe, O_CLOEXEC) == 0 && err);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in_pipe[0], STDIN_FILENO);
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(fileno(err), STDERR_FILENO);
      exec_tarnwick({"query", "-q", path("f.tw")});
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    // An answer shows the filter open and in use before the change.
    ASSERT_EQ(write(in_pipe[1], "k7\n", 3), 3);
    pollfd answer{out_pipe[0], POLLIN, 0};
    ASSERT_EQ(poll(&answer, 1, 60000), 1) << c.change;
    char got[3];
    ASSERT_EQ(read(out_pipe[0], got, sizeof got), 3);
    ASSERT_EQ(shell(c.change).status, 0) << c.change;
    // Records that probe blocks all over the filter, some on every page.
    const bool fed =
        write(in_pipe[1], absent.data(), absent.size()) == static_cast<ssize_t>(absent.size());
    close(in_pipe[1]);
    const Outcome r = collect(pid, out_pipe[0], err);
    if (!c.error) {
      EXPECT_TRUE(fed);
      EXPECT_EQ(r.err, "") << c.change;
      EXPECT_EQ(r.status, 0) << c.change;  // the false positives of 50,000
      continue;
    }
    EXPECT_EQ(r.status, 2) << c.change;
    EXPECT_EQ(r.err.rfind("tarnwick: " + path("f.tw") + ": the filter file ", 0), 0U)
        << c.change << "\n"
        << r.err;
    EXPECT_NE(r.err.find(" while it was read (another program "), std::string::npos) << r.err;
  }
  signal(SIGPIPE, old_pipe_action);
}

// ---------------------------------------------------------------- filter files

TEST_F(CliTest, DamagedTruncatedForeignAndMissingFiltersAreRefused) {
  build("good.tw", {"a", "b", "c"});
  const std::string good = read_file("good.tw");
  std::string damaged = good;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x10);
  write_file("damaged.tw", damaged);
  write_file("truncated.tw", good.substr(0, good.size() - 1));
  write_file("foreign.tw", "a\nb\nc\n");
  mkdir(path("dir.tw").c_str(), 0755);
  struct Case {
    std::string name;
    std::string reason;
  };
  const Case cases[] = {
      {"damaged.tw", bloom_strerror(BLOOM_E_CORRUPT)},
      {"truncated.tw", bloom_strerror(BLOOM_E_CORRUPT)},
      {"foreign.tw", bloom_strerror(BLOOM_E_FORMAT)},
      {"missing.tw", std::strerror(ENOENT)},
      {"dir.tw", std::strerror(EISDIR)},
  };
  for (const Case &c : cases) {
    const std::string expected = "tarnwick: " + path(c.name) + ": " + c.reason + "\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"query", path(c.name)},
          {"info", path(c.name)},
          {"add", path(c.name)},
          {"merge", path("out.tw"), path("good.tw"), path(c.name)}}) {
      const Outcome r = run(args, "a\nb\n");
      EXPECT_EQ(r.status, 2) << args[0] << " " << c.name;
      EXPECT_EQ(r.out, "") << args[0] << " " << c.name;
      EXPECT_EQ(r.err, expected) << args[0];
    }
    EXPECT_FALSE(exists("out.tw"));
  }
  EXPECT_EQ(read_file("damaged.tw"), damaged);  // add never rewrote it
}

TEST_F(CliTest, MergeAndIntersectAnswerForTheUnionAndTheCommonPart) {
  std::vector<std::string> a;
  std::vector<std::string> b;
  for (int i = 0; i < 3000; ++i) (i % 3 == 0 ? a : b).push_back("key" + std::to_string(i));
  for (int i = 0; i < 500; ++i) {
    a.push_back("both" + std::to_string(i));
    b.push_back("both" + std::to_string(i));
  }
  build("a.tw", a, {"-n", "5000"});
  build("b.tw", b, {"-n", "5000"});

  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  ASSERT_EQ(run({"merge", path("u.tw"), path("a.tw"), path("b.tw")}).status, 0);
  EXPECT_EQ(run({"query", "-c", "-v", path("u.tw")}, join(all, '\n')).out, "0\n");
  // The union's bits are those of a filter built from both sets.
  build("ab.tw", all, {"-n", "5000"});
  EXPECT_EQ(read_file("u.tw"), read_file("ab.tw"));

  ASSERT_EQ(run({"merge", "--intersect", path("i.tw"), path("a.tw"), path("b.tw")}).status, 0);
  std::vector<std::string> common(a.end() - 500, a.end());
  EXPECT_EQ(run({"query", "-c", path("i.tw")}, join(common, '\n')).out, "500\n");
  // Most records of only one side are gone from the intersection.
  std::vector<std::string> one_side(a.begin(), a.begin() + 1000);
  EXPECT_LT(std::stoi(run({"query", "-c", path("i.tw")}, join(one_side, '\n')).out), 100);
}

TEST_F(CliTest, MergeRefusesFiltersOfAnotherShapeNamingTheFirst) {
  build("a.tw", {"x"}, {"--layout", "blocked", "-n", "1000"});
  build("b.tw", {"y"}, {"--layout", "blocked", "-n", "1000"});
  build("big.tw", {"z"}, {"--layout", "blocked", "-n", "100000"});
  build("small-bucket.tw", {"z"}, {"-n", "1000", "-b", "64"});
  for (const char *other : {"big.tw", "small-bucket.tw"}) {
    const Outcome r =
        run({"merge", path("out.tw"), path("a.tw"), path("b.tw"), path(other), path("big.tw")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(
        r.err.rfind("tarnwick: " + path(other) + ": a filter of another shape than " + path("a.tw"),
                    0),
        0U)
        << r.err;
    EXPECT_FALSE(exists("out.tw"));
  }
}

TEST_F(CliTest, InfoReportsTheSizingFillAndEstimates) {
  std::vector<std::string> records = numbered("element-", 4000);
  build("f.tw", records, {"-n", "4000", "-e", "0.01", "--exact"});
  bloom b{};
  ASSERT_EQ(bloom_load(&b, path("f.tw").c_str()), BLOOM_OK);

  const Outcome json = run({"info", "--json", path("f.tw")});
  ASSERT_EQ(json.status, 0) << json.err;
  std::map<std::string, std::string> o;
  ASSERT_TRUE(parse_flat_json(json.out, o)) << json.out;
  EXPECT_EQ(o["file"], path("f.tw"));
  EXPECT_EQ(o["layout"], "blocked");
  EXPECT_EQ(o["entries"], "4000");
  EXPECT_EQ(std::strtod(o["error"].c_str(), nullptr), 0.01);
  EXPECT_EQ(o["bits"], std::to_string(b.bits));
  EXPECT_EQ(o["bytes"], std::to_string(b.bytes));
  EXPECT_EQ(o["hash_functions"], std::to_string(b.hash_functions));
  EXPECT_EQ(o["buckets"], std::to_string(b.buckets));
  EXPECT_EQ(o["bucket_bytes"], "32768");
  EXPECT_EQ(o["bits_set"], std::to_string(bloom_bits_set(&b)));
  EXPECT_EQ(std::strtod(o["fill"].c_str(), nullptr),
            static_cast<double>(bloom_bits_set(&b)) / b.bits);
  EXPECT_EQ(std::strtod(o["estimated_count"].c_str(), nullptr), bloom_estimate_count(&b));
  EXPECT_EQ(std::strtod(o["estimated_error"].c_str(), nullptr), bloom_estimate_fpr(&b));
  EXPECT_EQ(o["over_full"], "false");
  EXPECT_EQ(o["warning"], "null");
  EXPECT_EQ(o.size(), 15U);

  const Outcome text = run({"info", path("f.tw")});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("\nbits:            " + std::to_string(b.bits) + "\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\nhash functions:  " + std::to_string(b.hash_functions) + "\n"),
            std::string::npos);
  EXPECT_EQ(text.out.find("warning"), std::string::npos);
  bloom_free(&b);
}

TEST_F(CliTest, InfoWarnsWhenTheFilterHoldsFarMoreThanItWasSizedFor) {
  // Small buckets make a small filter: 100 entries in 64-byte buckets.
  ASSERT_EQ(run({"create", path("f.tw"), "-n", "100", "-e", "0.01", "-b", "64"}).status, 0);
  std::string many;
  for (int i = 0; i < 400; ++i) many += std::to_string(i) + "\n";
  ASSERT_EQ(run({"add", path("f.tw")}, many).status, 0);
  const Outcome text = run({"info", path("f.tw")});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("\nwarning: the estimated error is over twice the target"),
            std::string::npos)
      << text.out;
  std::map<std::string, std::string> o;
  ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("f.tw")}).out, o));
  EXPECT_EQ(o["over_full"], "true");
}

// ---------------------------------------------------------------- layouts

// A filter file as the library reads it, of either layout: what the tool
// wrote is checked against the library's own answers, not the tool's.
class LibraryFilter {
 public:
  explicit LibraryFilter(const std::string &file) {
    std::ifstream f(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    const std::string all = bytes.str();
    layout_ = bloom_file_layout(all.data(), all.size());
    ok_ = layout_ == 1   ? bloom_deserialize(&bloom_, all.data(), all.size()) == BLOOM_OK
          : layout_ == 2 ? sbbf_deserialize(&sbbf_, all.data(), all.size()) == BLOOM_OK
                         : false;
  }
  ~LibraryFilter() {
    bloom_free(&bloom_);
    sbbf_free(sbbf_);
  }
  LibraryFilter(const LibraryFilter &) = delete;
  LibraryFilter &operator=(const LibraryFilter &) = delete;

  bool ok() const { return ok_; }
  int layout() const { return layout_; }
  const bloom &blocked() const { return bloom_; }
  const sbbf *split_block() const { return sbbf_; }
  bool check(const std::string &record) {
    return layout_ == 1 ? bloom_check(&bloom_, record.data(), static_cast<int>(record.size())) == 1
                        : sbbf_check(sbbf_, record.data(), record.size()) == 1;
  }

 private:
  int layout_ = 0;
  bool ok_ = false;
  bloom bloom_{};
  sbbf *sbbf_ = nullptr;
};

struct LayoutCase {
  const char *option;  // --layout's word, also info --json's "layout"
  int id;              // bloom_file_layout()'s
  const char *name;    // info's text
};

// Names the case in ctest's output, not its bytes.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.option; }

class CliLayoutTest : public CliTest, public ::testing::WithParamInterface<LayoutCase> {
 protected:
  std::vector<std::string> layout(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"--layout", GetParam().option});
    return extra;
  }
};

TEST_P(CliLayoutTest, BuildAddAndQueryAnswerAsTheLibraryDoes) {
  const std::vector<std::string> lines = real_looking_lines();
  std::vector<std::string> members;
  std::vector<std::string> later;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i % 3 == 0) members.push_back(lines[i]);
    if (i % 3 == 1) later.push_back(lines[i]);
  }
  build("f.tw", members, layout({"-e", "0.01"}));
  {
    LibraryFilter built(path("f.tw"));
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built.layout(), GetParam().id);
    // Sized by the layout's own sizing for the records counted.
    if (GetParam().id == 2) {
      sbbf *expected = nullptr;
      ASSERT_EQ(sbbf_init(&expected, members.size(), 0.01), BLOOM_OK);
      EXPECT_EQ(sbbf_blocks(built.split_block()), sbbf_blocks(expected));
      EXPECT_EQ(sbbf_entries(built.split_block()), members.size());
      sbbf_free(expected);
    } else {
      EXPECT_EQ(built.blocked().entries, static_cast<int>(members.size()));
    }
    for (const std::string &m : members) ASSERT_TRUE(built.check(m)) << m;
  }
  const Outcome added = run({"add", "-v", path("f.tw")}, join(later, '\n'));
  ASSERT_EQ(added.status, 0) << added.err;
  // After the over-fill warning, when the layout's sizing left no room.
  EXPECT_NE(added.err.find("tarnwick: " + path("f.tw") + ": " + std::to_string(later.size()) +
                           " records read, "),
            std::string::npos)
      << added.err;

  // The query selects exactly the lines the library finds, in order; -v the
  // rest; -c counts the selection.
  LibraryFilter filter(path("f.tw"));
  ASSERT_TRUE(filter.ok());
  std::string expected_hit;
  std::string expected_miss;
  std::size_t false_positives = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool present = filter.check(lines[i]);
    if (i % 3 != 2) {
      ASSERT_TRUE(present) << lines[i];
    }
    if (i % 3 == 2 && present) ++false_positives;
    (present ? expected_hit : expected_miss) += lines[i] + '\n';
  }
  // 1000 absent lines at 0.01 (the filter is over-full by then: twice the
  // records it was sized for): tens at most, not hundreds.
  EXPECT_LT(false_positives, 150U);
  write_file("stream", join(lines, '\n'));
  const Outcome hit = run({"query", path("f.tw"), path("stream")});
  const Outcome miss = run({"query", "-v", path("f.tw")}, join(lines, '\n'));
  const Outcome count = run({"query", "-c", path("f.tw"), path("stream")});
  EXPECT_EQ(hit.out, expected_hit);
  EXPECT_EQ(miss.out, expected_miss);
  EXPECT_EQ(count.out, std::to_string(split(expected_hit, '\n').size()) + "\n");
  EXPECT_EQ(hit.status + miss.status + count.status, 0);
  EXPECT_EQ(hit.err + miss.err + count.err, "");
}

TEST_P(CliLayoutTest, InfoDescribesTheLayout) {
  build("f.tw", numbered("element-", 4000), layout({"-n", "4000", "-e", "0.01"}));
  LibraryFilter f(path("f.tw"));
  ASSERT_TRUE(f.ok());
  std::map<std::string, std::string> o;
  const Outcome json = run({"info", "--json", path("f.tw")});
  ASSERT_TRUE(parse_flat_json(json.out, o)) << json.out;
  EXPECT_EQ(o["layout"], GetParam().option);
  EXPECT_EQ(o["entries"], "4000");
  EXPECT_EQ(o["over_full"], "false");
  const Outcome text = run({"info", path("f.tw")});
  EXPECT_NE(text.out.find(std::string("\nlayout:          ") + GetParam().name + "\n"),
            std::string::npos)
      << text.out;
  if (GetParam().id == 2) {
    const sbbf *s = f.split_block();
    EXPECT_EQ(o["blocks"], std::to_string(sbbf_blocks(s)));
    EXPECT_EQ(o["bits"], std::to_string(256ULL * sbbf_blocks(s)));
    EXPECT_EQ(o["bytes"], std::to_string(32ULL * sbbf_blocks(s)));
    EXPECT_EQ(o["bits_set"], std::to_string(sbbf_bits_set(s)));
    EXPECT_EQ(std::strtod(o["estimated_count"].c_str(), nullptr), sbbf_estimate_count(s));
    EXPECT_EQ(std::strtod(o["estimated_error"].c_str(), nullptr), sbbf_estimate_fpr(s));
    EXPECT_EQ(o.count("bucket_bytes") + o.count("hash_functions") + o.count("buckets"), 0U);
    EXPECT_NE(text.out.find("\nblocks:          " + std::to_string(sbbf_blocks(s)) + "\n"),
              std::string::npos);
  } else {
    EXPECT_EQ(o["bits"], std::to_string(f.blocked().bits));
    EXPECT_EQ(o["bits_set"], std::to_string(bloom_bits_set(&f.blocked())));
    EXPECT_EQ(o.count("blocks"), 0U);
  }
  EXPECT_EQ(o.size(), GetParam().id == 2 ? 13U : 15U);

  // Over-filled, either layout warns.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "more-" + std::to_string(i) + "\n";
  ASSERT_EQ(run({"add", path("f.tw")}, many).status, 0);
  EXPECT_NE(run({"info", path("f.tw")}).out.find("\nwarning: "), std::string::npos);
}

TEST_P(CliLayoutTest, MergeAndIntersectWithinTheLayout) {
  std::vector<std::string> a;
  std::vector<std::string> b;
  for (int i = 0; i < 3000; ++i) (i % 3 == 0 ? a : b).push_back("key" + std::to_string(i));
  for (int i = 0; i < 500; ++i) {
    a.push_back("both" + std::to_string(i));
    b.push_back("both" + std::to_string(i));
  }
  build("a.tw", a, layout({"-n", "5000"}));
  build("b.tw", b, layout({"-n", "5000"}));
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  build("ab.tw", all, layout({"-n", "5000"}));
  ASSERT_EQ(run({"merge", path("u.tw"), path("a.tw"), path("b.tw")}).status, 0);
  EXPECT_EQ(read_file("u.tw"), read_file("ab.tw"));

  ASSERT_EQ(run({"merge", "--intersect", path("i.tw"), path("a.tw"), path("b.tw")}).status, 0);
  std::vector<std::string> common(a.end() - 500, a.end());
  EXPECT_EQ(run({"query", "-c", path("i.tw")}, join(common, '\n')).out, "500\n");
  std::vector<std::string> one_side(a.begin(), a.begin() + 1000);
  EXPECT_LT(std::stoi(run({"query", "-c", path("i.tw")}, join(one_side, '\n')).out), 100);

  // Another size of the same layout is another shape.
  build("big.tw", {"z"}, layout({"-n", "100000"}));
  const Outcome r = run({"merge", path("out.tw"), path("a.tw"), path("big.tw")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.err.rfind(
          "tarnwick: " + path("big.tw") + ": a filter of another shape than " + path("a.tw"), 0),
      0U)
      << r.err;
  EXPECT_FALSE(exists("out.tw"));
}

TEST_P(CliLayoutTest, ADamagedFileOfTheLayoutIsCorruptNotForeign) {
  build("f.tw", {"a", "b"}, layout());
  std::string bytes = read_file("f.tw");
  bytes[bytes.size() - 1] = static_cast<char>(bytes[bytes.size() - 1] ^ 0x01);
  write_file("f.tw", bytes);
  const Outcome r = run({"query", path("f.tw")}, "a\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tarnwick: " + path("f.tw") + ": " + bloom_strerror(BLOOM_E_CORRUPT) + "\n");
}

TEST_P(CliLayoutTest, AFilterFileFromAPipeIsReadOnce) {
  // A pipe cannot be reopened to try another loader: its bytes decide.
  build("f.tw", {"a", "b"}, layout());
  write_file("in", "a\nz\nb\n");
  const std::string command = "cat '" + path("f.tw") +
                              "' | '" TARNWICK_CLI_BINARY "' query /dev/stdin '" + path("in") + "'";
  FILE *p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(read_all(fileno(p)), "a\nb\n");
  EXPECT_EQ(pclose(p), 0);
}

TEST_P(CliLayoutTest, AFilterFileFromAPipeIsBoundedByItsHeader) {
  // Larger than a pipe's buffer, so it takes many reads; then the same bytes
  // with more behind them, which a reader of the whole stream would wait for
  // (/dev/zero has no end): the declared length and one byte decide.
  build("big.tw", numbered("k", 100000), layout({"-n", "100000"}));
  ASSERT_GT(read_file("big.tw").size(), 65536U);
  write_file("in", "k5\nk99999\nnot-a-key\n");
  const std::string filter = "'" + path("big.tw") + "'";
  const Outcome whole =
      shell("cat " + filter + " | \"$TARNWICK\" query /dev/stdin '" + path("in") + "'");
  EXPECT_EQ(whole.out, "k5\nk99999\n");
  EXPECT_EQ(whole.status, 0) << whole.err;
  if (!memory_limits_work()) GTEST_SKIP() << "the tool does not start under ulimit -v";
  const Outcome trailing = shell("ulimit -v 262144; cat " + filter +
                                 " /dev/zero 2>/dev/null | \"$TARNWICK\" info /dev/stdin");
  EXPECT_EQ(trailing.status, 2);
  EXPECT_EQ(trailing.err,
            std::string("tarnwick: /dev/stdin: ") + bloom_strerror(BLOOM_E_CORRUPT) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, CliLayoutTest,
                         ::testing::Values(LayoutCase{"blocked", 1, "blocked"},
                                           LayoutCase{"sbbf", 2, "split-block"}),
                         [](const ::testing::TestParamInfo<LayoutCase> &param) {
                           return std::string(param.param.id == 1 ? "Blocked" : "SplitBlock");
                         });

// ---------------------------------------------------------------- growing filters

// A growing file as the library reads it.
struct LibraryGrowing {
  explicit LibraryGrowing(const std::string &file) { ok = sbbf_grow_load(&f, file.c_str()) == 0; }
  ~LibraryGrowing() { sbbf_grow_free(f); }
  LibraryGrowing(const LibraryGrowing &) = delete;
  LibraryGrowing &operator=(const LibraryGrowing &) = delete;
  sbbf_grow *f = nullptr;
  bool ok = false;
};

// add never over-fills a growing filter: across several adds far past its
// first slice it grows, keeps every record, meets its rate and never warns;
// info tells its slices and count, as the library reads the file.
TEST_F(CliTest, AddGrowsAGrowingFilterInsteadOfOverFillingIt) {
  ASSERT_EQ(run({"create", path("g.tw"), "--grow", "-n", "100", "-e", "0.01"}).status, 0);
  const std::vector<std::string> records = numbered("record-", 20000);
  for (std::size_t from = 0; from < records.size(); from += 5000) {
    const std::vector<std::string> part(records.begin() + static_cast<std::ptrdiff_t>(from),
                                        records.begin() + static_cast<std::ptrdiff_t>(from + 5000));
    const Outcome r = run({"add", path("g.tw")}, join(part, '\n'));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no over-fill warning, ever
  }
  LibraryGrowing g(path("g.tw"));
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(sbbf_grow_initial(g.f), 100U);
  EXPECT_GT(sbbf_grow_slices(g.f), 5U);
  for (const std::string &r : records) ASSERT_EQ(sbbf_grow_check(g.f, r.data(), r.size()), 1) << r;
  // The same records again change nothing: repeats never fill a slice.
  const std::string before = read_file("g.tw");
  ASSERT_EQ(run({"add", path("g.tw")}, join(records, '\n')).status, 0);
  EXPECT_EQ(read_file("g.tw"), before);

  const Outcome absent = run({"query", "-c", path("g.tw")}, join(numbered("other-", 20000), '\n'));
  EXPECT_LE(std::stoi(absent.out), 200 + 4 * 14);  // 0.01 of 20,000, four spreads over
  std::map<std::string, std::string> o;
  ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("g.tw")}).out, o));
  EXPECT_EQ(o["layout"], "grow");
  EXPECT_EQ(o["entries"], "100");
  EXPECT_EQ(o["growth"], "2");
  EXPECT_EQ(o["slices"], std::to_string(sbbf_grow_slices(g.f)));
  EXPECT_EQ(o["count"], std::to_string(sbbf_grow_count(g.f)));
  EXPECT_EQ(o["bytes"], std::to_string(sbbf_grow_bytes(g.f)));
  EXPECT_EQ(std::strtod(o["estimated_error"].c_str(), nullptr), sbbf_grow_estimate_fpr(g.f));
  EXPECT_EQ(o["over_full"], "false");
  const Outcome text = run({"info", path("g.tw")});
  EXPECT_NE(text.out.find("\nlayout:          growing split-block\n"), std::string::npos);
  EXPECT_NE(text.out.find("\nslices:          " + std::to_string(sbbf_grow_slices(g.f)) + "\n"),
            std::string::npos)
      << text.out;
}

// A growing filter that cannot allocate its next slice fails the add with
// status 2 and a message, and the file stays as it was.
TEST_F(CliTest, AGrowthThatRunsOutOfMemoryLeavesTheFileAsItWas) {
  if (!memory_limits_work()) GTEST_SKIP() << "the tool does not start under ulimit -v";
  ASSERT_EQ(run({"create", path("g.tw"), "--grow", "-n", "1000", "-e", "0.0001"}).status, 0);
  const std::string before = read_file("g.tw");
  // Twelve million records need about 90 MB of slices at this rate.
  const Outcome r =
      shell("ulimit -v 60000; seq 1 12000000 | \"$TARNWICK\" add -q '" + path("g.tw") + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tarnwick: out of memory for the growing filter's next slice\n");
  EXPECT_EQ(read_file("g.tw"), before);
}

// build --grow sizes the first slice by -n, or by the inputs' distinct
// records; the file is read from a pipe as from a file; merging is refused.
TEST_F(CliTest, BuildGrowSizesTheFirstSliceAndMergeRefusesIt) {
  build("n.tw", numbered("k", 3000), {"--grow", "-n", "500"});
  build("counted.tw", numbered("k", 3000), {"--grow"});
  LibraryGrowing n(path("n.tw"));
  LibraryGrowing counted(path("counted.tw"));
  ASSERT_TRUE(n.ok && counted.ok);
  EXPECT_EQ(sbbf_grow_initial(n.f), 500U);
  EXPECT_EQ(sbbf_grow_slices(n.f), 3U);  // 500 + 1000 + 2000 hold 3000
  EXPECT_NEAR(static_cast<double>(sbbf_grow_initial(counted.f)), 3000 * 1.016, 60);
  EXPECT_EQ(sbbf_grow_slices(counted.f), 1U);

  write_file("in", "k5\nk2999\nnot-a-key\n");
  const Outcome piped =
      shell("cat '" + path("n.tw") + "' | \"$TARNWICK\" query /dev/stdin '" + path("in") + "'");
  EXPECT_EQ(piped.out, "k5\nk2999\n");
  EXPECT_EQ(piped.status, 0) << piped.err;

  const Outcome merged = run({"merge", path("out.tw"), path("n.tw"), path("counted.tw")});
  EXPECT_EQ(merged.status, 2);
  EXPECT_NE(merged.err.find(path("n.tw") + ": a growing filter cannot be merged"),
            std::string::npos)
      << merged.err;
  EXPECT_FALSE(exists("out.tw"));
  build("plain.tw", {"x"}, {"-n", "10", "--layout", "sbbf"});
  const Outcome mixed = run({"merge", path("out.tw"), path("plain.tw"), path("n.tw")});
  EXPECT_EQ(mixed.status, 2);
  EXPECT_NE(mixed.err.find("layouts cannot be mixed"), std::string::npos) << mixed.err;
}

TEST_F(CliTest, MergeRefusesMixingLayoutsNamingTheFile) {
  build("blocked.tw", {"x"}, {"--layout", "blocked", "-n", "1000"});
  build("split.tw", {"y"}, {"-n", "1000", "--layout", "sbbf"});
  struct Case {
    const char *first;
    const char *other;
    const char *message;
  };
  const Case cases[] = {
      {"blocked.tw", "split.tw", "a filter of the split-block layout, not the blocked layout of "},
      {"split.tw", "blocked.tw", "a filter of the blocked layout, not the split-block layout of "},
  };
  for (const Case &c : cases) {
    for (const char *option : {"", "--intersect"}) {
      std::vector<std::string> args{"merge", path("out.tw"), path(c.first), path(c.other)};
      if (*option != '\0') args.insert(args.begin() + 1, option);
      const Outcome r = run(args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err.rfind("tarnwick: " + path(c.other) + ": " + c.message + path(c.first), 0), 0U)
          << r.err;
      EXPECT_FALSE(exists("out.tw"));
    }
  }
}

TEST_F(CliTest, InfoOfASplitBlockFilterSizedByItsBlockCountHasNoTarget) {
  // As a Parquet bitset imported by the library gives it: no entries, no rate.
  sbbf *f = nullptr;
  ASSERT_EQ(sbbf_init_blocks(&f, 64), BLOOM_OK);
  for (int i = 0; i < 5000; ++i) sbbf_add(f, &i, sizeof i);  // far over-full
  ASSERT_EQ(sbbf_save(f, path("p.tw").c_str()), BLOOM_OK);
  sbbf_free(f);
  std::map<std::string, std::string> o;
  ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("p.tw")}).out, o));
  EXPECT_EQ(o["entries"], "0");
  EXPECT_EQ(o["error"], "null");
  EXPECT_EQ(o["blocks"], "64");
  EXPECT_EQ(o["over_full"], "false");
  const Outcome text = run({"info", path("p.tw")});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("\nerror:           none (sized by its block count)\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("warning"), std::string::npos);
  EXPECT_EQ(text.out.find("nan"), std::string::npos);
}

// ---------------------------------------------------------------- output and signals

TEST_F(CliTest, AFailedWriteOnStandardOutputIsAnError) {
  build("f.tw", {"a"});
  std::string input;
  for (int i = 0; i < 100000; ++i) input += "a\n";
  for (const std::vector<std::string> &args : {std::vector<std::string>{"query", path("f.tw")},
                                               {"query", "-c", path("f.tw")},
                                               {"info", path("f.tw")},
                                               {"--version"},
                                               {"--help"},
                                               {"query", "--help"}}) {
    const Outcome r = run(args, input, "/dev/full");
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, std::string("tarnwick: standard output: ") + std::strerror(ENOSPC) + "\n");
    const Outcome closed = run(args, input, "");
    EXPECT_EQ(closed.status, 2) << args[0];
    EXPECT_EQ(closed.err, std::string("tarnwick: standard output: ") + std::strerror(EBADF) + "\n");
  }
}

TEST_F(CliTest, AClosedPipeEndsQuietly) {
  build("f.tw", {"a"});
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "a\n";
  FILE *in = file_holding(input);
  FILE *err = std::tmpfile();
  int out_pipe[2];
  ASSERT_TRUE(in != nullptr && err != nullptr && pipe(out_pipe) == 0);
  close(out_pipe[0]);  // the reader has gone before the first write
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(in), STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    exec_tarnwick({"query", path("f.tw")});
  }
  close(out_pipe[1]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_EQ(decode(wstatus), 0);
  std::rewind(err);
  EXPECT_EQ(read_all(fileno(err)), "");
  std::fclose(err);
  std::fclose(in);
}

// Starts `tarnwick add FILE` reading a pipe; returns the write end.
pid_t start_add(const std::string &filter, int *feed, bool limit_file_size) {
  int in_pipe[2];
  if (pipe(in_pipe) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    close(in_pipe[0]);
    close(in_pipe[1]);
    if (limit_file_size) {
      // Far below the filter's size: the save is cut off mid-write by SIGXFSZ.
      const rlimit size{4096, 4096};
      const rlimit core{0, 0};
      setrlimit(RLIMIT_FSIZE, &size);
      setrlimit(RLIMIT_CORE, &core);
    }
    exec_tarnwick({"add", "-q", filter});
  }
  close(in_pipe[0]);
  *feed = in_pipe[1];
  return pid;
}

TEST_F(CliTest, AnInterruptedAddLeavesThePreviousFile) {
  std::vector<std::string> records = numbered("old ", 1000);
  build("f.tw", records, {"-n", "200000"});
  const std::string before = read_file("f.tw");
  std::string batch;
  for (int i = 0; i < 50000; ++i) batch += "new " + std::to_string(i) + "\n";

  // Killed while it reads a slow pipe.
  int feed = -1;
  pid_t pid = start_add(path("f.tw"), &feed, false);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(feed, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  usleep(200 * 1000);
  kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  close(feed);
  EXPECT_EQ(decode(wstatus), 128 + SIGKILL);
  EXPECT_EQ(read_file("f.tw"), before);

  // Killed by the file-size limit after it started writing the new file.
  pid = start_add(path("f.tw"), &feed, true);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(feed, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  close(feed);
  waitpid(pid, &wstatus, 0);
  // Where the limit bites decides between the signal (a write at the limit)
  // and a failed save (a write that crosses it comes back short, EFBIG).
  const int status = decode(wstatus);
  EXPECT_TRUE(status == 128 + SIGXFSZ || status == 2) << status;
  EXPECT_EQ(read_file("f.tw"), before);
  EXPECT_EQ(run({"query", "-c", path("f.tw")}, join(records, '\n')).out, "1000\n");
}

// A create of 260 MB interrupted at random moments well before it can end
// (sizing, zeroing, or the save under way): the tool dies by the signal it
// got (its handler removes the temporary and raises the signal again, never
// carrying on to finish), and leaves neither a filter nor a temporary.
TEST_F(CliTest, AnInterruptedCreateDiesByItsSignalAndLeavesNoTemporary) {
  // A create that finishes before the signal arrives proves nothing about
  // the handler, so such a round is discarded and the delay shortened; each
  // signal must interrupt three creates.
  std::mt19937 random(2024);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    int interrupted = 0;
    useconds_t longest = 250000;
    for (int attempt = 0; attempt < 40 && interrupted < 3; ++attempt) {
      SCOPED_TRACE(testing::Message() << "signal " << signal_number << " attempt " << attempt);
      const pid_t pid = fork();
      if (pid == 0) {
        exec_tarnwick({"create", path("big.tw"), "-n", "200000000", "--layout", "sbbf"});
      }
      usleep(static_cast<useconds_t>(random() % longest));
      kill(pid, signal_number);
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      const int status = decode(wstatus);
      // A signal handled only after the file was linked into place (the
      // tool was already finishing) also finds a complete filter there.
      if (status == 0 || exists("big.tw")) {
        EXPECT_TRUE(status == 0 || status == 128 + signal_number) << status;
        EXPECT_TRUE(exists("big.tw"));
        const Outcome info = run({"info", path("big.tw")});
        EXPECT_EQ(info.status, 0) << info.err;
        std::filesystem::remove(path("big.tw"));
        longest = std::max<useconds_t>(longest / 2, 1000);
        continue;
      }
      ++interrupted;
      EXPECT_EQ(status, 128 + signal_number);
      for (const auto &e : std::filesystem::directory_iterator(dir_)) {
        EXPECT_NE(e.path().filename().string().rfind(".tarnwick-", 0), 0U) << e.path();
      }
    }
    EXPECT_EQ(interrupted, 3) << "signal " << signal_number;
  }
}

TEST_F(CliTest, ProgressShowsOnlyOnATerminalAfterASecondAndIsErased) {
  build("f.tw", {"a"});
  struct Case {
    bool terminal;
    bool quiet;
  };
  for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}}) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    FILE *err_file = std::tmpfile();
    ASSERT_NE(err_file, nullptr);
    int in_pipe[2];
    ASSERT_EQ(pipe(in_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in_pipe[0], STDIN_FILENO);
      dup2(c.terminal ? slave : fileno(err_file), STDERR_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      close(in_pipe[1]);
      close(master);
      exec_tarnwick(c.quiet ? std::vector<std::string>{"query", "-q", path("f.tw")}
                            : std::vector<std::string>{"query", path("f.tw")});
    }
    close(slave);
    close(in_pipe[0]);
    const std::string lines(100000, '\n');
    ASSERT_EQ(write(in_pipe[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    usleep(1300 * 1000);  // past the quiet first second
    ASSERT_EQ(write(in_pipe[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(in_pipe[1]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_EQ(decode(wstatus), 1);  // the empty records are not in the filter
    std::string shown;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<std::size_t>(n));
    close(master);
    std::rewind(err_file);
    shown += read_all(fileno(err_file));
    std::fclose(err_file);
    if (c.quiet || !c.terminal) {
      EXPECT_EQ(shown, "") << c.terminal;
    } else {
      EXPECT_EQ(shown.rfind("\rtarnwick: ", 0), 0U) << shown;
      EXPECT_NE(shown.find(" records/s"), std::string::npos) << shown;
      EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------- concurrent updates

// Starts `tarnwick ARGS` with standard input from `input_file`, or a pipe
// whose write end goes to *feed when input_file is empty.
pid_t start(const std::vector<std::string> &args, const std::string &input_file, int *feed) {
  int in_pipe[2] = {-1, -1};
  // Close-on-exec, so that no later child holds the write end open.
  if (input_file.empty() && pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = input_file.empty() ? in_pipe[0] : open(input_file.c_str(), O_RDONLY);
    dup2(in, STDIN_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (input_file.empty()) close(in_pipe[1]);
    exec_tarnwick(args);
  }
  if (input_file.empty()) {
    close(in_pipe[0]);
    *feed = in_pipe[1];
  }
  return pid;
}

int finish(pid_t pid) {
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return decode(wstatus);
}

TEST_P(CliLayoutTest, ConcurrentUpdatesOfOneFileKeepEveryRecord) {
  // Each add loads, adds and renames a new file over the old: unserialized,
  // the last rename wins and the others' records are lost, with status 0.
  // A build over the file takes part too, so its filter must be the base of
  // every add that follows it or come before them all.
  build("f.tw", {"first"}, layout({"-n", "500000"}));
  constexpr int adders = 6;
  std::string all;
  std::vector<pid_t> pids;
  for (int i = 0; i < adders; ++i) {
    const std::string prefix = std::string("w") + static_cast<char>('0' + i) + "-";
    const std::string records = join(numbered(prefix, 40000), '\n');
    write_file("in" + std::to_string(i), records);
    all += records;
  }
  for (int i = 0; i < adders; ++i) {
    pids.push_back(
        start({"add", "-q", path("f.tw"), path("in" + std::to_string(i))}, "/dev/null", nullptr));
    if (i == 2) {
      // merge f.tw f.tw g.tw: the output is one of its inputs.
      build("g.tw", {"g1", "g2"}, layout({"-n", "500000"}));
      pids.push_back(
          start({"merge", path("f.tw"), path("f.tw"), path("g.tw")}, "/dev/null", nullptr));
    }
  }
  for (const pid_t pid : pids) EXPECT_EQ(finish(pid), 0);
  const Outcome missing = run({"query", "-v", "-c", path("f.tw")}, all + "first\ng1\ng2\n");
  EXPECT_EQ(missing.out, "0\n") << missing.err;
}

// flock(2) needs a descriptor, which a file of mode 0200 gives its owner
// only for writing: a user other than root must still be able to replace it.
// Run as that user: the test's own when it is not root, else nobody.
TEST_F(CliTest, CreateReplacesAWriteOnlyFileOfItsUser) {
  std::string as_user;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root, and no setpriv to drop it";
    const uid_t nobody = 65534;
    ASSERT_EQ(chown(dir_.c_str(), nobody, nobody), 0);
    as_user = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // The tool (or the shared library it loads) may lie under a directory
    // only root can enter, as a staged install's does.
    if (shell(as_user + "\"$TARNWICK\" --version").status != 0)
      GTEST_SKIP() << "the tool cannot be run as uid 65534 from where it is built";
  }
  build("f.tw", {"old"});
  ASSERT_EQ(chown(path("f.tw").c_str(), geteuid() == 0 ? 65534 : geteuid(), getegid()), 0);
  ASSERT_EQ(chmod(path("f.tw").c_str(), 0200), 0);
  const Outcome r = shell(as_user + "\"$TARNWICK\" create -n 10 '" + path("f.tw") + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The new, empty filter is in place: "old" is gone.
  ASSERT_EQ(chmod(path("f.tw").c_str(), 0600), 0);
  EXPECT_EQ(run({"query", "-c", path("f.tw")}, "old\n").out, "0\n");
}

TEST_F(CliTest, AnUpdateWaitsForTheOneInProgressAndFollowsItsFile) {
  build("f.tw", {"old"}, {"-n", "1000"});
  build("g.tw", {"from-g"}, {"-n", "1000"});
  int feed = -1;
  const pid_t adding = start({"add", "-q", path("f.tw")}, "", &feed);
  ASSERT_GT(adding, 0);
  usleep(200 * 1000);  // the add holds the lock while it reads its pipe
  const pid_t merging =
      start({"merge", path("f.tw"), path("f.tw"), path("g.tw")}, "/dev/null", nullptr);
  const pid_t creating = start({"create", path("f.tw"), "-n", "1000"}, "/dev/null", nullptr);
  usleep(300 * 1000);
  int wstatus = 0;
  EXPECT_EQ(waitpid(merging, &wstatus, WNOHANG), 0) << "the merge did not wait";
  EXPECT_EQ(waitpid(creating, &wstatus, WNOHANG), 0) << "the create did not wait";
  ASSERT_EQ(write(feed, "from-add\n", 9), 9);
  close(feed);
  EXPECT_EQ(finish(adding), 0);
  EXPECT_EQ(finish(merging), 0);
  EXPECT_EQ(finish(creating), 0);
  // The create replaced the file either last (empty) or before the merge.
  const std::string left = run({"query", path("f.tw")}, "old\nfrom-add\nfrom-g\n").out;
  EXPECT_TRUE(left == "" || left == "from-g\n" || left == "old\nfrom-add\nfrom-g\n") << left;
  // Nothing but the two filters is left in the directory.
  EXPECT_EQ(shell("ls -A '" + dir_ + "'").out, "f.tw\nf.tw.in\ng.tw\ng.tw.in\n");
}

// ---------------------------------------------------------------- build's inputs

TEST_F(CliTest, BuildReadsEveryInputOnceWhateverItIs) {
  // Pipes, FIFOs and process substitutions can be read only once; standard
  // input may be a file read from an offset on.  Each must give build all of
  // its records, the last one without a newline included, and no record
  // may run into the next input's.
  write_file("a", "a1\na2\n");
  write_file("tail", "t1\nt2");
  mkfifo(path("fifo").c_str(), 0600);
  const std::string t = "\"$TARNWICK\" build -v -q '" + path("f.tw") + "' ";
  const std::string a = "'" + path("a") + "'";
  struct Case {
    std::string script;
    std::string records;  // what build must have added, one a line
    int lines;            // the records it read
  };
  const std::string from_seq = "seq 10 1009 | ";
  const std::string ten_to = join(
      [] {
        std::vector<std::string> r;
        for (int i = 10; i < 1010; ++i) r.push_back(std::to_string(i));
        return r;
      }(),
      '\n');
  const Case cases[] = {
      {from_seq + t, ten_to, 1000},
      {from_seq + t + "/dev/stdin", ten_to, 1000},
      {"seq 3 > '" + path("fifo") + "' & " + t + "'" + path("fifo") + "'", "1\n2\n3\n", 3},
      {"printf 'p1\\np2' | " + t + a + " - " + a, "a1\na2\np1\np2\n", 6},
      // A last record of one byte, kept for the second pass as any other.
      {"printf 'apple\\nbanana\\nx' | " + t, "apple\nbanana\nx\n", 3},
      {"{ dd bs=1 count=3 of=/dev/null 2>/dev/null; " + t + "- '" + path("tail") + "'; } < " + a,
       "a2\nt1\nt2\n", 3},
      {"bash -c '\"$TARNWICK\" build -v -q \"$0\" <(seq 10 509) <(seq 510 1009)' '" + path("f.tw") +
           "'",
       ten_to, 1000},
  };
  for (const Case &c : cases) {
    const Outcome r = shell(c.script);
    ASSERT_EQ(r.status, 0) << c.script << "\n" << r.err;
    EXPECT_EQ(
        r.err.rfind(
            "tarnwick: " + path("f.tw") + ": " + std::to_string(c.lines) + " records read, ", 0),
        0U)
        << c.script << "\n"
        << r.err;
    EXPECT_EQ(run({"query", path("f.tw")}, c.records).out, c.records) << c.script;
    std::map<std::string, std::string> o;
    ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("f.tw")}).out, o));
    EXPECT_GE(std::stoull(o["entries"]), split(c.records, '\n').size()) << c.script;
  }
}

TEST_F(CliTest, BuildOfAnEmptyInputThatIsNoFileMakesAnEmptyFilter) {
  // Nothing arrives on a pipe, a device or a process substitution: there is
  // nothing kept for the second pass, and the filter is empty.
  write_file("fruit", "apple\npear\n");
  const std::string t = "\"$TARNWICK\" build -v ";
  const std::string e = "'" + path("e.tw") + "'";
  const std::string fruit = "'" + path("fruit") + "'";
  struct Case {
    std::string script;
    std::string records;  // what the filter must hold
  };
  const Case cases[] = {
      {"true | " + t + e, ""},
      {t + e + " < /dev/null", ""},
      {t + e + " /dev/null", ""},
      {"true | " + t + "-z " + e, ""},
      {"true | " + t + "--grow " + e, ""},
      {"true | " + t + "--layout blocked " + e, ""},
      {t + e + " /dev/null " + fruit + " -  < /dev/null", "apple\npear\n"},
      {"bash -c '" + t + "\"$0\" <(true)' " + e, ""},
      {"bash -c '" + t + "\"$0\" \"$1\" <(true)' " + e + " " + fruit, "apple\npear\n"},
  };
  for (const Case &c : cases) {
    std::remove(path("e.tw").c_str());
    const Outcome r = shell(c.script);
    const std::size_t count = split(c.records, '\n').size();
    EXPECT_EQ(r.status, 0) << c.script << "\n" << r.err;
    EXPECT_EQ(r.err, "tarnwick: " + path("e.tw") + ": " + std::to_string(count) +
                         " records read, " + std::to_string(count) + " new\n")
        << c.script;
    EXPECT_EQ(run({"query", path("e.tw")}, "apple\npear\nplum\n").out, c.records) << c.script;
    std::map<std::string, std::string> o;
    ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("e.tw")}).out, o)) << c.script;
    if (c.records.empty()) {
      EXPECT_EQ(o["bits_set"], "0") << c.script;
    }
  }
}

TEST_F(CliTest, BuildSizesForTheDistinctRecordsNotTheLines) {
  // 60,000 lines holding 12,000 distinct records (the split-block layout
  // stores the count it was sized for as it is); sized for the lines, the
  // filter would be five times too large.
  std::string lines;
  for (int copy = 0; copy < 5; ++copy) lines += join(numbered("user-", 12000), '\n');
  write_file("lines", lines);
  for (const std::string &input :
       {std::string("'") + path("lines") + "'", "/dev/stdin < '" + path("lines") + "'",
        "- < '" + path("lines") + "'"}) {
    const Outcome r =
        shell("cat '" + path("lines") + "' | \"$TARNWICK\" build --layout sbbf '" + path("f.tw") +
              "' " + (input[0] == '\'' ? input : input.substr(0, input.find(' '))));
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> o;
    ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("f.tw")}).out, o));
    const double entries = std::stod(o["entries"]);
    EXPECT_GE(entries, 12000 * 0.99) << input;
    EXPECT_LE(entries, 12000 * 1.05) << input;
  }
  // Never more than the lines, however the estimate falls.
  write_file("few", "x\ny\nz\n");
  ASSERT_EQ(run({"build", "--layout", "sbbf", path("f.tw"), path("few")}).status, 0);
  std::map<std::string, std::string> o;
  ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("f.tw")}).out, o));
  EXPECT_EQ(o["entries"], "3");
  // The estimate plus 1.6 %, as documented: the sketch's standard error is
  // 0.2 %, so a million distinct records are never sized under a million.
  const Outcome million = shell("seq 1 1000000 | \"$TARNWICK\" build '" + path("f.tw") + "'");
  ASSERT_EQ(million.status, 0) << million.err;
  o.clear();
  ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("f.tw")}).out, o));
  EXPECT_GE(std::stod(o["entries"]), 1000000);
  EXPECT_LE(std::stod(o["entries"]), 1000000 * 1.016 * 1.01);
  o.clear();
  // -n still decides.
  ASSERT_EQ(run({"build", "--layout", "sbbf", "-n", "777", path("f.tw"), path("lines")}).status, 0);
  o.clear();
  ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("f.tw")}).out, o));
  EXPECT_EQ(o["entries"], "777");
}

// Lines whose sbbf_hash(), the split-block layout's public and unseeded
// XXH64, has its top 14 bits below `regions` (1: all zero), found by trying,
// as anyone can: a HyperLogLog sketch of 2^14 registers on that hash sees
// them all in `regions` registers, and they all land in as many 2^14ths of
// the blocks of every split-block filter (one block of a small one).
std::vector<std::string> colliding_lines(std::size_t count, std::uint64_t regions = 1) {
  std::vector<std::string> lines;
  char line[32] = "crafted-";
  for (std::uint64_t i = 0; lines.size() < count; ++i) {
    char *end = line + 8;
    for (std::uint64_t v = i; v != 0 || end == line + 8; v >>= 4)
      *end++ = "0123456789abcdef"[v & 15];
    const auto length = static_cast<std::size_t>(end - line);
    if (sbbf_hash(line, length) >> 50 < regions) lines.emplace_back(line, length);
  }
  return lines;
}

TEST_F(CliTest, CraftedLinesNeitherShrinkTheSizingNorBreakAGrowingFiltersBound) {
  const std::vector<std::string> crafted = colliding_lines(1500);
  write_file("crafted", join(crafted, '\n'));
  write_file("absent", join(numbered("absent-", 200000), '\n'));
  const double bound = 0.001;
  // The absent records a filter takes for members, against the bound: at
  // 200,000 of them a rate of 0.0013 is four standard deviations over it.
  const auto false_positives = [&](const std::string &file) {
    const Outcome r = run({"query", "-c", path(file), path("absent")});
    EXPECT_EQ(r.err, "") << file;
    return std::stod(r.out) / 200000;
  };
  struct Case {
    std::vector<std::string> build;  // options of build; none: create --grow, then add
    const char *entries_key;         // info --json's sizing, at least the lines
    bool bounded;                    // a growing filter: its rate within the bound
  };
  const Case cases[] = {
      {{"--layout", "sbbf"}, "entries", false},
      {{"--layout", "blocked"}, "entries", false},
      {{"--grow"}, "entries", true},
      {{}, nullptr, true},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &o : c.build) shown += o + " ";
    if (c.entries_key == nullptr) {
      shown = "create --grow -n 100, then add";
      ASSERT_EQ(run({"create", "--grow", "-n", "100", path("f.tw")}).status, 0);
      const Outcome r = run({"add", path("f.tw"), path("crafted")});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "") << shown;  // no over-fill warning
    } else {
      std::vector<std::string> args{"build", path("f.tw"), path("crafted")};
      args.insert(args.end(), c.build.begin(), c.build.end());
      const Outcome r = run(args);
      ASSERT_EQ(r.status, 0) << shown << r.err;
      std::map<std::string, std::string> o;
      ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("f.tw")}).out, o));
      EXPECT_GE(std::stod(o[c.entries_key]), 0.98 * 1500) << shown;
    }
    if (c.bounded) {
      EXPECT_LE(false_positives("f.tw"), 1.3 * bound) << shown;
    }
    const Outcome members = run({"query", "-c", "-v", path("f.tw"), path("crafted")});
    EXPECT_EQ(members.out, "0\n") << shown;
  }
}

// Crafted lines after three million ordinary ones take the newest slice of a
// growing filter over its share: the adding pass of build --grow starts a
// second slice, twice the first, which a memory limit refuses.  The build
// fails and writes nothing, rather than save the records added so far.
TEST_F(CliTest, AGrowthThatFailsInBuildsSecondPassWritesNothing) {
  if (!memory_limits_work()) GTEST_SKIP() << "the tool does not start under ulimit -v";
  write_file("crafted", join(colliding_lines(6000, 4), '\n'));
  const std::string input = "'" + path("input") + "'";
  ASSERT_EQ(shell("{ seq 1 3000000; cat '" + path("crafted") + "'; } > " + input).status, 0);
  // About 8.6 MB for the first slice and 17 MB for the second.
  const Outcome r = shell("ulimit -s 8192; ulimit -v 40000; \"$TARNWICK\" build --grow '" +
                          path("f.tw") + "' " + input);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tarnwick: out of memory for the growing filter's next slice\n");
  EXPECT_FALSE(exists("f.tw"));
}

TEST_F(CliTest, BuildSaysWhyItCannotKeepAnInputForTheSecondPass) {
  // Where a pipe's records cannot be kept (no room, no temporary directory),
  // build says so and how to read it once instead, and writes nothing.
  const std::string t = "\"$TARNWICK\" build -q '" + path("f.tw") + "'";
  const std::string advice = "); give its record count with -n to read it once, or set TMPDIR\n";
  const std::string head =
      "tarnwick: standard input: cannot keep its records for the second pass in a temporary "
      "file (";
  struct Case {
    std::string script;
    int error;
  };
  const Case cases[] = {
      {"trap '' XFSZ; ulimit -f 8; seq 100000 | " + t, EFBIG},
      {"seq 10 | TMPDIR='" + path("none") + "' " + t, ENOENT},
  };
  for (const Case &c : cases) {
    const Outcome r = shell(c.script);
    EXPECT_EQ(r.status, 2);
    std::string expected = head;
    expected += std::strerror(c.error);
    EXPECT_EQ(r.err, expected + advice) << c.script;
    EXPECT_FALSE(exists("f.tw"));
  }
  // And it leaves nothing behind in the temporary directory it used.
  mkdir(path("tmp").c_str(), 0700);
  ASSERT_EQ(shell("seq 100000 | TMPDIR='" + path("tmp") + "' " + t).status, 0);
  EXPECT_EQ(shell("ls -A '" + path("tmp") + "'").out, "");
}

// ---------------------------------------------------------------- statuses and messages

TEST_F(CliTest, ErrorsNameTheirCause) {
  build("f.tw", {"a"});
  write_file("empty.tw", "");
  struct Case {
    std::string script;
    std::string err;  // standard error begins with it
  };
  const std::string f = "'" + path("f.tw") + "'";
  const std::string x = "'" + path("x.tw") + "'";
  const Case cases[] = {
      {"ulimit -v 100000; \"$TARNWICK\" create --layout blocked " + x + " -n 100000000",
       "tarnwick: " + path("x.tw") +
           ": out of memory for a filter of 100000000 entries at a rate of 0.001\n"},
      // Taken by the split-block layout, so it is the memory that fails.
      {"ulimit -v 200000; \"$TARNWICK\" create --layout sbbf " + x + " -n 3e9",
       "tarnwick: " + path("x.tw") +
           ": out of memory for a filter of 3000000000 entries at a rate of 0.001\n"},
      {"\"$TARNWICK\" create --layout blocked " + x + " -n 2147483648",
       "tarnwick: " + path("x.tw") +
           ": the blocked layout sizes for at most 2147483647 entries, not 2147483648; --layout "
           "sbbf takes more\n"},
      {"\"$TARNWICK\" create --layout blocked " + x + " -n 300000000 -e 0.0001",
       "tarnwick: " + path("x.tw") +
           ": a blocked filter holds at most 2147483647 bits (256 MiB), too few for 300000000 "
           "entries at a rate of 0.0001; --layout sbbf makes larger ones\n"},
      {"\"$TARNWICK\" create --layout blocked " + x + " -n 100 -e 0.9999999",
       "tarnwick: " + path("x.tw") +
           ": a rate of 0.9999999 for 100 entries needs less than one "
           "bit"},
      {"ulimit -v 60000; cat " + f + " | \"$TARNWICK\" info /dev/stdin", ""},
      {"\"$TARNWICK\" info '" + path("empty.tw") + "'",
       "tarnwick: " + path("empty.tw") + ": an empty file, not a filter\n"},
      {"\"$TARNWICK\" info /dev/null", "tarnwick: /dev/null: an empty file, not a filter\n"},
      {"true | \"$TARNWICK\" info /dev/stdin",
       "tarnwick: /dev/stdin: an empty file, not a filter\n"},
      // A file of length 0 that has bytes to read is no empty file.
      {"\"$TARNWICK\" info /proc/self/maps",
       std::string("tarnwick: /proc/self/maps: ") + bloom_strerror(BLOOM_E_FORMAT) + "\n"},
      // The limits keep a tool that reads the stream whole from taking the
      // machine's memory.
      {"ulimit -v 200000; \"$TARNWICK\" info /dev/zero",
       std::string("tarnwick: /dev/zero: ") + bloom_strerror(BLOOM_E_FORMAT) + "\n"},
      {"ulimit -v 100000; head -c 300000000 /dev/zero | \"$TARNWICK\" info /dev/stdin",
       std::string("tarnwick: /dev/stdin: ") + bloom_strerror(BLOOM_E_FORMAT) + "\n"},
  };
  for (const Case &c : cases) {
    if (c.script.find("ulimit -v") != std::string::npos && !memory_limits_work()) continue;
    const Outcome r = shell(c.script);
    if (c.err.empty()) {  // only a bound that the filter fits in
      EXPECT_EQ(r.status, 0) << c.script << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2) << c.script;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.script;
    EXPECT_FALSE(exists("x.tw")) << c.script;
  }
  // A piped filter beyond the memory limit names the file, not an exception.
  if (!memory_limits_work()) GTEST_SKIP() << "the tool does not start under ulimit -v";
  build("big.tw", {"a"}, {"--layout", "sbbf", "-n", "20000000"});
  const Outcome r =
      shell("ulimit -v 60000; cat '" + path("big.tw") + "' | \"$TARNWICK\" info /dev/stdin");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("tarnwick: /dev/stdin: ") + bloom_strerror(BLOOM_E_NOMEM) + "\n");
}

// A standard stream closed by the caller is no free descriptor for the tool's
// own files: the filter must not be read as records nor any file written
// with the output or the messages.  A closed standard input reads as closed.
TEST_F(CliTest, ClosedStandardStreamsStayClosedAndTakeNoFile) {
  build("f.tw", {"a", "b"});
  write_file("in", "c\nd\n");
  const std::string original = read_file("f.tw");
  const std::string bad_input = std::string("tarnwick: standard input: ") + std::strerror(EBADF);
  const std::string bad_output = std::string("tarnwick: standard output: ") + std::strerror(EBADF);
  enum After { same, holds_input, made, not_made };
  struct Case {
    std::string args;    // after "$TARNWICK"; W is a copy of f.tw, X a new file
    const char *closed;  // the redirection that closes it
    int status;
    std::string err;  // the whole of standard error
    After after;
  };
  const Case cases[] = {
      {"add W", "<&-", 2, bad_input, same},
      {"add -v W IN", "<&-", 0, "tarnwick: W: 2 records read, 2 new", holds_input},
      {"add W IN", ">&-", 0, "", holds_input},
      {"add W IN", "2>&-", 0, "", holds_input},
      {"add W MISSING", "2>&-", 2, "", same},
      {"query W", "<&-", 2, bad_input, same},
      {"query W IN", "<&-", 1, "", same},
      {"query -c W IN", ">&-", 2, bad_output, same},
      {"query W MISSING IN", "2>&-", 2, "", same},
      {"build -n 5 X", "<&-", 2, bad_input, not_made},
      {"build X", "<&-", 2, bad_input, not_made},
      {"build X IN", "<&-", 0, "", made},
      {"build X IN", ">&-", 0, "", made},
      {"build -v X IN", "2>&-", 0, "", made},
      {"create -n 5 X", "<&-", 0, "", made},
      {"create -n 5 X", ">&-", 0, "", made},
      {"create -n 5 X", "2>&-", 0, "", made},
      {"info W", "<&-", 0, "", same},
      {"info W", ">&-", 2, bad_output, same},
      {"merge X W W", "<&-", 0, "", made},
      {"merge X W W", "2>&-", 0, "", made},
  };
  for (const Case &c : cases) {
    std::string args = c.args;
    for (const auto &[word, name] : {std::pair<std::string, std::string>{"W", "w.tw"},
                                     {"X", "x.tw"},
                                     {"IN", "in"},
                                     {"MISSING", "missing"}}) {
      for (std::size_t at = args.find(word); at != std::string::npos; at = args.find(word, at)) {
        const bool whole = (at == 0 || args[at - 1] == ' ') &&
                           (at + word.size() == args.size() || args[at + word.size()] == ' ');
        if (!whole) {
          at += word.size();
          continue;
        }
        args.replace(at, word.size(), path(name));
        at += path(name).size();
      }
    }
    const std::string shown = c.args + " " + c.closed;
    write_file("w.tw", original);
    std::remove(path("x.tw").c_str());
    // A tool that waits on a descriptor it took for standard input never
    // ends: the timeout turns that into a failure.
    const Outcome r = shell("timeout 60 \"$TARNWICK\" " + args + " " + c.closed);
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    std::string err = c.err.empty() ? "" : c.err + "\n";
    if (const std::size_t at = err.find("W:"); at != std::string::npos) {
      err.replace(at, 1, path("w.tw"));
    }
    EXPECT_EQ(r.err, err) << shown;
    switch (c.after) {
      case same:
        EXPECT_EQ(read_file("w.tw"), original) << shown;
        break;
      case holds_input:
        EXPECT_EQ(run({"query", path("w.tw"), path("in")}).out, "c\nd\n") << shown;
        EXPECT_EQ(run({"query", path("w.tw")}, "a\nb\n").out, "a\nb\n") << shown;
        break;
      case made:
        EXPECT_EQ(run({"info", path("x.tw")}).status, 0) << shown;
        break;
      case not_made:
        EXPECT_FALSE(exists("x.tw")) << shown;
        break;
    }
  }
}

TEST_F(CliTest, TheLayoutIsSplitBlockUnlessTheBlockedOneIsAskedFor) {
  struct Case {
    std::vector<std::string> options;
    const char *layout;  // info --json's
  };
  const Case cases[] = {
      {{}, "sbbf"},
      {{"--layout", "sbbf"}, "sbbf"},
      {{"--layout", "blocked"}, "blocked"},
      // Options only the blocked layout has choose it.
      {{"-b", "1024"}, "blocked"},
      {{"--exact"}, "blocked"},
  };
  for (const Case &c : cases) {
    for (const char *command : {"create", "build"}) {
      std::vector<std::string> args{command, path("f.tw"), "-n", "100"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      ASSERT_EQ(run(args).status, 0) << command;
      std::map<std::string, std::string> o;
      ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("f.tw")}).out, o));
      EXPECT_EQ(o["layout"], c.layout) << command << " " << c.options.size();
    }
  }
}

TEST_F(CliTest, CountsMayBeWrittenInFloatingForm) {
  ASSERT_EQ(run({"create", path("f.tw"), "-n", "1e3", "--layout", "sbbf"}).status, 0);
  ASSERT_EQ(run({"create", path("g.tw"), "-n", "2.5E3", "--layout", "sbbf"}).status, 0);
  std::map<std::string, std::string> f;
  std::map<std::string, std::string> g;
  ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("f.tw")}).out, f));
  ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("g.tw")}).out, g));
  EXPECT_EQ(f["entries"], "1000");
  EXPECT_EQ(g["entries"], "2500");
}

TEST_F(CliTest, AQueryGoesOnPastAnInputItCannotRead) {
  // As grep does: the unreadable input is reported, the others are still
  // answered, and the status is 2.
  build("f.tw", {"a", "b"});
  write_file("in", "a\nz\nb\n");
  mkdir(path("dir").c_str(), 0755);
  for (const std::string &bad : {path("missing"), path("dir")}) {
    const Outcome r = run({"query", path("f.tw"), bad, path("in"), "-"}, "b\n");
    EXPECT_EQ(r.out, "a\nb\nb\n") << bad;
    EXPECT_EQ(r.status, 2) << bad;
    const int error = bad == path("missing") ? ENOENT : EISDIR;
    EXPECT_EQ(r.err, "tarnwick: " + bad + ": " + std::strerror(error) + "\n");
  }
}

TEST_F(CliTest, AMissingInputKeepsStatusTwoWhenThePipeCloses) {
  // Output far beyond a pipe's buffer, so the writes meet the closed pipe.
  build("f.tw", numbered("", 1000));
  std::string big;
  for (int i = 0; i < 200; ++i) big += join(numbered("", 1000), '\n');
  write_file("big", big);
  const std::string script = "\"$TARNWICK\" query '" + path("f.tw") + "' '" + path("missing") +
                             "' '" + path("big") + "' | head -1 > /dev/null";
  // The pipeline's status is head's; the tool's is what bash keeps of it.
  const Outcome r = shell("bash -c '" + script + "; exit ${PIPESTATUS[0]}'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tarnwick: " + path("missing") + ": " + std::strerror(ENOENT) + "\n");
}

TEST_F(CliTest, EveryCommandThatLeavesAFilterOverTwiceItsRateWarns) {
  const std::string warning =
      ": warning: the estimated error is over twice the target: the filter holds more than it "
      "was sized for; build a larger one\n";
  const std::string lines = join(numbered("line ", 1500), '\n');
  write_file("lines", lines);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string file;  // the filter left over-filled
  };
  const Case cases[] = {
      {{"build", "--layout", "sbbf", "-n", "500", path("f.tw"), path("lines")}, "", path("f.tw")},
      {{"add", path("g.tw")}, lines, path("g.tw")},
      {{"merge", path("m.tw"), path("s1.tw"), path("s2.tw"), path("s3.tw")}, "", path("m.tw")},
  };
  // Split-block filters: the blocked layout's smallest, one 32 KiB bucket,
  // holds thousands.
  ASSERT_EQ(run({"create", "--layout", "sbbf", path("g.tw"), "-n", "500"}).status, 0);
  for (int i = 1; i <= 3; ++i) {
    // Each shard within its size, the union three times over.
    build("s" + std::to_string(i) + ".tw", numbered("s" + std::to_string(i) + "-", 500),
          {"--layout", "sbbf", "-n", "500"});
  }
  for (const Case &c : cases) {
    const Outcome r = run(c.args, c.input);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.err, "tarnwick: " + c.file + warning) << c.args[0];
  }
}

TEST_F(CliTest, InfoTellsAnEvenBucketCountFromOverFilling) {
  // --exact sizes by the formula alone: 100000 entries at 0.001 in 32 KiB
  // buckets come to 6 buckets, whose rate is several times the target while
  // the filter holds only what it was sized for.
  const std::vector<std::string> records = numbered("even ", 100000);
  write_file("records", join(records, '\n'));
  const Outcome built = run({"build", "--exact", "-n", "100000", path("even.tw"), path("records")});
  EXPECT_EQ(built.status, 0);
  EXPECT_NE(built.err.find("the bucket count (6) is even"), std::string::npos) << built.err;
  std::map<std::string, std::string> o;
  ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("even.tw")}).out, o));
  ASSERT_EQ(o["buckets"], "6");
  EXPECT_EQ(o["over_full"], "true");
  EXPECT_EQ(o["warning"], "even-buckets");
  EXPECT_NE(run({"info", path("even.tw")})
                .out.find("\nwarning: the estimated error is over twice "
                          "the target, and not from over-filling"),
            std::string::npos);
  // The same filter filled three times over is over-filled.
  ASSERT_EQ(run({"create", "--exact", "-n", "30000", path("full.tw")}).status, 0);
  ASSERT_EQ(run({"add", path("full.tw"), path("records")}).status, 0);
  o.clear();
  ASSERT_TRUE(parse_flat_json(run({"info", "--json", path("full.tw")}).out, o));
  EXPECT_EQ(o["warning"], "over-filled");
}

TEST_F(CliTest, InfoJsonIsValidUtf8WhateverTheFileName) {
  // Invalid bytes (a Latin-1 é, a lone continuation byte, a truncated
  // sequence, an encoded surrogate) become U+FFFD each; valid UTF-8 and
  // escapes stay.
  const std::string name = "caf\xe9-\x80-\xe2\x82-\xed\xa0\x80-\xc3\xa9-\"q\".tw";
  build(name, {"a"});
  const Outcome r = run({"info", "--json", path(name)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bad = "\\ufffd";
  const std::string expected = "\"file\":\"" + dir_ + "/caf" + bad + "-" + bad + "-" + bad + bad +
                               "-" + bad + bad + bad + "-\xc3\xa9-\\\"q\\\".tw\"";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  // What Python's json module makes of it.
  write_file("out.json", r.out);
  const Outcome parsed = shell(
      "/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1], "
      "encoding=\"utf-8\"))[\"layout\"])' '" +
      path("out.json") + "'");
  EXPECT_EQ(parsed.out, "sbbf\n") << parsed.err;
}

}  // namespace
