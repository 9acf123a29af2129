#include "tandemquill/permission.hpp"

#include <array>

#include "tandemquill/log.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::permission {

namespace asio = boost::asio;
using identity::Error;
using identity::db_call;

namespace {

constexpr std::array<std::string_view, 6> kRoleTexts = {"service", "admin", "owner", "editor", "viewer", "observer"};
constexpr std::array<std::string_view, 6> kRoleNames = {"Service", "Admin", "Owner", "Editor", "Viewer", "Observer"};
constexpr std::array<std::string_view, 5> kPublicAccess = {"none", "private", "observer", "viewer", "editor"};
constexpr std::string_view kTarget = "tandemquill::permission";

// A field shown in its debug form, unquoted.
log::Field plain(std::string_view name, std::string value) {
  log::Field f(name, value);
  f.text = false;
  return f;
}

std::string debug_text(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(\"" + *s + "\")";
}

bool is_service(const Claims& claims) { return claims.role == "service"; }

[[noreturn]] void forbidden() { throw Error(Error::Kind::Forbidden, "insufficient permissions"); }

}  // namespace

std::optional<Role> parse_role(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kRoleTexts.size(); ++i)
    if (kRoleTexts[i] == text) return static_cast<Role>(i);
  return std::nullopt;
}

std::string_view as_str(Role role) noexcept { return kRoleTexts[static_cast<std::size_t>(role)]; }

std::optional<std::string_view> as_str_opt(const std::optional<Role>& role) noexcept {
  if (!role) return std::nullopt;
  return as_str(*role);
}

std::optional<std::string> role_name_string(const std::optional<Role>& role) {
  if (!role) return std::nullopt;
  return std::string(as_str(*role));
}

std::string debug_name(const std::optional<Role>& role) {
  if (!role) return "None";
  return "Some(" + std::string(kRoleNames[static_cast<std::size_t>(*role)]) + ")";
}

std::optional<Role> stronger_role(std::optional<Role> a, std::optional<Role> b) noexcept {
  if (!a) return b;
  if (!b) return a;
  return *a <= *b ? a : b;
}

bool at_least(std::optional<Role> role, Role threshold) noexcept { return role && *role <= threshold; }

bool is_valid_public_access(std::string_view text) noexcept {
  for (auto v : kPublicAccess)
    if (v == text) return true;
  return false;
}

std::vector<std::string> public_access_choices() { return {kPublicAccess.begin(), kPublicAccess.end()}; }

