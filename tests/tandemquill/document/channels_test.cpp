#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "tandemquill/document/detail/fifo.hpp"
#include "tandemquill/document/engine_fixture.hpp"
#include "tandemquill/log_capture.hpp"

namespace tandemquill::document::test {
namespace {

Frame frame(std::uint8_t b) { return make_frame(Bytes{b}); }

// Pushes and pops interleaved so the ring wraps before and while it grows; a deque is the model.
TEST(Fifo, KeepsOrderAcrossWrapsAndGrowth) {
  detail::Fifo<std::unique_ptr<int>> fifo;
  std::deque<int> model;
  int next = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < round % 7 + 1; ++i) {
      fifo.push_back(std::make_unique<int>(next));
      model.push_back(next++);
    }
    for (int i = 0; i < round % 5 && !model.empty(); ++i) {
      ASSERT_EQ(*fifo.front(), model.front());
      fifo.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(fifo.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(*fifo[i], model[i]);
  }
  fifo.clear();
  EXPECT_TRUE(fifo.empty());
}

TEST(BroadcastChannel, SlowReceiverIsToldWhatItMissed) {
  auto tx = BroadcastSender::make(3);
  EXPECT_FALSE(tx.send(frame(0)));  // nobody listens
  auto rx = tx.subscribe();
  for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send(frame(i)));
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag && std::holds_alternative<BroadcastReceiver::Lagged>(*lag));
  EXPECT_EQ(std::get<BroadcastReceiver::Lagged>(*lag).missed, 2u);
  for (std::uint8_t want = 3; want <= 5; ++want) {
    auto item = rx.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<Frame>(*item));
    EXPECT_EQ((*std::get<Frame>(*item))[0], want);
  }
  EXPECT_FALSE(rx.try_recv());
  tx = BroadcastSender();
  auto end = rx.try_recv();
  EXPECT_TRUE(end && std::holds_alternative<BroadcastReceiver::Closed>(*end));
}

TEST(BroadcastChannel, WaitingReceiverWakesOnPublish) {
  Runtime rt;
  auto tx = BroadcastSender::make(8);
  auto rx = tx.subscribe();
  auto got = boost::asio::co_spawn(rt.pool, rx.recv(), boost::asio::use_future);
  tx.send(frame(42));
  auto item = got.get();
  ASSERT_TRUE(std::holds_alternative<Frame>(item));
  EXPECT_EQ((*std::get<Frame>(item))[0], 42);
}

// A forwarder waiting for the next broadcast must be stoppable without one, and must stop
// counting as a subscriber at once (idle unloading looks at the count).
TEST(BroadcastChannel, ClosingAReceiverEndsItsWaitAndItsCount) {
  boost::asio::io_context io;
  auto tx = BroadcastSender::make(8);
  std::vector<BroadcastReceiver> rx;
  for (int i = 0; i < 3; ++i) rx.push_back(tx.subscribe());
  std::vector<std::optional<BroadcastReceiver::Item>> got(rx.size());
  for (std::size_t i = 0; i < rx.size(); ++i)
    boost::asio::co_spawn(io, rx[i].recv(), [&got, i](std::exception_ptr, BroadcastReceiver::Item item) { got[i] = item; });
  io.poll();  // all three wait, the first in front of the others
  rx[0].close();
  EXPECT_EQ(tx.receiver_count(), 2u);
  io.restart();
  io.poll();
  ASSERT_TRUE(got[0]);
  EXPECT_TRUE(std::holds_alternative<BroadcastReceiver::Closed>(*got[0]));
  EXPECT_FALSE(got[1] || got[2]);
  EXPECT_TRUE(tx.send(frame(1)));
  io.restart();
  io.poll();
  for (std::size_t i : {1u, 2u}) EXPECT_TRUE(got[i] && std::holds_alternative<Frame>(*got[i])) << i;
  auto again = rx[0].try_recv();
  EXPECT_TRUE(again && std::holds_alternative<BroadcastReceiver::Closed>(*again));
  rx[0].close();
  { auto gone = std::move(rx[0]); }  // a closed receiver is not uncounted twice
  EXPECT_EQ(tx.receiver_count(), 2u);

  auto [stx, srx] = make_session_queue();
  std::optional<std::optional<Frame>> pending;
  boost::asio::co_spawn(io, srx.recv(), [&](std::exception_ptr, std::optional<Frame> f) { pending = f; });
  io.restart();
  io.poll();
  srx.close();
  io.restart();
  io.poll();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  EXPECT_EQ(stx.try_send(frame(2)), SessionSender::Result::closed);
}

