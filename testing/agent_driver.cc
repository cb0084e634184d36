/*
 * Plays the agent's side over SimChannelService: it builds task and stream frames and delivers
 * each as a single-blob kCommand message on the data object, and it reads what the client sent by
 * polling the simulator's sent-message list. Every public reader takes mutex_ and first calls
 * PollLocked, which consumes each new message once, joins slices, parses tasks into the recorded
 * client state and appends anything malformed to problems_. State is therefore pulled only when a
 * reader or a wait predicate asks. Connect must succeed before tasks or streams are sent.
 */
#include "testing/agent_driver.h"


#include <algorithm>
#include <cstring>
#include <utility>

#include "protocol/pdu.h"
#include "testing/compressed_block.h"

namespace {

constexpr char kBeginLine[] = "PDXPRPS Extra Options Begin\r\n";
constexpr char kEndLine[] = "PDXPRPS Extra Options End\r\n";

// Appends the word's four bytes in the host's memory order.
void AppendWord(std::string& out, uint32_t word) {
  char bytes[sizeof(word)];
  memcpy(bytes, &word, sizeof(word));
  out.append(bytes, sizeof(bytes));
}

// Example: type 0 with payload "abc" gives 11 bytes, the words 0 and 3 followed by "abc".
std::string Frame(uint32_t pdu_type, const std::string& payload) {
  std::string frame;
  frame.reserve(kPduHeaderSize + payload.size());
  AppendWord(frame, pdu_type);
  AppendWord(frame, static_cast<uint32_t>(payload.size()));
  frame += payload;
  return frame;
}

}  // namespace

// The first four data bytes as a word, or 0 when data is shorter.
uint32_t AgentDriver::Task::Word() const {
  uint32_t value = 0;
  if (data.size() >= sizeof(value)) memcpy(&value, data.data(), sizeof(value));
  return value;
}

AgentDriver::AgentDriver(SimChannelService& sim) : sim_(sim) {}

// Example: {"a"} gives the begin line, "a\r\n", then the end line.
std::string AgentDriver::OptionBlock(const std::vector<std::string>& lines) {
  std::string block = kBeginLine;
  for (const std::string& line : lines) block += line + "\r\n";
  block += kEndLine;
  return block;
}

// ---- Session.

bool AgentDriver::Connect(std::chrono::milliseconds timeout) {
  // Succeeds only if the data object reaches the connected state within the timeout.
  sim_.ConnectChannel();
  sim_.CreatePeerObject(kControlObject);
  sim_.CreatePeerObject(kDataObject);
  return sim_.WaitUntil(
      [this] { return sim_.ObjectState(kDataObject) == KRT_OBJECT_STATE_CONNECTED; }, timeout);
}

bool AgentDriver::Deliver(std::string pdu) {
  return sim_.DeliverMessage(kDataObject, kCommand,
                             {SimParam::Blob(std::vector<uint8_t>(pdu.begin(), pdu.end()))});
}

bool AgentDriver::SendTask(uint32_t type, const std::string& data) {
  std::string payload;
  AppendWord(payload, type);
  payload += data;
  return Deliver(Frame(PDU_TYPE_TASK, payload));
}

bool AgentDriver::SendTaskWord(uint32_t type, uint32_t word) {
  std::string data;
  AppendWord(data, word);
  return SendTask(type, data);
}

std::optional<uint32_t> AgentDriver::ExchangeVersion(uint32_t agent_version,
                                                     std::chrono::milliseconds timeout) {
  // Counting first and then waiting for one more reply keeps an earlier reply from satisfying the
  // wait; the wait also ends early once the client has sent its stop task.
  const size_t before = CountTasks(TASK_TYPE_EXCHANGE_VERSION);
  if (!SendTaskWord(TASK_TYPE_EXCHANGE_VERSION, agent_version) ||
      !WaitForTask(TASK_TYPE_EXCHANGE_VERSION, before + 1, timeout)) {
    return std::nullopt;
  }
  return client_version();
}

std::optional<uint32_t> AgentDriver::ExchangePlatform(uint32_t agent_platform,
                                                      std::chrono::milliseconds timeout) {
  const size_t before = CountTasks(TASK_TYPE_EXCHANGE_PLATFORM);
  if (!SendTaskWord(TASK_TYPE_EXCHANGE_PLATFORM, agent_platform) ||
      !WaitForTask(TASK_TYPE_EXCHANGE_PLATFORM, before + 1, timeout)) {
    return std::nullopt;
  }
  return client_platform();
}

