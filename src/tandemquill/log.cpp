/*
 * Implements the structured logger: a text filter of comma-separated directives, a process-wide
 * dispatch of events to sinks, the one-line text format, and a bridge for records written through
 * spdlog. Filter::parse turns a directive string into static directives (a target plus optional
 * field names) and dynamic ones (naming a span or matching field values), each list ordered most
 * specific first. enabled() is the cheap pre-check through g_floor and may_enable. emit() then
 * runs the exact check, Filter::enables, with the event's fields and span chain, and hands the
 * Event to every sink. install, install_nothing and install_default replace the whole Dispatch
 * atomically. The first use without an install creates the default Dispatch.
 */
#include "tandemquill/log.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tandemquill::log {
namespace {

// Level filters: a level is enabled when it is at least the filter; kOff enables nothing.
constexpr std::uint8_t kOff = 5;

// Bytes of 0x80 and above count as word characters, so UTF-8 names are accepted without being
// decoded.
bool is_word(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

// Only the first argument is folded to lower case, so the second must already be lower case, as
// every name in parse_level's table is. "WARN" equals "warn", but "warn" does not equal "WARN".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Level names in any case, "off", or the digits 0 (off) to 5 (trace).
std::optional<std::uint8_t> parse_level(std::string_view s) {
  // Digits run opposite to the names: "5" is trace and "0" is off, so a higher digit is more
  // verbose.
  static constexpr std::pair<std::string_view, std::uint8_t> names[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOff},
      {"5", 0},     {"4", 1},     {"3", 2},    {"2", 3},    {"1", 4},     {"0", kOff}};
  for (const auto& [name, level] : names)
    if (iequals(s, name)) return level;
  return std::nullopt;
}

// A prefix matches the target itself or a "::"-separated child: "tandemquill" matches
// "tandemquill::db" but not "tandemquillx".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// One field condition of a span directive: a name alone (exists), or name=value with the value
// stored in the member for its kind.
struct FieldMatch {
  enum class Kind { exists, boolean, unsigned_int, signed_int, floating, pattern };
  std::string source;  // as written, to recognise repeated directives
  std::string name;
  Kind kind = Kind::exists;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::shared_ptr<const re2::RE2> re;

  // Booleans and numbers match only non-text values, and they are compared after parsing the
  // recorded value. So "n=42" matches a value recorded as 42, and also one recorded as 042, but
  // not the text "42". A pattern must match the whole value, whether it is text or not.
  bool matches(const SpanField& v) const {
    switch (kind) {
      case Kind::exists: return true;
      case Kind::boolean: return !v.text && v.value == (b ? "true" : "false");
      case Kind::unsigned_int: {
        std::uint64_t x;
        auto [p, ec] = std::from_chars(v.value.data(), v.value.data() + v.value.size(), x);
        return !v.text && ec == std::errc() && p == v.value.data() + v.value.size() && x == u;
      }
      case Kind::signed_int: {
        std::int64_t x;
        auto [p, ec] = std::from_chars(v.value.data(), v.value.data() + v.value.size(), x);
        return !v.text && ec == std::errc() && p == v.value.data() + v.value.size() && x == i;
      }
      // strtod needs a terminated string, hence the copy. The whole value must parse, and the
      // result must be exactly equal.
      case Kind::floating: {
        if (v.text) return false;
        char* end = nullptr;
        std::string copy = v.value;
        double x = std::strtod(copy.c_str(), &end);
        return end == copy.c_str() + copy.size() && x == f;
      }
      case Kind::pattern: return RE2::FullMatch(v.value, *re);
    }
    return false;
  }
};

// The value's kind comes from the first parse that consumes the whole value: "true" or "false",
// then unsigned, then signed, then floating point, and otherwise a regular expression. So "7" is
// unsigned, "-7" is signed, "1.5" is floating point and "a.*" is a pattern. An empty value or an
// invalid pattern refuses the directive.
std::optional<FieldMatch> parse_field_match(std::string_view s) {
  FieldMatch m;
  m.source = std::string(s);
  auto eq = s.find('=');
  std::string_view name = s.substr(0, eq);
  // A name must start with a word character and may then also contain dots, as in "http.status".
  if (name.empty() || !is_word(name[0])) return std::nullopt;
  for (char c : name)
    if (!is_word(c) && c != '.') return std::nullopt;
  m.name = std::string(name);
  if (eq == std::string_view::npos) return m;
  std::string value(s.substr(eq + 1));
  if (value.empty()) return std::nullopt;
  const char* first = value.data();
  const char* last = value.data() + value.size();
  if (value == "true" || value == "false") {
    m.kind = FieldMatch::Kind::boolean;
    m.b = value == "true";
  } else if (auto [p, ec] = std::from_chars(first, last, m.u); ec == std::errc() && p == last) {
    m.kind = FieldMatch::Kind::unsigned_int;
  } else if (auto [p2, ec2] = std::from_chars(first, last, m.i); ec2 == std::errc() && p2 == last) {
    m.kind = FieldMatch::Kind::signed_int;
  } else if (auto [p3, ec3] = std::from_chars(first, last, m.f); ec3 == std::errc() && p3 == last) {
    m.kind = FieldMatch::Kind::floating;
  } else {
    RE2::Options opts;
    opts.set_log_errors(false);
    // The compiled pattern is held through a shared pointer, so copies of a FieldMatch, and of a
    // Filter, reuse it.
    auto re = std::make_shared<const re2::RE2>(value, opts);
    if (!re->ok()) return std::nullopt;
    m.kind = FieldMatch::Kind::pattern;
    m.re = std::move(re);
  }
  return m;
}

// One parsed directive. With no target it applies to every target; level is the most verbose level
// it enables.
struct Directive {
  std::optional<std::string> target;
  std::optional<std::string> span;
  std::vector<FieldMatch> fields;
  std::uint8_t level = 0;

