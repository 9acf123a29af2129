// The list readers from JSON text (environment variables that carry a whole list): keys are
// read in text order, a repeated key is refused, and every message ends with its position.
#include "tandemquill/utf8.hpp"
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "tandemquill/config/json_reader.hpp"

namespace tandemquill::config {
namespace {

using namespace detail;

// Nesting limit. Each '[' or '{' adds one to depth, with the outermost at 1, so the 129th nested
// container fails with "recursion limit exceeded".
constexpr std::size_t kMaxDepth = 128;

// One parsed value of any kind; only the fields for its kind are set. For objects, keys[k],
// key_ends[k] and items[k] describe the same member, because parse_object pushes them together.
struct TextValue {
  JsonKind kind = JsonKind::null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<TextValue> items;          // array elements, or object member values
  std::vector<std::string> keys;         // object member keys, in text order
  std::vector<std::size_t> key_ends;     // offset of each key's closing quote
  // For a string this is its closing quote; for an array or object, its closing bracket. TextNode
  // uses it as the position for messages about the value.
  std::size_t end = 0;                   // offset of the value's last character
};

struct Position {
  std::size_t line, column;
};

Position position_of(std::string_view text, std::size_t offset, bool at_eof) {
  std::size_t line = 1, line_start = 0;
  std::size_t limit = std::min(offset, text.size());
  for (std::size_t k = 0; k < limit; ++k)
    if (text[k] == '\n') ++line, line_start = k + 1;
  std::size_t column = at_eof ? limit - line_start : limit - line_start + 1;
  return {line, column};
}

[[noreturn]] void fail_at(std::string_view text, std::size_t offset, std::string_view message, bool at_eof = false) {
  auto p = position_of(text, offset, at_eof);
  throw ConfigError(fmt::format("{} at line {} column {}", message, p.line, p.column));
}

class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  TextValue parse_document() {
    skip_ws();
    TextValue v = parse_value(0);
    skip_ws();
    if (p_ < t_.size()) fail_at(t_, p_, "trailing characters");
    return v;
  }

 private:
  [[noreturn]] void eof(std::string_view what) { fail_at(t_, t_.size(), what, true); }

  // Only space, tab, newline and carriage return count as whitespace.
  void skip_ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  // depth grows only on entering a container; scalars keep the caller's depth. The caller has
  // already skipped leading whitespace.
  TextValue parse_value(std::size_t depth) {
    if (p_ >= t_.size()) eof("EOF while parsing a value");
    char c = t_[p_];
    switch (c) {
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case '"': {
        TextValue v;
        v.kind = JsonKind::string;
        v.s = parse_string();
        v.end = p_ - 1;
        return v;
      }
      case 't': return parse_literal("true", JsonKind::boolean, true);
      case 'f': return parse_literal("false", JsonKind::boolean, false);
      case 'n': return parse_literal("null", JsonKind::null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        fail_at(t_, p_, "expected value");
    }
  }

  // Matches one character at a time, so the error points at the first mismatch: "tru" at the end
  // of the text is an EOF error, and "trux" fails at the x. Characters after the word are left to
  // the caller, so "trueX" fails there.
  TextValue parse_literal(std::string_view word, JsonKind kind, bool b) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (p_ + k >= t_.size()) eof("EOF while parsing a value");
      if (t_[p_ + k] != word[k]) fail_at(t_, p_ + k, "expected ident");
    }
    TextValue v;
    v.kind = kind;
    v.b = b;
    p_ += word.size();
    v.end = p_ - 1;
    return v;
  }

