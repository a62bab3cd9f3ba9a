// What the end-to-end tests keep of a program they ran: its two output streams
// and how it ended.  Shared by the console program's and the tool's tests.
#ifndef TARNWICK_TESTS_CHILD_PROCESS_H
#define TARNWICK_TESTS_CHILD_PROCESS_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// Everything left to read on fd, until end of file or an error.
inline std::string read_all(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// A wait status as a shell reports it.
inline int decode(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Reads the child's standard output from out_fd (-1: none captured) to its
// end, waits for the child, then reads its standard error from `err`, the
// unlinked temporary file it wrote to (so neither stream can block it), and
// closes both.
inline Outcome collect(pid_t pid, int out_fd, FILE *err) {
  Outcome r;
  if (out_fd >= 0) {
    r.out = read_all(out_fd);
    close(out_fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.status = decode(wstatus);
  std::rewind(err);
  r.err = read_all(fileno(err));
  std::fclose(err);
  return r;
}

#endif  // TARNWICK_TESTS_CHILD_PROCESS_H
