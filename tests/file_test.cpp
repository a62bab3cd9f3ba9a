// The file functions both layouts share: where a save writes (its own
// descriptors, other nodes, links), what it leaves behind (temporaries and
// their modes, after signals, beside other saves), reading a stream with
// memory that grows only as bytes arrive, and sbbf_open()'s mapping.
//
// Built into both format test binaries: the second one's library writes named
// temporaries only (TARNWICK_TEST_NAMED_TEMPORARIES), as on a file system
// without O_TMPFILE, so that both ways of replacing a file are tested.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_report.h"
#include "file_bytes.h"
#include "filter_holder.h"
#include "syscall_seams.h"

namespace {

namespace fs = std::filesystem;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes serialize(const bloom &b) {
  Bytes out(bloom_serialized_size(&b));
  EXPECT_EQ(bloom_serialize(&b, out.data(), out.size()), BLOOM_OK);
  return out;
}

Bytes serialize(const sbbf *f) {
  Bytes out(sbbf_serialized_size(f));
  EXPECT_EQ(sbbf_serialize(f, out.data(), out.size()), BLOOM_OK);
  return out;
}

Bytes bitset(const sbbf *f) {
  std::size_t n = 0;
  const auto *p = static_cast<const unsigned char *>(sbbf_bitset(f, &n));
  return Bytes(p, p + n);
}

struct SbbfHolder {
  sbbf *f = nullptr;
  SbbfHolder() = default;
  SbbfHolder(const SbbfHolder &) = delete;
  SbbfHolder &operator=(const SbbfHolder &) = delete;
  ~SbbfHolder() { sbbf_free(f); }
};

bool write_fully(int fd, const Bytes &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes read_to_end(int fd) {
  Bytes out;
  unsigned char buf[65536];
  for (ssize_t n = 0; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = testing::TempDir() + "tarnwick_files_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
    ASSERT_EQ(bloom_init_size(&small.rec, 40, 0.1, 4), 0);
    bloom_add(&small.rec, "small", 5);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string at(const std::string &name) const { return dir + "/" + name; }
  // The names a save's temporaries start with, left in the directory.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".tarnwick-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  std::string dir;
  Filter small;
};

// A blocked filter of about `bytes` bytes with a few elements added.
void make_filter(Filter &f, int entries) {
  ASSERT_EQ(bloom_init_size(&f.rec, entries, 0.01, 4096), 0);
  for (int i = 0; i < 100; i++) {
    const std::string e = "element " + std::to_string(i);
    bloom_add(&f.rec, e.data(), static_cast<int>(e.size()));
  }
}

// ---- saving to a descriptor, a device, another process's descriptor --------

// Every name of standard output: the bytes must go through descriptor 1 at
// its offset, between what the process wrote before and after, whether the
// shell opened the file for appending (>>) or truncated it once itself (>).
TEST_F(FileTest, SavingToAnOwnDescriptorWritesWhereItPoints) {
  ASSERT_EQ(symlink("/dev/stdout", at("to-stdout").c_str()), 0);
  const std::string names[] = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1",
                               "/proc/thread-self/fd/1", at("to-stdout")};
  SbbfHolder split;
  ASSERT_EQ(sbbf_init(&split.f, 100, 0.01), BLOOM_OK);
  sbbf_add(split.f, "split", 5);
  const Bytes earlier = text("earlier line\n");
  for (const std::string &name : names) {
    for (const bool append : {true, false}) {
      for (const bool blocked : {true, false}) {
        SCOPED_TRACE(name + (append ? " >>" : " >") + (blocked ? " blocked" : " split-block"));
        const std::string out = at("out");
        write_bytes(out, earlier);
        struct stat before {};
        ASSERT_EQ(stat(out.c_str(), &before), 0);
        EXPECT_CHILD(run_in_child([&] {
                       const int fd = open(out.c_str(), O_WRONLY | (append ? O_APPEND : O_TRUNC));
                       if (fd < 0 || dup2(fd, 1) != 1) return report(-1);
                       if (write(1, "header\n", 7) != 7) return report(-2);
                       const int result = blocked ? bloom_save(&small.rec, name.c_str())
                                                  : sbbf_save(split.f, name.c_str());
                       if (write(1, "trailer\n", 8) != 8) return report(-3);
                       return report(result);
                     }),
                     BLOOM_OK, 0);
        const Bytes filter = blocked ? serialize(small.rec) : serialize(split.f);
        const Bytes kept = append ? earlier : Bytes{};
        EXPECT_EQ(read_bytes(out), joined({kept, text("header\n"), filter, text("trailer\n")}));
        struct stat after {};
        ASSERT_EQ(stat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written through";
      }
    }
  }
  EXPECT_TRUE(fs::is_symlink(at("to-stdout")));
  EXPECT_TRUE(temporaries().empty());

  // A pipe on standard output: the same order.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_CHILD(run_in_child([&] {
                 dup2(fds[1], 1);
                 close(fds[0]);
                 close(fds[1]);
                 if (write(1, "header\n", 7) != 7) return report(-2);
                 const int result = bloom_save(&small.rec, "/dev/stdout");
                 if (write(1, "trailer\n", 8) != 8) return report(-3);
                 return report(result);
               }),
               BLOOM_OK, 0);
  close(fds[1]);
  EXPECT_EQ(read_to_end(fds[0]),
            joined({text("header\n"), serialize(small.rec), text("trailer\n")}));
  close(fds[0]);

