// Local edits against yjs: seeded random edit scripts run by two clients, each client both in
// our library and in a yjs doc with the same client id, synced now and then. Every
// transaction's update must be yjs's bytes, and both sides must end with the same documents.
// TRACE=1 prints every transaction; SEEDS=n runs seeds 1..n.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "crdt/conformance.hpp"

namespace crdt_test {
namespace {

// ---- canonical JSON (tests/node/canonical.mjs) to our values ----

crdt::Any plain_from_json(const json& j) {
  // Maps canonical JSON to an Any. JSON scalars and arrays map directly, and every JSON number
  // becomes a double, so 5 reads as 5.0. An object is either one of the $-tagged special values
  // or, failing every tag, a plain object.
  if (j.is_null()) return crdt::Any::null();
  if (j.is_boolean()) return crdt::Any(j.get<bool>());
  if (j.is_number()) return crdt::Any(j.get<double>());
  if (j.is_string()) return crdt::Any(j.get<std::string>());
  if (j.is_array()) {
    crdt::Any::Array a;
    for (const auto& e : j) a.push_back(plain_from_json(e));
    return crdt::Any(std::move(a));
  }
  // An object holding any of these tag keys is read as that tag, whatever its other keys are. Only
  // untagged objects fall through to the plain object at the end.
  if (j.contains("$undefined")) return crdt::Any();
  if (j.contains("$number")) {
    const auto s = j["$number"].get<std::string>();
    if (s == "-0") return crdt::Any(-0.0);
    if (s == "NaN") return crdt::Any(std::nan(""));
    // Only the exact string "Infinity" gives positive infinity; any other $number string, such as
    // "-Infinity", gives negative infinity.
    return crdt::Any(s == "Infinity" ? HUGE_VAL : -HUGE_VAL);
  }
  // std::stoll throws for text outside the signed 64-bit range. Inside run_script that surfaces as
  // an "ours failed" mismatch.
  if (j.contains("$bigint")) return crdt::Any::bigint(std::stoll(j["$bigint"].get<std::string>()));
  if (j.contains("$bytes")) return crdt::Any(base64_decode(j["$bytes"].get<std::string>()));
  crdt::Any::Object o;
  for (const auto& [k, e] : j.items()) o.emplace_back(k, plain_from_json(e));
  return crdt::Any::object(std::move(o));
}

// Turns JSON into a Prelim. Tagged objects become new shared types (map, array, text, XML text,
// XML element, sub-document), built recursively. Anything else is wrapped as a plain Any.
crdt::Prelim value_from_json(const json& j) {
  if (j.is_object()) {
    if (j.contains("$map")) {
      crdt::Prelim::Entries e;
      for (const auto& [k, v] : j["$map"].items()) e.emplace_back(k, value_from_json(v));
      return crdt::Prelim::map(std::move(e));
    }
    if (j.contains("$array")) {
      std::vector<crdt::Prelim> v;
      for (const auto& x : j["$array"]) v.push_back(value_from_json(x));
      return crdt::Prelim::array(std::move(v));
    }
    // A $text or $xmltext value that isn't a string gives an empty text rather than throwing.
    if (j.contains("$text")) return crdt::Prelim::text(j["$text"].is_string() ? j["$text"].get<std::string>() : "");
    if (j.contains("$xmltext")) return crdt::Prelim::xml_text(j["$xmltext"].is_string() ? j["$xmltext"].get<std::string>() : "");
    if (j.contains("$xml")) {
      crdt::Prelim::Entries attrs;
      // Missing attrs and children default to empty, so {"$xml":"p"} alone makes an empty element.
      // Attribute values go through value_from_json just like map values.
      const json attr_json = j.value("attrs", json::object());
      for (const auto& [k, v] : attr_json.items()) attrs.emplace_back(k, value_from_json(v));
      std::vector<crdt::Prelim> children;
      const json child_json = j.value("children", json::array());
      for (const auto& c : child_json) children.push_back(value_from_json(c));
      return crdt::Prelim::xml_element(j["$xml"].get<std::string>(), std::move(attrs), std::move(children));
    }
    if (j.contains("$doc")) {
      crdt::SubDoc d;
      d.guid = j["$doc"].get<std::string>();
      const json opts = j.value("opts", json::object());
      // Options absent from opts take these defaults: gc on, autoLoad off, and no meta.
      d.gc = opts.value("gc", true);
      d.auto_load = opts.value("autoLoad", false);
      if (opts.contains("meta")) d.meta = plain_from_json(opts["meta"]);
      return crdt::Prelim(std::move(d));
    }
  }
  // Objects without a type tag, and every non-object, fall through to plain_from_json, which
  // handles the remaining tags.
  return crdt::Prelim(plain_from_json(j));
}

// Missing attributes give nullopt, so the edit carries no formatting. Present ones are read
// through plain_from_json and taken as an object.
std::optional<crdt::Any::Object> attributes_from_json(const json& op) {
  if (!op.contains("attributes")) return std::nullopt;
  return plain_from_json(op["attributes"]).as_object();
}

// Any kind string other than map, array or text, including "xml", gives an XML fragment root.
crdt::TypeKind root_kind(const std::string& k) {
  if (k == "map") return crdt::TypeKind::Map;
  if (k == "array") return crdt::TypeKind::Array;
  if (k == "text") return crdt::TypeKind::Text;
  return crdt::TypeKind::XmlFragment;
}

// Walks from the named root down the target's path. A string step reads that key's value as a
// type, and a number step takes that position in values(txn), where at() throws for an index past
// the end.
crdt::Type resolve(crdt::WriteTxn& txn, const json& target) {
  crdt::Type t = txn.get_or_create_root(target["root"].get<std::string>(), root_kind(target["kind"].get<std::string>()));
  for (const auto& step : target.value("path", json::array())) {
    if (step.is_string()) t = t.get(txn, step.get<std::string>())->type();
    else t = t.values(txn).at(step.get<std::size_t>()).type();
  }
  return t;
}

// The runner's op forms (tests/node/yjs_runner.mjs) on our library.
void run_op(crdt::WriteTxn& txn, const json& op) {
  // The target is resolved inside this transaction, so a path may reach types created by earlier
  // ops of the same transaction.
  const crdt::Type t = resolve(txn, op["target"]);
  const auto name = op["op"].get<std::string>();
  // A lambda, so op["values"] is read only by the ops that carry it.
  auto values = [&]() {
    std::vector<crdt::Prelim> v;
    for (const auto& x : op["values"]) v.push_back(value_from_json(x));
    return v;
  };
  // Array and text deletes share one branch, since both call remove with an index and a length.
  // text_format dereferences the optional unchecked, so its op must carry attributes, as every
  // generated one does.
  if (name == "map_set") t.set(txn, op["key"].get<std::string>(), value_from_json(op["value"]));
  else if (name == "map_delete") t.remove(txn, op["key"].get<std::string>());
  else if (name == "array_insert") t.insert(txn, op["index"].get<std::size_t>(), values());
  else if (name == "array_push") t.push(txn, values());
  else if (name == "array_delete" || name == "text_delete") t.remove(txn, op["index"].get<std::size_t>(), op["length"].get<std::size_t>());
  else if (name == "text_insert") t.insert_text(txn, op["index"].get<std::size_t>(), op["text"].get<std::string>(), attributes_from_json(op));
  else if (name == "text_format") t.format(txn, op["index"].get<std::size_t>(), op["length"].get<std::size_t>(), *attributes_from_json(op));
  else if (name == "text_embed") t.insert_embed(txn, op["index"].get<std::size_t>(), value_from_json(op["value"]), attributes_from_json(op));
  else if (name == "xml_attr") {
    // A null value means removing the attribute key. Otherwise the value is stored as a plain Any,
    // never as a nested type.
    if (op["value"].is_null()) t.remove(txn, op["key"].get<std::string>());
    else t.set(txn, op["key"].get<std::string>(), plain_from_json(op["value"]));
  } else throw std::runtime_error("unknown op " + name);
}

// Root names and their kind strings, shared by the generator, resolve and the final summaries. "t"
// and "f" are both text roots but only "f" gets formatting and embeds; "x" becomes an XML fragment
// through root_kind's fallback.
const json kRoots = {{"m", "map"}, {"a", "array"}, {"t", "text"}, {"f", "text"}, {"x", "xml"}};

// ---- random scripts ----

class Script {
 public:
  // All of a script's randomness comes from this one generator, so a seed fixes the whole edit
  // sequence. The draws must stay in the same order for a seed to replay.
  explicit Script(std::uint32_t seed) : rng_(seed) {}

