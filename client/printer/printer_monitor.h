// Follows the printers of the local CUPS print system while the agent wants them
// redirected, and tells the agent what changed.
//
// Every pass lists the CUPS destinations, keeps those the user's auto-redirect setting
// allows, and compares them with what the agent was told (the printer table, keyed by
// destination name, holding the "printer-info" text, the "printer-make-and-model" and
// the printer id it was sent under): a new printer, or one whose "printer-info" or make
// and model changed, is described and sent as TASK_TYPE_PRINTER_INFO under a fresh id
// (all new printers of a pass are described together, PrinterDescriptionBuilder::
// DescribeAll, and a printer is recorded only once its description was sent, so a
// failed send is tried again by the next pass); a printer that went away is sent as
// TASK_TYPE_PRINTER_REMOVED; the first pass that finds printers after a Start is followed
// by TASK_TYPE_PRINTER_COUNT; every pass ends with TASK_TYPE_SET_DEFAULT_PRINTER when the
// local default printer's name changed.
//
// Choices made here where the protocol leaves room:
// - A printer whose "printer-info" changed is announced once as removed (its old id) and
//   then once as added (the new id), in that order, so an agent that keys printers by
//   name or by id ends with exactly the new printer; the next pass sends nothing.
// - CUPS instances of a printer ("name/instance" destinations) are skipped: the agent
//   gets each local printer once, and an instance never looks new again in later passes.
// - A re-read of the preference file replaces the list of auto-redirected printer names
//   (an absent list empties it), so removing a name takes effect at the next pass. An
//   absent "auto-redirect-option" keeps the option last read.
//
// Threads:
// - the command thread "printerMonitorTask" runs the queued Start, Stop and Exit commands
//   one at a time; it alone creates and joins the polling thread;
// - the polling thread "printerMonitor" runs a pass, then waits on monitorExitSignal
//   until the next one is due (a PassSchedule says when), until Stop signals it. With
//   change events off (setting "printerChangeEvents", or a destination lister other than
//   cupsGetDests) a pass comes every poll period (5000 ms). Otherwise the thread also
//   holds a CupsSubscription on the scheduler and reads it every kEventFetchPeriodMs
//   (1400 ms), and while the subscription answers, events drive the passes: one
//   kEventDebounceMs after printer events arrived, one at once when the subscription had
//   to be made afresh, and otherwise only a safety pass every kSafetyPeriodMs (60 s).
//   When no subscription can be had, or it is lost and not made again, the poll period
//   applies again at once. What raises no scheduler event is watched locally: the
//   lpoptions files (LpoptionsWatch, on a "fileMonitor" thread the polling thread owns,
//   which wakes it through monitorExitSignal, each such wake-up counted in localWakes_ so
//   that an uncounted one is Stop's) and the preference file (settingsChanged_, looked
//   at whenever the thread wakes); either brings the next pass to kEventDebounceMs after
//   the change. The pass itself is the same whatever started it, so events change only
//   when the agent hears of a change;
// - the "fileMonitor" thread (FileMonitor) re-reads the auto-redirect settings;
// - task-pool threads queue commands; job workers look up names and driver names.
// Locks: commandMutex_ (command queue and its semaphore count), printersMutex_ (printer
// table), driversMutex_ (driver table), settingsMutex_ (auto-redirect option and list),
// passMutex_ (one pass at a time, and the state only a pass touches: next id, last
// default printer, the sender), statsMutex_ (counters tests wait on). The fields say
// which lock guards them (GUARDED_BY). Lock order: passMutex_ before the others (a pass
// holds it around its use of them), commandMutex_ before statsMutex_ (queueing counts a
// command in flight); no other two are held at once.
//
// Sending: everything goes through the PrinterTaskSender handed in by SetTaskSender
// before the first pass (the client's is wired in by RedirectionClient::Start), and so
// does the host id the descriptions carry. The monitor does not own it; it must outlive
// every pass, i.e. stay valid until TearDown (or the last UpdatePrinterStatus of a test).
//
// Ownership: owned by the printer assistant (process lifetime). Initialize/TearDown are
// called on one thread; TearDown ends every thread the monitor started, and owns and
// deletes the FileMonitor.
#ifndef CLIENT_PRINTER_PRINTER_MONITOR_H_
#define CLIENT_PRINTER_PRINTER_MONITOR_H_

#include <cups/cups.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/vthread.h"
#include "client/printer/auto_redirect_setting.h"
#include "client/printer/file_monitor.h"
#include "client/printer/printer_description_builder.h"
#include "client/printer/printer_task_sender.h"

struct MXUserSemaphore;

class PrinterMonitor {
 public:
  enum Command : int32_t {
    kCommandStart = 0,
    kCommandStop = 1,
    kCommandExit = 2,
  };

