/*
 * Loads the transport plugin library and binds it to one TransportInstance whose event callback
 * leads back to this process-wide manager, then routes every frame the plugin delivers by PDU
 * type. Stream frames are handled on the plugin's calling thread and queries run on the critical
 * pool. All other types pass through the serial task queue onto the normal pool, so they are
 * handled one at a time in arrival order. A query response is matched by context id to a waiter
 * registered in pendingQueries_ and handed over through that waiter's semaphore. Outgoing PDUs go
 * out through SendPDU on the same instance.
 */
#include "client/transport/transport_manager.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/mutex_lock.h"
#include "base/mxuser.h"
#include "base/uuid_text.h"
#include "client/transport/send_pdu.h"
#include "common/log/log.h"
#include "common/settings/settings.h"
#include "protocol/pdu_ptr.h"

namespace {

// The file name is passed to GetPluginPath; the two entry names are looked up with dlsym once the
// library is loaded.
constexpr char kPluginFileName[] = "libprkrtplugin.so";
constexpr char kInitializeEntry[] = "InitializeTransportPlugin";
constexpr char kTearDownEntry[] = "TearDownTransportPlugin";

// The plugin's binding entry points; both return nonzero on success.
using InitializeTransportPluginFn = int (*)(TransportInstance* instance, int role);
using TearDownTransportPluginFn = int (*)();

// The text form of a random UUID, or "" when memory ran out.
std::string MakeHostUuid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char* text = UUID_ConvertToText(uuid);
  // Initialize logs and keeps the empty text, and OnQueryResponse compares routed responses
  // against it.
  if (text == nullptr) {
    return std::string();
  }
  std::string result(text);
  free(text);
  return result;
}

// The plugin file to load for `path` as the settings give it. A relative path (test mode
// asks for "./libprkrtplugin.so") is taken relative to the folder of this program, never
// to the working directory it happened to inherit, which would load whatever library of
// that name lies there. "" when this program's own path cannot be read.
std::string ResolvePluginPath(const char* path) {
  if (path[0] == '/') {
    return path;
  }
  char self[4096];
  // readlink adds no terminator, and a result that fills the whole buffer may be cut short, so
  // only a shorter length is accepted and the text is built from exactly `length` bytes.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self));
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(self)) {
    return std::string();
  }
  std::string folder(self, static_cast<size_t>(length));
  // Keeps everything up to and including the last slash: /a/b/prog becomes /a/b/, so
  // "./libprkrtplugin.so" resolves to /a/b/libprkrtplugin.so.
  folder.erase(folder.rfind('/') + 1);  // the kernel gives an absolute path
  // Only one leading "./" is dropped; any other relative name is appended to the folder unchanged.
  const char* name = strncmp(path, "./", 2) == 0 ? path + 2 : path;
  return folder + name;
}

}  // namespace

TransportManager& TransportManager::Instance() {
  // Never destroyed: the plugin's threads may still reach the record while the process
  // exits, and the record must outlive them.
  static TransportManager* const manager = new TransportManager();
  return *manager;
}

// The normal pool's workers ignore their item and run one task-queue turn each, and the queue
// schedules a turn by invoking that pool with a null item. Normal-pool frames therefore reach
// OnDataReceived only through the queue. The critical pool hands its items to OnDataReceived
// directly. The plugin gets the trampoline as a plain function pointer. Library calls and frame
// copies go through api_ and copyFrame_.
TransportManager::TransportManager()
    : normalPool_([this](void*, uint32_t) { return taskQueue_.RunTurn(); }),
      taskQueue_([this](void* data, uint32_t length) { return OnDataReceived(data, length); },
                 [this] { return normalPool_.Invoke(nullptr, 0); }),
      criticalPool_([this](void* data, uint32_t length) { return OnDataReceived(data, length); }),
      instance_(&TransportManager::EventTrampoline),
      api_(&PosixApiHelper::Instance()),
      copyFrame_(&CopyFrame) {}

