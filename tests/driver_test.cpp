// End-to-end tests of tarnwick-test: run the built program and compare its
// standard output, standard error and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

std::vector<char *> argv_of(std::vector<std::string> &args) {
  std::vector<char *> v;
  v.reserve(args.size() + 1);
  for (auto &a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Runs `prefix... tarnwick-test args...` to completion.  Standard error goes
// to an unlinked temporary file so neither stream can block the child.
Outcome run_prefixed(std::vector<std::string> prefix, const std::vector<std::string> &args) {
  std::vector<std::string> all = std::move(prefix);
  all.emplace_back(TARNWICK_TEST_BINARY);
  all.insert(all.end(), args.begin(), args.end());

  FILE *err = std::tmpfile();
  int out_pipe[2];
  if (err == nullptr || pipe(out_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    std::vector<char *> argv = argv_of(all);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  return collect(pid, out_pipe[0], err);
}

Outcome run(const std::vector<std::string> &args) { return run_prefixed({}, args); }

// Runs tarnwick-test with its standard output lost: on /dev/full, where every
// write fails with ENOSPC, or closed, where it fails with EBADF.  Only the
// status and standard error are left to look at.
enum class LostOutput { dev_full, closed };
Outcome run_losing_output(const std::vector<std::string> &args, LostOutput how) {
  std::vector<std::string> all{TARNWICK_TEST_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  FILE *err = std::tmpfile();
  if (err == nullptr) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(err), STDERR_FILENO);
    if (how == LostOutput::closed) {
      close(STDOUT_FILENO);
    } else {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, STDOUT_FILENO) < 0) _exit(126);
      close(full);
    }
    std::vector<char *> argv = argv_of(all);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return collect(pid, -1, err);
}

// Runs the program on a pseudo-terminal, where its standard output is line
// buffered, and stops it once `marker` has appeared: enough to see which path
// it chose without waiting for the whole default run plan.
std::string run_until(const std::vector<std::string> &args, const std::string &marker) {
  std::vector<std::string> all{TARNWICK_TEST_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  termios raw{};
  cfmakeraw(&raw);  // no "\r\n" translation
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    std::vector<char *> argv = argv_of(all);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while (out.find(marker) == std::string::npos && (n = read(master, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  return out;
}

std::vector<std::string> lines_of(const std::string &s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Expected lines are literal text except for {ADDR} (a pointer as %p prints
// it), {N} (a signed decimal) and {ANY} (the rest of the line).
bool matches(const std::string &got, const std::string &expected) {
  std::size_t g = 0;
  std::size_t e = 0;
  while (e < expected.size()) {
    if (expected.compare(e, 6, "{ADDR}") == 0) {
      if (got.compare(g, 2, "0x") != 0) return false;
      g += 2;
      const std::size_t digits = g;
      while (g < got.size() && std::isxdigit(static_cast<unsigned char>(got[g])) != 0) g++;
      if (g == digits) return false;
      e += 6;
    } else if (expected.compare(e, 3, "{N}") == 0) {
      if (g < got.size() && got[g] == '-') g++;
      const std::size_t digits = g;
      while (g < got.size() && std::isdigit(static_cast<unsigned char>(got[g])) != 0) g++;
      if (g == digits) return false;
      e += 3;
    } else if (expected.compare(e, 5, "{ANY}") == 0) {
      return true;
    } else {
      if (g >= got.size() || got[g] != expected[e]) return false;
      g++;
      e++;
    }
  }
  return g == got.size();
}

void expect_lines(const std::vector<std::string> &got, std::size_t from,
                  const std::vector<std::string> &want) {
  ASSERT_GE(got.size(), from + want.size()) << "output too short";
  for (std::size_t i = 0; i < want.size(); i++) {
    EXPECT_TRUE(matches(got[from + i], want[i]))
        << "line " << from + i << ": got \"" << got[from + i] << "\", want \"" << want[i] << "\"";
  }
}

const std::vector<std::string> banner = {"-----------------------------", "testing tarnwick..."};

// The eleven report lines of a filter, with the address left open.
std::vector<std::string> report(const std::string &entries, const std::string &error,
                                const std::string &bits, const std::string &bpe,
                                const std::string &bytes, const std::string &buckets,
                                const std::string &bucket_bytes, const std::string &exponent,
                                const std::string &mask, const std::string &k) {
  return {"bloom at {ADDR}",
          " ->entries = " + entries,
          " ->error = " + error,
          " ->bits = " + bits,
          " ->bits per elem = " + bpe,
          " ->bytes = " + bytes,
          " ->buckets = " + buckets,
          " ->bucket_bytes = " + bucket_bytes,
          " ->bucket_bytes_exponent = " + exponent,
          " ->bucket_bits_fast_mod_operand = " + mask,
          " ->hash functions = " + k};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::vector<std::string> report_102 =
    report("102", "0.100000", "262144", "2570.039216", "32768", "1", "32768", "15", "0777777", "4");
const std::vector<std::string> report_100_0001 = report(
    "100", "0.001000", "262144", "2621.440000", "32768", "1", "32768", "15", "0777777", "10");
const std::vector<std::string> report_1m = report("1000000", "0.001000", "14417920", "14.417920",
                                                  "1802240", "55", "32768", "15", "0777777", "10");
const std::vector<std::string> report_10m =
    report("10000000", "0.001000", "143917056", "14.391706", "17989632", "549", "32768", "15",
           "0777777", "10");

// ------------------------------------------------------------ default plan

// The whole default run plan is slow (eleven million random reads, ten
// million insertions), so one test runs it once and checks it line by line.
TEST(DefaultPlan, RunsEveryScenarioInOrderAndEndsWithTheCredit) {
  const Outcome result = run({});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = lines_of(result.out);

  expect_lines(lines, 0,
               concat({banner,
                       {"----- basic -----", "bloom at {ADDR} not initialized!",
                        "bloom at {ADDR} not initialized!"},
                       report_102}));
  ASSERT_GE(lines.size(), 16U);
  // Both not-ready lines and the report name the scenario's one record.
  const std::string addr = lines[3].substr(9, lines[3].find(' ', 9) - 9);
  EXPECT_EQ(lines[4], "bloom at " + addr + " not initialized!");
  EXPECT_EQ(lines[5], "bloom at " + addr);

  std::size_t at = 16;
  expect_lines(lines, at,
               concat({{"----- add_random(100, 0.001000, 300, 0) -----"},
                       report_100_0001,
                       {"added 300, collisions {N}"}}));
  at += 13;
  for (int run_no = 0; run_no < 10; run_no++) {
    SCOPED_TRACE(run_no);
    expect_lines(lines, at,
                 concat({{"----- add_random(1000000, 0.001000, 1000000, 0) -----"},
                         report_1m,
                         {"added 1000000, collisions {N}"}}));
    at += 13;
  }
  expect_lines(lines, at,
               concat({{"----- perf_loop -----"},
                       report_10m,
                       {"Added 10000000 elements of size 4, took {N} ms (collisions=1267)",
                        "10000000,17989632,{N}", "", "Brought to you by tarnwick-BLOOM_VERSION"}}));
  EXPECT_EQ(lines.size(), at + 16);
  // The two timing lines report the same milliseconds.
  ASSERT_GE(lines.size(), at + 14);
  const std::string ms = lines[at + 12].substr(lines[at + 12].find("took ") + 5);
  EXPECT_EQ(ms.substr(0, ms.find(' ')), lines[at + 13].substr(lines[at + 13].rfind(',') + 1));
}

// ------------------------------------------------------------ single runs

struct TimingCase {
  const char *entries;
  const char *count;
  const char *count_shown;  // as converted
  std::vector<std::string> report;
  std::string collisions;
  std::string bytes;
};

TEST(TimingRun, CountsAreFixedByTheAlgorithm) {
  const auto report_1000 = report("1000", "0.001000", "262144", "262.144000", "32768", "1", "32768",
                                  "15", "0777777", "10");
  const TimingCase cases[] = {
      {"1000", "5000", "5000", report_1000, "0", "32768"},
      {"1000", "0", "0", report_1000, "0", "32768"},
      // Hostile counts: none inserts anything, and each is shown as converted.
      {"1000", "", "0", report_1000, "0", "32768"},
      {"1000", "-99999999999", "-2147483648", report_1000, "0", "32768"},
      {"1000", "0x10", "0", report_1000, "0", "32768"},
      {"100000", "1000000", "1000000",
       report("100000", "0.001000", "1572864", "15.728640", "196608", "6", "32768", "15", "0777777",
              "10"),
       "514310", "196608"},
  };
  for (const TimingCase &c : cases) {
    SCOPED_TRACE(std::string(c.entries) + " " + c.count);
    const Outcome r = run({"-p", c.entries, c.count});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    EXPECT_EQ(lines.size(), 2U + 1U + 11U + 2U);
    expect_lines(lines, 0,
                 concat({banner,
                         {"----- perf_loop -----"},
                         c.report,
                         {std::string("Added ") + c.count_shown +
                              " elements of size 4, took {N} ms "
                              "(collisions=" +
                              c.collisions + ")",
                          std::string(c.entries) + "," + c.bytes + ",{N}"}}));
  }
}

TEST(RandomFillRun, PrintsHeaderReportAndResult) {
  struct Case {
    std::vector<std::string> args;
    std::string header;
    std::vector<std::string> report;
    std::string result;
  };
  const auto r100 =
      report("100", "0.010000", "32768", "327.680000", "4096", "1", "4096", "12", "077777", "7");
  const auto r100_default = report("100", "0.010000", "262144", "2621.440000", "32768", "1",
                                   "32768", "15", "0777777", "7");
  const Case cases[] = {
      {{"-c", "100", "0.01", "0"}, "(100, 0.010000, 0, 0)", r100_default, "added 0, collisions 0"},
      {{"-c", "100", "0.01", "-5"},
       "(100, 0.010000, -5, 0)",
       r100_default,
       "added -5, collisions 0"},
      {{"-c", "100", "0.01", "300"},
       "(100, 0.010000, 300, 0)",
       r100_default,
       "added 300, collisions {N}"},
      {{"-c", "100", "0.01", "300", "4096"},
       "(100, 0.010000, 300, 4096)",
       r100,
       "added 300, collisions {N}"},
      // Numbers are read like atoi/atof: trailing junk is ignored.
      {{"-c", "100x", "1e-2", "300"},
       "(100, 0.010000, 300, 0)",
       r100_default,
       "added 300, collisions {N}"},
      {{"-cache", "100", "0.01", "300", "4096"},
       "(100, 0.010000, 300, 4096)",
       r100,
       "added 300, collisions {N}"},
      // Hostile numbers that still make a valid run.  Empty strings, bare
      // signs and "0x10" read as 0 (so COUNT inserts nothing and CACHE_SIZE
      // asks for the default); a COUNT beyond 32 bits saturates; "1e309" as an
      // integer is 1.
      {{"-c", "100", "0.01", ""}, "(100, 0.010000, 0, 0)", r100_default, "added 0, collisions 0"},
      {{"-c", "100", "0.01", "-", "+"},
       "(100, 0.010000, 0, 0)",
       r100_default,
       "added 0, collisions 0"},
      {{"-c", "100", "0.01", "0x10", "0x10"},
       "(100, 0.010000, 0, 0)",
       r100_default,
       "added 0, collisions 0"},
      {{"-c", "100", "0.01", "300", ""},
       "(100, 0.010000, 300, 0)",
       r100_default,
       "added 300, collisions {N}"},
      {{"-c", "100", "0.01", "-99999999999"},
       "(100, 0.010000, -2147483648, 0)",
       r100_default,
       "added -2147483648, collisions 0"},
      {{"-c", "1e309", "0.01", "300"},
       "(1, 0.010000, 300, 0)",
       report("1", "0.010000", "262144", "262144.000000", "32768", "1", "32768", "15", "0777777",
              "7"),
       "added 300, collisions {N}"},
      // A bucket larger than the formula's array is valid: the array grows to
      // one bucket, up to the largest bucket of 2^27 bytes.
      {{"-c", "100", "0.01", "300", "1048576"},
       "(100, 0.010000, 300, 1048576)",
       report("100", "0.010000", "8388608", "83886.080000", "1048576", "1", "1048576", "20",
              "037777777", "7"),
       "added 300, collisions {N}"},
      {{"-c", "1", "0.5", "0", "134217728"},
       "(1, 0.500000, 0, 134217728)",
       report("1", "0.500000", "1073741824", "1073741824.000000", "134217728", "1", "134217728",
              "27", "07777777777", "2"),
       "added 0, collisions 0"},
  };
  for (const Case &c : cases) {
    std::string args;
    for (const std::string &a : c.args) args += " '" + a + "'";
    SCOPED_TRACE(args);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    EXPECT_EQ(lines.size(), 2U + 1U + 11U + 1U);
    expect_lines(
        lines, 0,
        concat({banner, {"----- add_random" + c.header + " -----"}, c.report, {c.result}}));
  }
}

TEST(CommandLine, WrongNumberOfRandomFillValuesPrintsUsage) {
  const std::vector<std::vector<std::string>> cases = {{"-c"},
                                                       {"-c", "100"},
                                                       {"-c", "100", "0.01"},
                                                       {"-c", "1", "2", "3", "4", "5"},
                                                       {"-cx", "1", "2", "3", "4", "5", "6"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args.size());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, banner[0] + "\n" + banner[1] + "\n-c ENTRIES ERROR COUNT [CACHE_SIZE]\n");
  }
}

TEST(CommandLine, TimingOptionIgnoresWhatFollowsItsTwoCharacters) {
  const Outcome r = run({"-pfoo", "1000", "10"});
  EXPECT_EQ(r.status, 0);
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[2], "----- perf_loop -----");
}

TEST(CommandLine, AnythingElseRunsTheDefaultPlan) {
  const std::vector<std::vector<std::string>> cases = {
      {"-P", "1000", "5000"}, {"-h"}, {"42"}, {"-p", "1000"}, {"-p", "1000", "5000", "9"}, {"-"}};
  const std::string marker = "----- add_random(100, 0.001000, 300, 0) -----";
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0] + " with " + std::to_string(args.size()) + " arguments");
    const auto lines = lines_of(run_until(args, marker));
    expect_lines(lines, 0,
                 concat({banner,
                         {"----- basic -----", "bloom at {ADDR} not initialized!",
                          "bloom at {ADDR} not initialized!"},
                         report_102,
                         {marker}}));
  }
}

// ------------------------------------------------------------ lost output

// Every way a run can end normally, including the default plan's return from
// main, reports a failure when its output could not be written; the message
// goes to standard error, which is intact.
TEST(LostOutput, EveryNormalEndFailsWithAMessage) {
  const std::vector<std::vector<std::string>> paths = {
      {"-p", "1000", "10"}, {"-c", "100", "0.01", "10"}, {"-c"}, {}};
  for (const auto &args : paths) {
    for (const LostOutput how : {LostOutput::dev_full, LostOutput::closed}) {
      if (args.empty() && how == LostOutput::closed) continue;  // one slow default plan is enough
      SCOPED_TRACE((args.empty()
                        ? std::string("default plan")
                        : args[0] + " with " + std::to_string(args.size()) + " arguments") +
                   (how == LostOutput::closed ? ", closed" : ", /dev/full"));
      const Outcome r = run_losing_output(args, how);
      EXPECT_EQ(r.status, EXIT_FAILURE);
      const std::string cause =
          how == LostOutput::closed ? "Bad file descriptor" : "No space left on device";
      EXPECT_EQ(r.err, "tarnwick-test: cannot write standard output: " + cause + "\n");
    }
  }
}

// ------------------------------------------------------------ failed checks

struct FailCase {
  std::vector<std::string> args;
  std::vector<std::string> out;  // after the banner
  std::string check;
};

// A failed check: one diagnostic naming the check text, the source `test` and
// a line; a failure status; nothing printed after it.
void expect_failed_check(const Outcome &r, const FailCase &c) {
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 128 + SIGSEGV);
  const auto lines = lines_of(r.out);
  EXPECT_EQ(lines.size(), 2 + c.out.size());
  expect_lines(lines, 0, concat({banner, c.out}));
  const std::size_t at = r.err.find("test.cpp:");
  EXPECT_TRUE(at != std::string::npos && std::isdigit(static_cast<unsigned char>(r.err[at + 9])))
      << r.err;
  EXPECT_NE(r.err.find(c.check), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(FailedCheck, RefusedInitialisationStopsTheRun) {
  const std::string init_size = "bloom_init_size(&bloom, entries, error, cache_size) == 0";
  const std::string init = "bloom_init(&bloom, entries, 0.001) == 0";
  const FailCase cases[] = {
      {{"-c", "0", "0.001", "300"}, {"----- add_random(0, 0.001000, 300, 0) -----"}, init_size},
      {{"-c", "abc", "0,01", "300"}, {"----- add_random(0, 0.000000, 300, 0) -----"}, init_size},
      {{"-c", "100", "0.01", "300", "-1"},
       {"----- add_random(100, 0.010000, 300, -1) -----"},
       init_size},
      // Out of int range saturates, and the library refuses the size.
      {{"-c", "99999999999", "0.01", "300"},
       {"----- add_random(2147483647, 0.010000, 300, 0) -----"},
       init_size},
      {{"-c", "-99999999999", "0.01", "300"},
       {"----- add_random(-2147483648, 0.010000, 300, 0) -----"},
       init_size},
      // Empty strings, bare signs and text read as 0.
      {{"-c", "", "0.01", "300"}, {"----- add_random(0, 0.010000, 300, 0) -----"}, init_size},
      {{"-c", "100", "", "300"}, {"----- add_random(100, 0.000000, 300, 0) -----"}, init_size},
      {{"-c", "-", "+", "300"}, {"----- add_random(0, 0.000000, 300, 0) -----"}, init_size},
      {{"-c", "nan", "0.01", "300"}, {"----- add_random(0, 0.010000, 300, 0) -----"}, init_size},
      // atoi stops at the "x"; atof reads "0x10" as hexadecimal 16.
      {{"-c", "0x10", "0.01", "300"}, {"----- add_random(0, 0.010000, 300, 0) -----"}, init_size},
      {{"-c", "100", "0x10", "300"}, {"----- add_random(100, 16.000000, 300, 0) -----"}, init_size},
      // Rates that are no probability: overflow to infinity, not a number.
      {{"-c", "100", "1e309", "300"}, {"----- add_random(100, inf, 300, 0) -----"}, init_size},
      {{"-c", "100", "-1e309", "300"}, {"----- add_random(100, -inf, 300, 0) -----"}, init_size},
      {{"-c", "100", "nan", "300"}, {"----- add_random(100, nan, 300, 0) -----"}, init_size},
      // Bucket sizes the probe cannot use: not a power of two, 2^31 (shown as
      // its signed reading), a saturated 2^31 that is 2^31 - 1, and 2^28, one
      // step beyond the largest bucket.
      {{"-c", "100", "0.01", "300", "3"},
       {"----- add_random(100, 0.010000, 300, 3) -----"},
       init_size},
      {{"-c", "100", "0.01", "300", "-2147483648"},
       {"----- add_random(100, 0.010000, 300, -2147483648) -----"},
       init_size},
      {{"-c", "100", "0.01", "300", "2147483648"},
       {"----- add_random(100, 0.010000, 300, 2147483647) -----"},
       init_size},
      {{"-c", "100", "0.01", "300", "268435456"},
       {"----- add_random(100, 0.010000, 300, 268435456) -----"},
       init_size},
      {{"-p", "0", "10"}, {"----- perf_loop -----"}, init},
      {{"-p", "4294967296", "10"}, {"----- perf_loop -----"}, init},
      {{"-p", "", "10"}, {"----- perf_loop -----"}, init},
      {{"-p", "0x10", "10"}, {"----- perf_loop -----"}, init},
  };
  for (const FailCase &c : cases) {
    std::string args;
    for (const std::string &a : c.args) args += " '" + a + "'";
    SCOPED_TRACE(args);
    expect_failed_check(run(c.args), c);
  }
}

// With /dev/null bound over /dev/urandom in a private mount namespace, the
// first read returns 0 bytes and must stop the run.
TEST(FailedCheck, ShortReadOfTheRandomDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const Outcome probe = run_prefixed(
      {"unshare", "-m", "sh", "-c", "mount --bind /dev/null /dev/urandom && exec \"$@\"", "sh"},
      {"-c", "100", "0.01", "0"});
  if (probe.status != 0) GTEST_SKIP() << "unshare or mount unavailable: " << probe.err;

  const Outcome r = run_prefixed(
      {"unshare", "-m", "sh", "-c", "mount --bind /dev/null /dev/urandom && exec \"$@\"", "sh"},
      {"-c", "100", "0.01", "300"});
  FailCase c{{}, {"----- add_random(100, 0.010000, 300, 0) -----"}, "read(fd, block, 32) == 32"};
  const auto r100 = report("100", "0.010000", "262144", "2621.440000", "32768", "1", "32768", "15",
                           "0777777", "7");
  c.out.insert(c.out.end(), r100.begin(), r100.end());
  expect_failed_check(r, c);
}

}  // namespace
