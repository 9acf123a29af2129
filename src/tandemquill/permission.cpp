/*
 * Turns a caller's claims and a document id into a Role and enforces the read, write, manage and
 * admin thresholds. A resolution reads one AccessResolution row through an AccessStore, merges the
 * explicit grant, implicit ownership, public_access and the [access] floor in combine_role, lets
 * extensions rewrite the result, then compares it with at_least, where a smaller Role value is
 * stronger. The database store gathers concurrent resolve_access calls into rounds of up to 256
 * lookups, at most four rounds at once, each read through one database job. LiveAccess holds the
 * current [access] section behind an atomic shared_ptr so a resolver's access callback sees each
 * published configuration.
 */
#include "tandemquill/permission.hpp"

#include <array>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tandemquill/config_store.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/document/detail/queue.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::permission {

namespace asio = boost::asio;

namespace {

// debug_name indexes this by the Role value, so the order must match the enum's numeric order.
constexpr std::array<std::string_view, 6> kRoleNames = {"Service", "Admin", "Owner", "Editor", "Viewer", "Observer"};
// check_seed_public_access lists these in this order in its error text.
constexpr std::array<std::string_view, 5> kPublicAccess = {"none", "private", "observer", "viewer", "editor"};
constexpr std::string_view kTarget = "tandemquill::permission";

// A field shown in its debug form, unquoted.
log::Field plain(std::string_view name, std::string value) {
  log::Field f(name, value);
  // Non-text fields are logged bare, so Some(Editor) appears without quotes.
  f.text = false;
  return f;
}

std::string debug_text(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(\"" + *s + "\")";
}

// Only the exact role claim "service" counts; anything else goes through a normal lookup.
bool is_service(const Claims& claims) { return claims.role == "service"; }

[[noreturn]] void forbidden() { throw ServerError::forbidden(); }

}  // namespace

std::optional<std::string_view> as_str_opt(const std::optional<Role>& role) noexcept {
  if (!role) return std::nullopt;
  return role_text(*role);
}

std::optional<std::string> role_name_string(const std::optional<Role>& role) {
  if (!role) return std::nullopt;
  return std::string(role_text(*role));
}

std::string debug_name(const std::optional<Role>& role) {
  if (!role) return "None";
  return "Some(" + std::string(kRoleNames[static_cast<std::size_t>(*role)]) + ")";
}

// Smaller Role values are stronger: for threshold Editor, Editor and Owner pass, Viewer fails, and
// an absent role never passes.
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
  // For the text "public" the message ends "expected one of none, private, observer, viewer,
  // editor".
  throw ServerError::invalid_input(fmt::format("[seed] invalid public_access value {} — expected one of {}", text, joined));
}

std::optional<Role> authenticated_floor(config::AuthenticatedLevel level) noexcept {
  switch (level) {
    case config::AuthenticatedLevel::none: return std::nullopt;
    case config::AuthenticatedLevel::observer: return Role::Observer;
    case config::AuthenticatedLevel::viewer: return Role::Viewer;
    case config::AuthenticatedLevel::editor: return Role::Editor;
  }
  return std::nullopt;
}

std::optional<Role> creator_role(config::CreatorRole creator) noexcept {
  switch (creator) {
    case config::CreatorRole::owner: return Role::Owner;
    case config::CreatorRole::editor: return Role::Editor;
    case config::CreatorRole::viewer: return Role::Viewer;
    case config::CreatorRole::observer: return Role::Observer;
    case config::CreatorRole::default_: return std::nullopt;
  }
  return std::nullopt;
}

Combined combine_role(const AccessResolution& row, const config::AccessConfig& access) {
  Combined out;
  out.db_role = row.max_role;
  std::optional<Role> public_role;
  // Any other text, "none" included, gives no public role and does not seal.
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
  // With a grant of Viewer and a floor of Editor the result stays Viewer, because the floor branch
  // is skipped.
  if (out.db_role) {
    // An explicit grant replaces the floor, even a weaker one.
    out.role = stronger_role(stronger_role(out.db_role, owner), public_role);
  } else {
    // Without a grant the floor applies unless sealed: public "viewer" with floor Editor goes
    // through stronger_role with both; under "private" only ownership can give a role.
    out.role = stronger_role(owner, public_role);
    if (!out.sealed) out.role = stronger_role(out.role, authenticated_floor(access.authenticated));
  }
  return out;
}

std::optional<Role> anonymous_role(const std::optional<std::string>& public_access,
                                   const config::AccessConfig& access) {
  // Anonymous callers get Observer at most, and only when [access] anonymous is observer.
  const bool observer = access.anonymous == config::AnonymousLevel::observer;
  // No public_access up the tree: anonymous_default must be observer as well.
  if (!public_access)
    return observer && access.anonymous_default == config::AnonymousLevel::observer
               ? std::optional<Role>(Role::Observer)
               : std::nullopt;
  const auto& pa = *public_access;
  if (pa == "viewer" || pa == "editor" || pa == "observer")
    return observer ? std::optional<Role>(Role::Observer) : std::nullopt;
  // "private", "none" or unknown text leaves anonymous callers with no role.
  return std::nullopt;
}

