// Start-up account chores: the configured service accounts, public keys for accounts that
// lack one, and the single-use administrator invite of a server without ordinary users.
// None of them fails the start-up; every problem is logged.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tandemquill/identity.hpp"

namespace tandemquill::config {
struct UserConfig;
struct AuthConfig;
}  // namespace tandemquill::config
namespace tandemquill::db {
class Db;
}

namespace tandemquill::lib {

boost::asio::awaitable<void> bootstrap_system_users(db::Db& db, const config::UserConfig& users,
                                                    const config::AuthConfig& auth, identity::HashParams params);

boost::asio::awaitable<void> backfill_public_keys(db::Db& db);

// The code of an open administrator invite when the server has no ordinary user: an
// unexpired, unused, unrevoked one is shown again; otherwise a new one is made.
boost::asio::awaitable<std::optional<std::string>> create_bootstrap_invite(db::Db& db, const config::UserConfig& users);

}  // namespace tandemquill::lib
