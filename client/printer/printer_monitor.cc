/*
 * Keeps the remote agent's list of printers in step with the local CUPS destinations. Callers
 * queue Start, Stop and Exit commands, and a command thread running TaskLoop carries them out one
 * at a time. Start launches a polling thread whose PassSchedule decides when to read the CUPS
 * event subscription and when to run UpdatePrinterStatus. Each pass compares the listed
 * destinations with the recorded printers_ table, sends removals and new descriptions through
 * sender_, and records what the agent accepted. monitorExitSignal_ carries both stop requests and
 * local-change wake-ups, told apart by localWakes_, while statsMutex_ and statsChanged_ let
 * callers wait for passes and commands to finish.
 */
#include "client/printer/printer_monitor.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "base/mutex_lock.h"
#include "base/mxuser.h"
#include "client/printer/cups_subscription.h"
#include "client/printer/lpoptions_watch.h"
#include "client/printer/pass_schedule.h"
#include "common/log/log.h"
#include "common/settings/settings.h"
#include "protocol/pdu.h"

namespace {

// Serves both as the log prefix of the status pass and as the task name sent with the printer
// count.
constexpr char kUpdateFn[] = "UpdatePrinterStatus";

}  // namespace

PrinterMonitor::PrinterMonitor() = default;

PrinterMonitor::~PrinterMonitor() { TearDown(); }

// Creates both semaphores, the command thread and the preference file watch, then reads the
// redirect settings once. A failure of any of these is only logged, and the monitor is still
// marked initialized. A second call on an initialized monitor changes nothing, not even
// sessionId_.
bool PrinterMonitor::Initialize(uint32_t sessionId) {
  static const char kFn[] = "Initialize";
  if (initialized_) return true;
  sessionId_ = sessionId;

  monitorExitSignal_ = MXUser_CreateSemaphore("monitorExitSignal", 0);
  MXUserSemaphore* task_sema = MXUser_CreateSemaphore("taskSema", 0);
  {
    // taskSema_ is published under commandMutex_ because QueueCommand and TaskLoop read it under
    // that lock; it is stored before the thread starts, since TaskLoop reads it on entry.
    MutexLock lock(commandMutex_);
    taskSema_ = task_sema;
  }
  if (monitorExitSignal_ == nullptr || task_sema == nullptr) {
    LogError("%s - failed to create the printer monitor semaphores\n", kFn);
  }

  VThread task_thread = nullptr;
  if (task_sema != nullptr && VThread_CreateThread(&PrinterMonitor::TaskThreadMain, this,
                                                   "printerMonitorTask", &task_thread)) {
    MutexLock lock(commandMutex_);
    taskThread_ = task_thread;
  }
  if (task_thread != nullptr) {
    LogInfo("%s, printerMonitorTask thread is started\n", kFn);
  } else {
    LogError("%s - failed to create printerMonitorTask thread\n", kFn);
  }

  // The callback re-reads the redirect settings and sets settingsChanged_, which the polling loop
  // turns into an early pass when it follows change events.
  fileMonitor_.reset(new (std::nothrow) FileMonitor(PreferenceFileList(), [this] {
    GetAutoPrinterRedirectSetting();
    settingsChanged_ = true;
  }));
  if (fileMonitor_ == nullptr) {
    LogError("%s, Create FileMonitor failed\n", kFn);
  }

  GetAutoPrinterRedirectSetting();
  // Read once here; UpdatePrinterStatus looks up the default printer only when this is set.
  redirectDefPrinter_ = IsDefPrinterRedirected();
  initialized_ = true;
  return true;
}

