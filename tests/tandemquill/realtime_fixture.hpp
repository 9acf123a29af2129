// Identity, revocation and per-document grants in memory, for the realtime endpoint tests.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tandemquill/identity_fixture.hpp"
#include "tandemquill/server/shared.hpp"
#include "tandemquill/types.hpp"

namespace tqtest {

// Grants by (document, user); a failing store throws a database error.
struct DocGrants : tandemquill::permission::AccessStore {
  // Keyed by the exact (document, user) pair, with no ancestor walk.
  std::map<std::pair<std::string, std::string>, std::string> grants;
  // Keyed by document only and looked up on that document alone.
  std::map<std::string, std::string> public_access;
  // Only the two reads throw when this is set; upsert and delete ignore it.
  bool fail = false;
  // Looks at the requested document alone and never sets owner_hit. Role text that does not parse
  // leaves max_role empty.
  asio::awaitable<tandemquill::permission::AccessResolution> resolve_access(std::string doc, std::string user) override {
    if (fail) throw tandemquill::ServerError::database("db down");
    tandemquill::permission::AccessResolution r;
    if (auto it = grants.find({doc, user}); it != grants.end()) r.max_role = tandemquill::parse_role(it->second);
    if (auto it = public_access.find(doc); it != public_access.end()) r.public_access = it->second;
    co_return r;
  }
  asio::awaitable<std::optional<std::string>> effective_public_access(std::string doc) override {
    if (fail) throw tandemquill::ServerError::database("db down");
    auto it = public_access.find(doc);
    co_return it == public_access.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  asio::awaitable<void> upsert_permission(std::string doc, std::string user, std::string role) override {
    grants[{doc, user}] = role;
    co_return;
  }
  asio::awaitable<void> delete_permission(std::string doc, std::string user) override {
    grants.erase({doc, user});
    co_return;
  }
};

// What the watcher reads, taken from the fake identity store; counts its reads.
struct StoreRevocationSource : tandemquill::revocation::RevocationSource {
  explicit StoreRevocationSource(std::shared_ptr<FakeIdentityStore> s) : store(std::move(s)) {}
  std::shared_ptr<FakeIdentityStore> store;
  int reads = 0;
  asio::awaitable<tandemquill::revocation::StoredRevocations> read(const std::vector<std::string>& users,
                                                                   const std::vector<std::string>& tokens) override {
    // Counted before the failure check, so failed reads are counted too.
    ++reads;
    if (store->fail) throw tandemquill::ServerError::database("db down");
    tandemquill::revocation::StoredRevocations out;
    // Accounts are reported only for users the fake store knows, each with its revoked flag and
    // tokens_invalid_before value.
    for (auto& u : users)
      if (auto it = store->users.find(u); it != store->users.end())
        out.accounts[u] = {it->second.revoked, it->second.tokens_invalid_before};
    for (auto& t : tokens)
      if (store->revoked_jtis.contains(t)) out.revoked_token_ids.insert(t);
    co_return out;
  }
};

// Wires an identity service, a revocation cache of 64 entries, the in-memory grants and a resolver
// into one AuthContext. Members initialise in declaration order, so identity, revoked and perms
// exist before `auth` binds references to them.
struct AuthWorld {
  std::shared_ptr<FakeIdentityStore> store = std::make_shared<FakeIdentityStore>();
  std::shared_ptr<tandemquill::identity::IdentityService> identity =
      std::make_shared<tandemquill::identity::IdentityService>(test_auth(), store, test_options());
  std::shared_ptr<tandemquill::revocation::RevocationCache> revoked =
      std::make_shared<tandemquill::revocation::RevocationCache>(64);
  std::shared_ptr<DocGrants> grants = std::make_shared<DocGrants>();
  tandemquill::config::AccessConfig access;
  std::shared_ptr<tandemquill::permission::PermissionResolver> perms =
      std::make_shared<tandemquill::permission::PermissionResolver>(grants, [this] { return access; });
  tandemquill::server::AuthContext auth{*identity, *revoked, *perms};
  std::shared_ptr<StoreRevocationSource> revocation_source = std::make_shared<StoreRevocationSource>(store);
  // Tests run its checks by hand, or start it on their own clock.
  std::shared_ptr<tandemquill::revocation::RevocationWatcher> watcher =
      tandemquill::revocation::RevocationWatcher::create(revocation_source, revoked, std::chrono::seconds(10));
  // Runs after every member is initialised, so the watcher exists when the identity service is
  // told to notify it.
  AuthWorld() { identity->notify_invalidations(watcher); }

  // Signs a token that expires `lifetime` after the identity service's clock reading.
  std::string token(std::string sub, std::string role = "user", std::optional<std::string> scope = std::nullopt,
                    std::int64_t lifetime = 600) {
    auto now = identity->clock().unix_now();
    return identity->encode_token({sub, "name", static_cast<std::uint64_t>(now + lifetime),
                                   static_cast<std::uint64_t>(now), role, std::nullopt, scope,
                                   tandemquill::types::Uuid::v4().to_string()});
  }
};

}  // namespace tqtest
