/*
 * Checks that each Role survives role_text and parse_role, that parse_role takes only the exact
 * lowercase text, and that stronger_role picks the role listed earlier, such as Service over
 * Admin, and prefers any role to none.
 */
#include <gtest/gtest.h>

#include "tandemquill/role.hpp"

namespace tandemquill {

TEST(Role, TextFormsAndParsing) {
  for (Role r : {Role::Service, Role::Admin, Role::Owner, Role::Editor, Role::Viewer, Role::Observer})
    EXPECT_EQ(parse_role(role_text(r)), r);
  for (std::string_view bad : {"Editor", " editor", "editor ", "", "EDITOR", "none"}) EXPECT_FALSE(parse_role(bad)) << bad;
}

TEST(Role, StrongerRolePrefersLowerPositionAndAnyRoleOverNone) {
  EXPECT_EQ(stronger_role(Role::Viewer, Role::Owner), Role::Owner);
  EXPECT_EQ(stronger_role(Role::Service, Role::Admin), Role::Service);
  EXPECT_EQ(stronger_role(std::nullopt, Role::Observer), Role::Observer);
  EXPECT_EQ(stronger_role(Role::Observer, std::nullopt), Role::Observer);
  EXPECT_EQ(stronger_role(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace tandemquill
