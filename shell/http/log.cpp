#include "shell/http/log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// Why a thread of its own rather than a non-blocking descriptor: standard error is often
// shared (a terminal, a file or a pipe inherited from the parent), and O_NONBLOCK belongs to
// the shared file description, so setting it would make the parent's own writes fail with
// EAGAIN; MSG_DONTWAIT applies to sockets only. The writer may block in write(2) as long as
// standard error likes; every other thread only copies its lines into the writer's buffer,
// under a lock that the writer holds just long enough to take what waits.

namespace {

using Clock = std::chrono::steady_clock;

// Lines waiting while the writer is busy, at most: some 30,000 access-log lines, seconds of
// a busy service, so that a reader that pauses loses nothing. A batch as large may be in the
// writer's hands besides.
constexpr std::size_t kWaitingLimit = 2 * 1024 * 1024;
// After standard error refused a write (a pipe without a reader refuses every one at once),
// the writer tries again on new lines or after this pause, not in a loop.
constexpr auto kRetryPause = std::chrono::seconds(1);
// How long a line waited for may hold its caller: at the start and the end, where nothing
// is being served.
constexpr auto kWaitLimit = std::chrono::seconds(1);

struct Writer {
  std::mutex mutex;
  std::condition_variable wake;       // lines waiting, or drops to report
  std::condition_variable caughtUp;   // a batch done with, for logLineAndWait
  std::string waiting;
  std::uint64_t handed = 0;      // bytes taken into waiting so far
  std::uint64_t done = 0;        // of those, written or given up on
  std::uint64_t unreported = 0;  // lines dropped since the last line that said so
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<Clock::rep> lastDrop{0};  // when a line was last dropped; 0: never
};

std::string stamped(std::string_view message) {
  char stamp[kLogStampRoom];
  std::string line(stamp, formatLogStamp(std::time(nullptr), stamp));
  line += message;
  line += '\n';
  return line;
}

std::uint64_t countLines(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// Under the writer's lock.
void noteDropped(Writer& w, std::uint64_t lines) {
  if (lines == 0) return;
  w.unreported += lines;
  w.dropped.fetch_add(lines, std::memory_order_relaxed);
  w.lastDrop.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Writes all of bytes unless standard error fails; returns how many bytes were not written.
std::size_t writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Whoever shares the descriptor made it non-blocking: this thread may wait.
      pollfd ready{STDERR_FILENO, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else {
      break;
    }
  }
  return bytes.size();
}

void writeLoop(Writer& w) {
  std::string batch;
  bool refused = false;
  for (;;) {
    std::uint64_t reported = 0;
    std::uint64_t upTo = 0;
    {
      std::unique_lock<std::mutex> lock(w.mutex);
      if (refused) w.wake.wait_for(lock, kRetryPause, [&w] { return !w.waiting.empty(); });
      w.wake.wait(lock, [&w] { return !w.waiting.empty() || w.unreported > 0; });
      batch.swap(w.waiting);
      reported = std::exchange(w.unreported, 0);
      upTo = w.handed;
    }
    // After the lines that were waiting: they came before the ones dropped.
    const std::size_t handedEnd = batch.size();
    if (reported > 0) {
      batch += stamped("⚠️ 标准错误输出阻塞, 丢弃了 " + std::to_string(reported) + " 行日志");
    }
    const std::size_t unwritten = writeAll(batch);
    refused = unwritten > 0;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      if (refused) {
        // What standard error didn't take is lost like a dropped line (a line cut short
        // with it); the report, not out whole, is still owed.
        const std::size_t from = batch.size() - unwritten;
        if (from < handedEnd) {
          noteDropped(w, countLines(std::string_view(batch).substr(from, handedEnd - from)));
        }
        w.unreported += reported;
      }
      w.done = upTo;
    }
    w.caughtUp.notify_all();
    batch.clear();
  }
}

Writer& writer() {
  // Never destroyed: the thread writes until the process ends (by _exit, with the thread
  // perhaps inside write(2)), and any thread may log until then.
  static Writer* const w = [] {
    auto* made = new Writer;
    std::thread([made] { writeLoop(*made); }).detach();
    return made;
  }();
  return *w;
}

// keep: past the limit too (a line waited for).
void hand(std::string_view lines, bool keep) {
  Writer& w = writer();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!keep && w.waiting.size() + lines.size() > kWaitingLimit) {
      noteDropped(w, countLines(lines));
      return;
    }
    w.waiting += lines;
    w.handed += lines.size();
  }
  w.wake.notify_one();
}

}  // namespace

std::size_t formatLogStamp(std::time_t when, char* out) {
  std::tm local{};
  localtime_r(&when, &local);
  return std::strftime(out, kLogStampRoom, "%Y/%m/%d %H:%M:%S ", &local);
}

void logLine(std::string_view message) { hand(stamped(message), false); }

void logLines(std::string_view lines) { hand(lines, false); }

void logLineAndWait(std::string_view message) {
  hand(stamped(message), true);
  Writer& w = writer();
  std::unique_lock<std::mutex> lock(w.mutex);
  const std::uint64_t target = w.handed;
  w.caughtUp.wait_for(lock, kWaitLimit, [&w, target] { return w.done >= target; });
}

void logFatal(std::string_view message) {
  logLineAndWait(message);
  ::_exit(1);
}

std::uint64_t droppedLogLines() { return writer().dropped.load(std::memory_order_relaxed); }

bool logDroppedWithin(Clock::duration window) {
  const Clock::rep last = writer().lastDrop.load(std::memory_order_relaxed);
  return last != 0 && Clock::now() - Clock::time_point(Clock::duration(last)) <= window;
}
