// How soon printer changes reach the agent, and what following them costs the scheduler,
// with the scheduler's change events and with the poll alone, in one run. A whole
// session (SessionRig: private scheduler, the built plugin in a simulated host, the built
// client, a simulated agent) per mode; the scheduler holds 27 other queues throughout
// (28 in all, as many as the reference figures of the poll were measured with).
//
// - Latency: from just before `lpadmin` adds, describes anew or deletes a queue until the
//   agent has the message (20 changes of each kind by default). Each change waits a
//   random time first, so that it falls anywhere in the client's fetch or poll cycle.
// - A per-user default set with `lpoptions -d` (which raises no event): until the agent
//   is told the new default name.
// - Idle: requests in the scheduler's access_log and the scheduler's CPU time
//   (/proc/PID/schedstat) over a quiet period, scaled to a minute. The access_log has
//   one line per request (AccessLogLevel all), for both modes alike.
//
// Prints a table; not run by CTest. Usage:
//   printer_events_benchmark [--changes N] [--defaults N] [--idle-seconds S] [--queues N]
// Run it niced on a quiet machine: the poll-only half alone takes about five minutes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pdu.h"
#include "testing/session_rig.h"

#ifndef PLUGIN_PATH
#error "PLUGIN_PATH must name the built libprkrtplugin.so"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr char kOffice[] = "Office_Laser";

struct Figures {
  std::vector<double> add, change, remove, user_default;  // ms
  double requests_per_minute = 0;
  double cpu_ms_per_minute = 0;
};

std::string Stat(const std::vector<double>& values) {
  if (values.empty()) return "-";
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.size() % 2 == 1
                            ? sorted[sorted.size() / 2]
                            : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  char text[64];
  snprintf(text, sizeof(text), "%.0f / %.0f", median, sorted.back());
  return text;
}

