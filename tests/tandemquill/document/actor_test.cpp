/*
 * Tests the per-document actor behind DocHandle, which owns one CRDT document and answers each
 * queued call through its own awaitable, with a result or a ServerError. Results are checked
 * against a separate crdt::Doc, covering batching, per-update size limits, publish order,
 * transactions inside the actor, an actor killed by a foreign exception, and senders held back by
 * a full queue.
 */
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "crdt/doc.hpp"
#include "tandemquill/document/engine_fixture.hpp"

namespace tandemquill::document::test {
namespace {

using boost::asio::awaitable;

// Starts an actor for a document named doc, with a broadcast channel of capacity 16, on the
// runtime's executor; only the settings vary between tests.
std::shared_ptr<DocHandle> spawn(Runtime& rt, ActorSettings settings = {}) {
  return DocHandle::spawn(DocRecord{"doc"}, nullptr, settings, false, BroadcastSender::make(16), rt.executor());
}

// Runs the awaitable to completion and returns the ServerError's display text, or an empty string
// on success; any other exception type passes through to the test.
std::string error_of(Runtime& rt, awaitable<void> aw) {
  try {
    rt.run(std::move(aw));
  } catch (const ServerError& e) {
    return e.display();
  }
  return "";
}

TEST(DocActor, AppliesUpdatesAndAnswersStateQueries) {
  Runtime rt;
  auto h = spawn(rt);
  auto u1 = text_update(7, 0, "ab");
  auto u2 = text_update(7, 2, "cd");
  rt.run(h->apply_update(u1));
  rt.run(h->apply_update(u2));
  auto full = rt.run(h->encode_full_state());
  EXPECT_EQ(text_of(full), "abcd");
  EXPECT_EQ(rt.run(h->full_state_size()), full.size());

  auto sv = rt.run(h->state_vector());
  // Two characters from each update under client 7 give a count of four.
  EXPECT_EQ(crdt::StateVector::decode(sv).get(7), 4u);
  // The diff against its own state adds nothing; against the empty vector it is everything.
  auto nothing = rt.run(h->encode_diff(sv));
  crdt::Doc probe;
  probe.apply_update(u1);
  probe.apply_update(nothing);
  EXPECT_EQ(probe.read().state_vector().get(7), 2u);
  const std::uint8_t empty[] = {0};
  EXPECT_EQ(text_of(rt.run(h->encode_diff(empty))), "abcd");

  auto delta = rt.run(h->encode_delta(sv));
  EXPECT_EQ(delta.state.state_vector, sv);
  EXPECT_EQ(rt.run(h->encode_delta(delta.state.state_vector)).state, delta.state);
}

TEST(DocActor, BadInputIsRefusedAndChangesNothing) {
  Runtime rt;
  auto h = spawn(rt);
  rt.run(h->apply_update(text_update(1, 0, "x")));
  auto before = rt.run(h->encode_full_state());
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff};
  EXPECT_TRUE(error_of(rt, h->apply_update(garbage)).starts_with("CRDT error: "));
  EXPECT_EQ(error_of(rt, h->apply_update({})), "CRDT error: empty update");
  EXPECT_TRUE(error_of(rt, [&]() -> awaitable<void> { co_await h->encode_diff(garbage); }()).starts_with("CRDT error: "));
  // The full state equals the snapshot from before the bad inputs, so a refused update or diff
  // leaves nothing behind.
  EXPECT_EQ(rt.run(h->encode_full_state()), before);
}

// Updates waiting behind a busy actor are applied together, each waiter with its own result.
TEST(DocActor, BatchedUpdatesAnswerEachWaiter) {
  // With limit 1 no two updates share a batch, and with 100 every queued one can; the results must
  // not differ.
  for (std::size_t limit : {1u, 2u, 100u}) {
    Runtime rt;
    auto h = spawn(rt, {.queue_capacity = 64, .batch_limit = limit});
    // The third update cannot be decoded; only its own waiter gets the error, and the fourth still
    // applies after it.
    std::vector<Bytes> updates = {text_update(3, 0, "a"), text_update(3, 1, "b"), Bytes{0xff, 0x01}, text_update(3, 2, "c"),
                                  text_update(3, 3, "d")};
    std::vector<std::future<void>> waits;
    for (auto& u : updates) waits.push_back(boost::asio::co_spawn(rt.pool, h->apply_update(u), boost::asio::use_future));
    std::vector<std::string> results;
    for (auto& w : waits) {
      try {
        w.get();
        results.push_back("ok");
      } catch (const ServerError& e) {
        // Eleven characters is the CRDT error prefix without its trailing space, so the rest of
        // the message is ignored.
        results.push_back(e.display().substr(0, 11));
      }
    }
    EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "CRDT error:", "ok", "ok"})) << limit;
    EXPECT_EQ(text_of(rt.run(h->encode_full_state())), "abcd") << limit;
  }
}

