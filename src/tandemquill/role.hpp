// Role: document and server roles, strongest first. No role is an empty optional, which
// loses to every role.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tandemquill {

enum class Role : std::uint8_t { Service, Admin, Owner, Editor, Viewer, Observer };

// Lower-case text form, as written in JSON and SQL.
constexpr std::string_view role_text(Role r) {
  constexpr std::string_view texts[] = {"service", "admin", "owner", "editor", "viewer", "observer"};
  return texts[static_cast<int>(r)];
}

// One of the six exact lower-case forms; anything else (capitalised, padded, empty) is none.
constexpr std::optional<Role> parse_role(std::string_view s) {
  for (int i = 0; i <= static_cast<int>(Role::Observer); ++i)
    if (role_text(static_cast<Role>(i)) == s) return static_cast<Role>(i);
  return std::nullopt;
}

constexpr bool is_stronger(Role a, Role b) { return static_cast<int>(a) < static_cast<int>(b); }

constexpr std::optional<Role> stronger_role(std::optional<Role> a, std::optional<Role> b) {
  if (!b) return a;
  if (!a) return b;
  return is_stronger(*b, *a) ? b : a;
}

}  // namespace tandemquill