  // A descriptor that is not open is an error, not a file made in /proc.
  errno = 0;
  EXPECT_EQ(bloom_save(&small.rec, "/dev/fd/987"), BLOOM_E_IO);
  EXPECT_EQ(errno, EBADF);
}

// Another process's descriptor is opened and written in place: it is not
// this process's descriptor 100, which is not even open here.  A pipe gets
// the bytes as they are; a regular file is cut to them, so that what was
// longer before leaves no tail that would make the file no filter.
TEST_F(FileTest, SavingToAnotherProcesssDescriptorOpensIt) {
  Filter big;
  make_filter(big, 100000);
  const std::string file = at("held.filter");
  ASSERT_EQ(bloom_save(&big.rec, file.c_str()), BLOOM_OK);
  for (const bool regular : {false, true}) {
    SCOPED_TRACE(regular ? "a regular file" : "a pipe");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    close(100);
    const pid_t holder = fork();
    if (holder == 0) {
      dup2(regular ? open(file.c_str(), O_RDWR) : fds[1], 100);
      close(fds[0]);
      close(fds[1]);
      close(hold[1]);
      char c;
      (void)read(hold[0], &c, 1);  // until the test closes its end
      _exit(0);
    }
    close(fds[1]);
    close(hold[0]);
    // The holder has dup2()ed once its fd table shows descriptor 100.
    const std::string name = "/proc/" + std::to_string(holder) + "/fd/100";
    for (int i = 0; i < 1000 && access(name.c_str(), F_OK) != 0; i++) usleep(1000);
    EXPECT_EQ(bloom_save(&small.rec, name.c_str()), BLOOM_OK) << std::strerror(errno);
    close(hold[1]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(regular ? read_bytes(file) : read_to_end(fds[0]), serialize(small.rec));
    close(fds[0]);
  }
  Filter back;
  EXPECT_EQ(bloom_load(&back.rec, file.c_str()), BLOOM_OK);
}

// A replaced file keeps its owner and group where the process may give them
// (root, as here; elsewhere the check is skipped), and, being a new file
// under the old name, leaves its hard links' other names with the old bytes.
TEST_F(FileTest, ReplacedFilesKeepTheirOwnerAndSplitTheirHardLinks) {
  const std::string target = at("f.filter");
  write_bytes(target, text("old"));
  ASSERT_EQ(link(target.c_str(), at("other name").c_str()), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(target.c_str(), 12345, 23456), 0);
    ASSERT_EQ(chmod(target.c_str(), 02640), 0);  // chown() clears set-group-ID
  }
  ASSERT_EQ(bloom_save(&small.rec, target.c_str()), BLOOM_OK);
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(read_bytes(target), serialize(small.rec));
  EXPECT_EQ(info.st_nlink, 1U);
  EXPECT_EQ(read_bytes(at("other name")), text("old"));
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  EXPECT_EQ(info.st_uid, 12345U);
  EXPECT_EQ(info.st_gid, 23456U);
  EXPECT_EQ(info.st_mode & 07777U, 02640U);
}

