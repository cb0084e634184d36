// The job processor against a private CUPS scheduler, with the real lpr.
//
// The test plays the agent: it builds stream PDUs and hands them to the client's stream
// handler, JobProcessor::OnStreamReceived, as the transport does. Printer ids come from a
// real printer monitor pass over the lab's queues (the printer assistant's tables, with
// driver names read by the mardovex PPD helper), so the job processor resolves them
// through the same path as in the client. Queues print through the lab's capture
// backend into files, byte for byte; the scheduler's job attributes show what lpr was
// asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "client/jobs/announced_printers.h"
#include "client/jobs/job_processor.h"
#include "client/jobs/option_block.h"
#include "client/printer/printer_assistant.h"
#include "client/printer/printer_monitor.h"
#include "protocol/pdu.h"
#include "protocol/printRedir.pb.h"
#include "testing/compressed_block.h"
#include "testing/cups_lab.h"
#include "testing/job_data.h"
#include "testing/log_capture.h"
#include "testing/test_agent.h"
#include "testing/test_files.h"

#ifndef TEST_TRANSPORT_PLUGIN
#error "TEST_TRANSPORT_PLUGIN must name the built test transport plugin"
#endif
#ifndef MARDOVEX_PATH
#error "MARDOVEX_PATH must name the built mardovex program"
#endif

namespace {

using test_support::Binary;
using test_support::StartData;

constexpr uint32_t kOrdinary = kStreamTypeHasData;
constexpr uint32_t kRaw = kStreamTypeRaw | kStreamTypeHasData;
const std::string kBegin(OptionBlock::kBeginLine);
const std::string kEnd(OptionBlock::kEndLine);

std::string FakePdf(const std::string& marker) {
  return "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n% " + marker + "\n" +
         Binary(3000, static_cast<int>(marker.size())) + "\n%%EOF\n";
}

class JobsSchedulerTest : public ::testing::Test {
 protected:
  // One scheduler for the whole suite: starting it takes a moment.
  static void SetUpTestSuite() {
    lab_ = new CupsLab();
    if (!lab_->Start()) {
      setup_error_ = "lab: " + lab_->last_error();
      return;
    }
    const std::vector<std::string> raw_queues = {"rawq",    "plainq", "pdfq",   "left",  "right",
                                                 "hostile", "owner",  "policy", "flaky", "cimode"};
    for (const std::string& queue : raw_queues) {
      if (!lab_->AddRawQueue(queue, lab_->CapturePath(queue))) {
        setup_error_ = "queue " + queue + ": " + lab_->last_error();
        return;
      }
    }
    if (!lab_->AddQueueWithPpd("textq", CupsLab::PpdPath("text-only.ppd"),
                               lab_->CapturePath("textq")) ||
        !lab_->SetUsersDenied("policy", {"mallory"}) || !lab_->SetDefault("rawq")) {
      setup_error_ = "lab: " + lab_->last_error();
      return;
    }
    mkdir((lab_->home() + "/.kelvora").c_str(), 0700);

    // A printer monitor pass gives each queue its printer id, as in a session. The
    // monitor records only what reached the agent, so a test agent takes the messages
    // for that one pass.
    PrinterMonitor& monitor = PrinterAssistant::Instance().monitor();
    PrinterDescriptionBuilder::PpdSource source;
    source.program = MARDOVEX_PATH;
    monitor.SetPpdSource(source);
    {
      TestAgent agent(TEST_TRANSPORT_PLUGIN);
      if (!agent.Start()) {
        setup_error_ = "cannot bind the test transport plugin";
        return;
      }
      monitor.UpdatePrinterStatus();
    }
    for (const auto& [name, entry] : monitor.Printers()) ids_[name] = entry.id;
    // No agent received the descriptions here; the job processor takes streams only for
    // printers it was told about.
    for (const auto& [name, id] : ids_) AnnouncedPrinters::Instance().Announce(id);
    if (ids_.size() != raw_queues.size() + 1) {
      setup_error_ = "the printer monitor found " + std::to_string(ids_.size()) + " queues";
    }
  }

  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(setup_error_, "");
    ASSERT_TRUE(log_.registered());
    WriteConfig("");
    for (const auto& [name, id] : ids_) unlink(lab_->CapturePath(name).c_str());
    ASSERT_TRUE(JobProcessor::Instance().Initialize(0));
  }

  void TearDown() override {
    JobProcessor::Instance().TearDown();
    unsetenv("KELVORA_SAFE_TMPDIR_ROOT");
  }

