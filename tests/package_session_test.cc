// The Debian package as a user gets it. The package_build fixture makes it with CPack
// from this tree; the test reads its control data and file list with dpkg-deb, unpacks
// it into a temporary root (dpkg-deb -x: nothing is installed into the machine), and runs
// a whole session with the unpacked files: the unpacked libprkrtplugin.so in a simulated
// host starts the unpacked client, which describes the queues of a private scheduler
// (the PPD through the unpacked mardovex) and prints a job byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "generated/install_layout.h"
#include "protocol/pdu.h"
#include "testing/session_rig.h"

#ifndef PACKAGE_DIR
#error "PACKAGE_DIR must name the directory the package_build fixture writes to"
#endif

namespace {

namespace fs = std::filesystem;

// The queue names the lab creates and the agent later looks up with PrinterIdOf; the session test
// prints to kOffice and checks kStudio's PPD.
constexpr char kOffice[] = "Office_Laser";  // raw, the default
constexpr char kStudio[] = "Studio_Color";  // with the colour fixture PPD
// The reply SessionWithTheUnpackedFiles expects from the unpacked client's version exchange.
constexpr uint32_t kClientVersion = 0x03020001;

// The paths of an installation under the build's prefix, as dpkg-deb -c lists them.
std::string Listed(const std::string& absolute) { return "." + absolute; }

// Absolute install paths from the build's layout: prefixed with *unpacked_ they reach the unpacked
// copy, and passed through Listed they match dpkg-deb -c entries, so "/etc/kelvora/config" becomes
// "./etc/kelvora/config".
const std::string kClient = std::string(PR_INSTALL_CLIENT_DIR) + "/trevune-print-redir-client";
const std::string kPlugin = std::string(PR_INSTALL_PLUGIN_DIR) + "/libprkrtplugin.so";
const std::string kMardovex = PR_INSTALL_HELPER_PROGRAM;
const std::string kConfig = PR_INSTALL_SYSCONF_CONFIG_FILE;
const std::string kManDir = std::string(PR_INSTALL_PREFIX) + "/share/man/man1";
const std::string kCopyright =
    std::string(PR_INSTALL_PREFIX) + "/share/doc/trevune-print-redirection/copyright";

CupsLab::CommandResult Command(const std::vector<std::string>& argv) { return CupsLab::Run(argv); }

// Splits on '\n' with getline, so a trailing newline adds no empty last line and empty text gives
// no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PackageSessionTest : public ::testing::Test {
 protected:
  // deb_ ends up as the last .deb the directory listing yields; an ASSERT here only returns from
  // this function, leaving later statics null, which SetUp's check on rig_ then turns into a
  // failure of every test.
  static void SetUpTestSuite() {
    for (const auto& entry : fs::directory_iterator(PACKAGE_DIR)) {
      if (entry.path().extension() == ".deb") deb_ = new std::string(entry.path());
    }
    ASSERT_NE(deb_, nullptr) << "no package in " << PACKAGE_DIR;
    // mkdtemp rewrites the XXXXXX in place; unpacking into a "root" subdirectory lets
    // TearDownTestSuite remove the whole temporary directory through its parent.
    char pattern[] = "/tmp/pr-package-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    unpacked_ = new std::string(std::string(pattern) + "/root");
    const CupsLab::CommandResult unpack = Command({"dpkg-deb", "-x", *deb_, *unpacked_});
    ASSERT_TRUE(unpack.ok()) << unpack.err;

    // The rig gets the unpacked plugin file and the directories holding the unpacked client and
    // mardovex.
    rig_ = new SessionRig({*unpacked_ + kPlugin, fs::path(*unpacked_ + kClient).parent_path(),
                           fs::path(*unpacked_ + kMardovex).parent_path()});
    ASSERT_TRUE(rig_->Start()) << rig_->last_error();
    CupsLab& lab = rig_->lab();
    // Each queue prints into its own capture file, "office" or "studio", which the session test
    // reads back.
    ASSERT_TRUE(
        lab.AddRawQueue(kOffice, lab.CapturePath("office"), {{"printer-info", "Office laser"}}))
        << lab.last_error();
    ASSERT_TRUE(lab.SetDefault(kOffice)) << lab.last_error();
    ASSERT_TRUE(lab.AddQueueWithPpd(kStudio, CupsLab::PpdPath("generic-ps-color.ppd"),
                                    lab.CapturePath("studio")))
        << lab.last_error();
  }

