/*
 * Checks the sync wire format: var-uint and var-string encoding, lossy UTF-8 decoding of strings
 * read off the wire, the auth-frame parser and the message writers. Every frame starts with the
 * document name as a var-string, then a message kind and its body, so expected frames are built
 * here by concatenating those pieces.
 */
#include "tandemquill/sync/frame.hpp"

#include <gtest/gtest.h>

namespace tandemquill::sync {
namespace {

constexpr std::string_view kDoc = "0b4f1e6a-3c2d-4e5f-8a9b-0c1d2e3f4a5b";

// Narrows each int to one byte, so the literals below can be written as plain hex without casts;
// values above 0xFF would wrap.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes name_bytes(std::string_view name) {
  Bytes out;
  write_var_string(out, name);
  return out;
}

TEST(SyncFrame, VarUintLayout) {
  struct Case {
    std::uint64_t value;
    Bytes expected;
  };
  // Seven bits per byte, low group first, high bit set when more follow: the low seven bits of 300
  // are 0x2C, adding the continuation bit gives 0xAC, and 300 >> 7 = 2 ends the sequence.
  const Case cases[] = {{0, bytes({0x00})},
                        {127, bytes({0x7F})},
                        {128, bytes({0x80, 0x01})},
                        {300, bytes({0xAC, 0x02})}};
  for (const auto& c : cases) {
    Bytes out;
    write_var_uint(out, c.value);
    EXPECT_EQ(out, c.expected) << c.value;
  }
}

TEST(SyncFrame, ReadVarString) {
  struct Case {
    const char* label;
    Bytes input;
    std::optional<std::string> text;
    std::size_t rest;
  };
  // 0x80 0x01 decodes to 0 + (1 << 7) = 128, so a 128-byte name needs a two-byte length.
  Bytes long_name(1 + 1 + 128, 'a');
  long_name[0] = 0x80;
  long_name[1] = 0x01;
  // Six-byte varuints are refused; 0xFF 0xFF 0xFF 0xFF 0x1F decodes to 2^33 - 1, above 2^32.
  // Malformed UTF-8 does not fail the read but becomes U+FFFD: once for a truncated sequence, and
  // once per byte of a surrogate. The rest field counts the bytes left after the string.
  const Case cases[] = {
      {"empty input", {}, std::nullopt, 0},
      {"zero length", bytes({0x00, 0x05}), "", 1},
      {"two-byte length", long_name, std::string(128, 'a'), 0},
      {"five continuation bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), std::nullopt, 0},
      {"varuint runs off the end", bytes({0x80}), std::nullopt, 0},
      {"length beyond the message", bytes({0x05, 'a', 'b'}), std::nullopt, 0},
      {"length beyond 2^32", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 'a'}), std::nullopt, 0},
      {"0xFF replaced", bytes({0x03, 'a', 0xFF, 'b'}), "a\xEF\xBF\xBD" "b", 0},
      {"truncated sequence replaced once", bytes({0x03, 0xE2, 0x82, 'x'}), "\xEF\xBF\xBDx", 0},
      {"surrogate bytes replaced per byte", bytes({0x03, 0xED, 0xA0, 0x80}),
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},
      {"astral character kept", bytes({0x04, 0xF0, 0x9F, 0x98, 0x80, 0x07}), "\xF0\x9F\x98\x80", 1},
  };
  for (const auto& c : cases) {
    auto got = read_var_string(c.input);
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.label;
    if (got) {
      EXPECT_EQ(got->first, *c.text) << c.label;
      EXPECT_EQ(got->second.size(), c.rest) << c.label;
    }
  }
}

TEST(SyncFrame, ParseAuthFrame) {
  // Auth body: kind 0x02, subtype 0x00 for a token, then the token as a var-string.
  const Bytes token_body = concat(bytes({0x02, 0x00}), name_bytes("tok"));
  struct Case {
    const char* label;
    Bytes frame;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::string urn = "urn:uuid:" + std::string(kDoc);
  // The name must parse as a UUID but is returned as received, so the urn form stays. Bytes after
  // the token are ignored. A permission-denied subtype (0x01) sent by a client is refused.
  const Case cases[] = {
      {"token frame", concat(name_bytes(kDoc), token_body), std::pair{std::string(kDoc), std::string("tok")}},
      {"extra bytes ignored", concat(concat(name_bytes(kDoc), token_body), bytes({1, 2, 3})),
       std::pair{std::string(kDoc), std::string("tok")}},
      {"urn form kept as received", concat(name_bytes(urn), token_body), std::pair{urn, std::string("tok")}},
      {"permission denied from a client",
       concat(name_bytes(kDoc), concat(bytes({0x02, 0x01}), name_bytes("x"))), std::nullopt},
      {"not an auth kind", concat(name_bytes(kDoc), concat(bytes({0x00, 0x00}), name_bytes("x"))), std::nullopt},
      {"no kind", name_bytes(kDoc), std::nullopt},
      {"name not a uuid", concat(name_bytes("notes"), token_body), std::nullopt},
      {"token truncated", concat(name_bytes(kDoc), bytes({0x02, 0x00, 0x05, 'a'})), std::nullopt},
      {"type varuint truncated", concat(name_bytes(kDoc), bytes({0x02, 0x80})), std::nullopt},
      {"token not utf-8", concat(name_bytes(kDoc), bytes({0x02, 0x00, 0x01, 0xFF})), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_auth_frame(c.frame), c.expected) << c.label;
  }
}

TEST(SyncFrame, Writers) {
  const Bytes name = name_bytes(kDoc);
  // kDoc has 36 characters, so its length prefix is the single byte 0x24.
  ASSERT_EQ(name[0], 0x24);
  EXPECT_EQ(encode_close_message(kDoc, "auth_expired"),
            concat(name, concat(bytes({0x07, 0x0C}), Bytes(as_bytes("auth_expired").begin(),
                                                             as_bytes("auth_expired").end()))));
  EXPECT_EQ(encode_auth_authenticated(kDoc, "viewer"), concat(name, concat(bytes({0x02, 0x02}), name_bytes("viewer"))));
  EXPECT_EQ(encode_auth_permission_denied(kDoc, "no"), concat(name, concat(bytes({0x02, 0x01}), name_bytes("no"))));
  EXPECT_EQ(encode_stateless_message(kDoc, "{}"), concat(name, concat(bytes({0x05}), name_bytes("{}"))));
  EXPECT_EQ(encode_var_buf({}), bytes({0x00, 0x00}));
  const Bytes update = bytes({0x00, 0x00});
  // encode_update_body writes 0x02 and then the update as a var-buf, here length 0x02 followed by
  // the two bytes.
  EXPECT_EQ(encode_message(kDoc, 0, encode_update_body(update)), encode_update_message(kDoc, update));
  EXPECT_EQ(encode_update_message(kDoc, update), concat(name, bytes({0x00, 0x02, 0x02, 0x00, 0x00})));
  EXPECT_EQ(encode_message(kDoc, 8, bytes({0x01})), concat(name, bytes({0x08, 0x01})));
  // Round trip through the reader.
  auto read = read_var_string(encode_close_message(kDoc, "x"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, kDoc);
  EXPECT_EQ(read->second.size(), 3u);
}

}  // namespace
}  // namespace tandemquill::sync
