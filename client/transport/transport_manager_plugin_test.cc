// The transport manager bound to the built channel plugin (libprkrtplugin.so) in the
// client role, through real pipes: this process plays the bridge. Each test swaps the
// process's standard input and output for two pipes whose far ends it holds, lets the
// manager load the plugin from its build directory, writes the bridge's frames into
// descriptor 0 and reads the client's frames from descriptor 1.
//
// A test binary of its own: main() moves GoogleTest's output to a copy of the real
// standard output (descriptor 1 carries frames here, and one stray byte would corrupt
// both the frame stream and the test report) and points HOME and the per-user safe
// directory, where the plugin writes its log file, at a private temporary directory
// before the plugin is first loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "client/transport/transport_manager.h"
#include "protocol/pdu.h"
#include "protocol/transport_instance.h"
#include "testing/log_capture.h"
#include "testing/log_lines_for_test.h"

#ifndef PRKRTPLUGIN_DIR
#error "PRKRTPLUGIN_DIR must name the directory of the built libprkrtplugin.so"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto kWait = std::chrono::seconds(20);  // generous: the machine may be loaded
const std::string kPluginPath = std::string(PRKRTPLUGIN_DIR) + "/libprkrtplugin.so";

// What the registered handlers saw, in the order they saw it.
struct Handled {
  char kind;       // 's'tatus, 't'ask, 'q'uery, 'x' stream
  uint32_t value;  // the status, or the PDU's type word
  pthread_t thread;
  Bytes payload;
};

class Recorder {
 public:
  void Add(Handled handled) {
    std::lock_guard<std::mutex> guard(mutex_);
    seen_.push_back(std::move(handled));
    changed_.notify_all();
  }
  // Waits until `count` records of `kind` are there; returns every record so far.
  std::vector<Handled> WaitFor(char kind, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return CountLocked(kind) >= count; });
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
  size_t CountLocked(char kind) const {
    return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(),
                                             [&](const Handled& h) { return h.kind == kind; }));
  }

  std::mutex mutex_;  // guards seen_
  std::condition_variable changed_;
  std::vector<Handled> seen_;
};

Recorder g_recorder;

int RecordStatus(uint32_t status) {
  g_recorder.Add({'s', status, pthread_self(), {}});
  return 0;
}
int RecordPdu(char kind, void* payload, uint32_t length) {
  EXPECT_EQ(length, PayloadLength(payload));
  const auto* bytes = static_cast<const uint8_t*>(payload);
  g_recorder.Add({kind, HeaderOf(payload)->pduType, pthread_self(), Bytes(bytes, bytes + length)});
  FreePdu(payload);
  return 0;
}
int RecordTask(void* payload, uint32_t length) { return RecordPdu('t', payload, length); }
int RecordQuery(void* payload, uint32_t length) { return RecordPdu('q', payload, length); }
int RecordStream(void* payload, uint32_t length) { return RecordPdu('x', payload, length); }

std::vector<Handled> OfKind(const std::vector<Handled>& all, char kind) {
  std::vector<Handled> result;
  std::copy_if(all.begin(), all.end(), std::back_inserter(result),
               [&](const Handled& h) { return h.kind == kind; });
  return result;
}

Bytes Frame(uint32_t type_word, const Bytes& payload) {
  Bytes frame(kPduHeaderSize + payload.size());
  const PduHeader header{type_word, static_cast<uint32_t>(payload.size())};
  memcpy(frame.data(), &header, sizeof(header));
  std::copy(payload.begin(), payload.end(), frame.begin() + kPduHeaderSize);
  return frame;
}
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes bytes(words.size() * 4);
  memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}
// The bridge's 12-byte event frame carrying a TransportEvent code.
Bytes EventFrameOf(uint32_t code) { return Frame(PDU_TYPE_EVENT, Words({code})); }
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// One slice of a PDU: type word {uniqueId, flag, type} and the slice's bytes.
Bytes SliceFrame(uint16_t id, uint8_t flag, uint8_t type, const Bytes& whole, size_t from,
                 size_t to) {
  const uint32_t word = id | static_cast<uint32_t>(flag) << 16 | static_cast<uint32_t>(type) << 24;
  return Frame(word, Bytes(whole.begin() + static_cast<ptrdiff_t>(from),
                           whole.begin() + static_cast<ptrdiff_t>(to)));
}

