// The exclusive lock that serializes every read-modify-write of one filter
// file, among tarnwick processes and anything else that takes flock(2) locks.
#ifndef TARNWICK_CLI_FILE_LOCK_H
#define TARNWICK_CLI_FILE_LOCK_H

#include <string>

namespace tarnwick_cli {

// A save replaces the file by renaming a new one over it, so a lock on the
// old inode would no longer guard the name: a process that opened the path
// after the rename would lock the new inode while another still works from
// the old one.  So the lock is taken on the inode the path names, and after
// it is granted the path is checked to still name that inode; if a save
// replaced it meanwhile, the lock is dropped and taken on the new one.  The
// holder keeps it through its own save's rename, and every other updater
// then finds the path moved and follows it.
//
// Only a regular file is locked: a missing path has no contents to lose (two
// commands creating one file concurrently each write a whole filter, the last
// rename wins), and a device or pipe is written in place, not replaced.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

  // Waits for the lock on `path`.  Returns 0 (locked, or nothing to lock) or
  // the errno of a failed open, flock or stat.
  int acquire(const std::string &path);

 private:
  int fd_ = -1;
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_FILE_LOCK_H