// Queues Exit, which also stops the polling thread, and destroys the command thread, then releases
// what Initialize made. Exit is queued while taskThread_ is still set, because QueueCommand drops
// commands once it is null.
bool PrinterMonitor::TearDown() {
  static const char kFn[] = "TearDown";
  if (!initialized_) {
    LogVerbose("%s - PrinterMonitor not initialized\n", kFn);
    return true;
  }
  VThread task_thread;
  {
    MutexLock lock(commandMutex_);
    task_thread = taskThread_;
  }
  if (task_thread != nullptr) {
    QueueCommand(kCommandExit);
    VThread_DestroyThread(task_thread);
    LogInfo("%s, printerMonitorTask thread is stopped\n", kFn);
  }
  MXUserSemaphore* task_sema;
  {
    // From here on QueueCommand refuses commands: the semaphore is about to go.
    MutexLock lock(commandMutex_);
    taskThread_ = nullptr;
    task_sema = taskSema_;
    taskSema_ = nullptr;
    // Commands queued behind Exit are dropped without running, and commandsInFlight_ is zeroed
    // below so that WaitForCommandsDone callers stop waiting for them.
    commands_.clear();
  }
  {
    MutexLock lock(statsMutex_);
    commandsInFlight_ = 0;
  }
  statsChanged_.SignalAll();
  MXUser_DestroySemaphore(task_sema);
  MXUser_DestroySemaphore(monitorExitSignal_);
  monitorExitSignal_ = nullptr;
  fileMonitor_.reset();
  initialized_ = false;
  return true;
}

// Appends a command for TaskLoop, counts it in commandsInFlight_ and raises taskSema_ once per
// command. Two different non-Exit commands cancel out: with only Start pending, a Stop withdraws
// the Start and is never queued itself, so commandsInFlight_ goes from 1 back to 0 and the monitor
// stays as it was. Equal commands, such as Start after Start, are both queued.
void PrinterMonitor::QueueCommand(int32_t command) {
  MutexLock lock(commandMutex_);
  if (taskThread_ == nullptr || taskSema_ == nullptr) {
    LogError("%s - no printerMonitorTask thread, command %d dropped\n", "QueueCommand", command);
    return;
  }
  if (commands_.size() == 1 && commands_.front() != kCommandExit && command != kCommandExit &&
      commands_.front() != command) {
    // Withdraw the pending command only together with its wake-up count; when the count
    // is gone the command thread was already woken for it and it will run.
    if (MXUser_TryDownSemaphore(taskSema_)) {
      commands_.clear();
      // The withdrawn command counts as finished; the new one was never counted.
      CommandFinished();
      return;
    }
  }
  commands_.push_back(command);
  {
    MutexLock stats(statsMutex_);
    ++commandsInFlight_;
  }
  MXUser_UpSemaphore(taskSema_);
}

// Lowers commandsInFlight_, never below zero, and wakes every waiter on statsChanged_.
void PrinterMonitor::CommandFinished() {
  {
    MutexLock lock(statsMutex_);
    if (commandsInFlight_ > 0) --commandsInFlight_;
  }
  statsChanged_.SignalAll();
}

void PrinterMonitor::TaskThreadMain(void* self) { static_cast<PrinterMonitor*>(self)->TaskLoop(); }

// Runs on the command thread. Each semaphore count stands for one queued command taken from the
// front, so commands run in queue order, one at a time, and Start and Stop never overlap.
void PrinterMonitor::TaskLoop() {
  MXUserSemaphore* task_sema;
  {
    // Stays the same while this thread runs: TearDown replaces it only after joining it.
    MutexLock lock(commandMutex_);
    task_sema = taskSema_;
  }
  for (;;) {
    MXUser_DownSemaphore(task_sema);
    int32_t command;
    {
      MutexLock lock(commandMutex_);
      // A wake-up with nothing queued goes back to waiting instead of running a command.
      if (commands_.empty()) continue;
      command = commands_.front();
      commands_.pop_front();
    }
    switch (command) {
      case kCommandStart:
        Start();
        break;
      case kCommandStop:
        Stop();
        break;
      // Exit stops the polling thread, counts itself finished and ends the loop; the return skips
      // the CommandFinished below, so Exit is counted once.
      case kCommandExit:
        Stop();
        CommandFinished();
        return;
      default:
        break;
    }
    CommandFinished();
  }
}