  // Dynamic directives depend on the span an event is in. Name-only fields stay static, because
  // they are checked against the event's own field names.
  bool dynamic() const {
    if (span) return true;
    for (const auto& f : fields)
      if (f.kind != FieldMatch::Kind::exists) return true;
    return false;
  }
  // Two directives share a selector when target, span and the written field conditions, in order,
  // are equal; the level is ignored. "s{a=1,b}" and "s{b,a=1}" are different selectors.
  bool same_selector(const Directive& o) const {
    if (target != o.target || span != o.span || fields.size() != o.fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].source != o.fields[i].source) return false;
    return true;
  }
  bool wants_target(std::string_view t) const { return !target || target_matches(t, *target); }
};

// The ']' that closes the span part opening at `open`; inside the field list (braces) a
// ']' belongs to a value pattern.
std::size_t span_part_end(std::string_view s, std::size_t open) {
  // In "[s{re=a]b}]" the ']' inside the braces is skipped and the last ']' is returned. An
  // unclosed brace or bracket gives npos.
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == ']') return i;
    if (s[i] == '{') {
      auto close = s.find('}', i);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close;
    }
  }
  return std::string_view::npos;
}

// "[name{a=1, b}]" without the brackets.
bool parse_span_part(std::string_view s, Directive& d) {
  // The span name is whatever precedes '{'. It may be empty, which leaves the span unset so any
  // span matches. The field list must end exactly at the closing '}'.
  auto brace = s.find('{');
  std::string_view name = s.substr(0, brace);
  if (name.find('}') != std::string_view::npos) return false;
  if (!name.empty()) d.span = std::string(name);
  if (brace == std::string_view::npos) return true;
  std::string_view rest = s.substr(brace + 1);
  auto close = rest.find('}');
  if (close == std::string_view::npos || close + 1 != rest.size()) return false;
  std::string_view list = rest.substr(0, close);
  // Items are split at commas, with one optional space or tab after each comma. An empty item, as
  // in "a,,b" or after a trailing comma, refuses the whole part.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    auto m = parse_field_match(item);
    if (!m) return false;
    d.fields.push_back(std::move(*m));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    if (!list.empty() && (list[0] == ' ' || list[0] == '\t')) list.remove_prefix(1);
    if (list.empty()) return false;
  }
  return true;
}

