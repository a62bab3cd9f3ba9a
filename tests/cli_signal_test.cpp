// The tool's cleanup of interrupted saves, with a tool whose library writes
// named temporaries only (as on a file system without O_TMPFILE): a save
// cut off by a signal must leave neither the target nor a temporary.  The
// file-size limit is the signal a user meets without sending one: a save
// that reaches it gets SIGXFSZ, whose default action ends the process with
// the half-written temporary still named in the directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

class CliSignalTest : public testing::Test {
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

TEST_F(CliSignalTest, ASaveCutOffByTheFileSizeLimitLeavesNoTemporary) {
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

}  // namespace
