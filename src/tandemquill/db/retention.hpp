// Retention predicates and the dry-run counts of the retention policies. The builders are pure
// text; their only variable parts are placeholders chosen from flags and counts, so a policy's
// delete statement built from the same output selects exactly the rows its count reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

// "WHERE ..." for invites and device_invites; $1 is the current time.
std::string expired_invites_where(bool delete_expired, bool delete_consumed, bool delete_revoked);

// `head` + " WHERE ts < $1" and the exemptions: $2.. the event types, then the actor ids.
std::string audit_log_retention_where(std::string_view head, std::size_t exempt_event_types,
                                      std::size_t exempt_actor_user_ids);

// Appends " WHERE ..." for used or expired single-use tokens; ${n} is the cut-off.
void consumed_tokens_where(std::string& sql, bool delete_used, bool delete_expired, std::size_t n);

// Candidate ids of device_sessions ($1 now, $2 sessions kept per user); none when no flag is set.
std::optional<std::string> device_sessions_retention_where(bool delete_revoked, bool delete_expired,
                                                           std::uint32_t keep_last_per_user);

// Candidate ids of doc_updates ($1 reserve_recent_s, then the kept count and the batch size
// when they are not zero).
std::string doc_updates_retention_select(std::uint32_t keep_recent_n_per_doc, std::uint32_t batch_size);

std::int64_t count_expired_revoked_tokens(Conn& c, std::int64_t cutoff);
std::int64_t count_prunable_audit_log(Conn& c, std::int64_t cutoff, const std::vector<std::string>& exempt_event_types,
                                      const std::vector<std::string>& exempt_actor_user_ids);
std::int64_t count_prunable_device_sessions(Conn& c, std::int64_t now, bool delete_revoked, bool delete_expired,
                                            std::uint32_t keep_last_per_user);
std::int64_t count_prunable_email_verification_tokens(Conn& c, std::int64_t cutoff, bool delete_used,
                                                      bool delete_expired);
std::int64_t count_prunable_password_reset_tokens(Conn& c, std::int64_t cutoff, bool delete_used, bool delete_expired);
std::int64_t count_expired_invites(Conn& c, std::int64_t now, bool delete_expired, bool delete_consumed,
                                   bool delete_revoked, bool include_device_invites);
std::int64_t count_prunable_doc_updates(Conn& c, std::int64_t reserve_recent_s, std::uint32_t keep_recent_n_per_doc,
                                        std::uint32_t batch_size);
std::int64_t count_orphan_file_blobs(Conn& c);
std::int64_t count_orphan_snapshot_blobs(Conn& c);
std::int64_t count_orphan_thumbnails(Conn& c);

}  // namespace tandemquill::db
