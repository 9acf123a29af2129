// Update-level functions (merge, diff, state vector of an update, meta, decode/re-encode)
// against yjs: the checked-in fixtures, then random multi-client sessions made by yjs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "crdt/conformance.hpp"
#include "crdt/fixtures.hpp"

namespace crdt_test {
namespace {

using crdt::ByteView;

Bytes merge(const std::vector<Bytes>& updates) { return crdt::merge_updates(updates); }

TEST(UpdateFunctions, FixturesGiveYjsBytes) {
  for (const auto& f : function_fixtures()) {
    SCOPED_TRACE(f.name);
    if (f.fn == "merge") {
      EXPECT_PRED_FORMAT2(BytesEq, merge(f.inputs), f.output);
    } else if (f.fn == "diff") {
      EXPECT_PRED_FORMAT2(BytesEq, crdt::diff_update(view(f.inputs.at(0)), view(f.inputs.at(1))), f.output);
    } else if (f.fn == "sv_from_update") {
      EXPECT_PRED_FORMAT2(BytesEq, crdt::encode_state_vector_from_update(view(f.inputs.at(0))), f.output);
    } else {
      ADD_FAILURE() << "unknown function " << f.fn;
    }
  }
}

// Updates written by yjs are already normalised, so decoding and re-encoding gives them back.
TEST(UpdateFunctions, YjsUpdatesReEncodeToTheSameBytes) {
  for (const auto& f : doc_fixtures()) {
    SCOPED_TRACE(f.name);
    const bool hand_built = f.name == "legacy_json" || f.name == "normalisation";
    if (!hand_built) {
      for (const auto& u : f.updates) EXPECT_PRED_FORMAT2(BytesEq, crdt::Update::decode(view(u)).encode(), u);
    }
    EXPECT_PRED_FORMAT2(BytesEq, crdt::Update::decode(view(f.state)).encode(), f.state);
    for (const auto& d : f.diffs) {
      EXPECT_PRED_FORMAT2(BytesEq, crdt::Update::decode(view(d.update)).encode(), d.update);
      EXPECT_PRED_FORMAT2(BytesEq, crdt::StateVector::decode(view(d.sv)).encode(), d.sv);
    }
    EXPECT_PRED_FORMAT2(BytesEq, crdt::encode_state_vector_from_update(view(f.state)), f.state_vector);
    EXPECT_EQ(state_vector_json(crdt::StateVector::decode(view(f.state_vector))), f.sv_map);
  }
}

// The hand-built updates come back in the form yjs itself writes: a second round is stable.
TEST(UpdateFunctions, ReEncodingIsStable) {
  for (const auto& f : doc_fixtures()) {
    for (const auto& u : f.updates) {
      Bytes once = crdt::Update::decode(view(u)).encode();
      EXPECT_PRED_FORMAT2(BytesEq, crdt::Update::decode(view(once)).encode(), once) << f.name;
    }
  }
}

// A client group may hold no structs: it re-encodes as written, and like any later group of the
// same client it replaces the earlier one when applied, as in yjs.
TEST(UpdateFunctions, EmptyClientGroups) {
  const Bytes empty_group{0x01, 0x00, 0x05, 0x07, 0x00};
  auto u = crdt::Update::decode(view(empty_group));
  EXPECT_TRUE(u.blocks().empty());
  EXPECT_PRED_FORMAT2(BytesEq, u.encode(), empty_group);
  // Found by the fuzzer: trailing bytes after an empty group and an empty delete set.
  const Bytes fuzzed{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07, 0x01, 0x03, 0x01};
  EXPECT_PRED_FORMAT2(BytesEq, crdt::Update::decode(view(fuzzed)).encode(), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));

