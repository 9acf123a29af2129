/*
 * Checks how each ServerError variant becomes an HTTP error response and how it renders its own
 * texts. to_error_response gives a status and a JSON body of the form {"error": text};
 * account_locked also adds a retry-after header, which rate_limit_exceeded does not. display, what
 * and debug give the user-facing and diagnostic strings.
 */
#include <gtest/gtest.h>

#include "tandemquill/server_error.hpp"

namespace tandemquill {

TEST(ServerError, StatusAndClientTextPerVariant) {
  struct Case {
    ServerError error;
    int status;
    std::string body;
  };
  // Most bodies repeat the variant's display text, but database and join errors collapse to a
  // generic "internal server error" body, while crdt and internal keep their detail. The
  // invalid_input row shows the quote, the backslash and the newline escaped inside the JSON body.
  const Case cases[] = {
      {ServerError::not_found(""), 404, R"({"error":"not found: "})"},
      {ServerError::account_locked(0), 423, R"({"error":"account temporarily locked: try again in 0s"})"},
      {ServerError::rate_limit_exceeded(), 429, R"({"error":"rate limit exceeded"})"},
      {ServerError::jwt("InvalidSignature"), 401, R"({"error":"JWT error: InvalidSignature"})"},
      {ServerError::crdt("bad update"), 500, R"({"error":"CRDT error: bad update"})"},
      {ServerError::internal("x"), 500, R"({"error":"internal error: x"})"},
      {ServerError::database("no such table: t"), 500, R"({"error":"internal server error"})"},
      {ServerError::join(), 500, R"({"error":"internal server error"})"},
      {ServerError::hierarchy_cycle(), 422, R"({"error":"cycle detected in document hierarchy"})"},
      {ServerError::quota_exceeded("q"), 413, R"({"error":"quota exceeded: q"})"},
      {ServerError::invalid_input("a\"b\\c\n"), 422, R"({"error":"invalid input: a\"b\\c\n"})"},
      {ServerError::unauthenticated(), 401, R"({"error":"authentication required"})"},
      {ServerError::forbidden(), 403, R"({"error":"forbidden: insufficient permissions"})"},
  };
  for (const auto& c : cases) {
    auto r = to_error_response(c.error);
    // debug() names the failing case in the test output.
    EXPECT_EQ(r.status, c.status) << c.error.debug();
    EXPECT_EQ(r.body, c.body) << c.error.debug();
  }
}

TEST(ServerError, AccountLockedCarriesRetryAfterAndOthersDoNot) {
  // The header value is the lock's seconds as decimal text: 300 becomes "300".
  auto locked = to_error_response(ServerError::account_locked(300));
  ASSERT_EQ(locked.headers.size(), 1u);
  EXPECT_EQ(locked.headers[0].first, "retry-after");
  EXPECT_EQ(locked.headers[0].second, "300");
  EXPECT_TRUE(to_error_response(ServerError::rate_limit_exceeded()).headers.empty());
}

TEST(ServerError, DisplayAndDebugTexts) {
  EXPECT_STREQ(ServerError::join().what(), "task join error");
  // display() matches what() and is the same text that to_error_response puts in the body.
  EXPECT_EQ(ServerError::migrate("checksum mismatch").display(), "migration error: checksum mismatch");
  EXPECT_EQ(ServerError::not_found("doc").debug(), R"(NotFound("doc"))");
  EXPECT_EQ(ServerError::account_locked(30).debug(), "AccountLocked(30)");
  EXPECT_EQ(ServerError::forbidden().debug(), "Forbidden");
}

}  // namespace tandemquill
