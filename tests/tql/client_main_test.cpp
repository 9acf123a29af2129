/*
 * Checks error reporting: error_report prints the outermost message and then each cause indented,
 * and error_chain lists the messages outermost first. Also checks how the run mode is chosen.
 */
#include <gtest/gtest.h>

#include "tql/client_main.hpp"
#include "tql/error.hpp"

namespace tql {

TEST(ErrorReport, OneLineOrCausesOutermostFirst) {
  try {
    throw std::runtime_error("plain");
  } catch (const std::exception& e) {
    EXPECT_EQ(error_report(e), "Error: plain\n");
  }
  // At depth 3 the innermost handler adds its own context, giving four messages. Below 3 it
  // rethrows the bare error, so only three remain.
  auto nest = [](int depth) {
    try {
      try {
        try {
          throw std::runtime_error("disk full");
        } catch (...) {
          if (depth < 3) throw;
          rethrow_with_context("write tandemquill.db");
        }
      } catch (...) {
        rethrow_with_context("open database");
      }
    } catch (...) {
      rethrow_with_context("failed to build server");
    }
  };
  try {
    nest(3);
  } catch (const std::exception& e) {
    EXPECT_EQ(error_report(e),
              "Error: failed to build server\n\nCaused by:\n    0: open database\n    1: write tandemquill.db\n"
              "    2: disk full\n");
  }
  try {
    nest(2);
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e).size(), 3u);
  }
  // With a single cause, the report lists it without an index number.
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      rethrow_with_context("outer");
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(error_report(e), "Error: outer\n\nCaused by:\n    inner\n");
  }
}

// log_only forces headless even on a terminal, tui forces console without one, and otherwise the
// terminal flag decides.
TEST(RunMode, LogOnlyThenTuiThenTheTerminal) {
  Args a;
  EXPECT_EQ(choose_run_mode(a, true), RunMode::console);
  EXPECT_EQ(choose_run_mode(a, false), RunMode::headless);
  a.tui = true;
  EXPECT_EQ(choose_run_mode(a, false), RunMode::console);
  a.tui = false;
  a.log_only = true;
  EXPECT_EQ(choose_run_mode(a, true), RunMode::headless);
}

}  // namespace tql

#include "tandemquill/server_error.hpp"

namespace tql {
// A ServerError built with an exception_ptr exposes the wrapped exception as the next entry in the
// chain.
TEST(ErrorReport, ServerErrorsShowTheErrorTheyWrap) {
  auto e = tandemquill::ServerError::database("connection refused",
                                              std::make_exception_ptr(std::runtime_error("socket: connection refused")));
  auto chain = error_chain(e);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], e.what());
  EXPECT_EQ(chain[1], "socket: connection refused");
}
}  // namespace tql