  static void WriteConfig(const std::string& text) {
    std::ofstream(lab_->home() + "/.kelvora/config", std::ios::trunc) << text;
  }

  static int32_t Id(const std::string& queue) { return ids_.at(queue); }

  // Hands one stream to the client's stream handler, as the transport does.
  static int Send(uint32_t flag, uint32_t type, int32_t printer, const std::string& data = "") {
    void* payload = AllocateStreamPdu(static_cast<uint32_t>(data.size()));
    auto* header = static_cast<StreamHeader*>(payload);
    header->flag = flag;
    header->type = type;
    header->prnId = printer;
    header->jobId = 77;
    header->size = static_cast<uint32_t>(data.size());
    memcpy(header + 1, data.data(), data.size());
    return JobProcessor::OnStreamReceived(payload, PayloadLength(payload));
  }

  static void SendJob(const std::string& queue, uint32_t type, const std::string& start,
                      const std::vector<std::string>& data) {
    const int32_t id = Id(queue);
    EXPECT_EQ(Send(STREAM_FLAG_START, type, id, start), 0);
    for (const std::string& piece : data) EXPECT_EQ(Send(STREAM_FLAG_DATA, type, id, piece), 0);
    EXPECT_EQ(Send(STREAM_FLAG_END, type, id), 0);
  }

  // The bytes the queue printed, once its job completed.
  static std::string Printed(const std::string& queue) {
    const std::string path = lab_->CapturePath(queue);
    EXPECT_TRUE(CupsLab::WaitForFile(path)) << queue << " printed nothing";
    return test_support::ReadFile(path);
  }

  // Job ids of a queue, oldest first.
  static std::vector<int> JobIds(const std::string& queue) {
    std::vector<int> ids;
    std::istringstream lines(lab_->Lpstat({"-W", "all", "-o", queue}));
    std::string line;
    const std::string prefix = queue + "-";
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) == 0) ids.push_back(atoi(line.c_str() + prefix.size()));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The document the scheduler received for a job (its spool file, kept after printing).
  static std::string JobDocument(int job_id) {
    char name[32];
    snprintf(name, sizeof(name), "/spool/d%05d-001", job_id);
    return test_support::ReadFile(lab_->root() + name);
  }

  static CupsLab* lab_;
  static std::string setup_error_;
  static std::map<std::string, int32_t> ids_;
  LogCapture log_;
};

CupsLab* JobsSchedulerTest::lab_ = nullptr;
std::string JobsSchedulerTest::setup_error_;
std::map<std::string, int32_t> JobsSchedulerTest::ids_;

TEST_F(JobsSchedulerTest, RawAndOrdinaryJobsPrintByteForByte) {
  // A raw job: its bytes are not looked into, even when they hold an option block.
  const std::string raw = kBegin + "Option:media=A4\r\n" + kEnd + Binary(200000, 1);
  SendJob("rawq", kRaw, StartData("raw job"),
          {raw.substr(0, 1000), raw.substr(1000, 150000), raw.substr(151000)});

  // An ordinary job whose option block is split over two data streams.
  const std::string block =
      kBegin + "Option:media=A4\r\ncopies=2\r\nCollate=0\r\nIgnored=line\r\n" + kEnd;
  const std::string print_bytes = Binary(100000, 2);
  const std::string ordinary = block + print_bytes;
  SendJob("plainq", kOrdinary, StartData("ordinary job"),
          {ordinary.substr(0, 45), ordinary.substr(45, 50000), ordinary.substr(50045)});

  EXPECT_EQ(Printed("rawq"), raw);
  CupsLab::Attributes raw_job = lab_->LastJobAttributes("rawq");
  EXPECT_EQ(raw_job["job-name"], "raw job");
  EXPECT_EQ(raw_job["document-format"], "application/vnd.cups-raw");
  EXPECT_EQ(raw_job.count("media"), 0u);

  // Printed once per copy, as a printer would; the block itself is not printed.
  EXPECT_EQ(Printed("plainq"), print_bytes + print_bytes);
  CupsLab::Attributes job = lab_->LastJobAttributes("plainq");
  EXPECT_EQ(job["job-name"], "ordinary job");
  EXPECT_EQ(job["copies"], "2");
  EXPECT_EQ(job["media"], "A4");
  EXPECT_EQ(job["Collate"], "false");
  EXPECT_EQ(CupsLab::ReadCaptureMeta(lab_->CapturePath("plainq"))["copies"], "2");
  EXPECT_TRUE(
      log_.Contains("ProcessStreamData - about to execute command - lpr -P \"plainq\" -T "
                    "\"ordinary job\" -o media=A4 -# 2 -o Collate=False"))
      << log_.Dump();
}

