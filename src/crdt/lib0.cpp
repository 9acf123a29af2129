/*
 * Implements lib0's variable-length integers, length-prefixed strings and bytes, big-endian floats
 * and 64-bit integers, and the tagged any value, plus the UTF-8 helpers they rely on. Encoder
 * appends to a byte buffer it owns; Decoder walks a borrowed span with a cursor and throws through
 * end_of_input or out_of_range instead of reading past the data. seq_len is the shared UTF-8
 * scanner: valid_utf8 runs it strictly, while write_var_string runs it with surrogates admitted to
 * rebuild bad input with U+FFFD. read_any_depth caps nesting at 1000 levels.
 */
#include "crdt/lib0.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace crdt::lib0 {
namespace {

[[noreturn]] void end_of_input() { throw Error("unexpected end of input"); }
[[noreturn]] void out_of_range() { throw Error("integer out of range"); }

// Length of the valid UTF-8 (or 3-byte surrogate) sequence at s[i], 0 if invalid.
// allow_surrogates admits the 3-byte form of a lone surrogate that JSON escapes produce.
std::size_t seq_len(std::string_view s, std::size_t i, bool allow_surrogates) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // n is the number of bytes left from i; each branch checks it before reading continuation bytes,
  // so the lambdas never index past the end.
  std::size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // 0x80..0xBF are continuation bytes and 0xC0/0xC1 could only start overlong two-byte forms, so
  // none of them can lead.
  if (c < 0xC2) return 0;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0xE0) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    // E0 followed by 80..9F would encode a code point below 0x800 in three bytes, an overlong
    // form.
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    // ED A0..ED BF encode U+D800..U+DFFF, the surrogate range; accepted only when the caller asks
    // for it.
    if (c == 0xED && b(i + 1) >= 0xA0 && !allow_surrogates) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // F0 followed by 80..8F would be an overlong four-byte form of a code point below 0x10000.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    // F4 followed by 90 or above encodes a code point past U+10FFFF.
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  // Bytes F5..FF never start a valid sequence.
  return 0;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the seq_len call, the common case in most text.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = seq_len(s, i, false);
    if (!n) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Four-byte form for cp >= 0x10000; for example the three-byte branch above turns 0x20AC into
    // E2 82 AC.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Counts one unit per lead byte and a second one for each four-byte lead (F0 and up), e.g. "a€😀"
// gives 1 + 1 + 2 = 4; the input must already be valid UTF-8, as only lead bytes are looked at.
std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++units;  // one per lead byte
    if (c >= 0xF0) ++units;           // astral: a surrogate pair
  }
  return units;
}

// Little-endian groups of 7 bits, the high bit set on every byte but the last; e.g. 300 is written
// as 0xAC 0x02.
void Encoder::write_var_uint(std::uint64_t v) {
  while (v > 0x7F) {
    buf_.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(v));
}

void Encoder::write_var_int(double v) {
  // signbit rather than v < 0, so -0.0 keeps its sign bit in the output.
  bool neg = std::signbit(v);
  double m = std::fabs(v);
  // The negated comparison also rejects NaN, since any comparison with NaN is false; fractions and
  // magnitudes past 2^53-1 throw too.
  if (!(m <= static_cast<double>(kMaxSafeInteger)) || m != std::floor(m)) out_of_range();
  auto u = static_cast<std::uint64_t>(m);
  // First byte: continue bit 0x80, sign bit 0x40 and the low 6 magnitude bits; e.g. -100 gives
  // 0xE4 (0x80|0x40|0x24) and then 0x01 for 100 >> 6.
  buf_.push_back(static_cast<std::uint8_t>((u > 0x3F ? 0x80 : 0) | (neg ? 0x40 : 0) | (u & 0x3F)));
  u >>= 6;
  while (u > 0) {
    buf_.push_back(static_cast<std::uint8_t>((u > 0x7F ? 0x80 : 0) | (u & 0x7F)));
    u >>= 7;
  }
}