// Accepts a bare level, or a target and/or a span part in either order, optionally followed by
// "=level". "tandemquill::db[req{user=7}]=debug" gives target "tandemquill::db", span "req", one
// unsigned field user=7, and level debug.
std::optional<Directive> parse_directive(std::string_view s) {
  Directive d;
  if (auto level = parse_level(s)) {
    d.level = *level;
    return d;
  }
  std::size_t pos = 0;
  bool have_target = false, have_span = false;
  while (pos < s.size() && s[pos] != '=') {
    // Only one span part and one target are allowed; a second of either refuses the directive.
    if (s[pos] == '[') {
      if (have_span) return std::nullopt;
      auto close = span_part_end(s, pos);
      if (close == std::string_view::npos) return std::nullopt;
      if (!parse_span_part(s.substr(pos + 1, close - pos - 1), d)) return std::nullopt;
      have_span = true;
      pos = close + 1;
    } else {
      if (have_target) return std::nullopt;
      std::size_t start = pos;
      while (pos < s.size() && (is_word(s[pos]) || s[pos] == ':' || s[pos] == '-')) ++pos;
      // A character that can neither start a span part nor belong to a target, such as '.',
      // refuses the directive.
      if (pos == start) return std::nullopt;
      std::string_view t = s.substr(start, pos - start);
      // A target spelled like a level stands for every target.
      if (!parse_level(t)) d.target = std::string(t);
      have_target = true;
    }
  }
  // A directive needs a target or a span, so "=info" alone is refused.
  if (!have_target && !have_span) return std::nullopt;
  d.level = 0;  // a selector without a level enables everything it selects
  // An empty level after '=', as in "tandemquill=", keeps level 0, the same as having no '=' at
  // all.
  if (pos < s.size()) {
    std::string_view level = s.substr(pos + 1);
    if (!level.empty()) {
      auto l = parse_level(level);
      if (!l) return std::nullopt;
      d.level = *l;
    }
  }
  return d;
}

// Splits at commas outside span parts, so span field lists may hold commas.
std::vector<std::string_view> split_directives(std::string_view text) {
  // Empty pieces are dropped, so "a,,b" gives two directives.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    } else if (text[i] == '[') {
      auto close = span_part_end(text, i);
      if (close == std::string_view::npos) {
        out.push_back(text.substr(start));  // unterminated: refused by the directive parser
        return out;
      }
      i = close;
    }
  }
  return out;
}

// More specific first: longer target, then a span, then more fields.
bool more_specific(const Directive& a, const Directive& b) {
  // A directive without a target ranks below any with one. Equal target lengths fall back to
  // having a span, then to the field count, and stable_sort keeps input order among full ties.
  auto tl = [](const Directive& d) { return d.target ? static_cast<long>(d.target->size()) : -1L; };
  if (tl(a) != tl(b)) return tl(a) > tl(b);
  if (a.span.has_value() != b.span.has_value()) return a.span.has_value();
  return a.fields.size() > b.fields.size();
}

// Only names are compared, so a static directive's field condition holds whenever the event has a
// field of that name, whatever its value.
bool has_field(std::span<const Field> fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return true;
  return false;
}

}  // namespace

// Directives split by kind, plus bounds computed at parse time so most events are rejected before
// any list is walked.
struct Filter::Impl {
  std::vector<Directive> statics;   // most specific first
  std::vector<Directive> dynamics;  // most specific first
  std::uint8_t max_level = kOff;    // most verbose level any directive enables
  // The most verbose level any dynamic directive enables. An event less verbose than this cannot
  // be enabled by a dynamic directive, so enables skips the span walk for it.
  std::uint8_t dynamic_max = kOff;
  bool field_statics = false;
};

Filter::Filter() : impl_(std::make_unique<Impl>()) {}
// Copies duplicate Impl, so a copy is independent of its source; compiled patterns are the only
// state the two share.
Filter::Filter(const Filter& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
Filter::Filter(Filter&& o) noexcept = default;
Filter& Filter::operator=(const Filter& o) {
  if (this != &o) impl_ = std::make_unique<Impl>(*o.impl_);
  return *this;
}
Filter& Filter::operator=(Filter&& o) noexcept = default;
Filter::~Filter() = default;

// One refused directive refuses the whole text. A repeated selector replaces the earlier directive
// in its original place: "tandemquill=info,tandemquill=debug" leaves one directive at debug.
std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> all;
  for (auto part : split_directives(text)) {
    auto d = parse_directive(part);
    if (!d) return std::nullopt;
    // A later directive for the same selector replaces the earlier one.
    auto same = std::find_if(all.begin(), all.end(), [&](const Directive& x) { return x.same_selector(*d); });
    if (same != all.end())
      *same = std::move(*d);
    else
      all.push_back(std::move(*d));
  }
  std::stable_sort(all.begin(), all.end(), more_specific);
  Filter f;
  for (auto& d : all) {
    // Off directives are left out of max_level so they never lower it. A filter made only of off
    // directives keeps max_level at kOff and enables nothing.
    if (d.level != kOff) f.impl_->max_level = std::min(f.impl_->max_level, d.level);
    if (d.dynamic()) {
      f.impl_->dynamic_max = std::min(f.impl_->dynamic_max, d.level);
      f.impl_->dynamics.push_back(std::move(d));
    } else {
      if (!d.fields.empty()) f.impl_->field_statics = true;
      f.impl_->statics.push_back(std::move(d));
    }
  }
  return f;
}