TEST_F(JobsSchedulerTest, CompressedDataPrintsTheSameBytes) {
  const std::string data = Binary(300000, 3) + std::string(300000, 'z');
  SendJob("rawq", kRaw | kStreamTypeCompressed, StartData("compressed"),
          {MakeCompressedBlock(data.substr(0, 250000)), MakeCompressedBlock(data.substr(250000))});
  EXPECT_EQ(Printed("rawq"), data);

  // The same job uncompressed, to another queue, prints the same bytes.
  SendJob("plainq", kOrdinary, StartData("plain"), {data.substr(0, 250000), data.substr(250000)});
  EXPECT_EQ(Printed("plainq"), data);
}

TEST_F(JobsSchedulerTest, PdfOrientationAndSidesReachTheJob) {
  struct Case {
    const char* where;
    std::optional<PrintRedir::orientationOption> orientation;
    std::optional<PrintRedir::duplexOption> duplex;
    const char* orientation_attribute;  // the boolean job attribute lpr's option sets
    const char* sides;                  // "" for none
  };
  const Case cases[] = {
      {"portrait, one-sided", PrintRedir::portrait, PrintRedir::simple, "portrait", "one-sided"},
      {"reverse portrait, long edge", PrintRedir::reverse_portrait, PrintRedir::vertical,
       "landscape", "two-sided-long-edge"},
      {"landscape, short edge", PrintRedir::landscape, PrintRedir::horizontal, "landscape",
       "two-sided-short-edge"},
      {"neither", std::nullopt, std::nullopt, nullptr, ""},
  };
  for (const Case& c : cases) {
    PrintRedir::PDFMeta meta;
    meta.set_docname(std::string(c.where) + ".pdf");
    if (c.orientation) meta.set_orientation(*c.orientation);
    if (c.duplex) meta.set_duplex(*c.duplex);
    const std::string pdf = FakePdf(c.where);
    unlink(lab_->CapturePath("pdfq").c_str());
    SendJob("pdfq", kStreamTypePdf, meta.SerializeAsString(),
            {pdf.substr(0, 100), pdf.substr(100)});
    EXPECT_EQ(Printed("pdfq"), pdf) << c.where;
    CupsLab::Attributes job = lab_->LastJobAttributes("pdfq");
    EXPECT_EQ(job["job-name"], meta.docname()) << c.where;
    EXPECT_EQ(job["document-format"], "application/pdf") << c.where;
    EXPECT_EQ(job.count("landscape") + job.count("portrait"), c.orientation_attribute ? 1u : 0u)
        << c.where;
    if (c.orientation_attribute) {
      EXPECT_EQ(job[c.orientation_attribute], "true") << c.where;
    }
    if (*c.sides) {
      EXPECT_EQ(job["sides"], c.sides) << c.where;
    } else {
      EXPECT_EQ(job.count("sides"), 0u) << c.where;
    }
  }
}

TEST_F(JobsSchedulerTest, TwoPdfJobsInARowStaySeparate) {
  const std::vector<int> before = JobIds("pdfq");
  const std::string first = FakePdf("first");
  const std::string second = FakePdf("second");
  PrintRedir::PDFMeta meta;
  meta.set_docname("first.pdf");
  SendJob("pdfq", kStreamTypePdf, meta.SerializeAsString(), {first});
  // The second job's start follows at once, without a docName: it gets no title.
  SendJob("pdfq", kStreamTypePdf, "", {second.substr(0, 10), second.substr(10)});
  ASSERT_TRUE(JobProcessor::Instance().TearDown());  // waits for both lpr runs
  ASSERT_TRUE(lab_->WaitForJobsDone("pdfq")) << lab_->last_error();

  std::vector<int> ids = JobIds("pdfq");
  ASSERT_EQ(ids.size(), before.size() + 2);
  EXPECT_EQ(JobDocument(ids[ids.size() - 2]), first);
  EXPECT_EQ(JobDocument(ids.back()), second);
  EXPECT_NE(lab_->LastJobAttributes("pdfq")["job-name"], "first.pdf");
}

