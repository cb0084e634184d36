// The whole bridge: the built libprkrtplugin.so loaded as the host loads it, driven by the
// simulated channel service, starting the built trevune-print-redir-client, which loads
// the same library in the client role. The agent's end exchanges the session's first
// tasks with the real client through the pipes and the channel.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/rpc/krt_types.h"
#include "testing/sim_channel_service.h"
#include "testing/wait_until.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
constexpr auto kWait = std::chrono::seconds(30);
constexpr char kData[] = "PrintRedirDataObj";
constexpr char kCommand[] = "KrtServiceMsgCmd";

Bytes Task(uint32_t task, std::vector<uint32_t> words = {}) {
  Bytes pdu(12 + 4 * words.size());
  const uint32_t header[3] = {0, static_cast<uint32_t>(4 + 4 * words.size()), task};
  memcpy(pdu.data(), header, sizeof(header));
  if (!words.empty()) memcpy(pdu.data() + 12, words.data(), 4 * words.size());
  return pdu;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    long ppid;
    if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

using test_support::WaitUntil;

// The host side of libprkrtplugin.so.
struct HostApi {
  void* library = nullptr;
  Bool (*init)(KRT_SERVICE_QUERY_INTERFACE) = nullptr;
  Bool (*exit)() = nullptr;
  Bool (*create)(void*, void**) = nullptr;
  Bool (*destroy)(void*) = nullptr;
};

class PluginBridgeStackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/prbridge-stack-XXXXXX";
    root_ = new std::string(mkdtemp(pattern));
    // Before the library loads: it sets up its log file below the safe directory root.
    setenv("HOME", root_->c_str(), 1);
    setenv("KELVORA_SAFE_TMPDIR_ROOT", root_->c_str(), 1);
    setenv("KELVORA_PRINT_CLIENT_DIR", CLIENT_DIR, 1);
    setenv("LOOM_KRT_SERVICE_PLUGIN_DIR", fs::path(PLUGIN_PATH).parent_path().c_str(), 1);
    api_.library = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(api_.library, nullptr) << dlerror();
    api_.init = reinterpret_cast<decltype(api_.init)>(dlsym(api_.library, "KRTService_PluginInit"));
    api_.exit = reinterpret_cast<decltype(api_.exit)>(dlsym(api_.library, "KRTService_PluginExit"));
    api_.create = reinterpret_cast<decltype(api_.create)>(
        dlsym(api_.library, "KRTService_PluginCreateInstance"));
    api_.destroy = reinterpret_cast<decltype(api_.destroy)>(
        dlsym(api_.library, "KRTService_PluginDestroyInstance"));
    ASSERT_TRUE(api_.init && api_.exit && api_.create && api_.destroy);
  }

  static void TearDownTestSuite() {
    if (api_.library != nullptr) dlclose(api_.library);
    std::error_code ignored;
    fs::remove_all(*root_, ignored);
    delete root_;
  }

  void SetUp() override {
    ASSERT_TRUE(api_.init(sim_.query_interface()));
    ASSERT_TRUE(api_.create(&host_context_, &handle_));
  }

  void TearDown() override {
    Destroy();
    EXPECT_TRUE(api_.exit());
    EXPECT_TRUE(WaitUntil([] { return ChildrenOf(getpid()).empty(); }))
        << "a client process was left behind";
  }

  void Destroy() {
    if (handle_ != nullptr) {
      EXPECT_TRUE(api_.destroy(handle_));
    }
    handle_ = nullptr;
  }

  // Readies the channel and returns the client process the bridge started.
  pid_t Ready() {
    sim_.ConnectChannel();
    sim_.CreatePeerObject("PrintRedirControlObj");
    sim_.CreatePeerObject(kData);
    pid_t pid = -1;
    EXPECT_TRUE(WaitUntil([&] {
      auto children = ChildrenOf(getpid());
      if (children.size() == 1) pid = children[0];
      return pid > 0;
    }));
    return pid;
  }

  int CountReceived(const Bytes& pdu) {
    int n = 0;
    for (const SimSentMessage& m : sim_.SentMessages()) {
      n += m.command == kCommand && m.params.size() == 1 && m.params[0].bytes == pdu;
    }
    return n;
  }
  bool WaitReceived(const Bytes& pdu) {
    return sim_.WaitUntil([&] { return CountReceived(pdu) > 0; }, kWait);
  }

  // The host's own plugin log (the client's copy of the library writes another one).
  std::string HostPluginLog() {
    std::string text;
    const std::string suffix = "-" + std::to_string(getpid()) + ".log";
    for (const auto& entry : fs::recursive_directory_iterator(*root_)) {
      const std::string name = entry.path().filename();
      if (name.find("trevune-print-krtplugin-") == 0 && name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        std::ifstream in(entry.path());
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return text;
  }

  static inline HostApi api_;
  static inline std::string* root_ = nullptr;
  SimChannelService sim_;
  int host_context_ = 0;
  void* handle_ = nullptr;
};

TEST_F(PluginBridgeStackTest, RealClientAnswersTheHandshakeAndStopsWithTheInstance) {
  const int null_fd = open("/dev/null", O_RDONLY);
  const int marker = fcntl(null_fd, F_DUPFD, 200);  // inheritable on purpose
  close(null_fd);
  const pid_t pid = Ready();
  ASSERT_GT(pid, 0);

  // Version and platform exchange with the real client.
  ASSERT_TRUE(sim_.DeliverMessage(kData, kCommand, {SimParam::Blob(Task(1, {0x02010002}))}));
  ASSERT_TRUE(WaitReceived(Task(1, {0x03020001}))) << HostPluginLog();
  ASSERT_TRUE(sim_.DeliverMessage(kData, kCommand, {SimParam::Blob(Task(0, {1}))}));
  ASSERT_TRUE(WaitReceived(Task(0, {2})));

  // The client runs on the two pipes and inherited nothing else from the host.
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(fs::read_symlink(fd_dir + "0").string().rfind("pipe:", 0), 0u);
  EXPECT_EQ(fs::read_symlink(fd_dir + "1").string().rfind("pipe:", 0), 0u);
  EXPECT_FALSE(fs::exists(fd_dir + std::to_string(marker)));
  close(marker);

  // The instance goes when its last reference does, which may be on the channel service's
  // thread just after this returns: the client then stops, exits 0 and is collected.
  Destroy();
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  std::string log;
  EXPECT_TRUE(WaitUntil([&] {
    log = HostPluginLog();
    return log.find("PipeListeningProc, exit work thread!") != std::string::npos;
  }));
  EXPECT_NE(log.find("ReapChild, client process " + std::to_string(pid) + " exited with status 0."),
            std::string::npos)
      << log;
  EXPECT_EQ(CountReceived(Task(9)), 0);  // the channel was gone before the client stopped
}

TEST_F(PluginBridgeStackTest, KilledClientIsReportedToTheAgentOnce) {
  const pid_t pid = Ready();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sim_.DeliverMessage(kData, kCommand, {SimParam::Blob(Task(1, {0x02010002}))}));
  ASSERT_TRUE(WaitReceived(Task(1, {0x03020001})));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitReceived(Task(9)));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  Destroy();
  EXPECT_EQ(CountReceived(Task(9)), 1);
  EXPECT_NE(HostPluginLog().find("PipeListeningProc, error happens on readpipe"),
            std::string::npos);
}

}  // namespace
