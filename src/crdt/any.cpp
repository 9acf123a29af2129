/*
 * Converts Any values to and from JSON text by JavaScript rules, and holds Any's checked accessors
 * and its object builder. to_json walks a value through append_json, which formats numbers with
 * append_js_number and strings with append_json_string. from_json runs JsonParser, a
 * recursive-descent parser whose one cursor p_ moves forward over a string_view. Parsed objects go
 * through Any::object, so their keys end up in JavaScript property order with repeats collapsed.
 * Bad JSON, a wrong-kind accessor and a big integer written as JSON all throw crdt::Error.
 */
#include "crdt/any.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "crdt/detail.hpp"
#include "crdt/lib0.hpp"
#include "crdt/error.hpp"

namespace crdt {
namespace {

// Array-index-like keys come first in JS property order.
bool index_like(std::string_view k, std::uint64_t& out) {
  // The largest accepted index, 4294967294, has ten digits, so longer keys are never indexes. A
  // leading zero, as in "01", makes a key ordinary.
  if (k.empty() || k.size() > 10) return false;
  if (k.size() > 1 && k[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return false;
    // This cannot overflow: ten digits give at most 9999999999.
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Indexes run up to 2^32 - 2, so "4294967295" is an ordinary key and keeps its insertion order.
  if (v > 4294967294ull) return false;
  out = v;
  return true;
}

[[noreturn]] void wrong_kind(const char* want) { throw Error(std::string("value is not ") + want); }

}  // namespace

namespace detail {
void append_js_number(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // This also catches -0, which JavaScript prints as "0".
  if (d == 0) {
    out += '0';
    return;
  }
  char buf[64];
  // Scientific form with no precision gives the shortest digits that round-trip. For example,
  // 1234.5 becomes "1.2345e+03", which yields digits "12345" and exp 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped before the exponent is read.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  int k = static_cast<int>(digits.size());
  // n is where the decimal point falls after the digits. For 1234.5, k = 5 and n = 4.
  int n = exp + 1;
  if (neg) out += '-';
  // Whole numbers up to 21 digits are padded with zeros. For 100, digits "1" gives k = 1 and n =
  // 3, which prints "100".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += (n - 1 >= 0) ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}
}  // namespace detail

namespace {
using detail::append_js_number;

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
      // A lone surrogate (kept as its 3-byte form) is escaped, as JSON.stringify does.
      unsigned cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      out += "\\u";
      out += hex[(cp >> 12) & 15];
      out += hex[(cp >> 8) & 15];
      out += hex[(cp >> 4) & 15];
      out += hex[cp & 15];
      // Skips the two continuation bytes that were just consumed.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void append_json(std::string& out, const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null: out += "null"; return;
    case Any::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Any::Kind::Number: {
      double d = v.as_number();
      // NaN and the infinities become null, as JSON.stringify writes them.
      if (std::isfinite(d)) append_js_number(out, d);
      else out += "null";
      return;
    }
    case Any::Kind::BigInt: throw Error("a big integer cannot be written as JSON");
    case Any::Kind::String: append_json_string(out, v.as_string()); return;
    case Any::Kind::Bytes: {
      // A Uint8Array stringifies as an object of its indexes.
      out += '{';
      const auto& b = v.as_bytes();
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ',';
        out += '"';
        out += std::to_string(i);
        out += "\":";
        out += std::to_string(b[i]);
      }
      out += '}';
      return;
    }
    case Any::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        // An undefined element reaches the Undefined case and is written as null.
        append_json(out, e);
      }
      out += ']';
      return;
    }
    case Any::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        // Undefined members are skipped before the comma logic runs, so skipping one never leaves
        // a stray comma.
        if (e.is_undefined()) continue;
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_json(out, e);
      }
      out += '}';
      return;
    }
  }
}