TEST_F(JobsSchedulerTest, PrintersPrintInParallelEachInItsOrder) {
  std::string left;
  std::string right;
  EXPECT_EQ(Send(STREAM_FLAG_START, kRaw, Id("left"), StartData("left")), 0);
  EXPECT_EQ(Send(STREAM_FLAG_START, kRaw, Id("right"), StartData("right")), 0);
  for (int i = 0; i < 300; ++i) {
    const std::string l = "left " + std::to_string(i) + "\n" + Binary(997, i);
    const std::string r = "right " + std::to_string(i) + "\n" + Binary(1013, -i);
    EXPECT_EQ(Send(STREAM_FLAG_DATA, kRaw, Id("left"), l), 0);
    EXPECT_EQ(Send(STREAM_FLAG_DATA, kRaw, Id("right"), r), 0);
    left += l;
    right += r;
  }
  EXPECT_EQ(Send(STREAM_FLAG_END, kRaw, Id("left")), 0);
  EXPECT_EQ(Send(STREAM_FLAG_END, kRaw, Id("right")), 0);
  EXPECT_EQ(Printed("left"), left);
  EXPECT_EQ(Printed("right"), right);
  EXPECT_EQ(JobProcessor::Instance().WorkerCount(), 2u);
}

TEST_F(JobsSchedulerTest, TearDownFinishesQueuedStreamsAndDropsLaterOnes) {
  const std::string data = Binary(2 << 20, 4);
  // Queued in one go; TearDown follows at once and must still print the whole job.
  SendJob("rawq", kRaw, StartData("queued"), {data.substr(0, 1 << 20), data.substr(1 << 20)});
  ASSERT_TRUE(JobProcessor::Instance().TearDown());
  EXPECT_EQ(Printed("rawq"), data);

  const std::vector<int> before = JobIds("right");
  SendJob("right", kRaw, StartData("too late"), {"dropped"});
  EXPECT_EQ(log_.Count("OnStreamReceived, stream pool is being torn down, drop the stream."), 3);
  EXPECT_EQ(JobIds("right"), before);
}

TEST_F(JobsSchedulerTest, RemoteTextPrintsAsTextAndRunsNothing) {
  WriteConfig("printRedirection.changeJobOwner = true\n");
  const std::string marker = lab_->root() + "/ran";
  const std::string title = "Q3 \"final\" $HOME `id` $(touch " + marker + "-title)";
  const std::string owner = "eve\"$`x";
  const std::string block = kBegin + "Option:media=A4;touch " + marker + "-semicolon\r\n" +
                            "Option:job-priority=60|touch " + marker + "-pipe\r\n" +
                            "Option:$(touch " + marker + "-subst)\r\n" + "Option:`touch " + marker +
                            "-backquote`\r\n" + "copies=1;touch " + marker + "-copies\r\n" + kEnd;
  SendJob("hostile", kOrdinary, StartData(title, owner.c_str()), {block + "hostile job\n"});
  EXPECT_EQ(Printed("hostile"), "hostile job\n");
  CupsLab::Attributes meta = CupsLab::ReadCaptureMeta(lab_->CapturePath("hostile"));
  EXPECT_EQ(meta["title"], title);
  EXPECT_EQ(meta["user"], owner);
  // The attribute listing shows the double quote escaped.
  EXPECT_EQ(lab_->LastJobAttributes("hostile")["job-originating-user-name"], "eve\\\"$`x");
  EXPECT_TRUE(log_.Contains("GetFeaturesOption, ignoring the copies line \"1;touch "));

  // A newline in the title and the owner: the scheduler cleans them up, nothing runs.
  unlink(lab_->CapturePath("hostile").c_str());
  SendJob("hostile", kOrdinary,
          StartData("two\nlines `touch " + marker + "-nl`", ("x\n$(touch " + marker + ")").c_str()),
          {"second\n"});
  EXPECT_EQ(Printed("hostile"), "second\n");
  JobProcessor::Instance().TearDown();

  for (const char* suffix :
       {"", "-title", "-semicolon", "-pipe", "-subst", "-backquote", "-copies", "-nl"}) {
    EXPECT_NE(access((marker + suffix).c_str(), F_OK), 0) << "ran: " << marker + suffix;
  }
  // The log still shows the command as a shell would read it.
  EXPECT_TRUE(
      log_.Contains("about to execute command - lpr -P \"hostile\" -T \"Q3 \\\"final\\\" "
                    "\\$HOME \\`id\\` \\$(touch "))
      << log_.Dump();
}

