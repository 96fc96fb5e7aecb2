// Injected faults, end to end: the process killed mid-refresh, another process holding the
// write lock, a read-only database (and the market seed it can't keep), a full disk, the page
// file going away, the descriptors running out. Each refresh is stored whole or not at all, failures are answered with the
// engine's own text, and reads go on working throughout.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "shell/server/descriptor_reserve.h"
#include "tests/reliability/mount_guard.h"
#include "tests/support/raw_client.h"
#include "tests/reliability/sqlite_shell.h"
#include "tests/reliability/store_checks.h"
#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/service.h"
#include "tests/support/shared_database.h"
#include "tests/support/sql.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Reads that must keep working through every fault: the list and a stored symbol's history.
void expectReadsWork(int port, const std::string& stored) {
  const auto start = Clock::now();
  const HttpReply list = httpGet(port, "/api/stocks");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"symbol\":\"" + stored + "\""), std::string::npos) << list.body;
  const HttpReply kline = httpGet(port, "/api/kline/" + stored);
  ASSERT_EQ(kline.status, 200) << kline.body;
  EXPECT_EQ(parseJson(kline.body).as_array().size(), 100u);
  EXPECT_EQ(httpGet(port, "/api/stock/" + stored).status, 200);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Faults, KilledWhileRefreshingEachRefreshIsWholeOrAbsent) {
  TestService svc;
  constexpr int kRounds = 6;
  constexpr int kClients = 8;
  std::map<std::string, int> ok;
  std::map<std::string, int> unanswered;  // sent when the kill came: stored or not
  int otherAnswers = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(svc.start()) << svc.log();
    ASSERT_EQ(integrity(svc.dbPath()), "ok");
    std::vector<int> okCounts(kClients);
    std::vector<int> lost(kClients);
    std::atomic<int> others{0};
    std::atomic<int> answeredThisRound{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const std::string symbol = "KILL" + std::to_string(c);
        for (;;) {
          const HttpReply r = httpGet(svc.port(), "/api/refresh/" + symbol);
          if (r.status == 0) {
            ++lost[c];
            return;
          }
          isSuccess(r, symbol) ? ++okCounts[c] : ++others;
          ++answeredThisRound;
        }
      });
    }
    // Once refreshes are flowing (how soon is the machine's business: a slow disk or a
    // sanitizer makes each one take many times longer), a different moment in each round:
    // mid-insert, mid-commit, between refreshes.
    const auto flowingBy = Clock::now() + 60s;
    while (answeredThisRound == 0 && Clock::now() < flowingBy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(answeredThisRound, 0) << "no refresh answered within a minute";
    std::this_thread::sleep_for(std::chrono::milliseconds((round * 170) % 600));
    svc.kill();
    for (auto& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) {
      ok["KILL" + std::to_string(c)] += okCounts[c];
      unanswered["KILL" + std::to_string(c)] += lost[c];
    }
    otherAnswers += others;
  }

  ASSERT_TRUE(svc.start()) << svc.log();
  EXPECT_EQ(integrity(svc.dbPath()), "ok");
  EXPECT_EQ(otherAnswers, 0);
  int answered = 0;
  const auto rows = rowsBySymbol(svc.dbPath());
  for (const auto& [symbol, n] : ok) {
    SCOPED_TRACE(symbol);
    answered += n;
    const auto it = rows.find(symbol);
    const SymbolRows r = it == rows.end() ? SymbolRows{} : it->second;
    EXPECT_EQ(r.klines % 100, 0);
    EXPECT_EQ(r.indicators, r.klines);
    EXPECT_EQ(r.stocks, r.klines > 0 ? 1 : 0);
    EXPECT_GE(r.klines / 100, n);                       // nothing answered is lost
    EXPECT_LE(r.klines / 100, n + unanswered[symbol]);  // nothing unasked is stored
  }
  EXPECT_GE(answered, kRounds);
  int stored = 0;
  int lostInAll = 0;
  for (const auto& [symbol, r] : rows) stored += static_cast<int>(r.klines / 100);
  for (const auto& [symbol, n] : unanswered) lostInAll += n;
  std::cout << "kill: " << kRounds << " SIGKILLs, " << answered << " refreshes answered 200, "
            << stored << " stored, " << lostInAll << " cut off by the kill\n";
  // And the restarted service goes on refreshing.
  EXPECT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/KILL0"), "KILL0"));
}

