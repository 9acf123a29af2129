// The identity logic over the real database layer, on every backend.
#include <gtest/gtest.h>

#include "db/storage_fixture.hpp"
#include "identity_fixture.hpp"
#include "tandemquill/db/revoked_tokens.hpp"
#include "tandemquill/db/user_keys.hpp"
#include "tandemquill/db/users.hpp"

namespace tandemquill::identity {
namespace {

using tqtest::error_of;

class IdentityDbTest : public db::StorageTest {
 protected:
  void SetUp() override {
    db::StorageTest::SetUp();
    // A fixed clock: token times compare in whole seconds, and a second boundary between
    // issuing and checking would change the outcome.
    service = std::make_unique<IdentityService>(tqtest::test_auth(), db(), tqtest::test_options(clock.clock()));
    run([&](db::Conn& c) { db::create_user(c, "u1", "ann", std::nullopt, std::nullopt, std::nullopt, std::nullopt); });
  }
  void revoke(const std::string& jti, std::int64_t at) {
    run([&](db::Conn& c) {
      db::revoke_token(c, jti, "u1", at + 3600, at);
    });
  }
  std::string token(std::string sub, std::optional<std::string> jti) {
    auto now = static_cast<std::uint64_t>(service->clock().unix_now());
    Claims c;
    c.sub = std::move(sub);
    c.username = "ann";
    c.exp = now + 600;
    c.iat = now;
    c.jti = std::move(jti);
    return service->encode_token(c);
  }

  tqtest::ManualClock clock;
  std::unique_ptr<IdentityService> service;
};

TEST_P(IdentityDbTest, ValidatesAgainstTheStoredState) {
  revocation::RevocationCache revoked(64);
  EXPECT_EQ(tqtest::run(validate_token(*service, revoked, token("u1", "j-ok"))).sub, "u1");
  revoke("j-bad", 100);
  EXPECT_EQ(error_of([&] { tqtest::run(validate_token(*service, revoked, token("u1", "j-bad"))); }).payload(),
            "token revoked");
  EXPECT_TRUE(revoked.contains("j-bad"));
  EXPECT_EQ(error_of([&] { tqtest::run(validate_token(*service, revoked, token("ghost", "j"))); }).payload(),
            "user not found");

  tqtest::run(service->invalidate_user_tokens("u1", service->clock().unix_now()));
  EXPECT_EQ(error_of([&] { tqtest::run(validate_token(*service, revoked, token("u1", "j-ok"))); }).payload(),
            "token invalidated");
  auto fresh = service->decode_token(tqtest::run(service->issue_token("u1", "u1", "ann", "")));
  EXPECT_EQ(fresh.iat, static_cast<std::uint64_t>(service->clock().unix_now() + 1));

  run([&](db::Conn& c) { db::set_user_revoked(c, "u1", true); });
  tqtest::run(service->invalidate_user_tokens("u1", std::nullopt));
  EXPECT_EQ(error_of([&] { tqtest::run(validate_token(*service, revoked, token("u1", "j-ok"))); }).payload(),
            "account revoked");
  EXPECT_NO_THROW(tqtest::run(check_token_revocation(*service, token("u1", "j-ok"), revoked)));
}

TEST_P(IdentityDbTest, PasswordsAndKeysAreStored) {
  tqtest::run(service->set_user_password("u1", "long enough"));
  auto user = run([&](db::Conn& c) { return db::get_user(c, "u1"); });
  ASSERT_TRUE(user && user->password_hash);
  EXPECT_NO_THROW(verify_password("long enough", *user->password_hash));

  auto key = generate_key_pair().public_key;
  tqtest::run(service->register_user_key("u1", key, "laptop", std::nullopt, std::nullopt, "register"));
  auto e = error_of([&] {
    tqtest::run(service->register_user_key("u1", key, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  });
  EXPECT_EQ(e.kind(), ServerError::Kind::Conflict);
  EXPECT_EQ(e.payload(), "public key already registered");
  auto keys = run([&](db::Conn& c) { return db::list_user_keys(c, "u1"); });
  ASSERT_EQ(keys.size(), 1u);
}

TEST_P(IdentityDbTest, RevocationCacheWarmsWithTheNewestRevocations) {
  for (int i = 0; i < 70; ++i) revoke("r" + std::to_string(i), 1000 + i);
  revoke("r0", 9999);  // a second revocation keeps the first row
  auto cache = tqtest::run(revocation::build_revocation_cache(db(), 10));
  EXPECT_EQ(cache->capacity(), 64u);
  EXPECT_EQ(cache->size(), 64u);
  EXPECT_FALSE(cache->contains("r0"));
  EXPECT_FALSE(cache->contains("r5"));
  EXPECT_TRUE(cache->contains("r6"));
  EXPECT_TRUE(cache->contains("r69"));
  cache->insert("new");
  EXPECT_FALSE(cache->contains("r69"));  // the newest was warmed first, so it leaves first
}

INSTANTIATE_STORAGE_TEST(IdentityDbTest);

}  // namespace
}  // namespace tandemquill::identity
