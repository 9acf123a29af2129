// Server-side frames: sync updates published by the server and stateless messages.
#include "tandemquill/document/store.hpp"
#include "tandemquill/extension.hpp"
#include "tandemquill/sync/frame.hpp"

namespace tandemquill::document {

void DocumentStore::publish_update(const DocHandle& handle, ByteView update) {
  // The document is marked dirty before the frame goes out to the handle's subscribers.
  mark_dirty(handle.id());
  handle.broadcast(make_frame(sync::encode_update_message(handle.id(), update)));
}

void DocumentStore::publish_write(const DocHandle& handle, const WriteOutcome& outcome) {
  // A failed callable's committed change is persisted and published like any other.
  if (outcome.error && !outcome.changed) return;
  // An empty update is neither published nor marked dirty.
  if (outcome.update.empty()) return;
  publish_update(handle, outcome.update);
}

Task<void> LoadedDocument::apply_update_and_broadcast(ByteView update) const {
  // The actor publishes it, so subscribers see server updates in the order they applied.
  DocumentStore::WriteTicket ticket(*store);
  // The frame is built before the apply and handed to the actor through options, instead of being
  // broadcast here afterwards.
  UpdateOptions options{.publish = make_frame(sync::encode_update_message(doc_id, update))};
  co_await handle->apply_update(update, options);
  // The document is marked dirty only after apply_update completes; if the apply throws, it is not
  // marked.
  store->mark_dirty(doc_id);
}

// ---------------------------------------------------------------------------------------------
// Stateless sends

Task<void> DocumentStore::stateless(std::string_view id, std::string_view payload, StatelessSender sender,
                                    std::optional<std::vector<std::string>>& targets, DeliverFn deliver) {
  // The document is loaded if it is not already, before the hooks run, so both the hooks and
  // delivery act on a live handle.
  auto handle = co_await get_or_load(id);
  // Messages from the internal broker skip the before_broadcast_stateless hooks; every other
  // sender goes through them.
  if (sender != StatelessSender::internal_broker) {
    // targets is moved into the context, so the caller's optional is left moved-from. Delivery
    // uses the keys or session it captured, not targets.
    extension::StatelessBroadcastContext ctx{std::string(id), payload, std::move(targets)};
    co_await extensions_->before_broadcast_stateless(ctx);
  }
  // The caller's deliver function decides the audience: every subscriber, the sessions of certain
  // keys, or one session.
  deliver(*handle, make_frame(sync::encode_stateless_message(id, payload)));
}

Task<void> DocumentStore::broadcast_stateless(std::string_view id, std::string_view payload, StatelessSender sender) {
  std::optional<std::vector<std::string>> targets;
  auto deliver = [](DocHandle& h, const Frame& f) { h.broadcast(f); };
  co_await stateless(id, payload, sender, targets, deliver);
}

Task<void> DocumentStore::send_stateless_to_users(std::string_view id, std::span<const std::string> keys, std::string_view payload,
                                                  StatelessSender sender) {
  // Here targets carries the key list to the hooks. The other two senders pass an empty optional
  // instead.
  std::optional<std::vector<std::string>> targets(std::in_place, keys.begin(), keys.end());
  auto deliver = [keys](DocHandle& h, const Frame& f) { h.send_to_key_sessions(keys, f); };
  co_await stateless(id, payload, sender, targets, deliver);
}

Task<void> DocumentStore::send_stateless_to_session(std::string_view id, std::string_view payload, SessionId session,
                                                    StatelessSender sender) {
  std::optional<std::vector<std::string>> targets;
  auto deliver = [session](DocHandle& h, const Frame& f) { h.send_to_session(session, f); };
  co_await stateless(id, payload, sender, targets, deliver);
}

}  // namespace tandemquill::document
