// Local editing API: JSON conversions, refused edits that leave the document alone, and what a
// transaction's update carries. Byte equality with yjs is local_edit_conformance_test's.
#include <gtest/gtest.h>

#include <cmath>

#include "crdt/crdt.hpp"
#include "crdt/json.hpp"

namespace {

using nlohmann::json;

// Documents get a fixed client id, 42 by default, so their updates are deterministic.
crdt::Doc make_doc(crdt::ClientId c = 42) {
  crdt::DocOptions o;
  o.client_id = c;
  return crdt::Doc(o);
}

// A JSON integer within the int64 range becomes a big integer. A number with a fraction or
// exponent, or an integer beyond that range, becomes a double.
TEST(JsonConversions, NumbersAndBigIntegersStayApart) {
  struct Case {
    const char* json;
    crdt::Any any;
  };
  const Case cases[] = {
      {"-1", crdt::Any::bigint(-1)},
      {"9223372036854775807", crdt::Any::bigint(INT64_MAX)},
      {"-9223372036854775808", crdt::Any::bigint(INT64_MIN)},
      {"18446744073709551615", crdt::Any(18446744073709551615.0)},
      {"5.0", crdt::Any(5.0)},
      {"1e2", crdt::Any(100.0)},
      {"null", crdt::Any::null()},
      {R"({"b":[true,"x"],"a":{}})", crdt::Any::object({{"a", crdt::Any(crdt::Any::Object{})},
                                                        {"b", crdt::Any(crdt::Any::Array{crdt::Any(true), crdt::Any("x")})}})},
  };
  for (const auto& c : cases) EXPECT_EQ(crdt::json_to_any(json::parse(c.json)), c.any) << c.json;

  struct Back {
    crdt::Any any;
    const char* text;
  };
  const Back backs[] = {
      {crdt::Any(3.0), "3.0"},
      {crdt::Any(std::nan("")), "null"},
      {crdt::Any(-HUGE_VAL), "null"},
      {crdt::Any::bigint(3), "3"},
      {crdt::Any(crdt::Bytes{1, 2}), "null"},
      {crdt::Any(), "null"},
      {crdt::Any(crdt::Any::Object{{"b", crdt::Any(1)}, {"a", crdt::Any::bigint(2)}}), R"({"a":2,"b":1.0})"},
  };
  // Going back, doubles print with a fraction and NaN, infinities, bytes and undefined print as
  // null. Object keys come out sorted whatever their stored order.
  for (const auto& b : backs) EXPECT_EQ(crdt::any_to_json(b.any).dump(), b.text);
}

// Shared types read as their content: text as its string, arrays and maps recursively, and XML
// elements and sub-documents as null.
TEST(JsonConversions, SharedValuesReadAsTheirContent) {
  auto doc = make_doc();
  {
    auto w = doc.write();
    auto m = w.get_or_create_root("m", crdt::TypeKind::Map);
    m.set(w, "text", crdt::Prelim::text("hi"));
    m.set(w, "list", crdt::Prelim::array({1, crdt::Prelim::map({{"k", crdt::Any::bigint(7)}})}));
    m.set(w, "xml", crdt::Prelim::xml_element("p"));
    // The scope ends without an explicit commit, yet the read below sees every edit.
    m.set(w, "doc", crdt::SubDoc{.guid = "g"});
  }
  auto r = doc.read();
  auto m = r.root("m");
  ASSERT_TRUE(m);
  EXPECT_EQ(crdt::crdt_value_to_json(r, crdt::Value(*m)).dump(),
            R"({"doc":null,"list":[1.0,{"k":7}],"text":"hi","xml":null})");
}

// Each refused call throws crdt::Error. The cases are positions or ranges past the end, key ops on
// an array, list inserts on text, invalid UTF-8, a root fetched as another kind, an XmlElement
// root, and a transaction of another document. None of them leaves a trace.
TEST(LocalEdits, RefusedEditsChangeNothing) {
  auto doc = make_doc();
  {
    auto w = doc.write();
    w.get_or_create_root("a", crdt::TypeKind::Array).insert(w, 0, {1, 2, 3});
    w.get_or_create_root("t", crdt::TypeKind::Text).insert_text(w, 0, "abc");
  }
  const auto before = doc.encode_state_as_update();
  auto w = doc.write();
  auto a = w.get_or_create_root("a", crdt::TypeKind::Array);
  auto t = w.get_or_create_root("t", crdt::TypeKind::Text);
  EXPECT_THROW(a.insert(w, 4, {1}), crdt::Error);
  // With three items, remove(1, 3) runs one past the end, and remove(3, 1) starts at the end.
  EXPECT_THROW(a.remove(w, 1, 3), crdt::Error);
  EXPECT_THROW(a.remove(w, 3, 1), crdt::Error);
  EXPECT_THROW(a.set(w, "k", 1), crdt::Error);
  EXPECT_THROW(t.insert_text(w, 4, "x"), crdt::Error);
  // A lone 0xFF byte is not valid UTF-8.
  EXPECT_THROW(t.insert_text(w, 0, "\xff"), crdt::Error);
  EXPECT_THROW(t.remove(w, 2, 2), crdt::Error);
  EXPECT_THROW(t.insert(w, 0, {1}), crdt::Error);
  EXPECT_THROW(w.get_or_create_root("a", crdt::TypeKind::Map), crdt::Error);
  EXPECT_THROW(w.get_or_create_root("e", crdt::TypeKind::XmlElement), crdt::Error);
  auto other = make_doc(43);
  {
    auto ow = other.write();
    EXPECT_THROW(a.insert(ow, 0, {1}), crdt::Error);
  }
  w.commit();
  EXPECT_TRUE(w.update().empty());
  EXPECT_THROW(a.push(w, {1}), crdt::Error);  // closed
  EXPECT_EQ(doc.encode_state_as_update(), before);
}

// Each transaction's update, applied in order by another document, rebuilds the editor's
// document; the editor keeps its client id throughout.
TEST(LocalEdits, UpdatesRebuildTheDocumentAndTheClientIdStays) {
  auto doc = make_doc(7);
  auto copy = make_doc(8);
  auto edit = [&](auto&& f) {
    auto w = doc.write();
    f(w);
    w.commit();
    if (!w.update().empty()) copy.apply_update(w.update());
  };
  edit([](crdt::WriteTxn& w) { w.get_or_create_root("log", crdt::TypeKind::Array).push(w, {crdt::Any("first")}); });
  edit([](crdt::WriteTxn& w) {
    auto m = w.get_or_create_root("meta", crdt::TypeKind::Map);
    auto entry = m.set(w, "entry", crdt::Prelim::map({{"n", crdt::Any::bigint(0)}})).type();
    entry.set(w, "n", crdt::Any::bigint(1));
    m.set(w, "bin", crdt::Any(crdt::Bytes{9}));
    // Removing a missing key is accepted.
    m.remove(w, "missing");
  });
  edit([](crdt::WriteTxn& w) {
    auto t = w.get_or_create_root("text", crdt::TypeKind::Text);
    t.insert_text(w, 0, "hello world");
    t.format(w, 0, 5, {{"bold", crdt::Any(true)}});
    // After bolding "hello", removing the space at 5 and inserting an embed at 5, the text reads
    // "helloworld" because the embed isn't text. The delta splits into three parts around the
    // embed.
    t.remove(w, 5, 1);
    t.insert_embed(w, 5, crdt::Any(crdt::Any::Object{{"image", crdt::Any("x.png")}}));
  });
  edit([](crdt::WriteTxn& w) { w.get_or_create_root("log", crdt::TypeKind::Array).insert(w, 0, {crdt::Any(1), crdt::Any(2)}); });
  EXPECT_EQ(doc.client_id(), 7u);
  EXPECT_EQ(copy.encode_state_as_update(), doc.encode_state_as_update());
  auto r = copy.read();
  EXPECT_EQ(r.root("text")->text(r), "helloworld");
  EXPECT_EQ(r.root("text")->delta(r).size(), 3u);
  // The copy knows "log" only by name: no kind, no JSON form.
  EXPECT_EQ(crdt::crdt_value_to_json(r, crdt::Value(*r.root("log"))).dump(), "null");
  auto own = doc.read();
  // Inserting 1 and 2 at index 0 places them before "first", and plain numbers come back as
  // doubles.
  EXPECT_EQ(crdt::crdt_value_to_json(own, crdt::Value(*own.root("log"))).dump(), R"([1.0,2.0,"first"])");
}

}  // namespace

namespace {

// Observers run once per commit that changed something and receive the same bytes as update(). An
// observer removed by an earlier one in the same commit is not called, and neither is one removed
// before a commit.
TEST(UpdateObserver, ReportsEachChangingCommitUntilRemoved) {
  auto doc = make_doc();
  std::vector<crdt::Bytes> seen;
  std::uint64_t second = 0;
  const auto first = doc.on_update([&](const crdt::Bytes& u) {
    seen.push_back(u);
    doc.off_update(second);  // removed before its turn: not called
  });
  second = doc.on_update([&](const crdt::Bytes&) { ADD_FAILURE() << "removed observer called"; });
  crdt::Bytes expected;
  {
    auto w = doc.write();
    w.get_or_create_root("m", crdt::TypeKind::Map).set(w, "k", 1);
    w.commit();
    expected = w.update();
  }
  { auto w = doc.write(); }  // changed nothing: no call
  doc.off_update(first);
  {
    auto w = doc.write();
    // This scope changes the document, but its only remaining observer was removed, so seen keeps
    // one entry.
    w.get_or_create_root("m", crdt::TypeKind::Map).set(w, "k", 2);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], expected);
}

}  // namespace
