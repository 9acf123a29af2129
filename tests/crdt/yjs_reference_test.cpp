// The reference runner itself: it must answer, keep documents apart and report failures as errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "crdt/yjs_reference.hpp"

namespace crdt_test {
namespace {

TEST(YjsReference, Base64RoundTrip) {
  // Sizes 0 to 69 cover every remainder mod 3, so both padded tails and the empty input are
  // exercised. i*37+n wraps to a byte, so contents change with both position and size.
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i * 37 + n));
    EXPECT_EQ(base64_decode(base64_encode(b)), b) << n;
  }
  // A fixed vector checks the encoder against standard base64 output, not only against its own
  // decoder.
  EXPECT_EQ(base64_encode(Bytes{0xff, 0x00, 0x7f}), "/wB/");
}

TEST(YjsReference, EmptyDocumentAndEdits) {
  auto& yjs = YjsReference::get();
  RefDoc a(7);
  EXPECT_EQ(yjs.state_vector(a), (Bytes{0x00}));
  EXPECT_EQ(yjs.encode_state(a), (Bytes{0x00, 0x00}));

  // The second transaction deletes a key that does not exist, so it changes nothing and yields
  // nullopt.
  auto updates = yjs.edit(a, json::parse(R"([
    [{"op":"map_set","target":{"root":"m","kind":"map"},"key":"k","value":{"$map":{"x":1}}}],
    [{"op":"map_delete","target":{"root":"m","kind":"map"},"key":"absent"}],
    [{"op":"text_insert","target":{"root":"t","kind":"text"},"index":0,"text":"h😀"}]
  ])"));
  ASSERT_EQ(updates.size(), 3u);
  ASSERT_TRUE(updates[0] && updates[2]);
  EXPECT_FALSE(updates[1]);

  RefDoc b;
  // The updates are applied in the reverse of the order they were made.
  yjs.apply_all(b, {*updates[2], *updates[0]});
  auto s = yjs.summary(b, {{"m", "map"}, {"t", "text"}});
  EXPECT_EQ(s.content, json::parse(R"({"m":{"$map":{"k":{"$map":{"x":1}}}},"t":{"$text":[{"insert":"h😀"}]}})"));
  EXPECT_EQ(yjs.decode_sv(s.state_vector), json::parse("[[7,5]]"));  // map item, its child, 3 UTF-16 units
  EXPECT_EQ(s.delete_set, json::array());
  // Equal full-state encodings mean b now matches a exactly.
  EXPECT_EQ(yjs.encode_state(b), yjs.encode_state(a));
}

TEST(YjsReference, FailuresAreErrors) {
  auto& yjs = YjsReference::get();
  // An unknown cmd and a one-byte update that the runner rejects must both arrive as
  // YjsReferenceError.
  EXPECT_THROW(yjs.call({{"cmd", "nonsense"}}), YjsReferenceError);
  RefDoc d;
  EXPECT_THROW(yjs.apply(d, Bytes{0x05}), YjsReferenceError);
  // Still answering after an error.
  EXPECT_EQ(yjs.state_vector(d), (Bytes{0x00}));
}

TEST(YjsReference, SessionsAreSeededAndConverge) {
  auto& yjs = YjsReference::get();
  // The same seed used twice must give byte-identical final states, so sessions are reproducible.
  auto s1 = yjs.session({.seed = 42, .clients = 3, .steps = 30});
  auto s2 = yjs.session({.seed = 42, .clients = 3, .steps = 30});
  ASSERT_FALSE(s1.updates.empty());
  EXPECT_EQ(s1.state, s2.state);
  RefDoc d;
  std::vector<Bytes> reversed;
  // Replaying every update in reverse emitted order must still reach the session's content, state
  // vector and delete set.
  for (auto it = s1.updates.rbegin(); it != s1.updates.rend(); ++it) reversed.push_back(it->update);
  yjs.apply_all(d, reversed);
  auto s = yjs.summary(d, s1.roots);
  EXPECT_EQ(s.content, s1.summary.content);
  EXPECT_EQ(s.state_vector, s1.summary.state_vector);
  EXPECT_EQ(s.delete_set, s1.summary.delete_set);
}

// Reads a whole file as raw bytes so the comparisons are exact.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The checked-in fixtures and fuzz seeds are exactly what the generator makes with the pinned
// yjs: nobody edited them by hand, and a yjs upgrade that changes them shows up here.
TEST(YjsReference, CheckedInFixturesAreFresh) {
  namespace fs = std::filesystem;
  YjsReference::get();  // clear failure if node_modules is missing
  const fs::path src = TQ_SOURCE_DIR;
  // The pid in the directory name keeps concurrent runs of this binary apart; leftovers from an
  // earlier run are removed first.
  const fs::path out = fs::path(::testing::TempDir()) / ("fixtures-" + std::to_string(::getpid()));
  fs::remove_all(out);
  // The generator writes under TQ_FIXTURES_OUT and its stdout is dropped; system() returns 0 only
  // if the shell command exited with 0.
  const std::string cmd = "TQ_FIXTURES_OUT='" + out.string() + "' node '" +
                          (src / "tests/node/make_fixtures.mjs").string() + "' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::pair<fs::path, fs::path> dirs[] = {{out / "fixtures", src / "tests/crdt/fixtures"},
                                                 {out / "seeds", src / "fuzz/corpus/crdt_decode"}};
  for (const auto& [made, checked_in] : dirs) {
    std::size_t made_count = 0;
    for (const auto& e : fs::directory_iterator(made)) {
      ++made_count;
      const auto name = e.path().filename();
      EXPECT_TRUE(fs::exists(checked_in / name)) << name << " is not checked in; run node tests/node/make_fixtures.mjs";
      EXPECT_EQ(slurp(e.path()), slurp(checked_in / name)) << name << " differs; run node tests/node/make_fixtures.mjs";
    }
    // Counting the checked-in directory catches files the generator no longer makes, which the
    // per-file loop cannot see.
    EXPECT_EQ(made_count, static_cast<std::size_t>(std::distance(fs::directory_iterator(checked_in), {})))
        << checked_in << " holds files the generator no longer makes";
  }
  fs::remove_all(out);
}

}  // namespace
}  // namespace crdt_test