namespace {

// Every client update resolves its writer's role again, thousands of times a second. Lookups
// that arrive while others are being read go together in the next round: one hand-off to a
// database thread and one connection for the lot, each still read after its request arrived.
// Rounds are few at a time, so a slow database lengthens them instead of queueing hand-offs
// for every database thread.
class DbAccessStore : public AccessStore, public std::enable_shared_from_this<DbAccessStore> {
 public:
  explicit DbAccessStore(db::Db db) : db_(std::move(db)) {}

  asio::awaitable<AccessResolution> resolve_access(std::string doc_id, std::string user_id) override {
    // The one-shot channel carries this request's result back from whichever round reads it.
    auto [tx, rx] = document::detail::OneShot<Outcome>::make();
    bool start = false;
    {
      std::lock_guard lock(m_);
      pending_.push_back({std::move(doc_id), std::move(user_id), std::move(tx)});
      // A new runner starts only while fewer than kRounds are live; otherwise the request waits in
      // pending_ for a running loop.
      if (rounds_ < kRounds) {
        ++rounds_;
        start = true;
      }
    }
    // Not in one expression with a co_await: g++ 12 destroys such temporaries twice.
    auto ex = co_await asio::this_coro::executor;
    // shared_from_this keeps the store alive until its runners end, so it must be owned by a
    // shared_ptr, as make_db_access_store does.
    if (start) asio::co_spawn(ex, run_rounds(shared_from_this()), asio::detached);
    auto outcome = co_await rx.wait();
    // An empty outcome means the sender was dropped without a reply.
    if (!outcome) throw ServerError::internal("access lookup abandoned");
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(outcome->row);
  }
  asio::awaitable<std::optional<std::string>> effective_public_access(std::string doc_id) override {
    // The lambda captures the coroutine parameter by reference, which stays alive in the coroutine
    // frame across the co_await.
    auto job = [&](db::Conn& c) { return db::effective_public_access(c, doc_id); };
    co_return co_await db_.run(job);
  }
  asio::awaitable<void> upsert_permission(std::string doc_id, std::string user_id, std::string role) override {
    auto job = [&](db::Conn& c) { db::grant_permission(c, doc_id, user_id, role); };
    co_await db_.run(job);
  }
  asio::awaitable<void> delete_permission(std::string doc_id, std::string user_id) override {
    auto job = [&](db::Conn& c) { db::revoke_permission(c, doc_id, user_id); };
    co_await db_.run(job);
  }

 private:
  struct Outcome {
    AccessResolution row;
    std::exception_ptr error;
  };
  struct Request {
    std::string doc_id, user_id;
    document::detail::OneShot<Outcome>::Sender reply;
  };
  static constexpr std::size_t kRounds = 4;      // rounds in flight at once
  static constexpr std::size_t kPerRound = 256;  // lookups read in one round at most

  static asio::awaitable<void> run_rounds(std::shared_ptr<DbAccessStore> self) {
    for (;;) {
      std::vector<Request> round;
      {
        std::lock_guard lock(self->m_);
        // rounds_ drops under the same lock resolve_access pushes under, so a request queued after
        // this check either finds a live runner or starts one; none is stranded.
        if (self->pending_.empty()) {
          --self->rounds_;
          co_return;
        }
        // Takes at most kPerRound in arrival order: 600 queued are read as 256, 256 and 88 when
        // one runner takes them all.
        std::size_t n = std::min(kPerRound, self->pending_.size());
        round.assign(std::make_move_iterator(self->pending_.begin()), std::make_move_iterator(self->pending_.begin() + n));
        self->pending_.erase(self->pending_.begin(), self->pending_.begin() + n);
      }
      // Whatever fails here, the loop goes on: a round left unanswered answers its waiters with
      // an error as its senders go, and the round count stays right.
      try {
        co_await self->read_round(round);
      } catch (...) {
      }
    }
  }

  asio::awaitable<void> read_round(std::vector<Request>& round) {
    std::vector<Outcome> out(round.size());
    // The whole round is one database job; a DbError on one row becomes that row's ServerError and
    // the other rows still resolve.
    auto job = [&](db::Conn& c) {
      for (std::size_t i = 0; i < round.size(); ++i) {
        try {
          out[i].row = db::resolve_access(c, round[i].doc_id, round[i].user_id);
        } catch (const db::DbError& e) {
          out[i].error = std::make_exception_ptr(db::to_server_error(e));
        }
      }
    };
    try {
      co_await db_.run(job);
    } catch (...) {
      // A failure of the job as a whole, such as an exception other than DbError, overwrites every
      // outcome with that error, even rows already read.
      for (auto& o : out) o.error = std::current_exception();
    }
    // Replies go out only after the whole round is read, in request order.
    for (std::size_t i = 0; i < round.size(); ++i) round[i].reply.send(std::move(out[i]));
  }

