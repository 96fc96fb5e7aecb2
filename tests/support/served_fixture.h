// A fresh service in a scratch directory for each test, with the requests and database looks
// the end-to-end suites share. Suites keep their own names through an alias or a subclass:
//
//   using StocksFixture = ServedFixture;
//   TEST_F(StocksFixture, ...) { execSql(svc_.db(), stockRow(...)); get("/api/stocks"); }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

// SQL that makes a view's row fail as it is read, with the engine's text "malformed JSON":
// SQLite's own text for json('{'), raised by a function on PostgreSQL. column gives the type.
inline std::string failingValueSetup() {
  return perBackend("", "CREATE FUNCTION boom(anyelement) RETURNS anyelement LANGUAGE plpgsql "
                        "AS $$BEGIN RAISE EXCEPTION 'malformed JSON'; END$$;");
}
inline std::string failingValue(const std::string& column) {
  return perBackend("json('{')", "boom(" + column + ")");
}

class ServedFixture : public ::testing::Test {
 protected:
  ServedFixture() = default;
  // For a suite whose service needs settings of its own (STOCK_TEST_LIMITS, a clock).
  explicit ServedFixture(ServiceOptions options) : svc_(std::move(options)) {}
  void SetUp() override { ASSERT_TRUE(svc_.start()) << svc_.log(); }

  int port() const { return svc_.port(); }
  HttpReply get(const std::string& target) { return httpGet(svc_.port(), target); }
  // The refresh's answer, whatever it is; the symbol is percent-encoded as it goes on the path.
  HttpReply refresh(const std::string& encodedSymbol) { return get("/api/refresh/" + encodedSymbol); }
  // A refresh the test needs before it can go on: fails it fatally unless answered 200
  // (call under ASSERT_NO_FATAL_FAILURE).
  void refreshOrFail(const std::string& encodedSymbol) {
    const HttpReply r = refresh(encodedSymbol);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    return querySql(svc_.db(), sql);
  }
  std::int64_t count(const char* table) { return countRows(svc_.db(), table); }

  TestService svc_;
};