// Every save flushes the directory after the rename or link, which is what
// makes the new name survive a crash; a failed flush is BLOOM_E_IO, with the
// new file already in place (documented).  Through the fsync() seam.
TEST_F(FileTest, EverySaveFlushesTheDirectoryAndReportsAFailedFlush) {
  Filter other;
  ASSERT_EQ(bloom_init_size(&other.rec, 100, 0.01, 64), 0);
  const std::string target = at("f.filter");
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "replacing a file" : "creating a file");
    std::remove(target.c_str());
    if (exists) {
      ASSERT_EQ(bloom_save(&other.rec, target.c_str()), BLOOM_OK);
    }
    const int before = seams::directory_syncs;
    EXPECT_EQ(bloom_save(&small.rec, target.c_str()), BLOOM_OK);
    EXPECT_GE(seams::directory_syncs - before, 1);
    std::remove(target.c_str());
    if (exists) {
      ASSERT_EQ(bloom_save(&small.rec, target.c_str()), BLOOM_OK);
    }
    seams::fail_directory_syncs = true;
    errno = 0;
    const int result = bloom_save(&other.rec, target.c_str());
    const int error = errno;
    seams::fail_directory_syncs = false;
    EXPECT_EQ(result, BLOOM_E_IO);
    EXPECT_EQ(error, EIO) << std::strerror(error);
    EXPECT_EQ(read_bytes(target), serialize(other.rec));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// ---- the temporary: its mode, signals, leftovers, parallel saves ------------

// While a save runs, every name it gives its temporary is watched (inotify)
// and its mode read at once: a filter that is 0600 must never be readable by
// anyone else, not even for the moment between creating and narrowing it.
TEST_F(FileTest, TemporariesAreNeverReadableByOthers) {
  Filter big;
  make_filter(big, 3000000);  // 3.6 MB: long enough to catch in the act
  const std::string target = at("secret.filter");
  ASSERT_EQ(bloom_save(&small.rec, target.c_str()), BLOOM_OK);
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
  const pid_t saver = fork();
  if (saver == 0) {
    umask(022);
    for (int i = 0; i < 30; i++) {
      if (bloom_save(&big.rec, target.c_str()) != BLOOM_OK) _exit(1);
    }
    _exit(0);
  }
  int seen = 0;
  int wide = 0;
  for (bool running = true; running;) {
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    if (n <= 0) {
      running = waitpid(saver, nullptr, WNOHANG) == 0;
      continue;
    }
    for (ssize_t at_byte = 0; at_byte < n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(events + at_byte);
      at_byte += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len == 0 || std::strncmp(e->name, ".tarnwick-", 10) != 0) continue;
      struct stat info {};
      if (stat(at(e->name).c_str(), &info) != 0) continue;  // renamed already
      seen++;
      if ((info.st_mode & 077U) != 0) wide++;
    }
  }
  close(watch);
  EXPECT_EQ(wide, 0) << "of " << seen << " temporaries seen, " << wide
                     << " could be read by others";
#if defined(TARNWICK_TEST_NAMED_TEMPORARIES)
  EXPECT_GT(seen, 0) << "no temporary was caught: the check proved nothing";
#endif
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_bytes(target), serialize(big.rec));
}

// A new file gets 0666 less the umask, a replaced one keeps its own bits,
// whichever way its temporary was made.
TEST_F(FileTest, SavedFilesGetTheModeOfANewFileOrKeepTheirOwn) {
  struct Case {
    mode_t umask;
    bool exists;
    mode_t before;
    mode_t expected;
  };
  const Case cases[] = {{022, false, 0, 0644},  {077, false, 0, 0600},   {002, false, 0, 0664},
                        {0, false, 0, 0666},    {022, true, 0640, 0640}, {077, true, 0664, 0664},
                        {022, true, 0600, 0600}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " before " << c.before);
    const std::string path = at("f.filter");
    std::remove(path.c_str());
    if (c.exists) {
      write_bytes(path, text("old"));
      ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    }
    EXPECT_CHILD(run_in_child([&] {
                   umask(c.umask);
                   return report(bloom_save(&small.rec, path.c_str()));
                 }),
                 BLOOM_OK, 0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777U, c.expected);
  }
}

// What the tool's handler does: remove the temporaries, then die by the
// same signal with its default action.
void remove_and_die(int signal_number) {
  bloom_remove_temporaries();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Starts a child that saves `f` to `target` again and again (removing it
// first when `recreate`), its handler installed for `handled`, and sends it
// `sent` at a random moment once it runs.  Returns its wait status.
int interrupt_saving(const bloom &f, const std::string &target, int handled, int sent,
                     bool recreate, std::mt19937 &random) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    sigfillset(&action.sa_mask);
    sigaction(handled, &action, nullptr);
    if (write(ready[1], "r", 1) != 1) _exit(3);
    for (;;) {
      if (recreate) unlink(target.c_str());
      if (bloom_save(&f, target.c_str()) != BLOOM_OK) _exit(2);
    }
  }
  char c = 0;
  const bool started = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  close(ready[1]);
  if (started) std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 40000));
  kill(pid, sent);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Saves interrupted at random moments by each signal the tool handles: the
