// libFuzzer target: arbitrary bytes as a v1 update and as a state vector, through every
// decoder and update-level function, and into a document. Bad input must end in crdt::Error;
// what decodes must re-encode stably and survive a round trip through a fresh document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crdt/crdt.hpp"

namespace {

crdt::DocOptions with_client(crdt::ClientId c) {
  crdt::DocOptions o;
  o.client_id = c;
  return o;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void update_functions(crdt::ByteView data) {
  try {
    auto u = crdt::Update::decode(data);
    crdt::Bytes once = u.encode();
    check(crdt::Update::decode(once).encode() == once);
    (void)u.blocks();
  } catch (const crdt::Error&) {
  }
  try {
    crdt::Bytes empty{0x00, 0x00};
    std::vector<crdt::ByteView> two{data, crdt::ByteView(empty)};
    crdt::Bytes merged = crdt::merge_updates(two);
    (void)crdt::Update::decode(merged);
  } catch (const crdt::Error&) {
  }
  try {
    const crdt::Bytes sv{0x01, 0x01, 0x02};
    (void)crdt::diff_update(data, sv);
  } catch (const crdt::Error&) {
  }
  try {
    (void)crdt::encode_state_vector_from_update(data);
    (void)crdt::parse_update_meta(data);
  } catch (const crdt::Error&) {
  }
}

void state_vector(crdt::ByteView data) {
  try {
    auto sv = crdt::StateVector::decode(data);
    check(crdt::StateVector::decode(sv.encode()) == sv);
    const crdt::Bytes update{0x00, 0x00};
    (void)crdt::diff_update(update, data);
  } catch (const crdt::Error&) {
  }
}

void document(crdt::ByteView data) {
  crdt::Bytes state;
  crdt::Bytes sv;
  try {
    crdt::Doc doc(with_client(1));
    doc.apply_update(data);
    state = doc.encode_state_as_update();
    sv = doc.encode_state_vector();
    auto txn = doc.read();
    for (const auto& name : txn.root_names()) {
      auto root = txn.root(name);
      (void)root->entries(txn);
      (void)root->delta(txn);
    }
  } catch (const crdt::Error&) {
    return;
  }
  // What a document wrote, a fresh document reads to the same state.
  try {
    crdt::Doc copy(with_client(2));
    copy.apply_update(state);
    check(copy.encode_state_vector() == sv);
  } catch (const crdt::Error&) {
    check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  crdt::ByteView bytes(data, size);
  update_functions(bytes);
  state_vector(bytes);
  document(bytes);
  return 0;
}
