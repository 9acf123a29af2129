#include "tandemquill/lib.hpp"

#include <csignal>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "tandemquill/blocking.hpp"
#include "tandemquill/config/validate.hpp"
#include "tandemquill/config_registry.hpp"
#include "tandemquill/document/store.hpp"
#include "tandemquill/extension.hpp"
#include "tandemquill/identity.hpp"
#include "tandemquill/lib/banner.hpp"
#include "tandemquill/lib/bootstrap.hpp"
#include "tandemquill/lib/secrets.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/permission.hpp"
#include "tandemquill/revocation.hpp"
#include "tandemquill/seed.hpp"
#include "tandemquill/server/listener.hpp"
#include "tandemquill/server/ip_slot.hpp"
#include "tandemquill/server/mod.hpp"
#include "tandemquill/server/realtime.hpp"
#include "tandemquill/signaling.hpp"
#include "tandemquill/sync/engine_port.hpp"

namespace tandemquill {

namespace asio = boost::asio;
namespace {
constexpr std::string_view kTarget = "tandemquill";
constexpr std::chrono::seconds kRevocationCheckInterval{10};
}

// ---------------------------------------------------------------- small shared pieces

void ShutdownTrigger::fire() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    run.swap(callbacks_);
  }
  for (auto& f : run) f();
}

bool ShutdownTrigger::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void ShutdownTrigger::on_fire(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      callbacks_.push_back(std::move(f));
      return;
    }
  }
  f();
}

std::shared_ptr<const SigningKey> SigningKey::generate() {
  auto key = std::make_shared<SigningKey>();
  unsigned char seed[32];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(key->public_key, key->secret_key, seed);
  sodium_memzero(seed, sizeof seed);
  return key;
}

std::string SigningKey::public_key_b64url() const { return identity::base64url_encode(public_key, sizeof public_key); }

void ShutdownHooks::add(std::function<void()> f) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(std::move(f));
}

void ShutdownHooks::run_all() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    run.swap(hooks_);
  }
  for (auto& f : run) f();
}

// ---------------------------------------------------------------- builder

ServerBuilder ServerBuilder::from_config(config::Config config) {
  ServerBuilder b;
  b.config = std::move(config);
  // The built-in extensions (rate limiter, metadata projection, space index) join the list
  // here once they exist.
  return b;
}

ServerBuilder ServerBuilder::from_env() {
  auto cfg = config::Config::defaults();
  config_registry::apply_env_overrides(cfg);
  return from_config(std::move(cfg));
}

ServerBuilder ServerBuilder::with_shutdown(std::shared_ptr<ShutdownTrigger> trigger) && {
  shutdown = std::move(trigger);
  return std::move(*this);
}

BuiltServer::BuiltServer() = default;
BuiltServer::BuiltServer(BuiltServer&&) noexcept = default;
BuiltServer& BuiltServer::operator=(BuiltServer&&) noexcept = default;
BuiltServer::~BuiltServer() = default;

// ---------------------------------------------------------------- build

namespace {

// Blocking start-up work (opening, migrating) off the caller's thread.
template <class F>
asio::awaitable<void> off_thread(F& f) {
  blocking::Pool pool(1);
  co_await pool.run([&] {
    try {
      f();
    } catch (const db::DbError&) {
      db::rethrow_as_server_error();
    }
  });
}

}  // namespace