// process dies by that signal, and neither a temporary nor a damaged target
// is left.  The named temporaries are removed by the handler; the unnamed
// ones need nobody.
TEST_F(FileTest, InterruptedSavesLeaveNoTemporary) {
  Filter big;
  make_filter(big, 8000000);  // 9.6 MB
  const std::string target = at("f.filter");
  ASSERT_EQ(bloom_save(&big.rec, target.c_str()), BLOOM_OK);
  std::mt19937 random(12345);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (int round = 0; round < 8; round++) {
      SCOPED_TRACE(testing::Message() << "signal " << signal_number << " round " << round);
      const int status =
          interrupt_saving(big.rec, target, signal_number, signal_number, false, random);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), signal_number);
      EXPECT_EQ(temporaries(), std::vector<std::string>{});
      Filter back;
      EXPECT_EQ(bloom_load(&back.rec, target.c_str()), BLOOM_OK);
    }
  }
  // The file-size limit: SIGXFSZ at the first write past 1 MiB.
  EXPECT_CHILD(run_in_child([&] {
                 struct sigaction action {};
                 action.sa_handler = remove_and_die;
                 sigfillset(&action.sa_mask);
                 sigaction(SIGXFSZ, &action, nullptr);
                 const rlimit limit{1 << 20, 1 << 20};
                 if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return skip_report("setrlimit refused");
                 return report(bloom_save(&big.rec, target.c_str()));
               }),
               -1000 - SIGXFSZ, 0);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(read_bytes(target), serialize(big.rec));
}

// A handler that removes the temporaries and returns lets the save go on:
// the write fails (EFBIG), the save cleans up and returns BLOOM_E_IO, and
// the slot the handler emptied is free again for the next save, over and
// over.  A slot the handler left in any other state would hold the save
// for ever: the alarm turns a hang into a failure.
void remove_only(int) { bloom_remove_temporaries(); }

TEST_F(FileTest, ASaveThatAHandlerLetsGoOnFailsAndFreesItsSlot) {
  Filter big;
  make_filter(big, 3000000);  // 3.6 MB, past the limit below
  const std::string target = at("f.filter");
  ASSERT_EQ(bloom_save(&small.rec, target.c_str()), BLOOM_OK);
  EXPECT_CHILD(run_in_child([&] {
                 alarm(60);
                 struct sigaction action {};
                 action.sa_handler = remove_only;
                 sigaction(SIGXFSZ, &action, nullptr);
                 rlimit limit{};
                 getrlimit(RLIMIT_FSIZE, &limit);
                 const rlim_t unlimited = limit.rlim_cur;
                 limit.rlim_cur = 1 << 20;
                 if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return skip_report("setrlimit refused");
                 for (int round = 0; round < 40; round++) {
                   const int result = bloom_save(&big.rec, target.c_str());
                   if (result != BLOOM_E_IO || errno != EFBIG) return report(result);
                 }
                 limit.rlim_cur = unlimited;
                 setrlimit(RLIMIT_FSIZE, &limit);
                 return report(bloom_save(&big.rec, target.c_str()));
               }),
               BLOOM_OK, 0);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(read_bytes(target), serialize(big.rec));
}

#if defined(TARNWICK_TEST_NAMED_TEMPORARIES)
// A temporary that could not be created gives its slot back: after more
// failed creations (no descriptor left) than the table has slots, a save
// that a signal ends still has its temporary recorded and removed.
TEST_F(FileTest, FailedTemporariesGiveTheirSlotsBack) {
  Filter big;
  make_filter(big, 3000000);
  const std::string target = at("f.filter");
  ASSERT_EQ(bloom_save(&small.rec, target.c_str()), BLOOM_OK);
  EXPECT_CHILD(run_in_child([&] {
                 const rlimit few{64, 64};
                 if (setrlimit(RLIMIT_NOFILE, &few) != 0) return skip_report("setrlimit refused");
                 std::vector<int> taken;
                 for (int fd = 0; (fd = dup(0)) >= 0;) taken.push_back(fd);
                 close(taken.back());  // one left: the directory's, not the temporary's
                 taken.pop_back();
                 for (int round = 0; round < 40; round++) {
                   const int result = bloom_save(&big.rec, target.c_str());
                   if (result != BLOOM_E_IO || errno != EMFILE) return report(result);
                 }
                 for (const int fd : taken) close(fd);
                 struct sigaction action {};
                 action.sa_handler = remove_and_die;
                 sigaction(SIGXFSZ, &action, nullptr);
                 const rlimit limit{1 << 20, 1 << 20};
                 setrlimit(RLIMIT_FSIZE, &limit);
                 return report(bloom_save(&big.rec, target.c_str()));
               }),
               -1000 - SIGXFSZ, 0);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(read_bytes(target), serialize(small.rec));
}
#endif

