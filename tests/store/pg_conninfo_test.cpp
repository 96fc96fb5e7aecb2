// A database URL's password never shows in the texts the service logs or answers: libpq
// repeats a URI it can't parse in its error, password and all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/pg.h"

TEST(PgConninfo, APasswordIsMaskedInEveryTextAFailedOpenGives) {
  struct Case {
    const char* conninfo;
    std::vector<std::string> secrets;  // each form the password may take in a text
  } cases[] = {
      // Repeated whole by libpq's URI parser.
      {"postgresql://alice:s3cr%40t@[::1/db", {"s3cr%40t", "s3cr@t"}},
      {"postgres://alice:pw7secret@h%ZZ/db", {"pw7secret"}},
      {"postgresql://alice@[::1/db?password=qq9secret&x=1", {"qq9secret"}},
      // Refused by the server's port: libpq names the host, not the password.
      {"postgresql://alice:hunter2secret@127.0.0.1:1/x", {"hunter2secret"}},
      {"host=127.0.0.1 port=1 user=alice password='two words' dbname=x", {"two words"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    const StoreStatus status = openPostgres(c.conninfo);
    ASSERT_FALSE(status.ok());
    const std::string& error = status.text();
    EXPECT_FALSE(error.empty());
    for (const std::string& secret : c.secrets) EXPECT_EQ(error.find(secret), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
}

TEST(PgConninfo, MaskingLeavesATextWithoutThePasswordAsItIs) {
  const std::string conninfo = "postgresql://alice:pw%2Fx@db.example:5432/stocks";
  EXPECT_EQ(pgMaskSecrets("relation \"stocks\" does not exist", conninfo),
            "relation \"stocks\" does not exist");
  EXPECT_EQ(pgMaskSecrets("bad: postgresql://alice:pw%2Fx@db.example and pw/x", conninfo),
            "bad: postgresql://alice:***@db.example and ***");
}
