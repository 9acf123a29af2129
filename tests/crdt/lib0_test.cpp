/*
 * Checks the lib0 encoder and decoder against fixed byte tables written as hex. The tables cover
 * var uints, var ints with sign and negative zero, the tag chosen for each Any, key order of
 * decoded objects, refusal of malformed or over-long input, and zero-padded numbers. Separate
 * cases check JSON parsing and stringifying in JavaScript style, and a lone surrogate written as a
 * replacement character.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "crdt/crdt.hpp"

using crdt::Any;
using crdt::Bytes;
using crdt::lib0::Decoder;
using crdt::lib0::Encoder;

namespace {

// Reads two hex digits at a time and skips single spaces. In "ab cd", i=0 reads "ab"; at i=2 the
// space sets i to 1, and the loop's +2 moves to 3 for "cd". A trailing odd digit is dropped.
Bytes hex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

TEST(Lib0, VarUintTable) {
  struct Case {
    std::uint64_t v;
    const char* bytes;
  } cases[] = {{0, "00"},          {1, "01"},          {127, "7f"},         {128, "8001"},
               {300, "ac02"},      {16384, "808001"},  {0xFFFFFFFF, "ffffffff0f"},
               {(1ull << 53) - 1, "ffffffffffffff0f"}};
  // Each case must encode to the exact bytes, decode to the same value and leave the decoder at
  // its end.
  for (const auto& c : cases) {
    Encoder e;
    e.write_var_uint(c.v);
    EXPECT_EQ(e.data(), hex(c.bytes)) << c.v;
    Decoder d(e.data());
    EXPECT_EQ(d.read_var_uint(), c.v);
    EXPECT_TRUE(d.at_end());
  }
}

TEST(Lib0, VarIntTableWithSignBitAndNegativeZero) {
  struct Case {
    double v;
    const char* bytes;
  } cases[] = {{0, "00"}, {1, "01"}, {-1, "41"}, {63, "3f"}, {64, "8001"}, {-64, "c001"},
               {-0.0, "40"}, {2147483647, "bfffffff0f"}, {-2147483647, "ffffffff0f"}};
  for (const auto& c : cases) {
    Encoder e;
    e.write_var_int(c.v);
    EXPECT_EQ(e.data(), hex(c.bytes)) << c.v;
    Decoder d(e.data());
    double back = d.read_var_int();
    EXPECT_EQ(back, c.v);
    // Needed because EXPECT_EQ treats -0.0 and 0.0 as equal, so only signbit shows that negative
    // zero survived.
    EXPECT_EQ(std::signbit(back), std::signbit(c.v));
  }
}

TEST(Lib0, AnyTagChoiceForNumbers) {
  struct Case {
    Any v;
    const char* bytes;
  } cases[] = {
      {Any(5.0), "7d05"},
      {Any(0.5), "7c3f000000"},
      {Any(2147483648.0), "7c4f000000"},  // 2^31 fits a float32
      {Any(0.1), "7b3fb999999999999a"},
      {Any(std::nan("")), "7b7ff8000000000000"},
      {Any(std::numeric_limits<double>::infinity()), "7c7f800000"},
      {Any::bigint(-2), "7afffffffffffffffe"},
      {Any(), "7f"},
      {Any::null(), "7e"},
      {Any(true), "78"},
      {Any(false), "79"},
      {Any("hé"), "7703 68c3a9"},
      {Any(Bytes{1, 2}), "74020102"},
      {Any(Any::Array{Any(1), Any("a")}), "7502 7d01 770161"},
  };
  // Only encoding is checked here, since the tag chosen depends on the value's range and
  // precision.
  for (const auto& c : cases) {
    Encoder e;
    e.write_any(c.v);
    EXPECT_EQ(e.data(), hex(c.bytes)) << c.bytes;
  }
}

TEST(Lib0, AnyObjectRoundTripPutsIndexKeysFirst) {
  Encoder e;
  // Writes an object by hand, tag first and then the count, with keys in the order b, 2, a.
  e.write_u8(118);
  e.write_var_uint(3);
  e.write_var_string("b");
  e.write_any(Any(1));
  e.write_var_string("2");
  e.write_any(Any(2));
  e.write_var_string("a");
  e.write_any(Any(3));
  Decoder d(e.data());
  Any v = d.read_any();
  ASSERT_TRUE(v.is_object());
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  // The integer-like key comes first, and the other keys keep the order they were written in.
  EXPECT_EQ(o[0].first, "2");
  EXPECT_EQ(o[1].first, "b");
  EXPECT_EQ(o[2].first, "a");
}

TEST(Lib0, MalformedInputThrows) {
  const char* cases[] = {
      "",            // nothing to read
      "80",          // var uint continues past the end
      "ffffffffffffffff7f",  // beyond 2^53
      "77 05 6869",  // string longer than the input
      "77 02 c328",  // invalid UTF-8
      "77 03 eda080",  // encoded surrogate
      "7b 0102",     // truncated float64
      "73",          // unknown tag
      "76 05",       // object count past the end
      "75 ff ff ff 0f",  // huge array count
  };
  // Every case must raise crdt::Error from read_any, not return a value.
  for (const char* c : cases) {
    Bytes b = hex(c);
    Decoder d(b);
    EXPECT_THROW(d.read_any(), crdt::Error) << c;
  }
}

// Zero groups may pad a number past 64 bits (the fuzzer found the shift); bits that far are refused.
TEST(Lib0, PaddedVarNumbers) {
  const Bytes padded_uint = hex("85 80 80 80 80 80 80 80 80 80 80 00");
  Decoder u(padded_uint);
  EXPECT_EQ(u.read_var_uint(), 5u);
  EXPECT_TRUE(u.at_end());
  const Bytes padded_int = hex("7d c5 80 80 80 80 80 80 80 80 80 80 00");
  Decoder i(padded_int);
  EXPECT_EQ(i.read_any(), Any(-5));
  // A nonzero group beyond 64 bits must throw instead of being shifted away.
  for (const char* bad : {"80 80 80 80 80 80 80 80 80 80 01", "80 80 80 80 80 80 80 80 80 02"}) {
    Bytes b = hex(bad);
    Decoder d(b);
    EXPECT_THROW(d.read_var_uint(), crdt::Error) << bad;
  }
}

TEST(Json, StringifyLikeJavaScript) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{ \"x\" : 1.0 }", "{\"x\":1}"},
      {"[1e21, 1e-7, 123456789012345680000, 0.000001, -0]", "[1e+21,1e-7,123456789012345680000,0.000001,0]"},
      {"\"\\u0001\\ud800\\n\\u00e9\\/\"", "\"\\u0001\\ud800\\n\xC3\xA9/\""},
      {"{\"b\":1,\"1\":2,\"b\":3}", "{\"1\":2,\"b\":3}"},
      {"1e400", "null"},
      {"[true,false,null,\"\"]", "[true,false,null,\"\"]"},
  };
  // Parsing then stringifying must match JavaScript. Duplicate keys keep the last value,
  // integer-like keys go first, and out-of-range numbers become null.
  for (const auto& c : cases) EXPECT_EQ(Any::from_json(c.in).to_json(), c.out) << c.in;
  for (const char* bad : {"", "{", "[1,]", "01", "1.", "tru", "\"a", "{\"a\" 1}", "1 2", "'a'"})
    EXPECT_THROW(Any::from_json(bad), crdt::Error) << bad;
  // Bytes stringify as an object keyed by index.
  EXPECT_EQ(Any(Bytes{7, 8}).to_json(), "{\"0\":7,\"1\":8}");
  // Bigints have no JSON form, so stringifying one throws.
  EXPECT_THROW(Any::bigint(1).to_json(), crdt::Error);
}

TEST(Lib0, LoneSurrogateIsWrittenAsReplacementCharacter) {
  Encoder e;
  e.write_var_string(Any::from_json("\"a\\udc00b\"").as_string());
  // The unpaired surrogate from the JSON escape is written as the UTF-8 replacement character
  // between "a" and "b".
  EXPECT_EQ(e.data(), hex("05 61efbfbd62"));
}

}  // namespace
