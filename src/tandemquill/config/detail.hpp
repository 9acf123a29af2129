// Internals shared by the TOML reader, the JSON writer and the JSON readers: the names of the
// enumerations and the message texts of the value readers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tandemquill/config.hpp"

namespace tandemquill::config::detail {

template <class E>
struct EnumNames;

template <>
struct EnumNames<AnonymousLevel> {
  static constexpr std::array<std::string_view, 2> names{"none", "observer"};
};
template <>
struct EnumNames<AuthenticatedLevel> {
  static constexpr std::array<std::string_view, 4> names{"none", "observer", "viewer", "editor"};
};
template <>
struct EnumNames<CreatorRole> {
  static constexpr std::array<std::string_view, 5> names{"owner", "editor", "viewer", "observer", "default"};
};
template <>
struct EnumNames<WhoCanInvite> {
  static constexpr std::array<std::string_view, 3> names{"system_only", "admin_or_above", "any_authenticated"};
};
template <>
struct EnumNames<DatabaseBackend> {
  static constexpr std::array<std::string_view, 2> names{"sqlite", "postgres"};
};
template <>
struct EnumNames<StorageBackendKind> {
  static constexpr std::array<std::string_view, 2> names{"local", "s3"};
};
template <>
struct EnumNames<EncryptionMode> {
  static constexpr std::array<std::string_view, 3> names{"none", "cse", "e2e"};
};
template <>
struct EnumNames<AutoUpdatePolicy> {
  static constexpr std::array<std::string_view, 4> names{"off", "patch", "minor", "major"};
};

template <class E>
concept ConfigEnum = requires { EnumNames<E>::names; };

// The variant named exactly `text`, or none.
template <ConfigEnum E>
std::optional<E> enum_from_name(std::string_view text) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  if constexpr (std::is_same_v<E, DatabaseBackend>)
    if (text == "postgresql") return DatabaseBackend::postgres;
  return std::nullopt;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::string_view* names, std::size_t count);

template <ConfigEnum E>
std::string unknown_variant_message(std::string_view text) {
  if constexpr (std::is_same_v<E, DatabaseBackend>) {
    static constexpr std::array<std::string_view, 3> accepted{"sqlite", "postgres", "postgresql"};
    return "unknown variant `" + std::string(text) + "`, expected " + expected_names(accepted.data(), 3);
  } else {
    const auto& names = EnumNames<E>::names;
    return "unknown variant `" + std::string(text) + "`, expected " + expected_names(names.data(), names.size());
  }
}

// Descriptions of a found value, as the messages print them.
std::string found_string(std::string_view s);     // string "..." with escapes
std::string found_integer(std::int64_t v);        // integer `-1`
std::string found_unsigned(std::uint64_t v);      // integer `18446744073709551615`
std::string found_float(double v);                // floating point `5.0`
std::string found_boolean(bool v);                // boolean `true`

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// True when `s` is well-formed UTF-8.

}  // namespace tandemquill::config::detail
