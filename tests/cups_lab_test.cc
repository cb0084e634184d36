// Whole-stack tests of the private CUPS scheduler fixture (CupsLab) and of the PPD
// helper mardovex, which the client runs against whatever scheduler CUPS_SERVER names.
#include "testing/cups_lab.h"
#include "testing/scoped_env.h"
#include "testing/test_files.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifndef MARDOVEX_PATH
#error "MARDOVEX_PATH must name the built mardovex program"
#endif

namespace {

namespace fs = std::filesystem;

// nullopt tells an unset variable apart from one set to the empty string.
std::optional<std::string> Env(const char* name) {
  const char* value = getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// With no newline, find returns npos and npos + 1 wraps to 0, so the result is "" rather than the
// whole text; for "a\nb" it is "a\n".
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// The first line that begins with `prefix`, newline included; "" when none.
std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    // compare stops at the end of the text, so a final line shorter than the prefix does not
    // match. A last line without a newline is returned without one.
    if (text.compare(start, prefix.size(), prefix) == 0) return text.substr(start, end - start);
    start = end;
  }
  return "";
}

size_t FilesIn(const std::string& dir) {
  size_t count = 0;
  // Every entry counts, directories included; a missing directory makes the iterator throw.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
  return count;
}

CupsLab::CommandResult Mardovex(const std::vector<std::string>& args) {
  // The arguments follow the program path unchanged, so an empty vector runs mardovex with no
  // argument at all.
  std::vector<std::string> argv = {MARDOVEX_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return CupsLab::Run(argv);
}

// Every byte value, several times over, so that NULs, CR/LF pairs and high bytes cross
// every layer between lpr and the backend.
std::string EveryByte(size_t rounds) {
  std::string data;
  for (size_t round = 0; round < rounds; ++round) {
    // Each round appends bytes 0 through 255, so 1024 rounds give 262144 bytes.
    for (int value = 0; value < 256; ++value) data.push_back(static_cast<char>(value));
  }
  return data;
}

// Bytes the scheduler types as application/octet-stream (no magic of any known type).
std::string UnknownBinary() {
  // The explicit length keeps the leading NUL, which the const char* constructor would stop at.
  std::string data("\x00\x01\x02\xfe\xff", 5);
  uint32_t state = 12345;
  for (int i = 0; i < 4000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32; the fixed seed gives the same 4005 bytes on every
    // run, taking the top byte of each state.
    state = state * 1103515245u + 12345u;
    data.push_back(static_cast<char>(state >> 24));
  }
  return data;
}

// kText holds a CR/LF pair, a tab, an empty line and no final newline, so any rewriting of line
// ends shows up as a byte difference.
const std::string kText = "first line\r\nsecond\tline\n\nlast line without newline";
const std::string kPostScript = "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\nshowpage\n%%EOF\n";

class CupsLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A single lab serves the whole suite. A failed start is recorded rather than asserted here,
    // so each test reports it from SetUp.
    lab_ = new CupsLab;
    if (!lab_->Start()) start_error_ = new std::string(lab_->last_error());
  }
  static void TearDownTestSuite() {
    // Deleting the lab stops its scheduler; both pointers are reset so a later suite run starts
    // from null.
    delete lab_;
    lab_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    // gtest evaluates the streamed message only when the assertion fails, so start_error_ is
    // dereferenced only when it is non-null.
    ASSERT_EQ(start_error_, nullptr) << "the lab did not start: " << *start_error_;
  }

  // Submits `data` through lpr's standard input and returns the captured bytes, or
  // nullopt when lpr refused the job.
  static std::optional<std::string> PrintAndCapture(const std::string& queue,
                                                    const std::string& capture,
                                                    const std::vector<std::string>& flags,
                                                    const std::string& data) {
    // Removing the old capture and its .meta file first keeps WaitForFile from seeing output left
    // by an earlier job on the same queue.
    fs::remove(capture);
    fs::remove(capture + ".meta");
    std::vector<std::string> argv = {"lpr", "-P", queue};
    argv.insert(argv.end(), flags.begin(), flags.end());
    CupsLab::CommandResult lpr = CupsLab::Run(argv, data);
    // A non-zero lpr status means the scheduler refused the job, reported as nullopt and not as a
    // failure here.
    if (!lpr.ok()) return std::nullopt;
    // A capture that never appears is a failure that shows the scheduler's error log; the file is
    // still read, and an unreadable file gives whatever ReadFile returns for it.
    EXPECT_TRUE(CupsLab::WaitForFile(capture)) << test_support::ReadFile(lab_->ErrorLogPath());
    return test_support::ReadFile(capture);
  }

  static CupsLab* lab_;
  static std::string* start_error_;
};