#if !defined(TARNWICK_TEST_NAMED_TEMPORARIES)
// Nothing can handle SIGKILL: a save that creates its file leaves nothing
// only because its temporary never had a name.
TEST_F(FileTest, KilledSavesOfNewFilesLeaveNothing) {
  Filter big;
  make_filter(big, 8000000);
  const std::string target = at("f.filter");
  std::mt19937 random(54321);
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    const int status = interrupt_saving(big.rec, target, SIGTERM, SIGKILL, true, random);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    if (access(target.c_str(), F_OK) == 0) {
      EXPECT_EQ(read_bytes(target), serialize(big.rec));
    }
  }
}
#endif

// Files that merely look like temporaries (left by a crash, or another
// program's saves in progress) are neither opened, followed nor removed.
TEST_F(FileTest, LeftoverTemporariesOfOthersAreLeftAlone) {
  write_bytes(at(".tarnwick-000000000000"), text("not mine"));
  write_bytes(at("victim"), text("victim"));
  ASSERT_EQ(symlink("victim", at(".tarnwick-111111111111").c_str()), 0);
  const std::string target = at("f.filter");
  ASSERT_EQ(bloom_save(&small.rec, target.c_str()), BLOOM_OK);  // created
  ASSERT_EQ(bloom_save(&small.rec, target.c_str()), BLOOM_OK);  // replaced
  bloom_remove_temporaries();
  EXPECT_EQ(read_bytes(at(".tarnwick-000000000000")), text("not mine"));
  EXPECT_TRUE(fs::is_symlink(at(".tarnwick-111111111111")));
  EXPECT_EQ(read_bytes(at("victim")), text("victim"));
  EXPECT_EQ(temporaries().size(), 2U);
  EXPECT_EQ(read_bytes(target), serialize(small.rec));
}

// Saves at once into one directory: threads of two processes (more threads
// than the table of temporaries has slots), each saving its own filter to a
// file of its own and to one file they share.  Every file ends complete,
// the shared one as one of the writers wrote it, and no temporary stays.
TEST_F(FileTest, ParallelSavesIntoOneDirectory) {
  constexpr int processes = 2;
  constexpr int threads = 20;  // beyond the 16 named temporaries recorded at once
  constexpr int saves = 6;
  auto filter_of = [](int who, Filter &f) {
    ASSERT_EQ(bloom_init_size(&f.rec, 2000, 0.01, 64), 0);
    const std::string e = "writer " + std::to_string(who);
    bloom_add(&f.rec, e.data(), static_cast<int>(e.size()));
  };
  // Each child sends its count of failed saves through a pipe (its exit
  // status is a leak checker's to set, when it runs under one).
  std::vector<std::pair<pid_t, int>> children;
  for (int p = 0; p < processes; p++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::vector<int> failures(static_cast<std::size_t>(threads), 0);
      std::vector<std::thread> workers;
      workers.reserve(threads);
      for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
          const int who = p * threads + t;
          Filter f;
          filter_of(who, f);
          const std::string own = at("own-" + std::to_string(who));
          for (int i = 0; i < saves; i++) {
            int &failed = failures[static_cast<std::size_t>(t)];
            failed += bloom_save(&f.rec, own.c_str()) != BLOOM_OK ? 1 : 0;
            failed += bloom_save(&f.rec, at("shared").c_str()) != BLOOM_OK ? 1 : 0;
          }
        });
      }
      for (auto &w : workers) w.join();
      int failed = 0;
      for (const int n : failures) failed += n;
      _exit(write(fds[1], &failed, sizeof failed) == sizeof failed ? 0 : 1);
    }
    close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  for (const auto &[pid, from] : children) {
    int failed = -1;
    EXPECT_EQ(read(from, &failed, sizeof failed), static_cast<ssize_t>(sizeof failed));
    EXPECT_EQ(failed, 0);
    close(from);
    waitpid(pid, nullptr, 0);
  }
  std::vector<Bytes> written;
  for (int who = 0; who < processes * threads; who++) {
    Filter f;
    filter_of(who, f);
    written.push_back(serialize(f.rec));
    EXPECT_EQ(read_bytes(at("own-" + std::to_string(who))), written.back()) << who;
  }
  const Bytes shared = read_bytes(at("shared"));
  EXPECT_NE(std::find(written.begin(), written.end(), shared), written.end());
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// ---- links ------------------------------------------------------------------