// The busy timeout is shortened to 1.5 s, and the lock is let go as soon as the refresh that
// waited on it has failed, with the one queued behind it still waiting: the order of events is
// what is checked, each refresh's wait bounded below by the busy timeout.
constexpr int kShortBusyMs = 1500;
const std::pair<std::string, std::string> kShortBusy{"STOCK_TEST_LIMITS",
                                                     "sqlite_busy=" + std::to_string(kShortBusyMs)};

TEST(Faults, AWriteLockHeldPastTheBusyTimeoutFailsRefreshesWholeAndReadsGoOn) {
  ServiceOptions options;
  options.environment = {kShortBusy};
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  std::map<std::string, int> ok;
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/BASE"), "BASE"));
  ++ok["BASE"];

  SqliteShell shell(svc.dbPath());
  ASSERT_TRUE(shell.running()) << "the sqlite3 shell is needed (Debian package sqlite3)";
  const auto began = shell.run("BEGIN IMMEDIATE;", 10s);
  ASSERT_TRUE(began.has_value() && began->empty()) << (began ? *began : "timed out");

  const auto lockedAt = Clock::now();
  RawConnection lockedConn(svc.port());
  ASSERT_TRUE(lockedConn.send("GET /api/refresh/LOCKED HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto blocked = std::async(std::launch::async, [&] {
    bool complete = false;
    const auto replies = splitReplies(lockedConn.receiveUntilClosed(60s).bytes, complete);
    return std::make_pair(replies.empty() ? HttpReply{} : replies.front(), Clock::now() - lockedAt);
  });
  // Queued behind it on the one writer; runs once the first has given up, and finds the lock
  // gone before its own busy timeout ends. The first is ahead once the service has read it:
  // from there it goes to the writer without waiting on anything outside.
  const int port = svc.port();
  ASSERT_TRUE(waitUntil([port] { return unreadOpenConnections(port) == 0; }, 10s))
      << "the locked refresh was never read";
  auto queued = std::async(std::launch::async, [&] {
    return httpGet(svc.port(), "/api/refresh/QUEUED");
  });
  // Readers are not held up by the lock, nor by the refreshes waiting on it. The lock is
  // held until the first refresh has been answered (the ceiling: a service that waits on it
  // for good).
  for (const auto ceiling = lockedAt + 30s;
       blocked.wait_for(0s) != std::future_status::ready && Clock::now() < ceiling;) {
    expectReadsWork(svc.port(), "BASE");
    std::this_thread::sleep_for(100ms);
  }
  const bool failedWhileLocked = blocked.wait_for(0s) == std::future_status::ready;
  const auto ended = shell.run("ROLLBACK;", 10s);
  ASSERT_TRUE(ended.has_value() && ended->empty()) << (ended ? *ended : "timed out");
  EXPECT_TRUE(failedWhileLocked) << "the refresh was still waiting on the lock";

  const auto [locked, took] = blocked.get();
  EXPECT_EQ(locked.status, 500) << locked.body;
  EXPECT_EQ(locked.body, "database is locked\n");
  EXPECT_EQ(locked.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_GE(took, std::chrono::milliseconds(kShortBusyMs));
  const HttpReply after = queued.get();
  EXPECT_TRUE(isSuccess(after, "QUEUED")) << after.status << " " << after.body;
  ok["QUEUED"] += after.status == 200;

  // The lock is gone: the failed symbol refreshes like any other.
  const HttpReply again = httpGet(svc.port(), "/api/refresh/LOCKED");
  EXPECT_TRUE(isSuccess(again, "LOCKED")) << again.body;
  ok["LOCKED"] += again.status == 200;
  expectExactlyTheAnsweredRefreshes(svc.dbPath(), ok);
  EXPECT_EQ(integrity(svc.dbPath()), "ok");
}

// A database the service can read but not write: refreshes fail with the engine's text and
// reads go on. In WAL mode it is read with the -wal and -shm the service left beside it; a
// file in the rollback journal mode can't be switched, and start-up says it stays so.
// A file that another program holds locked past the busy timeout, readers shut out too, is
// an outage, not an answer: detail and financials say 503 with Retry-After and the engine's
// text (a 404 would tell a client, or a balancer, that the stock does not exist), the lists
// keep their 500. Once the lock goes, the stock is found and a missing one is 404 again.
// Readers of a WAL file are never shut out, so the file is kept in its rollback journal.
TEST(Faults, ALockThatShutsOutReadersAnswersLookups503AndNotFound) {
  const fs::path work = fs::temp_directory_path() / ("stock-lock-" + std::to_string(::getpid()));
  fs::create_directories(work);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};
  ServiceOptions options;
  options.workDir = work;
  options.environment = {kShortBusy};  // the readers shut out fail after it
  {
    TestService first(options);  // makes the tables
    ASSERT_TRUE(first.start()) << first.log();
  }
  SqliteShell shell(work / "stock.db");
  ASSERT_TRUE(shell.running()) << "the sqlite3 shell is needed (Debian package sqlite3)";
  // Held while the service starts, the write lock keeps it from switching the file to WAL.
  ASSERT_EQ(shell.run("PRAGMA journal_mode = DELETE; BEGIN IMMEDIATE;", 10s), "delete\n");
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(shell.run("ROLLBACK;", 10s), "");
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/AAPL"), "AAPL"));

  ASSERT_EQ(shell.run("BEGIN EXCLUSIVE; UPDATE stocks SET name = name;", 10s), "");
  struct Case {
    const char* target;
    int status;
  };
  const Case whileLocked[] = {
      {"/api/stock/AAPL", 503},
      {"/api/financials/AAPL", 503},
      {"/api/stocks", 500},
  };
  std::vector<std::future<HttpReply>> answers;
  for (const Case& c : whileLocked) {
    answers.push_back(std::async(std::launch::async, [&] { return httpGet(svc.port(), c.target); }));
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(whileLocked[i].target);
    const HttpReply r = answers[i].get();
    EXPECT_EQ(r.status, whileLocked[i].status);
    EXPECT_EQ(r.body, "database is locked\n");
    EXPECT_EQ(r.header("Retry-After"), whileLocked[i].status == 503 ? "1" : "");
  }
  ASSERT_EQ(shell.run("ROLLBACK;", 10s), "");

  const Case afterwards[] = {
      {"/api/stock/AAPL", 200},
      {"/api/stock/NOPE", 404},
      {"/api/financials/AAPL", 404},
  };
  for (const Case& c : afterwards) {
    SCOPED_TRACE(c.target);
    const HttpReply r = httpGet(svc.port(), c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.hasHeader("Retry-After"));
  }
}

