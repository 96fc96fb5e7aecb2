#include "shell/http/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Standard error a pipe of the test's for as long as it lives, then the old one again.
class StderrPipe {
 public:
  StderrPipe() {
    saved_ = ::dup(STDERR_FILENO);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read_ = ends[0];
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (read_ >= 0) ::close(read_);
  }
  bool ok() const { return read_ >= 0; }

  // Reads until text holds `until` or the deadline passes; true when it does.
  bool readUntil(std::string& text, const std::string& until, Clock::time_point deadline) {
    char buf[65536];
    while (text.find(until) == std::string::npos && Clock::now() < deadline) {
      pollfd ready{read_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text.find(until) != std::string::npos;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
};

// Standard error takes nothing while some 6 MiB of lines are logged: logging never waits,
// the lines past what the pipe and the writer hold are dropped and counted, the last line
// waits its bounded time and is kept; once read, every line is there in order or counted in
// the one line that says how many were dropped.
TEST(LogWriter, LinesBeyondWhatWaitsAreDroppedCountedAndReported) {
  StderrPipe pipe;
  ASSERT_TRUE(pipe.ok());
  const std::uint64_t droppedBefore = droppedLogLines();
  // 33 bytes each: more than the pipe, the lines waiting and a batch in hand hold (4 MiB).
  constexpr int kLines = 200000;
  for (int i = 0; i < kLines; ++i) logLine("line " + std::to_string(1000000 + i));
  const std::uint64_t dropped = droppedLogLines() - droppedBefore;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kLines));
  EXPECT_TRUE(logDroppedWithin(10s));

  const auto lastStart = Clock::now();
  logLineAndWait("last");
  const auto waited = Clock::now() - lastStart;
  EXPECT_GE(waited, 900ms) << "standard error took nothing, yet the last line did not wait";
  EXPECT_LT(waited, 5s);

  std::string text;
  const std::string report = " ⚠️ 标准错误输出阻塞, 丢弃了 " + std::to_string(dropped) + " 行日志\n";
  ASSERT_TRUE(pipe.readUntil(text, report, Clock::now() + 20s)) 
                                                               << text.substr(text.size() / 2);
  EXPECT_LT(text.find(" last\n"), text.find(report));
  EXPECT_EQ(droppedLogLines() - droppedBefore, dropped) << "nothing dropped once read";
  // The lines that got out, in the order logged, and how many.
  std::uint64_t got = 0;
  long previous = -1;
  for (std::size_t at = text.find(" line "); at != std::string::npos;
       at = text.find(" line ", at + 1)) {
    const long n = std::stol(text.substr(at + 6, 7));
    EXPECT_GT(n, previous);
    previous = n;
    ++got;
  }
  EXPECT_EQ(got + dropped, static_cast<std::uint64_t>(kLines));
}

}  // namespace
