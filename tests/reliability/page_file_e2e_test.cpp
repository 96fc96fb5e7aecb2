// The page file as something other than a page: a FIFO, a device, a file far too large. Each
// is refused at once with a 500 that names it, without holding a thread or the memory of the
// file, and the rest of the service answers as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "tests/support/raw_client.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uintmax_t kCap = 16 * 1024 * 1024;
const std::string kNotRegular = "templates/index.html 不是普通文件\n";
const std::string kTooLarge = "templates/index.html 超过 16 MiB 的上限\n";

// One GET on its own connection, given up after timeout (status 0): the unfixed service
// never answers some of these, and the test must end anyway.
HttpReply boundedGet(int port, const std::string& target, std::chrono::milliseconds timeout = 15s) {
  const std::string bytes = rawExchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", timeout);
  bool complete = false;
  auto replies = splitReplies(bytes, complete);
  return replies.size() == 1 && complete ? std::move(replies[0]) : HttpReply{};
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), -1 when the process is gone.
std::int64_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void sparseFile(const fs::path& path, std::uintmax_t size) {
  writeFile(path, "");
  fs::resize_file(path, size);
}

// Not all one byte, so a page cut or shifted anywhere differs.
const std::string& pageAtTheCap() {
  static const std::string page = [] {
    std::string text = "<!doctype html><title>at the cap</title>";
    for (std::size_t i = 0; text.size() < kCap; ++i) text += static_cast<char>('a' + i % 26);
    text.resize(kCap);
    return text;
  }();
  return page;
}

const std::string kSmallPage = "<!doctype html><title>elsewhere</title>";

TEST(PageFile, OnlyARegularFileWithinTheCapIsServedAndNothingElseHoldsTheService) {
  const struct {
    const char* what;
    void (*put)(const fs::path& page);
    int status;
    const std::string& body;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 500,
       kNotRegular},
      {"a symlink to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       500, kNotRegular},
      {"a symlink to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       500, kNotRegular},
      {"one byte over the cap", [](const fs::path& p) { sparseFile(p, kCap + 1); }, 500,
       kTooLarge},
      {"200 MB", [](const fs::path& p) { sparseFile(p, 200'000'000); }, 500, kTooLarge},
      {"exactly at the cap", [](const fs::path& p) { writeFile(p, pageAtTheCap()); }, 200,
       pageAtTheCap()},
      {"a symlink to a regular file",
       [](const fs::path& p) {
         writeFile(p.parent_path() / "elsewhere.html", kSmallPage);
         fs::create_symlink("elsewhere.html", p);
       },
       200, kSmallPage},
  };
  // Far more than the service needs to hold one page at the cap, far less than reading
  // /dev/zero or a 200 MB file whole takes.
  constexpr std::int64_t kGrowthBudgetKiB = 96 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestService svc;  // each its own: the peak memory counts from a fresh start
    ASSERT_TRUE(svc.start()) << svc.log();
    const fs::path page = svc.dir() / "templates" / "index.html";
    fs::remove(page);
    c.put(page);
    if (HasFatalFailure()) return;

    const std::int64_t base = statusKiB(svc.pid(), "VmHWM");
    ASSERT_GT(base, 0);
    auto answer = std::async(std::launch::async, [&] { return boundedGet(svc.port(), "/"); });
    // Watched while it is read, so a service reading without end is stopped before it takes
    // the machine's memory.
    std::int64_t peak = base;
    while (answer.wait_for(5ms) != std::future_status::ready) {
      peak = std::max(peak, statusKiB(svc.pid(), "VmHWM"));
      if (peak - base > kGrowthBudgetKiB) svc.kill();
    }
    const HttpReply r = answer.get();
    peak = std::max(peak, statusKiB(svc.pid(), "VmHWM"));
    EXPECT_LE(peak - base, kGrowthBudgetKiB) << "peak memory grew by " << (peak - base) << " KiB";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body) << r.body.substr(0, 200);
    EXPECT_EQ(r.header("Content-Type"),
              c.status == 200 ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
    EXPECT_EQ(boundedGet(svc.port(), "/api/stocks").status, 200);
  }
}

// More requests for the page at once than the service has threads: each thread gets some,
// and none may be left waiting on the FIFO.
TEST(PageFile, AFifoInThePagesPlaceHoldsNoThread) {
  // The clients, two a core, all come from 127.0.0.1: on a large machine more than its cap.
  ServiceOptions options;
  options.environment.emplace_back("CONN_LIMIT_EXEMPT", "127.0.0.1");
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  const fs::path page = svc.dir() / "templates" / "index.html";
  fs::remove(page);
  ASSERT_EQ(::mkfifo(page.c_str(), 0644), 0);

  const unsigned clients = 2 * std::max(1u, std::thread::hardware_concurrency()) + 2;
  const auto inParallel = [&](const std::string& target) {
    std::vector<std::future<HttpReply>> answers;
    for (unsigned i = 0; i < clients; ++i) {
      answers.push_back(std::async(std::launch::async, [&] { return boundedGet(svc.port(), target); }));
    }
    std::vector<HttpReply> replies;
    for (auto& a : answers) replies.push_back(a.get());
    return replies;
  };
  const auto start = Clock::now();
  for (const HttpReply& r : inParallel("/")) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kNotRegular);
  }
  std::cout << "fifo: " << clients << " requests for / at once answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
            << " ms\n";
  // Every thread is free: as many requests at once for the list are all answered.
  for (const HttpReply& r : inParallel("/api/stocks")) EXPECT_EQ(r.status, 200);

  fs::remove(page);
  writeFile(page, kSmallPage);
  EXPECT_EQ(boundedGet(svc.port(), "/").body, kSmallPage);
}

}  // namespace
