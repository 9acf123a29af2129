// Conversions between toml++ nodes and the tree's own generic TOML value.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "tandemquill/config.hpp"

namespace tandemquill::config::detail {

// "TOML parse error at line {}, column {}[, key `{}`]: {}"
std::string toml_error_text(std::size_t line, std::size_t column, std::string_view path, std::string_view message);

// How a message names a TOML value: string "x", integer `1`, sequence, map, datetime `...`.
std::string describe_toml(const toml::node& n);

// The TOML text of a date, time or date-time node.
std::string toml_datetime_text(const toml::node& n);

TomlValue toml_to_value(const toml::node& n);

// Whether `text` is a TOML date, time or date-time, and its canonical text.
std::optional<std::string> canonical_toml_datetime(std::string_view text);

}  // namespace tandemquill::config::detail