bool IsOneOf(pthread_t thread, const std::vector<pthread_t>& threads) {
  return std::any_of(threads.begin(), threads.end(),
                     [&](pthread_t t) { return pthread_equal(t, thread) != 0; });
}

bool PluginLoaded() {
  void* handle = dlopen(kPluginPath.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

class TransportManagerPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorder.Clear();
    saved_in_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved_in_, 0);
    ASSERT_GE(saved_out_, 0);
    ASSERT_EQ(pipe2(to_client_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_client_, O_CLOEXEC), 0);
    ASSERT_EQ(dup2(to_client_[0], STDIN_FILENO), STDIN_FILENO);
    ASSERT_EQ(dup2(from_client_[1], STDOUT_FILENO), STDOUT_FILENO);
    CloseFd(to_client_[0]);
    CloseFd(from_client_[1]);

    ASSERT_FALSE(PluginLoaded());
    manager_.HandlerTable() = {&RecordStatus, &RecordTask, &RecordQuery, &RecordStream, nullptr};
    ASSERT_TRUE(manager_.Initialize(0, Client, 8));
    ASSERT_TRUE(PluginLoaded());
    ASSERT_NE(manager_.Record().sendCallback.load(), nullptr);
  }

  void TearDown() override {
    // Every test ends with the manager's tear-down: it must report success, unbind the
    // plugin and unload it whatever the traffic was.
    EXPECT_TRUE(manager_.TearDown());
    EXPECT_EQ(manager_.Record().sendCallback.load(), nullptr);
    EXPECT_FALSE(manager_.NormalPool().Running());
    EXPECT_FALSE(manager_.CriticalPool().Running());
    EXPECT_FALSE(PluginLoaded());
    manager_.ConfigureTxRate(true, 0);
    manager_.HandlerTable() = {};
    if (saved_in_ >= 0) dup2(saved_in_, STDIN_FILENO);
    if (saved_out_ >= 0) dup2(saved_out_, STDOUT_FILENO);
    for (int* fd : {&saved_in_, &saved_out_, &to_client_[0], &to_client_[1], &from_client_[0],
                    &from_client_[1]}) {
      CloseFd(*fd);
    }
    EXPECT_FALSE(LoggedPrefix(log_, kLogError, "")) << log_.Dump();
  }

  static void CloseFd(int& fd) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }

  // Writes bytes into the client's standard input, as the bridge does.
  void Send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(to_client_[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0) << strerror(errno);
      done += static_cast<size_t>(n);
    }
  }
  // Reads exactly n bytes of what the client wrote to its standard output; fails after
  // the wait time rather than hanging.
  Bytes Receive(size_t n) {
    Bytes bytes(n);
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (done < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{from_client_[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "nothing more on the client's output after " << done << " of " << n
                      << " bytes";
        return {};
      }
      ssize_t r = read(from_client_[0], bytes.data() + done, n - done);
      if (r <= 0) {
        ADD_FAILURE() << "the client's output ended after " << done << " of " << n << " bytes";
        return {};
      }
      done += static_cast<size_t>(r);
    }
    return bytes;
  }
  // One frame written by the client, header included.
  Bytes ReceiveFrame() {
    Bytes header = Receive(kPduHeaderSize);
    if (header.size() != kPduHeaderSize) return {};
    PduHeader h;
    memcpy(&h, header.data(), sizeof(h));
    return Join({header, Receive(h.payloadLength)});
  }
  // Lets the listener report ChannelConnected and returns the thread it reported on.
  pthread_t Connect() {
    Send(EventFrameOf(ChannelConnected));
    std::vector<Handled> seen = g_recorder.WaitFor('s', 1);
    if (seen.empty()) {
      ADD_FAILURE() << "ChannelConnected never reached the status handler";
      return pthread_self();
    }
    return seen[0].thread;
  }

  TransportManager& manager_ = TransportManager::Instance();
  LogCapture log_;  // the manager's log (the plugin logs to a file of its own)
  int saved_in_ = -1;
  int saved_out_ = -1;
  int to_client_[2] = {-1, -1};
  int from_client_[2] = {-1, -1};
};

TEST_F(TransportManagerPluginTest, ChannelEventsReachTheStatusHandlerFromTheListener) {
  // MessageDone travels as an event frame too; the manager has nothing to do with it.
  Send(EventFrameOf(MessageDone));
  Send(EventFrameOf(ChannelConnected));
  std::vector<Handled> seen = g_recorder.WaitFor('s', 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value, static_cast<uint32_t>(ChannelConnected));
  EXPECT_FALSE(pthread_equal(seen[0].thread, pthread_self()));
  EXPECT_FALSE(IsOneOf(seen[0].thread, manager_.NormalPool().ThreadIds()));
  EXPECT_FALSE(IsOneOf(seen[0].thread, manager_.CriticalPool().ThreadIds()));
}

