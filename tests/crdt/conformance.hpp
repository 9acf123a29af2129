// Our library's documents in the same terms the yjs reference reports (tests/node/canonical.mjs):
// canonical content JSON, delete sets and state vectors as JSON.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "crdt/crdt.hpp"
#include "crdt/yjs_reference.hpp"

namespace crdt_test {

json any_json(const crdt::Any& v);
json value_json(const crdt::ReadTxn& txn, const crdt::Value& v);
json type_json(const crdt::ReadTxn& txn, const crdt::Type& t);
// Every root named in `roots` ({name: kind}), plus every other root with visible content read
// generically.
json content_json(const crdt::ReadTxn& txn, const json& roots);
json delete_set_json(crdt::DeleteSet ds);       // [[client, [[clock, len]...]]...], ascending
json state_vector_json(const crdt::StateVector& sv);  // [[client, clock]...], ascending

// A summary of our doc in the reference's terms (content, state vector bytes, delete set).
DocSummary summarize(const crdt::Doc& doc, const json& roots);

// gtest predicate formatter for bytes: lengths and a hex window around the first difference.
// EXPECT_PRED_FORMAT2(BytesEq, ours, theirs)
::testing::AssertionResult BytesEq(const char* a_expr, const char* b_expr, const Bytes& a, const Bytes& b);
std::string hex(const Bytes& b);

// JSON text safe to print even when strings hold invalid UTF-8.
std::string show(const json& j);

inline crdt::ByteView view(const Bytes& b) { return {b.data(), b.size()}; }

}  // namespace crdt_test