// Runs on the command thread. Every call empties printers_ and drivers_ and sets firstPass_, so
// the next pass treats every printer as new, sends them all again and reports the count. This
// happens even when the polling thread is already running.
void PrinterMonitor::Start() {
  static const char kFn[] = "Start";
  if (!initialized_) {
    LogError("%s - PrinterMonitor not initialized\n", kFn);
    return;
  }
  firstPass_ = true;
  {
    MutexLock lock(printersMutex_);
    printers_.clear();
  }
  {
    MutexLock lock(driversMutex_);
    drivers_.clear();
  }
  // Cleared by Stop so that a pass under way breaks off; it is set before the thread exists so
  // that the first pass runs in full.
  keepRunning_ = true;
  if (monitorThread_ != nullptr) {
    LogInfo("%s - printer monitor thread already exist\n", kFn);
    return;
  }
  // The polling thread waits on monitorExitSignal_, so it is not started without it.
  if (monitorExitSignal_ == nullptr ||
      !VThread_CreateThread(&PrinterMonitor::MonitorThreadMain, this, "printerMonitor",
                            &monitorThread_)) {
    // Left null so that a later Start tries again.
    monitorThread_ = nullptr;
    LogError("%s - failed to create thread for printerMonitor\n", kFn);
    return;
  }
  following_ = true;
  LogInfo("%s, printerMonitor thread %u is started\n", kFn, VThread_GetId(monitorThread_));
}

// Runs on the command thread. It raises monitorExitSignal_ without counting a local wake, which
// the polling loop reads as a stop, and it clears keepRunning_ so that a pass under way breaks
// off. Both happen before the thread is destroyed.
void PrinterMonitor::Stop() {
  static const char kFn[] = "Stop";
  if (!initialized_) {
    LogInfo("%s - PrinterMonitor not initialized\n", kFn);
    return;
  }
  if (monitorThread_ == nullptr) {
    LogInfo("%s - invalid thread id\n", kFn);
    return;
  }
  MXUser_UpSemaphore(monitorExitSignal_);
  keepRunning_ = false;
  uint32_t id = VThread_GetId(monitorThread_);
  VThread_DestroyThread(monitorThread_);
  monitorThread_ = nullptr;
  following_ = false;
  LogInfo("%s, printerMonitor thread %u is stopped\n", kFn, id);
}

void PrinterMonitor::MonitorThreadMain(void* self) {
  static_cast<PrinterMonitor*>(self)->PrinterMonitorFunc();
}

// Decides once per polling thread whether it follows CUPS change events. A changeEvents_ value
// below zero defers to ArePrinterChangeEventsEnabled; zero or more forces the choice, and only 1
// means on.
bool PrinterMonitor::ChangeEventsWanted() {
  {
    // Printers listed some other way than from the scheduler have no events to follow.
    MutexLock pass(passMutex_);
    if (lister_) return false;
  }
  const int forced = changeEvents_;
  return forced >= 0 ? forced == 1 : ArePrinterChangeEventsEnabled();
}

