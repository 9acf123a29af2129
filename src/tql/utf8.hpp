#pragma once
#include <string_view>

namespace tql {
// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values
// above U+10FFFF.
bool valid_utf8(std::string_view s) noexcept;
}  // namespace tql
