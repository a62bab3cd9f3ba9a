// The self-updating progress line on standard error.
#ifndef TARNWICK_CLI_PROGRESS_H
#define TARNWICK_CLI_PROGRESS_H

#include <cstddef>
#include <cstdint>

namespace tarnwick_cli {

// Shown only when standard error is a terminal, and only once a command has
// run for a second, so quick runs and scripts never see it; redrawn a few
// times a second at most, and erased by finish(), leaving the terminal as it
// was.  The percentage needs the inputs' total size (-1 when unknown).
class Progress {
 public:
  Progress(bool wanted, long long total_bytes);
  ~Progress() { finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // Called once per block read: `records` so far, `bytes` just read.
  void advance(std::uint64_t records, std::size_t bytes);
  void finish();

 private:
  bool enabled_;
  bool shown_ = false;
  long long total_bytes_;
  std::uint64_t bytes_ = 0;
  double start_;
  double last_draw_ = 0;
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_PROGRESS_H
