/*
 * Keeps one process-wide registry of named metric families, each holding series keyed by their
 * rendered label text, and renders it all in the Prometheus text format. Callers get a series
 * through counter, gauge or histogram, which create it on first use, or through increment_counter
 * and its siblings, which do nothing until install_metrics_recorder has run. Value updates are
 * relaxed atomics and are dropped while no recorder is installed. The family map sits behind a
 * shared mutex: lookups take a shared lock and only creation or description takes the exclusive
 * one.
 */
#include "tandemquill/metrics.hpp"

#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "tandemquill/server_error.hpp"

namespace tandemquill::metrics {

enum class Kind { counter, gauge, histogram };

// Every series carries all three value kinds, but only the one matching its family is used; the
// histogram is allocated only for histogram series.
struct Series {
  std::string labels;  // rendered: a="x",b="y"
  Counter counter;
  Gauge gauge;
  std::unique_ptr<Histogram> histogram;
};

struct Family {
  Kind kind;
  std::string help;  // empty: not described
  // Series are held by pointer and never removed here, so references handed out by series() stay
  // valid.
  std::map<std::string, std::unique_ptr<Series>> series;  // by rendered labels
};

struct Registry {
  std::atomic<bool> installed{false};
  std::mutex install_mutex;
  std::shared_ptr<MetricsHandle> handle;
  mutable std::shared_mutex mutex;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, Family, std::less<>> families;

  static Registry& get() {
    static Registry r;
    return r;
  }
};

namespace {

// Escapes what a quoted label value cannot hold, e.g. a"b becomes a\"b.
void escape_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// Keeps the caller's order, so the same labels in another order form a separate series;
// {method=GET, route=/x} gives method="GET",route="/x", and no labels give an empty key.
std::string render_labels(Labels labels) {
  std::string s;
  for (const auto& [k, v] : labels) {
    if (!s.empty()) s += ',';
    s.append(k);
    s += "=\"";
    escape_label_value(s, v);
    s += '"';
  }
  return s;
}

// The kind only matters when the family is first created; a later call for an existing name reuses
// that family as it is.
Series& series(std::string_view name, Kind kind, Labels labels) {
  auto& r = Registry::get();
  std::string key = render_labels(labels);
  {
    std::shared_lock lock(r.mutex);
    auto f = r.families.find(name);
    if (f != r.families.end()) {
      auto s = f->second.series.find(key);
      if (s != f->second.series.end()) return *s->second;
    }
  }
  // The lookup is repeated under the exclusive lock because another thread may have created the
  // family or series after the shared lock was released.
  std::unique_lock lock(r.mutex);
  auto f = r.families.find(name);
  if (f == r.families.end()) f = r.families.emplace(std::string(name), Family{kind, {}, {}}).first;
  auto& slot = f->second.series[key];
  if (!slot) {
    slot = std::make_unique<Series>();
    slot->labels = std::move(key);
    if (kind == Kind::histogram) slot->histogram = std::make_unique<Histogram>();
  }
  return *slot;
}

// On failure compare_exchange_weak reloads cur, so each retry adds d to the latest value; spurious
// failures just loop again.
void atomic_add(std::atomic<double>& a, double d) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + d, std::memory_order_relaxed)) {
  }
}

std::string format_value(double v) {
  if (v == static_cast<double>(static_cast<std::int64_t>(v)) && v < 1e15 && v > -1e15)
    return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

const char* kind_text(Kind k) {
  switch (k) {
    case Kind::counter: return "counter";
    case Kind::gauge: return "gauge";
    case Kind::histogram: return "histogram";
  }
  return "untyped";
}

// Puts one more label inside the braces: key a="x" with le="0.5" gives {a="x",le="0.5"}, an empty
// key gives {le="0.5"}; doubled braces are literal in fmt.
std::string with_label(const std::string& labels, std::string_view extra) {
  if (labels.empty()) return fmt::format("{{{}}}", extra);
  return fmt::format("{{{},{}}}", labels, extra);
}

}  // namespace

void Counter::increment(std::uint64_t by) noexcept {
  if (Registry::get().installed.load(std::memory_order_relaxed)) value_.fetch_add(by, std::memory_order_relaxed);
}

void Gauge::set(double v) noexcept {
  if (Registry::get().installed.load(std::memory_order_relaxed)) value_.store(v, std::memory_order_relaxed);
}

void Gauge::add(double d) noexcept {
  if (Registry::get().installed.load(std::memory_order_relaxed)) atomic_add(value_, d);
}