  // unpacked_ is null when setup failed before mkdtemp; the error_code overload keeps remove_all
  // from throwing.
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    std::error_code ignored;
    if (unpacked_ != nullptr) fs::remove_all(fs::path(*unpacked_).parent_path(), ignored);
    delete unpacked_;
    unpacked_ = nullptr;
    delete deb_;
    deb_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(rig_, nullptr); }
  // The session test sets session_open_ before OpenSession, so an ASSERT failing mid-session still
  // closes it here; it clears the flag before its own CloseSession so the session is not closed
  // twice.
  void TearDown() override {
    if (session_open_) {
      EXPECT_TRUE(rig_->CloseSession(sim_)) << "a client process was left behind";
    }
  }

  // dpkg-deb -f prints the field's value with a newline, so "Package" yields
  // "trevune-print-redirection\n" and the loop strips it.
  static std::string Field(const std::string& name) {
    CupsLab::CommandResult run = Command({"dpkg-deb", "-f", *deb_, name});
    EXPECT_TRUE(run.ok()) << run.err;
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }

  static inline std::string* deb_ = nullptr;
  static inline std::string* unpacked_ = nullptr;
  static inline SessionRig* rig_ = nullptr;
  // agent_ is built from sim_, so sim_ must stay declared first to be constructed first.
  SimChannelService sim_;
  AgentDriver agent_{sim_};
  bool session_open_ = false;
};

TEST_F(PackageSessionTest, ControlDataNamesVersionDependenciesAndConffile) {
  EXPECT_EQ(Field("Package"), "trevune-print-redirection");
  // The package version is the build's version with the Debian revision "-1".
  EXPECT_EQ(Field("Version"), std::string(PR_VERSION_STRING) + "-1");
  const std::string depends = Field("Depends");
  // Substring checks allow version constraints and further packages in Depends.
  for (const char* package : {"libcups2", "libprotobuf", "zlib1g", "libuuid1", "cups-bsd"}) {
    EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
  }
  EXPECT_EQ(Field("Recommends"), "cups-filters");
  // Streams the control tarball through tar to stdout; the only conffile must be the config path.
  const std::string control =
      Command({"sh", "-c", "dpkg-deb --ctrl-tarfile '" + *deb_ + "' | tar -xOf - ./conffiles"}).out;
  EXPECT_EQ(control, kConfig + "\n");
}

TEST_F(PackageSessionTest, FilesAreWhereTheProgramsLookForThem) {
  const CupsLab::CommandResult listing = Command({"dpkg-deb", "-c", *deb_});
  ASSERT_TRUE(listing.ok()) << listing.err;
  std::set<std::string> files;
  // Only lines starting with '-' (regular files in the ls-style mode column) count, so directories
  // are skipped; the path is taken from " ./" on, and set equality also rejects extra files.
  for (const std::string& line : Lines(listing.out)) {
    const size_t at = line.find(" ./");
    if (at != std::string::npos && line[0] == '-') files.insert(line.substr(at + 1));
  }
  const std::set<std::string> expected = {
      Listed(kClient),
      Listed(kPlugin),
      Listed(kMardovex),
      Listed(kConfig),
      Listed(kManDir + "/trevune-print-redir-client.1.gz"),
      Listed(kManDir + "/mardovex.1.gz"),
      Listed(kCopyright),
  };
  EXPECT_EQ(files, expected) << listing.out;
  // The fixed locations hold only for a /usr prefix; other prefixes skip this check.
  if (std::string(PR_INSTALL_PREFIX) == "/usr") {
    // The locations the host and the client are built to look in.
    EXPECT_EQ(kClient, "/usr/lib/kelvora/trevune/quorilanePrinting/trevune-print-redir-client");
    EXPECT_EQ(kPlugin, "/usr/lib/kelvora/trevune/krtService/libprkrtplugin.so");
    EXPECT_EQ(kConfig, "/etc/kelvora/config");
  }
  // Both programs are run by the tests and must be executable by others, as installed for users.
  for (const std::string& program : {kClient, kMardovex}) {
    EXPECT_TRUE((fs::status(*unpacked_ + program).permissions() & fs::perms::others_exec) !=
                fs::perms::none)
        << program;
  }
}

// The conffile changes nothing as installed (every line is a comment) and documents every
// key a user can set.
TEST_F(PackageSessionTest, SampleConfigIsAllCommentsAndNamesEveryKey) {
  const std::string text = CupsLab::ReadFile(*unpacked_ + kConfig);
  ASSERT_FALSE(text.empty());
  // Every line must be empty or a comment, so the installed file changes no setting.
  for (const std::string& line : Lines(text)) {
    EXPECT_TRUE(line.empty() || line[0] == '#') << line;
  }
  for (const char* key :
       {"printRedirection.enabled", "printRedirection.redirectDefPrinter",
        "printRedirection.printerChangeEvents",
        "printRedirection.changeJobOwner", "printRedirection.disablePersistence",
        "printRedirection.maxTxRateKbps", "printRedirection.maxTxRate", "printRedirection.logLevel",
        "print-client.logLevel", "print-client.logFileSize", "print-client.logKeepOld",
        "print-krtplugin.logFileSize", "printRedirection.logCleanIntervalByHour",
        "printRedirection.maxLogKeepDays", "printRedirection.maxLogCount",
        "printRedirection.CIMode", "printRedirection.Port", "printRedirection.auto-redirect-option",
        "printRedirection.auto-redirect-printer-list"}) {
    // Each key must appear in the form "# key = ", as a commented-out assignment.
    EXPECT_NE(text.find(std::string("# ") + key + " = "), std::string::npos) << key;
  }
}

