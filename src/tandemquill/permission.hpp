// Roles and the effective role of a caller on a document: explicit grants and ownership
// inherited down the tree, the nearest public_access, and the server-wide floors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tandemquill/identity.hpp"

namespace tandemquill::permission {

// Strongest first; a smaller value is the stronger role. No role is an empty optional.
enum class Role : std::uint8_t { Service = 0, Admin, Owner, Editor, Viewer, Observer };

// One of the six exact lower-case texts, else nothing.
std::optional<Role> parse_role(std::string_view text) noexcept;
std::string_view as_str(Role role) noexcept;
std::optional<std::string_view> as_str_opt(const std::optional<Role>& role) noexcept;
std::optional<std::string> role_name_string(const std::optional<Role>& role);
// "Some(Editor)" / "None", the form roles take in log fields.
std::string debug_name(const std::optional<Role>& role);

// The stronger of the two; no role loses to every role.
std::optional<Role> stronger_role(std::optional<Role> a, std::optional<Role> b) noexcept;
// Whether `role` is `threshold` or stronger.
bool at_least(std::optional<Role> role, Role threshold) noexcept;

// public_access vocabulary.
bool is_valid_public_access(std::string_view text) noexcept;
std::vector<std::string> public_access_choices();
// Throws Error(InvalidInput) for a seeded space's bad value.
void check_seed_public_access(std::string_view text);

// The [access] settings as the resolvers use them.
struct AccessSettings {
  std::optional<Role> authenticated_floor = Role::Viewer;  // access.authenticated
  bool anonymous_observer = false;                         // access.anonymous == observer
  bool anonymous_default_observer = false;                 // access.anonymous_default == observer
};

// The one row of the ancestor query.
struct AccessResolution {
  std::optional<std::string> max_role;       // strongest grant text on the path
  bool owner_hit = false;                    // owns the document or an ancestor
  std::optional<std::string> public_access;  // nearest non-NULL value on the path
};

// How a resolution came about, for the debug event and tests.
struct Combined {
  std::optional<Role> role;
  std::optional<Role> db_role;
  bool sealed = false;
};
Combined combine_role(const AccessResolution& row, const AccessSettings& settings);
std::optional<Role> anonymous_role(const std::optional<std::string>& public_access, const AccessSettings& settings);

// The storage the resolvers use. Implementations throw on failure; any exception other
// than identity::Error becomes Error(Database).
class AccessStore {
 public:
  virtual ~AccessStore() = default;
  // Walks from the document up through parent_id to depth 64.
  virtual boost::asio::awaitable<AccessResolution> resolve_access(std::string doc_id, std::string user_id) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> effective_public_access(std::string doc_id) = 0;
  virtual boost::asio::awaitable<void> upsert_permission(std::string doc_id, std::string user_id, std::string role) = 0;
  virtual boost::asio::awaitable<void> delete_permission(std::string doc_id, std::string user_id) = 0;
};

struct PermissionResolveContext {
  std::string doc_id;
  std::string user_id;
  std::optional<Role> role;
};
// One extension's on_permission_resolve; a thrown error ends the resolution.
using ResolveHook = std::function<boost::asio::awaitable<void>(PermissionResolveContext&)>;

// The shared context of every resolver and check. The access settings are read through
// `settings` on every resolution, so it should return the live effective values.
class PermissionResolver {
 public:
  PermissionResolver(std::shared_ptr<AccessStore> store, std::function<AccessSettings()> settings,
                     std::vector<ResolveHook> hooks = {});

  AccessStore& store() const { return *store_; }
  AccessSettings settings() const { return settings_(); }
  const std::vector<ResolveHook>& hooks() const { return hooks_; }

 private:
  std::shared_ptr<AccessStore> store_;
  std::function<AccessSettings()> settings_;
  std::vector<ResolveHook> hooks_;
};

using identity::Claims;

boost::asio::awaitable<std::optional<Role>> resolve_role(const PermissionResolver& state, std::string doc_id,
                                                         std::string user_id);
boost::asio::awaitable<std::optional<Role>> resolve_anonymous_role(const PermissionResolver& state,
                                                                   std::string doc_id);
// No claims: anonymous; role claim "service": Service with no lookup; else resolve_role.
boost::asio::awaitable<std::optional<Role>> resolve_role_optional(const PermissionResolver& state,
                                                                  std::string doc_id, const Claims* claims);

// Throw Error(Forbidden) below the threshold (read: any role, write: Editor, manage: Owner);
// resolution errors pass unchanged; the role claim "service" passes without a lookup.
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
// `creator` is access.creator mapped to a role (nothing for "default", which writes no row).
boost::asio::awaitable<std::optional<Role>> grant_creator_role(AccessStore& store, std::string doc_id,
                                                               std::string user_id, std::optional<Role> creator);

// The text unchanged when it is a UUID in one of the four accepted forms.
std::optional<std::string> validate_uuid_string(std::string text);

}  // namespace tandemquill::permission
