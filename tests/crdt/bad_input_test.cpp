// Malformed updates and state vectors: every decoder refuses them with crdt::Error, quickly,
// without crashing, hanging or allocating what the input merely claims.
#include <gtest/gtest.h>

#include <functional>

#include "crdt/conformance.hpp"
#include "crdt/fixtures.hpp"

namespace crdt_test {
namespace {

// Byte writer for the test inputs. `u` writes an unsigned LEB128 varint, 7 bits per byte with the
// low bits first and the high bit marking continuation: 300 becomes 0xac 0x02, and 0 becomes the
// single byte 0x00.
struct W {
  Bytes b;
  W& u(std::uint64_t v) {
    do {
      std::uint8_t byte = v & 0x7f;
      v >>= 7;
      b.push_back(byte | (v ? 0x80 : 0));
    } while (v);
    return *this;
  }
  W& raw(std::initializer_list<int> bytes) {
    for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  // Writes a length prefix, then the raw bytes, with no terminator and no UTF-8 check, so invalid
  // text can be built.
  W& str(std::string_view s) {
    u(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // One client group header.
  W& group(std::uint64_t structs, std::uint64_t client, std::uint64_t clock) { return u(structs).u(client).u(clock); }
};

// An update with one struct (client 1, clock 0) in root "r": `info` then `payload`.
Bytes one_struct(int info, std::initializer_list<int> payload) {
  W w;
  // One group holding one struct, then the `info` byte, the value 1 and the string "r", then
  // `payload`. The final `u(0)` is an empty delete set, so only the payload makes the update bad.
  w.u(1).group(1, 1, 0).raw({info}).u(1).str("r").raw(payload).u(0);
  return w.b;
}

struct Case {
  const char* name;
  Bytes bytes;
  // yjs takes it (we are stricter): a var uint whose extra bytes are zero escapes lib0's range
  // check, and yjs keeps deletes above any known clock as pending.
  bool yjs_accepts = false;
};

std::vector<Case> bad_updates() {
  std::vector<Case> c;
  c.push_back({"zero length", {}});
  c.push_back({"no delete set", {0x00}});
  // The decoder must refuse this count rather than reserve space for it.
  c.push_back({"group count claims 2^53-1", W().u((1ull << 53) - 1).b});
  c.push_back({"struct count claims 2^40", W().u(1).group(1ull << 40, 1, 0).b});
  // Nine bytes carry 63 bits of value, well above 2^53.
  c.push_back({"var uint above 2^53", W().raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}).u(0).b});
  // Every byte has its continuation bit set, so the varint never terminates.
  c.push_back({"var uint never ends", Bytes(64, 0xff)});
  // The client is written as eight 0x80 bytes followed by 0x01, which encodes 2^56.
  c.push_back({"client above 2^53", W().u(1).raw({1}).raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}).u(0).raw({0}).u(1).u(0).b, true});
  // Five 0x80 bytes and then 0x20 put 32 at bit 35, which is 2^40.
  c.push_back({"string length claims 2^40", one_struct(4, {0x80, 0x80, 0x80, 0x80, 0x80, 0x20})});
  // Claims 5 bytes, but only 'a', 'b' and the trailing delete-set byte follow.
  c.push_back({"string shorter than its length", one_struct(4, {5, 'a', 'b'})});
  c.push_back({"invalid UTF-8 in a string", one_struct(4, {2, 0xc3, 0x28})});
  c.push_back({"overlong UTF-8 in a string", one_struct(4, {2, 0xc0, 0xaf})});
  c.push_back({"UTF-16 surrogate in UTF-8", one_struct(4, {3, 0xed, 0xa0, 0x80})});
  c.push_back({"unknown content ref 11", one_struct(11, {0})});
  c.push_back({"unknown content ref 31", one_struct(31, {0})});
  c.push_back({"unknown type ref", one_struct(7, {9})});
  c.push_back({"unknown any tag", one_struct(8, {1, 115})});
  c.push_back({"any array count claims 2^40", one_struct(8, {1, 117, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20})});
  c.push_back({"any object count claims 2^40", one_struct(8, {1, 118, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20})});
  c.push_back({"any count claims 2^40", one_struct(8, {0x80, 0x80, 0x80, 0x80, 0x80, 0x20})});
  c.push_back({"truncated float64", one_struct(8, {1, 123, 0x40, 0x09})});
  c.push_back({"truncated bigint", one_struct(8, {1, 122, 0x01})});
  c.push_back({"binary length claims 2^40", one_struct(3, {0x80, 0x80, 0x80, 0x80, 0x80, 0x20})});
  c.push_back({"JSON content that is not JSON", one_struct(2, {1, 3, '{', 'x', '}'})});
  c.push_back({"embed that is not JSON", one_struct(5, {2, '{', '{'})});
  c.push_back({"format value that is not JSON", one_struct(6, {1, 'b', 3, 't', 'r', 'u'})});
  c.push_back({"doc opts that are null", one_struct(9, {1, 'g', 126})});
  // Eight 0x80 bytes and then 0x10 encode 2^60.
  c.push_back({"deleted content of length 2^60", one_struct(1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10})});
  // A clock of 2^53 - 2 plus a length of 5 ends past 2^53.
  c.push_back({"clock + length past 2^53", W().u(1).group(1, 1, (1ull << 53) - 2).raw({1}).u(1).str("r").raw({1}).u(5).u(0).b});
  c.push_back({"delete range past 2^53", W().u(0).u(1).u(1).u(1).u((1ull << 53) - 2).u(10).b, true});
  c.push_back({"delete client count claims 2^40", W().u(0).u(1ull << 40).b});
  c.push_back({"delete range count claims 2^40", W().u(0).u(1).u(1).u(1ull << 40).b});
  c.push_back({"origin truncated", W().u(1).group(1, 1, 0).raw({0x84}).u(2).b});
  // The input stops right after the info byte.
  c.push_back({"parent info truncated", W().u(1).group(1, 1, 0).raw({0x04}).b});
  c.push_back({"parentSub truncated", W().u(1).group(1, 1, 0).raw({0x24}).u(1).str("r").u(9).b});
  return c;
}

