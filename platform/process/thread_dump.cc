/*
 * Writes the stack of the process's threads to a text file by making each thread record its own.
 * WriteThreadDump lists the thread ids, gives each a slot in a fixed table, sends each other
 * thread a real-time signal and waits for the answers; the signal handler finds its slot by thread
 * id and fills it. The slot count opens and closes the table to handlers, and each slot's done
 * flag hands its frames back to the writer. DumpThreadsOnSignal builds the path and logs the
 * outcome.
 */
#include "platform/process/thread_dump.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/stack.h"

namespace platform::process {

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kMaxThreads = 4096;
constexpr auto kAnswerLimit = std::chrono::seconds(1);

// One thread's frames; filled by that thread's handler.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  int depth = 0;
  std::array<void*, kMaxFrames> frames{};
};

// Fixed storage: the handler may neither allocate nor take locks.
std::array<Slot, kMaxThreads>& Slots() {
  static auto* slots = new std::array<Slot, kMaxThreads>();  // never freed: handlers may run late
  return *slots;
}
std::atomic<size_t> g_slot_count{0};

// A function, not a constant, because the C library supplies SIGRTMIN at run time.
int DumpSignal() { return SIGRTMIN + 3; }

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void OnDumpSignal(int) {
  // The signal can land between a failing call and the interrupted code's read of errno, so the
  // value is put back on exit.
  const int saved = errno;
  const pid_t me = ThisThread();
  auto& slots = Slots();
  const size_t n = g_slot_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    Slot& s = slots[i];
    if (s.tid.load(std::memory_order_acquire) != me || s.done.load(std::memory_order_acquire)) {
      continue;
    }
    s.depth = backtrace(s.frames.data(), kMaxFrames);
    // The release store comes after depth and frames are written, so a writer that sees done with
    // acquire also sees the complete stack.
    s.done.store(true, std::memory_order_release);
    break;
  }
  errno = saved;
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder: done here, not in a handler.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = OnDumpSignal;
    // Interrupted system calls that can be restarted resume instead of failing with EINTR in code
    // that knows nothing of the dump.
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    sigaction(DumpSignal(), &act, nullptr);
  });
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    // The ids index the fixed slot table, so the list must not outgrow it; threads beyond the
    // limit are left out of the dump.
    if (out.size() == kMaxThreads) break;
  }
  closedir(dir);
  return out;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

// "/opt/bin/app/" gives "app", "///" gives "/" and an empty string gives ".".
std::string ProgramBaseName(std::string_view argv0) {
  if (argv0.empty()) return ".";
  while (!argv0.empty() && argv0.back() == '/') argv0.remove_suffix(1);
  if (argv0.empty()) return "/";
  const size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::string DiagnosticFileName(std::string_view base, pid_t pid, std::string_view word,
                               const std::tm& when, std::string_view suffix) {
  // tm_mon counts from 0, hence the + 1: base "app", pid 42, word "threads", 5 March 14:07:09 and
  // suffix ".dump" give "app-42-threads-0305140709.dump".
  return fmt::format("{}-{}-{}-{:02}{:02}{:02}{:02}{:02}{}", base, pid, word, when.tm_mon + 1,
                     when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec, suffix);
}

std::string DiagnosticDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

Error WriteThreadDump(const std::string& path) {
  // The slot table and its count are shared by all dumps, so a second caller waits until the first
  // has finished.
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> lock(one_at_a_time);
  InstallHandler();

  // Opened before any thread is signalled, so a bad path fails without interrupting them. An
  // existing file is overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));

  const pid_t me = ThisThread();
  const std::vector<pid_t> threads = Threads();
  auto& slots = Slots();
  // Slots are set before any signal goes out; a late handler of an earlier
  // dump finds its slot taken by `done` and leaves it alone.
  g_slot_count.store(0, std::memory_order_release);
  for (size_t i = 0; i < threads.size(); ++i) {
    slots[i].done.store(false, std::memory_order_relaxed);
    slots[i].depth = 0;
    slots[i].tid.store(threads[i], std::memory_order_relaxed);
  }
  // Publishes the relaxed stores above: a handler that loads this count with acquire sees the
  // slots fully set up.
  g_slot_count.store(threads.size(), std::memory_order_release);
  std::vector<bool> asked(threads.size(), false);
  for (size_t i = 0; i < threads.size(); ++i) {
    if (threads[i] == me) {
      slots[i].depth = backtrace(slots[i].frames.data(), kMaxFrames);
      slots[i].done.store(true, std::memory_order_release);
      continue;
    }
    // Fails for a thread that has exited since the listing; it stays unasked, so the loop below
    // does not wait for it.
    asked[i] = syscall(SYS_tgkill, getpid(), threads[i], DumpSignal()) == 0;
  }
  // One deadline covers all threads: several silent ones together cost about a second, not a
  // second each.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (size_t i = 0; i < threads.size(); ++i) {
    while (asked[i] && !slots[i].done.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::string text = fmt::format("threads of process {}: {}\n", getpid(), threads.size());
  for (size_t i = 0; i < threads.size(); ++i) {
    text += fmt::format("\nthread {} \"{}\"{}:\n", threads[i], ThreadName(threads[i]),
                        threads[i] == me ? " (writing this dump)" : "");
    if (slots[i].done.load(std::memory_order_acquire)) {
      text += log::FormatStack(slots[i].frames.data(), slots[i].depth);
    } else {
      text += "(no answer: its stack is unknown)\n";
    }
  }
  // No later handler may write into a slot the next dump reads before it
  // is set up again.
  g_slot_count.store(0, std::memory_order_release);

  Error err;
  size_t off = 0;
  // write may take only part of the text, so the loop continues from the offset reached.
  while (off < text.size()) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = Error::New(fmt::format("write {}: {}", path, std::strerror(errno)));
      break;
    }
    off += static_cast<size_t>(n);
  }
  // A close failure is reported only when no write failed before it, so the first error is the one
  // returned.
  if (close(fd) != 0 && !err) {
    err = Error::New(fmt::format("close {}: {}", path, std::strerror(errno)));
  }
  return err;
}

void DumpThreadsOnSignal(std::string_view program_base) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string path = DiagnosticDirectory() + "/" +
                           DiagnosticFileName(program_base, getpid(), "threads", local, ".dump");
  log::Infof("Got dump signal, writing the stacks of all threads to {}", path);
  if (Error err = WriteThreadDump(path)) log::Errorf("thread dump failed: {}", err.Text());
}

}  // namespace platform::process
