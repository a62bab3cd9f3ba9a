#include "mapped.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnwick_cli {
namespace {

// The handler's message, written before the handler is installed: it may
// call only async-signal-safe functions, so nothing is formatted in it.
char bus_message[4096];
std::size_t bus_message_length = 0;

// A SIGBUS in this program comes from the one file it maps: a page past the
// file's new end.  Whatever was written to standard output so far is
// incomplete; the status says so.
void file_shrank(int) {
  (void)!write(STDERR_FILENO, bus_message, bus_message_length);
  _exit(2);
}

void catch_bus_errors(const std::string &path) {
  static const char reason[] =
      ": the filter file shrank while it was read (another program truncated or rewrote it in "
      "place); the answers are incomplete\n";
  const std::string text = "tarnwick: " + path.substr(0, sizeof bus_message - 200) + reason;
  std::copy(text.begin(), text.end(), bus_message);
  bus_message_length = text.size();
  struct sigaction action {};
  action.sa_handler = file_shrank;
  sigfillset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

MappedFileWatch::~MappedFileWatch() {
  if (fd_ >= 0) close(fd_);
}

bool MappedFileWatch::look(Seen &seen) const {
  if (fstat(fd_, &seen.st) != 0) return false;
  ssize_t got = 0;
  while ((got = pread(fd_, seen.header, sizeof seen.header, 0)) < 0 && errno == EINTR) {
  }
  seen.header_read = got == static_cast<ssize_t>(sizeof seen.header);
  return true;
}

void MappedFileWatch::watch(const std::string &path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return;  // the loader reports why it cannot open it
  if (!look(at_start_) || !S_ISREG(at_start_.st.st_mode)) {
    stop();
    return;
  }
  catch_bus_errors(path);
}

bool MappedFileWatch::same_file(const std::string &path) const {
  if (fd_ < 0) return true;
  struct stat now {};
  return stat(path.c_str(), &now) == 0 && now.st_dev == at_start_.st.st_dev &&
         now.st_ino == at_start_.st.st_ino && !changed();
}

void MappedFileWatch::stop() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  signal(SIGBUS, SIG_DFL);
}

// The modification time moves with every write to the file, so a rewrite
// that restores the same size and header is caught as well.  Linux stamps a
// write that follows a look at the file with a later time (fine-grained
// timestamps, from 6.13); an older kernel's stamp is one clock tick coarse,
// and a write in the tick of the first look goes unseen unless it changed
// the header or the size.  No time shows a writer that sets it back
// (touch -d).
bool MappedFileWatch::changed() const {
  if (fd_ < 0) return false;
  Seen now{};
  if (!look(now)) return true;
  return now.st.st_size != at_start_.st.st_size ||
         !same_time(now.st.st_mtim, at_start_.st.st_mtim) ||
         now.header_read != at_start_.header_read ||
         std::memcmp(now.header, at_start_.header, sizeof now.header) != 0;
}

}  // namespace tarnwick_cli