asio::awaitable<BuiltServer> build_server(ServerBuilder builder, asio::any_io_executor executor) {
  // 1. The build's own copy of the configuration.
  auto cfg = std::make_shared<config::Config>(builder.config);
  config::validate(*cfg);
  lib::install_panic_hook();

  // 3-4. Database, migrated.
  std::optional<db::Db> opened;
  auto open = [&] {
    opened.emplace(db::open_at_start(cfg->server, cfg->database));
    opened->migrate();
  };
  co_await off_thread(open);
  db::Db db = *opened;

  // 5. Configured spaces.
  co_await seed::seed_spaces(db, cfg->seed);

  // 6-7. Uploads: only the local directory backend exists.
  if (cfg->uploads.backend == config::StorageBackendKind::s3)
    throw ServerError::internal(
        "[uploads].backend = \"s3\" but the binary was built without the `s3-backend` feature. Rebuild with the "
        "S3 backend enabled, or set [uploads].backend = \"local\".");
  seed::cleanup_upload_temp_dir(cfg->server.upload_dir);

  // 8-9. The extension list, configured before the secret is resolved.
  auto extensions = std::make_shared<const extension::ExtensionManager>(std::move(builder.extensions));
  {
    const config::Config as_configured = *cfg;
    co_await extensions->on_configure(as_configured);
  }

  // 10. Signing secret.
  lib::resolve_jwt_secret(*cfg);

  // 11. Identity service and its challenge sweep.
  BuiltServer built;
  auto identity_service = std::make_shared<identity::IdentityService>(cfg->auth, db);
  auto sweeper = identity_service->spawn_challenge_sweeper(executor);
  built.background_aborts.push_back([sweeper]() mutable { sweeper.abort(); });

  // 12-14. Accounts.
  co_await lib::bootstrap_system_users(db, cfg->users, cfg->auth, identity::hash_params_from_environment());
  co_await lib::backfill_public_keys(db);
  auto invite = co_await lib::create_bootstrap_invite(db, cfg->users);
  if (invite) {
    if (builder.log_invite) {
      log::info(kTarget, "First-time bootstrap invite generated (role=admin, valid 7d, 1 use); the code is shown in the console");
    } else {
      auto box = lib::invite_box(*invite);
      std::fwrite(box.data(), 1, box.size(), stdout);
      std::fflush(stdout);
    }
  }

  // 15. The document store, handed to the extensions.
  auto docs = document::DocumentStore::create(db, cfg->server, cfg->snapshots, extensions, executor);
  co_await extensions->on_server_ready(docs);

  // 16. This process's message signing key.
  auto signing_key = SigningKey::generate();

  // 18. Role resolution, reading the [access] keys of the configuration in force (followed
  // once the state holds the live configuration, before anything can publish).
  auto live_access = std::make_shared<permission::LiveAccess>(cfg->access);
  auto perms = std::make_shared<const permission::PermissionResolver>(
      permission::make_db_access_store(db), [live_access] { return live_access->get(); }, extensions);

  // 20. Metrics.
  std::shared_ptr<metrics::MetricsHandle> metrics_handle;
  if (cfg->metrics.enabled) {
    try {
      metrics_handle = metrics::install_metrics_recorder();
      metrics::describe_metrics();
    } catch (const std::exception& e) {
      log::debug(kTarget, "Prometheus recorder install skipped (already installed in this process)", {{"error", e.what()}});
    }
  }

  // 23. Revocation cache, warmed.
  auto revoked = co_await revocation::build_revocation_cache(db, cfg->auth.revocation_cache_capacity);
  // Open sessions are checked against the store together, once per interval.
  auto revocation_watch =
      revocation::RevocationWatcher::create(revocation::make_db_revocation_source(db), revoked, kRevocationCheckInterval);
  identity_service->notify_invalidations(revocation_watch);
  revocation_watch->start(executor);
  built.background_aborts.push_back([revocation_watch] { revocation_watch->stop(); });

  // 28. The document-store loop.
  built.background_aborts.insert(built.background_aborts.begin(), docs->spawn_unload_sweeper(cfg->server.flush_interval_ms));

  // 29. Signaling hub, server id and the state.
  auto hub = signaling::SignalingHub::from_config(*cfg);
  auto server_id = lib::load_or_create_server_id(cfg->server.db_path);
  auto sync_services = std::make_shared<sync::SyncServices>();
  sync_services->documents = sync::make_engine_documents(docs);
  sync_services->accounts = sync::make_db_accounts(db);
  sync_services->permissions = perms;
  sync_services->extensions = extensions;
  sync_services->identity = identity_service;
  sync_services->revoked = revoked;
  sync_services->revocation_watch = revocation_watch;
  auto state = std::make_shared<AppState>(AppState{
      .config = cfg,
      .server_id = std::move(server_id),
      .identity = identity_service,
      .docs = docs,
      .perms = perms,
      .extensions = extensions,
      .signaling = hub,
      .db = db,
      .metrics = metrics_handle,
      .revocation = revoked,
      .ws_connections_per_ip = std::make_shared<server::WsIpConnections>(),
      .signing_key = signing_key,
      .sync = sync_services,
      .open_sockets = std::make_shared<server::OpenSockets>(),
      .shutdown_hooks = std::make_shared<ShutdownHooks>(),
  });
  // Sessions read the configuration in force, as requests do. Weak: the state owns the
  // services; the build's configuration answers only once the state is gone.
  sync_services->config = [weak = std::weak_ptr<const AppState>(state), cfg]() -> std::shared_ptr<const config::Config> {
    auto s = weak.lock();
    return s ? s->current_config() : cfg;
  };

  permission::LiveAccess::follow(live_access, state->config);
  // The store keeps copies of its live keys for its hot paths; published changes refresh them.
  state->config.on_publish([weak = std::weak_ptr<document::DocumentStore>(docs)](const config_store::EffectiveConfig& next) {
    if (auto d = weak.lock(); d && next.global) d->apply_live_settings(next.global->server, next.global->snapshots);
  });

  // 30-31. Route table, listener, on_listen.
  built.http = server::build_http_service(state);
  built.listener = server::HttpListener::bind(executor, cfg->server.bind);
  log::info("tandemquill::server", "listener bound", {{"address", built.listener->local_address()}});
  co_await extensions->on_listen(cfg->server.bind);

  built.state = state;
  built.extensions = extensions;
  built.documents = docs;
  built.bootstrap_invite = std::move(invite);
  built.shutdown = std::move(builder.shutdown);
  built.executor = executor;
  co_return built;
}