// Scheduling only: PassSchedule says when the next pass and the next read of the
// subscription are due; this loop does what is due and waits for the rest.
void PrinterMonitor::PrinterMonitorFunc() {
  using Clock = PassSchedule::Clock;
  using Ms = PassSchedule::Ms;
  std::unique_ptr<CupsSubscription> events;
  std::unique_ptr<LpoptionsWatch> lpoptions;
  if (ChangeEventsWanted()) {
    events = std::make_unique<CupsSubscription>();
    lpoptions = std::make_unique<LpoptionsWatch>([this] { WakeForLocalChange(); });
  }
  settingsChanged_ = false;  // the first pass reads the settings as they are now
  // The schedule is told whether a subscription exists. The poll period is set again at the top of
  // each turn, so a changed pollPeriodMs_ applies from the next wait.
  PassSchedule schedule({Ms(pollPeriodMs_.load()), Ms(kSafetyPeriodMs), Ms(kEventFetchPeriodMs),
                         Ms(kEventDebounceMs)},
                        events != nullptr, Clock::now());
  for (;;) {
    schedule.set_poll_period(Ms(pollPeriodMs_.load()));
    if (schedule.FetchDue(Clock::now())) {
      const CupsSubscription::Outcome outcome = events->Fetch();
      schedule.Fetched(outcome, events->id() != 0, Clock::now());
    }
    if (schedule.PassDue(Clock::now())) {
      UpdatePrinterStatus();
      schedule.PassDone(Clock::now());
    }
    // Milliseconds to the next due wake, rounded up so the wait never ends early: 1.2 ms ahead
    // gives 2 ms, and a wake already past gives 0. The clamp keeps the value within 0..INT32_MAX
    // before the cast.
    const auto wait = std::chrono::ceil<Ms>(schedule.NextWake() - Clock::now()).count();
    // True only when a count was taken, meaning a stop or a local wake arrived; on a timeout the
    // loop simply runs its next turn.
    if (MXUser_TimedDownSemaphore(monitorExitSignal_,
                                  static_cast<uint32_t>(std::clamp<int64_t>(wait, 0, INT32_MAX)))) {
      // A count matched by localWakes_ is a local change; any other count comes from Stop.
      if (!TakeLocalWake()) break;  // Stop
      schedule.LocalChange(Clock::now());
    }
    // With the poll alone the next poll pass reads the settings anyway.
    if (settingsChanged_.exchange(false) && events != nullptr) schedule.LocalChange(Clock::now());
  }
  lpoptions.reset();  // ends its thread: no wake-up comes after this
  // Wake-ups that came after the last one taken are taken now, so that the semaphore holds
  // none for the next polling thread.
  for (; localWakes_ > 0; --localWakes_) MXUser_DownSemaphore(monitorExitSignal_);
  events.reset();  // cancels the subscription
  LogInfo("%s - mExitSema be signaled, exit thread\n", "PrinterMonitorFunc");
}

// Called from the lpoptions watch. It shares monitorExitSignal_ with Stop, and the counter tells
// the two apart.
void PrinterMonitor::WakeForLocalChange() {
  // Counted before the semaphore goes up, so the polling thread never takes it for Stop.
  ++localWakes_;
  MXUser_UpSemaphore(monitorExitSignal_);
}

// True when the count just taken was a local wake, and uses that wake up; false means the count
// was Stop's.
bool PrinterMonitor::TakeLocalWake() {
  // Only the polling thread takes wake-ups; others only add them.
  if (localWakes_ == 0) return false;
  --localWakes_;
  return true;
}

// Called at start-up and from the file watch. An absent option keeps the previous
// autoRedirectOption_, while the list is replaced every time, even by an empty one.
void PrinterMonitor::GetAutoPrinterRedirectSetting() {
  AutoRedirectSetting::Value value = autoRedirect_.Read();
  MutexLock lock(settingsMutex_);
  if (value.option) autoRedirectOption_ = *value.option;
  autoRedirectList_ = std::move(value.names);
}

// Picks the destinations to redirect under the option, which is copied under settingsMutex_ so
// that a file-watch update cannot change it mid-selection. kRedirectAll takes every plain printer.
// kRedirectDefaultOnly stops at the first match for the default name and takes nothing when there
// is no default. kRedirectListed takes listed names. Any other option value gives an empty
// selection.
std::vector<const cups_dest_t*> PrinterMonitor::SelectDestinations(
    const cups_dest_t* dests, int count, const std::optional<std::string>& defaultName) const {
  int64_t option;
  std::set<std::string> listed;
  {
    MutexLock lock(settingsMutex_);
    option = autoRedirectOption_;
    if (option == kRedirectListed) listed = autoRedirectList_;
  }
  // The whole listing is handed over before any destination is skipped.
  if (option == kRedirectListed) autoRedirect_.ReportUnmatched(listed, dests, count);
  std::vector<const cups_dest_t*> selected;
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& dest = dests[i];
    // Instances are further views of a printer already listed under its plain name.
    if (dest.name == nullptr || dest.instance != nullptr) continue;
    switch (option) {
      case kRedirectAll:
        selected.push_back(&dest);
        break;
      case kRedirectDefaultOnly:
        if (defaultName &&
            std::strncmp(dest.name, defaultName->c_str(), defaultName->size()) == 0) {
          selected.push_back(&dest);
          return selected;
        }
        break;
      case kRedirectListed:
        if (listed.count(dest.name) != 0) selected.push_back(&dest);
        break;
      default:
        return selected;
    }
  }
  return selected;
}

