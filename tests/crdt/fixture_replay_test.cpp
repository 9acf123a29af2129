// Replays the yjs-made fixtures through our library and compares the encoded results.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "crdt/crdt.hpp"
#include "crdt/yjs_reference.hpp"
#include "crdt/canonical.hpp"

namespace {

using crdt_test::base64_decode;
using crdt_test::base64_encode;
using nlohmann::json;

// Reads one fixture by file name from the fixtures directory under the source tree.
json load(const std::string& name) {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/crdt/fixtures/" + name);
  return json::parse(in);
}

// Writes ranges in the order the set holds them, with no sorting or merging, and keeps clients
// without ranges. The comparison below is on dumped text, so order counts.
json delete_set_json(const crdt::DeleteSet& ds) {
  json out = json::array();
  for (const auto& [client, ranges] : ds.clients()) {
    json rs = json::array();
    for (const auto& r : ranges) rs.push_back({r.clock, r.len});
    out.push_back({client, rs});
  }
  return out;
}

class FixtureReplay : public ::testing::TestWithParam<std::string> {};

// A fresh doc takes every update in fixture order. Any throw ends the test here, since later
// checks would compare a partial doc.
TEST_P(FixtureReplay, StateVectorDeleteSetAndBytesMatchYjs) {
  json f = load(GetParam());
  crdt::Doc doc;
  for (const auto& u : f["updates"]) {
    auto bytes = base64_decode(u.get<std::string>());
    ASSERT_NO_THROW(doc.apply_update(bytes));
  }
  auto txn = doc.read();
  EXPECT_EQ(crdt_test::doc_json(txn, f["roots"]), f["content"]);
  // Pending structs are tolerated only for fixtures that are not marked exact_state.
  EXPECT_FALSE(txn.has_pending() && f["exact_state"].get<bool>());
  EXPECT_EQ(base64_encode(txn.encode_state_vector()), f["state_vector"].get<std::string>());
  EXPECT_EQ(delete_set_json(txn.delete_set()).dump(), f["delete_set"].dump());
  // Byte-for-byte checks run only for exact_state fixtures. Each diff encoded against the
  // fixture's state vector must equal the recorded update.
  if (f["exact_state"].get<bool>()) {
    EXPECT_EQ(base64_encode(txn.encode_state_as_update()), f["state"].get<std::string>());
    for (const auto& d : f["diffs"]) {
      auto sv = base64_decode(d["sv"].get<std::string>());
      EXPECT_EQ(base64_encode(txn.encode_diff(sv)), d["update"].get<std::string>()) << d["sv"];
    }
  }
}

// Sorted so parameter order is stable across filesystems. update_functions.json holds function
// cases, not documents, so it is skipped.
std::vector<std::string> fixture_names() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TQ_SOURCE_DIR) + "/tests/crdt/fixtures")) {
    auto n = e.path().filename().string();
    if (n != "update_functions.json" && e.path().extension() == ".json") out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The test name is the file name with its last five characters, ".json", removed.
INSTANTIATE_TEST_SUITE_P(Yjs, FixtureReplay, ::testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param.substr(0, info.param.size() - 5); });

// Dispatches each case on fn. A diff takes the update and a state vector as inputs 0 and 1, and
// unknown functions are skipped.
TEST(FixtureUpdateFunctions, MatchYjs) {
  for (const auto& c : load("update_functions.json")) {
    std::vector<crdt::Bytes> in;
    for (const auto& i : c["inputs"]) in.push_back(base64_decode(i.get<std::string>()));
    std::string fn = c["fn"];
    crdt::Bytes out;
    if (fn == "merge") out = crdt::merge_updates(in);
    else if (fn == "diff") out = crdt::diff_update(in[0], in[1]);
    else if (fn == "sv_from_update") out = crdt::encode_state_vector_from_update(in[0]);
    else continue;
    EXPECT_EQ(base64_encode(out), c["output"].get<std::string>()) << c["name"];
  }
}

}  // namespace