void announce_listening(const BuiltServer& server) {
  auto cfg = server.state->current_config();
  std::vector<std::string> names;
  for (const auto& e : server.extensions->extensions()) names.push_back(e->name());
  lib::print_banner(*cfg, names);
  log::info(kTarget, fmt::format("Tandemquill listening on {}", cfg->server.bind));
}

// ---------------------------------------------------------------- serve and shut down

namespace {

constexpr std::chrono::seconds kFinalFlushLimit{30};
// Sessions end quickly once their sockets are gone; the bound keeps a stuck one from
// holding the flush back.
constexpr std::chrono::seconds kSocketCloseLimit{5};
// Named one by one in the error line; the rest are counted.
constexpr std::size_t kNamedUnwritten = 20;

enum class ShutdownFlush { flushed, incomplete, timed_out };

struct FlushWait {
  explicit FlushWait(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
  std::vector<std::string> unwritten;
};

// Runs on a strand: the flush completes on it and the timer lives on it. Documents already
// in `reported` are not named again; the ones named here are added.
asio::awaitable<ShutdownFlush> flush_on_strand(std::shared_ptr<document::DocumentStore> docs,
                                               std::chrono::steady_clock::time_point deadline, bool announce,
                                               std::shared_ptr<std::set<std::string>> reported) {
  auto now = std::chrono::steady_clock::now();
  // The last try needs time to end before the deadline, or its outcome could not be told.
  auto retry_until = deadline - (deadline - now) / 6;
  auto wait = std::make_shared<FlushWait>(co_await asio::this_coro::executor);
  wait->timer.expires_at(deadline);
  auto flush = [](std::shared_ptr<document::DocumentStore> docs, std::shared_ptr<FlushWait> wait,
                  std::chrono::steady_clock::time_point retry_until) -> asio::awaitable<void> {
    wait->unwritten = co_await docs->flush_all(retry_until);
  };
  asio::co_spawn(wait->timer.get_executor(), flush(docs, wait, retry_until), [wait](std::exception_ptr) {
    wait->done = true;
    wait->timer.cancel();
  });
  boost::system::error_code ec;
  co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!wait->done) {
    log::error(kTarget, "Shutdown flush timed out after 30s — some data may not be persisted.");
    co_return ShutdownFlush::timed_out;
  }
  if (!wait->unwritten.empty()) {
    auto& ids = wait->unwritten;
    std::erase_if(ids, [&](const std::string& id) { return !reported->insert(id).second; });
    if (ids.empty()) co_return ShutdownFlush::incomplete;
    std::string named;
    for (std::size_t i = 0; i < ids.size() && i < kNamedUnwritten; ++i) named += (i ? ", " : "") + ids[i];
    if (ids.size() > kNamedUnwritten) named += fmt::format(" and {} more", ids.size() - kNamedUnwritten);
    log::error(kTarget, fmt::format("Shutdown flush could not store {} document(s); their latest changes are lost: {}",
                                    ids.size(), named));
    co_return ShutdownFlush::incomplete;
  }
  if (announce) log::info(kTarget, "All pending writes flushed.");
  co_return ShutdownFlush::flushed;
}

}  // namespace