class JsonParser {
 public:
  explicit JsonParser(std::string_view s) : s_(s) {}
  Any parse() {
    Any v = value(0);
    ws();
    // Only whitespace may follow the value; "1 2" fails here.
    if (p_ != s_.size()) fail("unexpected text after JSON value");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw Error(std::string("invalid JSON: ") + what + " at offset " + std::to_string(p_));
  }
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  bool lit(std::string_view w) {
    if (s_.substr(p_, w.size()) == w) {
      p_ += w.size();
      return true;
    }
    return false;
  }
  Any value(int depth) {
    // The depth cap bounds recursion on deeply nested input.
    if (depth > 512) fail("nesting too deep");
    ws();
    if (p_ >= s_.size()) fail("unexpected end");
    char c = s_[p_];
    if (c == '{') {
      ++p_;
      Any::Object members;
      ws();
      if (p_ < s_.size() && s_[p_] == '}') {
        ++p_;
        return Any::object(std::move(members));
      }
      for (;;) {
        ws();
        // Keys must be quoted strings.
        if (p_ >= s_.size() || s_[p_] != '"') fail("expected a key");
        std::string k = string();
        ws();
        if (p_ >= s_.size() || s_[p_] != ':') fail("expected ':'");
        ++p_;
        // Repeated keys are all kept here; Any::object later keeps the first position and the last
        // value.
        members.emplace_back(std::move(k), value(depth + 1));
        ws();
        if (p_ < s_.size() && s_[p_] == ',') {
          ++p_;
          continue;
        }
        if (p_ < s_.size() && s_[p_] == '}') {
          ++p_;
          break;
        }
        fail("expected ',' or '}'");
      }
      return Any::object(std::move(members));
    }
    if (c == '[') {
      ++p_;
      Any::Array items;
      ws();
      if (p_ < s_.size() && s_[p_] == ']') {
        ++p_;
        return Any(std::move(items));
      }
      for (;;) {
        items.push_back(value(depth + 1));
        ws();
        if (p_ < s_.size() && s_[p_] == ',') {
          ++p_;
          continue;
        }
        if (p_ < s_.size() && s_[p_] == ']') {
          ++p_;
          break;
        }
        fail("expected ',' or ']'");
      }
      return Any(std::move(items));
    }
    // Literals are matched by prefix. Text such as "truex" then fails at the next separator or at
    // the trailing-text check.
    if (c == '"') return Any(string());
    if (lit("true")) return Any(true);
    if (lit("false")) return Any(false);
    if (lit("null")) return Any::null();
    // Any other first character goes to number(), which fails unless it sees '-' or a digit.
    return number();
  }
  unsigned hex4() {
    // Four characters must remain before the loop reads them.
    if (p_ + 4 > s_.size()) fail("bad \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[p_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
      else fail("bad \\u escape");
    }
    return v;
  }
  std::string string() {
    ++p_;  // opening quote
    std::string out;
    for (;;) {
      if (p_ >= s_.size()) fail("unterminated string");
      auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return out;
      }
      // Raw control characters are rejected; they must be escaped.
      if (c < 0x20) fail("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++p_;
        continue;
      }
      ++p_;
      if (p_ >= s_.size()) fail("unterminated string");
      char e = s_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && p_ + 6 <= s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
            std::size_t save = p_;
            p_ += 2;
            unsigned lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // If the second escape is not a low surrogate, the cursor is rewound so that escape
              // is decoded again on its own.
              p_ = save;
            }
          }
          lib0::append_utf8(out, cp);  // a lone surrogate keeps its 3-byte form
          break;
        }
        default: fail("bad escape");
      }
    }
  }
  Any number() {
    std::size_t start = p_;
    if (p_ < s_.size() && s_[p_] == '-') ++p_;
    if (p_ >= s_.size()) fail("bad number");
    // A single leading 0 takes no further digits. In "01", the parser stops after the 0 and the
    // '1' fails the caller's separator or trailing-text check.
    if (s_[p_] == '0') {
      ++p_;
    } else if (s_[p_] >= '1' && s_[p_] <= '9') {
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    } else {
      fail("unexpected character");
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') fail("bad number");
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') fail("bad number");
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }
    double d = 0;
    // The span was already checked against the JSON number grammar, so from_chars sees only valid
    // text.
    auto r = std::from_chars(s_.data() + start, s_.data() + p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow gives an infinity and underflow a zero, as JS does.
      bool neg = s_[start] == '-';
      auto epos = s_.substr(start, p_ - start).find_first_of("eE");
      // A negative exponent means underflow. For example, "1e-400" gives 0, and "-1e400" gives
      // -Infinity.
      bool tiny = epos != std::string_view::npos && s_.substr(start + epos + 1, 1) == "-";
      d = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
    }
    return Any(d);
  }
  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