TEST_F(JobsSchedulerTest, OwnerChangesOnlyWhenAllowed) {
  struct Case {
    const char* where;
    const char* queue;
    bool feature;
    bool changed;
  };
  const Case cases[] = {
      {"feature on, no user policy", "owner", true, true},
      {"feature on, the printer denies some users", "policy", true, false},
      {"feature off", "owner", false, false},
  };
  for (const Case& c : cases) {
    WriteConfig(std::string("printRedirection.changeJobOwner = ") + (c.feature ? "true" : "false") +
                "\n");
    unlink(lab_->CapturePath(c.queue).c_str());
    SendJob(c.queue, kOrdinary, StartData(c.where, "alice"), {"owner test\n"});
    EXPECT_EQ(Printed(c.queue), "owner test\n") << c.where;
    const std::string user = lab_->LastJobAttributes(c.queue)["job-originating-user-name"];
    if (c.changed) {
      EXPECT_EQ(user, "alice") << c.where;
    } else {
      EXPECT_NE(user, "alice") << c.where;
      EXPECT_FALSE(user.empty()) << c.where;
    }
  }
  EXPECT_TRUE(
      log_.Contains("ChangeJobOwnerIfNeeded - there is printer policy setting in client, "
                    "so do not change job owner."));
}

TEST_F(JobsSchedulerTest, TextOnlyPrinterGetsALineEndAfterARawJob) {
  SendJob("textq", kRaw, StartData("text"), {"line one\nline two"});
  EXPECT_EQ(Printed("textq"), "line one\nline two\r\n");
  EXPECT_TRUE(log_.Contains("ProcessStreamEnd - add eof for text-only data job."));
}

TEST_F(JobsSchedulerTest, FailedLprLosesOnlyItsOwnJob) {
  // A printer id whose queue is gone: lpr refuses, and nothing reaches the default queue.
  const std::vector<int> default_before = JobIds("rawq");
  ASSERT_TRUE(lab_->RemoveQueue("flaky"));
  SendJob("flaky", kRaw, StartData("lost"), {Binary(1 << 20, 5), Binary(1 << 20, 6)});
  // The same printer id once the queue is back prints its next job whole.
  JobProcessor::Instance().TearDown();
  ASSERT_TRUE(lab_->AddRawQueue("flaky", lab_->CapturePath("flaky")));
  ASSERT_TRUE(JobProcessor::Instance().Initialize(0));
  const std::string next = Binary(100000, 7);
  SendJob("flaky", kRaw, StartData("next"), {next});
  EXPECT_EQ(Printed("flaky"), next);
  EXPECT_EQ(JobIds("rawq"), default_before);
  EXPECT_TRUE(
      log_.Contains("CleanupPipes - lpr exited with status 1: lpr: Error - The printer or "
                    "class does not exist."))
      << log_.Dump();

  // A printer id nobody assigned: lpr gets an empty printer name and prints nowhere.
  EXPECT_EQ(Send(STREAM_FLAG_START, kRaw, 99999, StartData("unknown")), 0);
  EXPECT_EQ(Send(STREAM_FLAG_DATA, kRaw, 99999, "nowhere"), 0);
  EXPECT_EQ(Send(STREAM_FLAG_END, kRaw, 99999), 0);
  JobProcessor::Instance().TearDown();
  EXPECT_EQ(JobIds("rawq"), default_before);
}

TEST_F(JobsSchedulerTest, TestModeDumpsOrdinaryJobsAndPrintsRawOnes) {
  const std::string tmp_root = lab_->root() + "/safe-tmp";
  mkdir(tmp_root.c_str(), 0700);
  setenv("KELVORA_SAFE_TMPDIR_ROOT", tmp_root.c_str(), 1);
  WriteConfig("printRedirection.CIMode = true\n");
  const std::string block = kBegin + "Option:media=A4\r\n" + kEnd;
  SendJob("cimode", kOrdinary, StartData("dump.txt"), {block + "dumped"});
  SendJob("cimode", kOrdinary, StartData("../escape.txt"), {"refused"});
  SendJob("cimode", kRaw, StartData("raw.txt"), {"raw still printed"});
  EXPECT_EQ(Printed("cimode"), "raw still printed");
  JobProcessor::Instance().TearDown();

  char* dir = File_GetSafeTmpDir(false);
  ASSERT_NE(dir, nullptr);
  const std::string dump_dir = dir;
  free(dir);
  EXPECT_EQ(dump_dir.rfind(tmp_root + "/kelvora-", 0), 0u) << dump_dir;
  EXPECT_EQ(test_support::ReadFile(dump_dir + "/dump.txt"), block + "dumped");
  EXPECT_NE(access((tmp_root + "/escape.txt").c_str(), F_OK), 0);
  EXPECT_TRUE(
      log_.Contains("ProcessStreamData - mDocumentName contains path traversal sequences, "
                    "rejecting CI mode dump."));
}

}  // namespace
