// Encryption modes up the tree and key envelopes on every backend.
#include <gtest/gtest.h>

#include "doc_fixture.hpp"
#include "storage_fixture.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/db/encryption.hpp"

namespace tandemquill::db {
namespace {

using test::bytes;
using test::kRoot;
using Encryption = StorageTest;

// A 67-level chain puts e66 exactly 64 levels below e2 and 65 below e1, so the walk's reach can be
// tested at its edge.
TEST_P(Encryption, StrictestModeWinsThenTheNearest) {
  run([](Conn& c) {
    std::string parent(kRoot);
    for (int i = 1; i <= 67; ++i) {  // root > e1 > ... > e67
      std::string id = "e" + std::to_string(i);
      create_document(c, id, parent, std::nullopt, std::nullopt);
      parent = id;
    }
  });
  auto eff = [&](std::string_view id) { return run([&](Conn& c) { return effective_encryption_mode(c, id); }); };
  using M = EncryptionMode;
  // With no modes stored anywhere, the result is none, attributed to the queried document itself.
  EXPECT_EQ(eff("e5"), (EffectiveEncryption{M::none, "e5"}));
  // An unknown id gets none with no source document.
  EXPECT_EQ(eff("nope"), (EffectiveEncryption{M::none, std::nullopt}));
  run([](Conn& c) {
    set_encryption_mode(c, "e1", M::cse);   // 65 levels above e66: out of reach
    set_encryption_mode(c, "e2", M::cse);   // 64 above e66
    set_encryption_mode(c, "e10", M::e2e);
    set_encryption_mode(c, "e12", M::cse);
    set_encryption_mode(c, "e20", M::cse);
  });
  // e12 stores cse, but e10 above it stores e2e. The stricter e2e wins over the nearer cse, so
  // strictness is compared before distance.
  EXPECT_EQ(eff("e12"), (EffectiveEncryption{M::e2e, "e10"}));
  EXPECT_EQ(eff("e13"), (EffectiveEncryption{M::e2e, "e10"}));
  EXPECT_EQ(eff("e5"), (EffectiveEncryption{M::cse, "e2"}));  // e1 and e2 tie: the nearer decides
  EXPECT_EQ(eff("e3"), (EffectiveEncryption{M::cse, "e2"}));
  // A mode text in another case is no mode: neither inherited nor own.
  run([](Conn& c) {
    // 'E2E' in upper case is not a recognised mode, so e10 drops out entirely. e66 stores none
    // explicitly.
    c.execute("UPDATE doc_encryption SET mode = 'E2E' WHERE doc_id = 'e10'");
    set_encryption_mode(c, "e66", M::none);
  });
  // With e10 gone, e30's nearest strictest is e20's cse, not e12's, since both are cse and e20 is
  // nearer.
  EXPECT_EQ(eff("e30"), (EffectiveEncryption{M::cse, "e20"}));
  EXPECT_EQ(run([](Conn& c) { return get_encryption_mode(c, "e10"); }), std::nullopt);
  // An explicit none on e66 does not override an inherited cse from e20, because cse is stricter
  // than none.
  EXPECT_EQ(eff("e66"), (EffectiveEncryption{M::cse, "e20"}));
  run([](Conn& c) { c.execute("DELETE FROM doc_encryption WHERE doc_id IN ('e10', 'e12', 'e20')"); });
  // With the middle rows deleted, e2 is exactly 64 levels above e66 and still counts.
  EXPECT_EQ(eff("e66"), (EffectiveEncryption{M::cse, "e2"}));
  // For e67, e2 is 65 levels up and out of reach, and e66's stored none yields the default: none
  // attributed to e67 itself.
  EXPECT_EQ(eff("e67"), (EffectiveEncryption{M::none, "e67"}));
}

// The second set changes the mode to none but keeps the created_at of 100 from the first set. The
// root never had a mode set, so it reads back nullopt.
TEST_P(Encryption, SettingTheModeAgainKeepsTheFirstTime) {
  run([](Conn& c) {
    create_document(c, "d1", kRoot, std::nullopt, std::nullopt);
    set_encryption_mode(c, "d1", EncryptionMode::e2e, 100);
    set_encryption_mode(c, "d1", EncryptionMode::none, 200);
  });
  EXPECT_EQ(run([](Conn& c) { return get_encryption_mode(c, "d1"); }), EncryptionMode::none);
  EXPECT_EQ(run([](Conn& c) { return get_encryption_mode(c, kRoot); }), std::nullopt);
  auto rows = run([](Conn& c) { return c.query("SELECT mode, created_at FROM doc_encryption"); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("mode"), "none");
  EXPECT_EQ(rows[0].get<std::int64_t>("created_at"), 100);
}

// Envelopes are kept per document, key id and epoch. Reading a key returns the highest epoch:
// epoch 3 over epoch 0 for "k1".
TEST_P(Encryption, EnvelopesUpsertByEpochAndTheNewestIsRead) {
  run([](Conn& c) {
    create_document(c, "d1", kRoot, std::nullopt, std::nullopt);
    put_key_envelope(c, "d1", "k1", bytes("epoch0"), 0, 10);
    put_key_envelope(c, "d1", "k1", bytes("epoch3"), 3, 20);
    put_key_envelope(c, "d1", "k2", Bytes{}, 7, 30);
  });
  EXPECT_EQ(run([](Conn& c) { return get_key_envelope(c, "d1", "k1"); }),
            (KeyEnvelopeRow{"d1", "k1", bytes("epoch3"), 3, 20}));
  // Putting the same epoch again replaces the bytes but keeps the first created_at of 20.
  run([](Conn& c) { put_key_envelope(c, "d1", "k1", bytes("again"), 3, 99); });
  EXPECT_EQ(run([](Conn& c) { return get_key_envelope(c, "d1", "k1"); }),
            (KeyEnvelopeRow{"d1", "k1", bytes("again"), 3, 20}));
  // An empty key is stored and read back as empty, not as a missing row.
  EXPECT_EQ(run([](Conn& c) { return get_key_envelope(c, "d1", "k2"); })->encrypted_key, Bytes{});
  EXPECT_FALSE(run([](Conn& c) { return get_key_envelope(c, "d1", "k9"); }));
  // The rows are (k1, 0), (k1, 3) and (k2, 7); the older epoch is kept rather than overwritten.
  EXPECT_EQ(run([](Conn& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM key_envelopes"); }), 3);
}

// Parsing is exact and case-sensitive. Upper case, trailing spaces, mixed case and the empty
// string all give nullopt.
TEST(EncryptionModeText, OnlyTheExactTextsAreModes) {
  EXPECT_EQ(encryption_mode_from_db_str("none"), EncryptionMode::none);
  EXPECT_EQ(encryption_mode_from_db_str("cse"), EncryptionMode::cse);
  EXPECT_EQ(encryption_mode_from_db_str("e2e"), EncryptionMode::e2e);
  for (std::string_view bad : {"E2E", "e2e ", "", "Cse"}) EXPECT_EQ(encryption_mode_from_db_str(bad), std::nullopt) << bad;
}

INSTANTIATE_STORAGE_TEST(Encryption);

}  // namespace
}  // namespace tandemquill::db
