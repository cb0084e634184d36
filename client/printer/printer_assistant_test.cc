/*
 * Drives the PrinterAssistant singleton end to end through a TestAgent on the built test transport
 * plugin, and checks the client's replies, its log lines, its atomics and the transport record.
 * The fixture points HOME and the CUPS variables at a fresh temporary tree, so the config files
 * the tests write and every CUPS lookup see only that tree, with no scheduler behind the socket
 * path. SetUp resets the shared singletons before it initializes the assistant and then starts the
 * agent. TearDown reverses that order. Exchange and Command wrap the agent's send, so a test can
 * wait for the reply or for the monitor's queue to drain.
 */
#include "client/printer/printer_assistant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/mxuser.h"
#include "client/exit_signal.h"
#include "client/printer/printer_test_util.h"
#include "client/printer/test_agent.h"
#include "client/transport/transport_manager.h"
#include "protocol/pdu.h"
#include "testing/log_capture.h"

#ifndef TEST_TRANSPORT_PLUGIN
#error "TEST_TRANSPORT_PLUGIN must name the built test transport plugin"
#endif

namespace {

using namespace std::chrono_literals;
using printer_test::CountLogged;
using printer_test::CountLoggedPrefix;
using printer_test::Logged;
using printer_test::ScopedEnv;
using printer_test::TempDir;
using printer_test::WriteFile;
using Task = TestAgent::Task;

// Upper bound for each wait on the monitor or the log; a wait that runs out fails its ASSERT.
constexpr auto kWait = 30s;

class PrinterAssistantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing may log before the capture is registered, or the tests' Logged checks would miss
    // lines.
    ASSERT_TRUE(log_.registered());
    std::filesystem::create_directories(home_.path() / ".kelvora");
    std::filesystem::create_directories(home_.path() / "cups-root");
    // The assistant and its monitor are process-wide and outlive each test, so whatever an earlier
    // test left behind is cleared here.
    assistant_.monitor().ResetForTesting();
    // 3600 * 1000 ms is one hour, so no timed pass runs during a test and passes come only from
    // start commands.
    assistant_.monitor().SetPollPeriodMs(3600 * 1000);
    // The transport record is process-wide too; without this, slicing turned on by one test would
    // carry over into the next.
    TransportManager::Instance().ConfigureTxRate(false, 0);
    ASSERT_TRUE(assistant_.Initialize(0));
    ASSERT_TRUE(agent_.Start());
  }
  void TearDown() override {
    // The assistant is torn down before the agent stops, the reverse of SetUp.
    assistant_.TearDown();
    agent_.Stop();
    assistant_.monitor().ResetForTesting();
    // Takes back whatever exit semaphore a test installed and destroys it, so the next test starts
    // without one.
    MXUser_DestroySemaphore(WithdrawExitSemaphore());
  }

  // Sends a task and returns what the client answered.
  std::vector<Task> Exchange(uint32_t type, const std::vector<uint8_t>& data) {
    EXPECT_TRUE(agent_.SendTask(type, data));
    return agent_.Take();
  }
  static std::vector<uint8_t> Word(uint32_t word) {
    // Copies the word in host byte order. On a little-endian host, 0x02010002 becomes the bytes 02
    // 00 01 02.
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &word, 4);
    return bytes;
  }
  // Runs the agent's command and waits until the monitor has carried it out.
  void Command(uint32_t type) {
    ASSERT_TRUE(agent_.SendTask(type));
    ASSERT_TRUE(assistant_.monitor().WaitForCommandsDone(kWait));
  }

  // home_ comes before the members that read its path, because members are initialized in
  // declaration order.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv server_{"CUPS_SERVER", (home_.path() / "no-scheduler.sock").string()};
  ScopedEnv root_{"CUPS_SERVERROOT", (home_.path() / "cups-root").string()};
  LogCapture log_;
  TestAgent agent_{TEST_TRANSPORT_PLUGIN};
  // Only a reference to the singleton, which is why SetUp and TearDown reset its state by hand.
  PrinterAssistant& assistant_ = PrinterAssistant::Instance();
};

