// Reading the tree back from its JSON form (a JSON value: members are met in key order).
#include <limits>

#include <nlohmann/json.hpp>

#include "tandemquill/config/json_reader.hpp"
#include "tandemquill/config/toml_value.hpp"

namespace tandemquill::config {
namespace {

using nlohmann::json;
using namespace detail;

// Node view over an nlohmann::json value for JsonRecordReader. It stores only the value's address,
// so the json must outlive this view and every view made from it by at or members.
class ValueNode {
 public:
  explicit ValueNode(const json& j) : j_(&j) {}

  JsonKind kind() const {
    switch (j_->type()) {
      case json::value_t::null: return JsonKind::null;
      case json::value_t::boolean: return JsonKind::boolean;
      case json::value_t::number_unsigned: return JsonKind::unsigned_int;
      case json::value_t::number_integer:
        // A non-negative integer built in code may be held as signed; it is still unsigned.
        return j_->get<std::int64_t>() >= 0 ? JsonKind::unsigned_int : JsonKind::signed_int;
      case json::value_t::number_float: return JsonKind::floating;
      case json::value_t::string: return JsonKind::string;
      case json::value_t::array: return JsonKind::array;
      case json::value_t::object: return JsonKind::object;
      default: return JsonKind::null;  // discarded and binary never occur in a tree's form
    }
  }
  bool boolean() const { return j_->get<bool>(); }
  // kind() reports unsigned_int for a signed-held value only when that value is non-negative, so
  // the cast keeps the value; for example, a signed 7 reads as 7.
  std::uint64_t u64() const {
    return j_->is_number_unsigned() ? j_->get<std::uint64_t>() : static_cast<std::uint64_t>(j_->get<std::int64_t>());
  }
  std::int64_t i64() const { return j_->get<std::int64_t>(); }
  double f64() const { return j_->get<double>(); }
  const std::string& str() const { return j_->get_ref<const std::string&>(); }
  std::size_t size() const { return j_->size(); }
  // Uses unchecked const indexing, so callers must keep i below size(). The vector reader and the
  // array-record reader both loop only up to size().
  ValueNode at(std::size_t i) const { return ValueNode((*j_)[i]); }

  template <class F>
  void members(F&& f) const {
    for (auto it = j_->begin(); it != j_->end(); ++it) {
      ValueNode v(*it);
      // The member view is passed as both the value view and the key view, because a JSON value
      // carries no text positions to tell them apart.
      f(std::string_view(it.key()), v, v);
    }
  }

  // fail and fail_end both throw the bare message, since a JSON value has no text position to add.
  [[noreturn]] void fail(std::string message) const { throw ConfigError(std::move(message)); }
  [[noreturn]] void fail_end(std::string message) const { throw ConfigError(std::move(message)); }

  // Only this view has read_extensions, so ExtensionsMap fields can be read from a JSON value but
  // not from JSON text. The map is built locally and moved into out only after every member
  // converts, so a throw leaves out untouched.
  void read_extensions(ExtensionsMap& out) const {
    if (!j_->is_object()) fail(invalid_type(describe_json(*this), "a map"));
    ExtensionsMap map;
    map.reserve(j_->size());
    for (auto it = j_->begin(); it != j_->end(); ++it) map.emplace(it.key(), to_toml(*it));
    out = std::move(map);
  }