TEST_F(TransportManagerPluginTest, RoutesEachPduToItsThread) {
  const pthread_t listener = Connect();

  // Streams interleaved with a task and a query: the streams run on the listener in the
  // order they arrived, the task on the normal pool, the query on the critical pool.
  constexpr uint32_t kStreams = 40;
  const Bytes task = Words({TASK_TYPE_EXCHANGE_VERSION, 0x02010002});
  const Bytes query = Words({0, 77, 0xdeadbeef, 5, 0});  // a request with context 5
  std::vector<Bytes> streams;
  Bytes input;
  for (uint32_t i = 0; i < kStreams; ++i) {
    streams.push_back(Words({STREAM_FLAG_DATA, kStreamTypeHasData, 1, 9, 4, i}));
    input = Join({input, Frame(PDU_TYPE_STREAM, streams.back())});
    if (i == 10) input = Join({input, Frame(PDU_TYPE_TASK, task)});
    if (i == 20) input = Join({input, Frame(PDU_TYPE_QUERY, query)});
  }
  Send(input);

  g_recorder.WaitFor('x', kStreams);
  g_recorder.WaitFor('t', 1);
  const std::vector<Handled> seen = g_recorder.WaitFor('q', 1);

  const std::vector<Handled> handled_streams = OfKind(seen, 'x');
  ASSERT_EQ(handled_streams.size(), kStreams);
  for (uint32_t i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(handled_streams[i].value, static_cast<uint32_t>(PDU_TYPE_STREAM));
    EXPECT_EQ(handled_streams[i].payload, streams[i]);
    EXPECT_TRUE(pthread_equal(handled_streams[i].thread, listener));
  }
  EXPECT_FALSE(IsOneOf(listener, manager_.NormalPool().ThreadIds()));
  EXPECT_FALSE(IsOneOf(listener, manager_.CriticalPool().ThreadIds()));

  const std::vector<Handled> tasks = OfKind(seen, 't');
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].payload, task);
  EXPECT_TRUE(IsOneOf(tasks[0].thread, manager_.NormalPool().ThreadIds()));

  const std::vector<Handled> queries = OfKind(seen, 'q');
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].value, static_cast<uint32_t>(PDU_TYPE_QUERY));
  EXPECT_EQ(queries[0].payload, query);
  EXPECT_TRUE(IsOneOf(queries[0].thread, manager_.CriticalPool().ThreadIds()));
}