// The reply carries the client version whatever the agent sent. Slicing is on exactly from
// kSliceAgentVersion: 0x02010001 stays off, 0x02010002 turns it on. The log shows the word as
// major.minor.patch, one byte each for major and minor and 16 bits for the patch, so 0xFFFFFFFF
// appears as 255.255.65535. The 500 comes from maxTxRate in the config file written here.
TEST_F(PrinterAssistantTest, VersionExchangeAlwaysAnswers321AndConfiguresSlicing) {
  WriteFile(home_ / ".kelvora/config", "printRedirection.maxTxRate=500\n");
  struct Case {
    uint32_t agent;
    const char* shown;
    bool slicing;
  } const cases[] = {
      {0x01090000, "1.9.0", false},  {0x02010001, "2.1.1", false},
      {0x02010002, "2.1.2", true},   {0x03020001, "3.2.1", true},
      {0xFFFFFFFF, "255.255.65535", true}, {0, "0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Each case clears the log and the rate, so its checks see only its own exchange.
    log_.Clear();
    TransportManager::Instance().ConfigureTxRate(false, 0);
    std::vector<Task> sent = Exchange(TASK_TYPE_EXCHANGE_VERSION, Word(c.agent));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, TASK_TYPE_EXCHANGE_VERSION);
    EXPECT_EQ(sent[0].data, std::string("\x01\x00\x02\x03", 4));
    EXPECT_EQ(assistant_.agentVersion(), c.agent);
    EXPECT_TRUE(Logged(log_, kLogInfo,
                       std::string("PrinterAssistant::SetVersion():  Client(3.2.1)  Server(") +
                           c.shown + ")\n"));
    EXPECT_EQ(Logged(log_, kLogVerbose,
                     "ConfigureTxRate, supportSlice is disabled since version does not match.\n"),
              !c.slicing);
    EXPECT_EQ(Logged(log_, kLogVerbose,
                     "ConfigureTxRate, supportSlice:[1], maxTxRateKBps: [500KB/s].\n"),
              c.slicing);
    TransportInstance& record = TransportManager::Instance().Record();
    EXPECT_EQ(record.supportSlice, c.slicing ? 1 : 0);
    EXPECT_EQ(record.mMaxTxRateKBps.load(), c.slicing ? 500u : 0u);
  }
  // Leaves slicing off for the tests that follow.
  TransportManager::Instance().ConfigureTxRate(false, 0);
}

TEST_F(PrinterAssistantTest, PlatformExchangeAlwaysAnswers2) {
  // Every platform value is stored as sent, and the reply is always kClientPlatform.
  for (uint32_t platform : {0u, 1u, 2u, 7u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(platform);
    log_.Clear();
    std::vector<uint8_t> data = Word(platform);
    data.push_back(0x55);  // bytes after the word are not read
    std::vector<Task> sent = Exchange(TASK_TYPE_EXCHANGE_PLATFORM, data);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, TASK_TYPE_EXCHANGE_PLATFORM);
    EXPECT_EQ(sent[0].data, std::string("\x02\x00\x00\x00", 4));
    EXPECT_EQ(assistant_.agentPlatform(), platform);
    EXPECT_TRUE(Logged(log_, kLogInfo,
                       "SetPlatform - " + std::to_string(static_cast<int>(platform)) + "\n"));
  }
}