Any Any::object(Object members) {
  Object idx, rest;
  std::vector<std::uint64_t> idx_keys;
  // A repeated key overwrites the value in place, so it keeps its first position and takes its
  // last value.
  auto put = [](Object& into, std::pair<std::string, Any>&& m) {
    for (auto& e : into)
      if (e.first == m.first) {
        e.second = std::move(m.second);
        return;
      }
    into.push_back(std::move(m));
  };
  for (auto& m : members) {
    std::uint64_t n;
    if (index_like(m.first, n)) put(idx, std::move(m));
    else put(rest, std::move(m));
  }
  if (!idx.empty()) {
    std::stable_sort(idx.begin(), idx.end(), [](const auto& a, const auto& b) {
      // Comparing by length first, then by text, matches numeric order because indexes have no
      // leading zeros. For example, "9" sorts before "10".
      return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    // Ordinary keys follow the indexes, in insertion order.
    for (auto& m : rest) idx.push_back(std::move(m));
    return Any(std::move(idx));
  }
  return Any(std::move(rest));
}

bool Any::as_bool() const {
  // Each accessor returns the held value or throws through wrong_kind.
  if (auto p = std::get_if<bool>(&v_)) return *p;
  wrong_kind("a boolean");
}
double Any::as_number() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  wrong_kind("a number");
}
std::int64_t Any::as_bigint() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  wrong_kind("a big integer");
}
const std::string& Any::as_string() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  wrong_kind("a string");
}
const Bytes& Any::as_bytes() const {
  if (auto p = std::get_if<Bytes>(&v_)) return *p;
  wrong_kind("a byte buffer");
}
const Any::Array& Any::as_array() const {
  if (auto p = std::get_if<Array>(&v_)) return *p;
  wrong_kind("an array");
}
const Any::Object& Any::as_object() const {
  if (auto p = std::get_if<Object>(&v_)) return *p;
  wrong_kind("an object");
}
Any::Array& Any::as_array() {
  if (auto p = std::get_if<Array>(&v_)) return *p;
  wrong_kind("an array");
}
Any::Object& Any::as_object() {
  if (auto p = std::get_if<Object>(&v_)) return *p;
  wrong_kind("an object");
}
const Any* Any::get(std::string_view key) const {
  auto p = std::get_if<Object>(&v_);
  if (!p) return nullptr;
  // This is a linear scan that returns the first member with the key.
  for (const auto& [k, v] : *p)
    if (k == key) return &v;
  return nullptr;
}

bool Any::truthy() const {
  switch (kind()) {
    case Kind::Undefined:
    case Kind::Null: return false;
    case Kind::Bool: return as_bool();
    case Kind::Number: {
      double d = as_number();
      // Both 0 and -0 compare equal to 0, and NaN is tested apart.
      return !(d == 0 || std::isnan(d));
    }
    case Kind::BigInt: return as_bigint() != 0;
    case Kind::String: return !as_string().empty();
    // Bytes, arrays and objects are truthy even when empty.
    default: return true;
  }
}

std::string Any::to_json() const {
  // Only a top-level undefined gives this text; nested undefined values are handled inside
  // append_json.
  if (is_undefined()) return "undefined";
  std::string out;
  append_json(out, *this);
  return out;
}

Any Any::from_json(std::string_view text) { return JsonParser(text).parse(); }

}  // namespace crdt
