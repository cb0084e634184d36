// The print job path of a whole session, measured on the real programs: a private
// scheduler with a raw capture queue, the channel plugin of a build loaded into a
// simulated host, the client that its bridge starts, and a simulated agent that streams
// jobs over the channel. The programs are given by path, so one binary measures any
// build (jobs_bench.sh alternates two builds in one run).
//
//   job_session_benchmark PLUGIN CLIENT_DIR MARDOVEX_DIR MIB [ROUNDS [PDU_KIB [KINDS]]]
//
// Each round prints the same MIB MiB file four times into the same queue, alternating:
// `lpr -l FILE`, the file as a raw job through the client, `lpr -l FILE` again, the file
// as a raw job of compressed blocks through the client; each until the capture file is
// complete. KINDS ("raw", "compressed" or "both", the default) narrows a round to one of
// the two halves, e.g. to profile one kind. The agent's frames are built before the clock
// starts (a real agent's work is not the client's), so a job's time is the bridge, the
// client, lpr and the scheduler. One line per job through the client:
//
//   RESULT kind=raw|compressed mib=M lpr_s=S job_s=S ratio=lpr_s/job_s cpu_ms=C
//       cpu_ms_per_mib=C/M host_cpu_ms=H faults_per_mib=F
//
// where cpu_ms is the client process's user and system time (/proc/PID/stat, all its
// threads) from the first frame to the complete capture, faults_per_mib its minor page
// faults in that time per MiB, host_cpu_ms the CPU time of this process (the simulated
// host with the bridge, and the simulated service), and lpr_s the `lpr -l` run just
// before. Built but never run by CTest.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/pdu.h"
#include "protocol/printRedir.pb.h"
#include "testing/agent_driver.h"
#include "testing/compressed_block.h"
#include "testing/cups_lab.h"
#include "testing/job_data.h"
#include "testing/session_rig.h"
#include "testing/sim_channel_service.h"

