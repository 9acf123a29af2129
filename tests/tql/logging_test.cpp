/*
 * Checks the log capture used by console mode. LogFieldVisitor flattens a message and its fields
 * into one string. LogBuffer bounds and shares its entries. install_console_logging keeps events
 * according to TANDEMQUILL_LOG. The Capture fixture reinstalls the default logger after each test
 * so the next one starts from it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tandemquill/log.hpp"
#include "tql/logging.hpp"

namespace tql {
namespace log = tandemquill::log;
namespace {

// Saves the variable at construction and restores or removes it on destruction, so a test may set
// or unset it freely.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
  void unset() { ::unsetenv(name_); }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Capture : public ::testing::Test {
 protected:
  void TearDown() override { log::install_default(); }
  EnvGuard env_{"TANDEMQUILL_LOG"};
};

}  // namespace

TEST(LogFieldVisitor, CaptureTextRules) {
  struct Case {
    std::string message;
    std::vector<log::Field> fields;
    std::string expected;
  };
  // Each field is appended as key=value plus a trailing space. The message is followed by a space
  // only when fields come after it.
  const std::vector<Case> cases = {
      {"only a message", {}, "only a message"},
      {"m", {{"a", 1}, {"b", "x"}}, "m a=1 b=x "},
      {"", {{"a", 1}}, "a=1 "},
      {"", {}, ""},
      // Texts are verbatim: no quotes, no escapes; booleans and errors plain.
      {"m", {{"t", "say \"hi\""}, {"ok", false}, {"e", std::runtime_error("disk full")}},
       "m t=say \"hi\" ok=false e=disk full "},
      // A field named "message" joins the message.
      {"", {{"message", "from field"}, {"a", 2}}, "from field a=2 "},
  };
  for (const auto& c : cases) {
    LogFieldVisitor v;
    v.record_message(c.message);
    for (const auto& f : c.fields) v.record(f);
    EXPECT_EQ(std::move(v).finish(), c.expected) << c.message;
  }
}

TEST(LogBuffer, KeepsTheNewestTenThousandInArrivalOrder) {
  LogBuffer buf;
  LogBuffer shared = buf;  // copies reach the same buffer
  const LogEntry* first_slot = nullptr;
  // Pushing 10001 entries into a buffer of 10000 drops only the oldest, "0", and leaves "1"
  // through "10000". The newest entry lands in the slot the first one used.
  for (int i = 0; i < 10001; ++i) {
    buf.push(LogEntry{{}, 0, log::Level::info, "t", std::to_string(i)});
    if (i == 0) first_slot = &buf.lock()[0];
  }
  auto view = shared.lock();
  ASSERT_EQ(view.size(), LogBuffer::kCapacity);
  EXPECT_EQ(view[0].message, "1");
  EXPECT_EQ(view[9999].message, "10000");
  for (std::size_t i = 1; i < view.size(); ++i) ASSERT_EQ(std::stoi(view[i].message), std::stoi(view[i - 1].message) + 1);
  // Never reallocated: the storage the first entry went into is still the buffer's.
  EXPECT_EQ(&view[9999], first_slot);
}

// With no filter, only tandemquill targets at info or above are kept, so the debug event and the
// tql event are dropped. Fields are rendered into the message text.
TEST_F(Capture, ConsoleCapturesServerEventsOnlyByDefault) {
  env_.unset();
  LogBuffer buf;
  install_console_logging(buf);
  log::info("tandemquill::config", "loaded", {{"keys", 3}});
  log::debug("tandemquill::config", "dropped");
  log::info("tql::doc_subscribe", "dropped");
  log::warn("tandemquill", "kept");
  auto entries = buf.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].target, "tandemquill::config");
  EXPECT_EQ(entries[0].message, "loaded keys=3 ");
  EXPECT_EQ(entries[0].level, log::Level::info);
  EXPECT_EQ(entries[1].level, log::Level::warn);
  EXPECT_EQ(entries[1].message, "kept");
  EXPECT_GT(entries[1].time, std::chrono::system_clock::now() - std::chrono::minutes(1));
}

TEST_F(Capture, EnvironmentFilterIsAllOrNothing) {
  struct Case {
    std::optional<std::string> value;
    const char* target;
    log::Level level;
    bool captured;
  };
  // Each case installs a fresh buffer under the current value and logs one event. The default
  // keeps tandemquill at info but not tql, while tql=debug alone drops even tandemquill errors,
  // since only listed targets pass.
  const Case cases[] = {
      {std::nullopt, "tandemquill", log::Level::info, true},
      {std::nullopt, "tql", log::Level::info, false},
      {"tql=debug", "tql::update", log::Level::debug, true},
      {"tql=debug", "tandemquill", log::Level::error, false},
      {"", "tandemquill", log::Level::error, false},  // empty: nothing at all
      {"tql=debug,tandemquill=loud", "tql", log::Level::debug, false},  // one bad: the default
      {"tql=debug,tandemquill=loud", "tandemquill", log::Level::info, true},
      {"tql=debug\xff", "tandemquill", log::Level::info, true},  // not UTF-8: the default
  };
  for (const auto& c : cases) {
    if (c.value)
      env_.set(*c.value);
    else
      env_.unset();
    LogBuffer buf;
    install_console_logging(buf);
    log::event(c.level, c.target, "e");
    EXPECT_EQ(buf.size(), c.captured ? 1u : 0u) << (c.value ? *c.value : "(unset)") << " " << c.target;
  }
}

// 8 threads × 1000 events = 8000, which is below the 10000 capacity, so every push should be kept.
TEST_F(Capture, ManyThreadsLoseNothingBelowCapacity) {
  env_.unset();
  LogBuffer buf;
  install_console_logging(buf);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) log::info("tandemquill::x", "e", {{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(buf.size(), 8000u);
}

}  // namespace tql