// A plain function the plugin can call; it reaches the manager through the singleton.
int TransportManager::EventTrampoline(uint32_t event, void* data, uint32_t length) {
  return Instance().TransEventDispatcher(event, data, length);
}

bool TransportManager::Initialize(uint32_t transportType, uint32_t role, uint32_t threadCount) {
  static constexpr char kName[] = "Initialize";
  LogInfo("%s, initializing the transport manager...\n", kName);
  if (initialized_) {
    // The pools and the plugin are bound already; a second binding would leak both.
    LogError("%s, the transport manager is already initialized.\n", kName);
    return false;
  }

  hostUuid_ = MakeHostUuid();
  LogInfo("%s, HostUUID = %s.\n", kName, hostUuid_.c_str());

  // Splits threadCount into a third, rounded down, for the normal pool and the rest for the
  // critical pool. For example, 9 gives 3 and 6, and 4 gives 1 and 3. 2 gives 1 and 1, with the
  // critical count raised to 2, and 0 gives 1 and 0, also raised to 2.
  uint32_t normal_count;
  if (threadCount < 3) {
    LogInfo("%s, unexpected normal thread number, set it to 1.\n", kName);
    normal_count = 1;
  } else {
    normal_count = threadCount / 3;
  }
  if (!normalPool_.Start(normal_count)) {
    LogError("%s, failed to start normal thread pool.\n", kName);
    return false;
  }

  // With fewer requested threads than normal ones (0 or 1) there is nothing left over;
  // never let the difference wrap around into a huge count.
  uint32_t critical_count = threadCount > normal_count ? threadCount - normal_count : 0;
  if (critical_count <= 1) {
    LogInfo("%s, unexpected critical thread number, set it to 2.\n", kName);
    critical_count = 2;
  }
  if (!criticalPool_.Start(critical_count)) {
    LogError("%s, failed to start critical thread pool.\n", kName);
    // Only the normal pool is running at this point. From here on, UnloadAndStop undoes both pools
    // and any loaded library.
    normalPool_.Stop();
    return false;
  }

  // Type 0 is the only transport accepted.
  if (transportType != 0) {
    LogError("%s, trying to load an invalid transport plugin, type %d.\n", kName, transportType);
    UnloadAndStop();
    return false;
  }

  // GetPluginPath hands back a new[] buffer or null. The buffer is freed right after the path is
  // copied out, before any return below.
  char* configured = GetPluginPath(kPluginFileName);
  const std::string path = configured != nullptr ? ResolvePluginPath(configured) : std::string();
  if (configured != nullptr && path.empty()) {
    LogError("%s, cannot read this program's own path to find %s.\n", kName, configured);
  }
  delete[] configured;
  if (path.empty()) {
    LogError("%s, failed to find transport plugin.\n", kName);
    UnloadAndStop();
    return false;
  }
  // RTLD_LAZY defers resolving the library's function references until each is first called.
  library_ = api_->dlopen(path.c_str(), RTLD_LAZY);
  if (library_ == nullptr) {
    const char* error = api_->dlerror();
    LogError("%s, failed to load loom transport plugin, error %s.\n", kName,
             error != nullptr ? error : "unknown");
    UnloadAndStop();
    return false;
  }

  auto initialize =
      reinterpret_cast<InitializeTransportPluginFn>(api_->dlsym(library_, kInitializeEntry));
  if (initialize == nullptr) {
    LogError("%s, failed to locate transport initializing entry.\n", kName);
    UnloadAndStop();
    return false;
  }
  // The plugin receives the address of instance_, which lives in the never-destroyed singleton. A
  // zero return means the binding failed, and the pools and library are undone.
  if (initialize(&instance_, static_cast<int>(role)) == 0) {
    LogError("%s, failed to call transport initializing entry.\n", kName);
    UnloadAndStop();
    return false;
  }

  LogInfo("%s, successfully initialized transport manager.\n", kName);
  // Set only after every step has succeeded. After any failure, TearDown returns at once and a
  // later Initialize is not refused.
  initialized_ = true;
  return true;
}