// Runs one pass with passMutex_ held throughout, so the setters wait until it ends. leftovers
// starts as a copy of printers_, and each listed printer found in it is erased; what remains has
// disappeared and is removed. Example: recorded A and B, listed A unchanged and C new: no message
// for A, a new id and description for C, and a removal for B.
void PrinterMonitor::UpdatePrinterStatus() {
  MutexLock pass(passMutex_);
  if (sender_ == nullptr) {
    LogError("%s - no task sender, nothing can be sent\n", kUpdateFn);
    return;
  }
  PrinterTable leftovers;
  {
    MutexLock lock(printersMutex_);
    leftovers = printers_;
  }

  cups_dest_t* dests = nullptr;
  // A lister set through SetDestinationLister takes the place of cupsGetDests.
  int count = lister_ ? lister_(&dests) : cupsGetDests(&dests);
  if (count <= 0) {
    // A scheduler that cannot be reached lists nothing, like one without printers.
    LogInfo("%s - cannot find any installed printers\n", kUpdateFn);
    // With nothing listed, every recorded printer is removed, and neither a count nor a default is
    // sent.
    RemoveDanglingPrinters(leftovers);
    cupsFreeDests(count, dests);
  } else {
    std::optional<std::string> defaultName;
    if (redirectDefPrinter_) {
      defaultName = PrinterDescriptionBuilder::GetDefaultPrinter();
      if (!defaultName) LogVerbose("%s - find no default printer\n", kUpdateFn);
    }

    bool abandoned = false;
    uint32_t sent = 0;
    const std::string hostId = sender_->HostId();
    // First the comparison, which hands out the ids in listing order; then one batch
    // describes every new printer; then the messages go out in listing order, each
    // changed printer's removal right before its new description.
    struct Pending {
      const cups_dest_t* dest;
      PrinterEntry entry;
      std::optional<int32_t> old_id;
    };
    std::vector<Pending> pending;
    std::vector<PrinterDescriptionBuilder::Request> requests;
    for (const cups_dest_t* dest : SelectDestinations(dests, count, defaultName)) {
      // When Stop clears keepRunning_, the pass breaks off and skips the removals, the count and
      // the default below, because leftovers still holds printers the loop never reached.
      if (!keepRunning_) {
        abandoned = true;
        break;
      }
      const char* info = cupsGetOption("printer-info", dest->num_options, dest->options);
      if (info == nullptr) {
        LogError("%s - get null printer info\n", kUpdateFn);
        continue;
      }
      const char* model = cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
      PrinterEntry seen{info, 0, model != nullptr ? model : ""};
      std::optional<int32_t> old_id;
      auto known = leftovers.find(dest->name);
      if (known != leftovers.end()) {
        // Only the description and the make and model decide a change. A changed printer keeps its
        // old id so that the agent can be told to drop it.
        bool unchanged = known->second.description == seen.description &&
                         known->second.makeAndModel == seen.makeAndModel;
        old_id = known->second.id;
        leftovers.erase(known);
        if (unchanged) continue;
      }

      LogInfo("%s - printer \"%s\" to be added\n", kUpdateFn, dest->name);
      PrinterDescriptionBuilder::DumpPrinterInfo(*dest);
      // Ids only grow within a run: after ids 1 and 2, a changed printer that had 1 now gets 3.
      seen.id = static_cast<int32_t>(nextPrinterId_++);
      // The default flag needs an exact name match.
      bool isDefault = defaultName && *defaultName == dest->name;
      pending.push_back({dest, std::move(seen), old_id});
      requests.push_back({dest, pending.back().entry.id, isDefault});
    }

    std::vector<std::optional<PrintRedir::PrinterInfo>> descriptions;
    // All new printers are described in one call, in the order of pending; the loop below pairs
    // the results with pending by index.
    if (!abandoned && !requests.empty()) {
      descriptions = builder_.DescribeAll(requests, firstPass_, hostId);
    }
    for (size_t i = 0; i < descriptions.size(); ++i) {
      if (!keepRunning_) {
        abandoned = true;
        break;
      }
      Pending& p = pending[i];
      if (p.old_id) {
        // The agent drops the old id before it learns the new one; the old entry goes
        // with it, so a failed send of the new description leaves the name unknown.
        AnnounceRemoval(p.dest->name, *p.old_id);
        ForgetPrinter(p.dest->name, *p.old_id);
      }
      std::optional<PrintRedir::PrinterInfo>& description = descriptions[i];
      if (!description) {  // remote: recorded, never sent
        RecordPrinter(p.dest->name, std::move(p.entry), nullptr);
        continue;
      }
      // Records whether the description carried PPD content.
      p.entry.withoutPpd = !description->has_ppdcontent();
      // Recorded only once the agent has it: a printer whose send failed is still new to
      // the next pass, which tries again.
      if (!sender_->SendPrinterStatus(TASK_TYPE_PRINTER_INFO, *description)) {
        LogError("%s - printer \"%s\" was not sent, the next pass tries again\n", kUpdateFn,
                 p.dest->name);
        continue;
      }
      RecordPrinter(p.dest->name, std::move(p.entry),
                    description->has_drivername() ? &description->drivername() : nullptr);
      ++sent;
    }

    if (!abandoned) {
      // The count goes out once, after the first complete pass, and holds only printers actually
      // sent: 3 new printers with one failed send report 2. An abandoned first pass leaves
      // firstPass_ set, so the next pass reports.
      if (firstPass_) {
        sender_->SendTask(kUpdateFn, TASK_TYPE_PRINTER_COUNT, &sent, sizeof(sent));
        firstPass_ = false;
      }
      RemoveDanglingPrinters(leftovers);
      SetRemoteDefaultPrinter(defaultName);
    }
    cupsFreeDests(count, dests);
  }

  {
    // Counted even for a pass that found no printers or broke off; only a missing sender skips it.
    MutexLock lock(statsMutex_);
    ++completedPasses_;
  }
  statsChanged_.SignalAll();
}

