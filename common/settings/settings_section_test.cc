/*
 * Checks the parsing helpers with tables of rows, then checks SettingsSection against real files
 * written into a TempDir. The file tests cover the first-occurrence rule, skipped files, number
 * and on/off reading, damaged input, the line-length limit and rereading at construction. Each row
 * carries a label streamed into its assertions, so a failure names the row. String literals with
 * the s suffix keep embedded NUL bytes that a plain C string would end at.
 */
#include "common/settings/settings_section.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

using namespace std::string_literals;

using test_support::TempDir;

TEST(TrimSettingsTextTest, RemovesOneRunAtEachEnd) {
  // `where` labels the row in failure output; `in` and `out` are std::string so that rows with NUL
  // bytes keep their full length.
  struct Row {
    const char* where;
    std::string in;
    std::string out;
  } rows[] = {
      {"nothing to trim", "abc", "abc"},
      {"blanks", "  abc \t", "abc"},
      {"every white space kind", " \t\n\v\f\rabc\r\f\v\n\t ", "abc"},
      {"quotes", "\"abc\"", "abc"},
      {"mixed run of quotes and blanks", " '\" abc \"' ", "abc"},
      {"inner quotes and blanks stay", "'a \"b\" c'", "a \"b\" c"},
      {"only trimmed characters", " '\"\r ", ""},
      {"empty", "", ""},
      {"NUL is not white space", "\0abc\0"s, "\0abc\0"s},
      {"non-ASCII space is kept", "\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TrimSettingsText(row.in), row.out) << row.where;
  }
}

// The trim must behave like replacing the ECMAScript patterns ^[\s"']+ and [\s"']+$ by
// nothing; compare the two over every short string of a small alphabet.
TEST(TrimSettingsTextTest, MatchesTheRegexForm) {
  // These two patterns are the reference that TrimSettingsText must match: a leading run and a
  // trailing run of white space or quotes.
  const std::regex leading("^[\\s\"']+");
  const std::regex trailing("[\\s\"']+$");
  // There are twelve characters: the six white-space kinds, both quotes, three characters that are
  // never trimmed, and NUL. The strings of length 0 to 4 number 1 + 12 + 144 + 1728 + 20736 =
  // 22621.
  const std::string alphabet = " \t\r\n\v\f\"'a.=\0"s;
  std::vector<std::string> inputs = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& prefix : inputs) {
      // inputs holds every shorter length too, so only strings one shorter than `length` are
      // extended; each string is then built exactly once.
      if (prefix.size() + 1 != static_cast<size_t>(length)) {
        continue;
      }
      for (char c : alphabet) {
        longer.push_back(prefix + c);
      }
    }
    // Appending after the inner loops keeps the range-for over inputs valid; inserting while
    // iterating could reallocate the vector under it.
    inputs.insert(inputs.end(), longer.begin(), longer.end());
  }
  for (const std::string& in : inputs) {
    const std::string by_regex =
        std::regex_replace(std::regex_replace(in, leading, ""), trailing, "");
    // ASSERT stops at the first mismatch, so a broken trim yields one failure instead of
    // thousands. PrintToString shows control bytes escaped.
    ASSERT_EQ(std::string(TrimSettingsText(in)), by_regex) << testing::PrintToString(in);
  }
}

