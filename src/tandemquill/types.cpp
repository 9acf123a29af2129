/*
 * Generates random (version 4) and time-ordered (version 7) UUIDs from libsodium's random bytes,
 * parses the accepted text spellings into 16 bytes, and prints one lower-case hyphenated form.
 * canonical_uuid chains parse and to_string, so every accepted spelling of the same value maps to
 * the same text.
 */
#include "tandemquill/types.hpp"

#include <chrono>
#include <mutex>

#include <sodium.h>

namespace tandemquill::types {
namespace {

// Returns -1 for anything outside 0-9, a-f and A-F, and parse rejects the whole text on that
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The function-local static runs sodium_init exactly once, before the first randombytes_buf call,
// even with several threads; its result is discarded.
void random_bytes(std::uint8_t* out, std::size_t n) {
  static const int init = sodium_init();
  (void)init;
  randombytes_buf(out, n);
}

}  // namespace

Uuid Uuid::v4() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  // Keeps the low nibble and forces the version nibble to 4, e.g. 0xAB becomes 0x4B; the next line
  // forces the top two bits of byte 8 to 10, e.g. 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Uuid Uuid::v7() {
  // 48-bit millisecond time, then a 12-bit counter in rand_a seeded randomly each new
  // millisecond; when the counter runs out the time is advanced, so ids never go backwards.
  static std::mutex mutex;
  // last_ms and counter are shared by every caller in the process and are only touched under the
  // mutex.
  static std::uint64_t last_ms = 0;
  static std::uint16_t counter = 0;
  std::array<std::uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  std::uint64_t ms;
  std::uint16_t seq;
  {
    std::lock_guard lock(mutex);
    auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    // In a new millisecond the counter is reseeded from random bytes 6 and 7, masked to 0..0x7FF,
    // so at least 0x800 more ids fit in that millisecond before it passes 0x0FFF.
    if (now > last_ms) {
      last_ms = now;
      counter = static_cast<std::uint16_t>(((b[6] << 8) | b[7]) & 0x07FF);  // leave headroom
    } else if (++counter > 0x0FFF) {
      // When the clock has not moved and the counter passes 0x0FFF, last_ms runs one millisecond
      // ahead of the clock; later calls keep counting from there until the real clock catches up.
      ++last_ms;
      counter = 0;
    }
    ms = last_ms;
    seq = counter;
  }
  // Writes the 48-bit millisecond value big-endian into bytes 0 to 5: i = 0 shifts by 40, i = 5 by
  // 0.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // Puts version 7 in the high nibble and the top 4 bits of the 12-bit seq in the low one, e.g.
  // seq 0x123 gives byte 6 = 0x71 and byte 7 = 0x23.
  b[6] = static_cast<std::uint8_t>(0x70 | ((seq >> 8) & 0x0F));
  b[7] = static_cast<std::uint8_t>(seq & 0xFF);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

// The length picks the wrapper: 45 is "urn:uuid:" plus 36 characters and 38 is braces around 36.
// Any other length goes straight to the 36/32 check.
std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.size() == 45) {
    if (t.substr(0, 9) != "urn:uuid:") return std::nullopt;
    t.remove_prefix(9);
  } else if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return std::nullopt;
    t = t.substr(1, 36);
  }
  bool hyphenated = t.size() == 36;
  if (!hyphenated && t.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    // Hyphen positions are counted in the text, so the hex pairs between them give 4, 2, 2, 2 and
    // 6 bytes.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // A lone last digit has no partner and gets lo = -1, so an odd-length run rejects the text.
    int hi = hex_value(t[i]), lo = i + 1 < t.size() ? hex_value(t[i + 1]) : -1;
    if (hi < 0 || lo < 0 || n >= 16) return std::nullopt;
    b[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (n != 16) return std::nullopt;
  return Uuid(b);
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Adding hyphens before bytes 4, 6, 8 and 10 produces the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[bytes_[i] >> 4];
    s += digits[bytes_[i] & 0x0F];
  }
  return s;
}

bool Uuid::is_nil() const {
  for (auto x : bytes_)
    if (x) return false;
  return true;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  auto u = Uuid::parse(text);
  if (!u) return std::nullopt;
  return u->to_string();
}

}  // namespace tandemquill::types
