// Reading the typed tree from a parsed TOML document by the record rules: keys in text order,
// undeclared keys skipped, records also as arrays, enumerations as a name or a one-entry table.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tandemquill/config/detail.hpp"
#include "tandemquill/config/fields.hpp"
#include "tandemquill/config/toml_value.hpp"

namespace tandemquill::config {
namespace {

using namespace detail;

// This is the key json_writer emits for a datetime, so an ExtensionsMap read from a datetime
// writes back in that wrapped form.
constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

// The dotted path of the value being read and the nearest known position, for messages.
class Reader {
 public:
  [[noreturn]] void fail(const toml::node& at, std::string_view message) const {
    auto pos = at.source().begin;
    std::size_t line = pos.line, column = pos.column;
    if (line == 0) line = last_line_, column = last_column_;
    throw ConfigError(toml_error_text(line, column, path_, message));
  }

  // Scope guard for a path step. The constructor appends a path segment and moves the remembered
  // position to the node, and the destructor restores both. A message built inside fail therefore
  // carries the full path, while normal returns leave the Reader as it was.
  struct Step {
    Reader& r;
    std::size_t saved_len, saved_line, saved_column;
    Step(Reader& reader, const toml::node& node, std::string_view segment, bool index) : r(reader) {
      saved_len = r.path_.size();
      saved_line = r.last_line_;
      saved_column = r.last_column_;
      // Array positions are added as [i] with no dot, giving paths like a.b[2]; names are joined
      // with a dot, except at the root.
      if (index) {
        r.path_ += '[';
        r.path_ += segment;
        r.path_ += ']';
      } else {
        if (!r.path_.empty()) r.path_ += '.';
        r.path_ += segment;
      }
      auto pos = node.source().begin;
      // Only a node that has a position moves the remembered place; an unpositioned node inherits
      // its parent's.
      if (pos.line != 0) r.last_line_ = pos.line, r.last_column_ = pos.column;
    }
    ~Step() {
      r.path_.resize(saved_len);
      r.last_line_ = saved_line;
      r.last_column_ = saved_column;
    }
  };

  // ---- scalars ----
  void read(const toml::node& n, bool& out, unsigned) {
    // Only a TOML boolean is accepted; 1 or "true" are type errors.
    if (auto v = n.as_boolean()) out = v->get();
    else fail(n, invalid_type(describe_toml(n), "a boolean"));
  }

  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  void read(const toml::node& n, T& out, unsigned) {
    auto v = n.as_integer();
    if (!v) fail(n, invalid_type(describe_toml(n), integer_kind<T>()));
    std::int64_t x = v->get();
    if constexpr (std::is_unsigned_v<T>) {
      // For an unsigned target, the int64 from TOML must be non-negative and fit T: for a uint8
      // field, both 300 and -1 are refused as invalid values.
      if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max())
        fail(n, invalid_value(found_integer(x), integer_kind<T>()));
    }
    out = static_cast<T>(x);
  }

  void read(const toml::node& n, float& out, unsigned) {
    // An integer is accepted where a float is expected, so 3 reads as 3.0f.
    if (auto f = n.as_floating_point()) out = static_cast<float>(f->get());
    else if (auto i = n.as_integer()) out = static_cast<float>(i->get());
    else fail(n, invalid_type(describe_toml(n), "f32"));
  }

  void read(const toml::node& n, std::string& out, unsigned flags) {
    if (auto s = n.as_string()) out = s->get();
    else fail(n, invalid_type(describe_toml(n), (flags & kPath) ? "path string" : "a string"));
  }

  template <class T>
  void read(const toml::node& n, std::optional<T>& out, unsigned flags) {
    // A key that is present always yields a filled optional; an absent key leaves the record's
    // default, because no read runs for it.
    T inner{};
    read(n, inner, flags);
    out = std::move(inner);
  }

