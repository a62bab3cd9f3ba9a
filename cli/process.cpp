// Process set-up shared by the tool and its companion programs.
#include "process.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <tarnwick/bloom.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace tarnwick_cli {

namespace {

// Read by the handler only; written once before any handler is installed.
void (*extra_cleanup)() = nullptr;

// An interrupted save must leave no temporary behind: the handler removes
// the library's named ones (where the file system lacks unnamed temporary
// files), then ends the process by the same signal, with its default action,
// so the caller sees what stopped it.
void remove_temporaries_and_die(int signal_number) {
  bloom_remove_temporaries();
  if (extra_cleanup != nullptr) extra_cleanup();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);  // delivered on return, when the handler unblocks it
}

}  // namespace

// A descriptor among 0-2 that the caller closed would be the first one the
// next open() returns: the filter file opened as standard input would be
// read as records, a temporary file taken for standard output would receive
// them.  Each closed one is held by /dev/null opened in the mode that stream
// is not used in, so it stays taken, and a read of a closed standard input
// or a write to a closed standard output still fails (EBADF) as it would
// have.  The descriptors survive an exec, so a companion inherits them.
bool hold_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held == fd) continue;
    // Another descriptor came back: 0-2 are taken in order, so only a
    // failed open leads here.
    if (held >= 0) close(held);
    return false;
  }
  return true;
}

// A signal ignored at start (nohup) is left ignored.
void clean_up_saves_on_signals(void (*also_remove)()) {
  signal(SIGPIPE, SIG_IGN);
  extra_cleanup = also_remove;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
    struct sigaction old {};
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_die;
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

// The companion is found from this program's own file, not from PATH, so a
// build tree's tool runs the build tree's companion and an installed one
// the install's, wherever the prefix was moved to.
int run_companion(const char *name, char **argv) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    std::fprintf(stderr, "tarnwick: cannot find its own program to run %s beside it: %s\n", name,
                 std::strerror(length < 0 ? errno : ENOENT));
    return 2;
  }
  self[length] = '\0';
  const std::string program(self, static_cast<std::size_t>(length));
  const std::string here = program.substr(0, program.rfind('/') + 1);
  const std::string candidates[] = {here + name, here + TARNWICK_CLI_BIN_TO_LIBEXEC + "/" + name};
  int error = ENOENT;
  for (const std::string &path : candidates) {
    execv(path.c_str(), argv);
    if (errno != ENOENT) error = errno;  // a present but unusable one is the news
  }
  std::fprintf(stderr, "tarnwick: %s: %s\n", candidates[1].c_str(), std::strerror(error));
  return 2;
}

int run_guarded(int (*body)(int, char **), int argc, char **argv) {
  try {
    return body(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fputs("tarnwick: out of memory\n", stderr);
    return 2;
  } catch (const std::system_error &e) {
    // What throws it is std::thread, when a reading, hashing, writing or
    // adding thread cannot be started (no memory for its stack, a process
    // limit).
    std::fprintf(stderr, "tarnwick: cannot start a thread: %s\n", e.code().message().c_str());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tarnwick: %s\n", e.what());
    return 2;
  }
}

}  // namespace tarnwick_cli
