// The one logging facade: events with a target, a level, a message and named fields,
// chosen by a directive filter ("tandemquill=info,tql=info") and written to standard
// error or captured in memory for the console.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tandemquill::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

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
  template <class T>
    requires std::is_arithmetic_v<T>
  Field(std::string_view n, T v) : name(n), value(fmt::to_string(v)) {}
  template <class T>
  Field(std::string_view n, Display<T> v) : name(n), value(fmt::to_string(v.value)) {}
};

// A span carried explicitly: a name and its fields, with an optional enclosing span.
struct Span {
  std::string name;
  std::string fields;  // "a=1 b=\"x\"" as already formatted
  const Span* parent = nullptr;

  Span(std::string n, std::initializer_list<Field> f = {}, const Span* p = nullptr);
};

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