  // Client 5 writes "ab" into root text "t"; the other group of client 5 is empty.
  const Bytes full_then_empty{0x02, 0x01, 0x05, 0x00, 0x04, 0x01, 0x01, 't', 0x02, 'a', 'b', 0x00, 0x05, 0x02, 0x00};
  const Bytes empty_then_full{0x02, 0x00, 0x05, 0x00, 0x01, 0x05, 0x00, 0x04, 0x01, 0x01, 't', 0x02, 'a', 'b', 0x00};
  const json roots = {{"t", "text"}};
  for (const auto& bytes : {full_then_empty, empty_then_full}) {
    EXPECT_PRED_FORMAT2(BytesEq, crdt::Update::decode(view(bytes)).encode(), bytes);
    crdt::Doc doc;
    doc.apply_update(view(bytes));
    RefDoc ref;
    YjsReference::get().apply(ref, bytes);
    const auto ours = summarize(doc, roots);
    const auto yjs = YjsReference::get().summary(ref, roots);
    EXPECT_EQ(ours.content, yjs.content) << hex(bytes);
    EXPECT_PRED_FORMAT2(BytesEq, ours.state_vector, yjs.state_vector);
  }
}

// Counts mismatches per check over many sessions and shows the first of each in full, so one
// fault doesn't bury the others.
class Tally {
 public:
  void bytes(const std::string& what, const Bytes& ours, const Bytes& yjs, const std::string& context) {
    auto& n = counts_[what];
    if (ours != yjs && n++ == 0) ADD_FAILURE() << what << " (" << context << "): " << BytesEq("ours", "yjs", ours, yjs).message();
  }
  void check(const std::string& what, bool ok, const std::string& context, const std::string& detail = {}) {
    auto& n = counts_[what];
    if (!ok && n++ == 0) ADD_FAILURE() << what << " (" << context << ")" << (detail.empty() ? "" : ": " + detail);
  }
  ~Tally() {
    for (const auto& [what, n] : counts_) EXPECT_EQ(n, 0u) << "mismatches in " << what;
  }

 private:
  std::map<std::string, std::size_t> counts_;
};

struct Differential : ::testing::Test {
  YjsReference& yjs = YjsReference::get();
};

// Random sessions: merges of shuffled subsets, diffs against random state vectors, state
// vectors and meta of updates with gaps, all byte for byte against yjs.
TEST_F(Differential, MergeDiffAndStateVectorsMatchYjs) {
  Tally tally;
  std::size_t updates_seen = 0;
  for (std::uint32_t seed = 1; seed <= 120; ++seed) {
    const std::string ctx = "session seed " + std::to_string(seed);
    auto s = yjs.session({.seed = seed, .clients = 2 + static_cast<int>(seed % 4), .steps = 20 + static_cast<int>(seed % 40),
                          .big_clients = seed % 7 == 0});
    std::mt19937 rng(seed);
    std::vector<Bytes> all;
    for (const auto& u : s.updates) all.push_back(u.update);
    updates_seen += all.size();

    for (const auto& u : all) tally.bytes("decode + encode of a yjs update", crdt::Update::decode(view(u)).encode(), u, ctx);

    // Merge: the whole session shuffled, and a random subset (gaps become skips).
    std::vector<Bytes> shuffled = all;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    Bytes merged = merge(shuffled);
    Bytes yjs_merged = yjs.merge(shuffled);
    tally.bytes("merge of a whole session", merged, yjs_merged, ctx);
    std::vector<Bytes> subset;
    for (const auto& u : shuffled)
      if (rng() % 3 == 0) subset.push_back(u);
    if (!subset.empty()) {
      Bytes part = yjs.merge(subset);
      tally.bytes("merge of a subset", merge(subset), part, ctx);
      tally.bytes("state vector of a merged subset", crdt::encode_state_vector_from_update(view(part)),
                  yjs.sv_from_update(part), ctx);
      tally.bytes("decode + encode of a merged subset", crdt::Update::decode(view(part)).encode(), part, ctx);
      // Merging merged updates again, with overlaps.
      std::vector<Bytes> again{part, yjs.merge(std::vector<Bytes>(all.begin(), all.begin() + all.size() / 2))};
      tally.bytes("merge of overlapping merged updates", merge(again), yjs.merge(again), ctx);
    }
    tally.bytes("state vector of a merged session", crdt::encode_state_vector_from_update(view(yjs_merged)),
                s.summary.state_vector, ctx);

    // Diff against the state of a random prefix of the history, and against a random
    // state vector cutting through items.
    RefDoc prefix;
    yjs.apply_all(prefix, std::vector<Bytes>(all.begin(), all.begin() + rng() % (all.size() + 1)));
    Bytes sv = yjs.state_vector(prefix);
    tally.bytes("diff against a prefix's state vector", crdt::diff_update(view(yjs_merged), view(sv)),
                yjs.diff(yjs_merged, sv), ctx);
    crdt::StateVector cut;
    const auto full_sv = crdt::StateVector::decode(view(s.summary.state_vector));
    for (const auto& [client, clock] : full_sv.entries()) {
      if (rng() % 4 != 0) cut.set(client, rng() % (clock + 2));
    }
    Bytes cut_sv = cut.encode();
    tally.bytes("diff against a random state vector", crdt::diff_update(view(yjs_merged), view(cut_sv)),
                yjs.diff(yjs_merged, cut_sv), ctx);
    const Bytes& one = all[rng() % all.size()];
    tally.bytes("diff of one update", crdt::diff_update(view(one), view(cut_sv)), yjs.diff(one, cut_sv), ctx);
  }
  EXPECT_GT(updates_seen, 2000u);
}

}  // namespace
}  // namespace crdt_test
