// Load on the collaboration socket of a running `tql run`: many Beast WebSocket clients that
// speak the real protocol (per-document Auth frame, sync step 1/2, updates), with latency,
// throughput, and the server's CPU and resident memory read from /proc.
//
// Run through bench/ws_load.sh, which starts the server on a scratch directory. Accounts,
// documents and grants are written to the server's database directly and tokens are signed
// with the secret the server keeps beside it; the server itself has no load-test entry.
//
//   bench_ws_load --port P --dir DIR --pid PID [--scenario fanout|capacity|hot|all] [--full]
//                 [--seconds S] [--clients N] [--docs D] [--rate R] [--threads T]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "tandemquill/db/access.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/identity.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::string;

// ---------------------------------------------------------------- frames

void var_uint(Bytes& out, std::uint64_t v) {
  // Seven bits per byte, low bits first, with the high bit set on every byte but the last. For
  // example, 300 is written as 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// A string as its byte length in var_uint form followed by the raw bytes.
void var_string(Bytes& out, std::string_view s) {
  var_uint(out, s.size());
  out.append(s);
}
// Every message is the document id as a length-prefixed string, then one kind byte, then the body.
// parse reads back the same layout.
Bytes frame(std::string_view doc, std::uint8_t kind, std::string_view body) {
  Bytes f;
  var_string(f, doc);
  f.push_back(static_cast<char>(kind));
  f.append(body);
  return f;
}
// Kind 2 with sub-type 0 and the token as a length-prefixed string. connect treats a kind 2, sub 1
// reply as refusal.
Bytes auth_frame(std::string_view doc, std::string_view token) {
  Bytes body;
  var_uint(body, 0);
  var_string(body, token);
  return frame(doc, 2, body);
}
// Kind 0 with the sub-type and the payload as a length-prefixed string. connect sends types 0 and
// 1, the writer sends type 2, and read_loop measures only type 2.
Bytes sync_frame(std::string_view doc, std::uint64_t type, std::string_view payload) {
  Bytes body;
  var_uint(body, type);
  var_string(body, payload);
  return frame(doc, 0, body);
}
// A Yjs v1 update appending `text` to the root text "t" after this client's previous insert.
Bytes text_insert(std::uint64_t client, std::uint64_t clock, std::string_view text) {
  // One client section holding one struct for `client` starting at `clock`.
  Bytes u;
  var_uint(u, 1);
  var_uint(u, 1);
  var_uint(u, client);
  var_uint(u, clock);
  // The first insert has no origin and names its parent by the key "t". Later inserts set the
  // origin bit and point at (client, clock - 1), the last character of this client's previous
  // insert, because the writer advances clock by the text length.
  if (clock == 0) {
    u.push_back(0x04);
    var_uint(u, 1);
    var_string(u, "t");
  } else {
    u.push_back(static_cast<char>(0x84));
    var_uint(u, client);
    var_uint(u, clock - 1);
  }
  var_string(u, text);
  // An empty delete set ends the update.
  var_uint(u, 0);
  return u;
}

struct Parsed {
  // Stays -1 when the document prefix is malformed or nothing follows it.
  int kind = -1;
  std::uint64_t sub = 0;
  // Still includes the sub-type, so read_mark sees the whole body.
  std::string_view rest;  // after the kind byte
};
// Consumes bytes from `s` and reads at most ten of them. Returns nullopt if the input ends first
// or the tenth byte still has its continuation bit.
std::optional<std::uint64_t> read_var_uint(std::string_view& s) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10 && !s.empty(); ++i) {
    auto b = static_cast<unsigned char>(s[0]);
    s.remove_prefix(1);
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}
// Skips the document id without checking it. `sub` is the first var_uint after the kind byte, or 0
// if none can be read.
Parsed parse(std::string_view m) {
  Parsed p;
  auto len = read_var_uint(m);
  if (!len || *len > m.size()) return p;
  m.remove_prefix(*len);
  if (m.empty()) return p;
  p.kind = static_cast<unsigned char>(m[0]);
  m.remove_prefix(1);
  p.rest = m;
  if (auto sub = read_var_uint(m)) p.sub = *sub;
  return p;
}