// Decides without fields or span. It may accept an event that enables later refuses, but it never
// refuses one that enables would accept. Statics are walked most specific first. The first
// matching one without fields decides. One with fields accepts only when its level allows;
// otherwise it leaves the decision to the next.
bool Filter::may_enable(std::string_view target, Level level) const noexcept {
  auto l = static_cast<std::uint8_t>(level);
  // With "tandemquill=info", max_level is info (2), so debug (1) is rejected here at once.
  if (l < impl_->max_level) return false;
  if (l >= impl_->dynamic_max) return true;
  for (const auto& d : impl_->statics) {
    if (!d.wants_target(target)) continue;
    if (!d.fields.empty()) {
      // Depends on the event's fields: possibly enabled, or decided by a later directive.
      if (l >= d.level) return true;
      continue;
    }
    return l >= d.level;
  }
  return false;
}

// Dynamic directives are tried first, against each span from the innermost outwards. A span with
// its own target is matched by that target, and otherwise by the event's. A directive hits when
// its level allows, its span name (if it has one) equals the span's, and every field condition
// finds a same-named span value that matches. Failing that, the first static directive whose
// target matches and whose field names all appear among the event's fields decides by level.
bool Filter::enables(std::string_view target, Level level, std::span<const Field> fields,
                     const Span* span) const noexcept {
  auto l = static_cast<std::uint8_t>(level);
  if (l < impl_->max_level) return false;
  if (l >= impl_->dynamic_max) {
    for (const Span* s = span; s; s = s->parent) {
      std::string_view span_target = s->target.empty() ? target : std::string_view(s->target);
      for (const auto& d : impl_->dynamics) {
        if (l < d.level || (d.span && *d.span != s->name) || !d.wants_target(span_target)) continue;
        bool all = true;
        for (const auto& m : d.fields) {
          auto v = std::find_if(s->values.begin(), s->values.end(), [&](const SpanField& x) { return x.name == m.name; });
          // A span without a value of that name fails the directive, even for an exists-only
          // condition.
          if (v == s->values.end() || !m.matches(*v)) {
            all = false;
            break;
          }
        }
        if (all) return true;
      }
    }
  }
  for (const auto& d : impl_->statics) {
    if (!d.wants_target(target)) continue;
    bool cares = true;
    for (const auto& m : d.fields)
      if (!has_field(fields, m.name)) {
        cares = false;
        break;
      }
    if (cares) return l >= d.level;
  }
  return false;
}

// nullopt means the filter enables nothing.
std::optional<Level> Filter::max_level() const noexcept {
  if (impl_->max_level == kOff) return std::nullopt;
  return static_cast<Level>(impl_->max_level);
}

// Counts directives after duplicate selectors have been merged, so "a=info,a=debug" counts one.
std::size_t Filter::directive_count() const noexcept { return impl_->statics.size() + impl_->dynamics.size(); }

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "";
}

namespace {

// Text values are written quoted, with quotes, backslashes and control characters escaped,
// so a value can never break the one-line-per-event layout.
void append_quoted(fmt::memory_buffer& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"': out.append(std::string_view("\\\"")); break;
      case '\\': out.append(std::string_view("\\\\")); break;
      case '\n': out.append(std::string_view("\\n")); break;
      case '\r': out.append(std::string_view("\\r")); break;
      case '\t': out.append(std::string_view("\\t")); break;
      case '\0': out.append(std::string_view("\\0")); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// With colour off, the style and the reset are dropped and only the text is appended.
void append_styled(fmt::memory_buffer& out, bool colour, std::string_view style, std::string_view text) {
  if (colour) out.append(style);
  out.append(text);
  if (colour) out.append(kReset);
}