CupsLab* CupsLabTest::lab_ = nullptr;
std::string* CupsLabTest::start_error_ = nullptr;

// The header comment of cups_lab.h promises what each kind of queue does with the bytes;
// this table holds it to that.
TEST_F(CupsLabTest, QueueKindsTreatBytesAsDocumented) {
  // kExact means byte-identical capture, kRefused means lpr failed, and kRewritten means the
  // capture differs from the input but still begins with %!PS.
  enum class Outcome { kExact, kRefused, kRewritten };
  struct Row {
    const char* where;
    const char* ppd;  // nullptr: raw queue
    std::vector<std::string> flags;
    std::string data;
    Outcome outcome;
  };
  // Raw queues and lpr -l pass bytes through on every kind of queue. Without -l, the PostScript
  // queue refuses text and rewrites PostScript, and the text-only queue refuses PostScript.
  // Octet-stream data passes through unchanged on every queue.
  const std::vector<Row> rows = {
      {"raw, lpr -l, every byte", nullptr, {"-l"}, EveryByte(1024), Outcome::kExact},
      {"raw, lpr -l, PostScript", nullptr, {"-l"}, kPostScript, Outcome::kExact},
      {"raw, lpr, text", nullptr, {}, kText, Outcome::kExact},
      {"raw, lpr, octet-stream", nullptr, {}, UnknownBinary(), Outcome::kExact},
      {"raw, lpr, PostScript", nullptr, {}, kPostScript, Outcome::kExact},
      {"ps, lpr -l, every byte", "generic-ps-color.ppd", {"-l"}, EveryByte(4), Outcome::kExact},
      {"ps, lpr, octet-stream", "generic-ps-color.ppd", {}, UnknownBinary(), Outcome::kExact},
      {"ps, lpr, text", "generic-ps-color.ppd", {}, kText, Outcome::kRefused},
      {"ps, lpr, PostScript", "generic-ps-color.ppd", {}, kPostScript, Outcome::kRewritten},
      {"text, lpr -l, every byte", "text-only.ppd", {"-l"}, EveryByte(4), Outcome::kExact},
      {"text, lpr, text", "text-only.ppd", {}, kText, Outcome::kExact},
      {"text, lpr, octet-stream", "text-only.ppd", {}, UnknownBinary(), Outcome::kExact},
      {"text, lpr, PostScript", "text-only.ppd", {}, kPostScript, Outcome::kRefused},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.where);
    // Each row gets a queue and capture file of its own, named from its index, so row 7 uses
    // "bytes7" and rows cannot see each other's output.
    std::string queue = "bytes" + std::to_string(i);
    std::string capture = lab_->CapturePath(queue);
    if (row.ppd) {
      ASSERT_TRUE(lab_->AddQueueWithPpd(queue, CupsLab::PpdPath(row.ppd), capture))
          << lab_->last_error();
    } else {
      ASSERT_TRUE(lab_->AddRawQueue(queue, capture)) << lab_->last_error();
    }
    std::optional<std::string> printed = PrintAndCapture(queue, capture, row.flags, row.data);
    switch (row.outcome) {
      case Outcome::kExact:
        ASSERT_TRUE(printed.has_value());
        // Comparing with == keeps a mismatch from printing up to 262144 bytes; the message gives
        // the two sizes instead.
        EXPECT_TRUE(*printed == row.data) << "captured " << printed->size() << " of "
                                          << row.data.size() << " bytes, content differs";
        break;
      case Outcome::kRefused:
        EXPECT_FALSE(printed.has_value());
        break;
      case Outcome::kRewritten:
        ASSERT_TRUE(printed.has_value());
        EXPECT_NE(*printed, row.data);
        // rfind at position 0 is a prefix test: it returns 0 only when the capture starts with
        // %!PS.
        EXPECT_EQ(printed->rfind("%!PS", 0), 0u) << *printed;
        break;
    }
  }
}