// Writes the outcome into out, which must outlive the coroutine; the caller sizes its results
// vector before spawning so these references stay valid.
awaitable<void> send_update(std::shared_ptr<DocHandle> h, Bytes update, UpdateOptions options, std::string& out) {
  try {
    bool changed = co_await h->apply_update(update, options);
    out = changed ? "changed" : "unchanged";
  } catch (const ServerError& e) {
    out = e.display();
  }
}

// Client updates queued behind a busy actor form one batch: each is measured against its limit
// on the state it meets, a refused one is skipped without touching the document, and the
// applied ones are published in the order they were applied.
TEST(DocActor, ClientUpdatesInOneBatchKeepTheirOwnLimitsResultsAndOrder) {
  Runtime rt;
  auto h = spawn(rt);
  auto rx = h->subscribe();

  const auto a = text_update(3, 0, "a");
  const auto big = text_update(3, 1, std::string(200, 'b'));  // same id as `c`: applying it would hide `c`
  const auto c = text_update(3, 1, "c");
  crdt::Doc ac;
  ac.apply_update(a);
  ac.apply_update(c);
  // The limit is exactly the encoded size of a followed by c, so both fit while the 200-character
  // update at the same position exceeds it.
  const std::uint64_t limit = ac.encode_state_as_update().size();

  auto frame = [](std::uint8_t n) { return make_frame(Bytes{n}); };
  struct Case {
    Bytes update;
    UpdateOptions options;
  };
  std::vector<Case> cases = {
      {a, {limit, frame(1), false}},
      {big, {limit, frame(2), true}},
      {c, {limit, frame(3), false}},
      {a, {0, frame(4), false}},              // nothing new: not published
      {Bytes{0xff, 0x01}, {0, frame(5), true}},  // undecodable
      {text_update(4, 0, "z"), {0, frame(6), false}},
  };

  // The busy read holds the actor until go is set; entered confirms it is running, so every send
  // below queues behind it.
  std::promise<void> entered, go;
  auto gate = go.get_future().share();
  auto busy = [&](const crdt::Doc&, const crdt::ReadTxn&) {
    entered.set_value();
    gate.wait();
    return 0;
  };
  auto blocked = boost::asio::co_spawn(rt.pool, h->transact_read<int>(busy), boost::asio::use_future);
  entered.get_future().wait();

  // The senders run on one thread in order, so the queue holds the updates in that order.
  boost::asio::io_context senders;
  std::vector<std::string> results(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    boost::asio::co_spawn(senders, send_update(h, cases[i].update, cases[i].options, results[i]), boost::asio::detached);
  // poll lets each send reach its wait on the actor's queue; releasing the gate lets the actor
  // take all six together, and run finishes the senders.
  senders.poll();
  go.set_value();
  blocked.get();
  senders.run();

  EXPECT_EQ(results, (std::vector<std::string>{
                         "changed",
                         results[1].starts_with("quota exceeded: document doc exceeds size limit (") &&
                                 results[1].ends_with(fmt::format(" > {} bytes)", limit))
                             ? results[1]
                             : "a quota error",
                         "changed",
                         "unchanged",
                         results[4].starts_with("CRDT error: ") ? results[4] : "a CRDT error",
                         "changed",
                     }));
  std::vector<Bytes> published;
  while (auto item = rx.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<Frame>(*item));
    published.push_back(*std::get<Frame>(*item));
  }
  // Only frames of updates that changed the document are published: the quota refusal, the
  // duplicate and the undecodable update publish nothing.
  EXPECT_EQ(published, (std::vector<Bytes>{{1}, {3}, {6}}));
  auto text = text_of(rt.run(h->encode_full_state()));
  EXPECT_TRUE(text == "acz" || text == "zac") << text;
  auto sv = crdt::StateVector::decode(rt.run(h->state_vector()));
  EXPECT_EQ(sv.get(3), 2u);  // the refused 200 characters never arrived
  EXPECT_EQ(sv.get(4), 1u);
}