void TransportManager::UnloadAndStop() {
  // The pools stop before the library goes: a worker still handling a PDU may be inside
  // the plugin's send function, whose code must stay mapped until it returns.
  normalPool_.Stop();
  criticalPool_.Stop();
  // Clearing library_ makes a second call skip dlclose. Initialize also calls this before any
  // library is loaded.
  if (library_ != nullptr) {
    api_->dlclose(library_);
    library_ = nullptr;
  }
}

// Asks the plugin to tear down before its library is unloaded. A missing teardown entry is only
// logged, while a failing one makes the result false. Either way the pools stop, the library is
// closed and initialized_ is cleared.
bool TransportManager::TearDown() {
  static constexpr char kName[] = "TearDown";
  if (!initialized_) {
    return true;
  }
  bool result = true;
  if (library_ != nullptr) {
    auto tear_down =
        reinterpret_cast<TearDownTransportPluginFn>(api_->dlsym(library_, kTearDownEntry));
    if (tear_down == nullptr) {
      LogError("%s, failed to locate transport teardown entry.\n", kName);
    } else if (tear_down() == 0) {
      LogError("%s, failed to call transport teardown entry.\n", kName);
      result = false;
    }
  }
  UnloadAndStop();
  initialized_ = false;
  return result;
}

// `payload` points just past a PDU header, like the buffers AllocatePdu returns, and HeaderOf
// steps back to the header that SendPDU reads. The result is SendPDU's transport code, and the
// caller keeps the buffer.
uint32_t TransportManager::SendPdu(void* payload) {
  if (payload == nullptr) {
    LogError("%s, no PDU to send.\n", "SendPdu");
    return TRANSPORT_FAILED;
  }
  return SendPDU(instance_, HeaderOf(payload));
}

bool TransportManager::SendTaskMessage(const char* name, uint32_t taskType, const void* data,
                                       uint32_t dataLength) {
  // Any dataLength for which kPduHeaderSize + 4 + dataLength would exceed UINT32_MAX is refused
  // and logged like a failed allocation.
  PduPtr payload(dataLength <= UINT32_MAX - kPduHeaderSize - sizeof(uint32_t)
                     ? AllocatePdu(dataLength + sizeof(uint32_t))
                     : nullptr);
  if (payload == nullptr) {
    LogError("%s - failed to alloc a new task\n", name);
    return false;
  }
  // The payload holds the 4-byte taskType followed by the data. With null data, the data bytes
  // stay as AllocatePdu left them.
  memcpy(payload.get(), &taskType, sizeof(taskType));
  if (dataLength > 0 && data != nullptr) {
    memcpy(static_cast<uint8_t*>(payload.get()) + sizeof(taskType), data, dataLength);
  }
  // payload stays owned here and is freed when this returns, whether or not the send succeeded.
  uint32_t result = SendPdu(payload.get());
  if (result != TRANSPORT_OK) {
    LogError("%s - failed to send task message with error(%d)\n", name, result);
    return false;
  }
  return true;
}

// Free-function form that reaches the manager through the singleton.
bool SendTaskMessage(const char* name, uint32_t taskType, const void* data, uint32_t dataLength) {
  return TransportManager::Instance().SendTaskMessage(name, taskType, data, dataLength);
}

// An out-of-range rate becomes 0, which SendPDU treats as no pacing: every PDU is then sent whole
// without pauses, so 199 or 4001 behave like 0. supportSlice is stored either way.
void TransportManager::ConfigureTxRate(bool supportSlice, uint32_t kBps) {
  instance_.supportSlice = supportSlice ? 1 : 0;
  if (kBps < kMinTxRateKBps || kBps > kMaxTxRateKBps) {
    LogVerbose("%s, mMaxTxRateKBps [%d] is out of range[%d, %d], reset to 0.\n", "ConfigureTxRate",
               kBps, kMinTxRateKBps, kMaxTxRateKBps);
    instance_.mMaxTxRateKBps = 0;
  } else {
    instance_.mMaxTxRateKBps = kBps;
  }
}