  // below(0) returns 0 rather than taking a modulo by zero, so callers can pass the length of an
  // empty type.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  // Joins one to three pieces, mixing ASCII, newlines, two- and three-byte UTF-8, and an emoji
  // that counts as two UTF-16 units.
  std::string text() {
    static const char* pieces[] = {"a", "b", "hello ", "x", "\n", "ü", "日本", "😀", "  ", "z"};
    std::string s;
    for (std::size_t n = 1 + below(3); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }

  // Below depth 2 the draw covers nine cases, adding arrays and objects. From depth 2 on it covers
  // only the seven scalar cases, so plain(0) nests at most two levels.
  json plain(int depth = 0) {
    switch (below(depth > 1 ? 7 : 9)) {
      case 0: return static_cast<int>(below(2000)) - 1000;
      // Half the time a value from 0.5 to 99.5; otherwise 1e300.
      case 1: return below(2) ? 0.5 + static_cast<double>(below(100)) : 1e300;
      case 2: return text();
      case 3: return below(2) == 1;
      case 4: return nullptr;
      // The draw is cast to int64 before multiplying, so the product is computed in 64 bits.
      case 5: return {{"$bigint", std::to_string(static_cast<std::int64_t>(rng_()) * 1000003)}};
      case 6: return {{"$number", below(2) ? "-0" : "NaN"}};
      case 7: {
        json a = json::array();
        for (std::size_t n = below(3); n > 0; --n) a.push_back(plain(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        // Repeated keys overwrite, so an object may hold fewer entries than were drawn.
        for (std::size_t n = below(3); n > 0; --n) o[key()] = plain(depth + 1);
        return o;
      }
    }
  }

  std::string key() {
    static const char* keys[] = {"a", "b", "c", "key", "ü", "long key name", "z9"};
    return keys[below(std::size(keys))];
  }

  // A value for a map or an array: plain, bytes, or a new filled type.
  json value(int depth, bool in_array) {
    // About one value in thirty is a sub-document with a random guid and a random subset of its
    // options.
    if (below(30) == 0) {
      json opts = json::object();
      if (below(2)) opts["gc"] = false;
      if (below(2)) opts["autoLoad"] = true;
      if (below(2)) opts["meta"] = {{"title", text()}, {"n", static_cast<int>(below(9))}};
      return {{"$doc", "sub-" + std::to_string(rng_())}, {"opts", opts}};
    }
    // r is 0–7 for plain, 8 for bytes, 9 for undefined, 10 for a map, 11 for an array, 12 for text
    // and 13 for XML. Deeper than 1 the draw stops at 9, so no new types nest further.
    const std::size_t r = below(depth > 1 ? 10 : 14);
    if (r < 8) {
      json v = plain();
      // yjs refuses a top-level big integer or undefined in an array.
      if (in_array && v.is_object() && v.contains("$bigint")) return 7;
      return v;
    }
    // Three bytes, of which only the last is random, base64-encoded to match what plain_from_json
    // decodes for $bytes.
    if (r == 8) return {{"$bytes", base64_encode(Bytes{1, 2, static_cast<std::uint8_t>(below(256))})}};
    if (r == 9) return in_array ? json(nullptr) : json{{"$undefined", true}};
    if (r == 10) {
      json m = json::object();
      // Map entries pass in_array false, so undefined may appear as a map value.
      for (std::size_t n = below(3); n > 0; --n) m[key()] = value(depth + 1, false);
      return {{"$map", m}};
    }
    if (r == 11) {
      json a = json::array();
      // Array elements pass in_array true, which turns undefined into null and a top-level big
      // integer into 7.
      for (std::size_t n = below(4); n > 0; --n) a.push_back(value(depth + 1, true));
      return {{"$array", a}};
    }
    if (r == 12) return {{"$text", below(2) ? text() : ""}};
    // Only r == 13 reaches here. The XML child is built one level deeper.
    return xml_child(depth + 1);
  }

  json xml_child(int depth) {
    // Beyond depth 2, or one time in three, this gives a leaf XML text, possibly empty. Otherwise
    // it gives an element with up to two text attributes and up to two children.
    if (depth > 2 || below(3) == 0) return {{"$xmltext", below(2) ? text() : ""}};
    json attrs = json::object();
    for (std::size_t n = below(3); n > 0; --n) attrs[key()] = text();
    json children = json::array();
    for (std::size_t n = below(3); n > 0; --n) children.push_back(xml_child(depth + 1));
    static const char* names[] = {"p", "div", "fileBlock", "H1"};
    return {{"$xml", names[below(std::size(names))]}, {"attrs", attrs}, {"children", children}};
  }

  json attributes() {
    static const char* names[] = {"bold", "italic", "link", "size"};
    json a = json::object();
    for (std::size_t n = below(3); n > 0; --n) {
      std::string k = names[below(std::size(names))];
      // Each attribute is null one time in three. Link values are objects and size values are
      // integers.
      if (k == "bold" || k == "italic") a[k] = below(3) ? json(true) : json(nullptr);
      else if (k == "link") a[k] = below(3) ? json{{"href", "https://x/" + std::to_string(below(3))}} : json(nullptr);
      else a[k] = below(3) ? json(10 + static_cast<int>(below(3))) : json(nullptr);
    }
    return a;
  }

  // A place an op can target: the JSON path that run_op resolves, the type it reached, and whether
  // text ops on it may format or embed.
  struct Target {
    json target;
    crdt::Type type;
    bool formatted;  // formatting edits too (the root "f")
  };

  // Lists every existing root and every shared type nested under it. Roots not yet created are
  // skipped.
  std::vector<Target> targets(const crdt::ReadTxn& txn) {
    std::vector<Target> out;
    for (const auto& [root, kind] : kRoots.items()) {
      auto t = txn.root(root);
      if (!t) continue;
      collect(txn, *t, {{"root", root}, {"kind", kind}, {"path", json::array()}}, root == "f", out);
    }
    return out;
  }

  // Depth-first: the type itself comes first, then children under map keys or at array and XML
  // positions, each adding its key or index to a copy of the path. Types inside text are not
  // collected.
  void collect(const crdt::ReadTxn& txn, const crdt::Type& t, const json& target, bool formatted, std::vector<Target>& out) {
    out.push_back({target, t, formatted});
    if (t.kind() == crdt::TypeKind::Map) {
      for (const auto& [k, v] : t.entries(txn)) {
        if (!v.is_type()) continue;
        json next = target;
        next["path"].push_back(k);
        collect(txn, v.type(), next, false, out);
      }
    } else if (t.kind() == crdt::TypeKind::Array || t.kind() == crdt::TypeKind::XmlFragment ||
               t.kind() == crdt::TypeKind::XmlElement) {
      auto vals = t.values(txn);
      for (std::size_t i = 0; i < vals.size(); ++i) {
        if (!vals[i].is_type()) continue;
        json next = target;
        next["path"].push_back(i);
        collect(txn, vals[i].type(), next, false, out);
      }
    }
  }

  // Builds one random op as JSON against the state seen through txn. That state includes earlier
  // ops of the same transaction.
  json op(const crdt::ReadTxn& txn) {
    auto ts = targets(txn);
    // With nothing to target, or one time in six, this picks an op on a random root, which creates
    // the root if it is missing.
    if (ts.empty() || below(6) == 0) {
      // Roots are created by their first edit.
      static const char* roots[] = {"m", "a", "t", "f", "x"};
      const std::string r = roots[below(5)];
      // kRoots[r] is the kind string that root_kind maps back, so "x" creates an XML fragment.
      json target = {{"root", r}, {"kind", kRoots[r]}, {"path", json::array()}};
      if (r == "m") return {{"op", "map_set"}, {"target", target}, {"key", key()}, {"value", value(0, false)}};
      if (r == "a") return {{"op", "array_push"}, {"target", target}, {"values", json::array({value(0, true)})}};
      if (r == "x") return {{"op", "array_push"}, {"target", target}, {"values", json::array({xml_child(0)})}};
      if (r == "f") return {{"op", "text_insert"}, {"target", target}, {"index", 0}, {"text", text()}, {"attributes", attributes()}};
      return {{"op", "text_insert"}, {"target", target}, {"index", 0}, {"text", text()}};
    }
    // Each entry of targets has equal weight, so a nested type is picked as often as a root.
    const Target& t = ts[below(ts.size())];
    const std::size_t len = t.type.length(txn);
    switch (t.type.kind()) {
      case crdt::TypeKind::Map:
        if (below(4) == 0) return {{"op", "map_delete"}, {"target", t.target}, {"key", key()}};
        // The path length serves as the nesting depth, which caps how deep new values may nest.
        return {{"op", "map_set"}, {"target", t.target}, {"key", key()}, {"value", value(static_cast<int>(t.target["path"].size()), false)}};
      case crdt::TypeKind::Array:
      case crdt::TypeKind::XmlFragment:
      case crdt::TypeKind::XmlElement: {
        // Fragments and elements take XML children through the same array ops; plain arrays take
        // map and array values.
        const bool xml = t.type.kind() != crdt::TypeKind::Array;
        // For an element, one time in three this is an attribute edit. A quarter of those remove a
        // key that may not exist.
        if (t.type.kind() == crdt::TypeKind::XmlElement && below(3) == 0) {
          if (below(4) == 0) return {{"op", "xml_attr"}, {"target", t.target}, {"key", key()}, {"value", nullptr}};
          return {{"op", "xml_attr"}, {"target", t.target}, {"key", key()}, {"value", text()}};
        }
        const int depth = static_cast<int>(t.target["path"].size());
        if (len > 0 && below(3) == 0) {
          std::size_t i = below(len);
          // The length runs from 1 to min(remaining, 4). For example, with len 5 and i 3, below(2)
          // gives a length of 1 or 2, which stays inside the array.
          return {{"op", "array_delete"}, {"target", t.target}, {"index", i}, {"length", 1 + below(std::min<std::size_t>(len - i, 4))}};
        }
        json vals = json::array();
        for (std::size_t n = 1 + below(4); n > 0; --n) vals.push_back(xml ? xml_child(depth) : value(depth, true));
        if (below(4) == 0) return {{"op", "array_push"}, {"target", t.target}, {"values", vals}};
        // below(len + 1) allows inserting at the end.
        return {{"op", "array_insert"}, {"target", t.target}, {"index", below(len + 1)}, {"values", vals}};
      }
      case crdt::TypeKind::Text:
      case crdt::TypeKind::XmlText: {
        // r is 0–9. With text present, 0–2 delete. On "f", 3–4 format when there is text, and 5
        // embeds. Every other case inserts.
        const std::size_t r = below(10);
        if (len > 0 && r < 3) {
          std::size_t i = below(len);
          return {{"op", "text_delete"}, {"target", t.target}, {"index", i}, {"length", 1 + below(std::min<std::size_t>(len - i, 5))}};
        }
        if (t.formatted && r < 5 && len > 0) {
          std::size_t i = below(len);
          // The length may run up to two past the end. For example, with len 4 and i 3, it is
          // drawn from 1 to 3, so format ranges beyond the text are exercised on both sides alike.
          return {{"op", "text_format"}, {"target", t.target}, {"index", i}, {"length", 1 + below(len - i + 2)}, {"attributes", attributes()}};
        }
        if (t.formatted && r == 5) {
          // The embed is either a plain object or a new map type, the latter placing a shared type
          // inside text.
          json embed = below(2) ? json{{"image", "i" + std::to_string(below(9))}} : json{{"$map", {{"a", 1}}}};
          json o = {{"op", "text_embed"}, {"target", t.target}, {"index", below(len + 1)}, {"value", embed}};
          if (below(2)) o["attributes"] = attributes();
          return o;
        }
        json o = {{"op", "text_insert"}, {"target", t.target}, {"index", below(len + 1)}, {"text", text()}};
        if (t.formatted && below(2)) o["attributes"] = attributes();
        return o;
      }
      // Kinds with no op here give null, which run_script skips.
      default: return nullptr;
    }
  }

 private:
  std::mt19937 rng_;
};

// Each client is two documents with one client id, ours and a yjs reference. Both receive the same
// local transactions and the same sync diffs, so they can be compared at every step.
struct Client {
  crdt::Doc ours;
  RefDoc yjs;
  explicit Client(crdt::ClientId id) : ours([&] {
    crdt::DocOptions o;
    o.client_id = id;
    return o;
  }()), yjs(id) {}
};

// transactions counts those checked against yjs. Once mismatches reaches three, no further seeds
// run.
struct Totals {
  std::size_t transactions = 0, mismatches = 0;
};

// Runs one seeded script. Each step picks a client, commits one to three ops on our document,
// replays them as one yjs transaction and compares the two updates byte for byte. Any failure ends
// the script.
void run_script(std::uint32_t seed, int steps, Totals& totals) {
  auto& ref = YjsReference::get();
  Script script(seed);
  // Client ids come from a separate generator, so drawing them doesn't shift the script's stream.
  std::mt19937 ids(seed * 7919u);
  // Every third seed makes b equal to a + 1. Otherwise each id is 1 plus a draw modulo 0xFFFFFFF0,
  // so it is never 0.
  const crdt::ClientId a = 1 + ids() % 0xFFFFFFF0u, b = seed % 3 == 0 ? a + 1 : 1 + ids() % 0xFFFFFFF0u;
  Client clients[2] = {Client(a), Client(b)};
  const std::string ctx = "seed " + std::to_string(seed);
  for (int step = 0; step < steps; ++step) {
    // The client choice also draws from the script's generator, so it is part of what a seed
    // replays.
    Client& c = clients[script.below(2)];
    json txn_ops = json::array();
    Bytes ours_update;
    try {
      auto w = c.ours.write();
      // Usually one op; with chance 0.3, one to three.
      for (std::size_t n = 1 + (script.chance(0.3) ? script.below(3) : 0); n > 0; --n) {
        json op = script.op(w);
        // Null ops are dropped before being recorded, so yjs gets exactly the list that ran here.
        if (op.is_null()) continue;
        run_op(w, op);
        txn_ops.push_back(op);
      }
      // The update is read after commit.
      w.commit();
      ours_update = w.update();
    } catch (const std::exception& e) {
      ADD_FAILURE() << ctx << " step " << step << ": ours failed: " << e.what() << "\n" << txn_ops.dump();
      ++totals.mismatches;
      return;
    }
    std::optional<Bytes> theirs;
    try {
      // The runner takes a list of transactions and returns one optional update for each. Here
      // there is a single transaction, so element 0 is taken.
      theirs = ref.edit(c.yjs, json::array({txn_ops})).at(0);
    } catch (const std::exception& e) {
      ADD_FAILURE() << ctx << " step " << step << ": yjs failed: " << e.what() << "\n" << txn_ops.dump();
      ++totals.mismatches;
      return;
    }
    ++totals.transactions;
    if (std::getenv("TRACE")) std::cerr << ctx << " client " << (&c == &clients[0] ? 0 : 1) << ": " << txn_ops.dump() << "\n";
    // A yjs transaction with no update counts as empty bytes.
    const Bytes yjs_update = theirs.value_or(Bytes{});
    if (ours_update != yjs_update) {
      // On a mismatch both updates are decoded by yjs for the message; empty ones are not passed
      // to describe.
      ADD_FAILURE() << ctx << " step " << step << ": update differs\nops: " << txn_ops.dump() << "\n"
                    << BytesEq("ours", "yjs", ours_update, yjs_update).message() << "\nyjs: "
                    << (yjs_update.empty() ? "" : ref.describe(yjs_update).dump()) << "\nours: "
                    << (ours_update.empty() ? "" : ref.describe(ours_update).dump());
      // With TRACE set, the full states of both sides are printed as well.
      if (std::getenv("TRACE")) std::cerr << "yjs state after: " << ref.describe(ref.encode_state(c.yjs)).dump() << "\n"
                                           << "our state after: " << ref.describe(c.ours.encode_state_as_update()).dump() << "\n";
      ++totals.mismatches;
      return;
    }
    // One step in four syncs the clients.
    if (script.chance(0.25)) {
      // Sync both ways with our diffs, applied to both sides of the other client.
      for (int from = 0; from < 2; ++from) {
        Client& src = clients[from];
        Client& dst = clients[1 - from];
        // The first pass sends client 0's edits to client 1, and the second sends client 1's back,
        // so afterwards each client holds all edits of both. The yjs reference applies bytes that
        // we produced.
        Bytes diff = src.ours.read().encode_diff(view(dst.ours.encode_state_vector()));
        dst.ours.apply_update(view(diff));
        ref.apply(dst.yjs, diff);
      }
    }
  }
  // A final check per client: the content, state vector and delete set summaries, then the full
  // state update byte for byte.
  for (int i = 0; i < 2; ++i) {
    auto& c = clients[i];
    const auto ours = summarize(c.ours, kRoots);
    const auto theirs = ref.summary(c.yjs, kRoots);
    EXPECT_EQ(ours.content, theirs.content) << ctx << " client " << i << "\nours: " << show(ours.content) << "\nyjs:  " << show(theirs.content);
    EXPECT_EQ(ours.state_vector, theirs.state_vector) << ctx;
    EXPECT_EQ(ours.delete_set, theirs.delete_set) << ctx;
    EXPECT_PRED_FORMAT2(BytesEq, c.ours.encode_state_as_update(), ref.encode_state(c.yjs)) << ctx;
  }
}

// Seeds run from 1 to SEEDS (default 150) with 20 to 79 steps each, stopping early after three
// mismatches. At least 5000 checked transactions are required.
TEST(LocalEditConformance, RandomScriptsMatchYjsUpdateForUpdate) {
  Totals totals;
  for (std::uint32_t seed = 1; seed <= (std::getenv("SEEDS") ? std::stoul(std::getenv("SEEDS")) : 150u) && totals.mismatches < 3; ++seed) run_script(seed, 20 + static_cast<int>(seed % 60), totals);
  EXPECT_EQ(totals.mismatches, 0u);
  EXPECT_GT(totals.transactions, 5000u);
}

}  // namespace
}  // namespace crdt_test