std::vector<Case> bad_state_vectors() {
  return {
      {"zero length", {}},
      {"count without entries", {0x01}},
      {"client without clock", {0x01, 0x05}},
      {"count claims 2^53-1", W().u((1ull << 53) - 1).u(1).u(1).b},
      {"clock above 2^53", W().u(1).u(1).raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}).b},
      {"var uint never ends", Bytes(32, 0x80)},
  };
}

// Passes only when a `crdt::Error` is thrown. Returning normally fails the test, and so does any
// other `std::exception`. An exception not derived from `std::exception` leaves this function.
void expect_error(const std::string& what, const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << what << ": accepted";
  } catch (const crdt::Error&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": threw something other than crdt::Error: " << e.what();
  }
}

TEST(BadInput, UpdatesAreRefusedByEveryDecoder) {
  // One zero byte: an empty state vector.
  const Bytes good_sv{0x00};
  // Zero groups and zero delete clients, so `merge_updates` fails only because of the bad input it
  // is merged with.
  const Bytes empty{0x00, 0x00};
  for (const auto& c : bad_updates()) {
    const std::string n = c.name;
    // The decoded result is discarded; only whether the call throws is checked.
    expect_error("decode: " + n, [&] { crdt::Update::decode(view(c.bytes)); });
    expect_error("merge: " + n, [&] { crdt::merge_updates(std::vector<Bytes>{empty, c.bytes}); });
    expect_error("diff: " + n, [&] { crdt::diff_update(view(c.bytes), view(good_sv)); });
    expect_error("state vector of: " + n, [&] { crdt::encode_state_vector_from_update(view(c.bytes)); });
    expect_error("meta of: " + n, [&] { crdt::parse_update_meta(view(c.bytes)); });
  }
}

TEST(BadInput, StateVectorsAreRefused) {
  const Bytes update{0x00, 0x00};
  for (const auto& c : bad_state_vectors()) {
    expect_error(std::string("decode: ") + c.name, [&] { crdt::StateVector::decode(view(c.bytes)); });
    expect_error(std::string("diff against: ") + c.name, [&] { crdt::diff_update(view(update), view(c.bytes)); });
  }
}

// The table holds only what yjs refuses too (applied to a fresh doc, or merged).
TEST(BadInput, YjsRefusesTheSameUpdates) {
  auto& yjs = YjsReference::get();
  for (const auto& c : bad_updates()) {
    // Skips the cases yjs is looser about, as flagged in the table.
    if (c.yjs_accepts) continue;
    RefDoc d;
    bool refused = false;
    try {
      yjs.apply(d, c.bytes);
    } catch (const YjsReferenceError&) {
      refused = true;
    }
    EXPECT_TRUE(refused) << c.name;
  }
  for (const auto& c : bad_state_vectors()) {
    RefDoc d;
    EXPECT_THROW(yjs.encode_state(d, c.bytes), YjsReferenceError) << c.name;
  }
}

// Every strict prefix of every yjs-made update is truncated somewhere and must be refused.
TEST(BadInput, EveryTruncationOfAFixtureIsRefused) {
  std::size_t checked = 0;
  for (const auto& f : doc_fixtures()) {
    // Checks the fixture's full state together with each of its incremental updates.
    std::vector<const Bytes*> inputs{&f.state};
    for (const auto& u : f.updates) inputs.push_back(&u);
    for (const Bytes* u : inputs) {
      // `len` runs from 0 to size - 1, so every strict prefix is tried, including the empty one.
      for (std::size_t len = 0; len < u->size(); ++len) {
        Bytes cut(u->begin(), u->begin() + static_cast<std::ptrdiff_t>(len));
        expect_error(f.name + " cut at " + std::to_string(len) + " of " + std::to_string(u->size()),
                     [&] { crdt::Update::decode(view(cut)); });
        ++checked;
      }
    }
    for (std::size_t len = 0; len < f.state_vector.size(); ++len) {
      Bytes cut(f.state_vector.begin(), f.state_vector.begin() + static_cast<std::ptrdiff_t>(len));
      expect_error(f.name + " state vector cut at " + std::to_string(len), [&] { crdt::StateVector::decode(view(cut)); });
    }
  }
  // Counts update prefixes only, not state-vector prefixes, and guards against fixtures too small
  // to test much.
  EXPECT_GT(checked, 5000u);
}

// Deep nesting is refused or decoded, but never overflows the stack.
TEST(BadInput, DeeplyNestedValuesDoNotOverflowTheStack) {
  // Depth 100 must decode; depth 100000 may be refused with `crdt::Error`, but it must never
  // crash.
  for (std::size_t depth : {100u, 100000u}) {
    W w;
    w.u(1).group(1, 1, 0).raw({8}).u(1).str("r").u(1);
    // Appends the pair 117, 1 `depth` times; the byte 126 and an empty delete set then finish the
    // update.
    for (std::size_t i = 0; i < depth; ++i) w.raw({117, 1});
    w.raw({126}).u(0);
    try {
      auto u = crdt::Update::decode(view(w.b));
      // Round trip: decoding the re-encoded update must give the same bytes again.
      EXPECT_EQ(crdt::Update::decode(view(u.encode())).encode(), u.encode());
    } catch (const crdt::Error&) {
      EXPECT_GT(depth, 100u) << "a nesting depth of 100 is legitimate";
    }
  }
}

}  // namespace
}  // namespace crdt_test