TEST_F(TransportManagerPluginTest, SlicesGoOutCutAndComeInJoined) {
  const pthread_t listener = Connect();

  // Out, without a rate: the task leaves whole. Each PDU here fits in the pipe's buffer,
  // so a send returns before anything is read.
  const Bytes data = Pattern(10000, 3);
  const Bytes task = Join({Words({TASK_TYPE_PRINTER_INFO}), data});  // 10004 bytes
  ASSERT_TRUE(manager_.SendTaskMessage("PluginTest", TASK_TYPE_PRINTER_INFO, data.data(),
                                       static_cast<uint32_t>(data.size())));
  EXPECT_EQ(ReceiveFrame(), Frame(PDU_TYPE_TASK, task));

  // With a rate configured, a task above 4096 payload bytes leaves in slices.
  manager_.ConfigureTxRate(true, 4000);
  const uint16_t id = manager_.Record().sliceIdCounter.load();
  ASSERT_TRUE(manager_.SendTaskMessage("PluginTest", TASK_TYPE_PRINTER_INFO, data.data(),
                                       static_cast<uint32_t>(data.size())));

  struct Expected {
    uint8_t flag;
    uint32_t length;
  } const expected[] = {
      {SLICE_FLAG_FIRST, 4096}, {SLICE_FLAG_MIDDLE, 4096}, {SLICE_FLAG_LAST, 1812}};
  std::vector<Bytes> task_slices;
  Bytes joined;
  for (const Expected& e : expected) {
    SCOPED_TRACE(static_cast<int>(e.flag));
    Bytes frame = ReceiveFrame();
    ASSERT_GE(frame.size(), kPduHeaderSize);
    PduHeader header;
    memcpy(&header, frame.data(), sizeof(header));
    const SliceHeader slice = AsSliceHeader(header);
    EXPECT_EQ(slice.uniqueId, id);
    EXPECT_EQ(slice.sliceFlag, e.flag);
    EXPECT_EQ(slice.pduType, PDU_TYPE_TASK);
    ASSERT_EQ(slice.sliceLength, e.length);
    joined.insert(joined.end(), frame.begin() + kPduHeaderSize, frame.end());
    task_slices.push_back(std::move(frame));
  }
  EXPECT_EQ(joined, task);

  // In: those very slices, interleaved with the slices of a stream under another id, are
  // joined before the manager sees them; each PDU then takes its own thread.
  const Bytes stream =
      Join({Words({STREAM_FLAG_DATA, kStreamTypeHasData, 1, 9, 6000}), Pattern(6000, 5)});
  const uint16_t stream_id = static_cast<uint16_t>(id + 100);
  Send(Join({SliceFrame(stream_id, SLICE_FLAG_FIRST, PDU_TYPE_STREAM, stream, 0, 4096),
             task_slices[0], task_slices[1],
             SliceFrame(stream_id, SLICE_FLAG_LAST, PDU_TYPE_STREAM, stream, 4096, stream.size()),
             task_slices[2]}));

  g_recorder.WaitFor('x', 1);
  const std::vector<Handled> seen = g_recorder.WaitFor('t', 1);
  const std::vector<Handled> tasks = OfKind(seen, 't');
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].value, static_cast<uint32_t>(PDU_TYPE_TASK));
  EXPECT_EQ(tasks[0].payload, task);
  EXPECT_TRUE(IsOneOf(tasks[0].thread, manager_.NormalPool().ThreadIds()));
  const std::vector<Handled> streams = OfKind(seen, 'x');
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].value, static_cast<uint32_t>(PDU_TYPE_STREAM));
  EXPECT_EQ(streams[0].payload, stream);
  EXPECT_TRUE(pthread_equal(streams[0].thread, listener));
}

// How the bridge ends the client's channel.
struct Ending {
  const char* name;
  bool close_input;  // else: an event frame with `event`
  uint32_t event;
};
// Names the row in test output (the default prints the struct's bytes, pointer included).
void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

class TransportManagerPluginEndingTest : public TransportManagerPluginTest,
                                         public ::testing::WithParamInterface<Ending> {};

TEST_P(TransportManagerPluginEndingTest, ReportsChannelDisconnectedOnce) {
  const pthread_t listener = Connect();
  if (GetParam().close_input) {
    CloseFd(to_client_[1]);
  } else {
    // A task behind the stop frame is never read.
    Send(Join({EventFrameOf(GetParam().event), Frame(PDU_TYPE_TASK, Words({7}))}));
  }
  std::vector<Handled> seen = g_recorder.WaitFor('s', 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].value, static_cast<uint32_t>(ChannelDisconnected));
  EXPECT_TRUE(pthread_equal(seen[1].thread, listener));

  // Tearing down afterwards reports nothing more: once is all the status handler hears.
  EXPECT_TRUE(manager_.TearDown());
  seen = g_recorder.Now();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, 's');
  EXPECT_EQ(seen[0].value, static_cast<uint32_t>(ChannelConnected));
  EXPECT_EQ(seen[1].kind, 's');
}

INSTANTIATE_TEST_SUITE_P(Endings, TransportManagerPluginEndingTest,
                         ::testing::Values(Ending{"StopClient", false, StopClient},
                                           Ending{"ChannelDisconnected", false,
                                                  ChannelDisconnected},
                                           Ending{"EndOfInput", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  // The tests put a pipe on descriptor 1: GoogleTest writes to a copy of the real output.
  fflush(stdout);
  const int real_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (real_out < 0) {
    perror("dup of standard output");
    return 1;
  }
  FILE* out = fdopen(real_out, "w");
  if (out == nullptr) {
    perror("fdopen of standard output");
    return 1;
  }
  stdout = out;

  // The plugin sets its log up when it is loaded, from HOME and below the per-user safe
  // directory: both point into a private directory, with no settings files in it.
  char pattern[] = "/tmp/transport_manager_plugin_test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "home");
  setenv("KELVORA_SAFE_TMPDIR_ROOT", root.c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("LOOM_KRT_SERVICE_PLUGIN_DIR", PRKRTPLUGIN_DIR, 1);

  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return result;
}
