/*
 * Implements the capture sink and the logging installers. `LogCaptureLayer` turns each event into
 * text with `LogFieldVisitor` and pushes a `LogEntry` into the shared `LogBuffer` ring. The
 * console reads that ring through `lock()` or `snapshot()`. The filter comes from TANDEMQUILL_LOG,
 * or else from the defaults of the run mode.
 */
#include "tql/logging.hpp"
#include "tandemquill/utf8.hpp"

#include <cstdlib>
#include <ctime>


namespace tql {
namespace log = tandemquill::log;

// Reserving `kCapacity` up front means `push` never reallocates the vector.
LogBuffer::LogBuffer() : ring_(std::make_shared<Ring>()) { ring_->entries.reserve(kCapacity); }

void LogBuffer::push(LogEntry entry) {
  std::lock_guard lock(ring_->mutex);
  auto& r = *ring_;
  // While the ring is filling, `head` stays 0, so index 0 is the oldest entry. Example with a
  // capacity of 3: after pushes 1, 2, 3, 4 the slots hold [4, 2, 3] and `head` is 1, so the oldest
  // entry is 2.
  if (r.entries.size() < kCapacity) {
    r.entries.push_back(std::move(entry));
  } else {
    // Overwriting the oldest slot frees its strings and takes the new ones without allocating.
    r.entries[r.head] = std::move(entry);
    r.head = (r.head + 1) % kCapacity;
  }
}

std::vector<LogEntry> LogBuffer::snapshot() const {
  // Copies every entry under one lock, which gives a consistent oldest-first copy. The lock is
  // released when `view` goes out of scope on return.
  auto view = lock();
  std::vector<LogEntry> out;
  out.reserve(view.size());
  for (std::size_t i = 0; i < view.size(); ++i) out.push_back(view[i]);
  return out;
}

void LogFieldVisitor::record_message(std::string_view m) { message.append(m); }

void LogFieldVisitor::record(const log::Field& f) {
  // A field named "message" is appended to the message text directly, with no separator.
  if (f.name == "message") {
    message += f.value;
    return;
  }
  fields.append(f.name);
  fields += '=';
  fields += f.value;
  fields += ' ';
}

std::string LogFieldVisitor::finish() && {
  // Example: message "started" and fields "port=80 " give "started port=80 ". The trailing space
  // of the last field is kept.
  if (fields.empty()) return std::move(message);
  if (!message.empty()) message += ' ';
  message += fields;
  return std::move(message);
}

namespace {
// The local offset changes rarely; localtime_r takes a process-wide lock, so ask once a second.
std::int32_t local_offset(std::chrono::system_clock::time_point t) {
  // The cache is thread_local, so it needs no synchronisation. The value -1 forces a lookup on the
  // first call. If `localtime_r` fails, the offset is 0.
  thread_local std::time_t cached_second = -1;
  thread_local std::int32_t cached_offset = 0;
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  if (s != cached_second) {
    std::tm tm{};
    cached_offset = localtime_r(&s, &tm) ? static_cast<std::int32_t>(tm.tm_gmtoff) : 0;
    cached_second = s;
  }
  return cached_offset;
}
}  // namespace

void LogCaptureLayer::write(const log::Event& event) noexcept {
  try {
    LogFieldVisitor v;
    v.record_message(event.message);
    for (const auto& f : event.fields) v.record(f);
    LogEntry e{event.time, local_offset(event.time), event.level, std::string(event.target), std::move(v).finish()};
    buffer_.push(std::move(e));
  } catch (...) {
    // Out of memory: the event is lost, the caller goes on.
  }
}

log::Filter log_filter_from_env(std::string_view defaults) {
  // An unset, non-UTF-8 or unparsable TANDEMQUILL_LOG falls back to `defaults`. If `defaults` also
  // fails to parse, a default-constructed `Filter` is used.
  if (const char* v = std::getenv("TANDEMQUILL_LOG"); v && tandemquill::utf8::valid(v)) {
    if (auto f = log::Filter::parse(v)) return std::move(*f);
  }
  auto f = log::Filter::parse(defaults);
  return f ? std::move(*f) : log::Filter();
}

void install_console_logging(LogBuffer buffer) {
  log::install(log_filter_from_env(kConsoleLogDefaults), {std::make_shared<LogCaptureLayer>(std::move(buffer))});
}

void install_stderr_logging(std::string_view defaults) {
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour stays on when NO_COLOR is unset, empty or not valid UTF-8.
  bool colour = !(no_colour && *no_colour && tandemquill::utf8::valid(no_colour));
  log::install(log_filter_from_env(defaults), {log::stderr_sink(colour)});
}

}  // namespace tql