// The inserted text carries the send time and the sender: "@" + 16 hex + 8 hex.
constexpr std::size_t kMarkLen = 25;
// A fixed 25-character mark: "@", the send time as 16 hex digits, then the sender as 8 lowercase
// hex digits.
std::string mark(std::int64_t ns, std::uint32_t sender) { return fmt::format("@{:016x}{:08x}", ns, sender); }
// Uses the last '@' in the message and needs at least 25 bytes from there. Bytes after the mark,
// such as the delete-set byte, are ignored. Any character outside 0-9 and a-f rejects the mark.
bool read_mark(std::string_view m, std::int64_t& ns, std::uint32_t& sender) {
  auto at = m.rfind('@');
  if (at == std::string_view::npos || m.size() - at < kMarkLen) return false;
  auto hex = [&](std::size_t off, std::size_t n, std::uint64_t& out) {
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = m[at + 1 + off + i];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) return false;
      out = out * 16 + static_cast<std::uint64_t>(v);
    }
    return true;
  };
  std::uint64_t t = 0, s = 0;
  if (!hex(0, 16, t) || !hex(16, 8, s)) return false;
  ns = static_cast<std::int64_t>(t);
  sender = static_cast<std::uint32_t>(s);
  return true;
}

// Steady-clock nanoseconds. Sender and receiver compare these directly, which works only because
// both run in this same process.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- the server process

struct ProcSample {
  // Seconds of CPU consumed so far, read from /proc.
  double cpu_s = 0;  // user + system
  // Resident set in KiB from the VmRSS line.
  std::uint64_t rss_kib = 0;
};
// Declared first so self_sample can use it before its definition.
ProcSample sample(int pid);
ProcSample self_sample() { return sample(static_cast<int>(::getpid())); }
// Reads fields after the last ')' because the command name in /proc stat can contain spaces. The
// substring starts at field 3, so `i` counts real field numbers and picks utime (14) and stime
// (15), in clock ticks converted by _SC_CLK_TCK. Files that cannot be read leave the fields at
// zero.
ProcSample sample(int pid) {
  ProcSample s;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(line.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stoull(line.substr(6));
  return s;
}

// ---------------------------------------------------------------- setup

struct Options {
  std::uint16_t port = 0;
  std::string dir;
  int pid = 0;
  std::string scenario = "all";
  bool full = false;
  // Set by --timeline.
  bool timeline = false;  // p99 and max for each second of the run
  // Left empty so each scenario can apply its own default.
  std::optional<int> seconds, clients, docs;
  // Updates per second per client. The capacity run sets 0, which means no writer coroutines are
  // started.
  double rate = 5;
  // Threads in the client Pool running all connections.
  int threads = 4;
};

// Ids are fixed by index, so ensure and repeated runs find the same rows. The 0x10000 offset fills
// the last 12-digit group.
std::string doc_id(int d) { return fmt::format("0190f0e0-0000-7000-8000-{:012x}", 0x10000 + d); }
std::string user_id(int u) { return fmt::format("load-user-{:05d}", u); }

class World {
 public:
  // Reads the server's signing secret from its directory and trims trailing whitespace. Throws if
  // nothing remains, since tokens could not be signed.
  explicit World(const Options& o) : dir_(o.dir) {
    std::ifstream in(o.dir + "/.quil-jwt-secret");
    std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back()))) secret.pop_back();
    if (secret.empty()) throw std::runtime_error("no .quil-jwt-secret in " + o.dir);
    codec_ = std::make_unique<tandemquill::identity::TokenCodec>(secret);
  }
  // Users 0..users-1 and documents 0..docs-1, user u editor on document u % docs.
  void ensure(int users, int docs) {
    // Opens the server's SQLite file directly and makes every change in one transaction. Documents
    // and users are created only if missing, but every user is granted editor on document u % docs
    // each time this runs.
    auto db = tandemquill::db::Db::connect("sqlite://" + dir_ + "/tandemquill.db", {});
    auto lease = db.acquire();
    auto& c = *lease;
    auto tx = c.transaction();
    for (int d = 0; d < docs; ++d)
      if (!tandemquill::db::document_exists(c, doc_id(d)))
        tandemquill::db::create_document(c, doc_id(d), std::nullopt, std::nullopt, std::nullopt);
    for (int u = 0; u < users; ++u) {
      if (!tandemquill::db::get_user(c, user_id(u)))
        tandemquill::db::create_user(c, user_id(u), user_id(u), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      tandemquill::db::grant_permission(c, doc_id(u % docs), user_id(u), "editor");
    }
    tx.commit();
  }
  // Signs a token for user u that expires one hour after the current wall-clock time.
  std::string token(int u) const {
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    return codec_->encode({user_id(u), user_id(u), now + 3600, now, "user", std::nullopt, std::nullopt, std::nullopt});
  }

 private:
  std::string dir_;
  std::unique_ptr<tandemquill::identity::TokenCodec> codec_;
};

