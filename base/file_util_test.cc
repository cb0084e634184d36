/*
 * Tests for the file helpers and the FileIO calls. They cover File_GetSafeTmpDir against a table
 * of prepared directory states, numbered and fast File_Rotate, path splitting and joining, and
 * create, append, truncate and unlink through FileIO. Each fixture test works in a fresh mkdtemp
 * directory that TearDown removes. TearDown also unsets KELVORA_SAFE_TMPDIR_ROOT, so the redirect
 * one test sets cannot leak into later tests. Every malloc'ed string result goes through Take,
 * which frees it.
 */
#include "base/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/file_io.h"

namespace {

namespace fs = std::filesystem;

// A null result becomes "<null>", so comparing it with an expected string fails with a readable
// message instead of building a std::string from null.
std::string Take(char* s) {
  std::string out = s != nullptr ? s : "<null>";
  free(s);
  return out;
}

// A private scratch directory, removed afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place and creates the directory, so root_ is unique for each
  // test.
  void SetUp() override {
    char templ[] = "/tmp/base_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    // Runs for every fixture test, not only the safe-tmpdir one, which keeps the variable from
    // redirecting later tests.
    unsetenv("KELVORA_SAFE_TMPDIR_ROOT");
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing inside TearDown.
    fs::remove_all(root_, ignored);
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened reads as "".
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& path, const std::string& text) {
    // The temporary stream truncates the file and closes at the end of the statement, so the text
    // is on disk before the next call.
    std::ofstream(path) << text;
  }

  std::string root_;
};

using SafeTmpDirTest = ScratchDirTest;

TEST_F(SafeTmpDirTest, CreatesPrivateDirectoryOrRefusesUnsafeOne) {
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  // Built the same way the call is documented to build it (the effective user's login name), but
  // under root_ because of the variable set next.
  const std::string dir = root_ + "/kelvora-" + pw->pw_name;
  ASSERT_EQ(setenv("KELVORA_SAFE_TMPDIR_ROOT", root_.c_str(), 1), 0);

  struct Row {
    const char* where;
    std::function<bool()> prepare;  // false: the row cannot be set up here
    int expected_errno;             // 0: accepted
  };
  const std::string other = root_ + "/elsewhere";
  // Each row starts from an empty slot (the loop clears dir and other first) and prepares one
  // state. An expected errno of 0 means the directory must be accepted.
  const Row rows[] = {
      {"missing: created 0700", [] { return true; }, 0},
      {"existing private directory", [&] { return mkdir(dir.c_str(), 0700) == 0; }, 0},
      {"symbolic link to a private directory",
       [&] { return mkdir(other.c_str(), 0700) == 0 && symlink(other.c_str(), dir.c_str()) == 0; },
       ELOOP},
      {"regular file", [&] { return creat(dir.c_str(), 0600) >= 0; }, ENOTDIR},
      {"group-writable",
       [&] { return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0770) == 0; }, EACCES},
      {"other-writable",
       [&] { return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0703) == 0; }, EACCES},
      {"owned by another user",
       [&] {
         // Handing the directory to a different uid and gid needs root, so elsewhere this row
         // reports that it cannot be set up.
         return mkdir(dir.c_str(), 0700) == 0 && geteuid() == 0 &&
                chown(dir.c_str(), 65534, 65534) == 0;
       },
       EPERM},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    std::error_code ignored;
    // remove_all removes a symbolic link itself, not its target, so the target directory `other`
    // is cleared separately.
    fs::remove_all(dir, ignored);
    fs::remove_all(other, ignored);
    if (!row.prepare()) {
      // Only the foreign-owner row needs privileges; say so instead of failing.
      std::cout << "row not set up here (needs root): " << row.where << "\n";
      continue;
    }
    // Cleared so that the strerror text printed on failure reflects this call only.
    errno = 0;
    char* result = File_GetSafeTmpDir(false);
    if (row.expected_errno == 0) {
      ASSERT_NE(result, nullptr) << strerror(errno);
      EXPECT_EQ(std::string(result), dir);
      struct stat st;
      ASSERT_EQ(lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // Masking with 0777 compares only the permission bits, ignoring the file-type bits that
      // S_ISDIR checked.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(errno, row.expected_errno) << strerror(errno);
    }
    // The refused rows pass null here, and free(nullptr) does nothing.
    free(result);
  }
}

using FileRotateTest = ScratchDirTest;

TEST_F(FileRotateTest, NumberedRotationKeepsNewestCopies) {
  const std::string log = root_ + "/client.log";
  // With keep_old 3, each generation shifts the copies up one place. After gen5 the copies are
  // .1=gen5, .2=gen4 and .3=gen3; gen2 and gen1 were deleted when they would have become .4.
  for (int generation = 1; generation <= 5; ++generation) {
    Write(log, "gen" + std::to_string(generation));
    ASSERT_TRUE(File_Rotate(log.c_str(), 3, false)) << generation;
    EXPECT_FALSE(File_Exists(log.c_str()));
  }
  EXPECT_EQ(Read(log + ".1"), "gen5");
  EXPECT_EQ(Read(log + ".2"), "gen4");
  EXPECT_EQ(Read(log + ".3"), "gen3");
  EXPECT_FALSE(File_Exists((log + ".4").c_str()));

  // A smaller keep count drops the copies beyond it.
  Write(log, "gen6");
  // Lowering keep_old to 1 moves gen6 to .1 and deletes the .2 and .3 left from the earlier
  // rounds.
  ASSERT_TRUE(File_Rotate(log.c_str(), 1, false));
  EXPECT_EQ(Read(log + ".1"), "gen6");
  EXPECT_FALSE(File_Exists((log + ".2").c_str()));
  EXPECT_FALSE(File_Exists((log + ".3").c_str()));

  // Nothing kept: the file goes.
  Write(log, "gen7");
  // keep_old 0 removes the file outright, and no .1 copy is left behind.
  ASSERT_TRUE(File_Rotate(log.c_str(), 0, false));
  EXPECT_FALSE(File_Exists(log.c_str()));
  EXPECT_FALSE(File_Exists((log + ".1").c_str()));

  // Rotating a file that does not exist reports failure.
  EXPECT_FALSE(File_Rotate((root_ + "/missing.log").c_str(), 2, false));
}

