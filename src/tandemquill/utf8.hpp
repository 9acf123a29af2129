#pragma once
// UTF-8 checks shared by the configuration, identity, the sync frames and the command line.
#include <string>
#include <string_view>

namespace tandemquill::utf8 {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values
// above U+10FFFF.
bool valid(std::string_view s) noexcept;

// Appends the UTF-8 form of a code point below 0x110000.
void append(std::string& out, char32_t cp);

// Decodes UTF-8, replacing every invalid sequence (its maximal subpart) with U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace tandemquill::utf8