std::string link_name(int i) { return std::string("l").append(std::to_string(i)); }

// A chain of links in `dir` from l0 to "target": link i names link i + 1.
void make_chain(const std::string &dir, int links) {
  for (int i = 0; i < links; i++) {
    const std::string to = i + 1 == links ? std::string("target") : link_name(i + 1);
    const std::string link = std::string(dir).append("/").append(link_name(i));
    ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
  }
}

// The kernel follows 40 links in a row and refuses the 41st (ELOOP); a save
// and a load stop at the same place.
TEST_F(FileTest, ChainsOfFortyLinksAreFollowedAndFortyOneRefused) {
  for (const int links : {40, 41}) {
    SCOPED_TRACE(links);
    const std::string sub = at("chain" + std::to_string(links));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    make_chain(sub, links);
    write_bytes(sub + "/target", text("old"));
    const std::string first = sub + "/l0";
    errno = 0;
    const int saved = bloom_save(&small.rec, first.c_str());
    Filter back;
    const int loaded = bloom_load(&back.rec, first.c_str());
    if (links == 40) {
      EXPECT_EQ(saved, BLOOM_OK);
      EXPECT_EQ(loaded, BLOOM_OK);
      EXPECT_EQ(read_bytes(sub + "/target"), serialize(small.rec));
    } else {
      EXPECT_EQ(saved, BLOOM_E_IO);
      EXPECT_EQ(loaded, BLOOM_E_IO);
      EXPECT_EQ(errno, ELOOP);
      EXPECT_EQ(read_bytes(sub + "/target"), text("old"));
    }
    for (int i = 0; i < links; i++) {
      EXPECT_TRUE(fs::is_symlink(fs::path(sub) / link_name(i))) << i;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator{}), links + 1);
  }
}

// ---- streams ------------------------------------------------------------------

// Writes `bytes` into the FIFO `path` from another thread, as a program on
// the other end of a pipe would.
class FifoWriter {
 public:
  FifoWriter(const std::string &path, const Bytes &bytes)
      : thread_([path, bytes] {
          const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          (void)write_fully(fd, bytes);  // EPIPE once a reader gives up early
          close(fd);
        }) {}
  FifoWriter(const FifoWriter &) = delete;
  FifoWriter &operator=(const FifoWriter &) = delete;
  ~FifoWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

// Filters far larger than a pipe's buffer and than the first block the
// loader allocates, through a FIFO: loaded whole, refused one byte short or
// long.  The sizes cross the block's doublings at odd places.
TEST_F(FileTest, LargeFiltersAreReadFromAFifo) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ignore, &old);
  const std::string fifo = at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const int entries : {70000, 900000}) {
    // Filled as far as they were sized for, so that every byte of the array
    // matters: a byte lost or shifted while the buffer grows cannot hide
    // among zeros (the checksum, computed as the bytes arrive, would not see
    // it).
    Filter blocked;
    ASSERT_EQ(bloom_init_size(&blocked.rec, entries, 0.01, 4096), 0);
    SbbfHolder split;
    ASSERT_EQ(sbbf_init(&split.f, static_cast<std::uint64_t>(entries), 0.01), BLOOM_OK);
    for (int i = 0; i < entries; i++) {
      const std::string e = "element " + std::to_string(i);
      bloom_add(&blocked.rec, e.data(), static_cast<int>(e.size()));
      sbbf_add(split.f, e.data(), e.size());
    }
    const Bytes blocked_file = serialize(blocked.rec);
    const Bytes split_file = serialize(split.f);
    ASSERT_GT(split_file.size(), std::size_t{64} << 10);
    for (const int change : {0, -1, 1}) {
      SCOPED_TRACE(testing::Message() << entries << " entries, " << change << " bytes");
      auto changed = [change](Bytes b) {
        if (change < 0) b.pop_back();
        if (change > 0) b.push_back(0);
        return b;
      };
      const int expected = change == 0 ? BLOOM_OK : BLOOM_E_CORRUPT;
      {
        Filter back;
        const FifoWriter writer(fifo, changed(blocked_file));
        EXPECT_EQ(bloom_load(&back.rec, fifo.c_str()), expected);
        if (expected == BLOOM_OK) {
          EXPECT_EQ(serialize(back.rec), blocked_file);
        }
      }
      for (const bool open : {false, true}) {
        SbbfHolder back;
        const FifoWriter writer(fifo, changed(split_file));
        EXPECT_EQ(open ? sbbf_open(&back.f, fifo.c_str(), SBBF_OPEN_TRUST)
                       : sbbf_load(&back.f, fifo.c_str()),
                  expected);
        if (expected == BLOOM_OK) {
          EXPECT_EQ(serialize(back.f), split_file);
        }
      }
    }
  }
  sigaction(SIGPIPE, &old, nullptr);
}

