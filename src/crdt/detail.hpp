#pragma once
// Internal representation shared by decoded updates and the document store.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/any.hpp"
#include "crdt/doc.hpp"
#include "crdt/lib0.hpp"
#include "crdt/update.hpp"

namespace crdt::detail {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// JavaScript Number#toString.
void append_js_number(std::string& out, double d);

// Content too rare or too irregular to pack into an item: Binary, Embed, Format, Type, Doc.
struct Heavy {
  Any value;           // Binary (bytes), Embed, Format value
  std::string name;    // Format key, XmlElement/XmlHook name
  SubDoc doc;          // Doc
  TypeKind type = TypeKind::Unknown;
  // Format made locally from another format's value: that format's item. In yjs both share
  // one value object, and === between object values is identity.
  std::uint32_t same_value_as = 0xFFFFFFFFu;
};

// Strings as UTF-8 runs and Any/JSON values as runs of one vector, so that items
// reference slices and splitting allocates nothing.
struct ContentArena {
  std::string text;
  std::vector<Any> anys;
  std::vector<Heavy> heavy;

  std::uint32_t add_text(std::string_view s);
  // Splits a string run at a UTF-16 offset. A split inside a surrogate pair turns
  // both halves of the pair into U+FFFD, as Yjs does.
  void split_text(std::uint32_t off, std::uint32_t bytes, std::uint64_t utf16_len, std::uint64_t utf16_offset,
                  std::uint32_t& left_off, std::uint32_t& left_bytes, std::uint32_t& right_off,
                  std::uint32_t& right_bytes);
  std::string_view str(std::uint32_t off, std::uint32_t bytes) const { return {text.data() + off, bytes}; }

  // A run [off, off + n) joined by `more` (the bytes or values of a run elsewhere, as a merge of
  // two items does): the run's new offset. A run that had to move is given as much room again
  // after it, which its next joins fill in place, so a run that grows by merges while other
  // content lands between its pieces (several clients typing) costs amortised O(1) a unit
  // instead of a copy of the whole run each time.
  std::uint32_t join_text(std::uint32_t off, std::uint32_t n, std::uint32_t more_off, std::uint32_t more_n);
  std::uint32_t join_anys(std::uint32_t off, std::uint32_t n, std::uint32_t more_off, std::uint32_t more_n);

 private:
  // Free room after a run that moved to grow: end offset of the run -> free units after it.
  std::unordered_map<std::uint32_t, std::uint32_t> text_room_;
  std::unordered_map<std::uint32_t, std::uint32_t> any_room_;
};

// Content reference: String (a = text offset, b = bytes), Any/Json (a = first value),
// Deleted (none), others (a = heavy index; in a store, Type has a = type index).
struct ContentRef {
  ContentKind kind = ContentKind::Deleted;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

void write_content(lib0::Encoder& enc, const ContentArena& arena, const ContentRef& c,
                   std::uint64_t len, std::uint64_t offset);
bool countable(ContentKind k);
bool mergeable(ContentKind k);

enum class ParentKind : std::uint8_t { None, Root, Id };

struct DStruct {
  BlockKind kind = BlockKind::Item;
  bool has_origin = false;
  bool has_right_origin = false;
  bool has_sub_flag = false;  // info 0x20 set
  ParentKind parent = ParentKind::None;
  ClientId client = 0;
  Clock clock = 0;
  std::uint64_t len = 0;
  Id origin, right_origin, parent_id;
  std::uint32_t parent_name = kNone;  // text offset/bytes of the root name
  std::uint32_t parent_name_bytes = 0;
  std::uint32_t sub = kNone;  // text offset/bytes of the map key
  std::uint32_t sub_bytes = 0;
  ContentRef content;
};

struct UpdateData {
  struct Group {
    ClientId client;
    Clock clock;               // first clock as written (a group may hold no structs)
    std::uint32_t begin, end;  // range of structs
  };
  std::vector<DStruct> structs;
  std::vector<Group> groups;
  ContentArena arena;
  DeleteSet ds;

  static UpdateData decode(ByteView v1);
  // Writes one struct, its first `offset` units left out.
  // keep_info: keep the 0x20 bit of an item whose key was not written (a plain re-encode);
  // merges and diffs drop it as Yjs's lazy writer does.
  void write_struct(lib0::Encoder& enc, const DStruct& s, std::uint64_t offset, bool keep_info = false) const;
  // A copy of s without its first `diff` units (origin set to the unit before).
  DStruct slice(const DStruct& s, std::uint64_t diff);
};

// Writes structs grouped per client as Yjs's lazy writer does.
class LazyWriter {
 public:
  void write(const UpdateData& src, const DStruct& s, std::uint64_t offset);
  // Struct section (group count first) followed by nothing; append the delete set after.
  void finish(lib0::Encoder& out);

 private:
  void flush();
  lib0::Encoder cur_;
  ClientId client_ = 0;
  std::uint64_t written_ = 0;
  std::vector<std::pair<std::uint64_t, Bytes>> parts_;
};

}  // namespace crdt::detail
