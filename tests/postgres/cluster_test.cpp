// The throwaway cluster the PostgreSQL tests stand on: where it lives, what survives a kill,
// password logins over TCP, and a standby that follows and can be promoted.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/support/pg_client.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/sql.h"

namespace {

// A started cluster made with options, removed at the end of the test.
class ClusterTest : public ::testing::Test {
 protected:
  // A fatal assertion leaves only this helper, so tests wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void startWith(const PgClusterOptions& options) {
    auto made = createPgCluster(options);
    ASSERT_TRUE(std::holds_alternative<PgCluster>(made)) << std::get<std::string>(made);
    // The guard takes the cluster before it is started, so a failed start is cleaned up too.
    guard_.emplace(std::get<PgCluster>(made));
    ASSERT_EQ(startPgCluster(cluster()), std::nullopt) << pgServerLog(cluster());
  }
  // Valid only between startWith and a reset of the guard, since it dereferences the optional.
  const PgCluster& cluster() const { return guard_->cluster(); }
  TestDb db(const std::string& name) const { return {{}, pgConninfo(cluster(), name)}; }

  std::optional<PgClusterGuard> guard_;
};

TEST_F(ClusterTest, RunsInItsOwnFolderWithTheCLocaleAndIsGoneAfterRemoval) {
  ASSERT_NO_FATAL_FAILURE(startWith({}));
  // A copy, because the path is still checked after the guard and its cluster are gone.
  const auto root = cluster().root;
  EXPECT_EQ(root.parent_path(), "/tmp");
  EXPECT_NE(cluster().port, 5432);
  // The server's Unix socket lies in the cluster's own folder and carries the port in its name;
  // listen_addresses is empty below, so it is the only way in.
  EXPECT_TRUE(std::filesystem::exists(root / (".s.PGSQL." + std::to_string(cluster().port))));
  ASSERT_EQ(createPgDatabase(cluster(), "one"), std::nullopt);
  EXPECT_EQ(querySql(db("one"), "SELECT current_setting('lc_collate'), current_setting('server_encoding'), "
                                "current_setting('fsync'), current_setting('listen_addresses')"),
            (SqlRows{{"C", "UTF8", "off", ""}}));
  // Byte order and ASCII-only case folding, unless a database asks for language rules.
  ASSERT_EQ(createPgDatabase(cluster(), "icu", {.owner = "", .icuLocale = "en-US"}), std::nullopt);
  // By bytes 'a' (0x61) sorts after 'B' (0x42) and É is not folded, so both answers are 0; the
  // en-US rules turn both into 1.
  const std::string rules = "SELECT 'a' < 'B', 'é' ILIKE 'É'";
  EXPECT_EQ(querySql(db("one"), rules), (SqlRows{{"0", "0"}}));
  EXPECT_EQ(querySql(db("icu"), rules), (SqlRows{{"1", "1"}}));
  // A database still in use is dropped all the same.
  ASSERT_EQ(pgExec(pgConninfo(cluster(), "one"), "CREATE TABLE t (x int)"), std::nullopt);
  EXPECT_EQ(dropPgDatabase(cluster(), "one"), std::nullopt);
  EXPECT_NE(pgExec(pgConninfo(cluster(), "one"), "SELECT 1"), std::nullopt);

  // The first line of postmaster.pid is the process id. It has to be read now, as removal takes
  // the file away.
  std::ifstream pidFile(cluster().data / "postmaster.pid");
  pid_t postmaster = 0;
  pidFile >> postmaster;
  guard_.reset();
  EXPECT_FALSE(std::filesystem::exists(root));
  // It removes its pid file just before it exits.
  for (int i = 0; i < 500 && ::kill(postmaster, 0) == 0; ++i) ::usleep(10'000);
  // Signal 0 only asks whether the process exists. The loop above waits at most 500 times 10 ms,
  // about 5 s. Had the pid stayed 0, kill would address the test's own process group and succeed,
  // failing the check.
  EXPECT_NE(::kill(postmaster, 0), 0);
}

TEST_F(ClusterTest, KeepsCommittedRowsThroughAKillOfThePostmasterAndStartsAgainAtOnce) {
  PgClusterOptions durable;
  // Clusters here run with fsync off by default, as the first test shows; this one is about
  // durability, so it turns it on.
  durable.fsync = true;
  ASSERT_NO_FATAL_FAILURE(startWith(durable));
  const TestDb postgres = db("postgres");
  execSql(postgres, "CREATE TABLE kept (x int); INSERT INTO kept VALUES (1), (2);");
  ASSERT_EQ(killPgPostmaster(cluster()), std::nullopt);
  EXPECT_NE(pgExec(postgres.conninfo, "SELECT 1"), std::nullopt);
  // Started straight over what the kill left behind, with no clean-up in between; the sum 1 + 2 =
  // 3 then shows that both rows survived.
  ASSERT_EQ(startPgCluster(cluster()), std::nullopt) << pgServerLog(cluster());
  EXPECT_EQ(querySql(postgres, "SELECT sum(x) FROM kept"), (SqlRows{{"3"}}));
  EXPECT_EQ(stopPgCluster(cluster(), PgStopMode::Fast), std::nullopt);
  EXPECT_NE(killPgPostmaster(cluster()), std::nullopt);  // nothing left to kill
}

TEST_F(ClusterTest, APasswordUserLogsInOverTcpWithItsPasswordOnly) {
  PgClusterOptions overTcp;
  overTcp.tcp = true;
  ASSERT_NO_FATAL_FAILURE(startWith(overTcp));
  // The quote, blank and backslash in the password need escaping in SQL and in the connection
  // string alike, so a slip in either one fails the login below.
  ASSERT_EQ(addPgPasswordUser(cluster(), "app", "s3cr'et \\x"), std::nullopt);
  // Owning the database is what lets app create a table in it.
  ASSERT_EQ(createPgDatabase(cluster(), "appdb", {.owner = "app", .icuLocale = ""}), std::nullopt);
  EXPECT_EQ(pgExec(pgTcpConninfo(cluster(), "appdb", "app", "s3cr'et \\x"), "CREATE TABLE mine (x int)"),
            std::nullopt);
  const auto refused = pgExec(pgTcpConninfo(cluster(), "appdb", "app", "wrong"), "SELECT 1");
  // Fatal, because the next line dereferences the error text.
  ASSERT_NE(refused, std::nullopt);
  EXPECT_NE(refused->find("password authentication failed"), std::string::npos) << *refused;
  // Asked as the cluster's own user over the socket, since pg_authid is closed to ordinary roles.
  // It shows that a SCRAM verifier is stored, not the password itself.
  EXPECT_EQ(querySql(db("postgres"), "SELECT rolpassword LIKE 'SCRAM-SHA-256$%' FROM pg_authid "
                                     "WHERE rolname = 'app'"),
            (SqlRows{{"1"}}));
}

TEST_F(ClusterTest, AStandbyFollowsItsPrimaryAndTakesWritesOncePromoted) {
  ASSERT_NO_FATAL_FAILURE(startWith({}));
  const TestDb primary = db("postgres");
  execSql(primary, "CREATE TABLE t (x int); INSERT INTO t VALUES (1);");
  auto made = createPgStandby(cluster(), {});
  ASSERT_TRUE(std::holds_alternative<PgCluster>(made)) << std::get<std::string>(made);
  // The standby needs a guard of its own; as a local it is removed before the fixture's primary.
  PgClusterGuard standby(std::get<PgCluster>(made));
  ASSERT_EQ(startPgCluster(standby.cluster()), std::nullopt) << pgServerLog(standby.cluster());
  const TestDb replica{{}, pgConninfo(standby.cluster(), "postgres")};
  // True as long as the server replays another's log, so this is a standby and not an independent
  // copy.
  EXPECT_EQ(querySql(replica, "SELECT pg_is_in_recovery()"), (SqlRows{{"1"}}));

  execSql(primary, "INSERT INTO t VALUES (2);");
  // Streaming is asynchronous: wait a bounded while for the row to arrive.
  SqlRows seen;
  // The sum is 1 until the second row arrives and 3 after it; the wait ends after 500 tries with
  // 10 ms pauses.
  for (int i = 0; i < 500 && seen != SqlRows{{"3"}}; ++i) {
    seen = std::get<SqlRows>(pgQuery(replica.conninfo, "SELECT sum(x) FROM t"));
    if (seen != SqlRows{{"3"}}) ::usleep(10'000);
  }
  EXPECT_EQ(seen, (SqlRows{{"3"}}));
  // A standby is read-only, so the very insert that succeeds after promotion is refused here.
  EXPECT_NE(pgExec(replica.conninfo, "INSERT INTO t VALUES (3)"), std::nullopt);

  // The primary stops first, so two servers never take writes side by side.
  ASSERT_EQ(stopPgCluster(cluster(), PgStopMode::Fast), std::nullopt);
  ASSERT_EQ(promotePgCluster(standby.cluster()), std::nullopt) << pgServerLog(standby.cluster());
  EXPECT_EQ(pgExec(replica.conninfo, "INSERT INTO t VALUES (3)"), std::nullopt);
  // 1 + 2 + 3 = 6: the streamed rows survived promotion, and the insert refused earlier left
  // nothing behind, or the sum would be 9.
  EXPECT_EQ(querySql(replica, "SELECT sum(x) FROM t"), (SqlRows{{"6"}}));
}

}  // namespace
