// UTF-16 offsets inside one text run, at every position, through the two paths that map them
// to bytes: encoding from a state vector that ends inside the run, and a local insert that
// splits it. Runs of mixed widths, and ASCII runs, whose mapping is one to one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/crdt.hpp"
#include "crdt/lib0.hpp"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// The run's characters with their UTF-16 widths.
std::vector<std::pair<std::string, int>> chars_of(const std::string& s) {
  std::vector<std::pair<std::string, int>> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.emplace_back(s.substr(i, n), n == 4 ? 2 : 1);
    i += n;
  }
  return out;
}

// Text before and after UTF-16 offset k; a cut inside a pair leaves U+FFFD on either side.
std::pair<std::string, std::string> cut(const std::string& s, std::size_t k) {
  std::string before, after;
  std::size_t u = 0;
  for (const auto& [ch, width] : chars_of(s)) {
    if (u + width <= k) {
      before += ch;
    } else if (u >= k) {
      after += ch;
    } else {
      before += kFffd;
      after += kFffd;
    }
    u += width;
  }
  return {before, after};
}

crdt::Bytes var_string_then_empty_delete_set(const std::string& s) {
  crdt::lib0::Encoder e;
  e.write_var_string(s);
  e.write_var_uint(0);
  return e.take();
}

TEST(TextOffsets, EveryOffsetOfARunEncodesAndSplitsAtTheRightByte) {
  const std::string runs[] = {
      "a\xF0\x9F\x98\x80" "b\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E" "cd\xE6\x97\xA5\xF0\x9F\x98\x80",
      "plain ascii text of a run",
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x",
  };
  for (const auto& run : runs) {
    crdt::DocOptions o1;
    o1.client_id = 1;
    crdt::Doc a(o1);
    {
      auto w = a.write();
      w.get_or_create_root("t", crdt::TypeKind::Text).insert_text(w, 0, run);
      w.commit();
    }
    const auto full = a.encode_state_as_update();
    const std::size_t len = crdt::lib0::utf16_length(run);
    for (std::size_t k = 1; k < len; ++k) {
      const auto [before, after] = cut(run, k);
      crdt::StateVector sv;
      sv.set(1, k);
      const auto tail = var_string_then_empty_delete_set(after);
      const auto diff = a.encode_state_as_update(sv);
      ASSERT_GE(diff.size(), tail.size());
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), diff.end() - static_cast<std::ptrdiff_t>(tail.size())))
          << run << " from " << k;
      const auto merged_diff = crdt::diff_update(full, sv.encode());
      EXPECT_EQ(merged_diff, diff) << run << " from " << k;

      crdt::DocOptions o2;
      o2.client_id = 2;
      crdt::Doc b(o2);
      b.apply_update(full);
      auto w = b.write();
      auto t = w.get_or_create_root("t", crdt::TypeKind::Text);
      t.insert_text(w, k, "X");
      w.commit();
      EXPECT_EQ(t.text(b.read()), before + "X" + after) << run << " at " << k;
    }
  }
}

}  // namespace