TEST_F(CupsLabTest, CaptureHoldsEveryCopyAndMetaDescribesTheJob) {
  std::string capture = lab_->CapturePath("copies");
  ASSERT_TRUE(lab_->AddRawQueue("copies", capture)) << lab_->last_error();
  std::optional<std::string> printed = PrintAndCapture(
      "copies", capture, {"-l", "-#", "3", "-U", "carol", "-T", "three copies"}, kText);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(*printed, kText + kText + kText);
  CupsLab::Attributes meta = CupsLab::ReadCaptureMeta(capture);
  EXPECT_EQ(meta["copies"], "3");
  EXPECT_EQ(meta["user"], "carol");
  EXPECT_EQ(meta["title"], "three copies");
  EXPECT_EQ(meta["content-type"], "application/vnd.cups-raw");
  EXPECT_NE(meta["job-id"], "");
}

TEST_F(CupsLabTest, LastJobAttributesDescribeTheNewestJob) {
  std::string capture = lab_->CapturePath("attrs");
  ASSERT_TRUE(lab_->AddRawQueue("attrs", capture)) << lab_->last_error();
  // A queue with no jobs yet yields an empty attribute set.
  EXPECT_TRUE(lab_->LastJobAttributes("attrs").empty());

  // The earlier job named "older" makes sure the attributes come from the newest job, not the
  // first.
  ASSERT_TRUE(PrintAndCapture("attrs", capture, {"-l", "-T", "older"}, "x").has_value());
  ASSERT_TRUE(
      PrintAndCapture("attrs", capture,
                      {"-l", "-U", "alice", "-T", "Quarterly report", "-#", "2", "-o", "media=A4",
                       "-o", "sides=two-sided-long-edge", "-o", "orientation-requested=4"},
                      kText)
          .has_value());
  // Waiting for the queue to drain before reading makes job-state "completed" rather than a state
  // the job passes through on the way.
  ASSERT_TRUE(lab_->WaitForJobsDone("attrs")) << lab_->last_error();

  CupsLab::Attributes job = lab_->LastJobAttributes("attrs");
  EXPECT_EQ(job["job-name"], "Quarterly report");
  EXPECT_EQ(job["job-originating-user-name"], "alice");
  EXPECT_EQ(job["copies"], "2");
  EXPECT_EQ(job["media"], "A4");
  EXPECT_EQ(job["sides"], "two-sided-long-edge");
  // The numeric value 4 given on the command line comes back as the keyword "landscape".
  EXPECT_EQ(job["orientation-requested"], "landscape");
  EXPECT_EQ(job["document-format"], "application/vnd.cups-raw");
  EXPECT_EQ(job["job-state"], "completed");
}

TEST_F(CupsLabTest, QueueSettingsReachTheClientLibrary) {
  // Attributes can be set when the queue is added or afterwards through the setters; both paths
  // are checked below.
  ASSERT_TRUE(lab_->AddRawQueue("front", lab_->CapturePath("front"),
                                {{"printer-info", "Front desk"},
                                 {"printer-location", "Hall"},
                                 {"printer-op-policy", "default"}}))
      << lab_->last_error();
  ASSERT_TRUE(lab_->AddRawQueue("back", lab_->CapturePath("back"))) << lab_->last_error();
  ASSERT_TRUE(lab_->SetPrinterInfo("back", "Back office")) << lab_->last_error();
  ASSERT_TRUE(lab_->SetLocation("back", "Room 2")) << lab_->last_error();
  ASSERT_TRUE(lab_->SetDefault("back")) << lab_->last_error();

  // The test process itself reaches the lab through libcups.
  cups_dest_t* front = cupsGetNamedDest(CUPS_HTTP_DEFAULT, "front", nullptr);
  ASSERT_NE(front, nullptr) << cupsLastErrorString();
  EXPECT_STREQ(cupsGetOption("printer-info", front->num_options, front->options), "Front desk");
  EXPECT_STREQ(cupsGetOption("printer-location", front->num_options, front->options), "Hall");
  const char* type = cupsGetOption("printer-type", front->num_options, front->options);
  ASSERT_NE(type, nullptr);
  // printer-type arrives as a decimal string; a clear CUPS_PRINTER_REMOTE bit means the lab's
  // queue is local.
  EXPECT_EQ(strtoul(type, nullptr, 10) & CUPS_PRINTER_REMOTE, 0u);
  EXPECT_FALSE(front->is_default);
  cupsFreeDests(1, front);

  // A null name asks libcups for the default destination, which SetDefault("back") chose.
  cups_dest_t* fallback = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  ASSERT_NE(fallback, nullptr) << cupsLastErrorString();
  EXPECT_STREQ(fallback->name, "back");
  EXPECT_STREQ(cupsGetOption("printer-info", fallback->num_options, fallback->options),
               "Back office");
  EXPECT_STREQ(cupsGetOption("printer-location", fallback->num_options, fallback->options),
               "Room 2");
  cupsFreeDests(1, fallback);

  ASSERT_TRUE(lab_->RemoveQueue("front")) << lab_->last_error();
  EXPECT_EQ(cupsGetNamedDest(CUPS_HTTP_DEFAULT, "front", nullptr), nullptr);
  // Removing a queue a second time fails, since it no longer exists.
  EXPECT_FALSE(lab_->RemoveQueue("front"));
}

