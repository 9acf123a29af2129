/*
 * Tests the identity module: Argon2id password hashing and its PHC strings, token validation with
 * its revocation cache and per-user invalidation time, single-use login challenges, Ed25519
 * challenge signatures and user key registration. Most tests build an IdentityService over
 * tqtest::FakeIdentityStore, whose fields script the database's answers, failures and probe
 * counters, and drive its coroutines with tqtest::run. ManualClock moves wall time (unix_secs) and
 * monotonic time separately, and challenge expiry and the invalidation cache depend on that split.
 * EnvGuard restores TANDEMQUILL_TEST after the tests that change it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sodium.h>

#include "identity_fixture.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/config.hpp"

namespace tandemquill::identity {
namespace {

using tqtest::error_of;
using Error = ServerError;
using tqtest::run;

// ---- passwords ----

class EnvGuard {
 public:
  // Captures the value, or its absence, at construction; the destructor restores exactly that, so
  // a test may set or unset the variable freely.
  EnvGuard() {
    if (const char* v = std::getenv("TANDEMQUILL_TEST")) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_)
      setenv("TANDEMQUILL_TEST", saved_->c_str(), 1);
    else
      unsetenv("TANDEMQUILL_TEST");
  }

 private:
  std::optional<std::string> saved_;
};

// Checks which parameters hash_params_from_environment picks as the variable changes between set
// values and unset.
TEST(Passwords, ParametersFollowTheEnvironment) {
  EnvGuard guard;
  setenv("TANDEMQUILL_TEST", "", 1);
  EXPECT_EQ(hash_params_from_environment().memory_kib, 512u);
  setenv("TANDEMQUILL_TEST", "0", 1);
  EXPECT_EQ(hash_params_from_environment().memory_kib, 512u);
  setenv("TANDEMQUILL_TEST", "\xff", 1);
  EXPECT_EQ(hash_params_from_environment().memory_kib, 19456u);
  unsetenv("TANDEMQUILL_TEST");
  // With the variable unset, the production triple applies: 19456 KiB, two iterations, one lane.
  auto p = hash_params_from_environment();
  EXPECT_EQ(p.memory_kib, 19456u);
  EXPECT_EQ(p.iterations, 2u);
  EXPECT_EQ(p.lanes, 1u);
}

TEST(Passwords, HashesInPhcFormAndVerifiesAcrossParameters) {
  auto test_hash = hash_password("correct horse", test_hash_params());
  auto prod_hash = hash_password("correct horse", production_hash_params());
  // Each prefix shows the algorithm, the version and the m, t, p values of the parameter set that
  // produced it.
  EXPECT_TRUE(test_hash.starts_with("$argon2id$v=19$m=512,t=1,p=1$")) << test_hash;
  EXPECT_TRUE(prod_hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << prod_hash;
  // salt and hash: 22 and 43 characters of unpadded standard base64
  auto tail = test_hash.substr(std::string_view("$argon2id$v=19$m=512,t=1,p=1$").size());
  EXPECT_EQ(tail.size(), 22u + 1 + 43u);
  EXPECT_EQ(tail[22], '$');
  EXPECT_NE(test_hash, hash_password("correct horse", test_hash_params()));  // fresh salt

  EXPECT_NO_THROW(verify_password("correct horse", test_hash));
  EXPECT_NO_THROW(verify_password("correct horse", prod_hash));
  // A wrong password gets only the generic payload, with nothing from the parser.
  EXPECT_EQ(error_of([&] { verify_password("wrong", test_hash); }).payload(), "invalid credentials");
  // Passwords are counted by length, not ended at a zero byte: the embedded zero is part of the
  // input, so "a" alone does not match.
  EXPECT_NO_THROW(verify_password(std::string("a\0b", 3), hash_password(std::string("a\0b", 3), test_hash_params())));
  EXPECT_EQ(error_of([&] { verify_password("a", hash_password(std::string("a\0b", 3), test_hash_params())); })
                .payload(),
            "invalid credentials");
}

TEST(Passwords, MalformedStringsGiveTheParserText) {
  auto good = hash_password("pw", test_hash_params());
  // Each string fails parsing: no leading dollar, empty, a dropped first character, a bad version,
  // a repeated parameter, a non-base64 salt, a trailing field, and an unknown algorithm name.
  // Every one yields AuthFailed carrying the parser's message.
  for (std::string bad : {std::string("argon2id"), std::string(""), good.substr(1), std::string("$argon2id$v=x$m=1"),
                          std::string("$argon2id$v=19$m=512,m=512$c2FsdHNhbHQ$aGFzaA"),
                          std::string("$argon2id$v=19$m=512,t=1,p=1$s!lt$aGFzaA"), good + "$extra",
                          std::string("$ARGON$v=19")}) {
    auto e = error_of([&] { verify_password("pw", bad); });
    EXPECT_EQ(e.kind(), Error::Kind::AuthFailed) << bad;
    EXPECT_TRUE(e.payload().starts_with("password hash string invalid")) << bad << " -> " << e.payload();
  }
  // Well-formed but unsupported: the generic refusal.
  for (std::string other : {std::string("$scrypt$ln=16,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2g"),
                            std::string("$argon2id$v=19$m=1,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g"),
                            std::string("$argon2i$v=19$m=512,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g")}) {
    // These parse but are still refused with the generic payload: another algorithm, argon2id with
    // m=1, and the argon2i variant.
    EXPECT_EQ(error_of([&] { verify_password("pw", other); }).payload(), "invalid credentials") << other;
  }
}

// Checks that the coroutine comes back to the thread that started it after hashing, and that
// set_user_password checks length before writing anything.
TEST(Passwords, ServiceHashesOffTheCallingThread) {
  auto store = std::make_shared<tqtest::FakeIdentityStore>();
  IdentityService service(tqtest::test_auth(), store, tqtest::test_options());
  // operator[] creates an empty user record for a1, so the password update has a row to write.
  store->users["a1"];
  auto caller = std::this_thread::get_id();
  std::thread::id resumed;
  run([&]() -> boost::asio::awaitable<void> {
    auto phc = co_await service.hash_password("secret-pw");
    resumed = std::this_thread::get_id();
    co_await service.verify_password("secret-pw", phc);
    auto e = error_of([&] { run(service.verify_password("nope", phc)); });
    EXPECT_EQ(e.payload(), "invalid credentials");
  }());
  EXPECT_EQ(resumed, caller);

  // Seven characters is refused and the stored hash stays empty; eight is the shortest length
  // accepted.
  auto e = error_of([&] { run(service.set_user_password("a1", "1234567")); });
  EXPECT_EQ(e.kind(), Error::Kind::InvalidInput);
  EXPECT_EQ(e.payload(), "password must be at least 8 characters");
  EXPECT_TRUE(store->users["a1"].password_hash.empty());
  run(service.set_user_password("a1", "12345678"));
  EXPECT_NO_THROW(verify_password("12345678", store->users["a1"].password_hash));
  store->fail = true;
  // A store failure surfaces as a Database error instead of a silent success.
  EXPECT_EQ(error_of([&] { run(service.set_user_password("a1", "12345678")); }).kind(), Error::Kind::Database);
}

// The pool bounds the hashes: with its one slot taken, a hash waits, and the I/O thread
// stays free meanwhile.
TEST(Passwords, HashesWaitForASlotOfTheBoundedPool) {
  // A pool with a single slot, so one blocking job is enough to make the hash queue.
  auto pool = std::make_shared<blocking::Pool>(1);
  auto options = tqtest::test_options();
  options.hash_pool = pool;
  IdentityService service(tqtest::test_auth(), std::make_shared<tqtest::FakeIdentityStore>(), options);

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> slot_taken{false};
  bool hashed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto job = [&] {
          slot_taken = true;
          released.wait();
        };
        co_await pool->run(job);
      },
      boost::asio::detached);
  while (!slot_taken) io.run_for(std::chrono::milliseconds(1));
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await service.hash_password("pw");
        hashed = true;
      },
      boost::asio::detached);
  int ticks = 0;
  boost::asio::steady_timer timer(io);
  // Re-arms a 1 ms timer until 20 ticks have fired; since the context serves these handlers one by
  // one while the hash is queued, the I/O thread is shown to stay responsive.
  std::function<void()> tick = [&] {
    timer.expires_after(std::chrono::milliseconds(1));
    timer.async_wait([&](boost::system::error_code) {
      if (++ticks < 20) tick();
    });
  };
  tick();
  while (ticks < 20) io.run_one();
  // About 20 ms later the hash has still not run, because the slot is held until release.
  EXPECT_FALSE(hashed);
  release.set_value();
  // Dropping the work guard lets io.run return once the released hash finishes.
  guard.reset();
  io.run();
  EXPECT_TRUE(hashed);
}

// ---- validation ----

class ValidationTest : public ::testing::Test {
 protected:
  std::shared_ptr<tqtest::FakeIdentityStore> store = std::make_shared<tqtest::FakeIdentityStore>();
  tqtest::ManualClock clock;
  IdentityService service{tqtest::test_auth(), store, tqtest::test_options(clock.clock())};
  revocation::RevocationCache revoked{64};

  std::int64_t now() const { return clock.unix_secs->load(); }
  std::string token(std::optional<std::string> jti = "j-1", std::optional<std::string> scope = std::nullopt,
                    std::int64_t iat_offset = 0, std::string sub = "u1") {
    // exp is an hour ahead and iat is now plus iat_offset, which the invalidation tests use to
    // issue tokens after an invalidation time.
    Claims c{sub, "ann", static_cast<std::uint64_t>(now() + 3600), static_cast<std::uint64_t>(now() + iat_offset),
             "editor", std::nullopt, scope, jti};
    return service.encode_token(c);
  }
  Error validate_error(const std::string& t) { return error_of([&] { run(validate_token(service, revoked, t)); }); }
  void SetUp() override {
    store->users["u1"];
    // Installs a recorder so counters can be read back and render can be searched; failures reads
    // the counter for one reason label.
    metrics_ = metrics::install_metrics_recorder();
  }
  static std::uint64_t failures(std::string_view reason) {
    return metrics::counter("quil_auth_failures_total", {{"reason", reason}}).value();
  }
  std::shared_ptr<metrics::MetricsHandle> metrics_;
};

TEST_F(ValidationTest, RevokedIdsAreRefusedAndRememberedExceptForPairingAndMissingJti) {
  auto before = failures("revoked");
  store->revoked_jtis = {"j-1"};
  auto e = validate_error(token());
  EXPECT_EQ(e.display(), "authentication failed: token revoked");
  // The first refusal asks the store once and remembers the jti in the cache.
  EXPECT_EQ(store->revoked_probes, 1);
  EXPECT_TRUE(revoked.contains("j-1"));
  store->revoked_jtis.clear();  // the cache answers from now on
  EXPECT_EQ(validate_error(token()).payload(), "token revoked");
  // The second refusal comes from the cache: the store's list is now empty and its probe count
  // stays at one, yet the revoked counter has grown by two in all.
  EXPECT_EQ(store->revoked_probes, 1);
  EXPECT_EQ(failures("revoked"), before + 2);
  EXPECT_NE(metrics_->render().find("quil_auth_failures_total{reason=\"revoked\"} " + std::to_string(before + 2)),
            std::string::npos);

  store->revoked_jtis = {"j-2"};
  // Scope exactly "pairing", or no jti at all, skips the revocation lookup, so j-2 passes without
  // a probe; "Pairing" and "pairing2" are not exempt and are refused.
  EXPECT_NO_THROW(run(validate_token(service, revoked, token("j-2", "pairing"))));
  EXPECT_NO_THROW(run(validate_token(service, revoked, token(std::nullopt))));
  EXPECT_EQ(store->revoked_probes, 1);
  EXPECT_EQ(validate_error(token("j-2", "Pairing")).payload(), "token revoked");
  // A fresh cache holds no j-2 entry, so this refusal must come from the store.
  revocation::RevocationCache fresh(64);
  EXPECT_EQ(error_of([&] { run(validate_token(service, fresh, token("j-2", "pairing2"))); }).payload(),
            "token revoked");
}

TEST_F(ValidationTest, InvalidationTimeIsCachedForThirtySeconds) {
  auto before = failures("invalidated");
  store->users["u1"].tokens_invalid_before = now();
  EXPECT_EQ(validate_error(token(std::nullopt)).payload(), "token invalidated");  // no jti still checked
  // The pairing scope is not exempt from the invalidation check.
  EXPECT_EQ(validate_error(token("j", "pairing")).payload(), "token invalidated");
  // With the invalidation time at now, a token with iat now + 1 passes while iat now (offset 0)
  // was refused.
  EXPECT_NO_THROW(run(validate_token(service, revoked, token("j", std::nullopt, 1))));
  EXPECT_EQ(failures("invalidated"), before + 2);
  // Three validations but one store read: the time is cached per user.
  EXPECT_EQ(store->invalid_before_reads, 1);

  // Changed behind the cache's back: seen once the entry is 30 s old.
  store->users["u1"].tokens_invalid_before = now() + 5;
  // The time is now + 5, so iat now + 1 ought to fail, but the cached value lets it through until
  // 30 s of monotonic time pass: 29,999 ms is not enough, 30,000 ms is, and the store is then read
  // a second time.
  EXPECT_NO_THROW(run(validate_token(service, revoked, token("j", std::nullopt, 1))));
  clock.advance_mono(std::chrono::milliseconds(29'999));
  EXPECT_NO_THROW(run(validate_token(service, revoked, token("j", std::nullopt, 1))));
  clock.advance_mono(std::chrono::milliseconds(1));
  EXPECT_EQ(validate_error(token("j", std::nullopt, 1)).payload(), "token invalidated");
  EXPECT_EQ(store->invalid_before_reads, 2);

  // Through the service the next check already sees it.
  store->users["u1"].tokens_invalid_before.reset();
  clock.advance_mono(std::chrono::seconds(31));
  EXPECT_NO_THROW(run(validate_token(service, revoked, token())));
  // invalidate_user_tokens writes the store and drops the cached entry, so no 30 s wait is needed.
  run(service.invalidate_user_tokens("u1", now() + 100));
  EXPECT_EQ(validate_error(token()).payload(), "token invalidated");
}

// validate_token also checks the user row for a missing or revoked account; check_token_revocation
// skips that check and returns the claims anyway.
TEST_F(ValidationTest, AccountChecksBelongToTheHttpPathOnly) {
  auto ghost = token("j", std::nullopt, 0, "ghost");
  EXPECT_EQ(validate_error(ghost).payload(), "user not found");
  EXPECT_EQ(run(check_token_revocation(service, ghost, revoked)).sub, "ghost");
  store->users["u1"].revoked = true;
  EXPECT_EQ(validate_error(token()).payload(), "account revoked");
  EXPECT_NO_THROW(run(check_token_revocation(service, token(), revoked)));
  // A string that is not a token at all fails as a Jwt error.
  EXPECT_EQ(validate_error("not-a-token").kind(), Error::Kind::Jwt);
}

TEST_F(ValidationTest, DatabaseFailuresFailClosedAndCacheNothing) {
  store->fail = true;
  EXPECT_EQ(validate_error(token()).kind(), Error::Kind::Database);
  // After a store failure neither cache gains an entry, so a later check reads the store again.
  EXPECT_EQ(revoked.size(), 0u);
  EXPECT_EQ(validate_error(token(std::nullopt)).kind(), Error::Kind::Database);
  EXPECT_EQ(service.invalid_before_cache().size(), 0u);

  store->fail = false;
  EXPECT_NO_THROW(run(validate_token(service, revoked, token())));
  ASSERT_EQ(service.invalid_before_cache().size(), 1u);
  store->fail = true;
  EXPECT_EQ(error_of([&] { run(service.invalidate_user_tokens("u1", now())); }).kind(), Error::Kind::Database);
  EXPECT_EQ(service.invalid_before_cache().size(), 1u);  // left in place
  store->fail = false;
  run(service.invalidate_user_tokens("nobody", now()));  // no row is still a success
  run(service.invalidate_user_tokens("u1", now()));
  EXPECT_EQ(service.invalid_before_cache().size(), 0u);
}

TEST(InvalidBeforeCache, PurgesExpiredEntriesOnlyAtTheThreshold) {
  InvalidBeforeCache cache;
  auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  // Fills to one below kPurgeThreshold, all at t0; an entry is fresh only strictly before t0 +
  // kFreshFor.
  for (std::size_t i = 0; i + 1 < InvalidBeforeCache::kPurgeThreshold; ++i) cache.put(std::to_string(i), 1, t0);
  auto later = t0 + InvalidBeforeCache::kFreshFor;  // exactly at expiry: stale
  EXPECT_FALSE(cache.get("0", later));
  EXPECT_TRUE(cache.get("0", later - std::chrono::nanoseconds(1)));
  cache.put("fresh", std::nullopt, later);  // 99,999 entries: no purge
  EXPECT_EQ(cache.size(), InvalidBeforeCache::kPurgeThreshold);
  // The put that reaches the threshold only adds; the next put first drops every stale entry,
  // leaving fresh, and then adds another.
  cache.put("another", 5, later);  // 100,000: purge first
  EXPECT_EQ(cache.size(), 2u);
  // The outer optional tells a hit from a miss and the inner one holds the stored value, so a
  // cached "no time" differs from no entry.
  EXPECT_EQ(cache.get("fresh", later), std::optional<std::optional<std::int64_t>>(std::in_place, std::nullopt));
}

// ---- challenges and keys ----

std::string sign_with_seed(const std::string& seed_b64, const std::string& message) {
  // Decodes the base64url secret key as a seed, derives the key pair and signs detached, returning
  // the signature in base64url; the key must decode.
  auto seed = *base64url_decode(seed_b64);
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  return base64url_encode(sig, 64);
}

TEST(Challenges, AreSingleUseBoundToTheirKeyAndExpire) {
  tqtest::ManualClock clock;
  IdentityService service(tqtest::test_auth(), std::make_shared<tqtest::FakeIdentityStore>(), tqtest::test_options(clock.clock()));
  auto c = service.create_challenge("pk-a");
  // 43 characters of unpadded base64url carry 32 bytes.
  EXPECT_EQ(c.challenge.size(), 43u);
  // A challenge lives 60 s of wall time from its creation.
  EXPECT_EQ(c.expires_at, clock.unix_secs->load() + 60);
  EXPECT_TRUE(service.consume_challenge(c.challenge, "pk-a"));
  EXPECT_FALSE(service.consume_challenge(c.challenge, "pk-a"));

  auto d = service.create_challenge("pk-a");
  EXPECT_FALSE(service.consume_challenge(d.challenge, "pk-b"));
  EXPECT_FALSE(service.consume_challenge(d.challenge, "pk-a"));  // used up by the wrong key
  // The key must match exactly, not by prefix, and the failed attempt again uses up the challenge.
  EXPECT_FALSE(service.consume_challenge(service.create_challenge("pk-a").challenge, "pk-ab"));

  auto e = service.create_challenge("pk-a");
  auto f = service.create_challenge("pk-a");
  *clock.unix_secs += 60;
  EXPECT_TRUE(service.consume_challenge(e.challenge, "pk-a"));  // at expires_at exactly
  *clock.unix_secs += 1;
  // One second past expires_at the challenge is refused.
  EXPECT_FALSE(service.consume_challenge(f.challenge, "pk-a"));
  EXPECT_FALSE(service.consume_challenge("never-issued", "pk-a"));
}

TEST(Challenges, SweeperRemovesExpiredEntriesUntilAborted) {
  tqtest::ManualClock clock;
  auto auth = tqtest::test_auth();
  auth.challenge_cleanup_interval_secs = 0;  // treated as one second
  IdentityService service(auth, std::make_shared<tqtest::FakeIdentityStore>(), tqtest::test_options(clock.clock()));
  service.create_challenge("a");
  *clock.unix_secs += 61;
  service.create_challenge("b");
  boost::asio::io_context io;
  auto handle = service.spawn_challenge_sweeper(io.get_executor());
  io.run_for(std::chrono::milliseconds(50));  // the first tick runs at once
  // Only b remains after the first sweep.
  EXPECT_EQ(service.challenges()->size(), 1u);
  handle.abort();
  io.run_for(std::chrono::seconds(2));
  // Aborting ends the sweeper, the context runs out of work, and it stops.
  EXPECT_TRUE(io.stopped());
}

TEST(Signatures, VerifyStrictlyInTheDocumentedOrder) {
  auto kp = generate_key_pair();
  auto other = generate_key_pair();
  EXPECT_NE(kp.public_key, other.public_key);
  EXPECT_EQ(kp.public_key.size(), 43u);
  EXPECT_EQ(kp.secret_key.size(), 43u);
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  auto challenge = base64url_encode(raw, sizeof raw);
  // Signs the raw 32 bytes, not their base64url text.
  auto sig = sign_with_seed(kp.secret_key, std::string(reinterpret_cast<char*>(raw), 32));
  EXPECT_NO_THROW(verify_challenge_signature(challenge, sig, kp.public_key));

  auto short_pk = base64url_encode(std::string(31, 'a'));
  auto short_sig = base64url_encode(std::string(63, 'a'));
  // Each case breaks one input, and the expected message shows the order of checks: challenge,
  // signature and key encoding, then lengths with the key before the signature, then the signature
  // itself.
  struct Case {
    std::string challenge, signature, public_key;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {challenge + "=", sig, kp.public_key, Error::Kind::InvalidInput, "bad challenge encoding"},
      {challenge, sig + "=", kp.public_key, Error::Kind::InvalidInput, "bad signature encoding"},
      {challenge, sig, kp.public_key + "=", Error::Kind::InvalidInput, "bad public key encoding"},
      {challenge, sig, "+" + kp.public_key.substr(1), Error::Kind::InvalidInput, "bad public key encoding"},
      {challenge, sig, short_pk, Error::Kind::InvalidInput, "public key must be 32 bytes"},
      {challenge, short_sig, kp.public_key, Error::Kind::InvalidInput, "signature must be 64 bytes"},
      {challenge, short_sig, short_pk, Error::Kind::InvalidInput, "public key must be 32 bytes"},
      {challenge, sig, other.public_key, Error::Kind::AuthFailed, "invalid signature"},
      {challenge, sign_with_seed(kp.secret_key, challenge), kp.public_key, Error::Kind::AuthFailed,
       "invalid signature"},  // signed over the text, not the bytes
  };
  for (const auto& c : cases) {
    auto e = error_of([&] { verify_challenge_signature(c.challenge, c.signature, c.public_key); });
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.payload(), c.message);
  }

  // S + L is the same signature with a non-canonical scalar: refused.
  auto bytes = *base64url_decode(sig);
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds the 32-byte constant L to the second half of the signature, little-endian with the carry
  // moved into each next byte; the first half stays as it was.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(bytes[32 + i]) + L[i] + carry;
    bytes[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  EXPECT_EQ(error_of([&] { verify_challenge_signature(challenge, base64url_encode(bytes), kp.public_key); })
                .payload(),
            "invalid signature");

  // The identity point decodes but is of small order.
  std::string identity(32, '\0');
  identity[0] = 1;
  EXPECT_EQ(error_of([&] { verify_challenge_signature(challenge, sig, base64url_encode(identity)); }).payload(),
            "invalid signature");
}

// Walks keys whose first byte runs from 2 to 39 with the rest zero. Keys the decoder rejects must
// also fail libsodium's point check, the others fail only at the signature, and at least six must
// be off the curve.
TEST(Signatures, KeysOffTheCurveAreRefusedAsInvalidPublicKeys) {
  auto sig = base64url_encode(std::string(64, '\x01'));
  int off_curve = 0;
  for (int y = 2; y < 40; ++y) {
    std::string pk(32, '\0');
    pk[0] = static_cast<char>(y);
    auto e = error_of([&] { verify_challenge_signature("AAAA", sig, base64url_encode(pk)); });
    bool valid_point = crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(pk.data()));
    if (e.payload() == "invalid public key: Cannot decompress Edwards point") {
      ++off_curve;
      EXPECT_FALSE(valid_point) << y;
    } else {
      EXPECT_EQ(e.payload(), "invalid signature") << y;
    }
  }
  EXPECT_GT(off_curve, 5);
}

TEST(UserKeys, RegistrationChecksEncodingAndLengthOnly) {
  auto store = std::make_shared<tqtest::FakeIdentityStore>();
  IdentityService service(tqtest::test_auth(), store, tqtest::test_options());
  auto reg = [&](std::string pk) { run(service.register_user_key("u1", pk, "phone", std::nullopt, "u0", "register")); };
  EXPECT_EQ(error_of([&] { reg("abc="); }).payload(), "invalid public key encoding");
  EXPECT_EQ(error_of([&] { reg(base64url_encode(std::string(31, 'x'))); }).payload(), "public key must be 32 bytes");
  std::string off_curve(32, '\0');
  off_curve[0] = 2;
  for (int y = 2; y < 40; ++y) {
    off_curve[0] = static_cast<char>(y);
    // Takes the first such key that is not a valid point; registering it succeeds, so registration
    // does no curve check.
    if (!crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(off_curve.data()))) break;
  }
  auto text = base64url_encode(off_curve);
  reg(text);
  ASSERT_EQ(store->keys.size(), 1u);
  EXPECT_EQ(store->keys[0].public_key, text);
  EXPECT_EQ(store->keys[0].id.size(), 36u);
  EXPECT_EQ(store->keys[0].paired_via, "register");
  // A second registration of the same key is a Conflict.
  auto e = error_of([&] { reg(text); });
  EXPECT_EQ(e.kind(), Error::Kind::Conflict);
  EXPECT_EQ(e.payload(), "public key already registered");
}

}  // namespace
}  // namespace tandemquill::identity

namespace tandemquill::identity {
namespace {

// With the placeholder jwt_secret, construction throws Internal while TANDEMQUILL_TEST is unset
// and succeeds once the variable exists; a null store is enough for either outcome.
TEST(IdentityService, RefusesThePlaceholderSecretOutsideTestMode) {
  EnvGuard guard;
  auto auth = tqtest::test_auth();
  auth.jwt_secret = config::AuthConfig{}.jwt_secret;
  unsetenv("TANDEMQUILL_TEST");
  EXPECT_EQ(tqtest::error_of([&] { IdentityService(auth, std::shared_ptr<IdentityStore>(), tqtest::test_options()); }).kind(), ServerError::Kind::Internal);
  setenv("TANDEMQUILL_TEST", "", 1);
  EXPECT_NO_THROW(IdentityService(auth, std::shared_ptr<IdentityStore>(), tqtest::test_options()));
}

}  // namespace
}  // namespace tandemquill::identity
