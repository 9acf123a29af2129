#pragma once
// Plain (non-shared) values as Yjs stores them in Any/JSON/Embed/Format content.
// A number is an f64; a big integer is an i64 and never mixes with numbers.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace crdt {

using Bytes = std::vector<std::uint8_t>;

class Any {
 public:
  struct Undefined {
    bool operator==(const Undefined&) const = default;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<Any>;
  // Members in JavaScript property order: integer-like keys ascending, then insertion order.
  using Object = std::vector<std::pair<std::string, Any>>;
  enum class Kind : std::uint8_t { Undefined, Null, Bool, Number, BigInt, String, Bytes, Array, Object };

  Any() = default;  // undefined
  Any(Null) : v_(Null{}) {}
  Any(bool b) : v_(b) {}
  Any(double d) : v_(d) {}
  Any(int i) : v_(static_cast<double>(i)) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(std::string_view s) : v_(std::string(s)) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(Bytes b) : v_(std::move(b)) {}
  Any(Array a) : v_(std::move(a)) {}
  Any(Object o) : v_(std::move(o)) {}
  static Any null() { return Any(Null{}); }
  static Any bigint(std::int64_t v) {
    Any a;
    a.v_ = v;
    return a;
  }
  // An object built from members in any order, put into JavaScript property order
  // (a repeated key keeps its first position and its last value).
  static Any object(Object members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_bigint() const { return kind() == Kind::BigInt; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors throw crdt::Error on the wrong kind.
  bool as_bool() const;
  double as_number() const;
  std::int64_t as_bigint() const;
  const std::string& as_string() const;
  const Bytes& as_bytes() const;
  const Array& as_array() const;
  const Object& as_object() const;
  Array& as_array();
  Object& as_object();
  // Object member by key, or nullptr (also when this is not an object).
  const Any* get(std::string_view key) const;

  // JavaScript truthiness (false, 0, -0, NaN, "", 0n, null, undefined are falsy).
  bool truthy() const;

  // JSON.stringify semantics: undefined members are dropped, undefined array elements and
  // non-finite numbers become null, bytes become {} and a big integer throws crdt::Error.
  // A top-level undefined gives "undefined" (the text Yjs writes for it in JSON content).
  std::string to_json() const;
  // JSON.parse semantics (numbers are f64); throws crdt::Error on bad JSON.
  static Any from_json(std::string_view text);

  bool operator==(const Any& o) const = default;

 private:
  std::variant<Undefined, Null, bool, double, std::int64_t, std::string, Bytes, Array, Object> v_;
};

}  // namespace crdt
