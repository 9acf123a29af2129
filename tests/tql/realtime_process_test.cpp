// The running server as editors see it: documents synced between sessions over /ws, kept
// across a restart, and peers meeting in a signaling room.
#include <gtest/gtest.h>

#include <regex>

#include "crdt/lib0.hpp"
#include "process.hpp"
#include "tandemquill/document/engine_fixture.hpp"
#include "tandemquill/identity.hpp"
#include "tandemquill/server/http_client.hpp"
#include "tandemquill/server/ws_client.hpp"
#include "tandemquill/sync/frame.hpp"
#include "tandemquill/types.hpp"

namespace tql::testing {
namespace {

namespace sync = tandemquill::sync;
using sync::Bytes;
using tqtest::WsClient;

const std::string kReady = "press Ctrl+C to stop";
const std::string kDoc = "0190f0e0-0000-7000-8000-00000000d0c1";
const std::string kSpace = "0190f0e0-0000-7000-8000-00000000a11b";

std::uint16_t bound_port(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(R"re(listener bound address="127\.0\.0\.1:(\d+)")re"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Builds 32 bytes that all equal `fill` and base64url-encodes them. Fill values 1 and 2 give the
// two distinct keys that the fixture registers as system users and that later serve as token
// subjects.
std::string public_key(unsigned char fill) {
  unsigned char raw[32];
  std::fill(std::begin(raw), std::end(raw), fill);
  return tandemquill::identity::base64url_encode(raw, sizeof raw);
}

// A service token for `sub`, signed with the secret the server keeps beside its database.
std::string token_for(const std::filesystem::path& dir, const std::string& sub) {
  // The secret file only exists once the server has started on this directory, so this is called
  // from inside the run callbacks and not before run_tql.
  tandemquill::identity::TokenCodec codec(slurp(dir / ".quil-jwt-secret"));
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // The token is issued now and expires 600 seconds later, and each call carries a fresh v4 UUID
  // as its last field.
  return codec.encode({sub, "robot", now + 600, now, "service", std::nullopt, std::nullopt,
                       tandemquill::types::Uuid::v4().to_string()});
}

// A decoded server message: the document name, the one-byte message kind and everything after that
// byte as the body.
struct Frame {
  std::string doc;
  std::uint8_t kind = 0;
  Bytes body;
};

// The next frame of `kind` for `doc`, skipping others; none when the connection ends.
std::optional<Frame> next_frame(WsClient& c, const std::string& doc, sync::MessageKind kind) {
  // Every message starts with a var-string document name, and the first byte after it is the kind.
  // Messages that fail to decode or carry no payload are skipped rather than ending the search.
  while (auto m = c.read()) {
    auto named = sync::read_var_string(sync::as_bytes(*m));
    if (!named || named->second.empty()) continue;
    Frame f{named->first, named->second[0], Bytes(named->second.begin() + 1, named->second.end())};
    if (f.doc == doc && f.kind == static_cast<std::uint8_t>(kind)) return f;
  }
  return std::nullopt;
}

// The auth body is var-uint 0 followed by the token as a var-string. The guest passes an empty
// token to be treated as anonymous.
Bytes auth(const std::string& doc, const std::string& token) {
  Bytes body;
  sync::write_var_uint(body, 0);
  sync::write_var_string(body, token);
  return sync::encode_message(doc, static_cast<std::uint8_t>(sync::MessageKind::Auth), body);
}

Bytes update_frame(const std::string& doc, const Bytes& update) {
  return sync::encode_message(doc, static_cast<std::uint8_t>(sync::MessageKind::Sync), sync::encode_update_body(update));
}

// Authenticates `doc` on the connection and waits for the server's first sync message.
void open_document(WsClient& c, const std::string& doc, const std::string& token) {
  // Both assertions return only from this helper, so callers continue even if it fails; gtest
  // still records the failure.
  ASSERT_TRUE(c.send(auth(doc, token)));
  auto step1 = next_frame(c, doc, sync::MessageKind::Sync);
  ASSERT_TRUE(step1) << "no initial sync for " << doc;
  EXPECT_EQ(step1->body.at(0), 0);  // SyncStep1
}

// The config enables auto_create, so kDoc comes into being on first use. It makes anonymous users
// observers and seeds kSpace with public_access viewer. It also registers two system users with
// empty passwords, keyed by pk1_ and pk2_, which the member initialisers have set before SetUp
// runs.
class RealtimeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("config.toml", "[documents]\nauto_create = true\n\n[access]\nanonymous = \"observer\"\n\n"
                              "[seed]\nenabled = true\n\n[[seed.spaces]]\nid = \"" + kSpace +
                                  "\"\nlabel = \"Lobby\"\npublic_access = \"viewer\"\n\n"
                                  "[[users.system_users]]\nusername = \"robot1\"\npassword = \"\"\npublic_key = \"" +
                                  pk1_ + "\"\n\n[[users.system_users]]\nusername = \"robot2\"\npassword = \"\"\npublic_key = \"" +
                                  pk2_ + "\"\n");
  }
  TempDir dir_;
  const std::vector<std::string> args_{"--log-only", "--bind", "127.0.0.1:0"};
  const std::string pk1_ = public_key(1), pk2_ = public_key(2);
};

TEST_F(RealtimeProcess, SessionsStayInSyncAndTheDocumentOutlivesARestart) {
  const Bytes hello = tandemquill::document::test::text_update(11, 0, "hi!");
  const Bytes lobby = tandemquill::document::test::text_update(12, 0, "welcome");
  WsClient writer, reader, guest;  // still open when the server is stopped
  auto run = run_tql(args_, dir_.path(), {}, kReady, [&](const Result& so_far) {
    auto port = bound_port(so_far.err);
    ASSERT_NE(port, 0) << so_far.err;
    const auto token = token_for(dir_.path(), pk1_);
    // 101 is the Switching Protocols reply to the WebSocket upgrade.
    for (auto* c : {&writer, &reader, &guest}) ASSERT_EQ(c->connect(port, "/ws").first, 101);
    open_document(writer, kDoc, token);  // created on first use
    open_document(reader, kDoc, token);
    open_document(guest, kSpace, "");    // anonymous, on the public space
    open_document(writer, kSpace, token);  // a second document on the same connection

    ASSERT_TRUE(writer.send(update_frame(kDoc, hello)));
    // The writer's SyncStatus frame is awaited before the reader is checked for the relayed
    // update.
    auto ack = next_frame(writer, kDoc, sync::MessageKind::SyncStatus);
    ASSERT_TRUE(ack);
    auto relayed = next_frame(reader, kDoc, sync::MessageKind::Sync);
    ASSERT_TRUE(relayed);
    // The reader receives exactly the sync body the writer sent, not a re-encoded one.
    EXPECT_EQ(relayed->body, sync::encode_update_body(hello));

    ASSERT_TRUE(writer.send(update_frame(kSpace, lobby)));
    auto seen = next_frame(guest, kSpace, sync::MessageKind::Sync);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->body, sync::encode_update_body(lobby));
    // The anonymous session only observes.
    ASSERT_TRUE(guest.send(update_frame(kSpace, tandemquill::document::test::text_update(13, 0, "x"))));
    // The guest joined kSpace anonymously, so the fixture's observer access applies and the write
    // is refused with this text.
    EXPECT_TRUE(guest.read_until("write permission denied"));

    auto health = tandemquill::testing::parse_reply(
        tandemquill::testing::roundtrip(port, "GET /health HTTP/1.1\r\nconnection: close\r\n\r\n"));
    // Two documents are active because kDoc and kSpace were each opened.
    EXPECT_EQ(health.body, R"({"active_documents":2,"status":"ok","version":"3.1.0"})");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  // $ anchors the match to the end of stderr, so "Shutting down." must be the last line, with at
  // most one line between it and the flush report.
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex(R"re(INFO tandemquill: All pending writes flushed\.\n[^\n]*INFO tandemquill: Shutting down\.\n$)re")))
      << run.err;

