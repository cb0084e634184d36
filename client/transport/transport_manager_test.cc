/*
 * Tests the transport manager against test plugins that a per-process directory exposes under the
 * plugin's file name. Handlers registered in the manager's table add each call to a global
 * Recorder: the kind, the type word or status, the calling thread and a copy of the payload. Tests
 * compare those threads with the pools' thread ids and with the test peer's delivery thread. The
 * TestTransportPeer is found through a symbol of the loaded module; it pushes events into the
 * bound manager and keeps the frames the manager sends. The manager is one singleton for the whole
 * binary, so every test starts uninitialised with the recording handlers installed, and TearDown
 * resets everything a test may change.
 */
#include "client/transport/transport_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/mxuser.h"
#include "client/transport/log_lines_for_test.h"
#include "protocol/pdu.h"
#include "testing/log_capture.h"
#include "testing/test_transport_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds every wait in this file: Recorder::WaitFor, WaitForLine, the peer's WaitDelivered and the
// pending query's semaphore.
constexpr uint32_t kWaitMs = 20000;  // generous: the machine may be loaded

// What the registered handlers saw.
struct Handled {
  // 's' records come from the status handler, the rest from the PDU handlers of the same letter.
  char kind;  // 's'tatus, 't'ask, 'q'uery, 'x' stream
  // For 's' this holds the status code; for the others it is the header's pduType word of the
  // payload the handler received.
  uint32_t pdu_type;
  pthread_t thread;
  std::vector<uint8_t> payload;
};

// Collects records from the listener, the pool threads and the test thread under one mutex;
// notify_all wakes every waiter, whatever count it waits for.
class Recorder {
 public:
  void Add(Handled handled) {
    std::lock_guard<std::mutex> guard(mutex_);
    seen_.push_back(std::move(handled));
    changed_.notify_all();
  }
  // Counts records of every kind. On timeout it still returns what is there, so callers check the
  // size themselves.
  std::vector<Handled> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                      [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::vector<Handled> Now() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Handled> seen_;
};

Recorder g_recorder;

// Returns 100 plus the status so a test can see the handler's result reach the plugin:
// ChannelConnected, recorded as 1 below, comes back as 101.
int RecordStatus(uint32_t status) {
  g_recorder.Add({'s', status, pthread_self(), {}});
  return 100 + static_cast<int>(status);
}

// Each PDU handler owns the payload it is given, so it frees it with FreePdu once the bytes are
// copied. The length check ties the handler's length argument to the payload's own length.
int RecordPdu(char kind, void* payload, uint32_t length) {
  EXPECT_EQ(length, PayloadLength(payload));
  const auto* bytes = static_cast<const uint8_t*>(payload);
  g_recorder.Add({kind, HeaderOf(payload)->pduType, pthread_self(), {bytes, bytes + length}});
  FreePdu(payload);
  return 0;
}
int RecordTask(void* payload, uint32_t length) { return RecordPdu('t', payload, length); }
int RecordQuery(void* payload, uint32_t length) { return RecordPdu('q', payload, length); }
int RecordStream(void* payload, uint32_t length) { return RecordPdu('x', payload, length); }

// Builds a frame as the plugin delivers it: a PduHeader {type word, payload length} followed by
// the payload. For example, Words({1, 2}) gives a 16-byte frame whose header claims 8 bytes.
std::vector<uint8_t> Frame(uint32_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(kPduHeaderSize + payload.size());
  PduHeader header{type, static_cast<uint32_t>(payload.size())};
  memcpy(frame.data(), &header, sizeof(header));
  std::copy(payload.begin(), payload.end(), frame.begin() + kPduHeaderSize);
  return frame;
}

// Each word takes 4 bytes in host byte order, the same layout as the PDU structs copied with
// memcpy elsewhere.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}

// A query payload: kind, type, some data, an optional route naming `host`, the context.
std::vector<uint8_t> Query(uint32_t kind, uint64_t context, const uint8_t* host = nullptr) {
  // Kind, type and data take 12 bytes. The 8-byte context follows, so a query without a route is
  // 20 bytes; the 8 + 20 below relies on that.
  std::vector<uint8_t> payload = Words({kind, 77, 0xdeadbeef});
  // With a host the context travels inside a QueryRoute, which the manager compares against its
  // own HostUUID.
  if (host != nullptr) {
    QueryRoute route{};
    route.marker = kQueryRouteMarker;
    memcpy(route.hostUuid, host, sizeof(route.hostUuid));
    route.context = context;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&route);
    payload.insert(payload.end(), bytes, bytes + sizeof(route));
  } else {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&context);
    payload.insert(payload.end(), bytes, bytes + sizeof(context));
  }
  return payload;
}

