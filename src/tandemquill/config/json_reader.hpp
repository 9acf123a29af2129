// Reading records from JSON by the record rules, written once over a node view so that the
// same rules serve a JSON value (members in key order) and JSON text (members in text order,
// messages with their position).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "tandemquill/config/detail.hpp"
#include "tandemquill/config/fields.hpp"

namespace tandemquill::config::detail {

// The kinds the readers branch on. Each view decides which integer kind a number gets, and the
// integer reader accepts both integer kinds.
enum class JsonKind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, array, object };

// A node view N provides: kind(), boolean(), u64(), i64(), f64(), str(), size(), at(i),
// members(f) calling f(key, value_view, key_view) in reading order, and
// [[noreturn]] fail(message), which throws ConfigError.

template <class N>
std::string describe_json(const N& n) {
  // Builds the "found" half of a type error from the node's kind and scalar value; sequences and
  // maps are described without their contents. The final return is reached only for a kind outside
  // the listed enumerators.
  switch (n.kind()) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return found_boolean(n.boolean());
    case JsonKind::unsigned_int: return found_unsigned(n.u64());
    case JsonKind::signed_int: return found_integer(n.i64());
    case JsonKind::floating: return found_float(n.f64());
    case JsonKind::string: return found_string(n.str());
    case JsonKind::array: return "sequence";
    case JsonKind::object: return "map";
  }
  return "value";
}

// The overload is chosen by the type of out. flags come from each field and are passed down to
// element reads. Every overload checks the node before assigning, so a throw happens before out is
// touched.
template <class N>
struct JsonRecordReader {
  static void read(const N& n, bool& out, unsigned) {
    if (n.kind() != JsonKind::boolean) n.fail(invalid_type(describe_json(n), "a boolean"));
    out = n.boolean();
  }

  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  static void read(const N& n, T& out, unsigned) {
    // For T = uint8_t, 300 fails as too large, -1 fails as negative, and 200 is stored. An
    // unsigned value above a signed T's maximum also fails; for int8_t, 200 is refused.
    constexpr auto kind = integer_kind<T>();
    switch (n.kind()) {
      case JsonKind::unsigned_int: {
        std::uint64_t v = n.u64();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          n.fail(invalid_value(found_unsigned(v), kind));
        out = static_cast<T>(v);
        return;
      }
      case JsonKind::signed_int: {
        std::int64_t v = n.i64();
        if constexpr (std::is_unsigned_v<T>) {
          if (v < 0) n.fail(invalid_value(found_integer(v), kind));
          if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
            n.fail(invalid_value(found_integer(v), kind));
        }
        out = static_cast<T>(v);
        return;
      }
      default: n.fail(invalid_type(describe_json(n), kind));
    }
  }

  // Integer nodes are accepted and converted, so 3 reads as 3.0f. Large integers and doubles may
  // lose precision in the conversion.
  static void read(const N& n, float& out, unsigned) {
    switch (n.kind()) {
      case JsonKind::unsigned_int: out = static_cast<float>(n.u64()); return;
      case JsonKind::signed_int: out = static_cast<float>(n.i64()); return;
      case JsonKind::floating: out = static_cast<float>(n.f64()); return;
      default: n.fail(invalid_type(describe_json(n), "f32"));
    }
  }

  static void read(const N& n, std::string& out, unsigned flags) {
    // The kPath flag changes only the wording of the expected type.
    if (n.kind() != JsonKind::string) n.fail(invalid_type(describe_json(n), (flags & kPath) ? "path string" : "a string"));
    out = n.str();
  }

  static void read(const N& n, std::optional<std::string>& out, unsigned flags) {
    // null clears the optional. Any other kind must pass the plain string read, using the same
    // flags.
    if (n.kind() == JsonKind::null) {
      out.reset();
      return;
    }
    std::string s;
    read(n, s, flags);
    out = std::move(s);
  }

  template <ConfigEnum E>
  static void read(const N& n, std::optional<E>& out, unsigned flags) {
    if (n.kind() == JsonKind::null) {
      out.reset();
      return;
    }
    E e{};
    read(n, e, flags);
    out = e;
  }

