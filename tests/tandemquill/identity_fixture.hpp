// In-memory stand-ins for the storage the identity and permission logic use, and a way
// to run a coroutine to completion in a test.
#pragma once

#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tandemquill/identity.hpp"
#include "tandemquill/permission.hpp"
#include "tandemquill/revocation.hpp"

namespace tqtest {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e)
      failure = e;
    else
      result.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run(asio::awaitable<void> a) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// The error an expression throws, as an identity::Error.
template <class F>
tandemquill::ServerError error_of(F&& f) {
  try {
    f();
  } catch (const tandemquill::ServerError& e) {
    return e;
  }
  throw std::logic_error("expected a ServerError");
}

struct FakeUser {
  bool revoked = false;
  std::optional<std::int64_t> tokens_invalid_before;
  std::string password_hash;
};

class FakeIdentityStore : public tandemquill::identity::IdentityStore {
 public:
  std::map<std::string, FakeUser> users;
  std::set<std::string> revoked_jtis;
  std::set<std::string> public_keys;
  std::vector<tandemquill::identity::NewUserKey> keys;
  bool fail = false;
  int invalid_before_reads = 0;
  int revoked_probes = 0;

  asio::awaitable<std::optional<std::int64_t>> get_tokens_invalid_before(std::string user_id) override {
    check();
    ++invalid_before_reads;
    auto it = users.find(user_id);
    co_return it == users.end() ? std::nullopt : it->second.tokens_invalid_before;
  }
  asio::awaitable<void> set_tokens_invalid_before(std::string user_id, std::optional<std::int64_t> at) override {
    check();
    if (auto it = users.find(user_id); it != users.end()) it->second.tokens_invalid_before = at;
    co_return;
  }
  asio::awaitable<void> set_password_hash(std::string user_id, std::string phc) override {
    check();
    if (auto it = users.find(user_id); it != users.end()) it->second.password_hash = phc;
    co_return;
  }
  asio::awaitable<bool> is_token_revoked(std::string jti) override {
    check();
    ++revoked_probes;
    co_return revoked_jtis.contains(jti);
  }
  asio::awaitable<std::optional<bool>> is_user_revoked(std::string user_id) override {
    check();
    auto it = users.find(user_id);
    if (it == users.end()) co_return std::nullopt;
    co_return it->second.revoked;
  }
  asio::awaitable<void> add_user_key(tandemquill::identity::NewUserKey key) override {
    check();
    if (!public_keys.insert(key.public_key).second)
      throw tandemquill::ServerError::conflict("public key already registered");
    keys.push_back(std::move(key));
    co_return;
  }

 private:
  void check() const {
    if (fail) throw tandemquill::ServerError::database("database is down");
  }
};

// A manual clock: wall seconds and a monotonic instant the test moves.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> unix_secs = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  std::shared_ptr<std::atomic<std::int64_t>> mono_ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);

  tandemquill::identity::Clock clock() const {
    return {[s = unix_secs] { return s->load(); },
            [m = mono_ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load())); }};
  }
  void advance_mono(std::chrono::milliseconds d) const { *mono_ms += d.count(); }
};

inline tandemquill::config::AuthConfig test_auth() {
  tandemquill::config::AuthConfig a;
  a.jwt_secret = "test-secret";
  return a;
}

// Cheap hashes on a small pool; the real clock unless one is given.
inline tandemquill::identity::ServiceOptions test_options(
    tandemquill::identity::Clock clock = tandemquill::identity::Clock::system()) {
  tandemquill::identity::ServiceOptions o;
  o.hash_params = tandemquill::identity::test_hash_params();
  o.hash_concurrency = 2;
  o.clock = std::move(clock);
  return o;
}

inline tandemquill::identity::Claims claims_of(std::string sub, std::string role) {
  tandemquill::identity::Claims c;
  c.sub = std::move(sub);
  c.username = "name";
  c.role = std::move(role);
  return c;
}

}  // namespace tqtest
