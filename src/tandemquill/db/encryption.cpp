/*
 * Maps stored mode texts to EncryptionMode and reads and writes per-document encryption rows and
 * per-recipient key envelopes. effective_encryption_mode resolves inheritance in one recursive
 * query. It walks upward from the document and takes the strictest declared mode, the nearest
 * winning ties. Documents without an encryption row rank as none.
 */
#include "tandemquill/db/encryption.hpp"

namespace tandemquill::db {

std::optional<EncryptionMode> encryption_mode_from_db_str(std::string_view s) noexcept {
  if (s == "none") return EncryptionMode::none;
  if (s == "cse") return EncryptionMode::cse;
  if (s == "e2e") return EncryptionMode::e2e;
  return std::nullopt;
}

// Columns are read by name, so the select in get_key_envelope must name all five.
KeyEnvelopeRow KeyEnvelopeRow::decode(const Row& r) {
  return {r.get<std::string>("doc_id"), r.get<std::string>("recipient_key_id"), r.get<Bytes>("encrypted_key"),
          r.get<std::int64_t>("key_epoch"), r.get<std::int64_t>("created_at")};
}

EffectiveEncryption effective_encryption_mode(Conn& c, std::string_view doc_id) {
  // Example: the document declares cse at depth 0 and its grandparent e2e at depth 2. Strictness 2
  // beats 1, so the result is e2e with the grandparent as source. With no rows anywhere, every
  // step ranks 0 and the document itself, at depth 0, is the source.
  auto r = c.query_opt(
      "WITH RECURSIVE path(id, parent_id, depth) AS ( SELECT id, parent_id, 0 FROM documents WHERE id = $1 UNION ALL "
      "SELECT d.id, d.parent_id, p.depth + 1 FROM documents d JOIN path p ON d.id = p.parent_id WHERE p.depth < 64 ), "
      "ranked AS ( SELECT pa.id, pa.depth, CASE de.mode WHEN 'e2e' THEN 2 WHEN 'cse' THEN 1 ELSE 0 END AS strictness, "
      "COALESCE(de.mode, 'none') AS mode FROM path pa LEFT JOIN doc_encryption de ON pa.id = de.doc_id ) "
      "SELECT mode, id FROM ranked ORDER BY strictness DESC, depth ASC LIMIT 1",
      {doc_id});
  // A missing document produces no path rows, so the mode is none and there is no source.
  if (!r) return {};
  // An unrecognised stored text ranks 0 in the query and decodes to none here.
  return {encryption_mode_from_db_str(r->get<std::string>("mode")).value_or(EncryptionMode::none),
          r->get<std::string>("id")};
}

std::optional<EncryptionMode> get_encryption_mode(Conn& c, std::string_view doc_id) {
  auto r = c.query_opt("SELECT mode FROM doc_encryption WHERE doc_id = $1", {doc_id});
  if (!r) return std::nullopt;
  // An unknown text also gives nullopt, so the caller cannot tell it apart from a missing row.
  return encryption_mode_from_db_str(r->get<std::string>(std::size_t{0}));
}

void set_encryption_mode(Conn& c, std::string_view doc_id, EncryptionMode mode, std::int64_t now) {
  // The conflict branch updates only mode, so created_at stays as first inserted.
  c.execute(
      "INSERT INTO doc_encryption (doc_id, mode, created_at) VALUES ($1, $2, $3) "
      "ON CONFLICT(doc_id) DO UPDATE SET mode = excluded.mode",
      {doc_id, config::to_text(mode), now});
}

std::optional<KeyEnvelopeRow> get_key_envelope(Conn& c, std::string_view doc_id, std::string_view recipient_key_id) {
  // Several epochs can exist for one recipient. Ordering by key_epoch descending picks the newest.
  auto r = c.query_opt(
      "SELECT doc_id, recipient_key_id, encrypted_key, key_epoch, created_at FROM key_envelopes "
      "WHERE doc_id = $1 AND recipient_key_id = $2 ORDER BY key_epoch DESC LIMIT 1",
      {doc_id, recipient_key_id});
  if (!r) return std::nullopt;
  return KeyEnvelopeRow::decode(*r);
}

void put_key_envelope(Conn& c, std::string_view doc_id, std::string_view recipient_key_id,
                      std::span<const std::uint8_t> encrypted_key, std::int64_t key_epoch, std::int64_t now) {
  // The conflict key includes key_epoch. A new epoch adds a row, and a repeated epoch overwrites
  // only encrypted_key.
  c.execute(
      "INSERT INTO key_envelopes (doc_id, recipient_key_id, encrypted_key, key_epoch, created_at) "
      "VALUES ($1, $2, $3, $4, $5) ON CONFLICT(doc_id, recipient_key_id, key_epoch) "
      "DO UPDATE SET encrypted_key = excluded.encrypted_key",
      {doc_id, recipient_key_id, encrypted_key, key_epoch, now});
}

}  // namespace tandemquill::db
