/*
 * Tests the request-side helpers for authentication and addresses. These are bearer-token
 * extraction, the AuthUser, MaybeAuthUser, AdminUser and ServiceUser extractors, query-token media
 * authentication, the mapping of refusals to HTTP answers, and client-IP resolution behind
 * proxies. The fixture wires a fake identity store, a revocation cache and a stub access store
 * into one AuthContext, and every extractor reads its credentials from it. Tokens are minted by
 * the same identity service, so only the fields a test changes decide the outcome.
 */
#include <gtest/gtest.h>

#include "../identity_fixture.hpp"
#include "tandemquill/server/shared.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::server {
namespace {

using Error = ServerError;
using tqtest::error_of;
using tqtest::run;
namespace asio = boost::asio;

// Builds a request whose only header is one Authorization field.
Request with_auth(std::string value) {
  Request r;
  r.headers.add("Authorization", std::move(value));
  return r;
}

std::optional<std::string> bearer(const Request& r) { return extract_bearer_token(r.headers); }

// The scheme must be exactly "Bearer " with one space, and the rest is returned as it is, so an
// extra space stays in the token and an empty token is allowed.
TEST(BearerToken, OnlyTheExactSchemeOfTheFirstFieldCounts) {
  EXPECT_EQ(bearer(with_auth("Bearer abc")), "abc");
  EXPECT_EQ(bearer(with_auth("Bearer  abc")), " abc");
  EXPECT_EQ(bearer(with_auth("Bearer ")), "");
  EXPECT_EQ(bearer(with_auth("Bearer a\tb")), "a\tb");
  // Lowercase, missing or other schemes are refused, as are tokens with a byte such as \xc3 or
  // \x7f; a tab, as in the case above, is accepted.
  for (std::string bad : {"bearer abc", "Bearer", "Bearerabc", "Basic abc", "", "Bearer \xc3\xa9", "Bearer a\x7f"})
    EXPECT_FALSE(bearer(with_auth(bad))) << bad;
  // The first Authorization field, with its name matched in any case, is a Basic one, so the later
  // Bearer field is never used.
  Request two;
  two.headers.add("x-other", "1");
  two.headers.add("authorization", "Basic x");
  two.headers.add("Authorization", "Bearer t");
  EXPECT_FALSE(bearer(two));
  EXPECT_FALSE(bearer(Request{}));
}

class ExtractorTest : public ::testing::Test {
 protected:
  // Users must exist in this store; "ghost" does not, so it fails with "user not found".
  std::shared_ptr<tqtest::FakeIdentityStore> store = std::make_shared<tqtest::FakeIdentityStore>();
  identity::IdentityService identity{tqtest::test_auth(), store, tqtest::test_options()};
  revocation::RevocationCache revoked{64};

  // Root grants only: enough for the admin decision.
  struct RootGrants : permission::AccessStore {
    std::map<std::string, std::string> grants;
    bool fail = false;
    asio::awaitable<permission::AccessResolution> resolve_access(std::string doc, std::string user) override {
      if (fail) throw ServerError::database("db down");
      permission::AccessResolution r;
      // A user without a root grant gets a default AccessResolution.
      if (doc == types::kRootDocId && grants.contains(user)) r.max_role = parse_role(grants[user]);
      co_return r;
    }
    asio::awaitable<std::optional<std::string>> effective_public_access(std::string) override { co_return std::nullopt; }
    asio::awaitable<void> upsert_permission(std::string, std::string, std::string) override { co_return; }
    asio::awaitable<void> delete_permission(std::string, std::string) override { co_return; }
  };
  std::shared_ptr<RootGrants> grants = std::make_shared<RootGrants>();
  permission::PermissionResolver perms{grants, [] { return config::AccessConfig{}; }};
  AuthContext ctx{identity, revoked, perms};

