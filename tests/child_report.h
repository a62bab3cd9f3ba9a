// Checks that must run in a process of their own (resource limits, another
// user, signals): the body runs in a forked child, which sends back a small
// report through a pipe.  Shared by the file format's and the file functions'
// tests.
#ifndef TARNWICK_TESTS_CHILD_REPORT_H
#define TARNWICK_TESTS_CHILD_REPORT_H

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

// What a child process reports back: a result code and errno, or a line
// saying why it could not run the check (then `skipped` is set).
struct ChildReport {
  int result = -1;
  int error = 0;
  bool skipped = false;
  char why[120] = {};
};

// Runs `body` in a forked child, which sends back the value it returns (a
// trivially copyable record) and exits; the parent gets the value when it
// arrived whole, and the child's wait status either way.
template <typename T>
struct ChildValue {
  T value{};
  bool arrived = false;
  int status = 0;
};

template <typename T>
ChildValue<T> run_child(const std::function<T()> &body) {
  ChildValue<T> got;
  int fds[2];
  if (pipe(fds) != 0) return got;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const T value = body();
    const ssize_t n = write(fds[1], &value, sizeof value);
    _exit(n == static_cast<ssize_t>(sizeof value) ? 0 : 1);
  }
  close(fds[1]);
  got.arrived =
      read(fds[0], &got.value, sizeof got.value) == static_cast<ssize_t>(sizeof got.value);
  close(fds[0]);
  waitpid(pid, &got.status, 0);
  return got;
}

// run_child() of a ChildReport; a child that dies reports result -1000 minus
// its signal or status.
inline ChildReport run_in_child(const std::function<ChildReport()> &body) {
  const ChildValue<ChildReport> got = run_child(body);
  if (got.arrived) return got.value;
  ChildReport r;
  r.result = -1000 - (WIFSIGNALED(got.status) ? WTERMSIG(got.status) : WEXITSTATUS(got.status));
  return r;
}

inline ChildReport skip_report(const char *why) {
  ChildReport r;
  r.skipped = true;
  std::snprintf(r.why, sizeof r.why, "%s", why);
  return r;
}

inline ChildReport report(int result) {
  ChildReport r;
  r.error = errno;
  r.result = result;
  return r;
}

// In a child: gives up root, if it is root, for the user nobody, so that
// permissions apply.  Returns false when that is not possible.
inline bool drop_root() {
  if (geteuid() != 0) return true;
  constexpr uid_t nobody = 65534;
  return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0 &&
         geteuid() == nobody;
}

// errno is compared only after a failure: success leaves it unspecified.
#define EXPECT_CHILD(report, code, err)                    \
  do {                                                     \
    const ChildReport r_ = (report);                       \
    if (r_.skipped) GTEST_SKIP() << r_.why;                \
    EXPECT_EQ(r_.result, code);                            \
    if ((code) != BLOOM_OK) {                              \
      EXPECT_EQ(r_.error, err) << std::strerror(r_.error); \
    }                                                      \
  } while (0)

#endif  // TARNWICK_TESTS_CHILD_REPORT_H