// Each observation counts only in the first bucket whose bound it does not exceed; one above every
// bound lands only in count_ and sum_, and render reports it under +Inf.
void Histogram::observe(double seconds) noexcept {
  if (!Registry::get().installed.load(std::memory_order_relaxed)) return;
  for (std::size_t i = 0; i < std::size(kBuckets); ++i)
    if (seconds <= kBuckets[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  count_.fetch_add(1, std::memory_order_relaxed);
  atomic_add(sum_, seconds);
}

Counter& counter(std::string_view name, Labels labels) { return series(name, Kind::counter, labels).counter; }
Gauge& gauge(std::string_view name, Labels labels) { return series(name, Kind::gauge, labels).gauge; }
Histogram& histogram(std::string_view name, Labels labels) { return *series(name, Kind::histogram, labels).histogram; }

// The acquire load pairs with the release store in install_metrics_recorder.
bool recorder_installed() noexcept { return Registry::get().installed.load(std::memory_order_acquire); }

// The first call creates the handle and turns recording on; later calls return that same handle,
// and the mutex keeps concurrent first calls from making two.
std::shared_ptr<MetricsHandle> install_metrics_recorder() {
  auto& r = Registry::get();
  std::lock_guard lock(r.install_mutex);
  if (!r.handle) {
    r.handle = std::make_shared<MetricsHandle>();
    r.installed.store(true, std::memory_order_release);
  }
  return r.handle;
}

// Creates families with no series when needed so help text is in place before the first value;
// render skips them until a series exists. An existing family keeps its kind and only its help
// changes.
void describe_metrics() {
  auto& r = Registry::get();
  if (!r.installed.load()) return;
  static const std::tuple<Kind, const char*, const char*> descriptions[] = {
      {Kind::counter, "quil_http_requests_total", "Total HTTP requests served, labelled by method, route, and status"},
      {Kind::histogram, "quil_http_request_duration_seconds",
       "HTTP request handler duration in seconds, labelled by method and route"},
      {Kind::gauge, "quil_ws_connections_active", "Active WebSocket connections currently held by the sync loop"},
      {Kind::counter, "quil_ws_connections_total", "Cumulative WebSocket connections accepted since process start"},
      {Kind::counter, "quil_doc_updates_total", "Cumulative CRDT updates applied to documents"},
      {Kind::counter, "quil_doc_update_bytes_total", "Cumulative bytes of CRDT update payloads applied to documents"},
      {Kind::gauge, "quil_documents_active", "Documents currently held in memory by the DocumentStore"},
      {Kind::counter, "quil_auth_failures_total",
       "Authentication failures, labelled by reason (bad_password, locked, expired_token, ...)"},
      {Kind::counter, "quil_retention_runs_total",
       "Retention policy passes, labelled by policy and outcome (success|failure|dry_run)"},
      {Kind::counter, "quil_retention_deleted_total", "Rows deleted by retention policies, labelled by policy"},
      {Kind::counter, "quil_retention_dry_run_candidates_total",
       "Rows that would have been deleted by a dry-run pass, labelled by policy"},
      {Kind::histogram, "quil_retention_pass_seconds",
       "Wall-clock duration of one retention pass in seconds, labelled by policy"},
  };
  std::unique_lock lock(r.mutex);
  for (const auto& [kind, name, help] : descriptions) {
    auto f = r.families.find(std::string_view(name));
    if (f == r.families.end()) f = r.families.emplace(name, Family{kind, {}, {}}).first;
    f->second.help = help;
  }
}

// Checking first keeps series from being created in the map before a recorder exists.
void increment_counter(std::string_view name, Labels labels, std::uint64_t by) {
  if (!recorder_installed()) return;
  counter(name, labels).increment(by);
}

void set_gauge(std::string_view name, Labels labels, double value) {
  if (!recorder_installed()) return;
  gauge(name, labels).set(value);
}

void add_gauge(std::string_view name, Labels labels, double delta) {
  if (!recorder_installed()) return;
  gauge(name, labels).add(delta);
}

void record_histogram(std::string_view name, Labels labels, double seconds) {
  if (!recorder_installed()) return;
  histogram(name, labels).observe(seconds);
}

std::string MetricsHandle::render() const {
  auto& r = Registry::get();
  // The shared lock is held for the whole render, so no family or series can appear partway
  // through the output.
  std::shared_lock lock(r.mutex);
  std::string out;
  for (const auto& [name, family] : r.families) {
    if (family.series.empty()) continue;  // a description alone is not a metric
    if (!family.help.empty()) out += fmt::format("# HELP {} {}\n", name, family.help);
    out += fmt::format("# TYPE {} {}\n", name, kind_text(family.kind));
    for (const auto& [key, s] : family.series) {
      std::string labels = key.empty() ? std::string() : "{" + key + "}";
      switch (family.kind) {
        case Kind::counter:
          out += fmt::format("{}{} {}\n", name, labels, s->counter.value());
          break;
        case Kind::gauge:
          out += fmt::format("{}{} {}\n", name, labels, format_value(s->gauge.value()));
          break;
        case Kind::histogram: {
          // Buckets are stored per interval and summed here into the cumulative le counts:
          // per-bucket counts 2 and 1 print as 2 and 3.
          std::uint64_t cumulative = 0;
          for (std::size_t i = 0; i < std::size(kBuckets); ++i) {
            cumulative += s->histogram->buckets_[i].load(std::memory_order_relaxed);
            out += fmt::format("{}_bucket{} {}\n", name, with_label(key, fmt::format("le=\"{}\"", kBuckets[i])),
                               cumulative);
          }
          // The +Inf line uses count_, which also includes observations above every bucket bound.
          auto count = s->histogram->count_.load(std::memory_order_relaxed);
          out += fmt::format("{}_bucket{} {}\n", name, with_label(key, "le=\"+Inf\""), count);
          out += fmt::format("{}_sum{} {}\n", name, labels, format_value(s->histogram->sum_.load()));
          out += fmt::format("{}_count{} {}\n", name, labels, count);
          break;
        }
      }
    }
    // A blank line ends each family's block.
    out += '\n';
  }
  return out;
}

}  // namespace tandemquill::metrics
