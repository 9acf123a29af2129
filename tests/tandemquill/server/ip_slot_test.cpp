/*
 * Tests acquire_ip_slot: each address may hold up to the cap of slots, and each slot is a guard
 * that gives its count back when released or destroyed. An address whose count reaches zero leaves
 * no entry in the map, and a cap of 0 refuses at once.
 */
#include "tandemquill/server/ip_slot.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using tandemquill::server::acquire_ip_slot;
using tandemquill::server::IpSlot;
using tandemquill::server::WsIpConnections;

TEST(IpSlot, CapsPerAddressAndLeavesNoEntryBehind) {
  auto map = std::make_shared<WsIpConnections>();
  auto a = acquire_ip_slot(map, "10.0.0.1", 2);
  auto b = acquire_ip_slot(map, "10.0.0.1", 2);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(acquire_ip_slot(map, "10.0.0.1", 2));
  EXPECT_TRUE(acquire_ip_slot(map, "::1", 2));  // another address is counted apart
  EXPECT_EQ(map->count("10.0.0.1"), 2u);
  a.reset();
  auto c = acquire_ip_slot(map, "10.0.0.1", 2);
  EXPECT_TRUE(c);
  IpSlot moved = std::move(*c);
  // Moving transfers ownership of the count, so resetting the moved-from optional leaves it at 2.
  c.reset();  // the moved-from guard releases nothing
  EXPECT_EQ(map->count("10.0.0.1"), 2u);
  moved.release();
  b.reset();
  EXPECT_EQ(map->size(), 0u);
  // A cap of 0 refuses the slot and adds no entry.
  EXPECT_FALSE(acquire_ip_slot(map, "10.0.0.2", 0));
  EXPECT_EQ(map->size(), 0u);
  IpSlot none;  // a guard without an address counts nothing
  none.release();
}

TEST(IpSlot, ConcurrentAcquisitionsNeverExceedTheCap) {
  auto map = std::make_shared<WsIpConnections>();
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<IpSlot>> held(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        if (auto s = acquire_ip_slot(map, "1.2.3.4", 50)) {
          ++granted;
          held[t].push_back(std::move(*s));
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 50);
  EXPECT_EQ(map->count("1.2.3.4"), 50u);
  // Destroying the 50 held guards brings the count to zero and removes the address entry.
  held.clear();
  EXPECT_EQ(map->size(), 0u);
}

}  // namespace
