/*
 * Tests LogConfigLookup against the configuration store and dictionaries: the order in which
 * sources override each other, the rule that a store value equal to the default counts as unset,
 * restriction to one source, level names, and the kind suffix for outputs other than "file". Each
 * test writes store keys through Config_Set and builds a new lookup over them.
 */
#include "common/log/log_config_lookup.h"

#include <gtest/gtest.h>

#include "base/config.h"
#include "testing/log_test_env.h"

namespace {

using Sources = LogConfigLookup::Sources;

// Each test gets its own LogTestEnv and dictionary. The table-driven tests build a new dictionary
// for each case instead of reusing dict_.
class LogConfigLookupTest : public ::testing::Test {
 protected:
  LogTestEnv env_;
  LogDictionary dict_;
};

TEST_F(LogConfigLookupTest, LaterSourcesWin) {
  // Which sources hold "log.keepOld" and the value that results (default 3).
  const struct {
    const char* where;
    const char* dict;      // null: no entry
    const char* store;     // "log.keepOld" in the store
    const char* prefixed;  // "krtplugin.log.keepOld" in the store
    int32_t expected;
  } cases[] = {
      {"nothing set", nullptr, nullptr, nullptr, 3},
      {"dictionary only", "7", nullptr, nullptr, 7},
      {"store beats dictionary", "7", "8", nullptr, 8},
      {"prefixed store beats store", "7", "8", "9", 9},
      {"prefixed store alone", nullptr, nullptr, "9", 9},
      {"store equal to the default counts as not set", "7", "3", nullptr, 7},
      {"prefixed equal to the default counts as not set", "7", "8", "3", 8},
  };
  // Both store keys are written in every case, and a null value clears the key, so nothing set by
  // one case leaks into the next. The dictionary is rebuilt for each case for the same reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    LogDictionary dict;
    if (c.dict != nullptr) {
      dict.Set("log.keepOld", c.dict);
    }
    Config_Set("log.keepOld", c.store);
    Config_Set("krtplugin.log.keepOld", c.prefixed);
    // Prefix "krtplugin" and kind "file" make the store keys "log.keepOld" and
    // "krtplugin.log.keepOld".
    LogConfigLookup lookup("krtplugin", dict.get(), Log_CfgInterface(), "file");
    EXPECT_EQ(lookup.Int32("log.keepOld", 3), c.expected);
  }
}

TEST_F(LogConfigLookupTest, SourcesCanBeRestricted) {
  dict_.Set("log.suffix", "from-dict");
  Config_Set("log.suffix", "from-store");
  Config_Set("log.stderrLevel", "error");
  dict_.Set("log.stderrLevel", "verbose");
  LogConfigLookup lookup("client", dict_.get(), Log_CfgInterface(), "file");

  // kDictionaryOnly ignores the store, so the dictionary's value comes back; with all sources the
  // store's value wins.
  MallocedString suffix = lookup.String("log.suffix", nullptr, Sources::kDictionaryOnly);
  ASSERT_NE(suffix, nullptr);
  EXPECT_STREQ(suffix.get(), "from-dict");
  EXPECT_STREQ(lookup.String("log.suffix", nullptr).get(), "from-store");

  // The store's "error" gives level 2 both alone and over the dictionary's "verbose". Once the
  // store key is cleared, a store-only lookup falls back to the default -1.
  EXPECT_EQ(lookup.Level("log.stderrLevel", -1, Sources::kStoreOnly), 2);
  EXPECT_EQ(lookup.Level("log.stderrLevel", -1), 2);
  Config_Set("log.stderrLevel", nullptr);
  EXPECT_EQ(lookup.Level("log.stderrLevel", -1, Sources::kStoreOnly), -1);
}

// With no app prefix, only the plain key is consulted. "loud" is not a level name, so it leaves
// the default 5 in the dictionary case and the dictionary's 6 in the store case. "Debug3" shows
// the case-blind match giving 11.
TEST_F(LogConfigLookupTest, LevelsAreNamesAndUnknownNamesKeepTheEarlierValue) {
  const struct {
    const char* dict;
    const char* store;
    int expected;
  } cases[] = {
      {"verbose", nullptr, 6}, {"NONE", nullptr, -1},  {"loud", nullptr, 5},
      {"verbose", "error", 2}, {"verbose", "loud", 6}, {nullptr, "Debug3", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dict ? c.dict : "-") + "/" + (c.store ? c.store : "-"));
    LogDictionary dict;
    if (c.dict != nullptr) {
      dict.Set("log.fileLevel", c.dict);
    }
    Config_Set("log.fileLevel", c.store);
    LogConfigLookup lookup(nullptr, dict.get(), Log_CfgInterface(), "file");
    EXPECT_EQ(lookup.Level("log.fileLevel", 5), c.expected);
  }
}

// The "syslog" lookup reads only suffixed keys, so it sees false for append and true for useOpID,
// where the file lookup sees true and the default false. A lookup with no interface reads only the
// dictionary.
TEST_F(LogConfigLookupTest, BoolsAndTheKindSuffixOfOtherOutputs) {
  Config_Set("log.append", "true");
  Config_Set("log.append.syslog", "false");
  Config_Set("log.useOpID.syslog", "true");
  LogConfigLookup file_lookup(nullptr, nullptr, Log_CfgInterface(), "file");
  LogConfigLookup other_lookup(nullptr, nullptr, Log_CfgInterface(), "syslog");
  EXPECT_TRUE(file_lookup.Bool("log.append", false));
  EXPECT_FALSE(other_lookup.Bool("log.append", false));
  EXPECT_FALSE(file_lookup.Bool("log.useOpID", false));
  EXPECT_TRUE(other_lookup.Bool("log.useOpID", false));
  dict_.SetBool("log.syncAfterWrite", true);
  LogConfigLookup dict_lookup(nullptr, dict_.get(), nullptr, "file");
  EXPECT_TRUE(dict_lookup.Bool("log.syncAfterWrite", false));
  EXPECT_FALSE(dict_lookup.Bool("log.append", false)) << "no interface: the store is not read";
}

}  // namespace
