// Documents against yjs: the checked-in fixtures (no Node needed), then random multi-client
// sessions made by yjs delivered to our library in many orders. For any delivery order we must
// reach yjs's content, state vector and delete set; for yjs's own order our full state must be
// yjs's bytes; our full state and our diffs, applied by yjs, must give yjs the same document.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "crdt/conformance.hpp"
#include "crdt/fixtures.hpp"

namespace crdt_test {
namespace {

constexpr crdt::ClientId kOurClient = 987654321;

crdt::DocOptions with_client(crdt::ClientId c) {
  crdt::DocOptions o;
  o.client_id = c;
  return o;
}

void apply_each(crdt::Doc& doc, const std::vector<Bytes>& updates) {
  for (const auto& u : updates) doc.apply_update(view(u));
}

TEST(DocumentFixtures, ReachYjsStateAndBytes) {
  for (const auto& f : doc_fixtures()) {
    SCOPED_TRACE(f.name + ": " + f.description);
    crdt::Doc doc(with_client(kOurClient));
    try {
      apply_each(doc, f.updates);
    } catch (const crdt::Error& e) {
      ADD_FAILURE() << "apply failed: " << e.what();
      continue;
    }
    auto ours = summarize(doc, f.roots);
    EXPECT_EQ(ours.content, f.content) << "ours: " << show(ours.content) << "\nyjs:  " << show(f.content);
    EXPECT_PRED_FORMAT2(BytesEq, ours.state_vector, f.state_vector);
    EXPECT_EQ(ours.delete_set, f.delete_set) << "ours: " << show(ours.delete_set);
    EXPECT_FALSE(doc.read().has_pending());
    if (f.exact_state) {
      EXPECT_PRED_FORMAT2(BytesEq, doc.encode_state_as_update(), f.state);
      for (const auto& d : f.diffs) EXPECT_PRED_FORMAT2(BytesEq, doc.read().encode_diff(view(d.sv)), d.update);
    }
    // Our full state read back by ourselves gives the same document.
    crdt::Doc copy(with_client(kOurClient + 1));
    copy.apply_update(doc.encode_state_as_update());
    auto again = summarize(copy, f.roots);
    EXPECT_EQ(again.content, f.content);
    EXPECT_EQ(again.state_vector, f.state_vector);
    EXPECT_EQ(again.delete_set, f.delete_set);
  }
}

// A failed apply changes nothing: the document is as before, and still takes good updates.
TEST(DocumentFixtures, TruncatedUpdatesLeaveTheDocumentAlone) {
  for (const auto& f : doc_fixtures()) {
    if (!f.exact_state) continue;
    crdt::Doc doc(with_client(kOurClient));
    const Bytes& full = f.state;
    for (std::size_t len = 0; len < full.size(); len += 1 + full.size() / 40) {
      Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
      EXPECT_THROW(doc.apply_update(view(cut)), crdt::Error) << f.name << " cut at " << len;
      EXPECT_PRED_FORMAT2(BytesEq, doc.encode_state_as_update(), (Bytes{0x00, 0x00})) << f.name << " cut at " << len;
    }
    apply_each(doc, f.updates);
    EXPECT_EQ(summarize(doc, f.roots).content, f.content) << f.name;
  }
}

class Tally {
 public:
  void check(const std::string& what, bool ok, const std::string& context, const std::string& detail = {}) {
    auto& n = counts_[what];
    if (!ok && n++ == 0) ADD_FAILURE() << what << " (" << context << ")" << (detail.empty() ? "" : "\n" + detail);
  }
  void same(const std::string& what, const DocSummary& ours, const DocSummary& yjs, const std::string& context) {
    check(what + ": content", ours.content == yjs.content, context, "ours: " + show(ours.content) + "\nyjs:  " + show(yjs.content));
    check(what + ": state vector", ours.state_vector == yjs.state_vector, context,
          BytesEq("ours", "yjs", ours.state_vector, yjs.state_vector).message());
    check(what + ": delete set", ours.delete_set == yjs.delete_set, context,
          "ours: " + show(ours.delete_set) + "\nyjs:  " + show(yjs.delete_set));
  }
  ~Tally() {
    for (const auto& [what, n] : counts_) EXPECT_EQ(n, 0u) << "mismatches in " << what;
  }