  template <ConfigEnum E>
  static void read(const N& n, E& out, unsigned) {
    // A failed name lookup is reported at the view it is given, so a bad key inside an object
    // points at the key rather than at the value.
    auto by_name = [](const N& at, std::string_view name) {
      auto e = enum_from_name<E>(name);
      if (!e) at.fail(unknown_variant_message<E>(name));
      return *e;
    };
    // Two forms are accepted: a bare name string, or an object with exactly one member whose key
    // is the name and whose value is null. An object of any other size, or one whose member value
    // is not null, fails.
    switch (n.kind()) {
      case JsonKind::string: out = by_name(n, n.str()); return;
      case JsonKind::object: {
        if (n.size() != 1) n.fail(invalid_value("map", "map with a single key"));
        n.members([&](std::string_view key, const N& value, const N& key_at) {
          out = by_name(key_at, key);
          if (value.kind() != JsonKind::null) value.fail(invalid_type(describe_json(value), "unit"));
        });
        return;
      }
      default: n.fail(invalid_type(describe_json(n), "string or map"));
    }
  }

  template <class T>
  static void read(const N& n, std::vector<T>& out, unsigned flags) {
    // Elements are read with the same flags into a local vector; an empty array gives an empty
    // vector.
    if (n.kind() != JsonKind::array) n.fail(invalid_type(describe_json(n), "a sequence"));
    std::vector<T> items;
    items.reserve(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
      T item{};
      read(n.at(i), item, flags);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }

  static void read(const N& n, ExtensionsMap& out, unsigned) {
    // Decided at compile time: a view without read_extensions fails at run time when it meets an
    // ExtensionsMap field.
    if constexpr (requires { n.read_extensions(out); }) {
      n.read_extensions(out);
    } else {
      n.fail("extensions cannot be read here");
    }
  }

  template <IsRecord R>
  static void read(const N& n, R& out, unsigned) {
    // A record can be written as an object keyed by field names, or as an array of field values in
    // declaration order.
    if (n.kind() == JsonKind::object) return read_object(n, out);
    if (n.kind() == JsonKind::array) return read_array(n, out);
    n.fail(invalid_type(describe_json(n), record_text<R>()));
  }

  template <IsRecord R>
  static void read_object(const N& n, R& out) {
    R rec{};
    // Each field's bit in seen is set at its index, and with_field_named supplies that index, so
    // field indices must stay below 64 for the shift. For index 2 the bit is 4.
    std::uint64_t seen = 0;
    n.members([&](std::string_view key, const N& value, const N& key_at) {
      with_field_named<R>(key, [&](std::size_t index, const auto& f) {
        auto bit = std::uint64_t{1} << index;
        // A repeated key fails at the key position of its second occurrence. A JSON value cannot
        // repeat keys, but JSON text can.
        if (seen & bit) key_at.fail(duplicate_field(f.name));
        seen |= bit;
        read(value, rec.*(f.member), f.flags);
      });
    });
    // Required fields that were never met are reported at the object's end, since there is no key
    // to point at. index counts fields in for_each_field's order, which must match the indices
    // with_field_named gives for the bits to agree.
    std::size_t index = 0;
    for_each_field<R>([&](const auto& f) {
      if ((f.flags & kRequired) && !(seen & (std::uint64_t{1} << index))) n.fail_end(missing_field(f.name));
      ++index;
    });
    out = std::move(rec);
  }

  template <IsRecord R>
  static void read_array(const N& n, R& out) {
    std::size_t len = n.size();
    // The length must lie between min_array and the field count. With min_array 2 and three
    // fields, lengths 1 and 4 fail, while length 2 fills the first two fields and leaves the third
    // at its default. read_object's kRequired check is not made here.
    if (len < Record<R>::min_array) n.fail_end(invalid_length(len, record_length_text<R>()));
    if (len > field_count<R>()) n.fail_end(invalid_length(len, "fewer elements in array"));
    R rec{};
    for (std::size_t i = 0; i < len; ++i)
      with_field_at<R>(i, [&](const auto& f) { read(n.at(i), rec.*(f.member), f.flags); });
    out = std::move(rec);
  }
};

}  // namespace tandemquill::config::detail
