// AgentDriver: plays the remote agent against the simulated host channel service, for the
// end-to-end demo and tests.
//
// It opens the print-redirection channel and creates the agent's channel objects, so that
// the plugin instance in the simulated host becomes ready (and the bridge starts the client
// process). It then speaks the agent's side of the protocol as channel messages with the
// command "KrtServiceMsgCmd" and one blob parameter holding a whole PDU: task PDUs for the
// session (version, platform, printer monitor, client information) and stream PDUs for
// print jobs (start with a PBStartStream, data raw or as compressed blocks, end).
//
// What the client sends is read from the service's record of sent messages. Slices are
// joined by uniqueId as the agent joins them, and each whole task PDU is interpreted:
// version and platform answers, client information, printer additions and removals
// (kept by printer id), the first pass's printer count and the default printer's name.
// Frames that break the protocol (a slice without its first slice, an unknown PDU type,
// a message that does not parse) are kept as problems() rather than dropped silently.
//
// Threads: one thread (normally the test's or the demo's main thread) drives an
// AgentDriver; its observers may be called from any thread (mutex_ guards the state).
// The SimChannelService must outlive the AgentDriver.
#ifndef TESTING_AGENT_DRIVER_H_
#define TESTING_AGENT_DRIVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/printRedir.pb.h"
#include "testing/sim_channel_service.h"

class AgentDriver {
 public:
  static constexpr char kControlObject[] = "PrintRedirControlObj";
  static constexpr char kDataObject[] = "PrintRedirDataObj";
  static constexpr char kCommand[] = "KrtServiceMsgCmd";
  static constexpr std::chrono::milliseconds kDefaultWait{30000};
  // Print data is sent in stream PDUs of at most this many bytes (before compression).
  static constexpr size_t kDefaultChunkSize = 64 * 1024;

  // One whole PDU the client sent (slices already joined).
  struct Pdu {
    uint32_t type = 0;
    std::string payload;
    bool joined = false;  // it arrived in slices
  };

  // One task the client sent: its type and the bytes after the type.
  struct Task {
    uint32_t type = 0;
    std::string data;
    bool joined = false;
    // The first 32-bit word of the data, 0 when the data is shorter.
    uint32_t Word() const;
  };

  // A print job as the agent streams it to one redirected printer.
  struct PrintJob {
    std::string doc_name;
    std::string user_name;             // not sent when empty
    std::vector<std::string> options;  // lines of the option block ("Option:media=A4",
                                       // "copies=2"); no block when empty
    std::string data;                  // the print data
    bool raw = false;                  // type bit 0x100: lpr -l, no option block read
    bool compress = false;             // data PDUs carry compressed blocks (bit 0x40)
    size_t chunk_size = kDefaultChunkSize;
    uint32_t job_id = 1;
  };

  // Counters of what arrived on the channel.
  struct Traffic {
    size_t frames = 0;         // channel messages carrying a PDU or a slice
    size_t slice_frames = 0;   // of those, slices
    size_t joined_pdus = 0;    // PDUs completed from slices
    size_t largest_frame = 0;  // bytes, header included
  };

  explicit AgentDriver(SimChannelService& sim);
  AgentDriver(const AgentDriver&) = delete;
  AgentDriver& operator=(const AgentDriver&) = delete;

  // The option block that carries `lines` in front of a job's print data.
  static std::string OptionBlock(const std::vector<std::string>& lines);

  // ---- Session.
  // Opens the channel and creates the agent's control and data objects, then waits until
  // the client's data object is connected.
  bool Connect(std::chrono::milliseconds timeout = kDefaultWait);
  // Sends one task PDU (type, then data) as a channel message.
  bool SendTask(uint32_t type, const std::string& data = "");
  bool SendTaskWord(uint32_t type, uint32_t word);
  // Sends TASK_TYPE_EXCHANGE_VERSION with `agent_version` and waits for the answer.
  std::optional<uint32_t> ExchangeVersion(uint32_t agent_version,
                                          std::chrono::milliseconds timeout = kDefaultWait);
  // Sends TASK_TYPE_EXCHANGE_PLATFORM with `agent_platform` and waits for the answer.
  std::optional<uint32_t> ExchangePlatform(uint32_t agent_platform,
                                           std::chrono::milliseconds timeout = kDefaultWait);
  // Sends TASK_TYPE_REQUEST_CLIENT_INFO and waits for the client's ClientInfo.
  std::optional<PrintRedir::ClientInfo> RequestClientInfo(
      std::chrono::milliseconds timeout = kDefaultWait);
  bool StartPrinterMonitor();
  bool StopPrinterMonitor();
  // Waits until the client has sent the printer count of the first pass after a start.
  std::optional<uint32_t> WaitForPrinterCount(std::chrono::milliseconds timeout = kDefaultWait);
  // Waits until the client has named a default printer.
  std::optional<std::string> WaitForDefaultPrinter(
      std::chrono::milliseconds timeout = kDefaultWait);

  // ---- Print jobs.
  // Streams a job to the printer id: start, data chunks, end.
  bool Print(int32_t printer_id, const PrintJob& job);
  // Sends one stream PDU (header and data) as a channel message.
  bool SendStream(uint32_t flag, uint32_t type, int32_t printer_id, uint32_t job_id,
                  const std::string& data);

  // ---- What the client sent (each observer reads the service's record first).
  std::vector<Task> Tasks();
  std::vector<Pdu> Pdus();
  size_t CountTasks(uint32_t type);
  // The printers added and not removed, by printer id.
  std::map<int32_t, PrintRedir::PrinterInfo> Printers();
  // The newest printer id under which `name` was added, if it is still there.
  std::optional<int32_t> PrinterIdOf(const std::string& name);
  std::optional<uint32_t> client_version();
  std::optional<uint32_t> client_platform();
  std::optional<uint32_t> printer_count();
  std::optional<std::string> default_printer();
  // The bridge told the agent that the client side ended (TASK_TYPE_STOP_PRINTER_SERVER).
  // The waits above then give up at once: no answer can come any more.
  bool client_ended();
  Traffic traffic();
  std::vector<std::string> problems();
  // Waits until `pred` holds for what arrived so far (the driver's lock is not held).
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = kDefaultWait);
  // Waits until the client sent a task of `type` (at least `count` of them); gives up
  // early when the client side ended, unless `type` is that very task.
  bool WaitForTask(uint32_t type, size_t count = 1,
                   std::chrono::milliseconds timeout = kDefaultWait);

 private:
  bool Deliver(std::string pdu);
  // Reads the messages the service recorded since the last call (under mutex_).
  void PollLocked();
  void OnFrameLocked(const std::string& frame);
  void OnPduLocked(Pdu pdu);
  void OnTaskLocked(const Task& task);
  void ProblemLocked(std::string text);

  SimChannelService& sim_;

  mutable std::mutex mutex_;  // guards everything below
  size_t consumed_ = 0;       // messages of the service's record already read
  Traffic traffic_;
  std::map<uint16_t, std::string> merging_;  // uniqueId -> payload joined so far
  std::vector<Pdu> pdus_;
  std::vector<Task> tasks_;
  std::map<int32_t, PrintRedir::PrinterInfo> printers_;
  std::optional<uint32_t> client_version_;
  std::optional<uint32_t> client_platform_;
  std::optional<PrintRedir::ClientInfo> client_info_;
  std::optional<uint32_t> printer_count_;
  std::optional<std::string> default_printer_;
  std::vector<std::string> problems_;
};

#endif  // TESTING_AGENT_DRIVER_H_