 private:
  std::map<std::string, std::size_t> counts_;
};

struct Counts {
  std::size_t sessions = 0, deliveries = 0;
};

// Seeds [from, to) with `steps(seed)` edit steps each.
Counts run_sessions(std::uint32_t from, std::uint32_t to, int (*steps)(std::uint32_t)) {
  auto& yjs = YjsReference::get();
  Tally tally;
  Counts counts;
  auto& sessions = counts.sessions;
  auto& deliveries = counts.deliveries;
  for (std::uint32_t seed = from; seed < to; ++seed) {
    const std::string ctx = "session seed " + std::to_string(seed);
    const auto s = yjs.session({.seed = seed, .clients = 2 + static_cast<int>(seed % 4), .steps = steps(seed),
                                .big_clients = seed % 9 == 0, .sync_rate = seed % 5 == 0 ? 0.8 : 0.3});
    ++sessions;
    std::mt19937 rng(seed);
    std::vector<Bytes> history;
    for (const auto& u : s.updates) history.push_back(u.update);

    // yjs's own order: same bytes.
    crdt::Doc doc(with_client(kOurClient));
    try {
      apply_each(doc, history);
    } catch (const crdt::Error& e) {
      tally.check("apply in yjs's order", false, ctx, e.what());
      continue;
    }
    deliveries += history.size();
    const auto ours = summarize(doc, s.roots);
    tally.same("yjs's order", ours, s.summary, ctx);
    const Bytes state = doc.encode_state_as_update();
    tally.check("full state bytes in yjs's order", state == s.state, ctx, BytesEq("ours", "yjs", state, s.state).message());
    tally.check("no pending in yjs's order", !doc.read().has_pending(), ctx);

    // Other orders: reversed, shuffled, and shuffled batches merged by us.
    std::vector<std::vector<Bytes>> orders;
    orders.emplace_back(history.rbegin(), history.rend());
    for (int k = 0; k < 2; ++k) {
      orders.push_back(history);
      std::shuffle(orders.back().begin(), orders.back().end(), rng);
    }
    {
      std::vector<Bytes> shuffled = history;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      std::vector<Bytes> batches;
      for (std::size_t i = 0; i < shuffled.size();) {
        std::size_t n = 1 + rng() % 6;
        std::vector<Bytes> batch(shuffled.begin() + static_cast<std::ptrdiff_t>(i),
                                 shuffled.begin() + static_cast<std::ptrdiff_t>(std::min(shuffled.size(), i + n)));
        batches.push_back(crdt::merge_updates(batch));
        i += n;
      }
      orders.push_back(std::move(batches));
    }
    for (std::size_t k = 0; k < orders.size(); ++k) {
      const std::string what = k == 0 ? "reversed order" : k < 3 ? "shuffled order" : "merged batches";
      crdt::Doc other(with_client(kOurClient));
      try {
        apply_each(other, orders[k]);
      } catch (const crdt::Error& e) {
        tally.check("apply in " + what, false, ctx, e.what());
        continue;
      }
      deliveries += orders[k].size();
      tally.same(what, summarize(other, s.roots), s.summary, ctx);
      tally.check("no pending after " + what, !other.read().has_pending(), ctx);
    }

    // yjs reads our full state to the same document.
    {
      RefDoc ref;
      yjs.apply(ref, state);
      tally.same("yjs applying our full state", yjs.summary(ref, s.roots), s.summary, ctx);
    }
    // Our diff against a state yjs reached from a prefix of the history completes it.
    {
      RefDoc ref;
      yjs.apply_all(ref, std::vector<Bytes>(history.begin(), history.begin() + rng() % (history.size() + 1)));
      Bytes sv = yjs.state_vector(ref);
      Bytes diff;
      try {
        diff = doc.read().encode_diff(view(sv));
      } catch (const crdt::Error& e) {
        tally.check("encode diff", false, ctx, e.what());
        continue;
      }
      RefDoc whole;
      yjs.apply_all(whole, history);
      Bytes yjs_diff = yjs.encode_state(whole, sv);
      tally.check("diff bytes in yjs's order", diff == yjs_diff, ctx, BytesEq("ours", "yjs", diff, yjs_diff).message());
      yjs.apply(ref, diff);
      tally.same("yjs applying our diff", yjs.summary(ref, s.roots), s.summary, ctx);
    }
  }
  return counts;
}

TEST(DocumentDifferential, RandomSessionsInAnyDeliveryOrder) {
  const auto n = run_sessions(1000, 1300, [](std::uint32_t seed) { return 15 + static_cast<int>(seed % 45); });
  EXPECT_EQ(n.sessions, 300u);
  EXPECT_GT(n.deliveries, 10000u);
}

// Long sessions: merged batches leave structs pending on other pending structs (seed 5220),
// and deletes of types find more already deleted (seed 5025).
TEST(DocumentDifferential, LongSessions) {
  const auto n = run_sessions(5200, 5230, [](std::uint32_t seed) { return 100 + static_cast<int>(seed % 150); });
  const auto m = run_sessions(5025, 5026, [](std::uint32_t seed) { return 100 + static_cast<int>(seed % 150); });
  EXPECT_EQ(n.sessions + m.sessions, 31u);
}

}  // namespace
}  // namespace crdt_test