TEST_F(PrinterAssistantTest, ShortTaskDataIsLoggedAndNotAnswered) {
  // Sets a known version and platform first, so the checks below can tell that a refused exchange
  // left them unchanged.
  ASSERT_TRUE(agent_.SendTaskWord(TASK_TYPE_EXCHANGE_VERSION, 0x02010001));
  ASSERT_TRUE(agent_.SendTaskWord(TASK_TYPE_EXCHANGE_PLATFORM, 5));
  // Throws away the replies to the two exchanges above.
  agent_.Take();
  // Data of 0, 1 or 3 bytes is too short for the four-byte word. It gets no reply and an error
  // line.
  for (size_t length : {0u, 1u, 3u}) {
    SCOPED_TRACE(length);
    log_.Clear();
    std::vector<uint8_t> data(length, 0x7F);
    EXPECT_TRUE(Exchange(TASK_TYPE_EXCHANGE_VERSION, data).empty());
    EXPECT_TRUE(Exchange(TASK_TYPE_EXCHANGE_PLATFORM, data).empty());
    EXPECT_EQ(assistant_.agentVersion(), 0x02010001u);
    EXPECT_EQ(assistant_.agentPlatform(), 5u);
    EXPECT_TRUE(Logged(log_, kLogError,
                       "ExchangeVersion - get null version data, SetVersion failed\n"));
    EXPECT_TRUE(Logged(log_, kLogError,
                       "ExchangePlatform - get null platform data, SetPlatform failed\n"));
    // The rate is configured even after a refused exchange.
    EXPECT_TRUE(Logged(log_, kLogVerbose,
                       "ConfigureTxRate, supportSlice is disabled since version does not match.\n"));
  }
  // A task PDU too short to hold its type.
  for (size_t length : {0u, 2u, 3u}) {
    SCOPED_TRACE(length);
    log_.Clear();
    ASSERT_TRUE(agent_.SendPayload(std::vector<uint8_t>(length, 1)));
    EXPECT_EQ(CountLoggedPrefix(log_, kLogError, "OnTaskReceived - task "), 1);
    EXPECT_TRUE(agent_.Take().empty());
  }
}

TEST_F(PrinterAssistantTest, UnknownTasksAreIgnored) {
  for (uint32_t type : {4u, 5u, 6u, 8u, 9u, 12u, 99u}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(Exchange(type, Word(1)).empty());
  }
  // An empty prefix matches every error line, so this asserts that none was logged at all.
  EXPECT_EQ(CountLoggedPrefix(log_, kLogError, ""), 0);
}

TEST_F(PrinterAssistantTest, StartAndStopNeedAVersion2AgentAndAChannel) {
  const char kUnsupported[] = "OnTaskReceived, printer redirection unsupported, do nothing\n";
  // Before any version: refused.
  ASSERT_TRUE(agent_.Connect());
  Command(TASK_TYPE_START_PRINTER_MONITOR);
  EXPECT_EQ(CountLogged(log_, kLogInfo, kUnsupported), 1);
  EXPECT_FALSE(assistant_.monitor().following());
  // An agent of major version 1: refused, stop too.
  ASSERT_TRUE(agent_.SendTaskWord(TASK_TYPE_EXCHANGE_VERSION, 0x01090000));
  Command(TASK_TYPE_START_PRINTER_MONITOR);
  Command(TASK_TYPE_STOP_PRINTER_MONITOR);
  // The single refusal from before, plus this start and this stop, makes 3.
  EXPECT_EQ(CountLogged(log_, kLogInfo, kUnsupported), 3);
  EXPECT_FALSE(assistant_.monitor().following());

  // Version 2.1.1 without a channel: dropped without a word.
  ASSERT_TRUE(agent_.SendTaskWord(TASK_TYPE_EXCHANGE_VERSION, 0x02010001));
  ASSERT_TRUE(agent_.Disconnect());
  EXPECT_FALSE(assistant_.connected());
  log_.Clear();
  // Without a channel, the command is dropped in silence: no refusal line and no line starting
  // with "Start".
  Command(TASK_TYPE_START_PRINTER_MONITOR);
  EXPECT_FALSE(assistant_.monitor().following());
  EXPECT_EQ(CountLogged(log_, kLogInfo, kUnsupported), 0);
  EXPECT_EQ(CountLoggedPrefix(log_, kLogInfo, "Start"), 0);

  // Connected: the monitor follows, and stops again.
  ASSERT_TRUE(agent_.Connect());
  EXPECT_TRUE(assistant_.connected());
  // The pass count is read before the start, so waiting for one more pass means the pass this
  // start triggered.
  const uint64_t passes = assistant_.monitor().CompletedPasses();
  Command(TASK_TYPE_START_PRINTER_MONITOR);
  EXPECT_TRUE(assistant_.monitor().following());
  ASSERT_TRUE(assistant_.monitor().WaitForPasses(passes + 1, kWait));
  // No scheduler: an empty list, nothing sent.
  EXPECT_TRUE(Logged(log_, kLogInfo, "UpdatePrinterStatus - cannot find any installed printers\n"));
  Command(TASK_TYPE_STOP_PRINTER_MONITOR);
  EXPECT_FALSE(assistant_.monitor().following());
  // Discards whatever the client sent during the test.
  agent_.Take();
}

