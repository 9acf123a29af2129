/*
 * Checks valid() and lossy() against one table. Each string valid() accepts passes through lossy()
 * unchanged, and each rejected one shows where U+FFFD replacements land.
 */
#include "tandemquill/utf8.hpp"

#include <gtest/gtest.h>

namespace tandemquill::utf8 {
namespace {

TEST(Utf8, ValidAndLossyAgree) {
  struct Case {
    const char* label;
    std::string input;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  // An incomplete but well-formed start becomes one U+FFFD. Bytes that cannot form a valid
  // sequence, such as overlong forms, surrogates or code points above U+10FFFF, are replaced one
  // per byte.
  const Case cases[] = {
      {"ascii", "abc", true, "abc"},
      {"empty", "", true, ""},
      {"astral", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"stray continuation", "a\x80" "b", false, "a" + r + "b"},
      {"overlong slash", "\xC0\xAF", false, r + r},
      {"overlong three bytes", "\xE0\x80\xAF", false, r + r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"truncated at the end", "x\xE2\x82", false, "x" + r},
      {"truncated before ascii", "\xF0\x9F\x98" "a", false, r + "a"},
      {"0xFF", std::string("\xFF", 1), false, r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.input), c.valid) << c.label;
    EXPECT_EQ(lossy(c.input), c.lossy) << c.label;
  }
}

}  // namespace
}  // namespace tandemquill::utf8
