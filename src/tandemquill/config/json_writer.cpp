// The JSON form of the tree: one object per record, members named as the TOML keys.
#include "tandemquill/utf8.hpp"
#include <cmath>

#include <nlohmann/json.hpp>

#include "tandemquill/config/detail.hpp"
#include "tandemquill/config/fields.hpp"

namespace tandemquill::config {
namespace {

using nlohmann::json;
using namespace detail;

json write(bool v, unsigned) { return v; }

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
json write(T v, unsigned) {
  // Non-negative numbers are unsigned in the JSON form; signed ones only when negative.
  if constexpr (std::is_signed_v<T>) {
    // Only negative signed values go out as int64; everything else, including a uint64 above the
    // int64 range, goes out as uint64 and keeps its magnitude.
    if (v < 0) return static_cast<std::int64_t>(v);
  }
  return static_cast<std::uint64_t>(v);
}

json write(float v, unsigned) {
  // NaN and the infinities have no JSON number form, so they become null.
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

json write(const std::string& v, unsigned flags) {
  // Only fields carrying kPath are checked for valid UTF-8; every other string is handed to
  // nlohmann as it is.
  if ((flags & kPath) && !utf8::valid(v)) throw ConfigError("path contains invalid UTF-8 characters");
  return v;
}

template <ConfigEnum E>
json write(E v, unsigned) {
  return std::string(to_text(v));
}

template <class T>
json write(const std::optional<T>& v, unsigned flags) {
  // An empty optional becomes null here; the record writer leaves the member out entirely when the
  // field carries kOmitNone.
  if (!v) return nullptr;
  return write(*v, flags);
}

// These forward declarations let the map and vector overloads below recurse into TOML values and
// nested records.
json write(const TomlValue& v, unsigned);
template <IsRecord R>
json write(const R& rec, unsigned);

json write(const ExtensionsMap& m, unsigned) {
  json out = json::object();
  // Entries are written with kPlain, so the flags of the map field do not reach its values.
  for (const auto& [k, v] : m) out[k] = write(v, kPlain);
  return out;
}

template <class T>
json write(const std::vector<T>& v, unsigned flags) {
  json out = json::array();
  for (const auto& e : v) out.push_back(write(e, flags));
  return out;
}

template <IsRecord R>
json write(const R& rec, unsigned) {
  json out = json::object();
  for_each_field<R>([&](const auto& f) {
    const auto& value = rec.*(f.member);
    if constexpr (requires { value.has_value(); }) {
      // Only members that have has_value are tested; for those, kOmitNone drops the member instead
      // of writing null.
      if ((f.flags & kOmitNone) && !value.has_value()) return;
    }
    out[std::string(f.name)] = write(value, f.flags);
  });
  return out;
}

json write(const TomlValue& v, unsigned) {
  return std::visit(
      [](const auto& x) -> json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, double>) {
          if (!std::isfinite(x)) return nullptr;
          return x;
        } else if constexpr (std::is_same_v<X, TomlDatetime>) {
          // A datetime is wrapped in a one-key object under the same key the TOML reader uses when
          // a datetime stands where a map is expected.
          return json{{"$__toml_private_datetime", x.text}};
        } else if constexpr (std::is_same_v<X, TomlValue::Array>) {
          json out = json::array();
          for (const auto& e : x) out.push_back(write(e, kPlain));
          return out;
        } else if constexpr (std::is_same_v<X, TomlValue::Table>) {
          json out = json::object();
          for (const auto& [k, e] : x) out[k] = write(e, kPlain);
          return out;
        } else {
          // Every other alternative is handed to the json constructor as it is.
          return x;
        }
      },
      v.v);
}

}  // namespace

// The whole Config is written as an ordinary record, starting with no flags.
json Config::to_json_value() const { return write(*this, kPlain); }

}  // namespace tandemquill::config
