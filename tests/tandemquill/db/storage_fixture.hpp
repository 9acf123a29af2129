// Storage tests over every backend: an SQLite file, in-memory SQLite and Postgres, each test on
// a freshly migrated database of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tandemquill/db/db.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::db {

enum class StorageBackend { sqlite_file, sqlite_memory, postgres };

inline std::string storage_backend_name(const ::testing::TestParamInfo<StorageBackend>& info) {
  switch (info.param) {
    case StorageBackend::sqlite_file: return "SqliteFile";
    case StorageBackend::sqlite_memory: return "SqliteMemory";
    case StorageBackend::postgres: return "Postgres";
  }
  return "Unknown";
}

class StorageTest : public ::testing::TestWithParam<StorageBackend> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case StorageBackend::sqlite_file: {
        dir_ = std::filesystem::temp_directory_path() / ("tq-db-" + types::Uuid::v4().to_string());
        std::filesystem::create_directories(dir_);
        db_.emplace(Db::connect("sqlite://" + (dir_ / "test.db").string(), {}));
        break;
      }
      case StorageBackend::sqlite_memory: db_.emplace(Db::connect_in_memory()); break;
      case StorageBackend::postgres: {
        const char* url = std::getenv("TQ_TEST_PG_URL");
        ASSERT_NE(url, nullptr) << "TQ_TEST_PG_URL is not set (run the tests through scripts/run-tests)";
        admin_url_ = url;
        pg_name_ = "tq_" + types::Uuid::v4().to_string().substr(0, 8) + std::to_string(counter()++);
        {
          Db admin = Db::connect_postgres(admin_url_, {});
          admin.acquire()->execute_script("CREATE DATABASE " + pg_name_);
        }
        db_.emplace(Db::connect_postgres(with_database(admin_url_, pg_name_), {}));
        break;
      }
    }
    db_->migrate();
  }

  void TearDown() override {
    db_.reset();
    if (!pg_name_.empty()) {
      Db admin = Db::connect_postgres(admin_url_, {});
      admin.acquire()->execute_script("DROP DATABASE IF EXISTS " + pg_name_ + " WITH (FORCE)");
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 public:
  Db& db() { return *db_; }

  // Runs f on a pooled connection the way a storage call does: database failures arrive as
  // ServerError.
  template <class F>
  auto run(F&& f) -> std::invoke_result_t<F&, Conn&> {
    try {
      Lease lease = db_->acquire();
      return f(*lease);
    } catch (const DbError&) {
      rethrow_as_server_error();
    }
  }

  // f must fail with that variant (and, when given, that payload text).
  template <class F>
  void expect_error(ServerError::Kind kind, std::optional<std::string> text, F&& f) {
    try {
      run(f);
      ADD_FAILURE() << "expected an error";
    } catch (const ServerError& e) {
      EXPECT_EQ(e.kind(), kind) << e.display();
      if (text) {
        EXPECT_EQ(e.payload(), *text);
      }
    }
  }

  // Runs f(0..n-1) on n threads at once.
  static void parallel(int n, const std::function<void(int)>& f) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < n) std::this_thread::yield();
        f(i);
      });
    for (auto& t : threads) t.join();
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  // The same server, another database: replaces the URL's path.
  static std::string with_database(const std::string& url, const std::string& name) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    auto query = url.find('?');
    if (slash == std::string::npos || (query != std::string::npos && slash > query))
      return url.substr(0, query) + "/" + name + (query == std::string::npos ? "" : url.substr(query));
    return url.substr(0, slash) + "/" + name + (query == std::string::npos ? "" : url.substr(query));
  }

  std::optional<Db> db_;
  std::filesystem::path dir_;
  std::string admin_url_;
  std::string pg_name_;
};

#define INSTANTIATE_STORAGE_TEST(suite)                                                                        \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                                                    \
                           ::testing::Values(::tandemquill::db::StorageBackend::sqlite_file,                   \
                                             ::tandemquill::db::StorageBackend::sqlite_memory,                 \
                                             ::tandemquill::db::StorageBackend::postgres),                     \
                           ::tandemquill::db::storage_backend_name)

}  // namespace tandemquill::db