  // Grammar: an optional minus and no leading plus; no leading zeros ("01" fails at the 1); a
  // fraction or exponent needs at least one digit.
  TextValue parse_number() {
    std::size_t start = p_;
    bool negative = t_[p_] == '-';
    if (negative) ++p_;
    auto digit = [&] { return p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9'; };
    if (!digit()) {
      if (p_ >= t_.size()) eof("EOF while parsing a value");
      fail_at(t_, p_, "invalid number");
    }
    if (t_[p_] == '0') {
      ++p_;
      if (digit()) fail_at(t_, p_, "invalid number");
    } else {
      while (digit()) ++p_;
    }
    bool is_float = false;
    if (p_ < t_.size() && t_[p_] == '.') {
      is_float = true;
      ++p_;
      if (!digit()) fail_at(t_, p_, "invalid number");
      while (digit()) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (!digit()) fail_at(t_, p_, "invalid number");
      while (digit()) ++p_;
    }
    TextValue v;
    v.end = p_ - 1;
    const char* first = t_.data() + start;
    const char* last = t_.data() + p_;
    // A number with no fraction or exponent is parsed into u64 when non-negative and into i64 when
    // negative. A result out of range falls through to the double path: "18446744073709551616"
    // becomes floating, "-5" becomes signed_int, and "-0" becomes signed_int with value 0.
    if (!is_float) {
      if (!negative) {
        auto [ptr, ec] = std::from_chars(first, last, v.u);
        if (ec == std::errc()) {
          v.kind = JsonKind::unsigned_int;
          return v;
        }
      } else {
        auto [ptr, ec] = std::from_chars(first, last, v.i);
        if (ec == std::errc()) {
          v.kind = JsonKind::signed_int;
          return v;
        }
      }
    }
    // A fraction, an exponent, or an integer beyond 64 bits: a floating-point number.
    auto [ptr, ec] = std::from_chars(first, last, v.d);
    // A double that does not fit, such as 1e400, is refused and reported at the number's first
    // character.
    if (ec != std::errc() || !std::isfinite(v.d)) fail_at(t_, start, "number out of range");
    v.kind = JsonKind::floating;
    return v;
  }

  // Reads exactly four hex digits, most significant first, so "00e9" gives 0xE9. Leaves p_ after
  // the last digit.
  unsigned hex4() {
    unsigned cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ >= t_.size()) eof("EOF while parsing a string");
      char h = t_[p_];
      unsigned d;
      if (h >= '0' && h <= '9') d = h - '0';
      else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
      else fail_at(t_, p_, "invalid escape");
      cp = cp * 16 + d;
      ++p_;
    }
    return cp;
  }

  // At the opening quote; leaves p_ after the closing quote.
  std::string parse_string() {
    // start is kept so that an invalid UTF-8 result is reported at the opening quote. Raw bytes
    // are copied unchecked, and the whole result, escapes included, is validated once at the end.
    std::size_t start = p_;
    ++p_;
    std::string out;
    while (true) {
      if (p_ >= t_.size()) eof("EOF while parsing a string");
      char c = t_[p_];
      if (c == '"') {
        ++p_;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20)
        fail_at(t_, p_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        ++p_;
        continue;
      }
      ++p_;
      if (p_ >= t_.size()) eof("EOF while parsing a string");
      char e = t_[p_++];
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
          // A value in the trailing-surrogate range cannot come first, so it is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(t_, p_ - 1, "lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_ + 1 >= t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u')
              fail_at(t_, p_ - 1, "unexpected end of hex escape");
            p_ += 2;
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_at(t_, p_ - 1, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        // Any other escaped character is refused, and the error points at that character.
        default: fail_at(t_, p_ - 1, "invalid escape");
      }
    }
    if (!utf8::valid(out)) fail_at(t_, start, "invalid unicode code point");
    return out;
  }

  TextValue parse_array(std::size_t depth) {
    if (depth > kMaxDepth) fail_at(t_, p_, "recursion limit exceeded");
    TextValue v;
    v.kind = JsonKind::array;
    ++p_;
    skip_ws();
    // An empty array returns at once, with its end at the closing bracket.
    if (p_ < t_.size() && t_[p_] == ']') {
      v.end = p_++;
      return v;
    }
    while (true) {
      skip_ws();
      if (p_ >= t_.size()) eof("EOF while parsing a list");
      v.items.push_back(parse_value(depth));
      skip_ws();
      if (p_ >= t_.size()) eof("EOF while parsing a list");
      if (t_[p_] == ',') {
        ++p_;
        skip_ws();
        // A comma directly followed by the closing bracket is refused.
        if (p_ < t_.size() && t_[p_] == ']') fail_at(t_, p_, "trailing comma");
        continue;
      }
      if (t_[p_] == ']') {
        v.end = p_++;
        return v;
      }
      fail_at(t_, p_, "expected `,` or `]`");
    }
  }

  TextValue parse_object(std::size_t depth) {
    if (depth > kMaxDepth) fail_at(t_, p_, "recursion limit exceeded");
    TextValue v;
    v.kind = JsonKind::object;
    ++p_;
    skip_ws();
    if (p_ < t_.size() && t_[p_] == '}') {
      v.end = p_++;
      return v;
    }
    while (true) {
      skip_ws();
      if (p_ >= t_.size()) eof("EOF while parsing an object");
      // Keys must be strings. Repeated keys are kept here in text order;
      // JsonRecordReader::read_object refuses them at the key's closing quote.
      if (t_[p_] != '"') fail_at(t_, p_, "key must be a string");
      v.keys.push_back(parse_string());
      // p_ is now just past the key, so this records the key's closing quote for messages about
      // the key.
      v.key_ends.push_back(p_ - 1);
      skip_ws();
      if (p_ >= t_.size()) eof("EOF while parsing an object");
      if (t_[p_] != ':') fail_at(t_, p_, "expected `:`");
      ++p_;
      skip_ws();
      v.items.push_back(parse_value(depth));
      skip_ws();
      if (p_ >= t_.size()) eof("EOF while parsing an object");
      if (t_[p_] == ',') {
        ++p_;
        skip_ws();
        if (p_ < t_.size() && t_[p_] == '}') fail_at(t_, p_, "trailing comma");
        continue;
      }
      if (t_[p_] == '}') {
        v.end = p_++;
        return v;
      }
      fail_at(t_, p_, "expected `,` or `}`");
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

// View over a parsed TextValue together with the source text, so messages carry line and column.
// at_ is where fail points: child values use their own end, member key views use their key's
// closing quote, and both views of one member refer to the same value.
class TextNode {
 public:
  TextNode(std::string_view text, const TextValue& v, std::size_t at) : text_(text), v_(&v), at_(at) {}

  JsonKind kind() const { return v_->kind; }
  bool boolean() const { return v_->b; }
  std::uint64_t u64() const { return v_->u; }
  std::int64_t i64() const { return v_->i; }
  double f64() const { return v_->d; }
  const std::string& str() const { return v_->s; }
  std::size_t size() const { return v_->items.size(); }
  TextNode at(std::size_t i) const { return TextNode(text_, v_->items[i], v_->items[i].end); }

  template <class F>
  void members(F&& f) const {
    for (std::size_t k = 0; k < v_->keys.size(); ++k) {
      TextNode value(text_, v_->items[k], v_->items[k].end);
      TextNode key(text_, v_->items[k], v_->key_ends[k]);
      f(std::string_view(v_->keys[k]), value, key);
    }
  }

  [[noreturn]] void fail(std::string_view message) const { fail_at(text_, at_, message); }
  // fail_end always points at the value's end, such as an object's closing brace for missing
  // fields or an array's closing bracket for a bad length.
  [[noreturn]] void fail_end(std::string_view message) const { fail_at(text_, v_->end, message); }

 private:
  std::string_view text_;
  const TextValue* v_;
  std::size_t at_;
};

// Parses the whole text before reading, so syntax errors are reported before any field errors. doc
// stays alive through the read because the views point into it, and the top-level node is
// positioned at its last character.
template <class T>
std::vector<T> parse_list(std::string_view text) {
  TextValue doc = Parser(text).parse_document();
  std::vector<T> out;
  JsonRecordReader<TextNode>::read(TextNode(text, doc, doc.end), out, kPlain);
  return out;
}

}  // namespace

// Accepts a JSON array of records, each in either object or array form.
std::vector<SystemUserConfig> parse_system_users_json(std::string_view text) {
  return parse_list<SystemUserConfig>(text);
}

std::vector<SeedSpace> parse_seed_spaces_json(std::string_view text) { return parse_list<SeedSpace>(text); }

}  // namespace tandemquill::config