// The rows pin the parse rules: the section ends at the last dot of the trimmed key, a blank
// before that dot stays in the section, and "#" starts no comment. A value or name that trims to
// nothing rejects the line.
TEST(ParseSettingsLineTest, SplitsSectionNameAndValue) {
  struct Row {
    const char* where;
    std::string line;
    bool used;
    std::string section, name, value;
  } rows[] = {
      {"plain", "printRedirection.enabled=false", true, "printRedirection", "enabled", "false"},
      {"blanks around =", "printRedirection.enabled = false", true, "printRedirection", "enabled",
       "false"},
      {"quoted key and value with outer blanks", "  'printRedirection.enabled' = 'false'  ", true,
       "printRedirection", "enabled", "false"},
      {"double quotes", "\"printRedirection.logLevel\"=\"verbose\"", true, "printRedirection",
       "logLevel", "verbose"},
      {"CR before the line end", "printRedirection.Port=10004\r", true, "printRedirection", "Port",
       "10004"},
      {"quotes inside the value stay", "a.b = say \"hi\" 'x' y", true, "a", "b",
       "say \"hi\" 'x' y"},
      {"a quote at the end goes with the run", "a.b = 'x' \"", true, "a", "b", "x"},
      {"section is before the last dot", "print.client.logLevel=info", true, "print.client",
       "logLevel", "info"},
      {"value holds = signs", "a.b=x=y", true, "a", "b", "x=y"},
      {"blanks around the name", "a. b =1", true, "a", "b", "1"},
      {"blank before the dot stays in the section", "a .b=1", true, "a ", "b", "1"},
      {"hash line is not a comment", "# printRedirection.enabled=false", true, "# printRedirection",
       "enabled", "false"},
      {"empty section", ".b=1", true, "", "b", "1"},
      {"dot only in the value", "enabled=a.b", false, "", "", ""},
      {"no =", "printRedirection.enabled", false, "", "", ""},
      {"empty value", "printRedirection.enabled=", false, "", "", ""},
      {"value of quotes only", "printRedirection.enabled=''", false, "", "", ""},
      {"empty name", "printRedirection.=1", false, "", "", ""},
      {"name of blanks", "printRedirection.  =1", false, "", "", ""},
      {"empty line", "", false, "", "", ""},
      {"CR only", "\r", false, "", "", ""},
      {"NUL bytes kept in the value", "a.b=x\0y"s, true, "a", "b", "x\0y"s},
  };
  for (const Row& row : rows) {
    const std::optional<SettingsLine> parsed = ParseSettingsLine(row.line);
    // A row whose presence is wrong stops the test before its fields are compared.
    ASSERT_EQ(parsed.has_value(), row.used) << row.where;
    if (parsed) {
      EXPECT_EQ(parsed->section, row.section) << row.where;
      EXPECT_EQ(parsed->name, row.name) << row.where;
      EXPECT_EQ(parsed->value, row.value) << row.where;
    }
  }
}

TEST(SettingsSectionNameEqualsTest, IgnoresAsciiCaseOnly) {
  // Only ASCII letters fold: a trailing blank, an embedded NUL or a non-ASCII case pair makes the
  // names differ.
  EXPECT_TRUE(SettingsSectionNameEquals("PrintRedirection", "printredirection"));
  EXPECT_TRUE(SettingsSectionNameEquals("print-client", "PRINT-CLIENT"));
  EXPECT_FALSE(SettingsSectionNameEquals("printRedirection ", "printRedirection"));
  EXPECT_FALSE(SettingsSectionNameEquals("a\0b"s, "a"));
  EXPECT_FALSE(SettingsSectionNameEquals("\xc3\xa9", "\xc3\x89"));  // é / É: bytes differ
}