void Encoder::write_var_string(std::string_view s) {
  // Valid input is copied unchanged; only invalid input pays for building a repaired copy.
  if (valid_utf8(s)) {
    write_var_uint(s.size());
    buf_.insert(buf_.end(), s.begin(), s.end());
    return;
  }
  std::string clean;
  clean.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = seq_len(s, i, true);
    // A three-byte ED A0..ED BF sequence is a lone surrogate and is replaced by one U+FFFD for all
    // three bytes.
    if (n == 3 && static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
      clean += "\xEF\xBF\xBD";  // lone surrogate
    } else if (n) {
      clean.append(s, i, n);
    } else {
      // A byte that starts no valid sequence is replaced and skipped alone, so each bad byte gives
      // one U+FFFD and the scan resumes at the next byte.
      clean += "\xEF\xBF\xBD";
      n = 1;
    }
    i += n;
  }
  // The prefix is the repaired string's byte length, which can exceed the input's since one bad
  // byte becomes three.
  write_var_uint(clean.size());
  buf_.insert(buf_.end(), clean.begin(), clean.end());
}

void Encoder::write_var_bytes(std::span<const std::uint8_t> b) {
  write_var_uint(b.size());
  buf_.insert(buf_.end(), b.begin(), b.end());
}

void Encoder::write_f32(float v) {
  auto u = std::bit_cast<std::uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<std::uint8_t>(u >> s));
}

void Encoder::write_f64(double v) {
  auto u = std::bit_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) buf_.push_back(static_cast<std::uint8_t>(u >> s));
}

void Encoder::write_i64(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) buf_.push_back(static_cast<std::uint8_t>(u >> s));
}

void Encoder::write_any(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Undefined: write_u8(127); return;
    case Any::Kind::Null: write_u8(126); return;
    case Any::Kind::Bool: write_u8(v.as_bool() ? 120 : 121); return;
    case Any::Kind::Number: {
      double d = v.as_number();
      // Integral numbers with magnitude up to 2^31-1 get the compact var int tag 125, e.g. 42.0 is
      // written as 125 then 0x2A.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= 2147483647.0) {
        write_u8(125);
        write_var_int(d);
      } else if (std::isnan(d) || static_cast<double>(static_cast<float>(d)) != d) {
        write_u8(123);
        write_f64(d);
      } else {
        write_u8(124);
        write_f32(static_cast<float>(d));
      }
      return;
    }
    case Any::Kind::BigInt: write_u8(122); write_i64(v.as_bigint()); return;
    case Any::Kind::String: write_u8(119); write_var_string(v.as_string()); return;
    case Any::Kind::Bytes: write_u8(116); write_var_bytes(v.as_bytes()); return;
    case Any::Kind::Array: {
      write_u8(117);
      const auto& a = v.as_array();
      write_var_uint(a.size());
      for (const auto& e : a) write_any(e);
      return;
    }
    case Any::Kind::Object: {
      write_u8(118);
      const auto& o = v.as_object();
      // Members are written in their stored order, each as a string key followed by its value.
      write_var_uint(o.size());
      for (const auto& [k, e] : o) {
        write_var_string(k);
        write_any(e);
      }
      return;
    }
  }
}

namespace {
// Zero groups may pad a number past 64 bits (lib0 reads them); other bits that far are out of range.
void add_var_bits(std::uint64_t& num, std::uint8_t r, unsigned shift) {
  std::uint64_t bits = r & 0x7F;
  if (bits == 0) return;
  // Shifting out and back detects bits that would fall off the top, e.g. at shift 63 any group
  // above 1 is out of range.
  if (shift >= 64 || (bits << shift >> shift) != bits) out_of_range();
  num |= bits << shift;
}
}  // namespace

std::uint8_t Decoder::read_u8() {
  if (pos_ >= data_.size()) end_of_input();
  return data_[pos_++];
}

std::uint64_t Decoder::read_var_uint() {
  std::uint64_t num = 0;
  unsigned shift = 0;
  while (pos_ < data_.size()) {
    std::uint8_t r = data_[pos_++];
    add_var_bits(num, r, shift);
    shift += 7;
    if (r < 0x80) {
      // The 2^53-1 cap is checked after every group, so an oversized value fails as soon as it
      // passes the limit.
      if (num > kMaxSafeInteger) out_of_range();
      return num;
    }
    if (num > kMaxSafeInteger) out_of_range();
  }
  // Input ended while the continue bit was still set.
  end_of_input();
}