// ---------------------------------------------------------------- one client

struct Run {
  // Shared by all clients of one fleet. Its counters are atomic because clients update them on
  // pool threads while the main thread polls them.
  std::uint16_t port;
  // Writers skip their ticks while this is false. `stop` ends them.
  std::atomic<bool> sending{false};
  std::atomic<bool> stop{false};
  // ready plus failed counts finished connection attempts. ended counts clients whose life
  // coroutine has returned.
  std::atomic<int> ready{0}, failed{0}, ended{0};
  std::atomic<std::uint64_t> sent{0}, delivered{0};
  double rate = 5;
};

// Coroutines hold a shared_ptr to the client, which keeps it alive. All socket and timer work runs
// on strand_, so the reader, the writer and close never run at once.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, Run& run, std::uint32_t index, std::string doc, std::string token)
      : strand_(asio::make_strand(io)), ws_(strand_), run_(run), index_(index), doc_(std::move(doc)),
        token_(std::move(token)), timer_(strand_) {}

  void start() {
    asio::co_spawn(strand_, life(shared_from_this()), asio::detached);
  }
  std::vector<std::int64_t> latencies;  // ns, written on the strand, read after the run
  std::vector<std::int64_t> sent_at;    // the send time of each latency, for --timeline

  // Posted onto the strand rather than done directly. Closing the socket makes the pending read
  // fail, which ends read_loop, and cancelling the timer wakes the writer so it can see stop.
  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
      self->timer_.cancel();
    });
  }

 private:
  // Every path increments `ended` exactly once. `ready` counts only clients that completed
  // authentication and the sync exchange. The writer is spawned only when rate is positive and is
  // not counted.
  static asio::awaitable<void> life(std::shared_ptr<Client> self) {
    bool ok = co_await self->connect();
    if (!ok) {
      ++self->run_.failed;
      ++self->run_.ended;
      co_return;
    }
    ++self->run_.ready;
    if (self->run_.rate > 0) asio::co_spawn(self->strand_, writer(self), asio::detached);
    co_await self->read_loop();
    ++self->run_.ended;
  }

  // Connects to the server on loopback, disables Nagle so small updates leave at once, upgrades to
  // a WebSocket on /ws and sends the auth frame. Succeeds only when a sync reply of sub 1 arrives.
  asio::awaitable<bool> connect() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    co_await sock.async_connect({asio::ip::address_v4::loopback(), run_.port},
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    sock.socket().set_option(tcp::no_delay(true), ec);
    co_await ws_.async_handshake("127.0.0.1", "/ws", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    ws_.binary(true);
    if (!co_await write(auth_frame(doc_, token_))) co_return false;
    // Authenticated twice, then the server's SyncStep1; answer it and ask for the state.
    bool asked = false;
    for (;;) {
      auto m = co_await read();
      if (!m) co_return false;
      auto p = parse(*m);
      if (p.kind == 2 && p.sub == 1) co_return false;  // PermissionDenied
      if (p.kind == 0 && p.sub == 0 && !asked) {
        asked = true;
        // `asked` ensures the client answers only once, however many step-1 frames arrive. It
        // sends a type 0 and a type 1 sync frame with fixed payloads.
        if (!co_await write(sync_frame(doc_, 0, std::string(1, '\0')))) co_return false;
        if (!co_await write(sync_frame(doc_, 1, std::string(2, '\0')))) co_return false;
      } else if (p.kind == 0 && p.sub == 1) {
        co_return true;
      }
    }
  }

  // Clears the shared buffer before each read and returns a copy, so the buffer can be reused for
  // the next message.
  asio::awaitable<std::optional<std::string>> read() {
    buf_.clear();
    beast::error_code ec;
    co_await ws_.async_read(buf_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    std::optional<std::string> out(beast::buffers_to_string(buf_.data()));
    co_return out;
  }
  asio::awaitable<bool> write(const Bytes& data) {
    beast::error_code ec;
    co_await ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Counts only type 2 sync messages carrying a valid mark from another client; this client's own
  // echoes are skipped by sender. Latency is receive time minus the time in the mark, kept in
  // nanoseconds.
  asio::awaitable<void> read_loop() {
    for (;;) {
      auto m = co_await read();
      if (!m) co_return;
      auto p = parse(*m);
      if (p.kind != 0 || p.sub != 2) continue;
      std::int64_t ns = 0;
      std::uint32_t sender = 0;
      if (!read_mark(p.rest, ns, sender) || sender == index_) continue;
      latencies.push_back(now_ns() - ns);
      sent_at.push_back(ns);
      run_.delivered.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // The period is 1e9 / rate ns, so rate 5 gives 200 ms. The first tick is at a random offset
  // within one period, seeded by index, so clients are spread out and runs repeat. `next +=
  // period` keeps a fixed schedule: ticks while sending is off are skipped, but the schedule keeps
  // advancing.
  static asio::awaitable<void> writer(std::shared_ptr<Client> self) {
    auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / self->run_.rate));
    std::mt19937_64 rng(self->index_);
    auto next = Clock::now() + std::chrono::nanoseconds(rng() % period.count());
    std::uint64_t clock = 0;
    while (!self->run_.stop) {
      self->timer_.expires_at(next);
      beast::error_code ec;
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->run_.stop) co_return;
      next += period;
      if (!self->run_.sending) continue;
      auto text = mark(now_ns(), self->index_);
      auto update = text_insert(self->index_ + 1, clock, text);
      // The Yjs clock advances by the inserted length, which keeps the next insert's origin on the
      // last character written.
      clock += text.size();
      if (!co_await self->write(sync_frame(self->doc_, 2, update))) co_return;
      self->run_.sent.fetch_add(1, std::memory_order_relaxed);
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  websocket::stream<beast::tcp_stream> ws_;
  Run& run_;
  std::uint32_t index_;
  std::string doc_, token_;
  beast::flat_buffer buf_;
  asio::steady_timer timer_;
};

// ---------------------------------------------------------------- scenarios

struct Pool {
  // The work guard keeps the threads' run calls from returning while no client work is queued. The
  // destructor drops the guard, stops the context and joins every thread.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// Polls every 20 ms and returns false if `limit` passes first.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Fleet {
  Run run;
  std::vector<std::shared_ptr<Client>> clients;
};

// Opens `count` clients, at most `burst` handshakes at a time; client i is user i % users.
void open(Pool& pool, World& world, Fleet& f, int first, int count, int users, int docs) {
  // Starting stops while 256 or more clients are still between start and ready or failed, which
  // bounds concurrent handshakes.
  constexpr int kBurst = 256;
  for (int i = first; i < first + count; ++i) {
    int u = i % users;
    auto c = std::make_shared<Client>(pool.io, f.run, static_cast<std::uint32_t>(i), doc_id(u % docs), world.token(u));
    f.clients.push_back(c);
    c->start();
    while (static_cast<int>(f.clients.size()) - f.run.ready - f.run.failed >= kBurst)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Waits up to 120 s for every attempt in this batch to finish.
  wait_for([&] { return f.run.ready + f.run.failed >= first + count; }, std::chrono::seconds(120));
}

// Sets stop before closing so writers exit at their next wake. Then waits up to 30 s for every
// client's life to end.
void close_all(Fleet& f) {
  f.run.stop = true;
  for (auto& c : f.clients) c->close();
  wait_for([&] { return f.run.ended >= static_cast<int>(f.clients.size()); }, std::chrono::seconds(30));
}

// Takes the value at index q × (n − 1), truncated, and returns it in ms. nth_element reorders v.
// For example, with 101 values q 0.99 reads index 99 and q 1.0 the maximum; an empty vector gives
// 0.
double percentile(std::vector<std::int64_t>& v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

// Clients editing their documents at `rate` updates/s each for `seconds`.
void editing(const char* name, const Options& o, World& world, int clients, int docs, int seconds) {
  // Runs one user per client, so the users on each document number clients / docs.
  world.ensure(clients, docs);
  Pool pool(o.threads);
  Fleet f;
  f.run.port = o.port;
  f.run.rate = o.rate;
  auto t_open = Clock::now();
  open(pool, world, f, 0, clients, clients, docs);
  auto open_s = std::chrono::duration<double>(Clock::now() - t_open).count();
  // A short pause after opening so handshake work does not fall inside the measured window.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto before = sample(o.pid);
  auto own_before = self_sample();
  auto t0 = Clock::now();
  const std::int64_t t0_ns = now_ns();
  f.run.sending = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  f.run.sending = false;
  auto wall = std::chrono::duration<double>(Clock::now() - t0).count();
  auto after = sample(o.pid);
  auto own_after = self_sample();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // late deliveries still count
  close_all(f);

  std::vector<std::int64_t> all;
  for (auto& c : f.clients) all.insert(all.end(), c->latencies.begin(), c->latencies.end());
  // Each sent update should reach the other clients on its document, clients / docs − 1 of them.
  // For example, 1,000 clients on 100 documents expect 9 deliveries per update.
  auto expected = static_cast<double>(f.run.sent) * (static_cast<double>(clients) / docs - 1);
  fmt::print("-- {}: {} clients on {} documents, {:g} updates/s each, {} s ({} ready, {} refused, opened in {:.1f} s)\n",
             name, clients, docs, o.rate, seconds, f.run.ready.load(), f.run.failed.load(), open_s);
  fmt::print("   sent {:.0f} updates/s, delivered {:.0f} updates/s to the other clients ({:.1f}% of expected)\n",
             static_cast<double>(f.run.sent) / wall, static_cast<double>(f.run.delivered) / wall,
             expected > 0 ? 100.0 * static_cast<double>(f.run.delivered) / expected : 0.0);
  fmt::print("   send-to-receipt latency p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms (target p99 <= 20 ms)\n",
             percentile(all, 0.50), percentile(all, 0.99), percentile(all, 1.0));
  fmt::print("   server CPU {:.2f} cores, resident {:.1f} MiB; load clients' CPU {:.2f} cores on {} threads\n",
             (after.cpu_s - before.cpu_s) / wall, static_cast<double>(after.rss_kib) / 1024.0,
             (own_after.cpu_s - own_before.cpu_s) / wall, o.threads);
  if (o.timeline) {
    // By the second in which each update was sent: shows whether the tail is steady or comes
    // in stalls, and when.
    std::vector<std::vector<std::int64_t>> by_second(static_cast<std::size_t>(seconds) + 2);
    for (auto& c : f.clients)
      for (std::size_t i = 0; i < c->latencies.size(); ++i) {
        // The second since t0 in which the update was sent, clamped to 0 through seconds + 1, so
        // early or late sends land in the end buckets.
        auto s = std::clamp<std::int64_t>((c->sent_at[i] - t0_ns) / 1'000'000'000, 0, seconds + 1);
        by_second[static_cast<std::size_t>(s)].push_back(c->latencies[i]);
      }
    for (std::size_t s = 0; s < by_second.size(); ++s)
      if (!by_second[s].empty())
        fmt::print("   second {:3}: {:6} deliveries, p99 {:7.2f} ms, max {:7.2f} ms\n", s, by_second[s].size(),
                   percentile(by_second[s], 0.99), percentile(by_second[s], 1.0));
  }
}

// Idle connections only, since rate is 0. Users are capped at 1,000, so client i uses user i %
// 1,000 and that user's document.
void capacity(const Options& o, World& world, int clients, int docs, int seconds) {
  int users = std::min(clients, 1000);
  world.ensure(users, docs);
  Pool pool(o.threads);
  Fleet f;
  f.run.port = o.port;
  f.run.rate = 0;
  // One client per document first, so loading the documents is not counted per connection.
  open(pool, world, f, 0, docs, users, docs);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto base = sample(o.pid);
  auto t_open = Clock::now();
  open(pool, world, f, docs, clients - docs, users, docs);
  auto open_s = std::chrono::duration<double>(Clock::now() - t_open).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto opened = sample(o.pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto idle = sample(o.pid);
  close_all(f);
  // Connections beyond the first per document. The memory growth from base to idle is divided
  // among these.
  auto extra = f.run.ready - docs;
  fmt::print("-- capacity: {} idle authenticated connections on {} documents ({} ready, {} refused, opened in {:.1f} s, "
             "{:.0f}/s)\n",
             clients, docs, f.run.ready.load(), f.run.failed.load(), open_s, (clients - docs) / open_s);
  // Idle CPU is averaged over `seconds`. The max with 1 avoids dividing by zero when seconds is 0.
  fmt::print("   resident {:.1f} MiB -> {:.1f} MiB: {:.1f} KiB per connection (target <= 16 KiB); idle CPU {:.2f} cores\n",
             static_cast<double>(base.rss_kib) / 1024.0, static_cast<double>(idle.rss_kib) / 1024.0,
             extra > 0 ? static_cast<double>(idle.rss_kib - base.rss_kib) / extra : 0.0,
             (idle.cpu_s - opened.cpu_s) / std::max(1, seconds));
}

// Unknown flags are ignored. A flag missing its value throws, as does a non-numeric number from
// stoi or stod, and main turns that into exit code 2. Returns nullopt unless port, dir and pid are
// all set.
std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value after " + a);
      return argv[++i];
    };
    if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (a == "--dir") o.dir = value();
    else if (a == "--pid") o.pid = std::stoi(value());
    else if (a == "--scenario") o.scenario = value();
    else if (a == "--full") o.full = true;
    else if (a == "--timeline") o.timeline = true;
    else if (a == "--seconds") o.seconds = std::stoi(value());
    else if (a == "--clients") o.clients = std::stoi(value());
    else if (a == "--docs") o.docs = std::stoi(value());
    else if (a == "--rate") o.rate = std::stod(value());
    else if (a == "--threads") o.threads = std::stoi(value());
  }
  if (!o.port || o.dir.empty() || !o.pid) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> o;
  try {
    o = parse_args(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  if (!o) {
    // `make bench` runs every bench binary bare; this one needs a server, which ws_load.sh starts.
    std::cout << "bench_ws_load needs a running server: see bench/ws_load.sh\n";
    return 0;
  }
  try {
    World world(*o);
    // Defaults to 10 s, or 60 s with --full. The capacity idle time uses its own 3 or 30 s.
    int secs = o->seconds.value_or(o->full ? 60 : 10);
    auto want = [&](const char* s) { return o->scenario == "all" || o->scenario == s; };
    // With "all", the scenarios run in order against the same server: fan-out, then hot document,
    // then capacity. Each uses its own pool and fleet.
    if (want("fanout")) editing("fan-out", *o, world, o->clients.value_or(1000), o->docs.value_or(100), secs);
    if (want("hot")) editing("hot document", *o, world, o->clients.value_or(200), 1, secs);
    if (want("capacity"))
      capacity(*o, world, o->clients.value_or(10000), o->docs.value_or(100), o->full ? 30 : 3);
  } catch (const std::exception& e) {
    std::cerr << "bench_ws_load: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
