#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "identity_fixture.hpp"

namespace tandemquill::identity {
namespace {

using tqtest::error_of;
using Error = ServerError;

constexpr std::uint64_t kNow = 1'700'000'000;

// Signs arbitrary header and payload texts with OpenSSL's one-shot HMAC, independently
// of the codec under test.
std::string sign_raw(std::string_view header_json, std::string_view payload_json, std::string_view key) {
  std::string input = base64url_encode(header_json) + "." + base64url_encode(payload_json);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + base64url_encode(mac, len);
}

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";

std::string payload(std::uint64_t exp, std::string_view extra = "") {
  return fmt::format(R"({{"sub":"u1","username":"ann","exp":{},"iat":{}{}}})", exp, kNow - 100, extra);
}

TEST(TokenCodec, WritesTheExactHeaderPayloadAndSignature) {
  TokenCodec codec("k3y");
  Claims c{"u1", "ann \"the\" admin\n", kNow + 10, kNow, "editor", std::nullopt, std::nullopt, "jti-1"};
  auto token = codec.encode(c);
  auto d1 = token.find('.'), d2 = token.rfind('.');
  EXPECT_EQ(token.substr(0, d1), "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9");
  EXPECT_EQ(*base64url_decode(token.substr(d1 + 1, d2 - d1 - 1)),
            R"({"sub":"u1","username":"ann \"the\" admin\n","exp":1700000010,"iat":1700000000,"role":"editor","uid":null,"jti":"jti-1"})");
  EXPECT_EQ(token, sign_raw(kHeader, claims_to_json(c), "k3y"));
  EXPECT_EQ(codec.decode(token, kNow), c);

  c.uid = "pairing-x";
  c.scope = "pairing";
  c.jti.reset();
  EXPECT_EQ(claims_to_json(c),
            R"({"sub":"u1","username":"ann \"the\" admin\n","exp":1700000010,"iat":1700000000,"role":"editor","uid":"pairing-x","scope":"pairing"})");
}

TEST(TokenCodec, DecodesAndRefusesByTable) {
  TokenCodec codec("secret");
  auto good = [](std::string p) { return sign_raw(kHeader, p, "secret"); };
  auto valid = good(payload(kNow));
  std::string tampered_payload = valid;
  tampered_payload[valid.find('.') + 5] ^= 1;
  std::string tampered_sig = valid;
  tampered_sig.back() = tampered_sig.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: accepted
  } cases[] = {
      {"expired 59 s ago", good(payload(kNow - 59)), ""},
      {"expired exactly 60 s ago", good(payload(kNow - 60)), ""},
      {"expired 61 s ago", good(payload(kNow - 61)), "ExpiredSignature"},
      {"HS512 header", sign_raw(R"({"typ":"JWT","alg":"HS512"})", payload(kNow), "secret"), "InvalidAlgorithm"},
      {"alg none", sign_raw(R"({"alg":"none"})", payload(kNow), "secret"), "InvalidAlgorithm"},
      {"header without alg", sign_raw(R"({"typ":"JWT"})", payload(kNow), "secret"), "JSON error: missing field `alg`"},
      {"other key", sign_raw(kHeader, payload(kNow), "secret2"), "InvalidSignature"},
      {"tampered payload", tampered_payload, "InvalidSignature"},
      {"tampered signature", tampered_sig, "InvalidSignature"},
      {"two segments", valid.substr(0, valid.rfind('.')), "InvalidToken"},
      {"four segments", valid + ".x", "InvalidToken"},
      {"empty", "", "InvalidToken"},
      {"padded signature", valid + "=", "Base64 error: invalid base64url"},
      {"duplicate sub", good(payload(kNow, R"(,"sub":"u2")")), "JSON error: duplicate field `sub`"},
      {"duplicate null jti", good(payload(kNow, R"(,"jti":null,"jti":"a")")), "JSON error: duplicate field `jti`"},
      {"user for username", good(fmt::format(R"({{"sub":"u1","user":"ann","exp":{},"iat":1}})", kNow)),
       "JSON error: missing field `username`"},
      {"no exp", good(R"({"sub":"u1","username":"ann","iat":1})"), "Missing required claim: exp"},
      {"exp as text", good(R"({"sub":"u1","username":"ann","exp":"1","iat":1})"),
       "JSON error: invalid type: string \"1\", expected u64"},
      {"negative iat", good(fmt::format(R"({{"sub":"u1","username":"ann","exp":{},"iat":-5}})", kNow)),
       "JSON error: invalid value: integer `-5`, expected u64"},
      {"role null", good(payload(kNow, R"(,"role":null)")), "JSON error: invalid type: null, expected a string"},
      {"sub as object", good(fmt::format(R"({{"sub":{{}},"username":"a","exp":{},"iat":1}})", kNow)),
       "JSON error: invalid type: map, expected a string"},
      {"payload not JSON", good("{\"sub\":"), "JSON error: "},
      {"payload a number", good("42"), "JSON error: invalid type: integer `42`, expected struct Claims"},
      {"array too short", good(fmt::format(R"(["u1","ann",{}])", kNow)),
       "JSON error: invalid length 3, expected struct Claims with 8 elements"},
      {"array form", good(fmt::format(R"(["u1","ann",{},1,"viewer",null,"media:x"])", kNow)), ""},
      {"escaped sub", good(fmt::format(R"({{"sub":"\u0041","username":"a","exp":{},"iat":1}})", kNow)), ""},
      {"leading zero", good(R"({"sub":"a","username":"a","exp":0123,"iat":1})"), "JSON error: "},
      {"trailing garbage", good(payload(kNow) + "x"), "JSON error: "},
      {"float exp", good(R"({"sub":"a","username":"a","exp":1.5,"iat":1})"),
       "JSON error: invalid type: floating point `1.5`, expected u64"},
      {"unknown members ignored", good(payload(kNow, R"(,"x":{"a":[1,{"a":2,"a":3}]},"nbf":99999999999)")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(codec.decode(c.token, kNow));
    } else {
      auto e = error_of([&] { codec.decode(c.token, kNow); });
      EXPECT_EQ(e.kind(), Error::Kind::Jwt);
      EXPECT_TRUE(e.payload().starts_with(c.error)) << e.payload();
      EXPECT_EQ(e.display(), "JWT error: " + e.payload());
    }
  }
}