TEST_F(CupsLabTest, UserListsDecideWhoMayPrint) {
  std::string capture = lab_->CapturePath("guarded");
  ASSERT_TRUE(lab_->AddRawQueue("guarded", capture)) << lab_->last_error();
  auto submit_as = [](const std::string& user) {
    return CupsLab::Run({"lpr", "-P", "guarded", "-l", "-U", user}, "data").ok();
  };

  // Only alice and dave are allowed, so bob's job is refused.
  ASSERT_TRUE(lab_->SetUsersAllowed("guarded", {"alice", "dave"})) << lab_->last_error();
  std::string listing = lab_->Lpstat({"-l", "-p", "guarded"});
  EXPECT_NE(listing.find("Users allowed:\n\t\talice\n\t\tdave\n"), std::string::npos) << listing;
  EXPECT_TRUE(submit_as("alice"));
  EXPECT_FALSE(submit_as("bob"));

  // Setting a deny list replaces the allow list: bob, not on the allow list, may print again, and
  // only alice is refused.
  ASSERT_TRUE(lab_->SetUsersDenied("guarded", {"alice"})) << lab_->last_error();
  listing = lab_->Lpstat({"-l", "-p", "guarded"});
  EXPECT_NE(listing.find("Users denied:\n\t\talice\n"), std::string::npos) << listing;
  EXPECT_FALSE(submit_as("alice"));
  EXPECT_TRUE(submit_as("bob"));

  // An empty allow list means everyone, shown by lpstat as "(all)".
  ASSERT_TRUE(lab_->SetUsersAllowed("guarded", {})) << lab_->last_error();
  listing = lab_->Lpstat({"-l", "-p", "guarded"});
  EXPECT_NE(listing.find("Users allowed:\n\t\t(all)\n"), std::string::npos) << listing;
  EXPECT_TRUE(submit_as("alice"));
  // The accepted jobs are waited for so none is still running when a later test uses the lab.
  EXPECT_TRUE(lab_->WaitForJobsDone("guarded")) << lab_->last_error();
}

TEST_F(CupsLabTest, RefusesCaptureFilesThatCannotBeDeviceUris) {
  // A relative path, a space, a percent sign and the empty string are each refused, and each
  // refusal leaves an error message.
  for (const std::string& capture : {std::string("relative/file"), lab_->root() + "/with space",
                                     lab_->root() + "/percent%41", std::string()}) {
    SCOPED_TRACE(capture);
    EXPECT_FALSE(lab_->AddRawQueue("odd", capture));
    EXPECT_NE(lab_->last_error(), "");
  }
}

