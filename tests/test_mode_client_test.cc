// The built client in test mode, as an automated test starts it: no host, the plugin
// listening on a loopback port, and the client started from a working directory of the
// caller's choosing. The plugin is taken from the client program's own folder, so the
// client answers over the test socket wherever it was started from.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pdu.h"

#ifndef CLIENT_PATH
#error "CLIENT_PATH must name the built client"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 30s;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port that nothing listens on right now.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(address.sin_port);
}

bool SendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = recv(fd, bytes, size, 0);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

class TestModeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("test_mode_client_" + std::to_string(getpid()));
    fs::remove_all(root_);
    for (const char* dir : {"bin", "home/.kelvora", "tmp", "elsewhere"}) {
      fs::create_directories(root_ / dir);
    }
    // The program is copied (the kernel names the copy as the running program); the
    // plugin lies beside it and nowhere else the client would look.
    fs::copy_file(CLIENT_PATH, root_ / "bin" / "trevune-print-redir-client");
    fs::create_symlink(PLUGIN_PATH, root_ / "bin" / "libprkrtplugin.so");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  // Starts the copied client with `cwd` as its working directory.
  bool StartClient(const fs::path& cwd, uint16_t port) {
    std::ofstream(root_ / "home" / ".kelvora" / "config")
        << "printRedirection.CIMode = true\nprintRedirection.Port = " << port << "\n";
    const std::vector<std::string> env_text = {
        "HOME=" + (root_ / "home").string(),
        "KELVORA_SAFE_TMPDIR_ROOT=" + (root_ / "tmp").string(),
        "LOOM_KRT_SERVICE_PLUGIN_DIR=" + (root_ / "no-plugin-here").string(),
        "PATH=/usr/bin:/bin",
    };
    std::vector<char*> env;
    for (const std::string& entry : env_text) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    const std::string program = (root_ / "bin" / "trevune-print-redir-client").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const std::string output = (root_ / "output").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0;
  }

  // Connects to the client's test socket, giving up when the client has ended.
  int Connect(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return -1;
      }
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
      close(fd);
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Waits for the client to end; its exit status, or -1.
  int WaitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return pid_ < 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  std::string ClientLog() const {
    for (const auto& dir : fs::directory_iterator(root_ / "tmp")) {
      for (const auto& file : fs::directory_iterator(dir.path())) {
        if (file.path().filename().string().rfind("trevune-print-client-", 0) == 0) {
          return ReadAll(file.path());
        }
      }
    }
    return "";
  }

  fs::path root_;
  pid_t pid_ = -1;
  int status_ = 0;
};

TEST_F(TestModeClientTest, StartedElsewhereLoadsThePluginBesideItselfAndAnswers) {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(StartClient(root_ / "elsewhere", port));
  const int fd = Connect(port);
  ASSERT_GE(fd, 0) << "the client never listened; its output:\n"
                   << ReadAll(root_ / "output") << "\nits log:\n"
                   << ClientLog();

  // The agent's version, as a socket frame: the PDU's length, then the PDU.
  const uint32_t task[2] = {TASK_TYPE_EXCHANGE_VERSION, MakeVersion(2, 1, 2)};
  const PduHeader header{PDU_TYPE_TASK, sizeof(task)};
  const uint32_t frame_length = sizeof(header) + sizeof(task);
  ASSERT_TRUE(SendAll(fd, &frame_length, sizeof(frame_length)));
  ASSERT_TRUE(SendAll(fd, &header, sizeof(header)));
  ASSERT_TRUE(SendAll(fd, task, sizeof(task)));

  uint32_t answer_length = 0;
  ASSERT_TRUE(ReceiveAll(fd, &answer_length, sizeof(answer_length))) << ClientLog();
  ASSERT_EQ(answer_length, kPduHeaderSize + 8u);
  std::vector<uint8_t> answer(answer_length);
  ASSERT_TRUE(ReceiveAll(fd, answer.data(), answer.size()));
  PduHeader answer_header;
  uint32_t answer_task[2];
  memcpy(&answer_header, answer.data(), sizeof(answer_header));
  memcpy(answer_task, answer.data() + kPduHeaderSize, sizeof(answer_task));
  EXPECT_EQ(answer_header.pduType, PDU_TYPE_TASK);
  EXPECT_EQ(answer_task[0], TASK_TYPE_EXCHANGE_VERSION);
  EXPECT_EQ(answer_task[1], 0x03020001u);

  // The peer leaves: the channel is down and the client ends normally.
  close(fd);
  EXPECT_EQ(WaitForExit(), 0) << ClientLog();
  EXPECT_NE(ClientLog().find("Initialize, successfully initialized transport manager."),
            std::string::npos);
}

}  // namespace
