// Handling of one frame of a subscribed document: the per-frame token checks, then sync
// messages (with the write policy), awareness, query awareness, subdocuments and stateless
// payloads.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tandemquill/sync/context.hpp"

namespace tandemquill::sync {

using Replies = std::vector<Bytes>;

inline constexpr std::size_t kAwarenessCap = 65536;

// The frames to send back to this client alone; ServerError on failure (the caller drops
// the replies and reacts by the error's kind).
boost::asio::awaitable<Replies> dispatch_sync_frame(const DocContext& ctx, ByteView frame);

// A Sync body: SyncStep1, SyncStep2 and Update messages in order.
boost::asio::awaitable<void> handle_sync_message(const DocContext& ctx, ByteView body, Replies& replies);

// A Stateless body (var string payload).
boost::asio::awaitable<void> handle_stateless_message(const DocContext& ctx, ByteView body);

// Whether the update carries a block that reaches beyond the document's clock for its
// client while starting at or below it. Throws crdt::Error on undecodable input.
bool update_has_new_content(ByteView update, ByteView state_vector);

// The size of the full state after applying `update` to `full_state`, measured on a copy;
// ServerError::crdt on undecodable input.
std::uint64_t full_state_size_after(ByteView full_state, ByteView update);

Bytes encode_sync_status(std::string_view doc_name, bool applied);
Bytes encode_sync_step2(std::string_view doc_name, ByteView update);

}  // namespace tandemquill::sync
