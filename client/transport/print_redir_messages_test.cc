/*
 * Checks that PrinterInfo and ClientInfo leave as task frames of header, task type and message
 * bytes, and that send and serialise failures are logged and reported. It also checks that an
 * incomplete message is never written, that ClientInfo takes its flag from a config file found
 * through HOME, and that start-stream messages parse only within their PDU. Frames pass through
 * the real TransportManager instance, whose send callback is swapped for RecordSend. RecordSend
 * copies each frame into g_sent and answers with g_send_result. StreamPdu builds exactly sized
 * stream PDUs, so a read past the data is a heap overrun.
 */
#include "client/transport/print_redir_messages.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/transport/transport_manager.h"
#include "testing/log_capture.h"
#include "testing/log_lines_for_test.h"

namespace {

// Copies of every frame handed to the send callback, in arrival order; each test clears it before
// sending.
std::vector<std::vector<uint8_t>> g_sent;
// What RecordSend reports for every frame; 0 is success, as SendPDU's header documents.
uint32_t g_send_result = 0;

// `length` covers the PDU header as well as the payload, so each copy is a whole frame.
uint32_t RecordSend(const void* frame, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(frame);
  g_sent.emplace_back(bytes, bytes + length);
  return g_send_result;
}

// Sends through the real manager with its record's send callback set to a recorder, as
// the plugin would set it; pacing stays off.
class PrintRedirMessagesTest : public ::testing::Test {
 protected:
  // Resetting here keeps frames and results from one test out of the next, since the manager is
  // process-wide.
  void SetUp() override {
    g_sent.clear();
    g_send_result = 0;
    TransportManager::Instance().Record().sendCallback = &RecordSend;
  }
  // Unhooking the recorder keeps later tests in the binary from writing into g_sent through a
  // finished fixture.
  void TearDown() override { TransportManager::Instance().Record().sendCallback = nullptr; }

  // The one task sent: checks its framing and returns the message bytes.
  std::string SentTask(uint32_t task_type) {
    EXPECT_EQ(g_sent.size(), 1u);
    // The early return keeps the framing checks from indexing a frame that was never sent.
    if (g_sent.size() != 1) {
      return "";
    }
    const std::vector<uint8_t>& frame = g_sent[0];
    PduHeader header;
    uint32_t type;
    // memcpy reads the header out of plain bytes rather than treating the vector's storage as a
    // PduHeader.
    memcpy(&header, frame.data(), sizeof(header));
    // The task type sits directly after the PDU header, and the message fills the rest.
    memcpy(&type, frame.data() + kPduHeaderSize, sizeof(type));
    EXPECT_EQ(header.pduType, PDU_TYPE_TASK);
    // payloadLength must count the task type and the message, i.e. everything after the header.
    EXPECT_EQ(header.payloadLength, frame.size() - kPduHeaderSize);
    EXPECT_EQ(type, task_type);
    return std::string(frame.begin() + kPduHeaderSize + sizeof(type), frame.end());
  }