// A given driver name is filed under the printer's id, and the entry replaces any entry recorded
// under the same name.
void PrinterMonitor::RecordPrinter(const std::string& name, PrinterEntry entry,
                                   const std::string* driver) {
  if (driver != nullptr) {
    MutexLock lock(driversMutex_);
    drivers_[entry.id] = *driver;
  }
  MutexLock lock(printersMutex_);
  printers_[name] = std::move(entry);
}

// Erases the name only while it still carries this id, so an entry recorded later under the same
// name stays.
void PrinterMonitor::ForgetPrinter(const std::string& name, int32_t id) {
  MutexLock lock(printersMutex_);
  auto current = printers_.find(name);
  if (current != printers_.end() && current->second.id == id) printers_.erase(current);
}

// Sends a removal carrying the name and id; callers forget the printer whatever the send returns.
void PrinterMonitor::AnnounceRemoval(const std::string& name, int32_t id) {
  LogInfo("%s - printer \"%s\" to be removed.\n", "RemoveDanglingPrinters", name.c_str());
  PrintRedir::PrinterInfo removed;
  removed.set_printername(name);
  removed.set_printerid(id);
  sender_->SendPrinterStatus(TASK_TYPE_PRINTER_REMOVED, removed);
}

void PrinterMonitor::RemoveDanglingPrinters(const PrinterTable& leftovers) {
  for (const auto& [name, entry] : leftovers) {
    // Only the entry the agent was told about goes; a Start that emptied the table
    // during the pass may have let a newer entry in under the same name.
    ForgetPrinter(name, entry.id);
    AnnounceRemoval(name, entry.id);
  }
}