std::optional<PrintRedir::ClientInfo> AgentDriver::RequestClientInfo(
    std::chrono::milliseconds timeout) {
  const size_t before = CountTasks(TASK_TYPE_CLIENT_INFO);
  if (!SendTask(TASK_TYPE_REQUEST_CLIENT_INFO) ||
      !WaitForTask(TASK_TYPE_CLIENT_INFO, before + 1, timeout)) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns the last ClientInfo parsed, which is the reply just awaited.
  return client_info_;
}

bool AgentDriver::StartPrinterMonitor() {
  {
    // The count of a new first pass is told again: forget the previous one.
    std::lock_guard<std::mutex> lock(mutex_);
    // Polling before the reset consumes any count already sent, so an old count cannot arrive
    // after the reset and pass for the new one.
    PollLocked();
    printer_count_.reset();
  }
  return SendTask(TASK_TYPE_START_PRINTER_MONITOR);
}

bool AgentDriver::StopPrinterMonitor() { return SendTask(TASK_TYPE_STOP_PRINTER_MONITOR); }

std::optional<uint32_t> AgentDriver::WaitForPrinterCount(std::chrono::milliseconds timeout) {
  // Ends early once the client has sent its stop task, and then may return no value.
  WaitUntil([this] { return printer_count().has_value() || client_ended(); }, timeout);
  return printer_count();
}

std::optional<std::string> AgentDriver::WaitForDefaultPrinter(std::chrono::milliseconds timeout) {
  WaitUntil([this] { return default_printer().has_value() || client_ended(); }, timeout);
  return default_printer();
}

// ---- Print jobs.

bool AgentDriver::SendStream(uint32_t flag, uint32_t type, int32_t printer_id, uint32_t job_id,
                             const std::string& data) {
  std::string payload;
  payload.reserve(kStreamHeaderSize + data.size());
  AppendWord(payload, flag);
  AppendWord(payload, type);
  AppendWord(payload, static_cast<uint32_t>(printer_id));
  AppendWord(payload, job_id);
  AppendWord(payload, static_cast<uint32_t>(data.size()));
  payload += data;
  return Deliver(Frame(PDU_TYPE_STREAM, payload));
}

bool AgentDriver::Print(int32_t printer_id, const PrintJob& job) {
  PrintRedir::PBStartStream start;
  start.set_docname(job.doc_name);
  if (!job.user_name.empty()) start.set_username(job.user_name);
  std::string start_data;
  if (!start.SerializeToString(&start_data)) return false;

  // Every frame of the job shares this type; only data frames add kStreamTypeCompressed when
  // compressing.
  const uint32_t type = kStreamTypeHasData | (job.raw ? kStreamTypeRaw : 0);
  if (!SendStream(STREAM_FLAG_START, type, printer_id, job.job_id, start_data)) return false;

  // Example: 10 bytes with chunk_size 4 go out as pieces of 4, 4 and 2; a chunk_size of 0 is
  // treated as 1, and options are sent ahead of the data.
  const std::string data = job.options.empty() ? job.data : OptionBlock(job.options) + job.data;
  const size_t chunk = std::max<size_t>(1, job.chunk_size);
  for (size_t offset = 0; offset < data.size(); offset += chunk) {
    const std::string piece = data.substr(offset, chunk);
    if (job.compress) {
      const std::string block = MakeCompressedBlock(piece);
      // An empty compressed block counts as failure; frames already delivered for the job stay
      // delivered.
      if (block.empty() || !SendStream(STREAM_FLAG_DATA, type | kStreamTypeCompressed, printer_id,
                                       job.job_id, block)) {
        return false;
      }
    } else if (!SendStream(STREAM_FLAG_DATA, type, printer_id, job.job_id, piece)) {
      return false;
    }
  }
  return SendStream(STREAM_FLAG_END, type, printer_id, job.job_id, "");
}

// ---- What the client sent.