int TransportManager::TransEventDispatcher(uint32_t event, void* data, uint32_t length) {
  static constexpr char kName[] = "TransEventDispatcher";
  // Status events go to statusHandler, and its result is returned. Events other than these three
  // are accepted and ignored.
  switch (event) {
    case ChannelConnected:
    case ChannelDisconnected:
      if (handlers_.statusHandler == nullptr) {
        LogError("%s, channel status handler is not set.\n", kName);
        return TRANSPORT_NO_HANDLER;
      }
      return handlers_.statusHandler(event);
    case DataReceived:
      break;
    default:
      return TRANSPORT_OK;
  }

  // The frame comes from outside the process: never look beyond the `length` bytes the
  // plugin handed over, whatever its header claims.
  if (data == nullptr || length < kPduHeaderSize) {
    LogError("%s, frame of %u bytes is too short for a PDU header, dropping it.\n", kName, length);
    return TRANSPORT_UNSUPPORTED_PDU;
  }
  PduHeader header;
  memcpy(&header, data, sizeof(header));
  // The subtraction cannot wrap because length was checked above. For example, a 20-byte frame
  // leaves 12 payload bytes, so a header claiming 16 is dropped, while one claiming 8 is kept
  // along with its extra bytes.
  if (header.payloadLength > length - kPduHeaderSize) {
    LogError(
        "%s, frame of %u bytes is shorter than its header claims (payload 0x%x), "
        "dropping it.\n",
        kName, length, header.payloadLength);
    return TRANSPORT_UNSUPPORTED_PDU;
  }

  // Every path below works on this copy of all `length` bytes. The PduPtr holds the copy's payload
  // pointer, from which HeaderOf finds the header.
  PduPtr copy(copyFrame_(data, length));
  if (copy == nullptr) {
    LogError("%s, failed to allocate memory.\n", kName);
    return TRANSPORT_OUT_OF_MEMORY;
  }
  // Stream PDUs are routed here on the plugin's thread, queries go to the critical pool, and
  // everything else is queued for ordered handling on the normal pool. A frame that cannot be
  // queued is dropped, yet the plugin still gets TRANSPORT_OK.
  switch (header.pduType) {
    case PDU_TYPE_STREAM:
      Route(std::move(copy), length);
      return TRANSPORT_OK;
    case PDU_TYPE_QUERY:
      // A queued item is the pool's until its work function adopts it again; one that
      // cannot be queued is freed here (the pool logged why).
      if (criticalPool_.Invoke(copy.get(), length)) {
        copy.release();
      }
      return TRANSPORT_OK;
    default:
      if (taskQueue_.Post(copy.get(), length)) {
        copy.release();
      }
      return TRANSPORT_OK;
  }
}

// Entry for queued frames from both pools. It takes the raw payload pointer back into a PduPtr, so
// the frame is freed on any path where Route drops it.
int TransportManager::OnDataReceived(void* frame, uint32_t length) {
  return Route(PduPtr(frame), length);
}