TEST(DocActor, TransactionsRunInsideTheActor) {
  Runtime rt;
  auto h = spawn(rt);
  auto u = text_update(5, 0, "hi");
  auto update = rt.run(h->transact_write([&](crdt::Doc&, crdt::WriteTxn& t) { t.apply_update(u); }));
  EXPECT_EQ(text_of(update), "hi");

  // A failing callable keeps what it changed; its error reaches the caller.
  auto more = text_update(5, 2, "!");
  auto failing = [&](crdt::Doc&, crdt::WriteTxn& t) {
    t.apply_update(more);
    throw ServerError::invalid_input("nope");
  };
  auto outcome = rt.run(h->transact_write_outcome(failing));
  ASSERT_TRUE(outcome.error);
  // The outcome reports both the error and the change, because the edit made before the throw
  // stays applied.
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(text_of(rt.run(h->encode_full_state())), "hi!");

  auto length = [&](const crdt::Doc&, const crdt::ReadTxn& r) { return r.root("t")->text(r).size(); };
  EXPECT_EQ(rt.run(h->transact_read<std::size_t>(length)), 3u);
  // Requesting int where the callable returns size_t is refused inside the actor with an internal
  // error, not converted.
  EXPECT_EQ(error_of(rt, [&]() -> awaitable<void> { co_await h->transact_read<int>(length); }()),
            "internal error: transact_read: type mismatch");
}

TEST(DocActor, DeadActorNeverHangs) {
  Runtime rt;
  auto h = spawn(rt, {.queue_capacity = 1, .batch_limit = 100});
  // A callable throwing something other than ServerError ends the actor; later calls fail with the
  // died message instead of waiting, and full_state_size answers 0.
  auto boom = [](const crdt::Doc&, const crdt::ReadTxn&) -> int { throw std::logic_error("bug in a callable"); };
  EXPECT_EQ(error_of(rt, [&]() -> awaitable<void> { co_await h->transact_read<int>(boom); }()),
            "internal error: document actor died");
  EXPECT_EQ(error_of(rt, h->apply_update(text_update(1, 0, "x"))), "internal error: document actor died");
  EXPECT_TRUE(h->actor_finished());
  EXPECT_EQ(rt.run(h->full_state_size()), 0u);
}

TEST(DocActor, SmallQueueMakesSendersWait) {
  Runtime rt;
  // With room for one message, senders wait for space; all 50 still land, giving client 9 a count
  // of 50.
  auto h = spawn(rt, {.queue_capacity = 1, .batch_limit = 100});
  std::vector<Bytes> updates;
  for (std::uint64_t i = 0; i < 50; ++i) updates.push_back(text_update(9, i, "x"));
  std::vector<std::future<void>> waits;
  for (auto& u : updates) waits.push_back(boost::asio::co_spawn(rt.pool, h->apply_update(u), boost::asio::use_future));
  for (auto& w : waits) w.get();
  EXPECT_EQ(crdt::StateVector::decode(rt.run(h->state_vector())).get(9), 50u);
}

}  // namespace
}  // namespace tandemquill::document::test