  template <ConfigEnum E>
  void read(const toml::node& n, E& out, unsigned) {
    // Two spellings are accepted: a bare name "x", or a one-entry table x = {} or x = [] whose
    // value must be empty.
    auto by_name = [&](std::string_view name) {
      auto e = enum_from_name<E>(name);
      if (!e) fail(n, unknown_variant_message<E>(name));
      out = *e;
    };
    if (auto s = n.as_string()) return by_name(s->get());
    if (auto t = n.as_table()) {
      if (t->empty()) fail(n, "wanted exactly 1 element, found 0 elements");
      if (t->size() > 1) fail(n, "wanted exactly 1 element, more than 1 element");
      auto only = t->begin();  // the iterator owns the pair it hands out
      const toml::node& value = only->second;
      by_name(only->first.str());
      bool empty = (value.is_table() && value.as_table()->empty()) || (value.is_array() && value.as_array()->empty());
      if (!empty) fail(value, invalid_type(describe_toml(value), "an empty table or an empty array"));
      return;
    }
    fail(n, invalid_type(describe_toml(n), "string or table"));
  }

  template <class T>
  void read(const toml::node& n, std::vector<T>& out, unsigned flags) {
    auto a = n.as_array();
    if (!a) fail(n, invalid_type(describe_toml(n), "a sequence"));
    // Items are read into a local vector and moved in only when every item succeeds, so a failure
    // leaves out unchanged.
    std::vector<T> items;
    items.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      const toml::node& e = *a->get(i);
      // Each element gets its own [i] path segment and position for messages.
      Step step(*this, e, std::to_string(i), true);
      T item{};
      read(e, item, flags);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }

  void read(const toml::node& n, ExtensionsMap& out, unsigned) {
    ExtensionsMap map;
    if (auto t = n.as_table()) {
      map.reserve(t->size());
      // Each entry is kept as a generic TomlValue under its key; plan_extensions later sorts the
      // keys, so the map's order does not matter.
      for (const auto& [key, value] : *t) map.emplace(std::string(key.str()), toml_to_value(value));
    } else if (n.is_date() || n.is_time() || n.is_date_time()) {
      // A datetime where a map is expected becomes a one-entry map under kDatetimeKey that holds
      // the datetime's text.
      map.emplace(std::string(kDatetimeKey), TomlValue{toml_datetime_text(n)});
    } else {
      fail(n, invalid_type(describe_toml(n), "a map"));
    }
    out = std::move(map);
  }

  // ---- records ----
  template <IsRecord R>
  void read(const toml::node& n, R& out, unsigned) {
    // Three shapes are accepted: a table read by key, an array read by field position, or a
    // datetime.
    if (auto t = n.as_table()) return read_table(n, *t, out);
    if (auto a = n.as_array()) return read_array(n, *a, out);
    if (n.is_date() || n.is_time() || n.is_date_time()) {
      // A datetime stands for a table whose only key no record declares.
      R rec{};
      // With nothing seen, a record that has any required field fails here with "missing field"; a
      // record without required fields gets all its defaults.
      check_required(n, rec, 0);
      out = std::move(rec);
      return;
    }
    fail(n, invalid_type(describe_toml(n), record_text<R>()));
  }

  template <IsRecord R>
  void read_table(const toml::node& n, const toml::table& t, R& out) {
    // The table keeps its keys sorted; read them in the order of the text instead.
    struct Entry {
      std::string_view key;
      const toml::node* node;
      toml::source_position pos;
    };
    std::vector<Entry> entries;
    entries.reserve(t.size());
    // Each entry takes its value's source position, so sorting by line and then column restores
    // the written order; stable_sort keeps ties in the table's own order.
    for (const auto& [key, value] : t) entries.push_back({key.str(), &value, value.source().begin});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.pos.line != b.pos.line ? a.pos.line < b.pos.line : a.pos.column < b.pos.column;
    });