int TransportManager::Route(PduPtr frame, uint32_t length) {
  static constexpr char kName[] = "OnDataReceived";
  LogVerbose("%s, data %p, length 0x%x.\n", kName, frame.get(), length);
  // frame holds a payload pointer; HeaderOf steps back to its header.
  const uint32_t type = HeaderOf(frame.get())->pduType;
  const uint32_t payload_length = PayloadLength(frame.get());
  PduHandler handler = nullptr;
  switch (type) {
    case PDU_TYPE_TASK:
      handler = handlers_.taskHandler;
      break;
    case PDU_TYPE_QUERY: {
      uint32_t query_kind;
      // The query kind is the payload's first 4 bytes, so a shorter payload, say 3 bytes, is
      // dropped and freed.
      if (payload_length < sizeof(query_kind)) {
        LogError("%s, query payload of %u bytes has no query kind, dropping PDU.\n", kName,
                 payload_length);
        return TRANSPORT_UNSUPPORTED_PDU;
      }
      memcpy(&query_kind, frame.get(), sizeof(query_kind));
      // Responses never reach queryHandler; they go to the waiter that asked.
      if (query_kind == kQueryKindResponse) {
        return OnQueryResponse(std::move(frame));
      }
      handler = handlers_.queryHandler;
      break;
    }
    case PDU_TYPE_STREAM:
      handler = handlers_.streamHandler;
      break;
    case PDU_TYPE_RESERVED:
      handler = handlers_.reservedHandler;
      break;
    default:
      LogError("%s, unsupported pdu type %d, data %p, length 0x%x.\n", kName, type, frame.get(),
               length);
      return TRANSPORT_UNSUPPORTED_PDU;
  }
  // Returning here, or on any error above, lets the PduPtr free the frame. The handler receives
  // the payload pointer and the payload length, not the frame length.
  if (handler == nullptr) {
    LogError("%s, handler is not set for PDU type %d, drop the data!\n", kName, type);
    return TRANSPORT_NO_HANDLER;
  }
  // The handler takes the PDU with it.
  return handler(frame.release(), payload_length);
}

// A response carrying a route is delivered only when its host UUID matches hostUuid_, compared
// case-insensitively as text. A foreign one is freed and reported as OK. A response without a
// route is taken as this host's.
int TransportManager::OnQueryResponse(PduPtr frame) {
  static constexpr char kName[] = "OnDataReceived";
  const QueryRoute* route = QueryRouteOf(frame.get());
  if (route != nullptr) {
    char* asker = UUID_ConvertToText(route->hostUuid);
    if (asker == nullptr) {
      LogError("%s, failed to allocate memory.\n", kName);
      return TRANSPORT_OUT_OF_MEMORY;
    }
    bool foreign = strcasecmp(asker, hostUuid_.c_str()) != 0;
    free(asker);
    if (foreign) {
      LogError("%s, platform not supported yet.\n", "UpForward");
      return TRANSPORT_OK;
    }
  }

  // The waiter gets a fresh copy of the whole frame, header plus payload, and the incoming frame
  // is freed before the waiter is looked up.
  const uint32_t length = PayloadLength(frame.get()) + kPduHeaderSize;
  PduPtr copy(copyFrame_(HeaderOf(frame.get()), length));
  if (copy == nullptr) {
    LogError("%s, failed to allocate memory.\n", kName);
    return TRANSPORT_OUT_OF_MEMORY;
  }
  frame.reset();
  const uint64_t context = QueryContext(copy.get());
  PendingQuery* waiting = nullptr;
  {
    // The entry is removed under the lock, so only one response reaches a given waiter. A later
    // response with the same context finds nothing and is dropped.
    MutexLock guard(pendingQueriesMutex_);
    auto it = pendingQueries_.find(context);
    if (it != pendingQueries_.end()) {
      waiting = it->second;
      pendingQueries_.erase(it);
    }
  }
  if (waiting == nullptr) {
    LogError("%s, query response with unknown context id, dropping PDU.\n", kName);
    return TRANSPORT_OK;
  }
  // The waiter takes the response with it.
  waiting->response = copy.release();
  if (waiting->done != nullptr) {
    MXUser_UpSemaphore(waiting->done);
  }
  return TRANSPORT_OK;
}

// emplace keeps an existing entry: a context that already has a waiter is not replaced, and false
// is returned.
bool TransportManager::RegisterPendingQuery(uint64_t context, PendingQuery* query) {
  MutexLock guard(pendingQueriesMutex_);
  return pendingQueries_.emplace(context, query).second;
}

// A response arriving after this finds no waiter and is dropped; erasing an unknown context does
// nothing.
void TransportManager::UnregisterPendingQuery(uint64_t context) {
  MutexLock guard(pendingQueriesMutex_);
  pendingQueries_.erase(context);
}
