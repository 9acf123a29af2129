// The server as one object: the builder that gathers its inputs, the build that creates
// every service in order into the shared AppState and binds the listener, and the serve
// loop that runs until Ctrl-C (or the shutdown trigger) and then shuts down in order.
//
// Subsystems that are not built yet have no step here; each adds its own when it lands.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tandemquill/config.hpp"
#include "tandemquill/config_store.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/extension.hpp"

namespace tandemquill::metrics {
class MetricsHandle;
}
namespace tandemquill::revocation {
class RevocationCache;
}
namespace tandemquill::identity {
class IdentityService;
}
namespace tandemquill::permission {
class PermissionResolver;
}
namespace tandemquill::document {
class DocumentStore;
}
namespace tandemquill::signaling {
class SignalingHub;
}
namespace tandemquill::sync {
struct SyncServices;
}
namespace tandemquill::server {
class Router;
class HttpListener;
struct HttpService;
class WsIpConnections;
class OpenSockets;
}  // namespace tandemquill::server

namespace tandemquill {

// A one-shot stop request: any fire() (from any thread) runs the registered callbacks once.
// Destroying the last owner of a trigger does not fire it.
class ShutdownTrigger {
 public:
  void fire();
  bool fired() const;
  // Runs `f` at once when already fired.
  void on_fire(std::function<void()> f);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::function<void()>> callbacks_;
};

// The per-process Ed25519 key that signs server-made messages; not persisted.
struct SigningKey {
  unsigned char public_key[32];
  unsigned char secret_key[64];
  static std::shared_ptr<const SigningKey> generate();
  std::string public_key_b64url() const;
};

// Work that must happen when serving stops, before the final flush (e.g. closing the open
// WebSocket sessions). Callbacks must not block.
class ShutdownHooks {
 public:
  void add(std::function<void()> f);
  void run_all();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> hooks_;
};

// The one shared server state; immutable after the build, every field a handle to a
// service that synchronises itself.
struct AppState {
  config_store::LiveConfig config;  // the build's configuration until overrides are published
  std::string server_id;
  std::shared_ptr<identity::IdentityService> identity;
  std::shared_ptr<document::DocumentStore> docs;
  std::shared_ptr<const permission::PermissionResolver> perms;
  std::shared_ptr<const extension::ExtensionManager> extensions;
  std::shared_ptr<signaling::SignalingHub> signaling;
  db::Db db;
  std::shared_ptr<metrics::MetricsHandle> metrics;  // none when metrics are disabled
  std::shared_ptr<revocation::RevocationCache> revocation;
  std::shared_ptr<server::WsIpConnections> ws_connections_per_ip;  // shared by /ws and signaling
  std::shared_ptr<const SigningKey> signing_key;
  // What a collaboration session reaches: the engine, storage and identity behind its ports.
  std::shared_ptr<const sync::SyncServices> sync;
  // The open WebSocket sessions, ended at shutdown before the final flush.
  std::shared_ptr<server::OpenSockets> open_sockets;
  std::shared_ptr<ShutdownHooks> shutdown_hooks;

  // The configuration in force now. Without runtime overrides this is the build's.
  std::shared_ptr<const config::Config> current_config() const { return config.load().global; }
};

struct ServerBuilder {
  config::Config config;
  std::vector<std::unique_ptr<extension::Extension>> extensions;
  std::shared_ptr<ShutdownTrigger> shutdown;  // headless runs have none: Ctrl-C only
  // The console shows the first-time invite itself; nothing is printed then.
  bool log_invite = false;

  static ServerBuilder from_config(config::Config config);
  // Defaults plus the QUIL_ environment overrides.
  static ServerBuilder from_env();
  ServerBuilder with_shutdown(std::shared_ptr<ShutdownTrigger> trigger) &&;
};

struct BuiltServer {
  BuiltServer();
  BuiltServer(BuiltServer&&) noexcept;
  BuiltServer& operator=(BuiltServer&&) noexcept;
  ~BuiltServer();

  std::shared_ptr<server::HttpListener> listener;
  std::shared_ptr<server::HttpService> http;  // the route table and its layer settings
  std::shared_ptr<AppState> state;
  std::shared_ptr<const extension::ExtensionManager> extensions;
  std::shared_ptr<document::DocumentStore> documents;
  std::optional<std::string> bootstrap_invite;
  std::shared_ptr<ShutdownTrigger> shutdown;
  std::vector<std::function<void()>> background_aborts;  // stop the loops the build started
  boost::asio::any_io_executor executor;
};

// Runs the build sequence; connections and background loops run on `executor`. Throws
// ServerError; rows already written (users, the invite) stay.
boost::asio::awaitable<BuiltServer> build_server(ServerBuilder builder, boost::asio::any_io_executor executor);

// Prints the banner and logs "Tandemquill listening on {}".
void announce_listening(const BuiltServer& server);

// The end of a shutdown: flushes every document, runs every extension's on_destroy, then
// flushes what the hooks wrote, all within `limit` of the start. Failed writes are tried
// again until shortly before the limit; documents still unwritten are named at ERROR, an
// overrun is the timeout ERROR (the flush is left running), and only a complete first flush
// logs "All pending writes flushed.".
boost::asio::awaitable<void> flush_and_destroy(std::shared_ptr<document::DocumentStore> docs,
                                               std::shared_ptr<const extension::ExtensionManager> extensions,
                                               std::chrono::steady_clock::duration limit);

// Serves until Ctrl-C or the trigger, drains, stops the loops, runs the shutdown hooks, ends
// the open WebSocket sessions, flushes every document (30 s at most), runs every extension's on_destroy and logs
// "Shutting down.". TLS set-up and serving errors are thrown without the shutdown sequence.
boost::asio::awaitable<void> serve_until_shutdown(BuiltServer server);

}  // namespace tandemquill
