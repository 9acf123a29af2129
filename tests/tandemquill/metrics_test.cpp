/*
 * Tests the process-wide metrics recorder. Installing twice yields the same handle, and only
 * values recorded after installation show up. `render` produces Prometheus text exposition, with
 * HELP lines for described metrics, TYPE lines, labelled series and cumulative histogram buckets.
 */
#include <gtest/gtest.h>

#include "tandemquill/metrics.hpp"

namespace tandemquill::metrics {

// The recorder is process-wide; this one test binary installs it once.
TEST(Metrics, RecorderInstallsOnceAndRendersTheExposition) {
  increment_counter("quil_test_before_install_total");  // discarded: nothing installed yet
  auto first = install_metrics_recorder();
  auto second = install_metrics_recorder();
  // Both handles compare equal, so the second call did not create a new recorder.
  EXPECT_EQ(first, second);
  describe_metrics();

  std::string before = first->render();
  EXPECT_EQ(before.find("quil_test_before_install_total 1"), std::string::npos);
  // `describe_metrics` adds help text only; a metric gets no series until a value is recorded.
  EXPECT_EQ(before.find("quil_documents_active"), std::string::npos) << "described but never set";

  increment_counter("quil_http_requests_total", {{"method", "GET"}, {"route", "/health"}, {"status", "200"}});
  increment_counter("quil_http_requests_total", {{"method", "GET"}, {"route", "/health"}, {"status", "200"}});
  record_histogram("quil_http_request_duration_seconds", {{"method", "GET"}, {"route", "/health"}}, 0.003);
  // 0.003 falls into the 0.005 bucket. 12 exceeds the largest finite bucket, 10, so only +Inf
  // counts it. Buckets are cumulative, which makes the 0.005 bucket 1 and +Inf 2.
  record_histogram("quil_http_request_duration_seconds", {{"method", "GET"}, {"route", "/health"}}, 12);
  increment_counter("quil_ws_rejected_total", {{"reason", "per_ip_cap"}});
  // Adding 3 and then -1 to the same gauge leaves 2.
  gauge("quil_ws_connections_active").add(3);
  gauge("quil_ws_connections_active").add(-1);

  std::string text = first->render();
  for (std::string_view line : {
           "# HELP quil_http_requests_total Total HTTP requests served, labelled by method, route, and status\n",
           "# TYPE quil_http_requests_total counter\n",
           "quil_http_requests_total{method=\"GET\",route=\"/health\",status=\"200\"} 2\n",
           "quil_http_request_duration_seconds_bucket{method=\"GET\",route=\"/health\",le=\"0.001\"} 0\n",
           "quil_http_request_duration_seconds_bucket{method=\"GET\",route=\"/health\",le=\"0.005\"} 1\n",
           "quil_http_request_duration_seconds_bucket{method=\"GET\",route=\"/health\",le=\"10\"} 1\n",
           "quil_http_request_duration_seconds_bucket{method=\"GET\",route=\"/health\",le=\"+Inf\"} 2\n",
           "quil_http_request_duration_seconds_count{method=\"GET\",route=\"/health\"} 2\n",
           "# TYPE quil_ws_rejected_total counter\nquil_ws_rejected_total{reason=\"per_ip_cap\"} 1\n",
           "quil_ws_connections_active 2\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  // A counter never passed through `describe_metrics` gets a TYPE line but no HELP line.
  EXPECT_EQ(text.find("# HELP quil_ws_rejected_total"), std::string::npos) << "undescribed: no help line";
}

}  // namespace tandemquill::metrics
