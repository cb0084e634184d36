// The built programs run by hand, as a user or a packager would try them: --help and
// --version of the client and of mardovex, and the client started at a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "generated/install_layout.h"
#include "testing/child_process.h"

#ifndef CLIENT_PATH
#error "CLIENT_PATH must name the built trevune-print-redir-client"
#endif
#ifndef MARDOVEX_PATH
#error "MARDOVEX_PATH must name the built mardovex"
#endif

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary root holding a home directory with an empty .kelvora folder and
// an empty log root. Env() points the client at these, so nothing the programs write can reach the
// real home directory or the real log directory.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal; root_ is copied from it only after the call succeeds.
    char pattern[] = "/tmp/pr-command-line-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home" / ".kelvora");
    fs::create_directories(root_ / "logs");
  }
  void TearDown() override {
    // The error_code overload keeps TearDown from throwing when the removal fails.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The plugin directory is never created, so a client that gets past its early checks fails to
  // load its transport plugin. PATH is not included here; the terminal test adds it itself.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", (root_ / "home").string()},
            {"KELVORA_SAFE_TMPDIR_ROOT", (root_ / "logs").string()},
            {"LOOM_KRT_SERVICE_PLUGIN_DIR", (root_ / "no-plugin-here").string()}};
  }

  // Log files the client left, anywhere under the log root.
  size_t LogFiles() const {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "logs")) {
      // is_regular_file converts to 0 or 1, so directories the client made are not counted, only
      // files in them.
      count += entry.is_regular_file();
    }
    return count;
  }

  fs::path root_;
};

// The version word of "NAME VERSION\n".
std::string VersionOf(const ChildResult& run, const std::string& name) {
  const std::string prefix = name + " ";
  // The prefix check comes first, so back() is reached only on non-empty output. For name
  // "mardovex" and output "mardovex 3.2.1\n", the prefix is 9 characters and substr(9, 15 - 9 - 1)
  // gives "3.2.1"; output without the trailing newline gives "".
  if (run.output.rfind(prefix, 0) != 0 || run.output.back() != '\n') return "";
  return run.output.substr(prefix.size(), run.output.size() - prefix.size() - 1);
}

TEST_F(CommandLineTest, BothProgramsReportTheOneVersion) {
  const ChildResult client = RunChild({CLIENT_PATH, "--version"}, Env());
  const ChildResult mardovex = RunChild({MARDOVEX_PATH, "--version"}, Env());
  ASSERT_TRUE(client.exited && mardovex.exited);
  EXPECT_EQ(client.status, 0) << client.output;
  EXPECT_EQ(mardovex.status, 0) << mardovex.output;
  EXPECT_EQ(VersionOf(client, "trevune-print-redir-client"), PR_VERSION_STRING) << client.output;
  EXPECT_EQ(VersionOf(mardovex, "mardovex"), PR_VERSION_STRING) << mardovex.output;
  // The number the handshake announces (0x03020001 in the protocol).
  EXPECT_EQ(std::string(PR_VERSION_STRING), "3.2.1");
  // The log root starts empty in SetUp, so any regular file under it would mean --version started
  // the client's logging.
  EXPECT_EQ(LogFiles(), 0u) << "answering --version starts nothing";
}