// Threads are compared with pthread_equal, since pthread_t has no portable operator==.
bool IsOneOf(pthread_t thread, const std::vector<pthread_t>& threads) {
  return std::any_of(threads.begin(), threads.end(),
                     [&](pthread_t t) { return pthread_equal(t, thread); });
}

// Calls through to the system and counts what stays loaded.
class CountingApi : public PosixApiHelper {
 public:
  void* dlopen(const char* file, int mode) override {
    void* handle = PosixApiHelper::dlopen(file, mode);
    opened += handle != nullptr;
    return handle;
  }
  int dlclose(void* handle) override {
    ++closed;
    return PosixApiHelper::dlclose(handle);
  }
  int opened = 0;
  int closed = 0;
};

class TransportManagerTest : public ::testing::Test {
 protected:
  // Each plugin directory holds a symlink named libprkrtplugin.so to one test module. "noinit"
  // points at the module that lacks InitializeTransportPlugin, and "empty" holds nothing at all,
  // so loading from it fails.
  static void SetUpTestSuite() {
    root_ = fs::path(::testing::TempDir()) / ("transport_manager_test." + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "empty");
    for (auto [dir, module] : {std::pair{"plugin", TEST_TRANSPORT_PLUGIN},
                               std::pair{"noinit", TEST_TRANSPORT_PLUGIN_NOINIT}}) {
      fs::create_directories(root_ / dir);
      fs::create_symlink(module, root_ / dir / "libprkrtplugin.so");
    }
    // No settings files of the user: not in test mode, so the plugin comes from the
    // plugin directory.
    setenv("HOME", (root_ / "home").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // Points at the working plugin again because some tests switch the plugin directory.
  void SetUp() override {
    UsePluginDir("plugin");
    g_recorder.Clear();
    manager_.HandlerTable() = {&RecordStatus, &RecordTask, &RecordQuery, &RecordStream, nullptr};
  }
  // TearDown comes first: the test seams may be changed only while the manager is not initialised,
  // and the unload may still go through a test api.
  void TearDown() override {
    manager_.TearDown();
    manager_.SetApiForTest(nullptr);
    manager_.SetFrameCopierForTest(nullptr);
    manager_.ConfigureTxRate(true, 0);
    manager_.HandlerTable() = {};
  }

  static void UsePluginDir(const char* dir) {
    setenv("LOOM_KRT_SERVICE_PLUGIN_DIR", (root_ / dir).c_str(), 1);
  }
  // RTLD_NOLOAD returns a handle only when the module is already in the process. The dlclose drops
  // the reference this check added, so the check itself never keeps a module loaded.
  static bool Loaded(const char* module) {
    void* handle = dlopen(module, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
      dlclose(handle);
    }
    return handle != nullptr;
  }
  // The far side of the bound test plugin; valid until TearDown unloads it.
  static TestTransportPeer* Peer() {
    void* handle = dlopen(TEST_TRANSPORT_PLUGIN, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
      return nullptr;
    }
    // The module exports a function under kTestPluginPeerSymbol that returns its peer object.
    auto peer = reinterpret_cast<TestPluginPeerFn>(dlsym(handle, kTestPluginPeerSymbol));
    dlclose(handle);  // the manager's own handle keeps the module loaded
    return peer != nullptr ? peer() : nullptr;
  }
  // Waits for a log line made on another thread.
  bool WaitForLine(uint32_t level, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!LoggedPrefix(log_, level, text)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Runs OnDataReceived on a copy of `frame`, as the pools do.
  int Receive(const std::vector<uint8_t>& frame) {
    void* copy = CopyFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    return manager_.OnDataReceived(copy, static_cast<uint32_t>(frame.size()));
  }

  static inline fs::path root_;
  TransportManager& manager_ = TransportManager::Instance();
  LogCapture log_;
};

// Each row gives the requested total, the expected pool sizes and whether each correction line is
// logged. 8 splits into 2 normal and 6 critical. 3 and 4 give 1+2 and 1+3 with no correction. 2, 1
// and 0 all end at 1 and 2 with both corrections logged.
TEST_F(TransportManagerTest, SplitsRequestedThreadsBetweenThePools) {
  struct Case {
    uint32_t requested;
    size_t normal;
    size_t critical;
    bool normal_corrected;
    bool critical_corrected;
  } const cases[] = {
      {8, 2, 6, false, false}, {2, 1, 2, true, true}, {3, 1, 2, false, false},
      {4, 1, 3, false, false}, {0, 1, 2, true, true},  // nothing left over: never a wrapped-around
                                                       // count
      {1, 1, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    LogCapture& log = log_;
    log.Clear();
    ASSERT_TRUE(manager_.Initialize(0, Client, c.requested));
    EXPECT_EQ(manager_.NormalPool().ThreadCount(), c.normal);
    EXPECT_EQ(manager_.CriticalPool().ThreadCount(), c.critical);
    EXPECT_EQ(Logged(log, kLogInfo, "Initialize, unexpected normal thread number, set it to 1.\n"),
              c.normal_corrected);
    EXPECT_EQ(
        Logged(log, kLogInfo, "Initialize, unexpected critical thread number, set it to 2.\n"),
        c.critical_corrected);
    EXPECT_TRUE(Logged(log, kLogInfo, "Initialize, initializing the transport manager...\n"));
    EXPECT_TRUE(Logged(log, kLogInfo, "Initialize, successfully initialized transport manager.\n"));
    // Initialize binds the plugin in the role it was given, as the peer reports it.
    ASSERT_NE(Peer(), nullptr);
    EXPECT_EQ(Peer()->Role(), Client);
    EXPECT_NE(manager_.Record().sendCallback.load(), nullptr);

    // Each round must end unloaded, because the next round's Initialize loads the plugin again.
    EXPECT_TRUE(manager_.TearDown());
    EXPECT_FALSE(manager_.NormalPool().Running());
    EXPECT_FALSE(manager_.CriticalPool().Running());
    EXPECT_EQ(manager_.Record().sendCallback.load(), nullptr);
    EXPECT_FALSE(Loaded(TEST_TRANSPORT_PLUGIN));
  }
}

TEST_F(TransportManagerTest, HostUuidIsARandomUuidInText) {
  ASSERT_TRUE(manager_.Initialize(0, Client, 8));
  const std::string first = manager_.HostUUID();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
      << first;
  EXPECT_TRUE(Logged(log_, kLogInfo, "Initialize, HostUUID = " + first + ".\n"));
  uuid_t binary;
  ASSERT_EQ(uuid_parse(first.c_str(), binary), 0);
  // The high nibble of byte 6 carries the UUID version.
  EXPECT_EQ(binary[6] >> 4, 4);  // version 4: random
  ASSERT_TRUE(manager_.TearDown());
  // A second Initialize after a tear-down draws a fresh UUID instead of keeping the old one.
  ASSERT_TRUE(manager_.Initialize(0, Client, 8));
  EXPECT_NE(manager_.HostUUID(), first);
}

TEST_F(TransportManagerTest, FailedInitializeStopsThePoolsAndUnloads) {
  struct Case {
    const char* where;
    uint32_t transport_type;
    uint32_t role;
    const char* dir;
    const char* line;
    const char* module;
  } const cases[] = {
      {"transport type other than 0", 1, Client, "plugin",
       "Initialize, trying to load an invalid transport plugin, type 1.\n", TEST_TRANSPORT_PLUGIN},
      {"no plugin file", 0, Client, "empty",
       "Initialize, failed to load loom transport plugin, error ", TEST_TRANSPORT_PLUGIN},
      {"plugin lacks InitializeTransportPlugin", 0, Client, "noinit",
       "Initialize, failed to locate transport initializing entry.\n",
       TEST_TRANSPORT_PLUGIN_NOINIT},
      {"plugin refuses the role", 0, 9, "plugin",
       "Initialize, failed to call transport initializing entry.\n", TEST_TRANSPORT_PLUGIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    LogCapture& log = log_;
    log.Clear();
    // A fresh counter for each case, so opened and closed compare only this case's calls.
    CountingApi api;
    manager_.SetApiForTest(&api);
    UsePluginDir(c.dir);
    EXPECT_FALSE(manager_.Initialize(c.transport_type, c.role, 8));
    EXPECT_TRUE(LoggedPrefix(log, kLogError, c.line));
    EXPECT_FALSE(
        Logged(log, kLogInfo, "Initialize, successfully initialized transport manager.\n"));
    EXPECT_FALSE(manager_.NormalPool().Running());
    EXPECT_FALSE(manager_.CriticalPool().Running());
    // Every handle obtained before the failure was closed again.
    EXPECT_EQ(api.opened, api.closed);
    EXPECT_FALSE(Loaded(c.module));
    EXPECT_TRUE(manager_.TearDown());  // back in the constructed state: nothing to do
    // The api is a loop-local object, so the manager must stop pointing at it before the iteration
    // ends.
    manager_.SetApiForTest(nullptr);
  }
}

// Test mode names the plugin "./libprkrtplugin.so": it is looked for beside this
// program, whatever the working directory, and never in the plugin directory.
TEST_F(TransportManagerTest, TestModeLoadsThePluginFromTheProgramsFolder) {
  // Records each file name and refuses every load, so Initialize fails right after its first
  // attempt; only the path it chose matters here.
  struct RecordingApi : PosixApiHelper {
    void* dlopen(const char* file, int) override {
      files.emplace_back(file);
      return nullptr;
    }
    std::vector<std::string> files;
  } api;
  fs::create_directories(root_ / "home" / ".kelvora");
  // This settings line turns on test mode for the Initialize below.
  std::ofstream(root_ / "home" / ".kelvora" / "config") << "printRedirection.CIMode = true\n";
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "plugin");  // holds a libprkrtplugin.so: not the one to take
  manager_.SetApiForTest(&api);
  EXPECT_FALSE(manager_.Initialize(0, Client, 8));
  // Restores the directory and removes the settings before any assertion can return early, so
  // later tests never run in test mode.
  fs::current_path(before);
  fs::remove(root_ / "home" / ".kelvora" / "config");
  ASSERT_EQ(api.files.size(), 1u);
  // The expected path comes from the running executable's folder, not from the working directory
  // the test changed above.
  EXPECT_EQ(fs::path(api.files[0]),
            fs::read_symlink("/proc/self/exe").parent_path() / "libprkrtplugin.so");
  EXPECT_TRUE(LoggedPrefix(log_, kLogError, "Initialize, failed to load loom transport plugin"));
}

TEST_F(TransportManagerTest, RoutesEachPduToItsHandlerOnItsThread) {
  ASSERT_TRUE(manager_.Initialize(0, Client, 8));
  TestTransportPeer* peer = Peer();
  ASSERT_NE(peer, nullptr);

  // A status event carries no data; the status handler gets the event code itself.
  peer->Push(ChannelConnected, nullptr, 0);
  ASSERT_TRUE(peer->WaitDelivered(kWaitMs));
  EXPECT_EQ(peer->LastResult(), 101);  // the status handler's result goes back
  ASSERT_EQ(g_recorder.Now().size(), 1u);
  EXPECT_EQ(g_recorder.Now()[0].pdu_type, 1u);
  g_recorder.Clear();

  // A stream is handled on the listener thread before the dispatcher returns.
  const std::vector<uint8_t> stream = Words({STREAM_FLAG_DATA, 2, 1, 9, 4, 0x41424344});
  // 8 + 24 is the header plus the stream's six words.
  peer->Push(DataReceived, Frame(PDU_TYPE_STREAM, stream).data(), 8 + 24);
  ASSERT_TRUE(peer->WaitDelivered(kWaitMs));
  std::vector<Handled> seen = g_recorder.Now();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, 'x');
  EXPECT_EQ(seen[0].payload, stream);
  // The stream was handled by the thread that delivered the event, before the dispatcher returned.
  EXPECT_TRUE(pthread_equal(seen[0].thread, peer->DeliveryThread()));
  EXPECT_EQ(peer->LastResult(), 0);
  g_recorder.Clear();

  // Tasks go to the normal pool, queries to the critical pool.
  const std::vector<uint8_t> task = Words({TASK_TYPE_EXCHANGE_VERSION, 0x02010002});
  const std::vector<uint8_t> empty_task;  // a task without even its type: the handler's business
  const std::vector<uint8_t> query = Query(0, 5);
  // Two tasks are pushed, so the serial task queue has a second PDU waiting behind the first.
  for (const auto* payload : {&task, &empty_task}) {
    std::vector<uint8_t> frame = Frame(PDU_TYPE_TASK, *payload);
    peer->Push(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
  }
  std::vector<uint8_t> frame = Frame(PDU_TYPE_QUERY, query);
  peer->Push(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
  peer->Push(MessageDone, nullptr, 0);
  ASSERT_TRUE(peer->WaitDelivered(kWaitMs));
  EXPECT_EQ(peer->LastResult(), 0);
  // Tasks and queries finish on pool threads after delivery, so the test waits for all three
  // records.
  seen = g_recorder.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  int tasks = 0;
  for (const Handled& h : seen) {
    if (h.kind == 't') {
      ++tasks;
      EXPECT_TRUE(h.payload == task || h.payload == empty_task);
      EXPECT_TRUE(IsOneOf(h.thread, manager_.NormalPool().ThreadIds()));
    } else {
      EXPECT_EQ(h.kind, 'q');
      EXPECT_EQ(h.payload, query);
      EXPECT_TRUE(IsOneOf(h.thread, manager_.CriticalPool().ThreadIds()));
    }
  }
  EXPECT_EQ(tasks, 2);

  // Types without a handler reach the pool and are dropped there.
  for (uint32_t type : {3u, 7u}) {
    frame = Frame(type, Words({1, 2}));
    peer->Push(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
  }
  EXPECT_TRUE(WaitForLine(kLogError,
                          "OnDataReceived, handler is not set for PDU type 3, drop the data!\n"));
  EXPECT_TRUE(WaitForLine(kLogError, "OnDataReceived, unsupported pdu type 7, data "));
  // Still three records: neither PDU reached a handler.
  EXPECT_EQ(g_recorder.Now().size(), 3u);
}

// The agent's tasks depend on each other: handled one at a time, in arrival order, on
// the normal pool, even when some take a while; queries are not held up behind them.
struct SlowTasks {
  // The first payload word numbers the task. Task 0 blocks until the test releases it, and each
  // number ending in 1 sleeps, giving a later task the chance to overtake if the queue ever
  // allowed it.
  static int Handle(void* payload, uint32_t length) {
    uint32_t number = 0;
    if (length >= sizeof(number)) memcpy(&number, payload, sizeof(number));
    // fetch_add returns the earlier count, so a nonzero value means another task handler is
    // running at the same moment.
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (number == 0) {
      std::unique_lock<std::mutex> lock(mutex);
      first_entered = true;
      changed.notify_all();
      changed.wait(lock, [] { return release_first; });
    } else if (number % 10 == 1) {
      std::this_thread::sleep_for(1ms);  // a slow one: the next may overtake, if allowed
    }
    inside.fetch_sub(1);
    return RecordTask(payload, length);
  }
  static inline std::atomic<int> inside{0};
  static inline std::atomic<bool> overlapped{false};
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool first_entered = false;
  static inline bool release_first = false;
};

TEST_F(TransportManagerTest, TasksAreHandledOneAtATimeInArrivalOrder) {
  // The table is written before Initialize, while the manager reads it only afterwards.
  manager_.HandlerTable().taskHandler = &SlowTasks::Handle;
  ASSERT_TRUE(manager_.Initialize(0, Client, 8));
  TestTransportPeer* peer = Peer();
  ASSERT_NE(peer, nullptr);
  constexpr uint32_t kTasks = 100;
  for (uint32_t i = 0; i < kTasks; ++i) {
    std::vector<uint8_t> frame = Frame(PDU_TYPE_TASK, Words({i, 0xabcd}));
    peer->Push(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
  }
  {
    std::unique_lock<std::mutex> lock(SlowTasks::mutex);
    ASSERT_TRUE(SlowTasks::changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                            [] { return SlowTasks::first_entered; }));
  }
  // While the first task is still being handled, a query gets through.
  const std::vector<uint8_t> query = Query(0, 5);
  std::vector<uint8_t> frame = Frame(PDU_TYPE_QUERY, query);
  peer->Push(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
  std::vector<Handled> seen = g_recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, 'q');
  {
    std::lock_guard<std::mutex> lock(SlowTasks::mutex);
    SlowTasks::release_first = true;
    SlowTasks::changed.notify_all();
  }

  // kTasks + 1 because the query's record comes first.
  seen = g_recorder.WaitFor(kTasks + 1);
  ASSERT_EQ(seen.size(), kTasks + 1);
  EXPECT_FALSE(SlowTasks::overlapped);
  for (uint32_t i = 0; i < kTasks; ++i) {
    // The offset of 1 skips the query's record; after it the tasks must appear in their pushed
    // order.
    const Handled& h = seen[i + 1];
    EXPECT_EQ(h.kind, 't');
    EXPECT_EQ(h.payload, Words({i, 0xabcd})) << "task " << i << " out of order";
    EXPECT_TRUE(IsOneOf(h.thread, manager_.NormalPool().ThreadIds()));
  }
}

TEST_F(TransportManagerTest, DropsPdusThatNoHandlerTakes) {
  ASSERT_TRUE(manager_.Initialize(0, Client, 8));
  uuid_t own;
  ASSERT_EQ(uuid_parse(manager_.HostUUID().c_str(), own), 0);
  uuid_t other;
  uuid_generate_random(other);

  // Each case runs on the test thread and checks the exact result code and the error line logged.
  struct Case {
    const char* where;
    std::vector<uint8_t> frame;
    int result;
    const char* line;  // error line it must log (a prefix)
  } const cases[] = {
      {"reserved type has no handler", Frame(PDU_TYPE_RESERVED, Words({1})), TRANSPORT_NO_HANDLER,
       "OnDataReceived, handler is not set for PDU type 3, drop the data!\n"},
      {"type above 3", Frame(7, Words({1})), TRANSPORT_UNSUPPORTED_PDU,
       "OnDataReceived, unsupported pdu type 7, data "},
      {"type word of a slice", Frame(0x02010005, Words({1})), TRANSPORT_UNSUPPORTED_PDU,
       "OnDataReceived, unsupported pdu type 33619973, data "},
      {"query payload too short for its kind", Frame(PDU_TYPE_QUERY, {1, 0, 0}),
       TRANSPORT_UNSUPPORTED_PDU, "OnDataReceived, query payload of 3 bytes has no query kind"},
      {"empty query payload", Frame(PDU_TYPE_QUERY, {}), TRANSPORT_UNSUPPORTED_PDU,
       "OnDataReceived, query payload of 0 bytes has no query kind"},
      {"response without a route, nobody waits", Frame(PDU_TYPE_QUERY, Query(1, 9)), 0,
       "OnDataReceived, query response with unknown context id, dropping PDU.\n"},
      {"response routed to this host, nobody waits", Frame(PDU_TYPE_QUERY, Query(1, 9, own)), 0,
       "OnDataReceived, query response with unknown context id, dropping PDU.\n"},
      {"response routed to another host", Frame(PDU_TYPE_QUERY, Query(1, 9, other)), 0,
       "UpForward, platform not supported yet.\n"},
      {"bare kind word of a response", Frame(PDU_TYPE_QUERY, Words({1})), 0,
       "OnDataReceived, query response with unknown context id, dropping PDU.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    LogCapture& log = log_;
    log.Clear();
    EXPECT_EQ(Receive(c.frame), c.result);
    EXPECT_TRUE(LoggedPrefix(log, kLogError, c.line));
  }
  {
    // A response for another host must not be looked up among this process's waiting queries.
    SCOPED_TRACE("foreign response is not looked up");
    LogCapture& log = log_;
    log.Clear();
    Receive(Frame(PDU_TYPE_QUERY, Query(1, 9, other)));
    EXPECT_FALSE(LoggedPrefix(log, kLogError, "OnDataReceived, query response with unknown"));
  }
  // With their handlers cleared, tasks and queries both return TRANSPORT_NO_HANDLER and reach no
  // recorder.
  manager_.HandlerTable().taskHandler = nullptr;
  manager_.HandlerTable().queryHandler = nullptr;
  EXPECT_EQ(Receive(Frame(PDU_TYPE_TASK, Words({1}))), TRANSPORT_NO_HANDLER);
  EXPECT_EQ(Receive(Frame(PDU_TYPE_QUERY, Query(0, 1))), TRANSPORT_NO_HANDLER);
  EXPECT_TRUE(g_recorder.Now().empty());
}

TEST_F(TransportManagerTest, PendingQueryGetsItsResponseOnce) {
  ASSERT_TRUE(manager_.Initialize(0, Client, 8));
  PendingQuery waiting;
  waiting.done = MXUser_CreateSemaphore("testQueryDone", 0);
  // Registers a 64-bit context that uses all eight bytes, so a lookup on a shortened context would
  // miss it.
  ASSERT_TRUE(manager_.RegisterPendingQuery(0x1122334455667788ull, &waiting));
  // A second registration under the same context is refused while the first is still there.
  EXPECT_FALSE(manager_.RegisterPendingQuery(0x1122334455667788ull, &waiting));

  // Kind 1 marks a response. Without a route the context follows right after the data.
  const std::vector<uint8_t> response = Query(1, 0x1122334455667788ull);
  std::vector<uint8_t> frame = Frame(PDU_TYPE_QUERY, response);
  Peer()->Push(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
  // The response path raises `done` after storing the response, so this wait is also the point
  // where the stored pointer can be read.
  ASSERT_TRUE(MXUser_TimedDownSemaphore(waiting.done, kWaitMs));
  ASSERT_NE(waiting.response, nullptr);
  // The stored payload has the response's length and bytes. The waiter owns it and frees it.
  EXPECT_EQ(PayloadLength(waiting.response), response.size());
  EXPECT_EQ(memcmp(waiting.response, response.data(), response.size()), 0);
  FreePdu(waiting.response);

  // The entry went with the first response.
  Peer()->Push(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
  EXPECT_TRUE(WaitForLine(
      kLogError, "OnDataReceived, query response with unknown context id, dropping PDU.\n"));
  EXPECT_TRUE(g_recorder.Now().empty());
  MXUser_DestroySemaphore(waiting.done);
}

TEST_F(TransportManagerTest, RefusesEventsItCannotUse) {
  struct Case {
    const char* where;
    uint32_t event;
    std::vector<uint8_t> data;  // exact size: reading past it is a heap overrun
    bool null_data;
    int result;
    const char* line;  // logged error, or null for none
  };
  // The header claims 100 payload bytes but only 10 follow, an 18-byte frame that is logged with
  // the claim in hex.
  PduHeader lying{PDU_TYPE_TASK, 100};
  std::vector<uint8_t> lying_frame(8 + 10);
  memcpy(lying_frame.data(), &lying, sizeof(lying));
  // The claimed length is 0xffffffff; adding the 8 header bytes does not fit in 32 bits, and the
  // frame must still be refused.
  PduHeader huge{PDU_TYPE_STREAM, 0xFFFFFFFF};
  std::vector<uint8_t> huge_frame(8);
  memcpy(huge_frame.data(), &huge, sizeof(huge));
  // MessageDone, MessageAborted and the unknown event 77 all return 0, and none of them reaches a
  // handler.
  const Case cases[] = {
      {"data event without data",
       DataReceived,
       {},
       true,
       TRANSPORT_UNSUPPORTED_PDU,
       "TransEventDispatcher, frame of 0 bytes is too short for a PDU header"},
      {"frame shorter than a header",
       DataReceived,
       {0, 0, 0, 0},
       false,
       TRANSPORT_UNSUPPORTED_PDU,
       "TransEventDispatcher, frame of 4 bytes is too short for a PDU header"},
      {"payload shorter than the header claims", DataReceived, lying_frame, false,
       TRANSPORT_UNSUPPORTED_PDU,
       "TransEventDispatcher, frame of 18 bytes is shorter than its header claims (payload 0x64)"},
      {"length word at its maximum", DataReceived, huge_frame, false, TRANSPORT_UNSUPPORTED_PDU,
       "TransEventDispatcher, frame of 8 bytes is shorter than its header claims (payload "
       "0xffffffff)"},
      {"message done", MessageDone, {}, true, 0, nullptr},
      {"message aborted", MessageAborted, {}, true, 0, nullptr},
      {"unknown event", 77, {}, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    LogCapture& log = log_;
    log.Clear();
    std::vector<uint8_t> data = c.data;  // heap copy of exactly this size
    EXPECT_EQ(manager_.TransEventDispatcher(c.event, c.null_data ? nullptr : data.data(),
                                            static_cast<uint32_t>(data.size())),
              c.result);
    if (c.line != nullptr) {
      EXPECT_TRUE(LoggedPrefix(log, kLogError, c.line));
    }
  }
  EXPECT_TRUE(g_recorder.Now().empty());

  // Without a status handler a channel event returns TRANSPORT_NO_HANDLER and logs the missing
  // handler.
  manager_.HandlerTable().statusHandler = nullptr;
  EXPECT_EQ(manager_.TransEventDispatcher(ChannelDisconnected, nullptr, 0), TRANSPORT_NO_HANDLER);
  EXPECT_TRUE(
      Logged(log_, kLogError, "TransEventDispatcher, channel status handler is not set.\n"));
}

// Fails every copy, or every copy after the first.
int g_copies_left = 0;
// The post-decrement makes a start value of 0 fail the first copy, while a start value of 1 lets
// one copy through.
void* LimitedCopier(const void* frame, uint32_t length) {
  return g_copies_left-- > 0 ? CopyFrame(frame, length) : nullptr;
}

TEST_F(TransportManagerTest, OutOfMemoryWhileCopyingIsReportedAndLeaksNothing) {
  manager_.SetFrameCopierForTest(&LimitedCopier);
  // The dispatcher's own copy fails, so it reports out of memory and no handler runs.
  g_copies_left = 0;
  std::vector<uint8_t> frame = Frame(PDU_TYPE_STREAM, Words({1, 2, 3, 4, 0}));
  EXPECT_EQ(manager_.TransEventDispatcher(DataReceived, frame.data(),
                                          static_cast<uint32_t>(frame.size())),
            TRANSPORT_OUT_OF_MEMORY);
  EXPECT_TRUE(Logged(log_, kLogError, "TransEventDispatcher, failed to allocate memory.\n"));
  EXPECT_TRUE(g_recorder.Now().empty());

  // The response path copies again; when that fails the frame it owns is freed.
  g_copies_left = 0;
  // The frame is copied with the real CopyFrame, so only the manager's second copy, made on the
  // response path, fails. 8 + 20 is the header plus Query(1, 3)'s 20 bytes.
  void* response = CopyFrame(Frame(PDU_TYPE_QUERY, Query(1, 3)).data(), 8 + 20);
  EXPECT_EQ(manager_.OnDataReceived(response, 8 + 20), TRANSPORT_OUT_OF_MEMORY);
  EXPECT_TRUE(Logged(log_, kLogError, "OnDataReceived, failed to allocate memory.\n"));
}

TEST_F(TransportManagerTest, SendsThroughTheBoundPlugin) {
  ASSERT_TRUE(manager_.Initialize(0, Client, 8));
  TestTransportPeer* peer = Peer();
  ASSERT_NE(peer, nullptr);

  const uint32_t version = 0x03020001;
  // The free function forwards to the singleton and sends the same kind of task PDU as the member
  // function.
  ASSERT_TRUE(SendTaskMessage("SendTest", TASK_TYPE_EXCHANGE_VERSION, &version, 4));
  ASSERT_TRUE(manager_.SendTaskMessage("SendTest", TASK_TYPE_START_PRINTER_MONITOR, nullptr, 0));
  std::vector<std::vector<uint8_t>> sent = peer->SentFrames();
  ASSERT_EQ(sent.size(), 2u);
  // A task's payload is its type word followed by the data, so the version makes it two words.
  EXPECT_EQ(sent[0], Frame(PDU_TYPE_TASK, Words({TASK_TYPE_EXCHANGE_VERSION, version})));
  EXPECT_EQ(sent[1], Frame(PDU_TYPE_TASK, Words({TASK_TYPE_START_PRINTER_MONITOR})));

  // Without a rate a large PDU travels whole.
  void* big = AllocatePdu(100000);
  memset(big, 0x5a, 100000);
  EXPECT_EQ(manager_.SendPdu(big), TRANSPORT_OK);
  sent = peer->SentFrames();
  ASSERT_EQ(sent.size(), 3u);
  // 100008 is the 8-byte header plus the 100000-byte payload.
  EXPECT_EQ(sent[2].size(), 100008u);

  // With one it is cut into slices.
  manager_.ConfigureTxRate(true, 4000);
  EXPECT_EQ(manager_.SendPdu(big), TRANSPORT_OK);
  sent = peer->SentFrames();
  ASSERT_EQ(sent.size(), 3u + 25u);  // 24 slices of 4096, one of 1696
  EXPECT_EQ(sent.back().size(), 8u + 1696u);
  FreePdu(big);

  peer->SetSendResult(TRANSPORT_FAILED);
  // A failed send makes SendTaskMessage return false and log the transport's result code after the
  // name it was given.
  EXPECT_FALSE(SendTaskMessage("SendTest", TASK_TYPE_PRINTER_COUNT, &version, 4));
  EXPECT_TRUE(Logged(log_, kLogError, "SendTest - failed to send task message with error(1)\n"));

  ASSERT_TRUE(manager_.TearDown());
  void* task = AllocatePdu(4);
  // After the tear-down the record's send callback is cleared, so sending reports that no callback
  // is bound.
  EXPECT_EQ(manager_.SendPdu(task), TRANSPORT_NO_SEND_CALLBACK);
  FreePdu(task);
}

// The accepted range includes both ends, 200 and 4000. supportSlice is stored as given even when
// the rate is refused, and a rate of 500 is kept even when slicing is off.
TEST_F(TransportManagerTest, ConfigureTxRateAcceptsOnly200To4000) {
  struct Case {
    bool support_slice;
    uint32_t requested;
    uint32_t rate;
  } const cases[] = {
      {true, 199, 0},  {true, 200, 200},  {true, 1000, 1000}, {true, 4000, 4000},
      {true, 4001, 0}, {false, 500, 500}, {true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    LogCapture& log = log_;
    log.Clear();
    manager_.ConfigureTxRate(c.support_slice, c.requested);
    EXPECT_EQ(manager_.Record().supportSlice, c.support_slice ? 1 : 0);
    EXPECT_EQ(manager_.Record().mMaxTxRateKBps.load(), c.rate);
    const std::string line = "ConfigureTxRate, mMaxTxRateKBps [" + std::to_string(c.requested) +
                             "] is out of range[200, 4000], reset to 0.\n";
    // The verbose line appears exactly in the rows where the stored rate ends up 0, the requested
    // 0 included.
    EXPECT_EQ(Logged(log, kLogVerbose, line), c.rate == 0);
  }
}

TEST_F(TransportManagerTest, InitializeAndTearDownOutOfTurn) {
  EXPECT_TRUE(manager_.TearDown());  // never initialised: nothing to do
  ASSERT_TRUE(manager_.Initialize(0, Client, 8));
  // The refused second call leaves the first one's pools in place: 8 threads still split 2 and 6.
  EXPECT_FALSE(manager_.Initialize(0, Client, 8));
  EXPECT_TRUE(
      Logged(log_, kLogError, "Initialize, the transport manager is already initialized.\n"));
  EXPECT_EQ(manager_.NormalPool().ThreadCount(), 2u);
  EXPECT_EQ(manager_.CriticalPool().ThreadCount(), 6u);
  EXPECT_TRUE(manager_.TearDown());
  // A second tear-down finds nothing to undo and still reports success.
  EXPECT_TRUE(manager_.TearDown());
}

}  // namespace
