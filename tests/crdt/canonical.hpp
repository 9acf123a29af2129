// Our documents in the canonical JSON form of tests/node/canonical.mjs, to compare with yjs.
#pragma once

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "crdt/crdt.hpp"
#include "crdt/yjs_reference.hpp"

namespace crdt_test {

// Values that plain JSON cannot hold (undefined, non-finite numbers, -0, big integers, bytes)
// become single-key `$`-tagged objects.
inline json any_json(const crdt::Any& v) {
  using K = crdt::Any::Kind;
  switch (v.kind()) {
    case K::Undefined: return {{"$undefined", true}};
    case K::Null: return nullptr;
    case K::Bool: return v.as_bool();
    case K::Number: {
      double d = v.as_number();
      if (std::isnan(d)) return {{"$number", "NaN"}};
      if (std::isinf(d)) return {{"$number", d > 0 ? "Infinity" : "-Infinity"}};
      // Checked before the integer case, because -0 equals its own floor and would otherwise print
      // as 0.
      if (d == 0 && std::signbit(d)) return {{"$number", "-0"}};
      // Whole numbers below 2^53 in magnitude are emitted as integers, so 3.0 prints as 3; 2^53
      // itself stays a double.
      if (d == std::floor(d) && std::fabs(d) < 9007199254740992.0) return static_cast<std::int64_t>(d);
      return d;
    }
    // Written as a decimal string, so no digits are lost to JSON number precision.
    case K::BigInt: return {{"$bigint", std::to_string(v.as_bigint())}};
    case K::String: return v.as_string();
    case K::Bytes: return {{"$bytes", base64_encode(v.as_bytes())}};
    case K::Array: {
      json a = json::array();
      for (const auto& e : v.as_array()) a.push_back(any_json(e));
      return a;
    }
    case K::Object: {
      json o = json::object();
      for (const auto& [k, e] : v.as_object()) o[k] = any_json(e);
      return o;
    }
  }
  // Reached only for a kind value that none of the cases cover.
  return nullptr;
}

// Declared ahead because `value_json` and `type_json` call each other.
json type_json(const crdt::Type& t, const crdt::ReadTxn& txn);

inline json value_json(const crdt::Value& v, const crdt::ReadTxn& txn) {
  if (v.is_any()) return any_json(v.any());
  if (v.is_type()) return type_json(v.type(), txn);
  // Neither a plain value nor a type, so a subdocument: its guid and its options.
  return {{"$doc", v.doc().guid}, {"opts", any_json(v.doc().opts())}};
}

inline json map_json(const crdt::Type& t, const crdt::ReadTxn& txn) {
  json o = json::object();
  for (const auto& [k, v] : t.entries(txn)) o[k] = value_json(v, txn);
  return o;
}

inline json list_json(const crdt::Type& t, const crdt::ReadTxn& txn) {
  json a = json::array();
  for (const auto& v : t.values(txn)) a.push_back(value_json(v, txn));
  return a;
}

// Adjacent string runs with equal attributes joined, as the canonical form wants.
inline json delta_json(const crdt::Type& t, const crdt::ReadTxn& txn) {
  json ops = json::array();
  for (const auto& d : t.delta(txn)) {
    json attrs = json::object();
    for (const auto& [k, v] : d.attributes) attrs[k] = any_json(v);
    json insert;
    if (auto s = std::get_if<std::string>(&d.insert)) insert = *s;
    else if (auto a = std::get_if<crdt::Any>(&d.insert)) insert = any_json(*a);
    else insert = type_json(std::get<crdt::Type>(d.insert), txn);
    // Two string inserts merge only when their attributes are equal, with a missing attributes key
    // counting as an empty object. Bold "ab" followed by bold "c" becomes one "abc"; embeds are
    // never merged.
    if (insert.is_string() && !ops.empty() && ops.back()["insert"].is_string() &&
        ops.back().value("attributes", json::object()) == attrs) {
      ops.back()["insert"] = ops.back()["insert"].get<std::string>() + insert.get<std::string>();
      continue;
    }
    json op = {{"insert", insert}};
    // The attributes key is left out when it is empty, which keeps the comparison with the merged
    // check above consistent.
    if (!attrs.empty()) op["attributes"] = attrs;
    ops.push_back(op);
  }
  return ops;
}

inline json root_generic(const crdt::Type& t, const crdt::ReadTxn& txn) {
  // Used for roots and types of no known kind: it shows both the map view and the list view.
  return {{"$root", {{"map", map_json(t, txn)}, {"list", delta_json(t, txn)}}}};
}

inline json type_json(const crdt::Type& t, const crdt::ReadTxn& txn) {
  using K = crdt::TypeKind;
  switch (t.kind()) {
    case K::Map: return {{"$map", map_json(t, txn)}};
    case K::Array: return {{"$array", list_json(t, txn)}};
    case K::Text: return {{"$text", delta_json(t, txn)}};
    case K::XmlElement: return {{"$xml", t.tag_name()}, {"attrs", map_json(t, txn)}, {"children", list_json(t, txn)}};
    case K::XmlFragment: return {{"$fragment", list_json(t, txn)}};
    case K::XmlText: return {{"$xmltext", delta_json(t, txn)}, {"attrs", map_json(t, txn)}};
    case K::XmlHook: return {{"$hook", t.tag_name()}, {"map", map_json(t, txn)}};
    // Any kind not listed, including an undetermined root kind, gets the generic two-view form.
    default: return root_generic(t, txn);
  }
}

// `roots` maps each root name to its expected kind. A listed root that does not exist is shown in
// the empty generic form.
inline json doc_json(const crdt::ReadTxn& txn, const json& roots) {
  json out = json::object();
  for (const auto& [name, kind] : roots.items()) {
    auto t = txn.root(name);
    if (!t) {
      out[name] = {{"$root", {{"map", json::object()}, {"list", json::array()}}}};
      continue;
    }
    std::string k = kind.get<std::string>();
    if (k == "map") out[name] = {{"$map", map_json(*t, txn)}};
    else if (k == "array") out[name] = {{"$array", list_json(*t, txn)}};
    else if (k == "text") out[name] = {{"$text", delta_json(*t, txn)}};
    else if (k == "xml") out[name] = {{"$fragment", list_json(*t, txn)}};
    else out[name] = root_generic(*t, txn);
  }
  for (const auto& name : txn.root_names()) {
    if (roots.contains(name)) continue;
    json j = root_generic(*txn.root(name), txn);
    // Unlisted roots appear only when they have map or list content, so empty roots on one side do
    // not make the documents differ.
    if (!j["$root"]["map"].empty() || !j["$root"]["list"].empty()) out[name] = j;
  }
  return out;
}

}  // namespace crdt_test