// mardovex prints a queue's PPD as the scheduler serves it. The scheduler rewrites some
// lines of a PPD it stores, so the checks pin the header line and the keywords that the
// printer description is built from.
TEST_F(CupsLabTest, MardovexPrintsTheQueuePpd) {
  for (const char* ppd : {"generic-ps-color.ppd", "generic-ps-nocolor.ppd", "text-only.ppd"}) {
    SCOPED_TRACE(ppd);
    std::string fixture = test_support::ReadFile(CupsLab::PpdPath(ppd));
    ASSERT_NE(fixture, "");
    // Dropping the 4-character ".ppd" suffix names the queue, so "text-only.ppd" gives
    // "ppd-text-only".
    std::string queue = std::string("ppd-") + std::string(ppd).substr(0, strlen(ppd) - 4);
    ASSERT_TRUE(lab_->AddQueueWithPpd(queue, CupsLab::PpdPath(ppd), lab_->CapturePath(queue)))
        << lab_->last_error();

    CupsLab::CommandResult run = Mardovex({queue});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(FirstLine(run.out), FirstLine(fixture));
    EXPECT_EQ(FirstLine(run.out), "*PPD-Adobe: \"4.3\"\n");
    // Each of these keywords must match the fixture's line exactly, or be absent from both.
    for (const char* keyword : {"*ShortNickName:", "*Manufacturer:", "*ColorDevice:"}) {
      EXPECT_EQ(LineStartingWith(run.out, keyword), LineStartingWith(fixture, keyword)) << keyword;
    }
  }
  // The fixtures differ where the printer descriptions need them to.
  EXPECT_EQ(
      LineStartingWith(test_support::ReadFile(CupsLab::PpdPath("text-only.ppd")), "*ShortNickName:"),
      "*ShortNickName: \"Generic Text-Only Printer\"\n");
  // The colour fixture has a *ColorDevice line and the no-colour fixture has none, which is what
  // separates the printer descriptions built from them.
  EXPECT_NE(LineStartingWith(test_support::ReadFile(CupsLab::PpdPath("generic-ps-color.ppd")),
                             "*ColorDevice:"),
            "");
  EXPECT_EQ(LineStartingWith(test_support::ReadFile(CupsLab::PpdPath("generic-ps-nocolor.ppd")),
                             "*ColorDevice:"),
            "");
}