// A reader waiting by callback: the callback is posted to the reader's executor (never run by
// the sender), exactly once, for each way the next read stops being empty.
TEST(ChannelReadyWait, EachWakeIsPostedOnceAndLeavesSomethingToRead) {
  enum class Want { frame, lag, end, none };
  struct Case {
    const char* name;
    bool armed_first;  // the wait is left before the event, else after it
    std::function<void(std::optional<BroadcastSender>&, BroadcastReceiver&)> event;
    Want want;
  };
  std::vector<Case> cases = {
      {"publish", true, [](auto& tx, auto&) { tx->send(frame(1)); }, Want::frame},
      {"already pending", false, [](auto& tx, auto&) { tx->send(frame(1)); }, Want::frame},
      {"fell behind", false, [](auto& tx, auto&) { for (std::uint8_t i = 0; i < 5; ++i) tx->send(frame(i)); }, Want::lag},
      {"last sender gone", true, [](auto& tx, auto&) { tx.reset(); }, Want::end},
      {"receiver closed", true, [](auto&, auto& rx) { rx.close(); }, Want::end},
      {"closed before", false, [](auto&, auto& rx) { rx.close(); }, Want::end},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    std::optional<BroadcastSender> tx = BroadcastSender::make(3);
    auto rx = tx->subscribe();
    int calls = 0;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    auto arm = [&] { rx.wait_ready(io.get_executor(), [&calls, held = std::move(held)] { ++calls; }); };
    if (c.armed_first) arm();
    c.event(tx, rx);
    if (!c.armed_first) arm();
    EXPECT_EQ(calls, 0);  // posted, not run inline
    io.poll();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(watch.expired());  // nothing of the wait is kept
    auto item = rx.try_recv();
    ASSERT_TRUE(item);
    switch (c.want) {
      case Want::frame: EXPECT_TRUE(std::holds_alternative<Frame>(*item)); break;
      case Want::lag: EXPECT_TRUE(std::holds_alternative<BroadcastReceiver::Lagged>(*item)); break;
      default: EXPECT_TRUE(std::holds_alternative<BroadcastReceiver::Closed>(*item)); break;
    }
    if (tx) tx->send(frame(9));  // a wait is called once
    io.restart();
    io.poll();
    EXPECT_EQ(calls, 1);
  }

  struct SessionCase {
    const char* name;
    bool armed_first;
    std::function<void(std::optional<SessionSender>&, SessionReceiver&)> event;
    bool want_frame;
  };
  std::vector<SessionCase> session_cases = {
      {"targeted send", true, [](auto& tx, auto&) { tx->try_send(frame(1)); }, true},
      {"already queued", false, [](auto& tx, auto&) { tx->try_send(frame(1)); }, true},
      {"dropped by the document", true, [](auto& tx, auto&) { tx.reset(); }, false},
      {"receiver closed", true, [](auto&, auto& rx) { rx.close(); }, false},
  };
  for (auto& c : session_cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto [stx, srx] = make_session_queue(4);
    std::optional<SessionSender> tx(std::move(stx));
    int calls = 0;
    auto arm = [&] { srx.wait_ready(io.get_executor(), [&] { ++calls; }); };
    EXPECT_FALSE(srx.poll());
    if (c.armed_first) arm();
    c.event(tx, srx);
    if (!c.armed_first) arm();
    EXPECT_EQ(calls, 0);
    io.poll();
    EXPECT_EQ(calls, 1);
    auto item = srx.poll();
    ASSERT_TRUE(item);
    EXPECT_EQ(std::holds_alternative<Frame>(*item), c.want_frame);
    if (c.want_frame) {
      EXPECT_FALSE(srx.poll());
    }
  }
}