  // Values of "auto-redirect-option"; any other value redirects no printer.
  static constexpr int64_t kRedirectAll = 0;
  static constexpr int64_t kRedirectDefaultOnly = 2;
  static constexpr int64_t kRedirectListed = 3;

  static constexpr uint32_t kDefaultPollPeriodMs = 5000;
  // Change events: how often the subscription is read, how long a pass waits after
  // events arrived (so that the several events of one change lead to one pass), and the
  // period of the passes while the subscription answers. Idle, a minute then costs the
  // scheduler about 43 reads and one pass, against 12 passes of the poll alone.
  static constexpr uint32_t kEventFetchPeriodMs = 1400;
  static constexpr uint32_t kEventDebounceMs = 150;
  static constexpr uint32_t kSafetyPeriodMs = 60000;

  struct PrinterEntry {
    std::string description;  // the destination's "printer-info"
    int32_t id;
    // The destination's "printer-make-and-model"; the scheduler changes it when a queue
    // gets its PPD (or another one), so a queue first described without one is
    // described again once it has it.
    std::string makeAndModel = {};
    // The description went out without PPD text.
    bool withoutPpd = false;
    bool operator==(const PrinterEntry&) const = default;
  };
  using PrinterTable = std::map<std::string, PrinterEntry>;

  PrinterMonitor();
  ~PrinterMonitor();
  PrinterMonitor(const PrinterMonitor&) = delete;
  PrinterMonitor& operator=(const PrinterMonitor&) = delete;

  // Where the passes send to, and whose host id they use; not owned (see the top of this
  // file for its lifetime). Set before the first pass, while no pass runs. A pass
  // without a sender logs and sends nothing.
  void SetTaskSender(PrinterTaskSender* sender) EXCLUDES(passMutex_);

  // Creates the semaphores, starts the command thread and the preference file watch,
  // reads the settings. Always true; missing pieces are logged and left out.
  bool Initialize(uint32_t sessionId);
  // Runs Exit (which stops the polling thread), ends the command thread and the file
  // watch. Always true.
  bool TearDown();

  // Queues Start, Stop or Exit. A Start and a Stop that meet in the queue, the first not
  // yet taken by the command thread, cancel each other; Exit is never withdrawn.
  void QueueCommand(int32_t command) EXCLUDES(commandMutex_, statsMutex_);

  // Name of the printer sent under `printerId`, "" when none.
  std::string GetPrinterName(int32_t printerId) const EXCLUDES(printersMutex_);
  // Driver name recorded for `printerId`, "" when none.
  std::string GetDriverName(int32_t printerId) const EXCLUDES(driversMutex_);

  // Re-reads "auto-redirect-option" and "auto-redirect-printer-list" from the preference
  // file. Called at Initialize and by the file watch.
  void GetAutoPrinterRedirectSetting() EXCLUDES(settingsMutex_);

  // One pass over the CUPS destinations. Runs on the polling thread; tests may call it on
  // their own thread to drive a pass at a chosen moment (passes never overlap).
  void UpdatePrinterStatus() EXCLUDES(passMutex_);

  // --- Configuration, for tests and benchmarks; set before Initialize or while idle. ---
  void SetPollPeriodMs(uint32_t ms) { pollPeriodMs_ = ms; }
  // Change events on or off whatever the setting says; nullopt: the setting decides
  // (read at each Start).
  void SetChangeEvents(std::optional<bool> on) { changeEvents_ = on ? (*on ? 1 : 0) : -1; }
  void SetPpdSource(PrinterDescriptionBuilder::PpdSource source) EXCLUDES(passMutex_);
  // Where a pass gets its destinations: cupsGetDests unless replaced. The list must be
  // one that cupsFreeDests releases (built with cupsAddDest/cupsAddOption). Null restores
  // cupsGetDests.
  using DestinationLister = std::function<int(cups_dest_t** dests)>;
  void SetDestinationLister(DestinationLister lister) EXCLUDES(passMutex_);
  // Back to the state of a new monitor (ids from 1, no default printer sent, change events
  // as the setting says). Only while not initialised.
  void ResetForTesting() EXCLUDES(passMutex_);

  // --- Observation, for tests. ---
  uint64_t CompletedPasses() const EXCLUDES(statsMutex_);
  // Waits until at least `count` passes have completed.
  bool WaitForPasses(uint64_t count, std::chrono::milliseconds timeout) const EXCLUDES(statsMutex_);
  // Waits until no command is queued or running.
  bool WaitForCommandsDone(std::chrono::milliseconds timeout) const EXCLUDES(statsMutex_);
  // Commands queued and not yet taken by the command thread.
  size_t PendingCommands() const EXCLUDES(commandMutex_);
  bool following() const { return following_; }
  bool initialized() const { return initialized_; }
  int64_t AutoRedirectOption() const EXCLUDES(settingsMutex_);
  std::set<std::string> AutoRedirectList() const EXCLUDES(settingsMutex_);
  PrinterTable Printers() const EXCLUDES(printersMutex_);

