/*
 * Tests each sample row's number, name and designator, the fallback to the info row outside 0-23,
 * and case-blind name lookup that leaves the output untouched when it fails. Also checks that the
 * module table has 314 distinct names and gives null outside 1-314.
 */
#include "common/log/log_level_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/log/log_module_table.h"

namespace {

struct RowCase {
  int number;
  const char* name;
  const char* designator;
};

TEST(LogLevelTableTest, RowsHaveTheirNamesAndDesignators) {
  const RowCase cases[] = {
      {0, "audit", "No"},  {1, "panic", "Cr"},  {2, "error", "Er"},   {3, "warning", "Wa"},
      {4, "notice", "No"}, {5, "info", "In"},   {6, "verbose", "In"}, {7, "trivia", "In"},
      {8, "debug", "Db"},  {9, "debug1", "Db"}, {16, "debug8", "Db"}, {23, "debug15", "Db"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LogLevelRow& row = LogLevel_Row(c.number);
    EXPECT_EQ(row.number, c.number);
    EXPECT_STREQ(row.name, c.name);
    EXPECT_STREQ(row.designator, c.designator);
    int level = -99;
    ASSERT_TRUE(LogLevel_FromName(c.name, &level));
    EXPECT_EQ(level, c.number);
  }
}

// -1 is the "none" level, yet it too gets the info row.
TEST(LogLevelTableTest, NumbersOutsideTheTableUseTheInfoRow) {
  for (int number : {-1, 24, 31, 1000}) {
    SCOPED_TRACE(number);
    const LogLevelRow& row = LogLevel_Row(number);
    EXPECT_EQ(row.number, 5);
    EXPECT_STREQ(row.designator, "In");
  }
}

// Each case starts from 77, so an unknown name can be seen to leave the value alone. "info " fails
// because only case is ignored in the match, and "debug16" fails because the table stops at
// debug15.
TEST(LogLevelTableTest, NamesAreMatchedWithoutRegardToCase) {
  const struct {
    const char* name;
    bool known;
    int level;
  } cases[] = {
      {"INFO", true, 5},   {"Verbose", true, 6},  {"nOnE", true, -1},
      {"none", true, -1},  {"DEBUG15", true, 23}, {"debug16", false, 0},
      {"trace", false, 0}, {"", false, 0},        {"info ", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int level = 77;
    EXPECT_EQ(LogLevel_FromName(c.name, &level), c.known);
    EXPECT_EQ(level, c.known ? c.level : 77) << "an unknown name must leave the value";
  }
  int level = 77;
  EXPECT_FALSE(LogLevel_FromName(nullptr, &level));
  EXPECT_EQ(level, 77);
}

// Collecting the names in a set shows all 314 differ; modules 0 and 315 lie outside the table and
// give null.
TEST(LogModuleTableTest, HasThreeHundredFourteenDistinctNames) {
  std::set<std::string> names;
  for (int module = 1; module <= kLogModuleCount; ++module) {
    const char* name = LogModule_Name(module);
    ASSERT_NE(name, nullptr) << module;
    EXPECT_GT(strlen(name), 0u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 314u);
  EXPECT_STREQ(LogModule_Name(1), "print");
  EXPECT_STREQ(LogModule_Name(314), "module314");
  EXPECT_EQ(LogModule_Name(0), nullptr);
  EXPECT_EQ(LogModule_Name(315), nullptr);
}

}  // namespace