TEST_F(PackageSessionTest, ManPagesAndVersions) {
  for (const char* page : {"trevune-print-redir-client", "mardovex"}) {
    const CupsLab::CommandResult man =
        Command({"gzip", "-dc", *unpacked_ + kManDir + "/" + page + ".1.gz"});
    ASSERT_TRUE(man.ok()) << man.err;
    // rfind at position 0 tests that the page starts with the .TH header.
    EXPECT_EQ(man.out.rfind(".TH ", 0), 0u) << page;
    EXPECT_NE(man.out.find(PR_VERSION_STRING), std::string::npos) << page;
    EXPECT_NE(man.out.find(".SH NAME\n"), std::string::npos) << page;
  }
  for (const auto& [program, name] :
       {std::pair{kClient, "trevune-print-redir-client"}, std::pair{kMardovex, "mardovex"}}) {
    const CupsLab::CommandResult version = Command({*unpacked_ + program, "--version"});
    EXPECT_TRUE(version.ok()) << version.err;
    // The output must be exactly the name, a space, the build version and one newline.
    EXPECT_EQ(version.out, std::string(name) + " " + PR_VERSION_STRING + "\n");
  }
}

TEST_F(PackageSessionTest, SessionWithTheUnpackedFiles) {
  rig_->WriteSettings("", "printRedirection.auto-redirect-option = 0\n");
  session_open_ = true;
  ASSERT_TRUE(rig_->OpenSession(sim_)) << rig_->last_error();
  const pid_t pid = rig_->Connect(agent_);
  ASSERT_GT(pid, 0) << rig_->HostLog();
  // /proc/<pid>/exe shows which binary the host started, ruling out any other installed client.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), *unpacked_ + kClient);

  EXPECT_EQ(agent_.ExchangeVersion(MakeVersion(2, 1, 1)), kClientVersion) << rig_->ClientLog(pid);
  EXPECT_EQ(agent_.ExchangePlatform(1), 2u);
  ASSERT_TRUE(agent_.StartPrinterMonitor());
  // Both lab queues, kOffice and kStudio, must be described.
  ASSERT_EQ(agent_.WaitForPrinterCount(), 2u) << rig_->ClientLog(pid);
  EXPECT_EQ(agent_.WaitForDefaultPrinter(), std::string(kOffice));
  const auto printers = agent_.Printers();
  ASSERT_EQ(printers.size(), 2u);
  // The PPD came through the unpacked mardovex (no other is on the search path).
  const PrintRedir::PrinterInfo& studio = printers.at(*agent_.PrinterIdOf(kStudio));
  EXPECT_EQ(studio.ppdcontent(), CupsLab::ReadFile(CupsLab::PpdPath("generic-ps-color.ppd")));
  EXPECT_EQ(studio.drivername(), "LabWorks PS Color 100");

  AgentDriver::PrintJob job;
  job.doc_name = "package check.txt";
  for (int i = 0; i < 500; ++i) job.data += "line " + std::to_string(i) + " from the package\n";
  job.chunk_size = 4000;
  ASSERT_TRUE(agent_.Print(*agent_.PrinterIdOf(kOffice), job));
  ASSERT_TRUE(CupsLab::WaitForFile(rig_->lab().CapturePath("office"), SessionRig::kWait))
      << rig_->ClientLog(pid);
  EXPECT_EQ(CupsLab::ReadFile(rig_->lab().CapturePath("office")), job.data);
  EXPECT_EQ(agent_.problems(), std::vector<std::string>{});

  // Cleared first so TearDown does not close the session again.
  session_open_ = false;
  EXPECT_TRUE(rig_->CloseSession(sim_)) << "a client process was left behind";
  EXPECT_NE(rig_->ClientLog(pid).find("main, redirection client stopped."), std::string::npos)
      << rig_->ClientLog(pid);
  // The simulated channel service must record no misuse by the plugin or client over the whole
  // session.
  EXPECT_TRUE(sim_.Misuses().empty());
}

}  // namespace