// ---- sbbf_open ------------------------------------------------------------------

class SbbfOpenTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    ASSERT_EQ(sbbf_init(&made.f, 50000, 0.01), BLOOM_OK);
    for (int i = 0; i < 20000; i++) {
      const std::string e = "present " + std::to_string(i);
      sbbf_add(made.f, e.data(), e.size());
    }
    path = at("split.filter");
    ASSERT_EQ(sbbf_save(made.f, path.c_str()), BLOOM_OK);
  }
  SbbfHolder made;
  std::string path;
};

TEST_F(SbbfOpenTest, AnswersAsTheLoadedFilterDoes) {
  SbbfHolder loaded;
  ASSERT_EQ(sbbf_load(&loaded.f, path.c_str()), BLOOM_OK);
  for (const unsigned flags : {0U, static_cast<unsigned>(SBBF_OPEN_TRUST)}) {
    SCOPED_TRACE(flags);
    SbbfHolder opened;
    ASSERT_EQ(sbbf_open(&opened.f, path.c_str(), flags), BLOOM_OK);
    EXPECT_EQ(sbbf_blocks(opened.f), sbbf_blocks(loaded.f));
    EXPECT_EQ(sbbf_entries(opened.f), 50000U);
    EXPECT_EQ(sbbf_error(opened.f), 0.01);
    EXPECT_EQ(bitset(opened.f), bitset(loaded.f));
    // The block operations' aligned loads need the array on 32 bytes at
    // least; the file's array starts 64 bytes into a page-aligned mapping.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sbbf_bitset(opened.f, nullptr)) % 64, 0U);
    int present = 0;
    for (int i = 0; i < 40000; i++) {
      const std::string e = (i % 2 == 0 ? "present " : "absent ") + std::to_string(i / 2);
      const int answer = sbbf_check(opened.f, e.data(), e.size());
      EXPECT_EQ(answer, sbbf_check(loaded.f, e.data(), e.size())) << e;
      present += answer;
    }
    EXPECT_GE(present, 20000);
    EXPECT_EQ(serialize(opened.f), read_bytes(path));
  }
}

TEST_F(SbbfOpenTest, ADamagedArrayIsRefusedUnlessTrusted) {
  Bytes file = read_bytes(path);
  file[file.size() / 2] ^= 0x10;
  write_bytes(path, file);
  SbbfHolder checked;
  EXPECT_EQ(sbbf_open(&checked.f, path.c_str(), 0), BLOOM_E_CORRUPT);
  EXPECT_EQ(checked.f, nullptr);
  SbbfHolder trusted;
  ASSERT_EQ(sbbf_open(&trusted.f, path.c_str(), SBBF_OPEN_TRUST), BLOOM_OK);
  EXPECT_EQ(bitset(trusted.f), Bytes(file.begin() + 64, file.end()));
}

// The mapping is private: adds change the process's view, never the file;
// a save writes a new file (the rename leaves the mapped inode alone), and
// sbbf_free() unmaps.
TEST_F(SbbfOpenTest, AddsStayPrivateAndSavesReplaceTheFile) {
  const Bytes before = read_bytes(path);
  SbbfHolder opened;
  ASSERT_EQ(sbbf_open(&opened.f, path.c_str(), 0), BLOOM_OK);
  const std::string absent = "never added before";
  ASSERT_EQ(sbbf_check(opened.f, absent.data(), absent.size()), 0);
  EXPECT_EQ(sbbf_add(opened.f, absent.data(), absent.size()), 0);
  EXPECT_EQ(sbbf_add_concurrent(opened.f, "more", 4), 0);
  EXPECT_EQ(sbbf_check(opened.f, absent.data(), absent.size()), 1);
  EXPECT_EQ(read_bytes(path), before) << "an add reached the file";
  SbbfHolder again;
  ASSERT_EQ(sbbf_open(&again.f, path.c_str(), 0), BLOOM_OK);
  EXPECT_EQ(sbbf_check(again.f, absent.data(), absent.size()), 0);

  ASSERT_EQ(sbbf_save(opened.f, path.c_str()), BLOOM_OK);
  EXPECT_EQ(read_bytes(path), serialize(opened.f));
  EXPECT_EQ(sbbf_check(again.f, absent.data(), absent.size()), 0) << "the old inode changed";
  SbbfHolder saved;
  ASSERT_EQ(sbbf_open(&saved.f, path.c_str(), 0), BLOOM_OK);
  EXPECT_EQ(sbbf_check(saved.f, absent.data(), absent.size()), 1);

  // Unmapped on release: the file no longer shows among the mappings.
  auto mapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) n += line.find("split.filter") != std::string::npos;
    return n;
  };
  EXPECT_GT(mapped(), 0);
  sbbf_free(opened.f);
  opened.f = nullptr;
  sbbf_free(again.f);
  again.f = nullptr;
  sbbf_free(saved.f);
  saved.f = nullptr;
  EXPECT_EQ(mapped(), 0);
}