TEST(TokenCodec, ReadsOptionalMembersAndTheArrayForm) {
  TokenCodec codec("s");
  auto claims = codec.decode(sign_raw(kHeader, payload(kNow, R"(,"uid":null,"extra":true)"), "s"), kNow);
  EXPECT_EQ(claims.role, "");
  EXPECT_FALSE(claims.uid);
  EXPECT_FALSE(claims.scope);
  EXPECT_FALSE(claims.jti);
  auto arr = codec.decode(sign_raw(kHeader, fmt::format(R"(["u1","ann",{},7,"viewer",null,"media:x"])", kNow), "s"),
                          kNow);
  EXPECT_EQ(arr.iat, 7u);
  EXPECT_EQ(arr.role, "viewer");
  EXPECT_EQ(arr.scope, "media:x");
  EXPECT_FALSE(arr.jti);
}

TEST(Base64Url, IsStrict) {
  EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff", 2));
  EXPECT_FALSE(base64url_decode("-_8="));
  EXPECT_FALSE(base64url_decode("+/8"));
  EXPECT_FALSE(base64url_decode("-_9"));  // spare bits set
  EXPECT_FALSE(base64url_decode("a"));
  EXPECT_EQ(base64url_decode(""), std::string());
}

TEST(Claims, MediaScopeIsAByteExactPrefix) {
  Claims c;
  EXPECT_FALSE(c.is_media_scoped());
  for (auto [scope, media] : {std::pair{"media:", true}, {"media:abc", true}, {"media", false}, {"MEDIA:x", false},
                              {"Media:x", false}, {"pairing", false}}) {
    c.scope = scope;
    EXPECT_EQ(c.is_media_scoped(), media) << scope;
  }
}

class IssueTest : public ::testing::Test {
 protected:
  std::shared_ptr<tqtest::FakeIdentityStore> store = std::make_shared<tqtest::FakeIdentityStore>();
  tqtest::ManualClock clock;
  IdentityService service{tqtest::test_auth(), store, tqtest::test_options(clock.clock())};
  std::int64_t now() const { return clock.unix_secs->load(); }
};