// Three spellings of the section match "printRedirection", but "other" does not, so Port stays
// absent. Names are exact, so "CIMode" and "cimode" are two keys and "ChangeJobOwner" is none.
TEST(SettingsSectionTest, SectionCaseAndNameCase) {
  TempDir dir;
  const std::string file = dir.Write("config",
                                     "PrintRedirection.changeJobOwner=TRUE\n"
                                     "printRedirection.CIMode=true\n"
                                     "PRINTREDIRECTION.cimode=false\n"
                                     "other.Port=1\n");
  SettingsSection section("printRedirection", {file});
  ASSERT_TRUE(section.loaded());
  bool flag = false;
  EXPECT_TRUE(section.GetBool("changeJobOwner", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(section.GetBool("CIMode", flag));
  EXPECT_TRUE(flag);
  // "cimode" is a different name from "CIMode".
  EXPECT_TRUE(section.GetBool("cimode", flag));
  EXPECT_FALSE(flag);
  flag = true;
  EXPECT_FALSE(section.GetBool("ChangeJobOwner", flag));
  EXPECT_TRUE(flag) << "out must be left unchanged";
  uint64_t port = 7;
  EXPECT_FALSE(section.GetUnsigned("Port", port));
  EXPECT_EQ(port, 7u);
}

// The missing file is listed twice and skipped both times. The user file's empty Port is no line
// at all, so the system file's 4000 wins. maxTxRate appears only in the system file.
TEST(SettingsSectionTest, FirstOccurrenceWinsWithinAndAcrossFiles) {
  TempDir dir;
  const std::string user = dir.Write("user",
                                     "printRedirection.CIMode=true\n"
                                     "printRedirection.CIMode=false\n"
                                     "printRedirection.Port=\n"  // empty: not an occurrence
                                     "printRedirection.logLevel=verbose\n");
  const std::string system = dir.Write("system",
                                       "printRedirection.CIMode=false\n"
                                       "printRedirection.Port=4000\n"
                                       "printRedirection.logLevel=error\n"
                                       "printRedirection.maxTxRate=12\n");
  const std::string missing = dir / "missing";
  SettingsSection section("printRedirection", {missing, user, missing, system});
  ASSERT_TRUE(section.loaded());
  bool ci = false;
  EXPECT_TRUE(section.GetBool("CIMode", ci));
  EXPECT_TRUE(ci);
  std::string text;
  EXPECT_TRUE(section.GetString("logLevel", text));
  EXPECT_EQ(text, "verbose");
  uint64_t number = 0;
  EXPECT_TRUE(section.GetUnsigned("Port", number));
  EXPECT_EQ(number, 4000u);
  EXPECT_TRUE(section.GetUnsigned("maxTxRate", number));
  EXPECT_EQ(number, 12u);
}

TEST(SettingsSectionTest, EmptyListOrMissingFiles) {
  std::string text = "unchanged";
  // With no files the section is never marked loaded. With only missing files it is loaded but
  // empty, since loaded_ is set after the loop whatever each file gave.
  SettingsSection empty("printRedirection", {});
  EXPECT_FALSE(empty.loaded());
  EXPECT_FALSE(empty.GetString("logLevel", text));

  TempDir dir;
  SettingsSection missing("printRedirection", {dir / "none"});
  EXPECT_TRUE(missing.loaded());
  EXPECT_FALSE(missing.GetString("logLevel", text));
  EXPECT_EQ(text, "unchanged");
}

TEST(SettingsSectionTest, NonRegularFilesAreSkipped) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  // The FIFO has no writer. It is opened without blocking, and fstat shows it is not a regular
  // file, so it is skipped. The directory is skipped the same way.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = dir.Write("good", "printRedirection.Port=5\n");
  // A FIFO nobody writes to would block a plain open; a directory cannot be read.
  SettingsSection section("printRedirection", {fifo, dir.path(), good});
  uint64_t port = 0;
  EXPECT_TRUE(section.GetUnsigned("Port", port));
  EXPECT_EQ(port, 5u);
}

// strtoull negates "-1" to all ones, which counts as absent, and "-2" to 2^64 - 2. An overflow
// saturates to all ones and is absent. 4294967297 (2^32 + 1) is kept whole, since any 32-bit
// truncation belongs to the callers.
TEST(SettingsSectionTest, UnsignedValues) {
  struct Row {
    const char* value;
    bool present;
    uint64_t expected;
  } rows[] = {
      {"8000", true, 8000},
      {"  42", true, 42},
      {"+7", true, 7},
      {"12abc", true, 12},  // text after the digits is ignored (with a warning)
      {"abc", false, 0},    // no digits: ignored (with a warning), never read as 0
      {"true", false, 0},
      {"0", true, 0},
      {"-1", false, 0},  // all ones counts as absent
      {"18446744073709551615", false, 0},
      {"99999999999999999999999", false, 0},  // overflow saturates to all ones
      {"18446744073709551614", true, 18446744073709551614u},
      {"-2", true, 18446744073709551614u},
      {"4294967297", true, 4294967297u},
  };
  TempDir dir;
  for (const Row& row : rows) {
    // Each row rewrites the same file and builds a fresh section, so no value carries over between
    // rows.
    const std::string file = dir.Write("config", "s.n=" + std::string(row.value) + "\n");
    SettingsSection section("s", {file});
    uint64_t out = 123456;
    EXPECT_EQ(section.GetUnsigned("n", out), row.present) << row.value;
    EXPECT_EQ(out, row.present ? row.expected : 123456u) << row.value;
  }
}

// "'True'" loses its quotes to the trim, "1 # on" reads as 1 with trailing text, and "-1" is all
// ones and so absent. The empty value makes no line, so "n" is absent.
TEST(SettingsSectionTest, BoolValues) {
  struct Row {
    const char* value;
    bool present;
    bool expected;
  } rows[] = {
      {"true", true, true},   {"TRUE", true, true},    {"'True'", true, true},
      {"false", true, false}, {"FaLsE", true, false},  {"1", true, true},
      {"yes", true, true},    {"true1", false, false}, {"tru e", false, false},
      {"On", true, true},     {"off", true, false},    {"NO", true, false},
      {"0", true, false},     {"42", true, true},      {"-1", false, false},
      {"1 # on", true, true}, {"", false, false},      {"y", false, false},
  };
  TempDir dir;
  for (const Row& row : rows) {
    const std::string file = dir.Write("config", "s.n=" + std::string(row.value) + "\n");
    SettingsSection section("s", {file});
    // Both presets are tried, so that "out left unchanged" cannot pass by chance when the preset
    // equals the expected value.
    for (bool preset : {false, true}) {
      bool out = preset;
      EXPECT_EQ(section.GetBool("n", out), row.present) << row.value;
      EXPECT_EQ(out, row.present ? row.expected : preset) << row.value;
    }
  }
}

TEST(SettingsSectionTest, BadInputIsReadByTheRules) {
  // 3 MiB (3,145,728 bytes) is below kMaxLineBytes (16 MiB) but spans 48 read chunks of 64 KiB,
  // which tests the joining of a line across reads.
  const std::string megabyte_value(3u << 20, 'v');
  const std::string megabyte_blanks(3u << 20, ' ');
  std::string junk;
  // 131 is odd, so i*131 + 7 modulo 256 steps through every byte value; the 4096 bytes hold each
  // value 16 times, newlines and NULs among them.
  for (int i = 0; i < 4096; ++i) {
    junk.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  }
  struct Row {
    const char* where;
    std::string content;
    const char* name;
    std::optional<std::string> value;
  } rows[] = {
      {"CRLF lines", "s.a=1\r\ns.b=2\r\n", "b", "2"},
      {"no newline at the end", "s.a=1\ns.b=last", "b", "last"},
      {"only line without newline", "s.b=only", "b", "only"},
      {"NUL bytes in other lines", "\0\0s.x=\0\n\0s.a=1\ns.b=2\n"s, "b", "2"},
      {"NUL in the value is kept", "s.b=a\0b\n"s, "b", "a\0b"s},
      {"binary junk around a good line", junk + "\ns.b=ok\n" + junk, "b", "ok"},
      {"binary junk only", junk, "b", std::nullopt},
      {"line of several megabytes", "s.b=" + megabyte_value + "\ns.c=1\n", "b", megabyte_value},
      {"line after a long one", "s.x=" + megabyte_value + "\ns.b=after\n", "b", "after"},
      {"megabyte of blanks around the value", "s.b=" + megabyte_blanks + "v" + megabyte_blanks, "b",
       "v"},
      {"empty file", "", "b", std::nullopt},
      {"newlines only", "\n\n\n", "b", std::nullopt},
  };
  TempDir dir;
  for (const Row& row : rows) {
    // The blanks row has no final newline, so its value comes from the last unfinished line,
    // trimmed down to "v".
    const std::string file = dir.Write("config", row.content);
    SettingsSection section("s", {file});
    std::string out = "unset";
    EXPECT_EQ(section.GetString(row.name, out), row.value.has_value()) << row.where;
    if (row.value) {
      // EXPECT_TRUE on == keeps a failing row from printing multi-megabyte strings, as EXPECT_EQ
      // would.
      EXPECT_TRUE(out == *row.value) << row.where;
    }
  }
}

TEST(SettingsSectionTest, LineAboveTheLimitIsSkippedWhole) {
  TempDir dir;
  // The over-long line holds a valid setting; none of it may leak into the values, and
  // the lines around it are still read.
  std::string content = "s.before=1\ns.long=";
  // The long line is "s.long=" plus kMaxLineBytes bytes, 7 bytes over the limit. Its bytes are
  // dropped as they arrive, and the newline after it still ends it, so "after" is read.
  content.append(SettingsSection::kMaxLineBytes, 'x');
  content += "\ns.after=2\n";
  const std::string file = dir.Write("config", content);
  SettingsSection section("s", {file});
  std::string out;
  EXPECT_FALSE(section.GetString("long", out));
  EXPECT_TRUE(section.GetString("before", out));
  EXPECT_EQ(out, "1");
  EXPECT_TRUE(section.GetString("after", out));
  EXPECT_EQ(out, "2");
}

TEST(SettingsSectionTest, EditedFileIsSeenByTheNextInstance) {
  TempDir dir;
  std::string file = dir.Write("config", "s.n=1\n");
  uint64_t out = 0;
  SettingsSection first("s", {file});
  // The first instance read the file at construction, so it keeps 1 after the rewrite; only a new
  // instance sees 2.
  dir.Write("config", "s.n=2\n");
  EXPECT_TRUE(first.GetUnsigned("n", out));
  EXPECT_EQ(out, 1u);
  SettingsSection second("s", {file});
  EXPECT_TRUE(second.GetUnsigned("n", out));
  EXPECT_EQ(out, 2u);
}

}  // namespace