    R rec{};
    std::uint64_t seen = 0;
    for (const auto& e : entries) {
      // Keys that name no field never reach the callback, which is how undeclared keys are
      // skipped.
      with_field_named<R>(e.key, [&](std::size_t index, const auto& f) {
        Step step(*this, *e.node, f.name, false);
        read(*e.node, rec.*(f.member), f.flags);
        // One bit per field index records which fields appeared, so check_required can test them
        // once all keys are read.
        seen |= std::uint64_t{1} << index;
      });
    }
    check_required(n, rec, seen);
    out = std::move(rec);
  }

  template <IsRecord R>
  void read_array(const toml::node& n, const toml::array& a, R& out) {
    // Too few elements fail before any field is read, and elements past the field count are
    // ignored by the loop bound.
    if (a.size() < Record<R>::min_array) fail(n, invalid_length(a.size(), record_length_text<R>()));
    R rec{};
    for (std::size_t i = 0; i < a.size() && i < field_count<R>(); ++i) {
      with_field_at<R>(i, [&](const auto& f) {
        const toml::node& e = *a.get(i);
        Step step(*this, e, f.name, false);
        read(e, rec.*(f.member), f.flags);
      });
    }
    out = std::move(rec);
  }

  template <IsRecord R>
  void check_required(const toml::node& n, const R&, std::uint64_t seen) {
    std::size_t index = 0;
    for_each_field<R>([&](const auto& f) {
      // index advances in declaration order, so it matches the bit positions that read_table set
      // in seen.
      if ((f.flags & kRequired) && !(seen & (std::uint64_t{1} << index))) fail(n, missing_field(f.name));
      ++index;
    });
  }

 private:
  std::string path_;
  std::size_t last_line_ = 1, last_column_ = 1;
};

// Non-finite floats are refused anywhere in the file, declared key or not.
void refuse_non_finite(const toml::node& n, std::string& path) {
  // The walk recurses through every table and array, extending path in place and trimming it back
  // after each child, so the error names the full key, as in a.b[0].
  if (auto f = n.as_floating_point()) {
    if (!std::isfinite(f->get())) {
      auto pos = n.source().begin;
      throw ConfigError(toml_error_text(pos.line, pos.column, path,
                                        invalid_value(found_float(f->get()), "a finite number")));
    }
  } else if (auto t = n.as_table()) {
    for (const auto& [key, value] : *t) {
      auto len = path.size();
      if (!path.empty()) path += '.';
      path += key.str();
      refuse_non_finite(value, path);
      path.resize(len);
    }
  } else if (auto a = n.as_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto len = path.size();
      path += '[' + std::to_string(i) + ']';
      refuse_non_finite(*a->get(i), path);
      path.resize(len);
    }
  }
}

// toml++ words a repeated key as a redefinition; say plainly that a key is given twice.
std::string parse_error_condition(const toml::parse_error& e) {
  std::string_view d = e.description();
  constexpr std::string_view marker = "cannot redefine existing ";
  if (auto at = d.find(marker); at != std::string_view::npos) {
    // The key is the text between the first pair of single quotes after the marker; without a
    // closing quote, the description falls through to the checks below.
    auto open = d.find('\'', at);
    auto close = open == std::string_view::npos ? open : d.find('\'', open + 1);
    if (close != std::string_view::npos) {
      auto key = d.substr(open + 1, close - open - 1);
      return fmt::format("duplicate key `{}`", key);
    }
  }
  constexpr std::string_view prefix = "Error while parsing ";
  if (d.starts_with(prefix)) {
    // "Error while parsing key-value pair: expected ..." reads better without the preamble.
    if (auto colon = d.find(": "); colon != std::string_view::npos) return std::string(d.substr(colon + 2));
  }
  return std::string(d);
}

}  // namespace

namespace detail {

std::string toml_error_text(std::size_t line, std::size_t column, std::string_view path, std::string_view message) {
  if (line == 0) line = 1, column = 1;
  if (path.empty()) return fmt::format("TOML parse error at line {}, column {}: {}", line, column, message);
  return fmt::format("TOML parse error at line {}, column {}, key `{}`: {}", line, column, path, message);
}

}  // namespace detail

toml::table parse_toml_text(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    auto pos = e.source().begin;
    // Parse errors carry no key path, so the short form without a key is used.
    throw ConfigError(toml_error_text(pos.line, pos.column, {}, parse_error_condition(e)));
  }
  std::string path;
  // The whole document is checked, declared keys or not, before any typed reading.
  refuse_non_finite(root, path);
  return root;
}

Config read_config_toml(const toml::table& root) {
  Reader reader;
  Config cfg;
  // Config is read like any other record; the root table takes the table branch with an empty
  // path.
  reader.read(root, cfg, kPlain);
  return cfg;
}

Config parse_config_toml(std::string_view text) { return read_config_toml(parse_toml_text(text)); }

}  // namespace tandemquill::config