  std::string restored;
  // The second run uses the same directory, so it reads back whatever the first run stored.
  auto again = run_tql(args_, dir_.path(), {}, kReady, [&](const Result& so_far) {
    WsClient c;
    ASSERT_EQ(c.connect(bound_port(so_far.err), "/ws").first, 101);
    open_document(c, kDoc, token_for(dir_.path(), pk1_));
    ASSERT_TRUE(c.send(sync::encode_message(kDoc, 0, sync::encode_var_buf(Bytes{0}))));  // empty state vector
    for (auto f = next_frame(c, kDoc, sync::MessageKind::Sync); f; f = next_frame(c, kDoc, sync::MessageKind::Sync)) {
      crdt::lib0::Decoder dec(f->body);
      // A sync body starts with a var-uint subtype. Only subtype 1 carries the state, so the
      // server's step 1 (0) and any other frames are passed over.
      if (dec.read_var_uint() != 1) continue;  // wait for the SyncStep2
      auto state = dec.read_var_bytes_view();
      restored = tandemquill::document::test::text_of(Bytes(state.begin(), state.end()));
      break;
    }
  });
  EXPECT_EQ(again.status, 0) << again.err;
  // "hi!" was written only to kDoc before the restart, so finding it proves the document was kept.
  EXPECT_EQ(restored, "hi!");
}

// A valid token yields a welcome listing the peers already present, which is none for the first
// peer and pk1_ for the second. A bad token is refused with 401 before the upgrade.
TEST_F(RealtimeProcess, PeersMeetInASignalingRoom) {
  auto run = run_tql(args_, dir_.path(), {}, kReady, [&](const Result& so_far) {
    auto port = bound_port(so_far.err);
    const std::string room = "/ws/" + kDoc + "/signaling?token=";
    WsClient first, second;
    ASSERT_EQ(first.connect(port, room + token_for(dir_.path(), pk1_)).first, 101);
    auto welcome = first.read();
    ASSERT_TRUE(welcome);
    EXPECT_NE(welcome->find(R"("type":"welcome")"), std::string::npos) << *welcome;
    EXPECT_NE(welcome->find(R"("peers":[])"), std::string::npos) << *welcome;

    ASSERT_EQ(second.connect(port, room + token_for(dir_.path(), pk2_)).first, 101);
    auto second_welcome = second.read();
    ASSERT_TRUE(second_welcome);
    EXPECT_NE(second_welcome->find(pk1_), std::string::npos) << *second_welcome;
    EXPECT_TRUE(first.read_until(pk2_));  // "joined" for the second peer

    WsClient stranger;
    EXPECT_EQ(stranger.connect(port, room + "not-a-token").first, 401);
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace tql::testing
