/*
 * Turns toml++ nodes into the wording that error messages use and into the tree's own TomlValue,
 * and checks whether a bare piece of text is a TOML datetime. Date, time and date-time nodes are
 * carried only as the text toml++ prints for them. That text comes from toml_datetime_text, which
 * describe_toml, toml_to_value and canonical_toml_datetime all share. toml_to_value recurses
 * through arrays and tables, so a whole parsed document converts in one call.
 */
#include "tandemquill/config/toml_value.hpp"

#include <sstream>

#include "tandemquill/config/detail.hpp"

namespace tandemquill::config::detail {

// Tries each datetime kind in turn and writes the first match with toml++'s stream output; any
// other node type leaves the stream empty and yields "".
std::string toml_datetime_text(const toml::node& n) {
  std::ostringstream out;
  if (auto d = n.as_date()) out << d->get();
  else if (auto t = n.as_time()) out << t->get();
  else if (auto dt = n.as_date_time()) out << dt->get();
  return out.str();
}

std::string describe_toml(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return found_string(n.as_string()->get());
    case toml::node_type::integer: return found_integer(n.as_integer()->get());
    case toml::node_type::floating_point: return found_float(n.as_floating_point()->get());
    case toml::node_type::boolean: return found_boolean(n.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime `" + toml_datetime_text(n) + "`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    // Node types outside the cases above are described as "nothing".
    default: return "nothing";
  }
}

TomlValue toml_to_value(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return TomlValue{std::string(n.as_string()->get())};
    case toml::node_type::integer: return TomlValue{n.as_integer()->get()};
    case toml::node_type::floating_point: return TomlValue{n.as_floating_point()->get()};
    case toml::node_type::boolean: return TomlValue{n.as_boolean()->get()};
    case toml::node_type::date:
    case toml::node_type::time:
    // Datetimes keep only their text, wrapped in TomlDatetime, not their separate fields.
    case toml::node_type::date_time: return TomlValue{TomlDatetime{toml_datetime_text(n)}};
    case toml::node_type::array: {
      TomlValue::Array items;
      const auto& a = *n.as_array();
      items.reserve(a.size());
      for (const auto& e : a) items.push_back(toml_to_value(e));
      // Elements are converted in array order, so indexes match the source array.
      return TomlValue{std::move(items)};
    }
    case toml::node_type::table: {
      TomlValue::Table t;
      // Table keys follow toml++'s iteration order; each value is converted recursively.
      for (const auto& [k, v] : *n.as_table()) t.emplace(std::string(k.str()), toml_to_value(v));
      return TomlValue{std::move(t)};
    }
    // A node of any other type becomes an empty string rather than an error.
    default: return TomlValue{std::string()};
  }
}

std::optional<std::string> canonical_toml_datetime(std::string_view text) {
  // A datetime is never quoted and holds no newline, so it cannot smuggle other keys in.
  if (text.empty() || text.find_first_of("\"'\n\r#=[]{}") != std::string_view::npos) return std::nullopt;
  // Making the text the value of a one-key document lets toml++ decide its type: "1979-05-27"
  // parses as a date and comes back as toml++ prints it, while "42" parses as an integer and is
  // refused by the type check below.
  std::string doc = "v = ";
  doc += text;
  toml::parse_result parsed;
  try {
    parsed = toml::parse(doc);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::node* v = parsed.get("v");
  if (!v || !(v->is_date() || v->is_time() || v->is_date_time())) return std::nullopt;
  return toml_datetime_text(*v);
}

}  // namespace tandemquill::config::detail
