/*
 * Converts between nlohmann::json trees and the library's Any values in both directions, and
 * renders values read from a document, plain or shared types, as JSON. Each function recurses
 * element by element through arrays and objects, so nesting depth follows the input.
 * crdt_value_to_json reads a shared type's current text, values or entries through the read
 * transaction it is given.
 */
#include "crdt/json.hpp"

#include <cmath>

namespace crdt {

Any json_to_any(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null: return Any::null();
    case T::boolean: return Any(j.get<bool>());
    case T::string: return Any(j.get_ref<const std::string&>());
    case T::number_integer: return Any::bigint(j.get<std::int64_t>());
    case T::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // Unsigned values that fit int64 stay big integers; a larger one becomes a double, e.g. 2^63
      // is above INT64_MAX and turns into the double 9223372036854775808, exact only because it is
      // a power of two.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Any::bigint(static_cast<std::int64_t>(u));
      return Any(static_cast<double>(u));
    }
    case T::number_float: return Any(j.get<double>());
    case T::array: {
      Any::Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(json_to_any(e));
      return Any(std::move(a));
    }
    case T::object: {
      Any::Object o;
      o.reserve(j.size());
      // Members are emplaced in the json object's iteration order, and the object already holds
      // each key once, so the result has no duplicate keys.
      for (const auto& [k, e] : j.items()) o.emplace_back(k, json_to_any(e));
      return Any::object(std::move(o));
    }
    default: return Any::null();  // binary and discarded values do not come out of a parser
  }
}

nlohmann::json any_to_json(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null:
    case Any::Kind::Bytes: return nullptr;
    case Any::Kind::Bool: return v.as_bool();
    case Any::Kind::Number: {
      double d = v.as_number();
      // JSON has no literal for NaN or the infinities, so non-finite numbers are written as null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Any::Kind::BigInt: return v.as_bigint();
    case Any::Kind::String: return v.as_string();
    case Any::Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& e : v.as_array()) a.push_back(any_to_json(e));
      return a;
    }
    case Any::Kind::Object: {
      auto o = nlohmann::json::object();
      for (const auto& [k, e] : v.as_object()) o[k] = any_to_json(e);
      return o;
    }
  }
  // Reached only if kind() yields a value outside the enumerators; keeps every path returning a
  // value.
  return nullptr;
}

nlohmann::json crdt_value_to_json(const ReadTxn& txn, const Value& v) {
  if (v.is_any()) return any_to_json(v.any());
  if (!v.is_type()) return nullptr;
  const Type& t = v.type();
  switch (t.kind()) {
    case TypeKind::Text: return t.text(txn);
    case TypeKind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& e : t.values(txn)) a.push_back(crdt_value_to_json(txn, e));
      return a;
    }
    case TypeKind::Map: {
      auto o = nlohmann::json::object();
      for (const auto& [k, e] : t.entries(txn)) o[k] = crdt_value_to_json(txn, e);
      return o;
    }
    default: return nullptr;
  }
}

}  // namespace crdt
