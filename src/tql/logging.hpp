// The logging of a `tql` run: the filter from TANDEMQUILL_LOG, the standard-error set-up of
// headless and service-account runs, and the in-memory capture behind the console's Logs pane.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/log.hpp"

namespace tql {

inline constexpr std::string_view kConsoleLogDefaults = "tandemquill=info";
inline constexpr std::string_view kHeadlessLogDefaults = "tandemquill=info,tql=info";
inline constexpr std::string_view kServiceAccountLogDefaults = "tql=info,tandemquill=warn";

// One captured event.
struct LogEntry {
  std::chrono::system_clock::time_point time;  // wall clock at capture
  std::int32_t utc_offset_seconds = 0;         // of the local time zone at that moment
  tandemquill::log::Level level = tandemquill::log::Level::info;
  std::string target;
  std::string message;
};

// Shared handle to the newest kCapacity captured events, oldest first. Copies share the
// same buffer. Room for all entries is reserved up front; the buffer never reallocates.
class LogBuffer {
  struct Ring {
    std::mutex mutex;
    std::vector<LogEntry> entries;
    std::size_t head = 0;  // index of the oldest entry once full
  };

 public:
  static constexpr std::size_t kCapacity = 10000;

  LogBuffer();

  // Appends, dropping the oldest entry when full. Only the capture calls this.
  void push(LogEntry entry);

  // The entries under the buffer's lock, for as long as this lives. Never log while holding
  // one: the capture on the same thread would wait for the lock forever.
  class Locked {
   public:
    std::size_t size() const { return r_->entries.size(); }
    // 0 is the oldest.
    const LogEntry& operator[](std::size_t i) const { return r_->entries[(r_->head + i) % r_->entries.size()]; }

   private:
    friend class LogBuffer;
    explicit Locked(Ring& r) : r_(&r), lock_(r.mutex) {}
    Ring* r_;
    std::unique_lock<std::mutex> lock_;
  };
  Locked lock() const { return Locked(*ring_); }

  std::size_t size() const { return lock().size(); }
  std::vector<LogEntry> snapshot() const;

 private:
  std::shared_ptr<Ring> ring_;
};

// Collects one event's text: the message verbatim, then every other field as "name=value "
// (text values unquoted, each field followed by one space).
struct LogFieldVisitor {
  std::string message;
  std::string fields;

  void record_message(std::string_view m);
  void record(const tandemquill::log::Field& f);
  // The entry text: the message, a space when both parts are there, then the fields.
  std::string finish() &&;
};

// The sink that turns every enabled event into one LogEntry of the buffer. Spans are not
// recorded.
class LogCaptureLayer final : public tandemquill::log::Sink {
 public:
  explicit LogCaptureLayer(LogBuffer buffer) : buffer_(std::move(buffer)) {}
  void write(const tandemquill::log::Event& event) noexcept override;

 private:
  LogBuffer buffer_;
};

// TANDEMQUILL_LOG when it is set, valid UTF-8 and parses entirely; else `defaults`.
tandemquill::log::Filter log_filter_from_env(std::string_view defaults);

// Console runs: the capture only, nothing on the terminal.
void install_console_logging(LogBuffer buffer);
// Headless and service-account runs: one line per event on standard error, coloured unless
// NO_COLOR is set to a non-empty value.
void install_stderr_logging(std::string_view defaults);

}  // namespace tql