 private:
  static void TaskThreadMain(void* self);
  static void MonitorThreadMain(void* self);
  void TaskLoop() EXCLUDES(commandMutex_);
  void PrinterMonitorFunc();
  bool ChangeEventsWanted() EXCLUDES(passMutex_);
  // A watched lpoptions file changed: wakes the polling thread for an early pass.
  void WakeForLocalChange();
  // Takes one wake-up counted by WakeForLocalChange; false when there is none (Stop's).
  bool TakeLocalWake();
  void Start();
  void Stop();
  // The destinations the auto-redirect setting allows, in CUPS order.
  std::vector<const cups_dest_t*> SelectDestinations(
      const cups_dest_t* dests, int count, const std::optional<std::string>& defaultName) const
      EXCLUDES(settingsMutex_);
  // Enters a printer the agent now has (or a remote one it never gets) into the printer
  // table, and its driver, when it has one, into the driver table.
  void RecordPrinter(const std::string& name, PrinterEntry entry, const std::string* driver)
      EXCLUDES(printersMutex_, driversMutex_);
  // Takes `name` out of the printer table when it is still recorded under `id`.
  void ForgetPrinter(const std::string& name, int32_t id) EXCLUDES(printersMutex_);
  void AnnounceRemoval(const std::string& name, int32_t id) REQUIRES(passMutex_);
  void RemoveDanglingPrinters(const PrinterTable& leftovers) REQUIRES(passMutex_)
      EXCLUDES(printersMutex_);
  void SetRemoteDefaultPrinter(const std::optional<std::string>& defaultName) REQUIRES(passMutex_);
  void CommandFinished() EXCLUDES(statsMutex_);

  std::atomic<bool> initialized_{false};
  bool redirectDefPrinter_ = true;  // written by Initialize before any pass
  uint32_t sessionId_ = 0;
  VThread monitorThread_ = nullptr;  // created and joined by the command thread only
  VThread taskThread_ GUARDED_BY(commandMutex_) = nullptr;
  // Made by Initialize before the command thread starts; destroyed by TearDown after it
  // ended, and null from then on so that QueueCommand refuses commands.
  MXUserSemaphore* taskSema_ GUARDED_BY(commandMutex_) = nullptr;
  MXUserSemaphore* monitorExitSignal_ = nullptr;
  std::atomic<bool> keepRunning_{true};
  std::atomic<bool> firstPass_{true};
  std::atomic<bool> following_{false};
  std::atomic<uint32_t> pollPeriodMs_{kDefaultPollPeriodMs};
  std::atomic<int> changeEvents_{-1};  // 1 on, 0 off, -1 as the setting says
  std::atomic<uint32_t> localWakes_{0};       // ups of monitorExitSignal_ that are not Stop's
  std::atomic<bool> settingsChanged_{false};  // the preference file was read again

  // Lock order (see the top of this file): passMutex_ before every other lock here,
  // commandMutex_ before statsMutex_; no other two are held at once.
  mutable Mutex commandMutex_ ACQUIRED_BEFORE(statsMutex_);  // with the count of taskSema_
  std::deque<int32_t> commands_ GUARDED_BY(commandMutex_);

  // One pass at a time.
  Mutex passMutex_ ACQUIRED_BEFORE(printersMutex_, driversMutex_, settingsMutex_, statsMutex_);
  uint32_t nextPrinterId_ GUARDED_BY(passMutex_) = 1;
  std::string lastDefaultPrinter_ GUARDED_BY(passMutex_);
  PrinterDescriptionBuilder builder_ GUARDED_BY(passMutex_);
  DestinationLister lister_ GUARDED_BY(passMutex_);
  PrinterTaskSender* sender_ GUARDED_BY(passMutex_) = nullptr;  // not owned

  mutable Mutex printersMutex_;
  PrinterTable printers_ GUARDED_BY(printersMutex_);
  mutable Mutex driversMutex_;
  std::map<int32_t, std::string> drivers_ GUARDED_BY(driversMutex_);
  mutable Mutex settingsMutex_;
  int64_t autoRedirectOption_ GUARDED_BY(settingsMutex_) = kRedirectAll;
  std::set<std::string> autoRedirectList_ GUARDED_BY(settingsMutex_);
  AutoRedirectSetting autoRedirect_;  // reads the two keys; warns once about bad values

  std::unique_ptr<FileMonitor> fileMonitor_;

  mutable Mutex statsMutex_;
  mutable CondVar statsChanged_;  // signalled when a counter below changed
  uint64_t completedPasses_ GUARDED_BY(statsMutex_) = 0;
  uint64_t commandsInFlight_ GUARDED_BY(statsMutex_) = 0;  // queued or running
};

#endif  // CLIENT_PRINTER_PRINTER_MONITOR_H_