 private:
  // Converts a JSON value to a TomlValue recursively; null has no TOML form and throws. Unsigned
  // values must fit in int64: 42 becomes 42, but 9223372036854775808 is refused. Negative integers
  // arrive as number_integer and pass through unchanged.
  static TomlValue to_toml(const json& j) {
    switch (j.type()) {
      case json::value_t::boolean: return TomlValue{j.get<bool>()};
      case json::value_t::number_integer: return TomlValue{j.get<std::int64_t>()};
      case json::value_t::number_unsigned: {
        auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          throw ConfigError("u64 value was too large");
        return TomlValue{static_cast<std::int64_t>(v)};
      }
      case json::value_t::number_float: return TomlValue{j.get<double>()};
      case json::value_t::string: return TomlValue{j.get<std::string>()};
      case json::value_t::array: {
        TomlValue::Array items;
        items.reserve(j.size());
        for (const auto& e : j) items.push_back(to_toml(e));
        return TomlValue{std::move(items)};
      }
      case json::value_t::object: {
        // An object becomes a TomlDatetime only if it has exactly one member, the datetime marker
        // key, and that member's value is a string. The text is normalized by
        // canonical_toml_datetime, and a text that does not parse is refused. Any other object,
        // including the marker with extra keys or a non-string value, becomes a plain table.
        if (j.size() == 1) {
          auto it = j.find("$__toml_private_datetime");
          if (it != j.end() && it->is_string()) {
            auto text = canonical_toml_datetime(it->get_ref<const std::string&>());
            if (!text) throw ConfigError(invalid_value(found_string(it->get_ref<const std::string&>()), "a TOML datetime"));
            return TomlValue{TomlDatetime{std::move(*text)}};
          }
        }
        TomlValue::Table t;
        for (auto it = j.begin(); it != j.end(); ++it) t.emplace(it.key(), to_toml(*it));
        return TomlValue{std::move(t)};
      }
      default: throw ConfigError(invalid_type("null", "any valid TOML value"));
    }
  }

  const json* j_;
};

using Reader = JsonRecordReader<ValueNode>;

// Starts from a value-initialized T and reads with kPlain. Any ConfigError propagates, so no
// partly read T is returned.
template <class T>
T read_value(const json& j) {
  T out{};
  Reader::read(ValueNode(j), out, kPlain);
  return out;
}

}  // namespace

// Accepts only the bare name; an unknown name throws the unknown-variant message.
template <class E>
E enum_from_json_str(std::string_view text) {
  auto e = enum_from_name<E>(text);
  if (!e) throw ConfigError(unknown_variant_message<E>(text));
  return *e;
}

// Goes through the full reader, so it accepts both a name string and a single-key object whose
// value is null.
template <class E>
E enum_from_json_value(const nlohmann::json& value) {
  return read_value<E>(value);
}

// Explicitly instantiates both enum readers for each listed enum, so other units can link to these
// templates, which are defined only here.
#define TQ_ENUM_READERS(E)                                      \
  template E enum_from_json_str<E>(std::string_view text);     \
  template E enum_from_json_value<E>(const nlohmann::json& value);
TQ_ENUM_READERS(AnonymousLevel)
TQ_ENUM_READERS(AuthenticatedLevel)
TQ_ENUM_READERS(CreatorRole)
TQ_ENUM_READERS(WhoCanInvite)
TQ_ENUM_READERS(DatabaseBackend)
TQ_ENUM_READERS(StorageBackendKind)
TQ_ENUM_READERS(EncryptionMode)
TQ_ENUM_READERS(AutoUpdatePolicy)
#undef TQ_ENUM_READERS

Config Config::from_json_value(const nlohmann::json& value) { return read_value<Config>(value); }

IceServerConfig IceServerConfig::from_json_value(const nlohmann::json& value) {
  return read_value<IceServerConfig>(value);
}

// Each list element may be written as an object or as an array of field values, as
// JsonRecordReader allows for any record.
std::vector<IceServerConfig> deserialize_ice_servers_json(const nlohmann::json& value) {
  return read_value<std::vector<IceServerConfig>>(value);
}
std::vector<SystemUserConfig> deserialize_system_users_json(const nlohmann::json& value) {
  return read_value<std::vector<SystemUserConfig>>(value);
}
std::vector<SeedSpace> deserialize_seed_spaces_json(const nlohmann::json& value) {
  return read_value<std::vector<SeedSpace>>(value);
}

}  // namespace tandemquill::config
