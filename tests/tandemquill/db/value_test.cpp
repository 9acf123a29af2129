/*
 * Tests the database value layer: a Value keeps its column type even when NULL, a Row decodes
 * cells by name or index into requested C++ types, and DbError classifies backend codes and
 * formats its message by kind. Every decoding failure must surface as a DbError with decode cause
 * and database kind.
 */
#include <gtest/gtest.h>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {
namespace {

// Wraps the column names in a shared const vector, as Row expects; names and values pair up by
// position.
Row make_row(std::vector<std::string> cols, std::vector<Value> vals) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(cols)), std::move(vals));
}

TEST(DbValue, ParametersKeepTheirDeclaredTypeEvenWhenNull) {
  EXPECT_EQ(Value(std::optional<std::string>{}).type(), Type::text);
  EXPECT_EQ(Value(std::optional<std::int64_t>{}).type(), Type::integer);
  EXPECT_EQ(Value(std::optional<bool>{}).type(), Type::boolean);
  EXPECT_EQ(Value(std::optional<Bytes>{}).type(), Type::blob);
  EXPECT_TRUE(Value(std::optional<Bytes>{}).is_null());
  EXPECT_EQ(Value("x").type(), Type::text);
  EXPECT_EQ(Value(true).type(), Type::boolean);
  EXPECT_EQ(Value(7u).type(), Type::integer);
  EXPECT_EQ(Value(Bytes{}).type(), Type::blob);
  EXPECT_FALSE(Value(Bytes{}).is_null());
  // Two to the 63rd is one past the largest signed 64-bit value, so this unsigned value cannot
  // become an integer Value and must be refused.
  EXPECT_THROW(Value(std::uint64_t{1} << 63), DbError);
}

TEST(DbRow, DecodesByNameAndRefusesMissingNullOrMistypedColumns) {
  Row r = make_row({"id", "flag", "name", "gone", "data"},
                   {Value(5), Value(2), Value("ann"), Value::null(Type::text), Value(Bytes{1, 2})});
  EXPECT_EQ(r.get<std::int64_t>("id"), 5);
  // The same cell also decodes into a 32-bit type because 5 fits; the 2^40 row below shows values
  // that do not fit are refused.
  EXPECT_EQ(r.get<std::int32_t>("id"), 5);
  EXPECT_TRUE(r.get<bool>("flag"));  // any non-zero integer is true
  EXPECT_EQ(r.get<std::string>("name"), "ann");
  EXPECT_EQ(r.get<std::optional<std::string>>("gone"), std::nullopt);
  EXPECT_EQ(r.get<Bytes>("data"), (Bytes{1, 2}));
  EXPECT_EQ(r.get<std::string>(2), "ann");
  // Each callable must throw, and every throw must be a DbError with decode cause and database
  // kind; one that returns normally is reported as a failure.
  for (auto f : std::vector<std::function<void()>>{
           [&] { r.get<std::string>("gone"); },      // NULL in a non-optional field
           [&] { r.get<std::string>("id"); },        // another type
           [&] { r.get<std::int64_t>("missing"); },  // no such column
           [&] { r.get<std::uint32_t>("gone"); }}) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
      EXPECT_EQ(e.cause(), DbError::Cause::decode);
      EXPECT_EQ(e.kind(), DbError::Kind::database);
    }
  }
  Row big = make_row({"n"}, {Value(std::int64_t{1} << 40)});
  EXPECT_THROW(big.get<std::int32_t>("n"), DbError);
}

TEST(DbError, TellsUniqueViolationsApartOnBothBackends) {
  using C = DbError::Cause;
  // Two numeric codes and one string code count as unique violations, and the string code is
  // checked when the numeric code is 0; the other numeric code is a foreign-key violation only.
  EXPECT_TRUE(DbError(DbError::Kind::database, C::statement, "x", 2067).is_unique_violation());
  EXPECT_TRUE(DbError(DbError::Kind::database, C::statement, "x", 1555).is_unique_violation());
  EXPECT_FALSE(DbError(DbError::Kind::database, C::statement, "x", 787).is_unique_violation());
  EXPECT_TRUE(DbError(DbError::Kind::database, C::statement, "x", 787).is_foreign_key_violation());
  EXPECT_TRUE(DbError(DbError::Kind::database, C::statement, "x", 0, "23505").is_unique_violation());
  EXPECT_FALSE(DbError(DbError::Kind::database, C::statement, "x", 0, "23503").is_unique_violation());
  EXPECT_STREQ(DbError(DbError::Kind::migrate, C::statement, "boom").what(), "migration error: boom");
}

}  // namespace
}  // namespace tandemquill::db
