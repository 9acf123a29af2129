#pragma once
// Conversions between JSON (nlohmann::json, keys in byte order) and the library's values.
// Numbers and big integers stay apart: a JSON integer is a big integer, anything else a number.
#include <nlohmann/json.hpp>

#include "crdt/any.hpp"
#include "crdt/doc.hpp"

namespace crdt {

// null, booleans and strings as they are; an integer within int64 -> big integer; a larger
// one (up to 2^64-1) and every number with a fraction or exponent -> number; arrays and
// objects element by element.
Any json_to_any(const nlohmann::json& j);

// null and undefined -> null; bytes -> null; a finite number -> a JSON float (5.0 stays 5.0),
// NaN and the infinities -> null; a big integer -> a JSON integer; arrays and objects element
// by element.
nlohmann::json any_to_json(const Any& v);

// A value read from a map or list: plain values by any_to_json; a text -> its string; arrays
// and maps -> their content, recursively; XML types, sub-documents and roots of no kind -> null.
nlohmann::json crdt_value_to_json(const ReadTxn& txn, const Value& v);

}  // namespace crdt
