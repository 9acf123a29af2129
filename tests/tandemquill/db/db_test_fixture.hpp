// Parametrised database tests over the three real backends: an SQLite file, in-memory SQLite
// and Postgres (the throwaway server of scripts/run-tests, URL in TQ_TEST_PG_URL). Every test
// gets a fresh database, dropped afterwards.
//
//   class UsersTest : public tandemquill::db::test::MigratedDbTest {};
//   TEST_P(UsersTest, CreatesOne) { auto id = await(create_user(db(), ...)); ... }
//   TQ_DB_INSTANTIATE(UsersTest);
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db::test {

enum class TestBackend { sqlite_file, sqlite_memory, postgres };

inline std::string backend_label(TestBackend b) {
  switch (b) {
    case TestBackend::sqlite_file: return "SqliteFile";
    case TestBackend::sqlite_memory: return "SqliteMemory";
    case TestBackend::postgres: return "Postgres";
  }
  return "?";
}

// Runs an awaitable to completion on a private io_context and returns its result (or throws).
template <class T>
T await(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  return fut.get();
}

// The admin URL of the test server; empty (and a test failure) when the variable is missing.
inline std::string postgres_admin_url() {
  const char* u = std::getenv("TQ_TEST_PG_URL");
  return u ? u : "";
}

// The same connection parameters with another database name, as a libpq keyword string.
inline std::string postgres_url_for(const std::string& url, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "?";
    PQfreemem(err);
    throw std::runtime_error("bad TQ_TEST_PG_URL: " + msg);
  }
  std::string out;
  auto quote = [](std::string_view v) {
    std::string q = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') q += '\\';
      q += c;
    }
    return q + "'";
  };
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    std::string_view k = o->keyword;
    if (k == "dbname") continue;
    if (o->val && *o->val) out += fmt::format("{}={} ", k, quote(o->val));
  }
  PQconninfoFree(opts);
  return out + "dbname=" + quote(dbname);
}

// One fresh database of a backend; dropped (or deleted) when destroyed.
class FreshDatabase {
 public:
  FreshDatabase(TestBackend backend, const DbConnectSettings& settings) : backend_(backend) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    std::string tag = fmt::format("{}_{}_{:08x}", ::getpid(), counter++, rd());
    switch (backend) {
      case TestBackend::sqlite_file: {
        dir_ = std::filesystem::temp_directory_path() / ("tq-db-test-" + tag);
        std::filesystem::create_directories(dir_);
        url_ = "sqlite://" + (dir_ / "test.db").string();
        db_.emplace(Db::connect(url_, settings));
        break;
      }
      case TestBackend::sqlite_memory:
        db_.emplace(Db::connect_in_memory(settings));
        break;
      case TestBackend::postgres: {
        std::string admin_url = postgres_admin_url();
        if (admin_url.empty()) throw std::runtime_error("TQ_TEST_PG_URL is not set (run the tests with scripts/run-tests)");
        admin_.emplace(Db::connect_postgres(admin_url, {.max_connections = 1}));
        dbname_ = "tq_test_" + tag;
        admin_->acquire()->execute_script(fmt::format("CREATE DATABASE \"{}\"", dbname_));
        url_ = postgres_url_for(admin_url, dbname_);
        db_.emplace(Db::connect_postgres(url_, settings));
        break;
      }
    }
  }
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  ~FreshDatabase() {
    db_.reset();
    if (admin_) {
      try {
        admin_->acquire()->execute_script(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", dbname_));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "dropping the test database failed: " << e.what();
      }
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  Db& db() { return *db_; }
  // A second handle on the same database (file and Postgres only).
  Db open_again(const DbConnectSettings& settings) const {
    if (backend_ == TestBackend::postgres) return Db::connect_postgres(url_, settings);
    if (backend_ == TestBackend::sqlite_file) return Db::connect(url_, settings);
    throw std::logic_error("an in-memory database cannot be opened again");
  }
  TestBackend backend() const { return backend_; }
  const std::string& url() const { return url_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  TestBackend backend_;
  std::filesystem::path dir_;
  std::string url_;
  std::string dbname_;
  std::optional<Db> admin_;
  std::optional<Db> db_;
};

class DbTest : public ::testing::TestWithParam<TestBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == TestBackend::postgres && postgres_admin_url().empty())
      GTEST_FAIL() << "TQ_TEST_PG_URL is not set (run the tests with scripts/run-tests)";
    fresh_.emplace(GetParam(), settings());
    if (migrate_on_setup()) db().migrate();
  }
  void TearDown() override { fresh_.reset(); }

  // Settings of the test's handle; override to shorten timeouts or shrink the pool.
  virtual DbConnectSettings settings() const { return {.max_connections = 8}; }
  virtual bool migrate_on_setup() const { return false; }

  Db& db() { return fresh_->db(); }
  FreshDatabase& fresh() { return *fresh_; }
  TestBackend backend() const { return GetParam(); }
  bool is_postgres() const { return GetParam() == TestBackend::postgres; }

  template <class T>
  static T await(boost::asio::awaitable<T> aw) {
    return test::await(std::move(aw));
  }

 private:
  std::optional<FreshDatabase> fresh_;
};

// The same with the embedded migrations applied.
class MigratedDbTest : public DbTest {
 protected:
  bool migrate_on_setup() const override { return true; }
};

inline auto all_backends() {
  return ::testing::Values(TestBackend::sqlite_file, TestBackend::sqlite_memory, TestBackend::postgres);
}

inline std::string backend_param_name(const ::testing::TestParamInfo<TestBackend>& info) {
  return backend_label(info.param);
}

}  // namespace tandemquill::db::test

#define TQ_DB_INSTANTIATE(Suite)                                                                 \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::tandemquill::db::test::all_backends(), \
                           ::tandemquill::db::test::backend_param_name)
