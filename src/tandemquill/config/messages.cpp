// Enumeration texts and the message forms shared by every reader of the tree.
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tandemquill/config/detail.hpp"

namespace tandemquill::config {

namespace {
template <class E>
std::string_view name_of(E v) noexcept {
  // names is indexed by the enumerator's underlying value, so enumerators must be numbered from 0
  // in the same order as their names.
  const auto& names = detail::EnumNames<E>::names;
  auto i = static_cast<std::size_t>(v);
  // A value outside the table yields an empty view instead of indexing past the end.
  return i < names.size() ? names[i] : std::string_view{};
}
}  // namespace

std::string_view to_text(AnonymousLevel v) noexcept { return name_of(v); }
std::string_view to_text(AuthenticatedLevel v) noexcept { return name_of(v); }
std::string_view to_text(CreatorRole v) noexcept { return name_of(v); }
std::string_view to_text(WhoCanInvite v) noexcept { return name_of(v); }
std::string_view to_text(DatabaseBackend v) noexcept { return name_of(v); }
std::string_view to_text(StorageBackendKind v) noexcept { return name_of(v); }
std::string_view to_text(EncryptionMode v) noexcept { return name_of(v); }
std::string_view to_text(AutoUpdatePolicy v) noexcept { return name_of(v); }

namespace detail {

// Builds the "expected" half of a message: two names give "`a` or `b`", and three give "one of
// `a`, `b`, `c`".
std::string expected_names(const std::string_view* names, std::size_t count) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 0) return "no variants";
  if (count == 1) return quoted(names[0]);
  if (count == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string found_string(std::string_view s) {
  std::string out = "string \"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
        else out += c;
    }
  }
  out += '"';
  return out;
}

// The signed and unsigned forms are worded alike, so a value reads the same whichever integer type
// carried it.
std::string found_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }

// Produces, for example, "floating point `5.0`" for 5 and "floating point `-inf`" for negative
// infinity.
std::string found_float(double v) {
  std::string text;
  if (std::isnan(v)) text = "nan";
  else if (std::isinf(v)) text = v < 0 ? "-inf" : "inf";
  else {
    // Shortest text that reads back; always with a fraction or exponent so 5 prints 5.0.
    char buf[64];
    // to_chars with no precision gives the shortest text that reads back to the same double, and
    // 64 bytes holds the longest such form.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    text.assign(buf, end);
    // Text with no '.', exponent or letter gets ".0" appended, so 5 prints as 5.0 while 1e+300
    // stays as it is.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  }
  return "floating point `" + text + "`";
}

std::string found_boolean(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

// These compose the halves of a message: invalid_type(found_boolean(true), "a string") gives
// "invalid type: boolean `true`, expected a string".
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }


}  // namespace detail
}  // namespace tandemquill::config