void check_seed_public_access(std::string_view text) {
  if (is_valid_public_access(text)) return;
  std::string joined;
  for (auto v : kPublicAccess) {
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  throw identity::invalid_input(fmt::format("[seed] invalid public_access value {} — expected one of {}", text, joined));
}

Combined combine_role(const AccessResolution& row, const AccessSettings& settings) {
  Combined out;
  out.db_role = row.max_role ? parse_role(*row.max_role) : std::nullopt;
  std::optional<Role> public_role;
  if (row.public_access) {
    const auto& pa = *row.public_access;
    if (pa == "viewer")
      public_role = Role::Viewer;
    else if (pa == "editor")
      public_role = Role::Editor;
    else if (pa == "observer")
      public_role = Role::Observer;
    else if (pa == "private")
      out.sealed = true;
  }
  std::optional<Role> owner = row.owner_hit ? std::optional<Role>(Role::Owner) : std::nullopt;
  if (out.db_role) {
    // An explicit grant replaces the floor, even a weaker one.
    out.role = stronger_role(stronger_role(out.db_role, owner), public_role);
  } else {
    out.role = stronger_role(owner, public_role);
    if (!out.sealed) out.role = stronger_role(out.role, settings.authenticated_floor);
  }
  return out;
}

std::optional<Role> anonymous_role(const std::optional<std::string>& public_access, const AccessSettings& settings) {
  if (!public_access)
    return settings.anonymous_observer && settings.anonymous_default_observer ? std::optional<Role>(Role::Observer)
                                                                              : std::nullopt;
  const auto& pa = *public_access;
  if (pa == "viewer" || pa == "editor" || pa == "observer")
    return settings.anonymous_observer ? std::optional<Role>(Role::Observer) : std::nullopt;
  return std::nullopt;
}

PermissionResolver::PermissionResolver(std::shared_ptr<AccessStore> store, std::function<AccessSettings()> settings,
                                       std::vector<ResolveHook> hooks)
    : store_(std::move(store)), settings_(std::move(settings)), hooks_(std::move(hooks)) {}

asio::awaitable<std::optional<Role>> resolve_role(const PermissionResolver& state, std::string doc_id,
                                                  std::string user_id) {
  auto row = co_await db_call(state.store().resolve_access(doc_id, user_id));
  auto combined = combine_role(row, state.settings());
  PermissionResolveContext ctx{std::move(doc_id), std::move(user_id), combined.role};
  for (const auto& hook : state.hooks()) co_await hook(ctx);
  if (log::enabled(kTarget, log::Level::debug)) {
    log::debug(kTarget, "permission resolved",
               {log::Field("doc_id", ctx.doc_id), log::Field("user_id", ctx.user_id),
                plain("db_role", debug_name(combined.db_role)), plain("public_access", debug_text(row.public_access)),
                log::Field("sealed", combined.sealed), log::Field("implicit_owner", row.owner_hit),
                plain("final_role", debug_name(ctx.role))});
  }
  co_return ctx.role;
}

asio::awaitable<std::optional<Role>> resolve_anonymous_role(const PermissionResolver& state, std::string doc_id) {
  auto pa = co_await db_call(state.store().effective_public_access(doc_id));
  auto role = anonymous_role(pa, state.settings());
  if (log::enabled(kTarget, log::Level::debug)) {
    log::debug(kTarget, "anonymous permission resolved",
               {log::Field("doc_id", doc_id), plain("public_access", debug_text(pa)),
                plain("final_role", debug_name(role))});
  }
  co_return role;
}

asio::awaitable<std::optional<Role>> resolve_role_optional(const PermissionResolver& state, std::string doc_id,
                                                           const Claims* claims) {
  if (!claims) co_return co_await resolve_anonymous_role(state, std::move(doc_id));
  if (is_service(*claims)) co_return Role::Service;
  co_return co_await resolve_role(state, std::move(doc_id), claims->sub);
}

asio::awaitable<Role> require_read_access(const PermissionResolver& state, std::string doc_id, const Claims& claims) {
  if (is_service(claims)) co_return Role::Service;
  auto role = co_await resolve_role(state, std::move(doc_id), claims.sub);
  if (!role) forbidden();
  co_return *role;
}

asio::awaitable<void> require_write_access(const PermissionResolver& state, std::string doc_id, const Claims& claims) {
  if (is_service(claims)) co_return;
  auto role = co_await resolve_role(state, std::move(doc_id), claims.sub);
  if (!at_least(role, Role::Editor)) forbidden();
}

asio::awaitable<void> require_manage_access(const PermissionResolver& state, std::string doc_id,
                                            const Claims& claims) {
  if (is_service(claims)) co_return;
  auto role = co_await resolve_role(state, std::move(doc_id), claims.sub);
  if (!at_least(role, Role::Owner)) forbidden();
}

asio::awaitable<bool> is_admin(const PermissionResolver& state, const Claims& claims) {
  if (is_service(claims)) co_return true;
  auto role = co_await resolve_role(state, std::string(types::kRootDocId), claims.sub);
  co_return at_least(role, Role::Admin);
}

asio::awaitable<void> grant_permission(AccessStore& store, std::string doc_id, std::string user_id, Role role) {
  co_await db_call(store.upsert_permission(std::move(doc_id), std::move(user_id), std::string(as_str(role))));
}

asio::awaitable<void> revoke_permission(AccessStore& store, std::string doc_id, std::string user_id) {
  co_await db_call(store.delete_permission(std::move(doc_id), std::move(user_id)));
}

asio::awaitable<std::optional<Role>> grant_creator_role(AccessStore& store, std::string doc_id, std::string user_id,
                                                        std::optional<Role> creator) {
  if (!creator) co_return std::nullopt;
  co_await grant_permission(store, std::move(doc_id), std::move(user_id), *creator);
  co_return creator;
}

std::optional<std::string> validate_uuid_string(std::string text) {
  if (!types::Uuid::parse(text)) return std::nullopt;
  return text;
}

}  // namespace tandemquill::permission
