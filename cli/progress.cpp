#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace tarnwick_cli {
namespace {

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr double quiet_start = 1.0;      // seconds before the line first shows
constexpr double redraw_interval = 0.2;  // seconds between redraws

void write_stderr(const char *text, std::size_t length) {
  // Best effort: a progress line that cannot be shown is no error of the
  // command's, so a failed write is dropped.
  while (length > 0) {
    const ssize_t put = write(STDERR_FILENO, text, length);
    if (put <= 0) return;
    text += put;
    length -= static_cast<std::size_t>(put);
  }
}

}  // namespace

Progress::Progress(bool wanted, long long total_bytes)
    : enabled_(wanted && isatty(STDERR_FILENO) == 1),
      total_bytes_(total_bytes),
      start_(enabled_ ? now_seconds() : 0) {}

void Progress::advance(std::uint64_t records, std::size_t bytes) {
  bytes_ += bytes;
  if (!enabled_) return;
  const double now = now_seconds();
  const double elapsed = now - start_;
  if (elapsed < quiet_start || now - last_draw_ < redraw_interval) return;
  last_draw_ = now;
  char line[160];
  int length = std::snprintf(line, sizeof line, "\rtarnwick: %llu records, %.0f records/s",
                             static_cast<unsigned long long>(records),
                             static_cast<double>(records) / elapsed);
  if (total_bytes_ > 0 && length > 0) {
    const double percent = 100.0 * static_cast<double>(bytes_) / static_cast<double>(total_bytes_);
    length += std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length),
                            ", %.0f%%", percent > 100 ? 100.0 : percent);
  }
  if (length <= 0) return;
  // "\033[K" clears what a longer earlier line left to the right.
  length += std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), "\033[K");
  write_stderr(line, static_cast<std::size_t>(length));
  shown_ = true;
}

void Progress::finish() {
  if (!shown_) return;
  write_stderr("\r\033[K", 4);
  shown_ = false;
}

}  // namespace tarnwick_cli