namespace {

using test_support::TextLike;

using Clock = std::chrono::steady_clock;
using Frames = std::vector<std::vector<uint8_t>>;

constexpr char kQueue[] = "Bench_Raw";
constexpr size_t kPatternSize = 1 << 20;
constexpr std::chrono::minutes kJobWait{10};

// Text-like data that compresses about as well as a print job's PostScript (the same
// words as jobs_benchmark's).
void AppendWord(std::vector<uint8_t>& out, uint32_t word) {
  uint8_t bytes[sizeof(word)];
  memcpy(bytes, &word, sizeof(word));
  out.insert(out.end(), bytes, bytes + sizeof(bytes));
}

// One stream PDU as the agent puts it on the channel: PDU header, stream header, data.
std::vector<uint8_t> StreamFrame(uint32_t flag, uint32_t type, int32_t printer_id, uint32_t job_id,
                                 const std::string& data) {
  std::vector<uint8_t> frame;
  frame.reserve(kPduHeaderSize + kStreamHeaderSize + data.size());
  AppendWord(frame, PDU_TYPE_STREAM);
  AppendWord(frame, static_cast<uint32_t>(kStreamHeaderSize + data.size()));
  AppendWord(frame, flag);
  AppendWord(frame, type);
  AppendWord(frame, static_cast<uint32_t>(printer_id));
  AppendWord(frame, job_id);
  AppendWord(frame, static_cast<uint32_t>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

// The frames of one raw job of `mib` MiB of the repeated pattern, in PDUs of `pdu` bytes
// of data (before compression). The pattern repeats, so each distinct piece is
// compressed once.
Frames JobFrames(const std::string& pattern, size_t mib, size_t pdu, bool compress,
                 int32_t printer_id, uint32_t job_id) {
  uint32_t type = kStreamTypeHasData | kStreamTypeRaw;
  PrintRedir::PBStartStream start;
  start.set_docname(compress ? "compressed benchmark" : "raw benchmark");
  Frames frames;
  frames.push_back(
      StreamFrame(STREAM_FLAG_START, type, printer_id, job_id, start.SerializeAsString()));
  if (compress) type |= kStreamTypeCompressed;
  std::map<size_t, std::string> blocks;  // offset in the pattern -> compressed block
  const size_t total = mib << 20;
  for (size_t sent = 0; sent < total; sent += pdu) {
    const size_t size = std::min(pdu, total - sent);
    const size_t offset = sent % pattern.size();
    std::string piece = pattern.substr(offset, size);
    if (piece.size() < size) piece += pattern.substr(0, size - piece.size());
    if (compress) {
      auto [it, added] = blocks.try_emplace(offset);
      if (added) it->second = MakeCompressedBlock(piece);
      frames.push_back(StreamFrame(STREAM_FLAG_DATA, type, printer_id, job_id, it->second));
    } else {
      frames.push_back(StreamFrame(STREAM_FLAG_DATA, type, printer_id, job_id, piece));
    }
  }
  frames.push_back(StreamFrame(STREAM_FLAG_END, type, printer_id, job_id, ""));
  return frames;
}

struct ProcessCounters {
  double cpu_ms = -1;        // user and system time of all its threads
  double minor_faults = -1;  // page faults that needed no I/O
};

// A process's counters from /proc/PID/stat; -1 where unreadable.
ProcessCounters CountersOf(pid_t pid) {
  ProcessCounters counters;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');  // the command name may hold spaces
  if (paren == std::string::npos) return counters;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  // Fields 3.. follow the name: minflt is field 10, utime and stime are 14 and 15.
  for (int i = 3; i < 10 && fields >> field; ++i) {
  }
  unsigned long long minflt = 0;
  if (!(fields >> minflt)) return counters;
  for (int i = 11; i < 14 && fields >> field; ++i) {
  }
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (!(fields >> utime >> stime)) return counters;
  counters.minor_faults = static_cast<double>(minflt);
  counters.cpu_ms =
      static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return counters;
}

// User and system time of this process, in ms.
double OwnCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Programs {
  std::string plugin;
  std::string client_dir;
  std::string mardovex_dir;
};

class Bench {
 public:
  Bench(const Programs& programs, size_t mib, size_t pdu)
      : rig_({programs.plugin, programs.client_dir, programs.mardovex_dir}), mib_(mib), pdu_(pdu) {}

  ~Bench() {
    if (opened_) rig_.CloseSession(sim_);
  }

  bool Start() {
    if (!rig_.Start()) return Fail(rig_.last_error());
    capture_ = rig_.lab().CapturePath("bench");
    if (!rig_.lab().AddRawQueue(kQueue, capture_)) return Fail(rig_.lab().last_error());
    rig_.WriteSettings("", "printRedirection.auto-redirect-option = 0\n");
    if (!rig_.OpenSession(sim_)) return Fail(rig_.last_error());
    opened_ = true;
    pid_ = rig_.Connect(agent_);
    if (pid_ <= 0) return Fail("no client process started");
    if (!agent_.ExchangeVersion(MakeVersion(2, 1, 1)) || !agent_.StartPrinterMonitor() ||
        !agent_.WaitForPrinterCount()) {
      return Fail("the client did not answer the session's start");
    }
    const std::optional<int32_t> id = agent_.PrinterIdOf(kQueue);
    if (!id) return Fail(std::string("the client did not redirect ") + kQueue);
    printer_id_ = *id;

    pattern_ = TextLike(kPatternSize);
    file_ = rig_.root() + "/job.bin";
    std::ofstream out(file_, std::ios::binary);
    for (size_t i = 0; i < mib_; ++i) out << pattern_;
    out.close();
    chmod(file_.c_str(), 0644);
    return true;
  }

  // One `lpr -l` of the file; its seconds, < 0 on failure.
  double Lpr() {
    unlink(capture_.c_str());
    const Clock::time_point t0 = Clock::now();
    CupsLab::CommandResult direct = CupsLab::Run({"lpr", "-P", kQueue, "-l", file_});
    if (!direct.ok() || !CupsLab::WaitForFile(capture_, kJobWait)) {
      Fail("lpr -l failed: " + direct.err);
      return -1;
    }
    const double seconds = Seconds(t0);
    return Checked() ? seconds : -1;
  }

  // One job through the client; false on failure.
  bool Job(bool compress, double lpr_s) {
    Frames frames = JobFrames(pattern_, mib_, pdu_, compress, printer_id_, ++job_id_);
    unlink(capture_.c_str());
    const ProcessCounters before = CountersOf(pid_);
    const double host_cpu0 = OwnCpuMs();
    const Clock::time_point t0 = Clock::now();
    for (std::vector<uint8_t>& frame : frames) {
      if (!sim_.DeliverMessage(AgentDriver::kDataObject, AgentDriver::kCommand,
                               {SimParam::Blob(std::move(frame))})) {
        return Fail("the channel refused a frame");
      }
    }
    if (!CupsLab::WaitForFile(capture_, kJobWait)) {
      return Fail("the job through the client never completed; see " + rig_.ClientLog(pid_));
    }
    const double job_s = Seconds(t0);
    const ProcessCounters after = CountersOf(pid_);
    const double cpu_ms = after.cpu_ms - before.cpu_ms;
    const double faults = after.minor_faults - before.minor_faults;
    const double host_cpu_ms = OwnCpuMs() - host_cpu0;
    if (!Checked()) return false;
    printf(
        "RESULT kind=%s mib=%zu lpr_s=%.3f job_s=%.3f ratio=%.3f cpu_ms=%.0f "
        "cpu_ms_per_mib=%.3f host_cpu_ms=%.0f faults_per_mib=%.0f\n",
        compress ? "compressed" : "raw", mib_, lpr_s, job_s, lpr_s / job_s, cpu_ms,
        cpu_ms / static_cast<double>(mib_), host_cpu_ms, faults / static_cast<double>(mib_));
    fflush(stdout);
    return true;
  }

  const std::string& last_error() const { return last_error_; }

 private:
  bool Fail(std::string message) {
    last_error_ = std::move(message);
    return false;
  }

  // The capture holds the whole file.
  bool Checked() {
    struct stat info;
    if (stat(capture_.c_str(), &info) != 0 || static_cast<size_t>(info.st_size) != mib_ << 20) {
      return Fail("the capture does not hold the whole job");
    }
    return true;
  }

  SessionRig rig_;
  SimChannelService sim_;
  AgentDriver agent_{sim_};
  size_t mib_;
  size_t pdu_;
  bool opened_ = false;
  pid_t pid_ = -1;
  int32_t printer_id_ = 0;
  uint32_t job_id_ = 0;
  std::string capture_;
  std::string pattern_;
  std::string file_;
  std::string last_error_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s PLUGIN CLIENT_DIR MARDOVEX_DIR MIB [ROUNDS [PDU_KIB]]\n", argv[0]);
    return 2;
  }
  const size_t mib = strtoul(argv[4], nullptr, 10);
  const long rounds = argc > 5 ? strtol(argv[5], nullptr, 10) : 1;
  const size_t pdu_kib = argc > 6 ? strtoul(argv[6], nullptr, 10) : 64;
  const std::string kinds = argc > 7 ? argv[7] : "both";
  if (mib == 0 || rounds <= 0 || pdu_kib == 0) return 2;
  if (kinds != "raw" && kinds != "compressed" && kinds != "both") return 2;

  Bench bench({argv[1], argv[2], argv[3]}, mib, pdu_kib * 1024);
  if (!bench.Start()) {
    fprintf(stderr, "%s\n", bench.last_error().c_str());
    return 1;
  }
  for (long round = 0; round < rounds; ++round) {
    for (bool compress : {false, true}) {
      if (kinds != "both" && (kinds == "compressed") != compress) continue;
      const double lpr_s = bench.Lpr();
      if (lpr_s < 0 || !bench.Job(compress, lpr_s)) {
        fprintf(stderr, "%s\n", bench.last_error().c_str());
        return 1;
      }
    }
  }
  return 0;
}
