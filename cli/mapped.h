// Guards a command that answers from a mapped filter file against another
// program rewriting that file in place (cp over it, truncate, an editor that
// writes in place): the mapping shows the file's pages as they are now, so
// such a rewrite changes the answers mid-run, and a shrink makes the next
// access to a page past the new end raise SIGBUS.  tarnwick's own saves
// replace the file by rename and never do either.
#ifndef TARNWICK_CLI_MAPPED_H
#define TARNWICK_CLI_MAPPED_H

#include <sys/stat.h>

#include <string>

namespace tarnwick_cli {

class MappedFileWatch {
 public:
  MappedFileWatch() = default;
  ~MappedFileWatch();
  MappedFileWatch(const MappedFileWatch &) = delete;
  MappedFileWatch &operator=(const MappedFileWatch &) = delete;

  // Before the filter is opened: keeps a descriptor of the regular file
  // `path` names, its size, modification time and 64-byte header, and from
  // then on turns a SIGBUS into "tarnwick: PATH: ..." and exit status 2.
  // Does nothing for a path that is not a regular file (a pipe is read,
  // never mapped).
  void watch(const std::string &path);
  // After the filter is opened: whether `path` still names the file watched
  // and it is as it was, i.e. the filter was opened from that file.
  bool same_file(const std::string &path) const;
  // Stops watching (the filter was read into memory, not mapped).
  void stop();
  // After the run: whether the file was written to, or its header or size
  // changed, since watch(): its answers may then not be the filter's.
  bool changed() const;

 private:
  struct Seen {
    struct stat st;
    unsigned char header[64];
    bool header_read;
  };
  bool look(Seen &seen) const;

  int fd_ = -1;
  Seen at_start_{};
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_MAPPED_H