// Sends the default printer only when it differs from the last one the agent accepted. A failed
// send leaves lastDefaultPrinter_ as it was, so the next pass tries again; with no default,
// nothing is sent.
void PrinterMonitor::SetRemoteDefaultPrinter(const std::optional<std::string>& defaultName) {
  static const char kFn[] = "SetRemoteDefaultPrinter";
  if (!defaultName || *defaultName == lastDefaultPrinter_) return;
  // The name travels with its terminating NUL.
  if (sender_->SendTask(kFn, TASK_TYPE_SET_DEFAULT_PRINTER, defaultName->c_str(),
                        static_cast<uint32_t>(defaultName->size() + 1))) {
    lastDefaultPrinter_ = *defaultName;
    LogInfo("%s - set default printer as \"%s\"\n", kFn, defaultName->c_str());
  } else {
    LogError("%s - failed to set default printer as \"%s\"\n", kFn, defaultName->c_str());
  }
}

// Linear search by id over printers_; an unknown id gives an empty string.
std::string PrinterMonitor::GetPrinterName(int32_t printerId) const {
  MutexLock lock(printersMutex_);
  for (const auto& [name, entry] : printers_) {
    if (entry.id == printerId) return name;
  }
  return std::string();
}

// An id without a recorded driver name gives an empty string.
std::string PrinterMonitor::GetDriverName(int32_t printerId) const {
  MutexLock lock(driversMutex_);
  auto it = drivers_.find(printerId);
  return it != drivers_.end() ? it->second : std::string();
}

// Like the two setters below, this waits for any pass in progress, since the pass holds passMutex_
// while it uses these members.
void PrinterMonitor::SetTaskSender(PrinterTaskSender* sender) {
  MutexLock pass(passMutex_);
  sender_ = sender;
}

void PrinterMonitor::SetPpdSource(PrinterDescriptionBuilder::PpdSource source) {
  MutexLock pass(passMutex_);
  builder_ = PrinterDescriptionBuilder(std::move(source));
}

void PrinterMonitor::SetDestinationLister(DestinationLister lister) {
  MutexLock pass(passMutex_);
  lister_ = std::move(lister);
}

// Does nothing while initialized. Otherwise it restores start-up values: ids from 1 again, change
// events following the setting, redirect of all printers and an empty list.
void PrinterMonitor::ResetForTesting() {
  if (initialized_) return;
  MutexLock pass(passMutex_);
  nextPrinterId_ = 1;
  lastDefaultPrinter_.clear();
  changeEvents_ = -1;
  firstPass_ = true;
  keepRunning_ = true;
  {
    MutexLock lock(printersMutex_);
    printers_.clear();
  }
  {
    MutexLock lock(driversMutex_);
    drivers_.clear();
  }
  MutexLock lock(settingsMutex_);
  autoRedirectOption_ = kRedirectAll;
  autoRedirectList_.clear();
}

uint64_t PrinterMonitor::CompletedPasses() const {
  MutexLock lock(statsMutex_);
  return completedPasses_;
}

// Waits on statsChanged_, which each finished pass signals, until completedPasses_ reaches count
// or the timeout runs out.
bool PrinterMonitor::WaitForPasses(uint64_t count, std::chrono::milliseconds timeout) const {
  MutexLock lock(statsMutex_);
  return statsChanged_.WaitFor(lock, timeout,
                               [&]() REQUIRES(statsMutex_) { return completedPasses_ >= count; });
}

// statsChanged_ is signalled by CommandFinished and by TearDown.
bool PrinterMonitor::WaitForCommandsDone(std::chrono::milliseconds timeout) const {
  MutexLock lock(statsMutex_);
  return statsChanged_.WaitFor(lock, timeout,
                               [&]() REQUIRES(statsMutex_) { return commandsInFlight_ == 0; });
}

size_t PrinterMonitor::PendingCommands() const {
  MutexLock lock(commandMutex_);
  return commands_.size();
}

int64_t PrinterMonitor::AutoRedirectOption() const {
  MutexLock lock(settingsMutex_);
  return autoRedirectOption_;
}

std::set<std::string> PrinterMonitor::AutoRedirectList() const {
  MutexLock lock(settingsMutex_);
  return autoRedirectList_;
}

// Returns a copy taken under printersMutex_, so callers can read it while passes run.
PrinterMonitor::PrinterTable PrinterMonitor::Printers() const {
  MutexLock lock(printersMutex_);
  return printers_;
}