TEST_F(FileRotateTest, FastRotationKeepsNewestCopies) {
  const std::string log = root_ + "/plugin.log";
  // A numbered copy that fast rotation must leave alone, because it only prunes its own
  // time-stamped copies.
  Write(root_ + "/plugin.log.1", "numbered copy, not ours");
  for (int generation = 1; generation <= 4; ++generation) {
    Write(log, "gen" + std::to_string(generation));
    ASSERT_TRUE(File_Rotate(log.c_str(), 2, true)) << generation;
  }
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(root_)) {
    copies.push_back(entry.path().filename());
  }
  std::sort(copies.begin(), copies.end());
  // The live log was renamed away, so three entries remain: the untouched .1, plus gen3 and gen4.
  // gen1 and gen2 were deleted as copies beyond keep_old 2.
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0], "plugin.log.1");
  // The stamps have a fixed width of 16 digits, so sorted order is time order and gen3 comes
  // before gen4.
  EXPECT_EQ(Read(root_ + "/" + copies[1]), "gen3");
  EXPECT_EQ(Read(root_ + "/" + copies[2]), "gen4");
}

TEST(FilePathTest, SplitAndJoin) {
  struct Row {
    const char* path;
    const char* dir;
    const char* base;
  } rows[] = {
      {"/var/log/a.log", "/var/log", "a.log"},
      {"a.log", "", "a.log"},
      {"/a.log", "/", "a.log"},
      {"dir//a.log", "dir", "a.log"},
  };
  for (const Row& row : rows) {
    char* dir = nullptr;
    char* base = nullptr;
    File_GetPathName(row.path, &dir, &base);
    EXPECT_EQ(Take(dir), row.dir) << row.path;
    EXPECT_EQ(Take(base), row.base) << row.path;
  }
  EXPECT_EQ(Take(File_PathJoin("/var/log/", "a.log")), "/var/log/a.log");
  // A trailing "/" on the directory or a leading "/" on the base yields a single separator, and an
  // empty directory yields the base alone.
  EXPECT_EQ(Take(File_PathJoin("/var/log", "/a.log")), "/var/log/a.log");
  EXPECT_EQ(Take(File_PathJoin("/", "a.log")), "/a.log");
  EXPECT_EQ(Take(File_PathJoin("", "a.log")), "a.log");
}

using FileIOTest = ScratchDirTest;

TEST_F(FileIOTest, CreateAppendsRefusesSymlinkAndCreatesHierarchy) {
  const std::string dir = root_ + "/a/b/c";
  ASSERT_TRUE(File_CreateDirectoryHierarchy(dir.c_str()));
  // Creating an existing hierarchy again, with a trailing "/", still succeeds.
  ASSERT_TRUE(File_CreateDirectoryHierarchy((dir + "/").c_str()));
  const std::string path = dir + "/out.log";
  Write(path, "old");

  FileIODescriptor file;
  EXPECT_FALSE(FileIO_IsValid(file));
  ASSERT_EQ(FileIO_CreateRetry(&file, path.c_str(), 0600), FILEIO_SUCCESS);
  // CreateRetry opened the file without truncating it, so the end is at 3, the length of "old",
  // and the write appends.
  EXPECT_EQ(FileIO_SeekToEnd(&file), 3) << "existing content kept";
  size_t written = 0;
  ASSERT_EQ(FileIO_Write(&file, "+new", 4, &written), FILEIO_SUCCESS);
  EXPECT_EQ(written, 4u);
  ASSERT_EQ(FileIO_Sync(&file), FILEIO_SUCCESS);
  EXPECT_EQ(Read(path), "old+new");
  ASSERT_EQ(FileIO_Truncate(&file, 0), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_SeekToEnd(&file), 0);
  // Afterwards the descriptor is invalid and the file is gone.
  ASSERT_EQ(FileIO_CloseAndUnlink(&file, path.c_str()), FILEIO_SUCCESS);
  EXPECT_FALSE(FileIO_IsValid(file));
  EXPECT_FALSE(File_Exists(path.c_str()));

  const std::string victim = root_ + "/victim";
  Write(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  EXPECT_TRUE(File_IsSymLink(path.c_str()));
  // A symbolic link at the path is refused with ELOOP, and the target's content stays "keep".
  EXPECT_EQ(FileIO_CreateRetry(&file, path.c_str(), 0600), FILEIO_ERROR);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(Read(victim), "keep");

  // A regular file in the way of a directory.
  EXPECT_FALSE(File_CreateDirectoryHierarchy((victim + "/sub").c_str()));
}

}  // namespace
