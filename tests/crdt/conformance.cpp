/*
 * Turns a document, read through one read transaction, into canonical JSON so that it can be
 * compared with what the yjs reference reports. Roots are read by their declared kind. Nested
 * types recurse through value_json and type_json, so a map holding a text yields nested JSON. Any
 * values that JSON cannot express get tagged objects. Delete sets and state vectors become
 * client-keyed arrays, and summarize bundles these. Byte comparison helpers give gtest a hex
 * window around the first difference.
 */
#include "crdt/conformance.hpp"

#include <algorithm>
#include <cmath>

namespace crdt_test {

namespace {

// Each visible entry is converted through value_json, so nested types and subdocuments come out in
// their own tagged shapes.
json map_json(const crdt::ReadTxn& txn, const crdt::Type& t) {
  json out = json::object();
  for (const auto& [k, v] : t.entries(txn)) out[k] = value_json(txn, v);
  return out;
}

// Keeps the type's order; each element goes through value_json, so embedded types recurse.
json list_json(const crdt::ReadTxn& txn, const crdt::Type& t) {
  json out = json::array();
  for (const auto& v : t.values(txn)) out.push_back(value_json(txn, v));
  return out;
}

// Adjacent string runs with equal attributes are joined, empty attribute sets left out, so
// that where an implementation splits its runs does not matter.
json delta_json(const crdt::ReadTxn& txn, const crdt::Type& t) {
  json out = json::array();
  for (const auto& d : t.delta(txn)) {
    json attrs = json::object();
    for (const auto& [k, v] : d.attributes) attrs[k] = any_json(v);
    json insert;
    // An insert is a string run, a plain Any embed or an embedded type; only string runs can be
    // joined below.
    if (auto s = std::get_if<std::string>(&d.insert)) insert = *s;
    else if (auto a = std::get_if<crdt::Any>(&d.insert)) insert = any_json(*a);
    else insert = type_json(txn, std::get<crdt::Type>(d.insert));
    // A run joins the previous op only when both inserts are strings and the attributes match. A
    // previous op without an attributes key counts as an empty object. Example: "ab" then "c",
    // both with {bold:true}, give one op "abc".
    if (insert.is_string() && !out.empty() && out.back()["insert"].is_string() &&
        out.back().value("attributes", json::object()) == attrs) {
      out.back()["insert"] = out.back()["insert"].get<std::string>() + insert.get<std::string>();
      continue;
    }
    json op{{"insert", std::move(insert)}};
    // The key is left out when there are no attributes, which is why the check above defaults a
    // missing key to an empty object.
    if (!attrs.empty()) op["attributes"] = std::move(attrs);
    out.push_back(std::move(op));
  }
  return out;
}

// Used when the kind is unknown: the map part and the list part are both read, the list part as a
// delta so text runs and embeds both show.
json generic_json(const crdt::ReadTxn& txn, const crdt::Type& t) {
  return {{"$root", {{"map", map_json(txn, t)}, {"list", delta_json(txn, t)}}}};
}

// A root named in the fixture but never created in the doc gets the same shape as an empty root of
// that kind. The result then does not depend on whether the root exists.
json empty_root(const std::string& kind) {
  if (kind == "map") return {{"$map", json::object()}};
  if (kind == "array") return {{"$array", json::array()}};
  if (kind == "text") return {{"$text", json::array()}};
  if (kind == "xml") return {{"$fragment", json::array()}};
  return {{"$root", {{"map", json::object()}, {"list", json::array()}}}};
}

// Kind strings other than map, array, text and xml fall back to the generic two-part reading.
json root_json(const crdt::ReadTxn& txn, const crdt::Type& t, const std::string& kind) {
  if (kind == "map") return {{"$map", map_json(txn, t)}};
  if (kind == "array") return {{"$array", list_json(txn, t)}};
  if (kind == "text") return {{"$text", delta_json(txn, t)}};
  if (kind == "xml") return {{"$fragment", list_json(txn, t)}};
  return generic_json(txn, t);
}

}  // namespace

// Values JSON can carry are written plainly. NaN, the infinities and negative zero get a "$number"
// tag. Negative zero needs signbit because -0 == 0 is true. Bigints go out as decimal strings and
// bytes as base64.
json any_json(const crdt::Any& v) {
  using K = crdt::Any::Kind;
  switch (v.kind()) {
    case K::Undefined: return {{"$undefined", true}};
    case K::Null: return nullptr;
    case K::Bool: return v.as_bool();
    case K::Number: {
      double d = v.as_number();
      if (std::isnan(d)) return {{"$number", "NaN"}};
      if (std::isinf(d)) return {{"$number", d > 0 ? "Infinity" : "-Infinity"}};
      if (d == 0 && std::signbit(d)) return {{"$number", "-0"}};
      return d;
    }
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
  // Reached only if kind() returns a value outside the enumerators handled above.
  throw std::logic_error("unknown Any kind");
}

// A value is an Any, a nested type, or otherwise a subdocument, which is reported by its guid and
// options rather than its content.
json value_json(const crdt::ReadTxn& txn, const crdt::Value& v) {
  if (v.is_any()) return any_json(v.any());
  if (v.is_type()) return type_json(txn, v.type());
  return {{"$doc", v.doc().guid}, {"opts", any_json(v.doc().opts())}};
}

// XML elements and hooks read their map part as attributes or map and add the tag name. XML text
// pairs its delta with its attributes.
json type_json(const crdt::ReadTxn& txn, const crdt::Type& t) {
  using K = crdt::TypeKind;
  switch (t.kind()) {
    case K::Map: return {{"$map", map_json(txn, t)}};
    case K::Array: return {{"$array", list_json(txn, t)}};
    case K::Text: return {{"$text", delta_json(txn, t)}};
    case K::XmlElement:
      return {{"$xml", t.tag_name()}, {"attrs", map_json(txn, t)}, {"children", list_json(txn, t)}};
    case K::XmlFragment: return {{"$fragment", list_json(txn, t)}};
    case K::XmlText: return {{"$xmltext", delta_json(txn, t)}, {"attrs", map_json(txn, t)}};
    case K::XmlHook: return {{"$hook", t.tag_name()}, {"map", map_json(txn, t)}};
    case K::Unknown: return generic_json(txn, t);
  }
  throw std::logic_error("unknown type kind");
}

json content_json(const crdt::ReadTxn& txn, const json& roots) {
  json out = json::object();
  for (const auto& [name, kind] : roots.items()) {
    auto t = txn.root(name);
    // A listed root missing from the doc gets the empty shape of its kind rather than being left
    // out.
    out[name] = t ? root_json(txn, *t, kind.get<std::string>()) : empty_root(kind.get<std::string>());
  }
  // Roots not listed are added only when their generic reading has map entries or list content, so
  // unlisted empty roots never appear.
  for (const auto& name : txn.root_names()) {
    if (roots.contains(name)) continue;
    json j = generic_json(txn, *txn.root(name));
    if (!j["$root"]["map"].empty() || !j["$root"]["list"].empty()) out[name] = std::move(j);
  }
  return out;
}

// Taken by value, so sort_and_merge changes only this copy and never the caller's set.
json delete_set_json(crdt::DeleteSet ds) {
  ds.sort_and_merge();
  json out = json::array();
  for (const auto& [client, ranges] : ds.clients()) {
    json r = json::array();
    for (const auto& d : ranges) r.push_back({d.clock, d.len});
    // Clients left with no ranges are dropped from the output.
    if (!r.empty()) out.push_back({client, std::move(r)});
  }
  return out;
}

json state_vector_json(const crdt::StateVector& sv) {
  json out = json::array();
  for (const auto& [client, clock] : sv.entries()) out.push_back({client, clock});
  return out;
}

// One transaction serves every part, so content, state vector and delete set all describe the same
// state.
DocSummary summarize(const crdt::Doc& doc, const json& roots) {
  auto txn = doc.read();
  return DocSummary{content_json(txn, roots), txn.encode_state_vector(), delete_set_json(txn.delete_set()),
                    json{{"has_pending", txn.has_pending()}}};
}

// Lowercase pairs separated by single spaces; bytes {0x1f, 0xa0} give "1f a0".
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

::testing::AssertionResult BytesEq(const char* a_expr, const char* b_expr, const Bytes& a, const Bytes& b) {
  if (a == b) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Shows from 16 bytes before i up to 24 bytes after it, with ellipses where cut. Example: i = 40
  // in 100 bytes shows bytes 24 to 63 with "... " in front and " ..." after.
  auto window = [&](const Bytes& x) {
    std::size_t from = i > 16 ? i - 16 : 0;
    std::size_t to = std::min(x.size(), i + 24);
    return (from ? "... " : "") + hex(Bytes(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to))) +
           (to < x.size() ? " ..." : "");
  };
  return ::testing::AssertionFailure() << a_expr << " (" << a.size() << " bytes) != " << b_expr << " (" << b.size()
                                       << " bytes), first difference at byte " << i << "\n  " << a_expr << ": "
                                       << window(a) << "\n  " << b_expr << ": " << window(b);
}

// Compact output with non-ASCII left as is. Invalid UTF-8 is replaced instead of making dump
// throw.
std::string show(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace crdt_test