  void SetUp() override {
    // operator[] inserts default entries, which is enough for these two users to exist.
    store->users["u1"];
    store->users["svc"];
  }
  // Mints a valid token for sub with the timestamps now + 600 and now and the given role and
  // scope, plus a fresh random UUID string so that no two tokens are alike.
  std::string token(std::string sub, std::string role, std::optional<std::string> scope = std::nullopt) {
    auto now = static_cast<std::uint64_t>(identity.clock().unix_now());
    return identity.encode_token({sub, "name", now + 600, now, role, std::nullopt, scope, types::Uuid::v4().to_string()});
  }
  // Runs the extractor, expecting it to throw, and returns the error it raised.
  template <class T>
  Error refusal(const Request& r) {
    return error_of([&] { run(T::from_request(ctx, r)); });
  }
};

TEST_F(ExtractorTest, AuthUserRefusesMissingHeadersAndMediaTokens) {
  EXPECT_EQ(run(AuthUser::from_request(ctx, with_auth("Bearer " + token("u1", "editor")))).claims.sub, "u1");
  EXPECT_EQ(refusal<AuthUser>(Request{}).display(), "authentication required");
  // A lowercase scheme is not extracted at all, so this is Unauthenticated rather than a token
  // error.
  EXPECT_EQ(refusal<AuthUser>(with_auth("bearer " + token("u1", "editor"))).kind(), Error::Kind::Unauthenticated);
  // Two spaces leave a leading space in the token, so it reaches decoding and fails there as a Jwt
  // error.
  EXPECT_EQ(refusal<AuthUser>(with_auth("Bearer  " + token("u1", "editor"))).kind(), Error::Kind::Jwt);
  auto media = with_auth("Bearer " + token("u1", "editor", "media:up1"));
  EXPECT_EQ(refusal<AuthUser>(media).display(),
            "authentication failed: media-scoped token is not valid for this endpoint");
  // MaybeAuthUser turns the media refusal and a missing header into no claims instead of an error.
  EXPECT_FALSE(run(MaybeAuthUser::from_request(ctx, media)).claims);
  EXPECT_FALSE(run(MaybeAuthUser::from_request(ctx, Request{})).claims);
  // The scope "media" without a colon is not treated as media-scoped here.
  EXPECT_TRUE(run(MaybeAuthUser::from_request(ctx, with_auth("Bearer " + token("u1", "x", "media")))).claims);
  // A failing identity store also yields no claims instead of an error.
  store->fail = true;
  EXPECT_FALSE(run(MaybeAuthUser::from_request(ctx, with_auth("Bearer " + token("u1", "editor")))).claims);
}

// Service tokens pass both AdminUser and ServiceUser without a lookup. A user becomes an admin
// only through an "admin" grant on the root document, never through the role claimed in the token.
TEST_F(ExtractorTest, AdminAndServiceDecideOnTheirOwnGrounds) {
  auto svc = with_auth("Bearer " + token("svc", "service"));
  auto claimed_admin = with_auth("Bearer " + token("u1", "admin"));
  EXPECT_EQ(run(AdminUser::from_request(ctx, svc)).claims.sub, "svc");
  EXPECT_EQ(run(ServiceUser::from_request(ctx, svc)).claims.sub, "svc");
  EXPECT_EQ(refusal<AdminUser>(claimed_admin).kind(), Error::Kind::Forbidden);
  grants->grants["u1"] = "owner";
  // An "owner" grant on root is not enough.
  EXPECT_EQ(refusal<AdminUser>(claimed_admin).kind(), Error::Kind::Forbidden);
  grants->grants["u1"] = "admin";
  EXPECT_EQ(run(AdminUser::from_request(ctx, claimed_admin)).claims.sub, "u1");
  EXPECT_EQ(refusal<ServiceUser>(claimed_admin).display(), "forbidden: insufficient permissions");
  // With lookups failing, a user token gets the database error instead of a 403.
  grants->fail = true;
  EXPECT_EQ(refusal<AdminUser>(claimed_admin).kind(), Error::Kind::Database);
  EXPECT_EQ(run(AdminUser::from_request(ctx, svc)).claims.sub, "svc");  // no lookup for service tokens
}

// authenticate_media_request takes the token from the query only if its scope is "media:" followed
// by exactly the upload id; a bearer header, if present, takes priority.
TEST_F(ExtractorTest, MediaRequestsBindTheQueryTokenToTheUpload) {
  auto media_a = token("u1", "viewer", "media:A");
  auto media = [&](Request r, std::optional<std::string> q, std::string upload) {
    return run(authenticate_media_request(ctx, r, std::move(q), std::move(upload)));
  };
  auto media_error = [&](Request r, std::optional<std::string> q, std::string upload) {
    return error_of([&] { media(std::move(r), std::move(q), std::move(upload)); });
  };
  EXPECT_EQ(media({}, media_a, "A").scope, "media:A");
  EXPECT_EQ(media_error({}, media_a, "B").payload(), "media token is bound to a different upload");
  // "media:A" does not match upload "AB": the id must match exactly, not as a prefix.
  EXPECT_EQ(media_error({}, media_a, "AB").payload(), "media token is bound to a different upload");
  // A query token without a media scope is refused.
  EXPECT_EQ(media_error({}, token("u1", "viewer"), "A").payload(), "query-string auth requires a media-scoped token");
  EXPECT_EQ(media_error({}, std::nullopt, "A").kind(), Error::Kind::Unauthenticated);
  EXPECT_EQ(media_error(with_auth("Bearer " + media_a), std::nullopt, "A").payload(),
            "media-scoped token is not valid for this endpoint");
  // The valid non-media header token is used and the garbage query token is ignored.
  EXPECT_EQ(media(with_auth("Bearer " + token("u1", "viewer")), "garbage", "A").sub, "u1");  // the header wins
}

// What a client sees for each kind of bad credential: never a 500.
TEST_F(ExtractorTest, BadCredentialsAnswer401Or403WithTheirTexts) {
  // Each case turns into the response a client would get: 401 with a fixed text or a JWT error,
  // and 403 for a missing admin grant.
  auto now = static_cast<std::uint64_t>(identity.clock().unix_now());
  // Both timestamps lie in the past, 61 and 120 s ago, so decoding rejects it as expired.
  auto expired = identity.encode_token({"u1", "name", now - 61, now - 120, "editor", std::nullopt, std::nullopt, "j"});
  auto tampered = token("u1", "editor");
  // Changes one character near the end of the token, and switching between 'A' and 'B' always
  // changes it.
  auto& sig_char = tampered[tampered.size() - 5];
  sig_char = sig_char == 'A' ? 'B' : 'A';
  struct Case {
    std::optional<std::string> header;
    int status;
    std::string body;
  } cases[] = {
      {std::nullopt, 401, R"({"error":"authentication required"})"},
      {"Basic dTpw", 401, R"({"error":"authentication required"})"},
      {"Bearer \xff", 401, R"({"error":"authentication required"})"},
      {"Bearer ", 401, ""},
      {"Bearer a.b", 401, ""},
      {"Bearer " + expired, 401, ""},
      {"Bearer " + tampered, 401, ""},
      {"Bearer " + token("ghost", "editor"), 401, R"({"error":"authentication failed: user not found"})"},
      {"Bearer " + token("u1", "editor", "media:x"), 401,
       R"({"error":"authentication failed: media-scoped token is not valid for this endpoint"})"},
  };
  for (const auto& c : cases) {
    Request r;
    // A nullopt header means the request has no Authorization field at all.
    if (c.header) r.headers.add("Authorization", *c.header);
    auto answer = to_error_response(refusal<AuthUser>(r));
    EXPECT_EQ(answer.status, c.status) << c.header.value_or("-");
    // For token errors only the prefix is fixed, since the decoder's message follows it.
    if (c.body.empty())
      EXPECT_TRUE(answer.body.starts_with(R"({"error":"JWT error: )")) << answer.body;
    else
      EXPECT_EQ(answer.body, c.body);
  }
  auto forbidden = to_error_response(refusal<AdminUser>(with_auth("Bearer " + token("u1", "editor"))));
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, R"({"error":"forbidden: insufficient permissions"})");
}

// The forwarded header is trusted only when the peer is a listed proxy. It is read right to left,
// skipping trusted proxies, and the first other address is the client. An unreadable entry on that
// path or a control byte falls back to the peer, and with no peer there is no answer.
TEST(ClientIp, ForwardedAddressesAreBelievedOnlyFromTrustedProxies) {
  config::ServerConfig settings;
  // The entry "not-an-ip" is listed but never matches; the IPv6 entry lets a v6 peer act as a
  // proxy.
  settings.trusted_proxies = {"10.0.0.2", "10.0.0.3", "not-an-ip", "2001:db8::1"};
  settings.client_ip_header = "X-Forwarded-For";
  // An empty peer string leaves peer_ip unset.
  auto ip = [&](std::string peer, std::optional<std::string> header) {
    Request r;
    if (!peer.empty()) r.peer_ip = peer;
    if (header) r.headers.add("x-forwarded-for", *header);
    return client_ip_string(settings, r);
  };
  struct Case {
    std::string peer;
    std::optional<std::string> header;
    std::optional<std::string> expected;
  } cases[] = {
      {"", "1.2.3.4", std::nullopt},
      {"192.0.2.9", "198.51.100.7", "192.0.2.9"},  // untrusted peer: header ignored
      {"10.0.0.2", "198.51.100.7, 10.0.0.3", "198.51.100.7"},
      {"10.0.0.2", "6.6.6.6, 198.51.100.7, 10.0.0.3", "198.51.100.7"},  // a spoofed left entry loses
      {"10.0.0.2", " , 198.51.100.7", "198.51.100.7"},
      {"10.0.0.2", "[2001:db8::5]:8443", "2001:db8::5"},
      {"10.0.0.2", "198.51.100.7:51234", "198.51.100.7"},
      {"10.0.0.2", "2001:db8::5", "2001:db8::5"},
      {"10.0.0.2", "2001:0db8:0:0::5", "2001:db8::5"},
      {"10.0.0.2", "gibberish", "10.0.0.2"},
      {"10.0.0.2", "198.51.100.7, gibberish", "10.0.0.2"},
      {"10.0.0.2", "10.0.0.3", "10.0.0.3"},  // only proxies: the farthest one
      {"10.0.0.2", std::nullopt, "10.0.0.2"},
      {"10.0.0.2", "1.2.3.4\x01", "10.0.0.2"},
      {"::ffff:10.0.0.2", "198.51.100.7", "::ffff:10.0.0.2"},  // mapped peer does not match the v4 entry
      {"2001:db8::1", "198.51.100.7", "198.51.100.7"},
  };
  // Ports and brackets are removed and IPv6 addresses are given in compressed form; with only
  // proxies in the header, the leftmost one is taken.
  for (const auto& c : cases) EXPECT_EQ(ip(c.peer, c.header), c.expected) << c.peer << " / " << c.header.value_or("-");

  // With no trusted proxies the header is never consulted.
  settings.trusted_proxies.clear();
  EXPECT_EQ(ip("10.0.0.2", "198.51.100.7"), "10.0.0.2");
  settings.trusted_proxies = {"10.0.0.2"};
  // A header name containing a space turns the lookup off, and the peer is used.
  settings.client_ip_header = "bad header";
  EXPECT_EQ(ip("10.0.0.2", "198.51.100.7"), "10.0.0.2");
}

}  // namespace
}  // namespace tandemquill::server
