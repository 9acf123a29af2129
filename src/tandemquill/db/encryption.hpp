// Document encryption modes (own and inherited) and the per-recipient key envelopes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tandemquill/config.hpp"
#include "tandemquill/db/clock.hpp"
#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

// The configuration's mode: stored as its text, "none", "cse" or "e2e"; stricter compares greater.
using config::EncryptionMode;

// Exactly one of the three texts, case-sensitive; anything else is none.
std::optional<EncryptionMode> encryption_mode_from_db_str(std::string_view s) noexcept;

struct KeyEnvelopeRow {
  std::string doc_id;
  std::string recipient_key_id;
  Bytes encrypted_key;
  std::int64_t key_epoch = 0;
  std::int64_t created_at = 0;

  static KeyEnvelopeRow decode(const Row& row);
  bool operator==(const KeyEnvelopeRow&) const = default;
};

struct EffectiveEncryption {
  EncryptionMode mode = EncryptionMode::none;
  std::optional<std::string> source;  // the document whose row decided; none for a missing document
  bool operator==(const EffectiveEncryption&) const = default;
};

// The strictest mode on the document and up to 64 ancestors, the nearest on ties.
EffectiveEncryption effective_encryption_mode(Conn& c, std::string_view doc_id);
// The document's own mode; none without a row or for an unknown text.
std::optional<EncryptionMode> get_encryption_mode(Conn& c, std::string_view doc_id);
// Upsert; an existing row keeps its created_at.
void set_encryption_mode(Conn& c, std::string_view doc_id, EncryptionMode mode, std::int64_t now = now_unix_secs());

// The recipient's envelope of the highest epoch.
std::optional<KeyEnvelopeRow> get_key_envelope(Conn& c, std::string_view doc_id, std::string_view recipient_key_id);
// Upsert by (document, recipient, epoch); a replaced envelope keeps its created_at.
void put_key_envelope(Conn& c, std::string_view doc_id, std::string_view recipient_key_id,
                      std::span<const std::uint8_t> encrypted_key, std::int64_t key_epoch,
                      std::int64_t now = now_unix_secs());

}  // namespace tandemquill::db