size_t Lines(const std::string& path) {
  std::ifstream file(path);
  return static_cast<size_t>(
      std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n'));
}

// CPU time of a single-threaded process (as cupsd is), in ms: the scheduler's own
// account in /proc/PID/schedstat (nanoseconds), finer than the ticks of /proc/PID/stat.
double CpuMs(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  file >> ns;
  return ns / 1e6;
}

class Bench {
 public:
  bool Start(int other_queues) {
    if (!rig_.Start()) return Fail("rig: " + rig_.last_error());
    CupsLab& lab = rig_.lab();
    lab.AddDaemonDirective("AccessLogLevel all");  // one line per request
    if (!lab.RestartScheduler()) return Fail("scheduler: " + lab.last_error());
    if (!lab.AddRawQueue(kOffice, lab.CapturePath("office")) || !lab.SetDefault(kOffice)) {
      return Fail(lab.last_error());
    }
    for (int i = 0; i < other_queues; ++i) {
      if (!lab.AddRawQueue("Other" + std::to_string(i), lab.CapturePath("other"))) {
        return Fail(lab.last_error());
      }
    }
    return true;
  }

  bool Run(bool events, int changes, int defaults, int idle_seconds, Figures& out) {
    rig_.WriteSettings(events ? "" : "printRedirection.printerChangeEvents = false\n", "");
    std::remove((rig_.home() + "/.cups/lpoptions").c_str());
    SimChannelService sim;
    AgentDriver agent(sim);
    if (!rig_.OpenSession(sim)) return Fail("session: " + rig_.last_error());
    bool ok = Measure(agent, events, changes, defaults, idle_seconds, out);
    if (!rig_.CloseSession(sim)) ok = Fail("a client process was left behind");
    std::remove((rig_.home() + "/.cups/lpoptions").c_str());
    return ok;
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Runs `change` at a random point of the client's cycle and returns the ms until
  // `arrived` holds (negative on failure).
  double Time(AgentDriver& agent, double cycle_ms, const std::function<bool()>& change,
              const std::function<bool()>& arrived) {
    std::uniform_real_distribution<double> phase(0, cycle_ms);
    std::this_thread::sleep_for(Ms(phase(random_)));
    const Clock::time_point start = Clock::now();
    if (!change()) return -1;
    if (!agent.WaitUntil(arrived, std::chrono::seconds(30))) return -1;
    return Ms(Clock::now() - start).count();
  }

  bool Measure(AgentDriver& agent, bool events, int changes, int defaults, int idle_seconds,
               Figures& out) {
    const pid_t pid = rig_.Connect(agent);
    if (pid <= 0) return Fail("no client");
    if (agent.ExchangeVersion(MakeVersion(2, 1, 1)) != 0x03020001u) return Fail("no version");
    if (!agent.StartPrinterMonitor() || !agent.WaitForPrinterCount()) return Fail("no count");
    CupsLab& lab = rig_.lab();
    const double cycle = events ? 1400 : 5000;  // the client's read period, poll period
    auto has = [&](const std::string& name) {
      for (const auto& [id, info] : agent.Printers()) {
        if (info.printername() == name) return true;
      }
      return false;
    };
    for (int i = 0; i < changes; ++i) {
      const std::string name = "Bench" + std::to_string(i);
      double ms = Time(
          agent, cycle, [&] { return lab.AddRawQueue(name, lab.CapturePath("bench")); },
          [&] { return has(name); });
      if (ms < 0) return Fail("add " + name + ": " + lab.last_error());
      out.add.push_back(ms);
      const size_t infos = agent.CountTasks(TASK_TYPE_PRINTER_INFO);
      ms = Time(
          agent, cycle, [&] { return lab.SetPrinterInfo(name, "described " + name); },
          [&] { return agent.CountTasks(TASK_TYPE_PRINTER_INFO) > infos; });
      if (ms < 0) return Fail("describe " + name);
      out.change.push_back(ms);
      ms = Time(
          agent, cycle, [&] { return lab.RemoveQueue(name); }, [&] { return !has(name); });
      if (ms < 0) return Fail("remove " + name);
      out.remove.push_back(ms);
    }
    for (int i = 0; i < defaults; ++i) {
      const std::string name = "Other" + std::to_string(i % 2);
      const double ms = Time(
          agent, 5000, [&] { return CupsLab::Run({"lpoptions", "-d", name}).ok(); },
          [&] { return agent.default_printer() == name; });
      if (ms < 0) return Fail("lpoptions -d " + name);
      out.user_default.push_back(ms);
    }

    std::this_thread::sleep_for(std::chrono::seconds(6));  // every pending pass is over
    const std::string access_log = lab.AccessLogPath();
    const size_t requests = Lines(access_log);
    const double cpu = CpuMs(lab.scheduler_pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double per_minute = 60.0 / idle_seconds;
    out.requests_per_minute = static_cast<double>(Lines(access_log) - requests) * per_minute;
    out.cpu_ms_per_minute = (CpuMs(lab.scheduler_pid()) - cpu) * per_minute;
    return true;
  }

  SessionRig rig_{{PLUGIN_PATH, CLIENT_DIR, MARDOVEX_DIR}};
  std::mt19937 random_{12345};
  std::string error_;
};

}  // namespace

int main(int argc, char** argv) {
  int changes = 20;
  int defaults = 6;
  int idle_seconds = 60;
  int other_queues = 27;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--changes") changes = value;
    if (flag == "--defaults") defaults = value;
    if (flag == "--idle-seconds") idle_seconds = std::max(1, value);
    if (flag == "--queues") other_queues = std::max(2, value);
  }
  Bench bench;
  if (!bench.Start(other_queues)) {
    fprintf(stderr, "%s\n", bench.error().c_str());
    return 1;
  }
  Figures on, off;
  if (!bench.Run(true, changes, defaults, idle_seconds, on) ||
      !bench.Run(false, changes, defaults, idle_seconds, off)) {
    fprintf(stderr, "%s\n", bench.error().c_str());
    return 1;
  }
  printf("Printer changes to the agent (%d of each kind, %d other queues), ms median / worst\n",
         changes, other_queues);
  printf("| what | events on | poll only |\n|---|---|---|\n");
  printf("| lpadmin adds a queue | %s | %s |\n", Stat(on.add).c_str(), Stat(off.add).c_str());
  printf("| lpadmin -D describes it anew | %s | %s |\n", Stat(on.change).c_str(),
         Stat(off.change).c_str());
  printf("| lpadmin -x deletes it | %s | %s |\n", Stat(on.remove).c_str(),
         Stat(off.remove).c_str());
  printf("| lpoptions -d (%d times) | %s | %s |\n", defaults, Stat(on.user_default).c_str(),
         Stat(off.user_default).c_str());
  printf("| idle: scheduler requests per minute | %.0f | %.0f |\n", on.requests_per_minute,
         off.requests_per_minute);
  printf("| idle: scheduler CPU ms per minute | %.1f | %.1f |\n", on.cpu_ms_per_minute,
         off.cpu_ms_per_minute);
  return 0;
}
