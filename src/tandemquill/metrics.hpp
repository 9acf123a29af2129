// The process-wide Prometheus recorder: counters, gauges and histograms by name and label
// set, rendered in the text exposition format 0.0.4. Emitting before the recorder is
// installed (or with metrics disabled) does nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tandemquill::metrics {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The bucket upper bounds (seconds) shared by every histogram.
inline constexpr double kBuckets[] = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0, 10.0};

class MetricsHandle {
 public:
  // The current exposition text.
  std::string render() const;
};

// Installs the recorder once per process; later calls return the same handle. Fails with
// ServerError::internal("metrics: …").
std::shared_ptr<MetricsHandle> install_metrics_recorder();
// Registers the help texts of the server's metrics; a no-op without a recorder.
void describe_metrics();
bool recorder_installed() noexcept;

void increment_counter(std::string_view name, Labels labels = {}, std::uint64_t by = 1);
void set_gauge(std::string_view name, Labels labels, double value);
void add_gauge(std::string_view name, Labels labels, double delta);
void record_histogram(std::string_view name, Labels labels, double seconds);

// Hot-path handles: a series resolved once and updated without any lookup. They stay valid
// for the life of the process and count only once the recorder is installed.
class Counter {
 public:
  void increment(std::uint64_t by = 1) noexcept;
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  friend struct Registry;
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(double v) noexcept;
  void add(double delta) noexcept;
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  friend struct Registry;
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  void observe(double seconds) noexcept;
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  friend struct Registry;
  friend class MetricsHandle;
  std::array<std::atomic<std::uint64_t>, std::size(kBuckets)> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

Counter& counter(std::string_view name, Labels labels = {});
Gauge& gauge(std::string_view name, Labels labels = {});
Histogram& histogram(std::string_view name, Labels labels = {});

}  // namespace tandemquill::metrics
