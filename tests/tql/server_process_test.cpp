// The headless server as a process: first start, restart, endpoints, refusals, TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "../tandemquill/server/http_client.hpp"
#include "process.hpp"

namespace tql::testing {
namespace {

const std::string kReady = "press Ctrl+C to stop";

std::uint16_t bound_port(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(R"re(listener bound address="127\.0\.0\.1:(\d+)")re"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Sends the raw request text and parses the reply into status, head and body.
tandemquill::testing::Reply http(std::uint16_t port, const std::string& request) {
  return tandemquill::testing::parse_reply(tandemquill::testing::roundtrip(port, request));
}

// The invite appears in a boxed stdout banner as three groups of four uppercase letters or digits,
// for example ABCD-12EF-9XYZ. An empty string means no code was found, which the EXPECT_FALSE
// below reports.
std::string invite_code(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex(R"re(║    ([A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}) )re")) ? m[1].str() : "";
}

// The final flush is reported, then "Shutting down." is the last line.
bool ends_with_shutdown_lines(const std::string& err) {
  return std::regex_search(err, std::regex(R"re(INFO tandemquill: All pending writes flushed\.\n[^\n]*INFO tandemquill: Shutting down\.\n$)re"));
}

// Returns only the permission bits, so the tests compare against 0600. A missing file gives 0 and
// fails those comparisons.
unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class ServerProcess : public ::testing::Test {
 protected:
  TempDir dir_;
  // Port 0 lets the OS choose a free port, which bound_port then reads from the log.
  const std::vector<std::string> args_{"--log-only", "--bind", "127.0.0.1:0"};
};

TEST_F(ServerProcess, FirstStartServesAndRestartKeepsIdentity) {
  std::string server_id;
  auto first = run_tql(args_, dir_.path(), {}, kReady, [&](const Result& so_far) {
    auto port = bound_port(so_far.err);
    ASSERT_NE(port, 0) << so_far.err;
    auto health = http(port, "GET /health HTTP/1.1\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(health.status, 200);
    // A fresh directory has no documents, so active_documents is 0.
    EXPECT_EQ(health.body, R"({"active_documents":0,"status":"ok","version":"3.1.0"})");
    // x-request-id is checked only as a prefix because its value differs per request.
    for (const char* h : {"x-content-type-options: nosniff", "x-frame-options: DENY", "referrer-policy: no-referrer",
                          "x-permitted-cross-domain-policies: none", "x-request-id: ", "access-control-allow-origin: *"})
      EXPECT_TRUE(health.has_header(h)) << h << "\n" << health.head;
    auto info = http(port, "GET /info HTTP/1.1\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(info.status, 200);
    // With no config file, anonymous users get no access and authenticated users are viewers.
    EXPECT_TRUE(info.body.starts_with(R"({"access":{"anonymous":"none","authenticated":"viewer"},"auth_methods":["crypto","jwt"])"))
        << info.body;
    std::smatch m;
    // The captured server_id is compared below with the .quil-server-id file and with /info on the
    // second run.
    ASSERT_TRUE(std::regex_search(info.body, m, std::regex(R"re("server_id":"([0-9a-f-]{36})")re")));
    server_id = m[1];
    EXPECT_EQ(http(port, "GET /readyz HTTP/1.1\r\nconnection: close\r\n\r\n").body,
              R"({"checks":{"database":"ok"},"status":"ready","version":"3.1.0"})");
    EXPECT_EQ(http(port, "GET /nowhere HTTP/1.1\r\nconnection: close\r\n\r\n").status, 404);
    auto put = http(port, "PUT /health HTTP/1.1\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(put.status, 405);
    EXPECT_TRUE(put.has_header("allow: GET,HEAD")) << put.head;
    auto metrics = http(port, "GET /metrics HTTP/1.1\r\nconnection: close\r\n\r\n");
    EXPECT_TRUE(metrics.has_header("content-type: text/plain; version=0.0.4"));
    // The count is 1 because only one GET /health preceded this request. The PUT was labelled with
    // status 405, so it falls outside this series.
    EXPECT_NE(metrics.body.find(R"(quil_http_requests_total{method="GET",route="/health",status="200"} 1)"),
              std::string::npos)
        << metrics.body;
    EXPECT_EQ(metrics.body.find(R"(route="/nowhere")"), std::string::npos);  // unrouted: not counted
  });
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.find('\x1b'), std::string::npos);  // NO_COLOR and not a terminal
  EXPECT_NE(first.out.find("FIRST-TIME SETUP — REGISTRATION INVITE"), std::string::npos) << first.out;
  const auto code = invite_code(first.out);
  EXPECT_FALSE(code.empty()) << first.out;
  EXPECT_EQ(first.err.find(code), std::string::npos);  // the code is never logged
  EXPECT_TRUE(ends_with_shutdown_lines(first.err)) << first.err;

  const auto secret = dir_.path() / ".quil-jwt-secret", id = dir_.path() / ".quil-server-id";
  EXPECT_EQ(file_mode(secret), 0600u);
  EXPECT_EQ(file_mode(id), 0600u);
  // The secret is 64 characters from the base64url alphabet.
  EXPECT_TRUE(std::regex_match(slurp(secret), std::regex("[A-Za-z0-9_-]{64}")));
  EXPECT_EQ(slurp(id), server_id);
  const auto secret_text = slurp(secret);

  ::chmod(secret.c_str(), 0644);
  // The secret was loosened to 0644 just before this run, so the server must log that it reset the
  // mode and store 0600 again.
  auto second = run_tql(args_, dir_.path(), {}, kReady, [&](const Result& so_far) {
    auto info = http(bound_port(so_far.err), "GET /info HTTP/1.1\r\nconnection: close\r\n\r\n");
    EXPECT_NE(info.body.find(server_id), std::string::npos) << info.body;
  });
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("Loaded persisted JWT secret from ./.quil-jwt-secret"), std::string::npos);
  EXPECT_NE(second.err.find("Loaded persisted server_id from ./.quil-server-id"), std::string::npos);
  EXPECT_NE(second.err.find("its mode is now 0600"), std::string::npos) << second.err;
  EXPECT_EQ(file_mode(secret), 0600u);
  EXPECT_EQ(slurp(secret), secret_text);
  EXPECT_EQ(invite_code(second.out), code);  // the open invite is shown again, not minted twice
}

TEST_F(ServerProcess, RefusalsEndTheRunWithTheirText) {
  TempDir holder;
  // A port someone else holds.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding port 0 on loopback and then calling getsockname learns the assigned port. Listening on
  // it keeps the port held, so tql's bind to busy_bind fails with an IO error.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(busy, 1);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy_bind = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string config;
    std::vector<std::string> args;
    std::string report;
  };
  // Each case gives the config text, the arguments and a substring the error output must contain.
  // The first secret is 31 characters, matching the "31 bytes" in its report.
  const std::vector<Case> cases = {
      {"[auth]\njwt_secret = \"0123456789012345678901234567890\"\n", args_,
       "Error: failed to build server\n\nCaused by:\n    internal error: refusing to start: auth.jwt_secret is too short "
       "(31 bytes)."},
      {"[uploads]\nbackend = \"s3\"\n", args_,
       "internal error: [uploads].backend = \"s3\" but the binary was built without the `s3-backend` feature."},
      {"[database]\nbackend = \"postgres\"\n", args_, "database.backend = postgres requires database.url"},
      {"", {"--log-only", "--bind", busy_bind}, "Error: failed to build server\n\nCaused by:\n    IO error: "},
      {"[server.tls]\nenabled = true\ncert_path = \"missing.pem\"\nkey_path = \"key.pem\"\n", args_,
       "Error: server error\n\nCaused by:\n    internal error: tls: failed to load cert=missing.pem key=key.pem: "
       "failed to open file `missing.pem`: "},
  };
  // Every case overwrites the same config.toml, so no setting carries over from an earlier case.
  for (const auto& c : cases) {
    dir_.write("config.toml", c.config);
    // Without a callback, the run is only expected to fail and exit with status 1.
    auto r = run_tql(c.args, dir_.path(), {}, "Shutting down.");
    EXPECT_EQ(r.status, 1) << c.config << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << c.config << r.err;
  }
  ::close(busy);
}

TEST_F(ServerProcess, ServesHttpsWithASelfSignedCertificate) {
  const auto d = dir_.path().string();
  // The test depends on the openssl command line tool. The key and certificate are written into
  // the data directory, where the relative paths in the config resolve.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + d +
                         "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  dir_.write("config.toml", "[server.tls]\nenabled = true\ncert_path = \"cert.pem\"\nkey_path = \"key.pem\"\n");
  std::string body;
  auto r = run_tql(args_, dir_.path(), {}, kReady, [&](const Result& so_far) {
    auto port = bound_port(so_far.err);
    // -k makes curl accept the self-signed certificate, and --max-time bounds the wait inside the
    // callback.
    auto cmd = "curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(port) + "/health";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) body += buf;
    if (p) ::pclose(p);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(body, R"({"active_documents":0,"status":"ok","version":"3.1.0"})");
}

}  // namespace
}  // namespace tql::testing