// The header is read, checked, and only then the file mapped: a file that
// another program rewrites in between must be refused, not mapped with the
// old header's sizes, even when the checksum is trusted.  Through the mmap()
// seam, which rewrites the file in place just before the mapping.
Bytes rewrite_with;
void rewrite_before_map(int fd) {
  // The loader's descriptor is read-only: the file is opened again to write.
  const int writer = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY);
  if (writer < 0) return;
  (void)pwrite(writer, rewrite_with.data(), rewrite_with.size(), 0);
  close(writer);
}

TEST_F(SbbfOpenTest, AFileRewrittenBeforeItIsMappedIsRefused) {
  SbbfHolder other;
  ASSERT_EQ(sbbf_init_blocks(&other.f, sbbf_blocks(made.f)), BLOOM_OK);
  sbbf_add(other.f, "other", 5);
  rewrite_with = serialize(other.f);  // as long as the file: only its bytes differ
  ASSERT_EQ(rewrite_with.size(), read_bytes(path).size());
  const Bytes original = read_bytes(path);
  for (const unsigned flags : {0U, static_cast<unsigned>(SBBF_OPEN_TRUST)}) {
    SCOPED_TRACE(flags);
    write_bytes(path, original);
    SbbfHolder opened;
    seams::before_map = rewrite_before_map;
    const int result = sbbf_open(&opened.f, path.c_str(), flags);
    seams::before_map = nullptr;
    EXPECT_EQ(result, BLOOM_E_CORRUPT);
    EXPECT_EQ(opened.f, nullptr);
    write_bytes(path, original);
    tarnwick_filter any{};
    seams::before_map = rewrite_before_map;
    EXPECT_EQ(tarnwick_open(&any, path.c_str(), flags == 0 ? 0 : TARNWICK_OPEN_TRUST),
              BLOOM_E_CORRUPT);
    seams::before_map = nullptr;
    tarnwick_close(&any);
  }
}

TEST_F(SbbfOpenTest, RefusesWhatTheLoaderRefuses) {
  const Bytes file = read_bytes(path);
  write_bytes(at("truncated"), Bytes(file.begin(), file.end() - 32));
  Bytes longer = file;
  longer.push_back(0);
  write_bytes(at("longer"), longer);
  write_bytes(at("short"), Bytes(file.begin(), file.begin() + 40));
  write_bytes(at("text"), text("hello, world\n"));
  ASSERT_EQ(bloom_save(&small.rec, at("blocked").c_str()), BLOOM_OK);
  ASSERT_EQ(mkdir(at("directory").c_str(), 0755), 0);
  struct Case {
    const char *name;
    unsigned flags;
    int code;
    int error;  // errno after BLOOM_E_IO
  };
  const Case cases[] = {
      {"missing", 0, BLOOM_E_IO, ENOENT},
      {"directory", 0, BLOOM_E_IO, EISDIR},
      {"blocked", SBBF_OPEN_TRUST, BLOOM_E_LAYOUT, 0},
      {"truncated", SBBF_OPEN_TRUST, BLOOM_E_CORRUPT, 0},
      {"longer", SBBF_OPEN_TRUST, BLOOM_E_CORRUPT, 0},
      {"short", SBBF_OPEN_TRUST, BLOOM_E_CORRUPT, 0},
      {"text", 0, BLOOM_E_FORMAT, 0},
      {"split.filter", 2, BLOOM_E_ARGUMENT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sbbf *f = reinterpret_cast<sbbf *>(&f);
    errno = 0;
    EXPECT_EQ(sbbf_open(&f, at(c.name).c_str(), c.flags), c.code);
    if (c.code == BLOOM_E_IO) {
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    EXPECT_EQ(f, nullptr);
  }
  sbbf *f = nullptr;
  EXPECT_EQ(sbbf_open(nullptr, path.c_str(), 0), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_open(&f, nullptr, 0), BLOOM_E_ARGUMENT);
  EXPECT_EQ(f, nullptr);
}

}  // namespace