  db::Db db_;
  std::mutex m_;
  std::deque<Request> pending_;
  std::size_t rounds_ = 0;
};

}  // namespace

std::shared_ptr<AccessStore> make_db_access_store(const db::Db& db) { return std::make_shared<DbAccessStore>(db); }

LiveAccess::LiveAccess(const config::AccessConfig& initial) : current_(std::make_shared<const config::AccessConfig>(initial)) {}

void LiveAccess::set(const config::AccessConfig& next) {
  // Readers holding the old pointer keep their copy; the section is replaced whole, never edited
  // in place.
  current_.store(std::make_shared<const config::AccessConfig>(next), std::memory_order_release);
}

void LiveAccess::follow(const std::shared_ptr<LiveAccess>& self, config_store::LiveConfig& live) {
  // The weak pointer keeps the subscription from holding LiveAccess alive; publishes after it
  // dies, or without a global section, change nothing.
  live.on_publish([weak = std::weak_ptr<LiveAccess>(self)](const config_store::EffectiveConfig& next) {
    if (auto access = weak.lock(); access && next.global) access->set(next.global->access);
  });
}

PermissionResolver::PermissionResolver(std::shared_ptr<AccessStore> store, std::function<config::AccessConfig()> access,
                                       std::shared_ptr<const extension::ExtensionManager> extensions)
    : store_(std::move(store)), access_(std::move(access)), extensions_(std::move(extensions)) {}

asio::awaitable<std::optional<Role>> resolve_role(const PermissionResolver& state, std::string doc_id,
                                                  std::string user_id) {
  // access() runs after the row arrives, so each resolution uses the [access] in force at that
  // moment.
  auto row = co_await state.store().resolve_access(doc_id, user_id);
  auto combined = combine_role(row, state.access());
  extension::PermissionResolveContext ctx{std::move(doc_id), std::move(user_id), combined.role};
  // Extensions see the combined role and may change ctx.role; the returned role is whatever the
  // hooks leave there.
  if (const auto* ext = state.extensions(); ext && !ext->empty()) co_await ext->on_permission_resolve(ctx);
  // The check keeps the debug strings from being built while debug logging is off.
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
  auto pa = co_await state.store().effective_public_access(doc_id);
  auto role = anonymous_role(pa, state.access());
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
  // Read needs any role, Observer included; no role at all is forbidden.
  if (!role) forbidden();
  co_return *role;
}

asio::awaitable<void> require_write_access(const PermissionResolver& state, std::string doc_id, const Claims& claims) {
  if (is_service(claims)) co_return;
  auto role = co_await resolve_role(state, std::move(doc_id), claims.sub);
  // Editor or stronger; Viewer, Observer and no role are forbidden.
  if (!at_least(role, Role::Editor)) forbidden();
}

asio::awaitable<void> require_manage_access(const PermissionResolver& state, std::string doc_id,
                                            const Claims& claims) {
  if (is_service(claims)) co_return;
  auto role = co_await resolve_role(state, std::move(doc_id), claims.sub);
  // Owner or stronger, so an implicit owner through owner_hit can manage.
  if (!at_least(role, Role::Owner)) forbidden();
}

asio::awaitable<bool> is_admin(const PermissionResolver& state, const Claims& claims) {
  if (is_service(claims)) co_return true;
  // Judged on the root document only; Owner there is not enough, since Owner is weaker than Admin.
  auto role = co_await resolve_role(state, std::string(types::kRootDocId), claims.sub);
  co_return at_least(role, Role::Admin);
}

asio::awaitable<void> grant_permission(AccessStore& store, std::string doc_id, std::string user_id, Role role) {
  co_await store.upsert_permission(std::move(doc_id), std::move(user_id), std::string(role_text(role)));
}

asio::awaitable<void> revoke_permission(AccessStore& store, std::string doc_id, std::string user_id) {
  co_await store.delete_permission(std::move(doc_id), std::move(user_id));
}

asio::awaitable<std::optional<Role>> grant_creator_role(AccessStore& store, std::string doc_id, std::string user_id,
                                                        config::CreatorRole creator) {
  auto role = creator_role(creator);
  // The default creator role writes no row and returns no role.
  if (!role) co_return std::nullopt;
  co_await grant_permission(store, std::move(doc_id), std::move(user_id), *role);
  co_return role;
}

std::optional<std::string> validate_uuid_string(std::string text) {
  // Returns the input as given when it parses, not a normalised form.
  if (!types::Uuid::parse(text)) return std::nullopt;
  return text;
}

}  // namespace tandemquill::permission