TEST_F(CommandLineTest, HelpSaysWhatTheProgramIsFor) {
  // Each fragment only has to appear somewhere in the help output; their order and the rest of the
  // text are not checked.
  struct Row {
    const char* program;
    std::vector<std::string> expected;
  } const rows[] = {
      {CLIENT_PATH,
       {"Usage: trevune-print-redir-client [--help | --version]",
        "started by the remote desktop client's print redirection plugin",
        PR_INSTALL_SYSCONF_CONFIG_FILE, "~/.kelvora/print-preferences",
        "/tmp/kelvora-<login>/trevune-print-client-*.log"}},
      {MARDOVEX_PATH,
       {"usage: mardovex PRINTER", "mardovex --help | --version",
        "Writes the PPD of the CUPS queue PRINTER to standard output"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    const ChildResult run = RunChild({row.program, "--help"}, Env());
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    for (const std::string& text : row.expected) {
      EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    }
  }
  EXPECT_EQ(LogFiles(), 0u) << "answering --help starts nothing";
}

// Run at a terminal, the client would wait for frames that never come: it says in one
// line on standard error what it is for and where its log is, and exits with the start
// failure status. (Generous deadline; it takes milliseconds.)
TEST_F(CommandLineTest, ClientStartedAtATerminalExplainsItselfAndExits) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. grantpt and
  // unlockpt must both succeed before the slave named by ptsname can be opened.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  int err[2];
  // O_CLOEXEC on both ends means the only copy of the write end in the child is the one dup2'd
  // onto descriptor 2.
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);

  std::vector<std::string> env_strings;
  for (const auto& [key, value] : Env()) env_strings.push_back(key + "=" + value);
  env_strings.push_back(std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
  std::vector<char*> envp;
  // envp points into env_strings, which must stay alive and unchanged until posix_spawn returns;
  // every string is added before any pointer is taken.
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = CLIENT_PATH;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is the terminal, which is what the client checks; standard output is discarded
  // and standard error goes to the pipe.
  posix_spawn_file_actions_adddup2(&actions, terminal, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const auto started = std::chrono::steady_clock::now();
  // posix_spawn rather than posix_spawnp, so CLIENT_PATH runs as given and PATH only reaches the
  // child's environment.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(terminal);
  // The parent's copy of the write end must be closed, or read would never return 0 after the
  // client exits and the loop would run until the deadline.
  close(err[1]);
  ASSERT_EQ(rc, 0);

  // Standard error ends when the client exits (nothing else holds it).
  std::string stderr_text;
  // One 30-second deadline covers both reading standard error and reaping the child.
  const auto deadline = started + std::chrono::seconds(30);
  char buffer[4096];
  for (bool eof = false; !eof && std::chrono::steady_clock::now() < deadline;) {
    pollfd pfd{err[0], POLLIN, 0};
    // The 100 ms poll lets the loop re-check the deadline even if the client writes nothing.
    if (poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t got = read(err[0], buffer, sizeof(buffer));
    if (got > 0) {
      stderr_text.append(buffer, static_cast<size_t>(got));
    } else {
      // A read of 0 (end of file) or -1 both end the loop.
      eof = true;
    }
  }
  int status = 0;
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    // WNOHANG with a 10 ms sleep keeps the wait within the deadline, where a blocking waitpid
    // could hang the test.
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) usleep(10000);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  if (!exited) {
    // A client still running at the deadline is killed and reaped before the assertions, so no
    // child outlives the test.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(err[0]);
  close(master);
  ASSERT_TRUE(exited) << "still waiting at a terminal; stderr: " << stderr_text;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);

  // One line, naming what starts the program and the log file that now exists.
  ASSERT_FALSE(stderr_text.empty());
  // The first newline being the last character means exactly one line, ending in a newline.
  EXPECT_EQ(stderr_text.find('\n'), stderr_text.size() - 1) << stderr_text;
  const std::string start =
      "trevune-print-redir-client: not started: this program is started by the remote desktop "
      "client's print redirection plugin, not from a terminal (see --help); log: ";
  ASSERT_EQ(stderr_text.rfind(start, 0), 0u) << stderr_text;
  // The log path is what follows the fixed text, with the trailing newline dropped.
  const std::string log = stderr_text.substr(start.size(), stderr_text.size() - start.size() - 1);
  EXPECT_TRUE(fs::is_regular_file(log)) << log;
  // The log file sits one directory below the log root, so its grandparent directory must be the
  // log root.
  EXPECT_EQ(fs::path(log).parent_path().parent_path(), root_ / "logs") << log;
  // The exit time is only recorded in the test report; no assertion depends on it.
  RecordProperty(
      "exit_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