void AgentDriver::PollLocked() {
  // consumed_ marks how far the list has been read; malformed messages are still consumed and
  // reported once rather than retried.
  const std::vector<SimSentMessage> sent = sim_.SentMessages();
  for (; consumed_ < sent.size(); ++consumed_) {
    const SimSentMessage& message = sent[consumed_];
    if (message.command != kCommand) {
      ProblemLocked("message with command \"" + message.command + "\" on " + message.object);
      continue;
    }
    if (message.params.size() != 1 || message.params[0].type != KRT_VT_BLOB) {
      ProblemLocked("message on " + message.object + " without exactly one blob parameter");
      continue;
    }
    const std::vector<uint8_t>& bytes = message.params[0].bytes;
    OnFrameLocked(std::string(bytes.begin(), bytes.end()));
  }
}

void AgentDriver::OnFrameLocked(const std::string& frame) {
  // Counted before validation, so malformed frames still appear in the traffic totals.
  ++traffic_.frames;
  traffic_.largest_frame = std::max(traffic_.largest_frame, frame.size());
  if (frame.size() < kPduHeaderSize) {
    ProblemLocked("frame of " + std::to_string(frame.size()) + " bytes, shorter than a header");
    return;
  }
  PduHeader header;
  memcpy(&header, frame.data(), sizeof(header));
  // The announced length must match the received bytes exactly; a frame that is either short or
  // long is rejected.
  if (header.payloadLength != frame.size() - kPduHeaderSize) {
    ProblemLocked("frame of " + std::to_string(frame.size()) + " bytes announcing a payload of " +
                  std::to_string(header.payloadLength));
    return;
  }
  std::string payload = frame.substr(kPduHeaderSize);
  if (!IsSlice(header)) {
    OnPduLocked(Pdu{header.pduType, std::move(payload), false});
    return;
  }

  ++traffic_.slice_frames;
  const SliceHeader slice = AsSliceHeader(header);
  auto it = merging_.find(slice.uniqueId);
  switch (slice.sliceFlag) {
    // A first slice replaces any unfinished join that has the same uniqueId.
    case SLICE_FLAG_FIRST:
      merging_[slice.uniqueId] = std::move(payload);
      return;
    case SLICE_FLAG_MIDDLE:
    case SLICE_FLAG_LAST:
      if (it == merging_.end()) {
        ProblemLocked("slice (flag " + std::to_string(slice.sliceFlag) + ") of uniqueId " +
                      std::to_string(slice.uniqueId) + " without its first slice");
        return;
      }
      // Joined parts are appended in arrival order; the last slice completes the PDU, which takes
      // its type from the slice header.
      it->second += payload;
      if (slice.sliceFlag == SLICE_FLAG_LAST) {
        Pdu pdu{slice.pduType, std::move(it->second), true};
        merging_.erase(it);
        ++traffic_.joined_pdus;
        OnPduLocked(std::move(pdu));
      }
      return;
    // IsSlice rules out flag 0, so only flags above 3 reach this branch.
    default:
      ProblemLocked("slice with flag " + std::to_string(slice.sliceFlag));
  }
}

void AgentDriver::OnPduLocked(Pdu pdu) {
  // A task needs at least its 4-byte type word; queries are kept silently, other types are
  // reported, and every PDU, malformed or not, is stored in pdus_.
  if (pdu.type == PDU_TYPE_TASK) {
    if (pdu.payload.size() < sizeof(uint32_t)) {
      ProblemLocked("task PDU with " + std::to_string(pdu.payload.size()) + " payload bytes");
    } else {
      Task task;
      memcpy(&task.type, pdu.payload.data(), sizeof(task.type));
      task.data = pdu.payload.substr(sizeof(task.type));
      task.joined = pdu.joined;
      tasks_.push_back(task);
      OnTaskLocked(task);
    }
  } else if (pdu.type != PDU_TYPE_QUERY) {
    ProblemLocked("PDU of type " + std::to_string(pdu.type) + " from the client");
  }
  pdus_.push_back(std::move(pdu));
}

