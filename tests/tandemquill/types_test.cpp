/*
 * Checks UUID parsing and generation: the four accepted text forms all canonicalise to lowercase
 * hyphenated text, near misses are refused, and v7 values sort strictly upward as strings.
 */
#include <gtest/gtest.h>

#include <set>

#include "tandemquill/types.hpp"

namespace tandemquill::types {

TEST(Uuid, ParsesTheFourFormsAndRefusesTheRest) {
  const std::string canon = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (std::string_view form : {"0f8fad5bd9cb469fa16570867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                                "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(canonical_uuid(form), canon) << form;
  }
  for (std::string_view bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b_d9cb-469f-a165-70867728950e",
                               "{0f8fad5b-d9cb-469f-a165-70867728950e", "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
                               "0f8fad5bd9cb469fa16570867728950g", "0f8fad5b-d9cb-469f-a165-70867728950e "}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Uuid, V7IsMonotonicAndVersioned) {
  std::string prev;
  for (int i = 0; i < 10000; ++i) {
    auto s = Uuid::v7().to_string();
    // Index 14 is the first character of the third group (8 hex, hyphen, 4 hex, hyphen), which
    // holds the version digit.
    ASSERT_EQ(s[14], '7');
    ASSERT_GT(s, prev);
    prev = s;
  }
  EXPECT_EQ(Uuid::v4().to_string()[14], '4');
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), kRootDocId);
}

}  // namespace tandemquill::types