// A file and folder the service may not write: before, a WAL file left without its -wal and
// -shm (as a stopped service leaves it) failed the start with "unable to open database file"
// (as another user: "attempt to write a readonly database"), the engine unable to make the
// -shm it reads through.
// The service's folder and file made so that it can't write them. Root writes through any
// file mode, so for root the whole folder is bound over itself read-only; another user gets
// the folder and the file without write permission.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const TestService& svc) : dir_(svc.dir()) {
    if (::geteuid() == 0) {
      mount_.emplace(MountGuard::readOnly(dir_));
      return;
    }
    fs::permissions(svc.dbPath(), fs::perms::owner_read | fs::perms::group_read |
                                      fs::perms::others_read);
    fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write |
                              fs::perms::others_write, fs::perm_options::remove);
  }
  ~ReadOnlyFolder() { letTheOwnerWrite(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool ok() const { return !mount_ || mount_->ok(); }
  std::string error() const { return mount_ ? mount_->error() : ""; }
  // Once the service has opened the file, so the test's own opens and clean-up work: the
  // mount is kept (it can't be undone for one user only), the folder's write bit restored.
  void letTheOwnerWrite() {
    if (!mount_) fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add);
  }
  void unmount() { mount_.reset(); }

 private:
  fs::path dir_;
  std::optional<MountGuard> mount_;
};