// The agent writes its version and its start command back to back; the start must see
// the version, however the task pool's threads are scheduled, even when the version
// takes a while to handle. 100 fresh sessions.
TEST_F(PrinterAssistantTest, StartRightBehindTheVersionIsAlwaysAccepted) {
  // A raw payload is the type word followed by its data, because SendPayloadsBackToBack sends
  // payloads exactly as given.
  std::vector<uint8_t> version = Word(TASK_TYPE_EXCHANGE_VERSION);
  const std::vector<uint8_t> agent = Word(0x02010001);
  version.insert(version.end(), agent.begin(), agent.end());
  const std::vector<uint8_t> start = Word(TASK_TYPE_START_PRINTER_MONITOR);
  int followed = 0;
  for (int session = 0; session < 100; ++session) {
    SCOPED_TRACE(session);
    ASSERT_TRUE(agent_.Connect());
    // Slows down the version's handling, so the start would overtake it if the two tasks could run
    // at the same time.
    agent_.DelayTask(TASK_TYPE_EXCHANGE_VERSION, 1ms);
    ASSERT_TRUE(agent_.SendPayloadsBackToBack({version, start}));
    ASSERT_TRUE(assistant_.monitor().WaitForCommandsDone(kWait));
    followed += assistant_.monitor().following();
    Command(TASK_TYPE_STOP_PRINTER_MONITOR);
    // A new session: the assistant forgets the agent's version.
    agent_.Stop();
    assistant_.TearDown();
    ASSERT_TRUE(assistant_.Initialize(0));
    ASSERT_TRUE(agent_.Start());
  }
  // Every one of the 100 sessions must have ended with the monitor following.
  EXPECT_EQ(followed, 100);
  EXPECT_EQ(CountLogged(log_, kLogInfo,
                        "OnTaskReceived, printer redirection unsupported, do nothing\n"),
            0);
}

TEST_F(PrinterAssistantTest, ChannelStatusFollowsTheChannelAndEndsTheClient) {
  // The count starts at 0, so TryDown succeeds only after the disconnect has posted the semaphore.
  MXUserSemaphore* exit_semaphore = MXUser_CreateSemaphore("prClientExitSem", 0);
  InstallExitSemaphore(exit_semaphore);
  EXPECT_FALSE(assistant_.connected());
  ASSERT_TRUE(agent_.Connect());
  EXPECT_TRUE(assistant_.connected());
  EXPECT_TRUE(Logged(log_, kLogVerbose, "OnChannelStatusChanged, channel status 1.\n"));
  EXPECT_FALSE(MXUser_TryDownSemaphore(exit_semaphore));

  // 5 is neither kChannelConnected nor kChannelDisconnected. The handler returns 0 and leaves
  // connected as it was.
  EXPECT_EQ(assistant_.OnChannelStatusChanged(5), 0);  // other values change nothing
  EXPECT_TRUE(assistant_.connected());
  EXPECT_FALSE(MXUser_TryDownSemaphore(exit_semaphore));

  ASSERT_TRUE(agent_.Disconnect());
  EXPECT_FALSE(assistant_.connected());
  EXPECT_TRUE(Logged(log_, kLogVerbose, "OnChannelStatusChanged, channel status 0.\n"));
  EXPECT_TRUE(MXUser_TryDownSemaphore(exit_semaphore));
}

TEST_F(PrinterAssistantTest, ClientInfoCarriesDisablePersistence) {
  // Only recognized on/off words set the flag. "yes" counts as true, while "maybe" is treated as
  // absent, so it yields false and logs nothing. Spaces around '=' and the case of the word do not
  // matter. The field is present in every reply.
  struct Case {
    const char* config;
    bool disable;
    bool logged;
  } const cases[] = {
      {"", false, false},
      {"printRedirection.disablePersistence=true\n", true, true},
      {"printRedirection.disablePersistence = FALSE\n", false, true},
      {"printRedirection.disablePersistence=yes\n", true, true},     // on/off words count
      {"printRedirection.disablePersistence=maybe\n", false, false},  // not on/off: absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    log_.Clear();
    // The config file is rewritten for each case, and the empty case leaves it empty.
    WriteFile(home_ / ".kelvora/config", c.config);
    std::vector<Task> sent = Exchange(TASK_TYPE_REQUEST_CLIENT_INFO, {});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, TASK_TYPE_CLIENT_INFO);
    PrintRedir::ClientInfo info;
    ASSERT_TRUE(info.ParseFromString(sent[0].data));
    EXPECT_TRUE(info.has_disablepersistence());
    EXPECT_EQ(info.disablepersistence(), c.disable);
    EXPECT_EQ(info.fontinfo_size(), 0);
    EXPECT_EQ(Logged(log_, kLogVerbose,
                     std::string("SendClientInfo - find printRedirection disablePersistence = ") +
                         (c.disable ? "1" : "0") + " in config file.\n"),
              c.logged);
  }
}

