/*
 * Exercises the dictionary and the configuration store through their public functions: defaults
 * for absent keys, round trips of string, integer and boolean values, removal with a null value,
 * how the typed getters read arbitrary text, and that Preference_Exit empties the store.
 */
#include "base/dictionary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/config.h"

namespace {

// Turns a malloc'ed getter result into a std::string and frees it, with "<null>" standing for a
// null result so it can be compared.
std::string Take(char* s) {
  std::string out = s != nullptr ? s : "<null>";
  free(s);
  return out;
}

TEST(DictionaryTest, ValuesAndDefaults) {
  Dictionary* dict = Dictionary_Create();
  ASSERT_NE(dict, nullptr);
  EXPECT_FALSE(Dict_IsDefined(dict, "log.fileName"));
  EXPECT_EQ(Take(Dict_GetString(dict, "dflt", "log.fileName")), "dflt");
  EXPECT_EQ(Dict_GetString(dict, nullptr, "log.fileName"), nullptr);
  EXPECT_EQ(Dict_GetLong(dict, 7, "log.keepOld"), 7);

  Dict_SetString(dict, "/tmp/a.log", "log.fileName");
  // A value beyond 32 bits shows that dictionary integers are 64-bit and survive the trip through
  // text.
  Dict_SetLong(dict, -123456789012LL, "log.rotateSize");
  Dict_SetBool(dict, true, "log.append");
  EXPECT_TRUE(Dict_IsDefined(dict, "log.fileName"));
  EXPECT_EQ(Take(Dict_GetString(dict, "dflt", "log.fileName")), "/tmp/a.log");
  EXPECT_EQ(Dict_GetLong(dict, 0, "log.rotateSize"), -123456789012LL);
  EXPECT_TRUE(Dict_GetBool(dict, false, "log.append"));

  // Overwrite, then remove with a null value.
  Dict_SetString(dict, "/tmp/b.log", "log.fileName");
  EXPECT_EQ(Take(Dict_GetString(dict, nullptr, "log.fileName")), "/tmp/b.log");
  Dict_SetString(dict, nullptr, "log.fileName");
  EXPECT_FALSE(Dict_IsDefined(dict, "log.fileName"));
  Dictionary_Free(dict);
  // Freeing null is accepted.
  Dictionary_Free(nullptr);
}

TEST(DictionaryTest, TextParsedByTypedGetters) {
  struct Row {
    const char* text;
    bool bool_default;
    bool expected_bool;
    int64_t expected_long;  // with default -1
  };
  // The two "yes" rows differ only in the default, which comes back unchanged; "" fails both
  // parses, so both getters give their defaults.
  const Row rows[] = {
      {"TRUE", false, true, -1},  {"false", true, false, -1}, {"1", false, true, 1},
      {"0", true, false, 0},      {"42", false, true, 42},    {"yes", true, true, -1},
      {"yes", false, false, -1},  {"12abc", false, false, -1}, {"", true, true, -1},
  };
  Dictionary* dict = Dictionary_Create();
  for (const Row& row : rows) {
    Dict_SetString(dict, row.text, "k");
    EXPECT_EQ(Dict_GetBool(dict, row.bool_default, "k"), row.expected_bool) << row.text;
    EXPECT_EQ(Dict_GetLong(dict, -1, "k"), row.expected_long) << row.text;
  }
  Dictionary_Free(dict);
}

TEST(ConfigTest, StoreLookupsParseAndExitEmpties) {
  ASSERT_TRUE(Preference_Init());
  EXPECT_TRUE(Config_NotSet("%s", "log.filter.minLogLevel"));
  EXPECT_EQ(Take(Config_GetString("dflt", "%s", "log.filter.minLogLevel")), "dflt");
  EXPECT_EQ(Config_GetString(nullptr, "%s", "log.filter.minLogLevel"), nullptr);

  Config_Set("log.filter.minLogLevel", "verbose");
  Config_Set("log.throttleBPS", "2000");
  Config_Set("log.bad", "20x");
  // Eleven digits fit in long long but not int32_t, so Config_GetLong gives the default instead of
  // truncating.
  Config_Set("log.huge", "99999999999");
  Config_Set("log.stderr", "FALSE");
  Config_Set("log.sync", "1");
  EXPECT_FALSE(Config_NotSet("%s", "log.filter.minLogLevel"));
  EXPECT_EQ(Take(Config_GetString(nullptr, "%s", "log.filter.minLogLevel")), "verbose");
  EXPECT_EQ(Config_GetLong(5, "%s", "log.throttleBPS"), 2000);
  EXPECT_EQ(Config_GetLong(5, "%s", "log.bad"), 5);
  EXPECT_EQ(Config_GetLong(5, "%s", "log.huge"), 5) << "out of int32 range";
  EXPECT_FALSE(Config_GetBool(true, "%s", "log.stderr"));
  EXPECT_TRUE(Config_GetBool(false, "%s", "log.sync"));
  EXPECT_TRUE(Config_GetBool(true, "%s", "log.filter.minLogLevel")) << "not a boolean";

  Config_Set("log.sync", nullptr);
  EXPECT_TRUE(Config_NotSet("%s", "log.sync"));
  // After this the keys set above are gone, so the store is empty for any later test in the
  // process.
  Preference_Exit();
  EXPECT_TRUE(Config_NotSet("%s", "log.throttleBPS"));
}

}  // namespace
