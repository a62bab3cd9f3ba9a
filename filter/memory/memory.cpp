#include "memory.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarnwick::detail {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t line_bytes = 64;

}  // namespace

// Probes land on random words of the whole array, so on a large filter almost
// every one also misses the TLB: with 4 KiB pages an 18 MB array spans 4400
// pages, far more than the TLB holds, and each miss adds a page walk to the
// cache miss.  Asking for transparent huge pages cuts that to a handful of
// 2 MiB pages.  The advice changes only how the kernel backs the memory, not
// its contents, and malloc/free still own the block; the range is widened to
// whole pages, which are all part of the block's mapping.  Where the kernel
// declines or lacks the advice nothing changes but the speed.
void tarnwick_advise_huge_pages(unsigned char *array, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < huge_page) return;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(array) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(array) + bytes + page - 1) & ~(page - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the address came from a pointer
  (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)array;
  (void)bytes;
#endif
}

unsigned char *tarnwick_allocate_array(std::size_t bytes) {
  void *out = nullptr;
  if (posix_memalign(&out, bytes >= huge_page ? huge_page : line_bytes, bytes == 0 ? 1 : bytes) !=
      0) {
    return nullptr;
  }
  auto *array = static_cast<unsigned char *>(out);
  tarnwick_advise_huge_pages(array, bytes);
  return array;
}

}  // namespace tarnwick::detail