TEST_F(PrinterAssistantTest, QueriesAreLoggedAndDropped) {
  // A query is built by hand as a full frame, a PDU header and then a payload of a zero request
  // word and type 77, because the agent's send calls only form tasks.
  std::vector<uint8_t> payload = Word(0);  // a request
  std::vector<uint8_t> type = Word(77);
  payload.insert(payload.end(), type.begin(), type.end());
  std::vector<uint8_t> frame(kPduHeaderSize + payload.size());
  PduHeader header{PDU_TYPE_QUERY, static_cast<uint32_t>(payload.size())};
  std::memcpy(frame.data(), &header, sizeof(header));
  std::memcpy(frame.data() + kPduHeaderSize, payload.data(), payload.size());
  agent_.peer()->Push(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
  // The query is handled on a pool thread, so the test waits for its log line before counting.
  ASSERT_TRUE(log_.WaitFor(" type 77.", kWait));
  EXPECT_EQ(CountLoggedPrefix(log_, kLogVerbose, "OnQueryReceived, query 0x"), 1);
  EXPECT_TRUE(agent_.Take().empty());
}

TEST_F(PrinterAssistantTest, HandlerTableAndLookups) {
  // A captureless lambda; the unary + turns it into a plain function pointer, which the comparison
  // below needs.
  auto stream = [](void*, uint32_t) { return 0; };
  PduHandlerTable table{};
  table.streamHandler = stream;
  assistant_.FillHandlerTable(table);
  EXPECT_EQ(table.statusHandler, &PrinterAssistant::ChannelStatusHandler);
  EXPECT_EQ(table.taskHandler, &PrinterAssistant::OnTaskReceived);
  EXPECT_EQ(table.queryHandler, &PrinterAssistant::OnQueryReceived);
  EXPECT_EQ(table.streamHandler, +stream);  // the job processor's slot is left alone
  EXPECT_EQ(table.reservedHandler, nullptr);

  // No printer is known here (the monitor was reset and there is no scheduler), so every id,
  // negative ones too, gives empty names.
  EXPECT_EQ(assistant_.GetPrinterName(1), "");
  EXPECT_EQ(assistant_.GetDriverName(1), "");
  EXPECT_EQ(assistant_.GetPrinterName(-5), "");
  EXPECT_EQ(&PrinterAssistant::Instance(), &assistant_);
}

TEST_F(PrinterAssistantTest, InitializeResetsTheSession) {
  ASSERT_TRUE(agent_.Connect());
  // Connects and sets a non-zero version and platform, so the reset after Initialize can be seen.
  ASSERT_TRUE(agent_.SendTaskWord(TASK_TYPE_EXCHANGE_VERSION, 0x03000000));
  ASSERT_TRUE(agent_.SendTaskWord(TASK_TYPE_EXCHANGE_PLATFORM, 4));
  agent_.Stop();
  assistant_.TearDown();
  log_.Clear();
  ASSERT_TRUE(assistant_.Initialize(9));
  EXPECT_TRUE(Logged(log_, kLogInfo,
                     "Initialize, initializing the printer assistant with sessionid 9...\n"));
  EXPECT_FALSE(assistant_.connected());
  EXPECT_EQ(assistant_.agentVersion(), 0u);
  EXPECT_EQ(assistant_.agentPlatform(), 0u);
  EXPECT_EQ(assistant_.sessionId(), 9u);
  ASSERT_TRUE(agent_.Start());
}

}  // namespace
