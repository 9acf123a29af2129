// Shared identifiers: UUIDs and the id types held as canonical UUID text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tandemquill::types {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid v4();
  // Time-ordered; strictly increasing within the process even within one millisecond.
  static Uuid v7();
  // Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, and
  // "urn:uuid:" before it; hex digits in either case.
  static std::optional<Uuid> parse(std::string_view text);

  // Lower-case hyphenated form.
  std::string to_string() const;
  bool is_nil() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// The nil UUID names the server's root document.
inline constexpr std::string_view kRootDocId = "00000000-0000-0000-0000-000000000000";

// Identifiers are UUID text as stored in the database.
using DocId = std::string;
using UserId = std::string;
using UploadId = std::string;

// Canonical lower-case hyphenated text of a UUID in any accepted form, or nothing.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace tandemquill::types

template <>
struct std::hash<tandemquill::types::Uuid> {
  std::size_t operator()(const tandemquill::types::Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes()[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes()[i];
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