TEST_F(CupsLabTest, MardovexPrintsNothingWithoutAPpd) {
  ASSERT_TRUE(lab_->AddRawQueue("noppd", lab_->CapturePath("noppd"))) << lab_->last_error();
  struct Row {
    const char* where;
    std::vector<std::string> args;
    int exit_status;
  };
  // Exit status 1 covers a queue that cannot give a PPD, whatever the reason; exit status 2 covers
  // a wrong number of arguments.
  const std::vector<Row> rows = {
      {"raw queue", {"noppd"}, 1},
      {"unknown queue", {"no-such-queue"}, 1},
      {"name with a slash", {"../etc/noppd"}, 1},
      {"name with a blank", {"a b"}, 1},
      {"empty name", {""}, 1},
      {"no argument", {}, 2},
      {"two arguments", {"noppd", "noppd"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    CupsLab::CommandResult run = Mardovex(row.args);
    EXPECT_EQ(run.exit_status, row.exit_status);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
  }
  // The error message names the queue in double quotes.
  EXPECT_NE(Mardovex({"noppd"}).err.find("\"noppd\""), std::string::npos);
  EXPECT_NE(Mardovex({}).err.find("usage: mardovex PRINTER"), std::string::npos);
}

TEST_F(CupsLabTest, MardovexFailsCleanlyWhenTheSchedulerIsAway) {
  // CUPS_SERVER is restored when server goes out of scope; the socket path lies under the lab root
  // but is never created.
  ScopedEnv server("CUPS_SERVER", lab_->root() + "/run/missing.sock");
  CupsLab::CommandResult run = Mardovex({"anything"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err, "");
  // Says what is wrong, not libcups's "Service Unavailable" with a stale errno.
  EXPECT_EQ(run.err,
            "mardovex: cannot reach the CUPS scheduler at " + lab_->root() + "/run/missing.sock\n");
}

// The PPD reaches mardovex through a temporary file that it must remove, and, when the
// scheduler's own copy is readable (CUPS_SERVERROOT/ppd/NAME.ppd), through a temporary
// symbolic link whose removal must leave that copy alone.
TEST_F(CupsLabTest, MardovexRemovesItsTemporaryFile) {
  ASSERT_TRUE(lab_->AddQueueWithPpd("tmpcheck", CupsLab::PpdPath("text-only.ppd"),
                                    lab_->CapturePath("tmpcheck")))
      << lab_->last_error();
  std::string temp_dir = lab_->root() + "/mardovex-tmp";
  ASSERT_TRUE(fs::create_directory(temp_dir));
  // TMPDIR points at an empty directory of the test's own, so any file left in it after a run is
  // counted.
  ScopedEnv tmpdir("TMPDIR", temp_dir);

  CupsLab::CommandResult fetched = Mardovex({"tmpcheck"});
  EXPECT_EQ(fetched.exit_status, 0) << fetched.err;
  EXPECT_EQ(FilesIn(temp_dir), 0u);
  // A failed lookup must leave the temporary directory empty as well.
  EXPECT_EQ(Mardovex({"no-such-queue"}).exit_status, 1);
  EXPECT_EQ(FilesIn(temp_dir), 0u);

  std::string local_root = lab_->root() + "/local-root";
  ASSERT_TRUE(fs::create_directories(local_root + "/ppd"));
  std::string local_ppd = local_root + "/ppd/tmpcheck.ppd";
  const std::string local_text = "*PPD-Adobe: \"4.3\"\n*ShortNickName: \"Local Copy\"\n";
  {
    std::ofstream out(local_ppd, std::ios::binary);
    out << local_text;
  }
  // With CUPS_SERVERROOT pointing at a directory that holds ppd/tmpcheck.ppd, mardovex prints that
  // copy, whose text differs from the scheduler's version.
  ScopedEnv server_root("CUPS_SERVERROOT", local_root);
  CupsLab::CommandResult local = Mardovex({"tmpcheck"});
  EXPECT_EQ(local.exit_status, 0) << local.err;
  EXPECT_EQ(local.out, local_text);
  EXPECT_EQ(FilesIn(temp_dir), 0u);
  // The local copy keeps its content after mardovex removes its link.
  EXPECT_EQ(test_support::ReadFile(local_ppd), local_text);
}

// Runs its own lab: checks what Start() changes in the process and that Stop() puts it
// all back.
TEST(CupsLabLifecycleTest, StartsIsolatedAndStopsWithoutTrace) {
  // These preset values let the test check that Start overrides or clears them and that Stop puts
  // each one back, including PRINTER staying unset.
  ScopedEnv server("CUPS_SERVER", std::string("/nonexistent/cups.sock"));
  ScopedEnv lpdest("LPDEST", std::string("elsewhere"));
  ScopedEnv printer("PRINTER", std::nullopt);
  std::optional<std::string> home = Env("HOME");

  std::string first_root;
  std::string second_root;
  {
    CupsLab lab;
    ASSERT_TRUE(lab.Start()) << lab.last_error();
    first_root = lab.root();
    EXPECT_EQ(Env("CUPS_SERVER"), lab.socket_path());
    EXPECT_EQ(Env("CUPS_SERVERROOT"), lab.client_root());
    EXPECT_EQ(Env("HOME"), lab.home());
    EXPECT_EQ(Env("LPDEST"), std::nullopt);
    EXPECT_EQ(Env("PRINTER"), std::nullopt);
    // The client root starts empty, so libcups reads no client settings from it.
    EXPECT_TRUE(fs::is_empty(lab.client_root()));
    struct stat info;
    ASSERT_EQ(stat(lab.root().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);  // filters running as lp must get in
    EXPECT_EQ(lab.Lpstat({"-r"}), "scheduler is running\n");
    // Start on a running lab fails.
    EXPECT_FALSE(lab.Start());  // already running

    lab.Stop();
    EXPECT_FALSE(lab.running());
    EXPECT_FALSE(fs::exists(first_root));
    EXPECT_EQ(Env("CUPS_SERVER"), "/nonexistent/cups.sock");
    EXPECT_EQ(Env("LPDEST"), "elsewhere");
    EXPECT_EQ(Env("PRINTER"), std::nullopt);
    EXPECT_EQ(Env("HOME"), home);
    // With CUPS_SERVER back at the nonexistent socket, lpstat finds no scheduler.
    EXPECT_EQ(CupsLab::Run({"lpstat", "-r"}).out, "scheduler is not running\n");

    // A stopped lab starts again, in a fresh directory.
    ASSERT_TRUE(lab.Start()) << lab.last_error();
    second_root = lab.root();
    // A restart uses a new root, so nothing from the first run can carry over.
    EXPECT_NE(second_root, first_root);
    EXPECT_EQ(lab.Lpstat({"-r"}), "scheduler is running\n");
  }  // the destructor stops it
  // Leaving the scope destroys the lab, which removes the second root and restores the
  // environment.
  EXPECT_FALSE(fs::exists(second_root));
  EXPECT_EQ(Env("CUPS_SERVER"), "/nonexistent/cups.sock");
  EXPECT_EQ(Env("LPDEST"), "elsewhere");
}

}  // namespace
