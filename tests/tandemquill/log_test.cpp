/*
 * Tests the log filter's parsing and matching, the line format, and dispatch to installed sinks.
 * Filter tests parse directive text through `parsed`, which records a parse failure as a test
 * failure. They then ask `may_enable`, which sees only the target and level, or `enables`, which
 * also sees the event's fields and the current span. Format tests build events at a fixed time
 * with `make_event` and compare `format_line` output byte for byte. Tests that call `install` use
 * the `Installed` fixture, whose `TearDown` puts the default setup back.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tandemquill/log.hpp"

namespace tandemquill::log {
// Relies on the default installation still being in place. The `tandemquillx` case shows that the
// default directive does not cover a target that only starts with the same letters.
TEST(LogFilter, DefaultDirectivesEnableServerAndClientAtInfo) {
  EXPECT_TRUE(enabled("tandemquill::config", Level::info));
  EXPECT_FALSE(enabled("tandemquill::config", Level::debug));
  EXPECT_TRUE(enabled("tql", Level::warn));
  EXPECT_FALSE(enabled("tandemquillx", Level::error));
}

namespace {

// One row of the table: the filter text, the event's target and level, and the answer both queries
// must give.
struct Case {
  const char* filter;
  const char* target;
  Level level;
  bool expected;
};

// On a parse failure the text is reported and a default-constructed `Filter` is returned, so the
// remaining cases still run.
Filter parsed(const char* text) {
  auto f = Filter::parse(text);
  EXPECT_TRUE(f.has_value()) << text;
  return f ? *f : Filter();
}

}  // namespace

TEST(LogFilter, MostSpecificDirectiveDecides) {
  // The digit rows show the numeric scale: 0 turns a target off, 1 passes error but not warn, 3
  // passes info but not debug, and 5 passes trace.
  const Case cases[] = {
      // Module boundaries: a directive covers its target and everything below "::".
      {"tandemquill=info", "tandemquill", Level::info, true},
      {"tandemquill=info", "tandemquill::db::pool", Level::info, true},
      {"tandemquill=info", "tandemquillx", Level::error, false},
      {"tandemquill=info", "tandemquil", Level::error, false},
      {"tandemquill=info", "tql", Level::error, false},
      // The longer target wins, in both directions.
      {"tandemquill=info,tandemquill::db=trace", "tandemquill::db", Level::trace, true},
      {"tandemquill=info,tandemquill::db=trace", "tandemquill::dbx", Level::debug, false},
      {"tandemquill=trace,tandemquill::db=warn", "tandemquill::db::pool", Level::info, false},
      {"tandemquill::db=warn,tandemquill=trace", "tandemquill::db::pool", Level::info, false},
      // A bare level covers every target without a more specific directive.
      {"warn", "anything", Level::warn, true},
      {"warn", "anything", Level::info, false},
      {"warn,tql=debug", "tql::update", Level::debug, true},
      {"debug,tql=error", "tql::update", Level::warn, false},
      // A target without a level enables all of it; off and the digits.
      {"tql", "tql", Level::trace, true},
      {"tql=", "tql", Level::trace, true},
      {"tql=off", "tql", Level::error, false},
      {"tql=OFF,tandemquill=INFO", "tandemquill", Level::info, true},
      {"tql=0", "tql", Level::error, false},
      {"tql=1", "tql", Level::error, true},
      {"tql=1", "tql", Level::warn, false},
      {"tql=5", "tql", Level::trace, true},
      {"3", "x", Level::info, true},
      {"3", "x", Level::debug, false},
      // A later directive for the same target replaces the earlier one.
      {"tql=trace,tql=error", "tql", Level::warn, false},
      // Empty items between commas are skipped.
      {"tql=info,,", "tql", Level::info, true},
      // Targets may hold dashes.
      {"my-lib=debug", "my-lib::x", Level::debug, true},
  };
  // With no fields and no span, `enables` must agree with `may_enable` for every one of these
  // plain directives.
  for (const auto& c : cases) {
    Filter f = parsed(c.filter);
    EXPECT_EQ(f.may_enable(c.target, c.level), c.expected) << c.filter << " / " << c.target;
    EXPECT_EQ(f.enables(c.target, c.level, {}, nullptr), c.expected) << c.filter << " / " << c.target;
  }
}

// An empty text parses to zero directives. `max_level` is empty both then and when the only
// directive is off. Otherwise it is the most verbose level any directive allows, so warn plus
// debug gives debug.
TEST(LogFilter, EmptyTextEnablesNothing) {
  Filter f = parsed("");
  EXPECT_EQ(f.directive_count(), 0u);
  EXPECT_FALSE(f.may_enable("tandemquill", Level::error));
  EXPECT_FALSE(f.max_level().has_value());
  EXPECT_FALSE(parsed("tql=off").max_level().has_value());
  EXPECT_EQ(parsed("tql=warn,tandemquill=debug").max_level(), Level::debug);
}

// One bad item fails the whole text rather than being skipped. The rejected texts include spaces
// around items, a semicolon separator, unclosed or repeated brackets, a trailing comma inside
// braces, and text after the bracket.
TEST(LogFilter, AnyInvalidDirectiveRejectsTheWholeText) {
  for (const char* bad : {"tql=loud", "tandemquill=info,tql=loud", "tql=info=debug", "=info", "tql info",
                          " tql=info", "tql=info, tandemquill=info", "tql[span", "tql[sp{a=1]=info",
                          "tql[span]x[y]=info", "tql[a][b]=info", "tql[{=1}]", "tql[{a=(}]=info",
                          "tql[{a=1,}]=info", "tql[s{a}]junk=info", "t/q=info", "tql=info;tandemquill=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
  // Accepted forms show that a span or field list may stand without a target, that level names
  // ignore case, and that a field value may be a pattern.
  for (const char* good : {"tql[request]=debug", "[request]=debug", "tql[request{method=GET}]=trace",
                           "tql[request{method=GET, id=7}]=trace", "[{user}]=debug", "tql[{ok=true}]",
                           "tql[{path=/docs/.*}]=debug", "INFO", "Trace"}) {
    EXPECT_TRUE(Filter::parse(good).has_value()) << good;
  }
}

TEST(LogFilter, SpanDirectivesEnableEventsInsideMatchingSpans) {
  // Three directives: a plain floor, a span directive with no target that needs both name and
  // fields, and a span directive scoped to `tandemquill::sync`.
  Filter f = parsed("tandemquill=info,[request{method=GET, id=7}]=trace,tandemquill::sync[ws]=debug");
  Span get("request", {{"method", "GET"}, {"id", 7}});
  Span post("request", {{"method", "POST"}, {"id", 7}});
  Span inner("step", {}, &get);
  Span ws("ws");
  EXPECT_TRUE(f.enables("tandemquill::db", Level::trace, {}, &get));
  EXPECT_TRUE(f.enables("tandemquill::db", Level::trace, {}, &inner));  // enclosing span counts
  // The POST span fails the method match, so only the info floor applies, and it rejects trace.
  EXPECT_FALSE(f.enables("tandemquill::db", Level::trace, {}, &post));
  EXPECT_FALSE(f.enables("tandemquill::db", Level::trace, {}, nullptr));
  EXPECT_TRUE(f.enables("tandemquill::sync", Level::debug, {}, &ws));
  // The `ws` directive is scoped to `tandemquill::sync`, so for `tandemquill::db` inside the same
  // span the info floor decides.
  EXPECT_FALSE(f.enables("tandemquill::db", Level::debug, {}, &ws));
  // Without the span in hand the answer is "maybe", never a false "no".
  EXPECT_TRUE(f.may_enable("tandemquill::db", Level::trace));

  // A number in a span directive matches a number, not a text that reads the same.
  Filter n = parsed("[{id=7}]=debug");
  // The field holds the text "7" while the directive gives a bare number, so the two do not match.
  Span text_id("s", {{"id", "7"}});
  EXPECT_FALSE(n.enables("x", Level::debug, {}, &text_id));
  // Patterns match the whole value.
  Filter p = parsed("[{path=/docs/[a-z]+}]=debug");
  Span whole("s", {{"path", "/docs/abc"}}), part("s", {{"path", "/docs/abc/x"}});
  EXPECT_TRUE(p.enables("x", Level::debug, {}, &whole));
  // The extra "/x" leaves part of the value unmatched, so the pattern fails.
  EXPECT_FALSE(p.enables("x", Level::debug, {}, &part));
}

// A brace list naming only a field enables debug for any event carrying that field, whatever its
// value. Trace still exceeds that level, and plain info comes from the first directive.
TEST(LogFilter, FieldNameDirectivesSelectEventsCarryingTheField) {
  Filter f = parsed("tql=info,tql[{user}]=debug");
  std::vector<Field> with{{"user", "ann"}};
  EXPECT_TRUE(f.enables("tql", Level::debug, with, nullptr));
  EXPECT_FALSE(f.enables("tql", Level::debug, {}, nullptr));
  EXPECT_FALSE(f.enables("tql", Level::trace, with, nullptr));
  EXPECT_TRUE(f.enables("tql", Level::info, {}, nullptr));
}

namespace {
// Builds the event at a fixed timestamp so formatted lines can be compared exactly. The aggregate
// order is target, level, message, fields, span, time.
Event make_event(std::string_view target, Level level, std::string_view message, std::span<const Field> fields,
                 const Span* span = nullptr) {
  // 2024-02-29T23:59:58.000123Z
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709251198)) + std::chrono::microseconds(123);
  return {target, level, message, fields, span, t};
}
}  // namespace

// Layout: timestamp with microseconds and a trailing Z, then the level padded to five characters
// (so INFO and WARN gain a leading space), then the spans, then target and colon, then the
// message. Fields follow as name=value, with text quoted and numbers and booleans bare, and the
// line ends in a newline.
TEST(LogFormat, StandardErrorLine) {
  std::vector<Field> fields{{"a", 1}, {"b", "x"}, {"ok", true}};
  EXPECT_EQ(format_line(make_event("tandemquill::config", Level::info, "loaded", fields), false),
            "2024-02-29T23:59:58.000123Z  INFO tandemquill::config: loaded a=1 b=\"x\" ok=true\n");
  EXPECT_EQ(format_line(make_event("tql", Level::error, "boom", {}), false),
            "2024-02-29T23:59:58.000123Z ERROR tql: boom\n");
  // No message: the fields start right after the target.
  EXPECT_EQ(format_line(make_event("tql", Level::warn, "", fields), false),
            "2024-02-29T23:59:58.000123Z  WARN tql: a=1 b=\"x\" ok=true\n");
  // Spans from the outermost, joined by colons.
  Span outer("request", {{"id", 7}, {"path", "/x"}});
  Span inner("auth", {}, &outer);
  // Each span prints its name with its fields in braces, outermost first. The chain ends with a
  // colon before the target.
  EXPECT_EQ(format_line(make_event("tandemquill::sync", Level::debug, "step", {}, &inner), false),
            "2024-02-29T23:59:58.000123Z DEBUG request{id=7 path=\"/x\"}:auth: tandemquill::sync: step\n");
  // Text values cannot break the line.
  std::vector<Field> nasty{{"v", "a\"b\\c\nd\x1b"}};
  EXPECT_EQ(format_line(make_event("tql", Level::trace, "m", nasty), false),
            "2024-02-29T23:59:58.000123Z TRACE tql: m v=\"a\\\"b\\\\c\\nd\\u{1b}\"\n");
}

// Colour only wraps the padded level in an escape sequence and a reset; every other character
// matches the plain line.
TEST(LogFormat, ColoursOnlyWhenAsked) {
  std::vector<Field> fields{{"a", 1}};
  auto plain = format_line(make_event("tql", Level::warn, "m", fields), false);
  auto coloured = format_line(make_event("tql", Level::warn, "m", fields), true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  // Stripping the escapes gives the plain line back.
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
}

namespace {
// A sink that keeps each formatted line. The mutex serialises pushes into `lines`.
struct Recorder : Sink {
  std::mutex m;
  std::vector<std::string> lines;
  void write(const Event& e) noexcept override {
    std::lock_guard lock(m);
    // Drops the first 28 characters: the 27-character timestamp and the space after it. Expected
    // lines therefore start at the level.
    lines.push_back(format_line(e, false).substr(28));
  }
};

// Restores the default installation after each test, so a filter or sink installed here does not
// affect later tests in the binary.
class Installed : public ::testing::Test {
 protected:
  void TearDown() override { install_default(); }
};
}  // namespace

TEST_F(Installed, SinksReceiveOnlyEnabledEvents) {
  auto rec = std::make_shared<Recorder>();
  // `tql::noisy=error` is more specific than `tql=debug`, so it lowers the bar for that subtree
  // only.
  install(*Filter::parse("tql=debug,tql::noisy=error"), {rec});
  debug("tql::update", "checking", {{"channel", "stable"}});
  info("tql::noisy", "dropped");
  trace("tql", "dropped");
  error("tql::noisy", "kept");
  info("tandemquill", "dropped");
  // Two events pass: debug on `tql::update` and error on `tql::noisy`. Info on noisy, trace on
  // `tql`, and anything on `tandemquill` (which has no directive) are all filtered out. The sink
  // receives lines in call order.
  ASSERT_EQ(rec->lines.size(), 2u);
  EXPECT_EQ(rec->lines[0], "DEBUG tql::update: checking channel=\"stable\"\n");
  EXPECT_EQ(rec->lines[1], "ERROR tql::noisy: kept\n");
  EXPECT_FALSE(enabled("tql", Level::trace));
  EXPECT_TRUE(enabled("tql::x", Level::debug));

  // `install_nothing` leaves no directives, so even error is off. The recorder, still held through
  // `rec`, receives nothing more.
  install_nothing();
  EXPECT_FALSE(enabled("tql", Level::error));
  error("tql", "nowhere");
  EXPECT_EQ(rec->lines.size(), 2u);
}

TEST_F(Installed, SpanDirectivesReachTheSinks) {
  auto rec = std::make_shared<Recorder>();
  // Plain events need info, but a trace event passes when it is emitted inside a `job` span whose
  // id is the number 3.
  install(*Filter::parse("tql=info,[job{id=3}]=trace"), {rec});
  Span job3("job", {{"id", 3}}), job4("job", {{"id", 4}});
  trace("tql::worker", "in three", {}, &job3);
  trace("tql::worker", "in four", {}, &job4);
  ASSERT_EQ(rec->lines.size(), 1u);
  // The span prefix with its fields sits between the level and the target.
  EXPECT_EQ(rec->lines[0], "TRACE job{id=3}: tql::worker: in three\n");
}

}  // namespace tandemquill::log
