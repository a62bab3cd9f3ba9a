// The tool as a process.  Its cleanup of interrupted saves, with a tool
// whose library writes named temporaries only (as on a file system without
// O_TMPFILE): a save cut off by a signal must leave neither the target nor a
// temporary.  The file-size limit is the signal a user meets without sending
// one: a save that reaches it gets SIGXFSZ, whose default action ends the
// process with the half-written temporary still named in the directory.
// And the companion program `tarnwick parquet` runs, found from the tool's
// own file wherever it was copied.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class CliProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tarnwick-signal-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the tool with ARGS, standard input from INPUT (a file under the
  // directory, or /dev/null) and its files limited to 4 KiB, far below the
  // filters written here; returns the wait status.
  int run_limited(const std::vector<std::string> &args, const std::string &input) const {
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit size{4096, 4096};
      const rlimit core{0, 0};
      setrlimit(RLIMIT_FSIZE, &size);
      setrlimit(RLIMIT_CORE, &core);
      signal(SIGXFSZ, SIG_DFL);
      if (freopen(input.c_str(), "r", stdin) == nullptr) _exit(126);
      std::vector<char *> argv{const_cast<char *>(TARNWICK_CLI_BINARY)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(TARNWICK_CLI_BINARY, argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string dir_;
};

TEST_F(CliProcessTest, ASaveCutOffByTheFileSizeLimitLeavesNoTemporary) {
  const std::string records = dir_ + "/records";
  {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "record " + std::to_string(i) + "\n";
    FILE *out = std::fopen(records.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(text.c_str(), out);
    std::fclose(out);
  }
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string input;
  };
  const std::string filter = dir_ + "/f.tw";
  const std::vector<Case> cases = {
      {"create", {"create", "-n", "2000000", filter}, "/dev/null"},
      {"build", {"build", "-q", "-n", "2000000", filter}, records},
      {"build, blocked", {"build", "-q", "--layout", "blocked", "-n", "2000000", filter}, records},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int status = run_limited(c.args, c.input);
    // It dies by the signal (re-raised by its handler), as the caller must
    // see; a status would mean the limit did not bite and the case proves
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    const std::vector<std::string> left = entries();
    EXPECT_EQ(left, std::vector<std::string>{"records"}) << left.size() << " entries";
    for (const std::string &name : left) {
      if (name != "records") std::filesystem::remove(dir_ + "/" + name);
    }
  }
}

#ifdef TARNWICK_PARQUET_BINARY
// Runs PROGRAM with ARGS, standard output and error to files; returns the
// exit status (-1 for a signal) and what each stream received.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Outcome run_program(const std::string &dir, const std::string &program,
                    const std::vector<std::string> &args) {
  const std::string out = dir + "/stdout";
  const std::string err = dir + "/stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    if (freopen(out.c_str(), "w", stdout) == nullptr ||
        freopen(err.c_str(), "w", stderr) == nullptr) {
      _exit(126);
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return o;
}

// The tool copied alone to a directory of its own says which program it
// lacks; with the companion copied beside it, it runs that one.
TEST_F(CliProcessTest, ParquetCommandsRunTheCompanionBesideTheTool) {
  const std::string tool = dir_ + "/bin/tarnwick";
  std::filesystem::create_directory(dir_ + "/bin");
  std::filesystem::copy_file(TARNWICK_CLI_BINARY, tool);
  const std::vector<std::string> args{"parquet", "info",
                                      TARNWICK_TEST_DATA_DIR "/parquet/kv_v1.parquet"};
  const Outcome alone = run_program(dir_, tool, args);
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out, "");
  EXPECT_NE(alone.err.find("libexec/tarnwick/tarnwick-parquet: No such file or directory"),
            std::string::npos)
      << alone.err;

  std::filesystem::copy_file(TARNWICK_PARQUET_BINARY, dir_ + "/bin/tarnwick-parquet");
  const Outcome beside = run_program(dir_, tool, args);
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.out.rfind(TARNWICK_TEST_DATA_DIR "/parquet/kv_v1.parquet: 1 rows,", 0), 0U)
      << beside.out;
  // Run directly, not through the tool, it says how it is meant to be run.
  const Outcome direct = run_program(dir_, dir_ + "/bin/tarnwick-parquet", {"info"});
  EXPECT_EQ(direct.status, 2);
  EXPECT_NE(direct.err.find("run as 'tarnwick parquet"), std::string::npos) << direct.err;
}
#endif

}  // namespace
