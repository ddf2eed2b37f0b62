#include "platform/pg/connect_options.hpp"

#include <gtest/gtest.h>

#include "platform/pg/error.hpp"
#include "platform/pg/migrations.hpp"

namespace halyx::pg {
namespace {

TEST(PgConnectOptions, PasswordsInURLsAreFoundAndHiddenInLogLines) {
  struct Case {
    std::string url;
    bool hasPassword;
    std::string redacted;
  } cases[] = {
      {"postgres://halyx@127.0.0.1:5432/halyx", false, "postgres://halyx@127.0.0.1:5432/halyx"},
      {"postgres://halyx:pw@127.0.0.1/halyx", true, "postgres://halyx:xxxxx@127.0.0.1/halyx"},
      {"postgresql://u:p%40ss@h/db?sslmode=require", true, "postgresql://u:xxxxx@h/db?sslmode=require"},
      {"postgres://u@h/db?sslmode=require&password=pw&x=1", true, "postgres://u@h/db?sslmode=require&password=xxxxx&x=1"},
      {"postgres://h/db?password=pw", true, "postgres://h/db?password=xxxxx"},
      // A colon in the host part (a port, an IPv6 address) is no password.
      {"postgres://[::1]:5432/db", false, "postgres://[::1]:5432/db"},
      {"postgres://h:5432/db?user=a@b", false, "postgres://h:5432/db?user=a@b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlHasPassword(c.url), c.hasPassword) << c.url;
    EXPECT_EQ(redactedURL(c.url), c.redacted) << c.url;
  }
}

TEST(PgConnectOptions, TheURLsOwnSettingsWinAndThePasswordComesLast) {
  auto p = connectParams({.url = "postgres://u@h/db?connect_timeout=3", .password = "pw"});
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].first, "connect_timeout");  // a default the URL may override
  EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"dbname", "postgres://u@h/db?connect_timeout=3"}));
  EXPECT_EQ(p[3], (std::pair<std::string, std::string>{"password", "pw"}));
  EXPECT_EQ(connectParams({.url = "postgres://u@h/db"}).size(), 3u);  // libpq's own sources then
}

TEST(PgErrors, SqlStateTravelsInTheErrorAndItsWrappers) {
  Error dup = makeError("postgres: duplicate key value", kUniqueViolation);
  EXPECT_EQ(sqlState(dup), "23505");
  EXPECT_TRUE(isUniqueViolation(dup));
  EXPECT_FALSE(isConnectionError(dup));
  Error wrapped = Error::wrap("cannot store message", makeError("postgres: server closed the connection", "08006"));
  EXPECT_TRUE(isConnectionError(wrapped));
  EXPECT_EQ(sqlState(wrapped), "08006");
  EXPECT_EQ(sqlState(Error("plain")), "");
  EXPECT_EQ(sqlState(makeError("x", "ZZZZZ")), "ZZZZZ");
}

TEST(PgMigrations, OrderedByNumberAndRefusedWhenAmbiguous) {
  auto ordered = orderMigrations({{"0010_more.sql", "b"}, {"0002_next.sql", "a"}, {"README.md", "x"}, {"0001_init.sql", ""}});
  ASSERT_TRUE(ordered) << ordered.error().message();
  ASSERT_EQ(ordered->size(), 3u);
  EXPECT_EQ((*ordered)[0].name, "0001_init");
  EXPECT_EQ((*ordered)[1].version, 2);
  EXPECT_EQ((*ordered)[2].name, "0010_more");
  auto same = orderMigrations({{"0002_a.sql", ""}, {"2_b.sql", ""}});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "migrations 0002_a and 2_b have the same number");
  auto unnumbered = orderMigrations({{"init.sql", ""}});
  ASSERT_FALSE(unnumbered);
  EXPECT_EQ(unnumbered.error().message(), "migration init.sql has no number");
}

}  // namespace
}  // namespace halyx::pg