// name=value pairs separated by single spaces; `first` is false when something precedes.
void append_field_list(fmt::memory_buffer& out, std::span<const Field> fields, bool colour, bool first) {
  // Text values are quoted; other values are written as they are.
  for (const auto& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    append_styled(out, colour, kItalic, f.name);
    append_styled(out, colour, kDim, "=");
    if (f.text)
      append_quoted(out, f.value);
    else
      out.append(std::string_view(f.value));
  }
}

// Negative times are floored: -1 microsecond becomes second -1 with fraction 999999, so the
// fraction always lies between 0 and 999999.
void append_timestamp(fmt::memory_buffer& out, std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto secs = us / 1000000;
  auto frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  // Events come in bursts within one second: format the date and time once per second.
  thread_local std::int64_t cached_secs = INT64_MIN;
  thread_local char cached[20];
  thread_local bool cached_ok = false;
  if (secs != cached_secs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // Years outside 0 to 9999 do not fit the 19-character layout and print as "<unknown time>".
    // The cache is thread-local, so it needs no lock.
    cached_ok = gmtime_r(&tt, &tm) && tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999;
    if (cached_ok)
      fmt::format_to_n(cached, sizeof cached, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_secs = secs;
  }
  if (!cached_ok) {
    out.append(std::string_view("<unknown time>"));
    return;
  }
  // Only the 19 formatted characters are used, because the cached buffer is not treated as
  // terminated text.
  out.append(std::string_view(cached, 19));
  fmt::format_to(std::back_inserter(out), ".{:06}Z", frac);
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

// The fields are rendered once, without colour, when the span is created, and every line inside
// the span reuses them. values keeps each name, value and text flag for dynamic directive
// matching.
Span::Span(std::string n, std::initializer_list<Field> f, const Span* p) : name(std::move(n)), parent(p) {
  fmt::memory_buffer buf;
  append_field_list(buf, {f.begin(), f.size()}, false, true);
  fields.assign(buf.data(), buf.size());
  values.reserve(f.size());
  for (const auto& x : f) values.push_back({std::string(x.name), x.value, x.text});
}

// Layout: the timestamp; the level right-aligned in five columns (" INFO"); the span chain,
// outermost first, as "name{fields}:"; then "target: message fields" and a newline.
std::string format_line(const Event& e, bool colour) {
  fmt::memory_buffer out;
  if (colour) out.append(kDim);
  append_timestamp(out, e.time);
  if (colour) out.append(kReset);
  out.push_back(' ');
  auto name = level_name(e.level);
  if (colour) out.append(level_colour(e.level));
  for (std::size_t i = name.size(); i < 5; ++i) out.push_back(' ');
  out.append(name);
  if (colour) out.append(kReset);
  out.push_back(' ');

  // At most 64 spans are shown, the innermost ones. Deeper ancestors are left out with no marker.
  const Span* chain[64];
  std::size_t depth = 0;
  for (const Span* s = e.span; s && depth < std::size(chain); s = s->parent) chain[depth++] = s;
  for (std::size_t i = depth; i-- > 0;) {
    append_styled(out, colour, kBold, chain[i]->name);
    if (!chain[i]->fields.empty()) {
      append_styled(out, colour, kBold, "{");
      out.append(std::string_view(chain[i]->fields));
      append_styled(out, colour, kBold, "}");
    }
    append_styled(out, colour, kDim, ":");
  }
  if (depth) out.push_back(' ');

  append_styled(out, colour, kDim, e.target);
  append_styled(out, colour, kDim, ":");
  out.push_back(' ');
  out.append(e.message);
  // A space goes before the first field only when a message precedes it: message "hi" with a=1
  // gives "hi a=1", and an empty message gives "a=1".
  append_field_list(out, e.fields, colour, e.message.empty());
  out.push_back('\n');
  return {out.data(), out.size()};
}

namespace {

class StderrSink final : public Sink {
 public:
  explicit StderrSink(bool colour) : colour_(colour), out_(std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
    // The "%v" pattern makes spdlog print only the payload, so the pre-formatted line passes
    // through unchanged. The info level passed below only carries the line.
    out_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, ""));
  }
  void write(const Event& e) noexcept override {
    try {
      std::string line = format_line(e, colour_);
      out_->log(spdlog::details::log_msg(spdlog::string_view_t(), spdlog::level::info,
                                         spdlog::string_view_t(line.data(), line.size())));
    } catch (...) {
      // Logging never takes the caller down.
    }
  }

 private:
  bool colour_;
  std::shared_ptr<spdlog::sinks::sink> out_;
};

// A filter and its sinks, published together so a reader always sees a filter with its own sink
// list.
struct Dispatch {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

std::uint8_t filter_floor(const Filter& f) {
  auto m = f.max_level();
  return m ? static_cast<std::uint8_t>(*m) : kOff;
}

Dispatch* make_default() {
  // Parsing this constant text cannot be refused, so the result is dereferenced directly. The
  // default enables info and above for the tandemquill and tql targets and writes uncoloured to
  // stderr.
  return new Dispatch{*Filter::parse("tandemquill=info,tql=info"), {std::make_shared<StderrSink>(false)}};
}

// The current set-up. Replaced set-ups are kept alive: a thread may still be writing
// through one, and there are only ever a handful.
std::atomic<const Dispatch*> g_dispatch{nullptr};
// A cheap lower bound checked before the dispatch is loaded. It starts at info to match the
// default filter.
std::atomic<std::uint8_t> g_floor{static_cast<std::uint8_t>(Level::info)};
std::mutex g_install_mutex;

// Double-checked creation: the lock is taken only while nothing has been published, and the second
// load stops two threads from each creating a default.
const Dispatch* current() noexcept {
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  if (d) return d;
  std::lock_guard lock(g_install_mutex);
  d = g_dispatch.load(std::memory_order_acquire);
  if (!d) {
    d = make_default();
    g_dispatch.store(d, std::memory_order_release);
  }
  return d;
}

// Every other spdlog level, including critical, maps to error.
Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;
  }
}