void AgentDriver::OnTaskLocked(const Task& task) {
  switch (task.type) {
    case TASK_TYPE_EXCHANGE_VERSION:
    case TASK_TYPE_EXCHANGE_PLATFORM:
    case TASK_TYPE_PRINTER_COUNT:
      // Word tasks must carry exactly one 4-byte word; any other size is reported and changes no
      // state.
      if (task.data.size() != sizeof(uint32_t)) {
        ProblemLocked("task " + std::to_string(task.type) + " with " +
                      std::to_string(task.data.size()) + " data bytes");
        return;
      }
      if (task.type == TASK_TYPE_EXCHANGE_VERSION) client_version_ = task.Word();
      if (task.type == TASK_TYPE_EXCHANGE_PLATFORM) client_platform_ = task.Word();
      if (task.type == TASK_TYPE_PRINTER_COUNT) printer_count_ = task.Word();
      return;
    case TASK_TYPE_PRINTER_INFO:
    case TASK_TYPE_PRINTER_REMOVED: {
      PrintRedir::PrinterInfo info;
      if (!info.ParseFromString(task.data)) {
        ProblemLocked("task " + std::to_string(task.type) + " of " +
                      std::to_string(task.data.size()) + " bytes is no PrinterInfo" +
                      (task.joined ? " (joined from slices)" : ""));
        return;
      }
      if (task.type == TASK_TYPE_PRINTER_INFO) {
        // A later PrinterInfo for the same id replaces the earlier one; removing an unknown id is
        // reported.
        printers_[info.printerid()] = info;
      } else if (printers_.erase(info.printerid()) == 0) {
        ProblemLocked("removal of printer id " + std::to_string(info.printerid()) +
                      " that was never added");
      }
      return;
    }
    case TASK_TYPE_SET_DEFAULT_PRINTER:
      // The name must end in a zero byte, which is stripped before storing.
      if (task.data.empty() || task.data.back() != '\0') {
        ProblemLocked("default printer name without its terminating zero");
        return;
      }
      default_printer_ = task.data.substr(0, task.data.size() - 1);
      return;
    case TASK_TYPE_CLIENT_INFO: {
      PrintRedir::ClientInfo info;
      if (!info.ParseFromString(task.data)) {
        ProblemLocked("task 8 of " + std::to_string(task.data.size()) + " bytes is no ClientInfo");
        return;
      }
      client_info_ = info;
      return;
    }
    // The stop task needs no state of its own; client_ended finds it by scanning tasks_.
    case TASK_TYPE_STOP_PRINTER_SERVER:
      return;
    default:
      ProblemLocked("unexpected task type " + std::to_string(task.type));
  }
}

void AgentDriver::ProblemLocked(std::string text) { problems_.push_back(std::move(text)); }

std::vector<AgentDriver::Task> AgentDriver::Tasks() {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  return tasks_;
}

std::vector<AgentDriver::Pdu> AgentDriver::Pdus() {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  return pdus_;
}

size_t AgentDriver::CountTasks(uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(),
                                           [type](const Task& t) { return t.type == type; }));
}

std::map<int32_t, PrintRedir::PrinterInfo> AgentDriver::Printers() {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  return printers_;
}

std::optional<int32_t> AgentDriver::PrinterIdOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  std::optional<int32_t> id;
  for (const auto& [printer_id, info] : printers_) {
    if (info.printername() == name) id = printer_id;  // ids grow: the last is the newest
  }
  return id;
}

std::optional<uint32_t> AgentDriver::client_version() {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  return client_version_;
}

std::optional<uint32_t> AgentDriver::client_platform() {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  return client_platform_;
}

std::optional<uint32_t> AgentDriver::printer_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  return printer_count_;
}

std::optional<std::string> AgentDriver::default_printer() {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  return default_printer_;
}

bool AgentDriver::client_ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  // True once any stop task has been received; it stays true for the driver's lifetime.
  return std::any_of(tasks_.begin(), tasks_.end(),
                     [](const Task& t) { return t.type == TASK_TYPE_STOP_PRINTER_SERVER; });
}

AgentDriver::Traffic AgentDriver::traffic() {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  return traffic_;
}

std::vector<std::string> AgentDriver::problems() {
  std::lock_guard<std::mutex> lock(mutex_);
  PollLocked();
  return problems_;
}

// The predicates call readers that lock mutex_, so this must never be called while mutex_ is held.
bool AgentDriver::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return sim_.WaitUntil(pred, timeout);
}

bool AgentDriver::WaitForTask(uint32_t type, size_t count, std::chrono::milliseconds timeout) {
  // A wait for any task other than the stop task gives up once the client has stopped; the final
  // recount then returns false unless enough tasks did arrive.
  const bool give_up_on_end = type != TASK_TYPE_STOP_PRINTER_SERVER;
  WaitUntil([&] { return CountTasks(type) >= count || (give_up_on_end && client_ended()); },
            timeout);
  return CountTasks(type) >= count;
}
