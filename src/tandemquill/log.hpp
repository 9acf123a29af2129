// The one logging facade: events with a target, a level, a message and named fields,
// chosen by a directive filter ("tandemquill=info,tql=info") and handed to the installed
// sinks (standard error, or the console's in-memory capture).
//
// Until something is installed, events of `tandemquill` and `tql` at INFO and above go to
// standard error without colours.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace tandemquill::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// Wraps a value that is logged with its display form (never quoted).
template <class T>
struct Display {
  const T& value;
};
template <class T>
Display<T> display(const T& v) { return {v}; }

// One named field. Text values are quoted in the standard-error format and kept
// verbatim in the console capture; everything else appears plain.
struct Field {
  std::string_view name;
  std::string value;
  bool text = false;

  Field(std::string_view n, std::string_view v) : name(n), value(v), text(true) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v), text(true) {}
  Field(std::string_view n, const char* v) : name(n), value(v ? v : ""), text(true) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  // An error appears as its message text.
  Field(std::string_view n, const std::exception& e) : name(n), value(e.what()) {}
  template <class T>
    requires std::is_arithmetic_v<T>
  Field(std::string_view n, T v) : name(n), value(fmt::to_string(v)) {}
  template <class T>
  Field(std::string_view n, Display<T> v) : name(n), value(fmt::to_string(v.value)) {}
};

// A field kept by a span, which outlives the call that made it.
struct SpanField {
  std::string name;
  std::string value;
  bool text = false;
};

// A span carried explicitly: a name and its fields, with an optional enclosing span.
// `target` is what span directives ("target[name]=level") match against; when it is
// empty the target of the event inside the span is used.
struct Span {
  std::string name;
  std::string fields;  // "a=1 b=\"x\"" as already formatted
  const Span* parent = nullptr;
  std::vector<SpanField> values;
  std::string target;

  Span(std::string n, std::initializer_list<Field> f = {}, const Span* p = nullptr);
};

// One event as the sinks see it.
struct Event {
  std::string_view target;
  Level level;
  std::string_view message;
  std::span<const Field> fields;
  const Span* span = nullptr;
  std::chrono::system_clock::time_point time;
};

// A parsed directive filter, e.g. "tandemquill=info,tql::update=debug,warn" or
// "tandemquill[request{method=GET}]=trace". The most specific matching directive decides.
class Filter {
 public:
  // Strict: nothing when any directive is invalid. An empty text gives a filter that
  // enables nothing.
  static std::optional<Filter> parse(std::string_view text);
  // A filter that enables nothing.
  Filter();
  Filter(const Filter&);
  Filter(Filter&&) noexcept;
  Filter& operator=(const Filter&);
  Filter& operator=(Filter&&) noexcept;
  ~Filter();

  // Whether an event of this target and level can be enabled; exact unless the filter
  // has directives that depend on fields or spans.
  bool may_enable(std::string_view target, Level level) const noexcept;
  // The exact answer for one event.
  bool enables(std::string_view target, Level level, std::span<const Field> fields,
               const Span* span) const noexcept;
  // The most verbose level anything can enable; nothing when the filter enables nothing.
  std::optional<Level> max_level() const noexcept;
  std::size_t directive_count() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Receives every event that passed the filter, on the emitting thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) noexcept = 0;
};

// One line per event on standard error; ANSI colours when `colour` is set.
std::shared_ptr<Sink> stderr_sink(bool colour);

// The standard-error line of an event, with its final line break.
std::string format_line(const Event& event, bool colour);

// Replaces the process-wide filter and sinks. Events already being written finish with
// the old set-up. Libraries that log through spdlog are routed into the same sinks.
void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);
// Nothing is enabled, nothing is written.
void install_nothing();
// Back to the state before any installation.
void install_default();

bool enabled(std::string_view target, Level level) noexcept;
void emit(std::string_view target, Level level, std::string_view message,
          std::span<const Field> fields = {}, const Span* span = nullptr);

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  if (enabled(target, level)) emit(target, level, message, {fields.begin(), fields.size()}, span);
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}, const Span* s = nullptr) { event(Level::trace, t, m, f, s); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}, const Span* s = nullptr) { event(Level::debug, t, m, f, s); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}, const Span* s = nullptr) { event(Level::info, t, m, f, s); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}, const Span* s = nullptr) { event(Level::warn, t, m, f, s); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}, const Span* s = nullptr) { event(Level::error, t, m, f, s); }

}  // namespace tandemquill::log