// Records that libraries write through spdlog's default logger join our events, with the
// logger's name as the target.
class SpdlogBridge final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // A record from an unnamed logger gets the target "log".
    if (target.empty()) target = "log";
    auto level = from_spdlog(msg.level);
    if (enabled(target, level)) emit(target, level, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

void route_spdlog(const Filter& f) {
  // One bridge instance is shared by every install; only the default logger pointing at it is
  // replaced.
  static auto bridge = std::make_shared<SpdlogBridge>();
  auto logger = std::make_shared<spdlog::logger>("", bridge);
  auto m = f.max_level();
  // The filter's most verbose level becomes spdlog's level, relying on spdlog numbering trace to
  // error as 0 to 4, the same as Level. A filter that enables nothing turns the logger off.
  logger->set_level(m ? static_cast<spdlog::level::level_enum>(static_cast<int>(*m)) : spdlog::level::off);
  spdlog::set_default_logger(std::move(logger));
}

// All installs are serialised by g_install_mutex. Each one reroutes spdlog, swaps in the new
// dispatch, and then updates the floor from the new filter.
void publish(Dispatch* d, bool bridge) {
  static auto* retired = new std::vector<const Dispatch*>;
  std::lock_guard lock(g_install_mutex);
  if (bridge) route_spdlog(d->filter);
  if (auto* old = g_dispatch.exchange(d, std::memory_order_acq_rel)) retired->push_back(old);
  g_floor.store(filter_floor(d->filter), std::memory_order_release);
}

}  // namespace

std::shared_ptr<Sink> stderr_sink(bool colour) { return std::make_shared<StderrSink>(colour); }

void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  publish(new Dispatch{std::move(filter), std::move(sinks)}, true);
}

// An empty Dispatch has a default Filter, which enables nothing, and no sinks.
void install_nothing() { publish(new Dispatch{}, true); }

void install_default() { publish(make_default(), true); }

// A coarse check for callers deciding whether to build an event at all; emit repeats the exact
// check.
bool enabled(std::string_view target, Level level) noexcept {
  if (static_cast<std::uint8_t>(level) < g_floor.load(std::memory_order_relaxed)) return false;
  return current()->filter.may_enable(target, level);
}

void emit(std::string_view target, Level level, std::string_view message, std::span<const Field> fields,
          const Span* span) {
  const Dispatch* d = current();
  // Nothing is built when there are no sinks. Otherwise the exact check, with fields and span,
  // decides.
  if (d->sinks.empty() || !d->filter.enables(target, level, fields, span)) return;
  Event e{target, level, message, fields, span, std::chrono::system_clock::now()};
  // Sinks are called in installation order on the calling thread, with the time taken once per
  // event.
  for (const auto& s : d->sinks) s->write(e);
}

}  // namespace tandemquill::log
