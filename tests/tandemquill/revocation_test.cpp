/*
 * Tests RevocationCache as a bounded set of ids. A request below 64 is raised to 64. When the
 * cache is full, the id inserted first is evicted, however often it was looked up or inserted
 * again. warm() fills the cache in the order it is given.
 */
#include <gtest/gtest.h>

#include "tandemquill/revocation.hpp"

namespace tandemquill::revocation {
namespace {

TEST(RevocationCache, CapacityHasAFloorOf64) {
  EXPECT_EQ(RevocationCache::with_capacity(0).capacity(), 64u);
  EXPECT_EQ(RevocationCache::with_capacity(10).capacity(), 64u);
  EXPECT_EQ(RevocationCache::with_capacity(65536).capacity(), 65536u);
}

TEST(RevocationCache, EvictsByInsertionAgeOnly) {
  RevocationCache cache(64);
  // Sixty-five inserts into 64 slots push out only the first id.
  for (int i = 0; i < 65; ++i) cache.insert("id" + std::to_string(i));
  EXPECT_FALSE(cache.contains("id0"));
  for (int i = 1; i < 65; ++i) EXPECT_TRUE(cache.contains("id" + std::to_string(i)));
  EXPECT_EQ(cache.size(), 64u);

  RevocationCache again(64);
  again.insert("a");
  for (int i = 0; i < 63; ++i) again.insert("x" + std::to_string(i));
  EXPECT_TRUE(again.contains("a"));  // neither this nor re-inserting refreshes it
  again.insert("a");
  again.insert("one-more");
  EXPECT_FALSE(again.contains("a"));
  EXPECT_TRUE(again.contains("x0"));
  EXPECT_EQ(again.size(), 64u);
}

TEST(RevocationCache, WarmKeepsTheGivenOrder) {
  RevocationCache cache(64);
  std::vector<std::string> newest_first;
  for (int i = 0; i < 100; ++i) newest_first.push_back("r" + std::to_string(i));
  // The ids go in list order, so of r0…r99 the last 64 remain, r36 through r99, and r36 is the
  // next one evicted.
  EXPECT_EQ(cache.warm(newest_first), 64u);
  EXPECT_FALSE(cache.contains("r35"));
  EXPECT_TRUE(cache.contains("r36"));
  EXPECT_TRUE(cache.contains("r99"));
  cache.insert("later");
  EXPECT_FALSE(cache.contains("r36"));  // the front of the queue goes first
}

}  // namespace
}  // namespace tandemquill::revocation
