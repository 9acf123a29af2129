/*
 * Tests the HTTP middleware helpers. Request ids are taken from the `X-Request-Id` header when the
 * value passes a length and character check, and are otherwise generated as version-4 UUID text.
 * Route labels collapse id-like path segments into ":id". `RouteMetrics` handles record into the
 * same counter and histogram series as `record_http_request`.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tandemquill/metrics.hpp"
#include "tandemquill/middleware.hpp"

namespace tandemquill::middleware {
namespace {

// Checks the 8-4-4-4-12 layout with lowercase hex digits, version digit 4 at index 14, and 8, 9, a
// or b at index 19. Uppercase hex fails the check.
bool is_v4_text(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  if (s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23 && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos)
      return false;
  return true;
}

// From the table: up to 64 characters are kept and 65 are not. Only visible ASCII is allowed, so
// spaces, tabs, the empty value and non-ASCII bytes all lead to a fresh id, as does a missing
// header. With repeated headers only the first value is considered.
TEST(RequestId, IncomingIdIsKeptOnlyWhenShortAndVisible) {
  struct Case {
    std::vector<std::string> values;
    bool kept;
  };
  const Case cases[] = {
      {{std::string(64, 'a')}, true},
      {{"abc-123", "second"}, true},  // the first value counts
      {{"!~"}, true},
      {{std::string(65, 'a')}, false},
      {{"has space"}, false},
      {{"tab\there"}, false},
      {{""}, false},
      {{"caf\xc3\xa9"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    server::Headers h;
    for (const auto& v : c.values) h.add("X-Request-Id", v);
    auto id = request_id_from_headers(h);
    if (c.kept)
      EXPECT_EQ(id, c.values.front());
    else
      EXPECT_TRUE(is_v4_text(id)) << (c.values.empty() ? "(none)" : c.values.front()) << " -> " << id;
  }
}

// Four threads take 500 ids each. All 2000 must be valid, and the set must hold 2000 entries,
// which means no id was repeated.
TEST(RequestId, GeneratedIdsAreDistinctAcrossThreads) {
  // Ids come from per-thread batches of random bytes: no batch may be handed out twice.
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(new_request_id());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : got)
    for (const auto& id : v) {
      EXPECT_TRUE(is_v4_text(id)) << id;
      all.insert(id);
    }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// The table shows which segments become ":id". The two-digit segments 42 and 12 stay, while 100
// and 123 are replaced. Eight hex characters are replaced but seven are not. A 36-character
// segment with dashes in the UUID positions is replaced whatever its other characters are, but
// moving one dash leaves it alone. An empty path becomes "/".
TEST(RouteLabel, IdLikeSegmentsBecomeId) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/docs/00000000-0000-0000-0000-000000000000/snapshots/42", "/docs/:id/snapshots/42"},
      {"/docs/abc/snapshots/100", "/docs/abc/snapshots/:id"},
      {"/admin/users/deadbeef/unlock", "/admin/users/:id/unlock"},
      {"/admin/users/deadbee/unlock", "/admin/users/deadbee/unlock"},
      {"/docs/search", "/docs/search"},
      {"/docs/", "/docs/"},
      {"", "/"},
      {"/", "/"},
      {"//12", "//12"},
      {"/x/123", "/x/:id"},
      {"/x/zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", "/x/:id"},
      {"/x/zzzzzzzzz-zzz-zzzz-zzzz-zzzzzzzzzzzz", "/x/zzzzzzzzz-zzz-zzzz-zzzz-zzzzzzzzzzzz"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(normalize_route_label(path), label) << path;
}

TEST(RouteMetrics, CachedSeriesCountLikeTheLookupAndSurviveManyStatuses) {
  // Returns the recorder's handle; the `render` call below reads every series, including those
  // written through the cached handle.
  auto handle = metrics::install_metrics_recorder();
  RouteMetrics cached("GET", "/cached-route");
  const int statuses[] = {200, 200, 404, 500, 201, 202, 203, 301, 302, 307, 400, 401, 200};
  // Eleven distinct statuses pass through one cached handle, so new statuses must still get their
  // own series. 200 appears three times.
  for (int s : statuses) cached.record(s, 0.003);
  record_http_request("GET", "/cached-route", 200, 12);  // the uncached road lands in the same series

  auto text = handle->render();
  // Finds the counter line for this route and status and parses the number after it, returning -1
  // if the series is absent.
  auto count = [&](int status) {
    auto key = "quil_http_requests_total{method=\"GET\",route=\"/cached-route\",status=\"" + std::to_string(status) + "\"} ";
    auto at = text.find(key);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size()));
  };
  // The three cached 200s plus the one uncached call give 4.
  EXPECT_EQ(count(200), 4);
  for (int s : {404, 500, 201, 202, 203, 301, 302, 307, 400, 401}) EXPECT_EQ(count(s), 1) << s;
  // The duration count is 13 cached observations plus 1 uncached, giving 14. The 0.005 bucket
  // holds only the 13 observations of 0.003, because 12 seconds exceeds it.
  EXPECT_NE(text.find("quil_http_request_duration_seconds_count{method=\"GET\",route=\"/cached-route\"} 14\n"),
            std::string::npos);
  EXPECT_NE(text.find("quil_http_request_duration_seconds_bucket{method=\"GET\",route=\"/cached-route\",le=\"0.005\"} 13\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tandemquill::middleware