double Decoder::read_var_int() {
  std::uint8_t r = read_u8();
  std::uint64_t num = r & 0x3F;
  unsigned shift = 6;
  bool neg = (r & 0x40) != 0;
  if (r & 0x80) {
    for (;;) {
      if (pos_ >= data_.size()) end_of_input();
      r = data_[pos_++];
      add_var_bits(num, r, shift);
      shift += 7;
      if (num > kMaxSafeInteger) out_of_range();
      if (r < 0x80) break;
    }
  }
  // The magnitude is at most 2^53-1, so the conversion to double is exact.
  double d = static_cast<double>(num);
  return neg ? -d : d;
}

std::span<const std::uint8_t> Decoder::read_raw(std::size_t n) {
  if (n > remaining()) end_of_input();
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::string_view Decoder::read_var_string_view() {
  auto len = read_var_uint();
  // Comparing the 64-bit length first also means the cast to size_t below cannot truncate it.
  if (len > remaining()) end_of_input();
  auto b = read_raw(static_cast<std::size_t>(len));
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  // Decoded strings are checked strictly, no surrogates and no overlongs, unlike write_var_string
  // which repairs them.
  if (!valid_utf8(s)) throw Error("invalid UTF-8 in string");
  return s;
}

std::string Decoder::read_var_string() { return std::string(read_var_string_view()); }

std::span<const std::uint8_t> Decoder::read_var_bytes_view() {
  auto len = read_var_uint();
  if (len > remaining()) end_of_input();
  return read_raw(static_cast<std::size_t>(len));
}

Bytes Decoder::read_var_bytes() {
  auto b = read_var_bytes_view();
  return Bytes(b.begin(), b.end());
}

float Decoder::read_f32() {
  auto b = read_raw(4);
  std::uint32_t u = 0;
  for (auto x : b) u = (u << 8) | x;
  return std::bit_cast<float>(u);
}

double Decoder::read_f64() {
  auto b = read_raw(8);
  std::uint64_t u = 0;
  for (auto x : b) u = (u << 8) | x;
  return std::bit_cast<double>(u);
}

std::int64_t Decoder::read_i64() {
  auto b = read_raw(8);
  std::uint64_t u = 0;
  for (auto x : b) u = (u << 8) | x;
  return static_cast<std::int64_t>(u);
}

Any Decoder::read_any() { return read_any_depth(0); }

Any Decoder::read_any_depth(int depth) {
  // depth counts the containers entered, so the 1001st nested array or object fails before
  // recursing any further.
  if (depth > 1000) throw Error("value nested too deeply");
  std::uint8_t tag = read_u8();
  switch (tag) {
    case 127: return Any();
    case 126: return Any::null();
    case 125: return Any(read_var_int());
    case 124: return Any(static_cast<double>(read_f32()));
    case 123: return Any(read_f64());
    case 122: return Any::bigint(read_i64());
    case 121: return Any(false);
    case 120: return Any(true);
    case 119: return Any(read_var_string());
    case 118: {
      auto n = read_var_uint();
      // The same bound also limits reserve(), so a huge claimed count cannot allocate before its
      // data is read.
      if (n > remaining()) end_of_input();  // each member needs at least 2 bytes
      Any::Object members;
      members.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string key = read_var_string();
        Any val = read_any_depth(depth + 1);
        // An object literal assignment of "__proto__" sets the prototype, never a member.
        if (key == "__proto__") continue;
        members.emplace_back(std::move(key), std::move(val));
      }
      return Any::object(std::move(members));
    }
    case 117: {
      auto n = read_var_uint();
      // Each element needs at least its tag byte, so n can't exceed the bytes left; this also
      // bounds the reserve.
      if (n > remaining()) end_of_input();
      Any::Array items;
      items.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) items.push_back(read_any_depth(depth + 1));
      return Any(std::move(items));
    }
    case 116: return Any(read_var_bytes());
    // Every tag below 116 is rejected here as well.
    default: throw Error("unknown value tag " + std::to_string(tag));
  }
}

}  // namespace crdt::lib0
