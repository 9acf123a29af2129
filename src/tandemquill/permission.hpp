// The effective role of a caller on a document: explicit grants and ownership inherited
// down the tree, the nearest public_access, and the server-wide floors of [access].
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tandemquill/config.hpp"
#include "tandemquill/db/access.hpp"
#include "tandemquill/extension.hpp"
#include "tandemquill/identity.hpp"
#include "tandemquill/role.hpp"

namespace tandemquill::config_store {
class LiveConfig;
}

namespace tandemquill::permission {

using identity::Claims;

std::optional<std::string_view> as_str_opt(const std::optional<Role>& role) noexcept;
std::optional<std::string> role_name_string(const std::optional<Role>& role);
// "Some(Editor)" / "None", the form roles take in log fields.
std::string debug_name(const std::optional<Role>& role);
// Whether `role` is `threshold` or stronger.
bool at_least(std::optional<Role> role, Role threshold) noexcept;

// public_access vocabulary.
bool is_valid_public_access(std::string_view text) noexcept;
std::vector<std::string> public_access_choices();
// Throws ServerError::invalid_input for a seeded space's bad value.
void check_seed_public_access(std::string_view text);

// The [access] values as roles.
std::optional<Role> authenticated_floor(config::AuthenticatedLevel level) noexcept;
std::optional<Role> creator_role(config::CreatorRole creator) noexcept;

// The one row of the ancestor query.
using AccessResolution = db::AccessResolution;

// How a signed-in user's role comes about before the hooks run.
struct Combined {
  std::optional<Role> role;
  std::optional<Role> db_role;
  bool sealed = false;
};
Combined combine_role(const AccessResolution& row, const config::AccessConfig& access);
std::optional<Role> anonymous_role(const std::optional<std::string>& public_access,
                                   const config::AccessConfig& access);

// The storage the resolvers use; implementations throw ServerError.
class AccessStore {
 public:
  virtual ~AccessStore() = default;
  // Walks from the document up through parent_id to depth 64.
  virtual boost::asio::awaitable<AccessResolution> resolve_access(std::string doc_id, std::string user_id) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> effective_public_access(std::string doc_id) = 0;
  virtual boost::asio::awaitable<void> upsert_permission(std::string doc_id, std::string user_id, std::string role) = 0;
  virtual boost::asio::awaitable<void> delete_permission(std::string doc_id, std::string user_id) = 0;
};

// The store over the server's database handle.
std::shared_ptr<AccessStore> make_db_access_store(const db::Db& db);

// The shared context of every resolver and check. `access` is called on every
// resolution, so runtime changes of the [access] keys apply at once.
// The [access] section in force, for a resolver's `access`: read on every resolution without a
// lock, replaced whole when a new configuration is published.
class LiveAccess {
 public:
  explicit LiveAccess(const config::AccessConfig& initial);
  config::AccessConfig get() const { return *current_.load(std::memory_order_acquire); }
  void set(const config::AccessConfig& next);
  // Takes the global [access] of every later publish on `live`, for as long as `self` lives.
  static void follow(const std::shared_ptr<LiveAccess>& self, config_store::LiveConfig& live);

 private:
  std::atomic<std::shared_ptr<const config::AccessConfig>> current_;
};

class PermissionResolver {
 public:
  PermissionResolver(std::shared_ptr<AccessStore> store, std::function<config::AccessConfig()> access,
                     std::shared_ptr<const extension::ExtensionManager> extensions = nullptr);

  AccessStore& store() const { return *store_; }
  config::AccessConfig access() const { return access_(); }
  const extension::ExtensionManager* extensions() const { return extensions_.get(); }

 private:
  std::shared_ptr<AccessStore> store_;
  std::function<config::AccessConfig()> access_;
  std::shared_ptr<const extension::ExtensionManager> extensions_;
};

boost::asio::awaitable<std::optional<Role>> resolve_role(const PermissionResolver& state, std::string doc_id,
                                                         std::string user_id);
boost::asio::awaitable<std::optional<Role>> resolve_anonymous_role(const PermissionResolver& state,
                                                                   std::string doc_id);
// No claims: anonymous; role claim "service": Service with no lookup; else resolve_role.
boost::asio::awaitable<std::optional<Role>> resolve_role_optional(const PermissionResolver& state,
                                                                  std::string doc_id, const Claims* claims);

// ServerError::forbidden below the threshold (read: any role, write: Editor, manage:
// Owner); resolution errors pass unchanged; the role claim "service" passes at once.
boost::asio::awaitable<Role> require_read_access(const PermissionResolver& state, std::string doc_id,
                                                 const Claims& claims);
boost::asio::awaitable<void> require_write_access(const PermissionResolver& state, std::string doc_id,
                                                  const Claims& claims);
boost::asio::awaitable<void> require_manage_access(const PermissionResolver& state, std::string doc_id,
                                                   const Claims& claims);
// Role claim "service", or Admin or stronger on the root document.
boost::asio::awaitable<bool> is_admin(const PermissionResolver& state, const Claims& claims);

boost::asio::awaitable<void> grant_permission(AccessStore& store, std::string doc_id, std::string user_id, Role role);
boost::asio::awaitable<void> revoke_permission(AccessStore& store, std::string doc_id, std::string user_id);
// "default" writes no row and grants nothing.
boost::asio::awaitable<std::optional<Role>> grant_creator_role(AccessStore& store, std::string doc_id,
                                                               std::string user_id, config::CreatorRole creator);

// The text unchanged when it is a UUID in one of the four accepted forms.
std::optional<std::string> validate_uuid_string(std::string text);

}  // namespace tandemquill::permission
