// A test suite on a PostgreSQL server of its own, started for the suite and removed after it,
// with a database of its own for each test.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "support/postgres.hpp"

namespace halyx::testing {

class PostgresSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new PostgresServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Creates the running test's database, named `prefix` and the test's name in lower case, and
  // returns its name; fails the test when the server is not running or refuses.
  static std::string createTestDatabase(std::string prefix) {
    EXPECT_TRUE(server->ok()) << server->failure();
    std::string name = std::move(prefix) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(server->ok() && server->createDatabase(name)) << server->failure();
    return name;
  }

  static inline PostgresServer* server = nullptr;
};

}  // namespace halyx::testing
