// A document's outgoing links, replaced as a whole, on every backend.
#include <gtest/gtest.h>

#include "doc_fixture.hpp"
#include "storage_fixture.hpp"
#include "tandemquill/db/doc_links.hpp"

namespace tandemquill::db {
namespace {

using test::add_doc;
using DocLinks = StorageTest;

// Replacements that overlap must not merge: the last to commit decides the rows.
TEST_P(DocLinks, OverlappingReplacementsLeaveOneWholeSet) {
  run([](Conn& c) { add_doc(c, "d1"); });
  for (int round = 0; round < 30; ++round) {
    parallel(2, [&](int t) {
      std::vector<std::string> targets{"r" + std::to_string(round) + "-" + std::to_string(t)};
      run([&](Conn& c) { return replace_doc_links(c, "d1", targets); });
    });
    auto rows = run([](Conn& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM doc_links WHERE doc_id = 'd1'"); });
    ASSERT_EQ(rows, 1) << "round " << round;
  }
}

INSTANTIATE_STORAGE_TEST(DocLinks);

}  // namespace
}  // namespace tandemquill::db
