// Test-only helpers of the plugin's tests: frames, an event recorder for a
// TransportInstance, a private home directory with settings, and /proc look-ups.
#ifndef TESTING_PLUGIN_TEST_SUPPORT_H_
#define TESTING_PLUGIN_TEST_SUPPORT_H_

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/pdu.h"
#include "testing/wait_until.h"

namespace plugin_test {

using Bytes = std::vector<uint8_t>;
inline constexpr auto kWait = std::chrono::seconds(20);

// A whole PDU: header {type, payload size} and the payload.
inline Bytes Pdu(uint32_t type, const Bytes& payload) {
  Bytes frame(8 + payload.size());
  const uint32_t header[2] = {type, static_cast<uint32_t>(payload.size())};
  memcpy(frame.data(), header, 8);
  if (!payload.empty()) memcpy(frame.data() + 8, payload.data(), payload.size());
  return frame;
}
inline Bytes Pdu(uint32_t type, const std::string& text) {
  return Pdu(type, Bytes(text.begin(), text.end()));
}
// A frame with an arbitrary header (the length field need not match).
inline Bytes RawFrame(uint32_t word0, uint32_t word1, const Bytes& tail = {}) {
  Bytes frame(8 + tail.size());
  memcpy(frame.data(), &word0, 4);
  memcpy(frame.data() + 4, &word1, 4);
  if (!tail.empty()) memcpy(frame.data() + 8, tail.data(), tail.size());
  return frame;
}
// One slice: type word {uniqueId, flag, type} and the slice's payload.
inline Bytes Slice(uint16_t id, uint8_t flag, uint8_t type, const Bytes& payload) {
  const uint32_t word = static_cast<uint32_t>(id) | static_cast<uint32_t>(flag) << 16 |
                        static_cast<uint32_t>(type) << 24;
  return Pdu(word, payload);
}
inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}
inline Bytes TaskPdu(uint32_t task) {
  Bytes payload(4);
  memcpy(payload.data(), &task, 4);
  return Pdu(0, payload);
}
inline Bytes EventFrameBytes(uint32_t code) {
  Bytes payload(4);
  memcpy(payload.data(), &code, 4);
  return Pdu(4, payload);
}

// What a TransportInstance's eventCallback received. One recorder per process: the
// callback is a plain function.
struct Event {
  uint32_t event;
  bool has_data;
  Bytes data;
  uint32_t length;
};

class EventRecorder {
 public:
  static EventRecorder& Get() {
    static EventRecorder recorder;
    return recorder;
  }
  static int Callback(uint32_t event, void* data, uint32_t length) {
    EventRecorder& r = Get();
    {
      std::lock_guard<std::mutex> lock(r.mu_);
      Event e{event, data != nullptr, {}, length};
      if (data != nullptr && length > 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        e.data.assign(p, p + length);
      }
      r.events_.push_back(std::move(e));
    }
    r.changed_.notify_all();
    return 0;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  int Count(uint32_t event) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const Event& e : events_) n += e.event == event;
    return n;
  }
  // Waits until `count` events of this kind have arrived.
  bool WaitFor(uint32_t event, int count = 1, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const Event& e : events_) n += e.event == event;
      return n >= count;
    });
  }
  // Data of every DataReceived event, in order.
  std::vector<Bytes> Received() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Bytes> out;
    for (const Event& e : events_) {
      if (e.event == 2) out.push_back(e.data);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A private home and log directory for one test; "$HOME/.kelvora/config" holds `config`.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& config = "") {
    char pattern[] = "/tmp/prplugin-test-XXXXXX";
    root_ = mkdtemp(pattern);
    Save("HOME");
    Save("KELVORA_SAFE_TMPDIR_ROOT");
    setenv("HOME", root_.c_str(), 1);
    setenv("KELVORA_SAFE_TMPDIR_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/.kelvora");
    WriteConfig(config);
  }
  ~ScopedHome() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  void WriteConfig(const std::string& config) {
    std::ofstream(root_ + "/.kelvora/config") << config;
  }
  const std::string& root() const { return root_; }

 private:
  void Save(const std::string& name) {
    const char* value = getenv(name.c_str());
    saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }

  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Descriptor numbers open in a process, from /proc/<pid>/fd.
inline std::set<int> OpenFds(pid_t pid) {
  std::set<int> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') fds.insert(atoi(entry->d_name));
    }
    closedir(d);
  }
  return fds;
}

// State letter of a process ('Z' for a zombie), or 0 when it does not exist.
inline char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// Processes whose parent is `parent` (zombies included).
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      long ppid;
      if (rest >> state >> ppid && ppid == parent) children.push_back(atoi(entry->d_name));
    }
    closedir(d);
  }
  return children;
}

using test_support::WaitUntil;

}  // namespace plugin_test

#endif  // TESTING_PLUGIN_TEST_SUPPORT_H_