TEST_F(IssueTest, AccountTokenMovesIatPastTheInvalidationMark) {
  store->users["a1"].tokens_invalid_before = now();
  auto c = service.decode_token(tqtest::run(service.issue_token("a1", "pk-1", "ann", "editor")));
  EXPECT_EQ(c.iat, static_cast<std::uint64_t>(now() + 1));
  EXPECT_EQ(c.exp, c.iat + 604800);
  EXPECT_EQ(c.sub, "pk-1");
  EXPECT_FALSE(c.uid);
  EXPECT_FALSE(c.scope);
  ASSERT_TRUE(c.jti);
  EXPECT_EQ(c.jti->size(), 36u);

  store->users["a1"].tokens_invalid_before = now() + 10;
  c = service.decode_token(tqtest::run(service.issue_token("a1", "pk-1", "ann", "editor", 14400)));
  EXPECT_EQ(c.iat, static_cast<std::uint64_t>(now() + 11));
  EXPECT_EQ(c.exp, c.iat + 14400);

  store->users["a1"].tokens_invalid_before = now() - 5;
  c = service.decode_token(tqtest::run(service.issue_session_token("a1", "pk-1", "ann", "editor")));
  EXPECT_EQ(c.iat, static_cast<std::uint64_t>(now()));

  store->fail = true;  // the read failing only loses the adjustment
  c = service.decode_token(tqtest::run(service.issue_token("a1", "pk-1", "ann", "editor")));
  EXPECT_EQ(c.iat, static_cast<std::uint64_t>(now()));
}

TEST_F(IssueTest, MediaAndPairingTokens) {
  Claims caller{"u1", "ann", 0, 0, "viewer", "uid-7", std::nullopt, "j"};
  for (auto [requested, granted] : {std::pair<std::int64_t, std::uint64_t>{0, 1}, {-5, 1}, {1, 1}, {300, 300},
                                    {1'000'000'000, 604800}}) {
    auto [token, got] = service.issue_media_token(caller, "up-1", requested);
    EXPECT_EQ(got, granted);
    auto c = service.decode_token(token);
    EXPECT_EQ(c.exp - c.iat, granted);
    EXPECT_EQ(c.scope, "media:up-1");
    EXPECT_EQ(c.uid, "uid-7");
    EXPECT_EQ(c.role, "viewer");
    EXPECT_TRUE(c.is_media_scoped());
    EXPECT_NE(c.jti, caller.jti);
  }
  auto p = service.decode_token(service.issue_pairing_token());
  EXPECT_EQ(p.sub, "__pairing__");
  EXPECT_EQ(p.username, "pairing");
  EXPECT_EQ(p.role, "");
  ASSERT_TRUE(p.uid);
  EXPECT_TRUE(p.uid->starts_with("pairing-"));
  EXPECT_EQ(p.uid->size(), 8u + 36u);
  EXPECT_EQ(p.scope, "pairing");
  EXPECT_EQ(p.exp - p.iat, 300u);
  EXPECT_NE(p.jti, std::optional<std::string>(p.uid->substr(8)));
}

TEST(SessionTokenHash, IsSha256Base64Url) {
  EXPECT_EQ(hash_session_token(""), "sha256:47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  auto h = hash_session_token("some.token.text");
  EXPECT_EQ(h.size(), 50u);
  EXPECT_EQ(h, hash_session_token("some.token.text"));
  EXPECT_NE(h, hash_session_token("some.token.texu"));
}

TEST(InviteCode, ShapeAndUniformity) {
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::map<char, int> counts;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    auto code = generate_invite_code();
    ASSERT_EQ(code.size(), 14u);
    for (int k = 0; k < 14; ++k) {
      if (k == 4 || k == 9) {
        ASSERT_EQ(code[k], '-');
      } else {
        ASSERT_NE(kAlphabet.find(code[k]), std::string_view::npos) << code;
        ++counts[code[k]];
      }
    }
  }
  ASSERT_EQ(counts.size(), 32u);
  const double expected = kDraws * 12.0 / 32;
  for (auto [ch, n] : counts) EXPECT_NEAR(n, expected, expected * 0.08) << ch;
}

TEST(DeviceSessionSummary, HasTheListedMembersInOrder) {
  DeviceSessionInfo row{"s1", "k1", std::nullopt, 10, 20, std::nullopt};
  EXPECT_EQ(device_session_summary(row).dump(),
            R"({"id":"s1","keyId":"k1","deviceName":null,"issuedAt":10,"expiresAt":20,"lastUsedAt":null})");
  row.device_name = "phone";
  row.last_used_at = 15;
  EXPECT_EQ(device_session_summary(row).dump(),
            R"({"id":"s1","keyId":"k1","deviceName":"phone","issuedAt":10,"expiresAt":20,"lastUsedAt":15})");
}

}  // namespace
}  // namespace tandemquill::identity