// Senders on other threads while the reader drains and re-arms on its own: no wake is lost
// between an empty read and the next wait, nothing is reordered, and closing the receivers
// calls their pending waits.
TEST(ChannelReadyWait, AReaderThatReArmsMissesNothingFromOtherThreads) {
  constexpr int kFrames = 20000;
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  auto tx = BroadcastSender::make(kFrames);
  auto rx = tx.subscribe();
  auto [stx, srx] = make_session_queue(kFrames);
  std::atomic<int> next_broadcast = 0, next_targeted = 0;
  bool ordered = true, broadcast_ended = false, targeted_ended = false;
  std::function<void()> pump_broadcast = [&] {
    while (auto item = rx.try_recv()) {
      if (!std::holds_alternative<Frame>(*item)) {
        broadcast_ended = true;
        return;
      }
      auto& bytes = *std::get<Frame>(*item);
      ordered = ordered && bytes[0] == (next_broadcast & 0xff);
      ++next_broadcast;
    }
    rx.wait_ready(io.get_executor(), pump_broadcast);
  };
  std::function<void()> pump_targeted = [&] {
    while (auto item = srx.poll()) {
      if (!std::holds_alternative<Frame>(*item)) {
        targeted_ended = true;
        return;
      }
      ordered = ordered && (*std::get<Frame>(*item))[0] == (next_targeted & 0xff);
      ++next_targeted;
    }
    srx.wait_ready(io.get_executor(), pump_targeted);
  };
  pump_broadcast();
  pump_targeted();
  std::thread sender([&, stx = std::move(stx)] {
    for (int i = 0; i < kFrames; ++i) {
      tx.send(frame(static_cast<std::uint8_t>(i)));
      EXPECT_EQ(stx.try_send(frame(static_cast<std::uint8_t>(i))), SessionSender::Result::sent);
    }
  });
  std::thread reader([&] { io.run(); });
  sender.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((next_broadcast < kFrames || next_targeted < kFrames) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  boost::asio::post(io, [&] {
    rx.close();
    srx.close();
  });
  guard.reset();
  reader.join();
  EXPECT_EQ(next_broadcast, kFrames);
  EXPECT_EQ(next_targeted, kFrames);
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(broadcast_ended && targeted_ended);
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(SessionRouting, TargetedSendsFollowRegistrations) {
  testing_support::LogCapture logs;
  Runtime rt;
  auto h = DocHandle::spawn(DocRecord{"d"}, nullptr, {}, false, BroadcastSender::make(4), rt.executor());
  auto a1 = h->register_session("alice", 1);
  auto a2 = h->register_session("alice", 2);
  auto b = h->register_session("bob", 3);
  std::vector<std::string> keys = {"alice", "alice", "nobody"};
  h->send_to_key_sessions(keys, frame(1));
  EXPECT_TRUE(a1.try_recv() && a1.try_recv() && !a1.try_recv());  // listed twice, received twice
  EXPECT_TRUE(a2.try_recv() && a2.try_recv());
  EXPECT_FALSE(b.try_recv());

  // An unregistered session leaves its user's list too and its queue ends; the user's other
  // session still gets key sends. A dropped receiver is cleaned up by the next send.
  h->unregister_session(2);
  h->send_to_session(2, frame(2));
  std::vector<std::string> alice = {"alice"};
  h->send_to_key_sessions(alice, frame(3));
  auto a2_end = boost::asio::co_spawn(rt.pool, a2.recv(), boost::asio::use_future);
  EXPECT_FALSE(a2_end.get());
  EXPECT_TRUE(a1.try_recv());
  h->unregister_session(1);
  h->send_to_key_sessions(alice, frame(3));
  EXPECT_FALSE(a1.try_recv());
  a1 = h->register_session("alice", 1);
  { auto gone = std::move(b); }
  h->send_to_session(3, frame(4));
  EXPECT_EQ(h->session_count(), 1u);

  // A full queue loses the frame with a warning naming the session.
  while (a1.try_recv()) {
  }
  for (std::size_t i = 0; i < kSessionQueueCapacity + 1; ++i) h->send_to_session(1, frame(5));
  EXPECT_EQ(logs.matching("targeted send dropped: session channel full").size(), 1u);
  EXPECT_EQ(logs.matching("session_id=1").size(), 1u);
}

}  // namespace
}  // namespace tandemquill::document::test