asio::awaitable<void> flush_and_destroy(std::shared_ptr<document::DocumentStore> docs,
                                        std::shared_ptr<const extension::ExtensionManager> extensions,
                                        std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto reported = std::make_shared<std::set<std::string>>();
  auto first = co_await asio::co_spawn(strand, flush_on_strand(docs, deadline, true, reported), asio::use_awaitable);
  try {
    co_await extensions->on_destroy();
  } catch (const std::exception&) {
    // The outcome of on_destroy does not change the shutdown.
  }
  // What the hooks wrote is stored too, within what is left of the limit but never less than
  // a sixth of it (5 s of 30), so slow hooks do not lose their own writes. An overrun flush
  // still holds the store, so nothing more can be promised then.
  if (first != ShutdownFlush::timed_out) {
    // Writes begun before this are awaited and stored; later ones are refused.
    docs->close_writes();
    auto after_hooks = std::max(deadline, std::chrono::steady_clock::now() + limit / 6);
    co_await asio::co_spawn(strand, flush_on_strand(docs, after_hooks, false, reported), asio::use_awaitable);
  }
}

asio::awaitable<void> serve_until_shutdown(BuiltServer server) {
  auto cfg = server.state->current_config();
  std::optional<server::TlsFiles> tls;
  if (cfg->server.tls.enabled) tls = server::TlsFiles{cfg->server.tls.cert_path, cfg->server.tls.key_path};

  auto* listener = server.listener.get();
  // The signal set lives until the end: a second Ctrl-C during the flush changes nothing.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  std::function<void()> arm;
  arm = [&] {
    signals.async_wait([&, listener](const boost::system::error_code& ec, int) {
      if (ec) return;
      listener->shutdown();
      arm();
    });
  };
  arm();
  if (server.shutdown)
    server.shutdown->on_fire([weak = std::weak_ptr(server.listener)] {
      if (auto l = weak.lock()) l->shutdown();
    });

  try {
    co_await asio::co_spawn(server.executor, listener->serve(*server.http, tls), asio::use_awaitable);
  } catch (const ServerError&) {
    signals.cancel();
    throw;
  } catch (const std::exception& e) {
    signals.cancel();
    throw ServerError::io(e.what());
  }

  for (auto& abort : server.background_aborts) abort();
  server.state->shutdown_hooks->run_all();
  co_await server.state->open_sockets->close_all(kSocketCloseLimit);
  // A flush that overruns is left running; shutdown goes on without it.
  // On the server's own executor, as the store's work is.
  co_await asio::co_spawn(server.executor, flush_and_destroy(server.documents, server.extensions, kFinalFlushLimit),
                          asio::use_awaitable);
  log::info(kTarget, "Shutting down.");
  signals.cancel();
}

}  // namespace tandemquill
