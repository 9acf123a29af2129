/*
 * Table test for is_postgres: a set backend decides alone. Otherwise the URL must begin with a
 * postgres or postgresql scheme followed by "://", in any ASCII case, and anything else, or no URL
 * and no backend, gives false.
 */
#include <gtest/gtest.h>

#include "tandemquill/config.hpp"

using namespace tandemquill::config;

TEST(DatabaseConfig, IsPostgresFollowsBackendThenUrlPrefix) {
  struct Case {
    std::optional<std::string> url;
    std::optional<DatabaseBackend> backend;
    bool expected;
  };
  const Case cases[] = {
      {"postgres://db/x", DatabaseBackend::sqlite, false},  // the backend wins over the URL
      {std::nullopt, DatabaseBackend::postgres, true},
      {"POSTGRESQL://db/x", std::nullopt, true},            // prefix test ignores ASCII case
      {"PoStGrEs://db", std::nullopt, true},
      {"postgres:db", std::nullopt, false},
      {"postgres", std::nullopt, false},
      {"sqlite://x.db", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    DatabaseConfig d;
    d.url = c.url;
    d.backend = c.backend;
    // The URL is streamed so that a failing case can be told apart from the others.
    EXPECT_EQ(d.is_postgres(), c.expected) << c.url.value_or("<none>");
  }
}