TEST(Faults, AReadOnlyDatabaseFailsRefreshesWithTheEnginesTextAndKeepsServing) {
  const struct {
    const char* what;
    const char* prepare;  // run on the file before it is made read-only
    bool sideFilesGone;   // the -wal and -shm then removed, as a clean stop leaves the file
    std::vector<std::string> startLines;
  } cases[] = {
      {"in WAL mode, its -wal and -shm left by a kill", nullptr, false,
       {"⚠️ 数据库文件不可写, 只读打开 (mode=ro), 刷新将失败\n"}},
      {"in WAL mode, with no -wal or -shm", "PRAGMA wal_checkpoint(TRUNCATE)", true,
       {"⚠️ 数据库文件不可写, 只读打开 (immutable), 刷新将失败\n"}},
      {"in the rollback journal mode", "PRAGMA journal_mode=DELETE", false,
       {"⚠️ 数据库文件不可写, 只读打开 (mode=ro), 刷新将失败\n",
        "⚠️ 数据库沿用 delete 日志模式, 未能切换到 WAL: attempt to write a readonly database\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestService svc;
    ASSERT_TRUE(svc.start()) << svc.log();
    std::map<std::string, int> ok;
    ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/EARLIER"), "EARLIER"));
    ++ok["EARLIER"];
    svc.kill();
    if (c.prepare != nullptr) execSql(svc.dbPath(), c.prepare);
    if (c.sideFilesGone) {
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(svc.dbPath().string() + suffix);
    }

    ReadOnlyFolder readOnly(svc);
    if (!readOnly.ok()) GTEST_SKIP() << "as root a read-only mount is needed: " << readOnly.error();
    const bool started = svc.start();  // the tables exist: start-up needs no write
    readOnly.letTheOwnerWrite();
    ASSERT_TRUE(started) << svc.log();
    for (int i = 0; i < 3; ++i) {
      const HttpReply r = httpGet(svc.port(), "/api/refresh/LATER" + std::to_string(i));
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "attempt to write a readonly database\n");
      expectReadsWork(svc.port(), "EARLIER");
    }
    // Looked at once the folder takes writes again: the test's own open needs the -shm too.
    svc.kill();
    readOnly.unmount();
    expectExactlyTheAnsweredRefreshes(svc.dbPath(), ok);
    const std::string log = svc.log();
    for (const std::string& line : c.startLines) {
      EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    if (c.startLines.size() == 1) {
      EXPECT_EQ(log.find("日志模式"), std::string::npos) << log;
    }
  }
}

// A read-only file can't keep a market seed: without MARKET_SEED the market mode starts only
// on one that keeps a seed already, and takes it; with MARKET_SEED nothing is asked of the file.
TEST(Faults, AReadOnlyDatabaseGivesTheMarketTheSeedItKeepsOrFailsTheStartWithoutOne) {
  const struct Case {
    const char* what;
    bool madeByMarket;  // by a process in market mode without MARKET_SEED, else a classic one
    const char* seed;   // MARKET_SEED on the read-only file; nullptr: unset
  } cases[] = {
      {"no seed kept, none given", false, nullptr},
      {"a seed kept, none given", true, nullptr},
      {"no seed kept, one given", false, "5"},
  };
  const std::pair<std::string, std::string> clock[] = {
      {"TZ", "UTC"}, {"STOCK_TEST_CLOCK", "2027-01-06T12:00:00Z"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedDatabase shared("readonly");
    ASSERT_FALSE(shared.work.empty());
    std::string kept;
    {
      ServiceOptions made;
      made.environment.assign(std::begin(clock), std::end(clock));
      if (c.madeByMarket) made.environment.emplace_back("SIMULATION", "market");
      shared.use(made);
      TestService maker(made);
      ASSERT_TRUE(maker.start()) << maker.log();
      ASSERT_EQ(httpGet(maker.port(), "/api/refresh/EARLIER").status, 200);
      const std::string marker = "🎲 市场模型种子已抽取并存入数据库: ";
      if (const std::size_t at = maker.log().find(marker); at != std::string::npos) {
        kept = maker.log().substr(at + marker.size(), maker.log().find('\n', at) - at - marker.size());
      }
      ASSERT_EQ(kept.empty(), !c.madeByMarket) << maker.log();
      maker.kill();  // as the service leaves it: in WAL mode, with its -wal and -shm
    }
    std::optional<MountGuard> readOnly;
    if (::geteuid() == 0) {
      readOnly.emplace(MountGuard::readOnly(shared.work));
      if (!readOnly->ok()) GTEST_SKIP() << "as root a read-only mount is needed: " << readOnly->error();
    } else {
      fs::permissions(shared.work / "stock.db",
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    ServiceOptions o;
    o.environment.assign(std::begin(clock), std::end(clock));
    o.environment.emplace_back("SIMULATION", "market");
    if (c.seed != nullptr) o.environment.emplace_back("MARKET_SEED", c.seed);
    shared.use(o);
    TestService svc(o);
    if (!c.madeByMarket && c.seed == nullptr) {
      svc.launch();
      EXPECT_EQ(svc.waitExit(15s), std::optional(1)) << svc.log();
      EXPECT_NE(svc.log().find("MARKET_SEED: required with SIMULATION=market on a read-only "
                               "database file that keeps no market seed"),
                std::string::npos)
          << svc.log();
      EXPECT_EQ(svc.log().find("数据库初始化成功"), std::string::npos) << svc.log();
      continue;
    }
    ASSERT_TRUE(svc.start()) << svc.log();
    if (!kept.empty()) {
      EXPECT_NE(svc.log().find("🎲 市场模型种子取自数据库: " + kept + "\n"), std::string::npos)
          << svc.log();
    }
    const HttpReply refused = httpGet(svc.port(), "/api/refresh/LATER");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "attempt to write a readonly database\n");
    expectReadsWork(svc.port(), "EARLIER");
  }
}

// A WAL file whose -wal holds commits, with no -shm to read it through, in a folder the
// service can't write: no open can read those commits, so the start fails naming why rather
// than serving the file without them.
TEST(Faults, AReadOnlyWalFileWhoseLogCantBeReadFailsTheStartSayingWhy) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/EARLIER"), "EARLIER"));
  svc.kill();
  ASSERT_GT(fs::file_size(svc.dbPath().string() + "-wal"), 0u);
  fs::remove(svc.dbPath().string() + "-shm");
  ReadOnlyFolder readOnly(svc);
  if (!readOnly.ok()) GTEST_SKIP() << "as root a read-only mount is needed: " << readOnly.error();
  EXPECT_FALSE(svc.start());
  EXPECT_NE(svc.log().find("数据库文件所在目录不可写, 其 -wal 中有尚未写回的提交而没有 -shm, "
                           "无法只读打开: unable to open database file\n"),
            std::string::npos)
      << svc.log();
}

// When the engine itself rolls the transaction back (a full disk), the refresh's remaining
// steps still run, one statement at a time, and the answer reports the failure: a refused
// refresh may leave the rows of those steps. Everything stored before stays intact.
TEST(Faults, AFullDiskFailsRefreshesTruthfullyAndTheyWorkAgainWhenSpaceReturns) {
  TestService svc;
  MountGuard disk = MountGuard::tmpfs(svc.dir(), "1m");
  if (!disk.ok()) GTEST_SKIP() << "a full disk needs a tmpfs mounted by root: " << disk.error();
  fs::copy(SOURCE_TEMPLATES_DIR, svc.dir() / "templates", fs::copy_options::recursive);
  ASSERT_TRUE(svc.start()) << svc.log();
  std::map<std::string, int> ok;
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/EARLIER"), "EARLIER"));
  ++ok["EARLIER"];

  // Fill the disk with one-page files, then give back a page at a time: the refreshes run out
  // of room at every point of their work in turn (each page they append to the -wal, up to
  // the frame that commits them).
  std::vector<fs::path> fillers;
  for (int i = 0; i < 1000; ++i) {
    const fs::path f = svc.dir() / ("filler" + std::to_string(i));
    std::ofstream out(f, std::ios::binary);
    out << std::string(4096, 'f');
    out.close();
    if (!out) {
      fs::remove(f);
      break;
    }
    fillers.push_back(f);
  }
  ASSERT_FALSE(fillers.empty());
  int refused = 0;
  int storedAfterFull = 0;
  std::set<std::string> refusedSymbols;
  std::string fullText;
  for (std::size_t i = 0; i < fillers.size() && storedAfterFull < 3; ++i) {
    fs::remove(fillers[fillers.size() - 1 - i]);
    const std::string symbol = "FULL" + std::to_string(i);
    const HttpReply r = httpGet(svc.port(), "/api/refresh/" + symbol);
    if (isSuccess(r, symbol)) {
      ++ok[symbol];
      ++storedAfterFull;
      continue;
    }
    ++refused;
    refusedSymbols.insert(symbol);
    fullText = r.body;
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(r.body == "database or disk is full\n" || r.body == "disk I/O error\n") << r.body;
    expectReadsWork(svc.port(), "EARLIER");
    const SymbolRows earlier = rowsBySymbol(svc.dbPath())["EARLIER"];
    EXPECT_TRUE(earlier.stocks == 1 && earlier.klines == 100 && earlier.indicators == 100);
    // Never more than one whole refresh's rows.
    const SymbolRows left = rowsBySymbol(svc.dbPath())[symbol];
    EXPECT_TRUE(left.stocks <= 1 && left.klines <= 100 && left.indicators <= 100) << symbol;
  }
  std::cout << "full disk: " << refused << " refreshes answered 500 " << fullText << "then "
            << storedAfterFull << " stored as space came back\n";
  EXPECT_GT(refused, 0) << "the disk never filled";
  EXPECT_EQ(integrity(svc.dbPath()), "ok");

  // What was stored since the disk filled is in the -wal alone (a disk this small never lets
  // it reach the checkpoint): restarted on the full disk, the service reads it all back.
  svc.kill();
  ASSERT_TRUE(svc.start()) << svc.log();
  expectReadsWork(svc.port(), "EARLIER");
  expectExactlyTheAnsweredRefreshes(svc.dbPath(), ok, refusedSymbols);

  ASSERT_TRUE(disk.resize("16m"));
  const HttpReply again = httpGet(svc.port(), "/api/refresh/AFTERFULL");
  EXPECT_TRUE(isSuccess(again, "AFTERFULL")) << again.body;
  ok["AFTERFULL"] += again.status == 200;
  expectReadsWork(svc.port(), "AFTERFULL");
  expectExactlyTheAnsweredRefreshes(svc.dbPath(), ok, refusedSymbols);
  EXPECT_EQ(integrity(svc.dbPath()), "ok");
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Faults, ThePageFileReplacedOrMissingWhileServing) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  const fs::path page = svc.dir() / "templates" / "index.html";
  const std::string first = "<!doctype html><title>first</title>" + std::string(50000, 'a');
  const std::string second = "<!doctype html><title>second</title>" + std::string(70000, 'b');
  writeFile(page, first);

  // Replaced by rename while readers are at it: each answer is one page or the other, whole.
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const HttpReply r = httpGet(svc.port(), "/");
        if (r.status != 200 || (r.body != first && r.body != second)) ++wrong;
        ++answers;
      }
    });
  }
  // At least 40 replacements, and on until the readers have had 40 answers among them
  // (a loaded machine or a sanitizer build answers far fewer in the same time).
  const auto deadline = Clock::now() + 60s;
  const std::string* last = &first;
  for (int i = 0; i < 40 || (answers < 40 && Clock::now() < deadline); ++i) {
    last = i % 2 ? &first : &second;
    writeFile(page.string() + ".new", *last);
    fs::rename(page.string() + ".new", page);
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(answers, 40);
  EXPECT_TRUE(httpGet(svc.port(), "/").body == *last) << "not the page written last";

  const struct {
    const char* what;
    void (*breakIt)(const fs::path& page);
    const char* answer;
  } cases[] = {
      {"removed", [](const fs::path& p) { fs::remove(p); },
       "open templates/index.html: no such file or directory\n"},
      {"a directory in its place", [](const fs::path& p) { fs::create_directory(p); },
       "read templates/index.html: is a directory\n"},
      {"the whole templates directory gone",
       [](const fs::path& p) { fs::remove_all(p.parent_path()); },
       "open templates/index.html: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(page.parent_path());
    fs::remove_all(page);
    c.breakIt(page);
    for (const char* target : {"/", "/favicon.ico"}) {
      const HttpReply r = httpGet(svc.port(), target);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, c.answer);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(httpGet(svc.port(), "/api/stocks").status, 200);  // the rest is untouched
  }
  fs::create_directories(page.parent_path());
  fs::remove_all(page);
  writeFile(page, second);
  EXPECT_TRUE(httpGet(svc.port(), "/").body == second) << "not the page put back";
  if (HasFailure()) ADD_FAILURE() << svc.log();
}

// With its descriptors used up the service can't take new connections: they wait in the
// backlog, and are let in as others close, while the service stays up.
TEST(Faults, OutOfDescriptorsNewClientsWaitUntilOthersClose) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(httpGet(svc.port(), "/api/stocks").status, 200);
  // Room for a few connections more than the service holds now and the reserve its main
  // port leaves to the rest. The clients ask for a redirect, which needs no database: a
  // thread that first reads the database while none are left answers 500 (a truthful
  // answer, but not what this test is about).
  constexpr int kRoom = 8;
  const int held = openDescriptors(svc.pid());
  ASSERT_GT(held, 0);
  const auto limit = rlim_t(held + kDescriptorReserve + kRoom);
  const rlimit low{limit, limit};
  if (::prlimit(svc.pid(), RLIMIT_NOFILE, &low, nullptr) != 0) {
    GTEST_SKIP() << "cannot lower the service's descriptor limit: " << std::strerror(errno);
  }

  constexpr int kClients = 6 * kRoom;
  std::atomic<int> served{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        const HttpReply r = httpGet(svc.port(), "/api/stock");
        if (r.status == 301 && r.header("Location") == "/api/stock/") ++served;
      }
      ++finished;
    });
  }
  const auto deadline = Clock::now() + 60s;
  while (finished < kClients && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (finished < kClients) {
    ADD_FAILURE() << "clients still waiting after a minute: the service stopped accepting";
    svc.kill();  // ends their waits
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(served, 3 * kClients);
  EXPECT_EQ(::kill(svc.pid(), 0), 0) << "the service died";
  EXPECT_EQ(svc.log().find("accept tcp"), std::string::npos) << svc.log();
  EXPECT_EQ(httpGet(svc.port(), "/api/stocks").status, 200);
}

}  // namespace
