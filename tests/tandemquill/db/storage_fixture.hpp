// Storage query tests: the migrated database of every backend, with helpers that run a query
// function the way the server does (on a database thread, failures as ServerError).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tandemquill/db/db_test_fixture.hpp"

namespace tandemquill::db {

class StorageTest : public test::MigratedDbTest {
 public:
  template <class F>
  auto run(F f) -> std::invoke_result_t<F&, Conn&> {
    return test::await(db().run(std::move(f)));
  }

  // f must fail with that variant (and, when given, that payload text).
  template <class F>
  void expect_error(ServerError::Kind kind, std::optional<std::string> text, F f) {
    try {
      run(std::move(f));
      ADD_FAILURE() << "expected an error";
    } catch (const ServerError& e) {
      EXPECT_EQ(e.kind(), kind) << e.display();
      if (text) {
        EXPECT_EQ(e.payload(), *text);
      }
    }
  }

  // Runs f(0..n-1) on n threads released together.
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
};

#define INSTANTIATE_STORAGE_TEST(suite) TQ_DB_INSTANTIATE(suite)

}  // namespace tandemquill::db
