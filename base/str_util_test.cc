/*
 * Exercises the string helpers, the UUID text form and the error texts against fixed expected
 * outputs. Malloc'ed results go through Take, which turns them into std::string and frees them.
 */
#include "base/str_util.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/err.h"
#include "base/uuid_text.h"

namespace {

std::string Take(char* s) {
  // Null becomes "<null>", so a failed call shows up as a mismatch instead of a crash.
  std::string out = s != nullptr ? s : "<null>";
  free(s);
  return out;
}

TEST(StrSprintfTest, FitsOrReportsTruncation) {
  char buf[8];
  EXPECT_EQ(Str_Sprintf(buf, sizeof(buf), "%s-%d", "ab", 12), 5);
  EXPECT_STREQ(buf, "ab-12");
  // Seven characters plus the terminator fill all 8 bytes.
  EXPECT_EQ(Str_Sprintf(buf, sizeof(buf), "%s", "1234567"), 7) << "exactly fits";
  EXPECT_EQ(Str_Sprintf(buf, sizeof(buf), "%s", "12345678"), -1);
  EXPECT_STREQ(buf, "1234567") << "truncated text kept and terminated";
  // A cut inside a multi-byte character drops the partial character.
  EXPECT_EQ(Str_Sprintf(buf, sizeof(buf), "%s", "abcde\xE2\x82\xAC"), -1);
  EXPECT_STREQ(buf, "abcde");
}

TEST(StrUtilTest, CopiesAndAllocations) {
  char small[4];
  EXPECT_STREQ(Str_Strcpy(small, "abcdef", sizeof(small)), "abc");
  EXPECT_EQ(UtilSafeStrdup0(nullptr), nullptr);
  EXPECT_EQ(Take(Unicode_Duplicate("x")), "x");
  size_t length = 0;
  EXPECT_EQ(Take(Str_SafeAsprintf(&length, "%s=%d", "key", 300)), "key=300");
  EXPECT_EQ(length, 7u);
}

TEST(UtilExpandStringTest, ExpandsPidAndUser) {
  const std::string pid = std::to_string(getpid());
  // The expected user comes from the password entry of the effective uid.
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;
  EXPECT_EQ(Take(Util_ExpandString("/tmp/log-$PID.txt")), "/tmp/log-" + pid + ".txt");
  // Tokens may repeat and may sit directly next to each other.
  EXPECT_EQ(Take(Util_ExpandString("$USER/$PID$PID")), user + "/" + pid + pid);
  // Only an exact "$PID" or "$USER" is replaced; "$PI", "$HOME" and a trailing "$" stay as they
  // are.
  EXPECT_EQ(Take(Util_ExpandString("$PI $HOME $")), "$PI $HOME $") << "others untouched";
  EXPECT_EQ(Util_ExpandString(nullptr), nullptr);
}

TEST(UuidTextTest, LowerCaseHexInByteOrder) {
  const uint8_t uuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                            0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(Take(UUID_ConvertToText(uuid)), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(ErrTest, TextsAndErrnoKept) {
  errno = ENOENT;
  // Err_ErrString reads errno and must leave it unchanged.
  const char* text = Err_ErrString();
  EXPECT_STREQ(text, "No such file or directory");
  EXPECT_EQ(errno, ENOENT);
  // An unknown error code still yields a non-empty text.
  EXPECT_STRNE(Err_Errno2String(123456), "");
}

}  // namespace
