/*
 * Tests LprCommand's escaping and its two output forms. A table pins EscapeName and EscapeText per
 * input: names escape only "$", while text also escapes double quotes, backslashes, backquotes and
 * line feeds. A build with hostile values checks that the text escapes the quoted fields but
 * leaves -o options raw, while argv holds every value as given. A third table checks that
 * HasCollateOption matches only an -o flag followed by a Collate= value.
 */
#include "client/jobs/lpr_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

TEST(LprCommandTest, Escapes) {
  struct Case {
    std::string in;
    std::string name;  // EscapeName
    std::string text;  // EscapeText
  };
  // Other shell characters, such as single quotes, ";" and "|", pass through both functions
  // unchanged, and the empty string stays empty.
  const Case cases[] = {
      {"Office", "Office", "Office"},
      {"a$b", "a\\$b", "a\\$b"},
      {"a`b`", "a`b`", "a\\`b\\`"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\slash", "back\\\\slash"},
      {"two\nlines", "two\nlines", "two\\\nlines"},
      {"'single' ; | & *", "'single' ; | & *", "'single' ; | & *"},
      {"$(id)", "\\$(id)", "\\$(id)"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LprCommand::EscapeName(c.in), c.name) << c.in;
    EXPECT_EQ(LprCommand::EscapeText(c.in), c.text) << c.in;
  }
}

TEST(LprCommandTest, TextAndArgumentsComeFromTheSameParts) {
  LprCommand command;
  EXPECT_TRUE(command.empty());
  command.Reset();
  command.AddPrinter("HP $LaserJet`x`");
  command.AddTitle("Report \"Q3\" $HOME `id`\nline2");
  command.AddOwner("bob\"; rm -rf ~");
  command.AddOption("media=A4");
  command.AddOption("$(touch /tmp/x);|`id`");
  command.AddCopies("2");
  command.AddOption("Collate=False");
  // Options and copies are unquoted in the text, so "$(touch /tmp/x)" appears exactly as given.
  EXPECT_EQ(command.text(),
            "lpr -P \"HP \\$LaserJet`x`\""
            " -T \"Report \\\"Q3\\\" \\$HOME \\`id\\`\\\nline2\""
            " -U \"bob\\\"; rm -rf ~\""
            " -o media=A4 -o $(touch /tmp/x);|`id` -# 2 -o Collate=False");
  // In the argument vector every value stands as it is, one argument each.
  EXPECT_EQ(command.argv(),
            (Args{"lpr", "-P", "HP $LaserJet`x`", "-T", "Report \"Q3\" $HOME `id`\nline2", "-U",
                  "bob\"; rm -rf ~", "-o", "media=A4", "-o", "$(touch /tmp/x);|`id`", "-#", "2",
                  "-o", "Collate=False"}));
  EXPECT_TRUE(command.HasCollateOption());

  // Reset drops everything from the first build, so the text starts again at "lpr".
  command.Reset();
  command.AddPrinter("raw");
  command.AddRaw();
  EXPECT_EQ(command.text(), "lpr -P \"raw\" -l");
  EXPECT_EQ(command.argv(), (Args{"lpr", "-P", "raw", "-l"}));
  command.Clear();
  EXPECT_TRUE(command.empty());
  EXPECT_EQ(command.text(), "");
}

TEST(LprCommandTest, CollateOptionIsFoundOnlyInOptions) {
  struct Case {
    const char* where;
    Args options;
    std::string title;
    bool has_collate;
  };
  // The third case holds "-o Collate=" inside one option value and the fourth inside the title.
  // Neither matches, since the check needs "-o" as its own argv element.
  const Case cases[] = {
      {"no options", {}, "", false},
      {"Collate=True option", {"media=A4", "Collate=True"}, "", true},
      {"option that only ends in Collate=", {"x-o Collate=1"}, "", false},
      {"title that mentions -o Collate=", {}, "a -o Collate=x", false},
  };
  for (const Case& c : cases) {
    LprCommand command;
    command.Reset();
    command.AddPrinter("p");
    if (!c.title.empty()) command.AddTitle(c.title);
    for (const std::string& option : c.options) command.AddOption(option);
    EXPECT_EQ(command.HasCollateOption(), c.has_collate) << c.where;
  }
}

}  // namespace