  LogCapture log_;
};

// A PrinterInfo with many fields set, including a 300000-byte PPD, so the sent message is large.
PrintRedir::PrinterInfo AddedPrinter() {
  PrintRedir::PrinterInfo info;
  info.set_printername("Büro \xff raw");  // bytes: whatever CUPS reports
  info.set_printerid(42);
  info.set_hostid("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  info.set_hostversion(0x03020001);
  info.set_isdefaultprinter(true);
  info.set_printerplatform(2);
  info.set_isfirstroundprinter(true);
  info.set_printerlocation("2nd floor");
  info.set_cupsprintercaps(static_cast<int32_t>(0x8000D04Cu));  // stored bit for bit
  info.set_ppdcontent(std::string(300000, 'P'));                // PPDs are often hundreds of KB
  info.set_vendorname("Lab Vendor");
  info.set_drivername("Lab Driver v1");
  info.set_featurebitmap(8);
  return info;
}

TEST_F(PrintRedirMessagesTest, AddedPrinterArrivesWithEveryField) {
  const PrintRedir::PrinterInfo info = AddedPrinter();
  ASSERT_TRUE(SendPrinterStatusMsg(TASK_TYPE_PRINTER_INFO, info));
  PrintRedir::PrinterInfo parsed;
  // ParseFromString checks required fields, so a parse that succeeds also shows none were dropped.
  ASSERT_TRUE(parsed.ParseFromString(SentTask(TASK_TYPE_PRINTER_INFO)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(info, parsed))
      << parsed.ShortDebugString().substr(0, 400);
  // The value has its top bit set, so it must survive as a negative int32 and read back unchanged
  // once cast.
  EXPECT_EQ(static_cast<uint32_t>(parsed.cupsprintercaps()), 0x8000D04Cu);
}

TEST_F(PrintRedirMessagesTest, RemovalCarriesOnlyNameAndId) {
  PrintRedir::PrinterInfo removed;
  removed.set_printername("lab");
  removed.set_printerid(300);
  // With TASK_TYPE_PRINTER_REMOVED and a successful send, SendPrinterStatusMsg also removes id 300
  // from the announced printers.
  ASSERT_TRUE(SendPrinterStatusMsg(TASK_TYPE_PRINTER_REMOVED, removed));
  // Field 1 (bytes, "lab"), field 2 (varint 300), nothing else.
  const std::string expected("\x0a\x03lab\x10\xac\x02", 8);
  EXPECT_EQ(SentTask(TASK_TYPE_PRINTER_REMOVED), expected);
}

TEST_F(PrintRedirMessagesTest, FirstRoundFlagIsAbsentOutsideAFirstPass) {
  PrintRedir::PrinterInfo info = AddedPrinter();
  // Once cleared, has_isfirstroundprinter() is false, so the field is left out of the serialised
  // bytes.
  info.clear_isfirstroundprinter();
  ASSERT_TRUE(SendPrinterStatusMsg(TASK_TYPE_PRINTER_INFO, info));
  const std::string wire = SentTask(TASK_TYPE_PRINTER_INFO);
  PrintRedir::PrinterInfo parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_FALSE(parsed.has_isfirstroundprinter());
  // Tag of field 23 as a varint: (23 << 3) = 0xb8 0x01. The PPD text is all 'P', so the
  // pair cannot occur inside another field here.
  EXPECT_EQ(wire.find("\xb8\x01"), std::string::npos);
}

TEST_F(PrintRedirMessagesTest, ClientInfoIsSentAsTaskEight) {
  PrintRedir::ClientInfo info;
  info.set_disablepersistence(true);
  ASSERT_TRUE(SendClientInfo(info));
  PrintRedir::ClientInfo parsed;
  ASSERT_TRUE(parsed.ParseFromString(SentTask(TASK_TYPE_CLIENT_INFO)));
  EXPECT_TRUE(parsed.disablepersistence());
  // BuildClientInfo never fills fontInfo; here it is shown absent on the wire as well.
  EXPECT_EQ(parsed.fontinfo_size(), 0);
}

TEST_F(PrintRedirMessagesTest, SendFailuresAreLoggedAndReported) {
  struct Case {
    const char* where;
    bool bound;
    bool complete;
    const char* line;
  } const cases[] = {
      {"transport refuses the frame", true, true,
       "SendPrinterStatusMsg: failed to send task message:4 with error(1)\n"},
      {"plugin not bound", false, true,
       "SendPrinterStatusMsg: failed to send task message:4 with error(7)\n"},
      {"required printerId missing: never put on the wire", true, false,
       "SendPrinterStatusMsg, failed to serialize printer info.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    g_sent.clear();
    // A bound recorder now refuses every frame, which the first case's expected line shows as
    // error(1).
    g_send_result = TRANSPORT_FAILED;
    // A null callback stands for an unbound plugin; the expected line for that case carries error
    // 7.
    TransportManager::Instance().Record().sendCallback = c.bound ? &RecordSend : nullptr;
    PrintRedir::PrinterInfo info;
    info.set_printername("lab");
    if (c.complete) {
      // Without printerId the message fails IsInitialized, so SendMessageTask logs and returns
      // before anything is sent.
      info.set_printerid(1);
    }
    EXPECT_FALSE(SendPrinterStatusMsg(TASK_TYPE_PRINTER_INFO, info));
    EXPECT_TRUE(Logged(log_, kLogError, c.line));
    // Only the incomplete case is checked for an empty g_sent: in the refusal case the recorder
    // did receive the frame.
    if (!c.complete) {
      EXPECT_TRUE(g_sent.empty());
    }
  }
  g_sent.clear();
  // Rebinding the recorder makes the empty g_sent afterwards show that nothing was sent, not that
  // nothing could be.
  TransportManager::Instance().Record().sendCallback = &RecordSend;
  // The test expects a default ClientInfo to fail the serialise check.
  EXPECT_FALSE(SendClientInfo(PrintRedir::ClientInfo()));
  EXPECT_TRUE(Logged(log_, kLogError, "SendClientInfo, failed to serialize client info.\n"));
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(PrintRedirMessagesTest, ClientInfoTakesDisablePersistenceFromTheConfigFile) {
  const std::filesystem::path home = std::filesystem::path(::testing::TempDir()) /
                                     ("print_redir_messages_home." + std::to_string(getpid()));
  std::filesystem::create_directories(home / ".kelvora");
  const char* old_home = getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  setenv("HOME", home.c_str(), 1);

  // With no config file, disablePersistence stays false and no verbose line is written.
  std::filesystem::remove(home / ".kelvora" / "config");
  EXPECT_FALSE(BuildClientInfo().disablepersistence());
  EXPECT_FALSE(LoggedPrefix(log_, kLogVerbose, "SendClientInfo - find printRedirection"));

  // The upper-case TRUE is expected to read as true.
  std::ofstream(home / ".kelvora" / "config") << "printRedirection.disablePersistence = TRUE\n";
  PrintRedir::ClientInfo info = BuildClientInfo();
  // BuildClientInfo always calls set_disablepersistence, so the field is present even when its
  // value is false.
  EXPECT_TRUE(info.has_disablepersistence());
  EXPECT_TRUE(info.disablepersistence());
  EXPECT_TRUE(
      Logged(log_, kLogVerbose,
             "SendClientInfo - find printRedirection disablePersistence = 1 in config file.\n"));

  // HOME is restored before cleanup so later tests see the environment they started with.
  setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(home);
}

// A start-stream PDU whose header says `size` and whose PDU holds `data`, exactly sized,
// so that reading past it is a heap overrun the sanitizers see.
struct StreamPdu {
  StreamPdu(const std::string& data, uint32_t size, uint32_t type = 0x102) {
    // The PDU is sized by `data`, not by `size`, so any header size above data.size() runs past
    // the PDU.
    payload = static_cast<StreamHeader*>(AllocateStreamPdu(static_cast<uint32_t>(data.size())));
    payload->flag = STREAM_FLAG_START;
    payload->type = type;
    payload->prnId = 1;
    payload->jobId = 9;
    // Of these header fields, the parsers read only `size`, checked against the PDU's payload
    // length.
    payload->size = size;
    memcpy(reinterpret_cast<uint8_t*>(payload) + kStreamHeaderSize, data.data(), data.size());
  }
  // Each case's PDU is freed when its StreamPdu leaves scope at the end of the loop body.
  ~StreamPdu() { FreePdu(payload); }
  StreamHeader* payload;
};

// Sets the fields the test needs for a linuxPs that passes IsInitialized; clearing pageSet below
// makes it fail.
PrintRedir::LinuxPrinterSetting CompleteLinuxSetting() {
  PrintRedir::LinuxPrinterSetting s;
  s.set_copies(1);
  s.set_color(true);
  s.set_duplex(PrintRedir::simple);
  s.set_orientation(PrintRedir::portrait);
  s.set_pagesize(9);
  s.set_nup(1);
  s.set_nuplayout("1x1");
  s.set_collate(false);
  s.set_reverse(false);
  s.set_pageset(PrintRedir::allSheets);
  return s;
}

TEST_F(PrintRedirMessagesTest, StartStreamParsesOnlyCompleteMessagesWithinThePdu) {
  PrintRedir::PBStartStream doc_only;
  doc_only.set_docname("report.txt");
  PrintRedir::PBStartStream user_only;
  user_only.set_username("alice");
  PrintRedir::PBStartStream full = doc_only;
  full.set_username("alice");
  *full.mutable_linuxps() = CompleteLinuxSetting();
  PrintRedir::PBStartStream no_page_set = full;
  no_page_set.mutable_linuxps()->clear_pageset();

  const std::string doc = doc_only.SerializeAsString();
  struct Case {
    const char* where;
    std::string data;
    int64_t size;  // -1: the data's length
    bool parses;
    const char* doc_name;
  } const cases[] = {
      {"docName only", doc, -1, true, "report.txt"},
      {"everything, complete linuxPs", full.SerializeAsString(), -1, true, "report.txt"},
      {"userName only: docName is required", user_only.SerializePartialAsString(), -1, false, ""},
      {"linuxPs without pageSet", no_page_set.SerializePartialAsString(), -1, false, ""},
      {"bytes after size are not part of the message", doc + "\xff\xff\xff",
       static_cast<int64_t>(doc.size()), true, "report.txt"},
      {"size cuts the message short", doc, static_cast<int64_t>(doc.size() - 1), false, ""},
      {"not protobuf", "\xff\xff\xff\xff", -1, false, ""},
      {"size runs past the PDU", doc, static_cast<int64_t>(doc.size() + 1), false, ""},
      {"size far past the PDU", doc, 0xFFFFFFFF, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    StreamPdu pdu(
        c.data, c.size < 0 ? static_cast<uint32_t>(c.data.size()) : static_cast<uint32_t>(c.size));
    PrintRedir::PBStartStream parsed;
    EXPECT_EQ(ParseStartStream(pdu.payload, parsed), c.parses);
    if (c.parses) {
      EXPECT_EQ(parsed.docname(), c.doc_name);
    }
  }
  // Only the two past-the-PDU cases log this line; malformed or incomplete bytes fail in
  // ParseWhole, which logs nothing.
  EXPECT_EQ(CountLines(log_, kLogError, "ParseStartStream, stream data size "), 2);
}

TEST_F(PrintRedirMessagesTest, PdfMetaParsesWithinThePdu) {
  PrintRedir::PDFMeta meta;
  meta.set_docname("scan.pdf");
  meta.set_username("bob");
  meta.set_orientation(PrintRedir::landscape);
  meta.set_duplex(PrintRedir::vertical);
  const std::string data = meta.SerializeAsString();

  StreamPdu empty("", 0, kStreamTypePdf);
  PrintRedir::PDFMeta parsed;
  // An empty stream parses to an empty PDFMeta, so a PDFMeta with no fields set counts as
  // complete.
  ASSERT_TRUE(ParsePdfMeta(empty.payload, parsed));
  EXPECT_FALSE(parsed.has_docname());
  EXPECT_FALSE(parsed.has_copies());

  StreamPdu whole(data, static_cast<uint32_t>(data.size()), kStreamTypePdf);
  ASSERT_TRUE(ParsePdfMeta(whole.payload, parsed));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(meta, parsed));

  // The header claims 100 bytes more than the PDU holds, which StreamData refuses with one logged
  // line.
  StreamPdu overrun(data, static_cast<uint32_t>(data.size()) + 100, kStreamTypePdf);
  EXPECT_FALSE(ParsePdfMeta(overrun.payload, parsed));
  EXPECT_EQ(CountLines(log_, kLogError, "ParsePdfMeta, stream data size "), 1);
}

TEST_F(PrintRedirMessagesTest, PduTooShortForAStreamHeaderIsRefused) {
  // 12 bytes are fewer than kStreamHeaderSize, so StreamData must refuse before reading the
  // header's size.
  void* payload = AllocatePdu(12);  // a stream PDU with a cut-off header
  HeaderOf(payload)->pduType = PDU_TYPE_STREAM;
  // Only the first 12 bytes exist; the parser must not touch `size` at offset 16.
  PrintRedir::PBStartStream parsed;
  EXPECT_FALSE(ParseStartStream(static_cast<const StreamHeader*>(payload), parsed));
  EXPECT_TRUE(Logged(log_, kLogError,
                     "ParseStartStream, stream payload of 12 bytes is shorter than a "
                     "stream header.\n"));
  // AllocatePdu's block is freed directly here, since no StreamPdu owns it.
  FreePdu(payload);
}

}  // namespace
