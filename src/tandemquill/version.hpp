// The server's release version, shown by the banner and the info endpoints.
#pragma once

#include <string_view>

namespace tandemquill {
inline constexpr std::string_view kVersion = "3.1.0";
inline constexpr int kProtocolVersion = 2;
}  // namespace tandemquill
