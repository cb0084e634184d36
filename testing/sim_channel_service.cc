/*
 * Simulates the channel service inside the test process. Impl keeps its state under one mutex,
 * mu_, and owns one service thread that runs queued tasks in order: client calls and test calls
 * change state under the lock and post notification tasks, and each task calls a sink with the
 * lock released, so sinks run on the service thread and may call back into the service. The plain
 * functions placed in the interface tables take no service pointer, so they reach the Impl through
 * the global g_current, which each SimChannelService installs on construction and hands back on
 * destruction. Bad client handles and pointers are recorded as misuses and answered with a failure
 * value.
 */
#include "testing/sim_channel_service.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace {

// Handles are numbers, never addresses, so a stale handle can never alias a new object.
constexpr uintptr_t kObjectHandleBase = 0x0B100000;
constexpr uintptr_t kContextHandleBase = 0x0C200000;
// Object names and commands longer than this are refused; strnlen stops after 256 bytes, so an
// over-long name is never scanned further.
constexpr size_t kMaxNameLength = 255;
// 64 << 20 is 67,108,864 bytes; AddParam and VariantSetBlob refuse larger blobs.
constexpr uint32_t kMaxBlobSize = 64u << 20;
// Reason given to OnAbort when the service drops a message because its object went away.
constexpr uint32_t kAbortReasonObjectGone = 1;
// How long removing a sink or an object waits for a notification running into it.
constexpr std::chrono::seconds kInFlightWait{30};

}  // namespace

SimParam SimParam::Int(int32_t value) {
  SimParam p;
  p.type = KRT_VT_I4;
  p.int_value = value;
  return p;
}

SimParam SimParam::Blob(std::vector<uint8_t> bytes) {
  SimParam p;
  p.type = KRT_VT_BLOB;
  p.bytes = std::move(bytes);
  return p;
}

// The text is copied byte for byte without a terminating zero: "abc" becomes a 3-byte blob.
SimParam SimParam::Blob(const std::string& text) {
  return Blob(std::vector<uint8_t>(text.begin(), text.end()));
}

// A parameter of the given type with no value set, so a delivered message can carry a type that
// AddParam itself would refuse.
SimParam SimParam::OfType(uint16_t type) {
  SimParam p;
  p.type = type;
  return p;
}

class SimChannelService::Impl {
 public:
  // thread_ is declared after every field the thread uses, so Run starts only once they exist; the
  // body holds mu_ while it records the thread id and fills the default side-channel types, so any
  // reader under mu_ sees both.
  Impl() : thread_([this] { Run(); }) {
    std::lock_guard<std::mutex> l(mu_);
    thread_id_ = thread_.get_id();
    for (int type = 1; type <= 4; ++type) side_channels_available_.insert(type);
  }

  ~Impl() { Stop(); }

  // Calling Stop twice is harmless because stopping_ is checked first. Undelivered notifications
  // are dropped and PostLocked refuses new ones; the join happens outside the lock because a task
  // still running may need mu_ to finish.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;
      stopping_ = true;
      queue_.clear();
      changed_.notify_all();
      queue_changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  // ---------------------------------------------------------------- query interface

  Bool QueryInterface(const GUID* id, void* table) {
    std::lock_guard<std::mutex> l(mu_);
    if (id == nullptr) {
      MisuseLocked("QueryInterface with a null id");
      return KRT_FALSE;
    }
    // The GUID is turned into the interface number; a negative result means an unknown GUID,
    // answered false after being recorded.
    const int nn = KrtInterfaceGuidNumber(*id);
    queried_ids_.push_back(nn);
    if (nn < 0 || table == nullptr) return KRT_FALSE;
    // The entry whose id list contains the number decides the table kind and size; a number found
    // in no list is refused.
    for (const KrtInterfaceIds& info : kKrtInterfaces) {
      const int kind = static_cast<int>(info.kind);
      if (std::find(info.ids, info.ids + info.id_count, nn) == info.ids + info.id_count) {
        continue;
      }
      // RemoveInterface refuses every number of a kind; AnswerOnly refuses all but one, e.g. a
      // kind limited to number 2 answers a query for 3 with false.
      if (removed_.count(kind) != 0) return KRT_FALSE;
      auto only = answer_only_.find(kind);
      if (only != answer_only_.end() && only->second != nn) return KRT_FALSE;
      // The whole table is zeroed before filling, so any slot FillTable does not set reads as
      // null.
      std::memset(table, 0, info.table_size);
      FillTable(info.kind, table);
      for (const auto& [omitted_kind, slot] : omitted_slots_) {
        if (omitted_kind != kind) continue;
        // The bound keeps the write inside the table: slot 2 needs (2 + 1) * sizeof(void*) bytes,
        // 24 with 8-byte pointers; a slot beyond the table or below 0 is ignored.
        if (slot >= 0 && (static_cast<size_t>(slot) + 1) * sizeof(void*) <= info.table_size) {
          std::memset(static_cast<char*>(table) + slot * sizeof(void*), 0, sizeof(void*));
        }
      }
      return KRT_TRUE;
    }
    return KRT_FALSE;
  }

  // ---------------------------------------------------------------- channel

  Bool RegisterChannelNotifySink(const KRTService_ChannelNotifySink* sink, void* user_data,
                                 int32_t* sink_id) {
    // The sink table is copied into the entry, so the caller's struct need not outlive the call.
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kRegisterChannelNotifySink)) return KRT_FALSE;
    if (sink == nullptr || sink_id == nullptr || sink->version != KRT_SINK_VERSION_1) {
      MisuseLocked("RegisterChannelNotifySink with a bad sink or id pointer");
      return KRT_FALSE;
    }
    // Ids start at 1 and are never reused, so 0 can mean no sink in delivering_sink_ and a stale
    // id never matches a newer sink.
    ChannelSink entry{next_sink_id_++, *sink, user_data};
    *sink_id = entry.id;
    channel_sinks_.push_back(entry);
    changed_.notify_all();
    return KRT_TRUE;
  }

  Bool UnregisterChannelNotifySink(int32_t sink_id) {
    std::unique_lock<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kUnregisterChannelNotifySink)) return KRT_FALSE;
    auto it = std::find_if(channel_sinks_.begin(), channel_sinks_.end(),
                           [&](const ChannelSink& s) { return s.id == sink_id; });
    if (it == channel_sinks_.end()) {
      MisuseLocked("UnregisterChannelNotifySink of unknown sink " + std::to_string(sink_id));
      return KRT_FALSE;
    }
    // Erased first so no later delivery round picks it up, then the wait covers a call into it
    // that had already started on the service thread.
    channel_sinks_.erase(it);
    changed_.notify_all();
    WaitNotDeliveringLocked(l, [&] { return delivering_sink_ == sink_id; });
    return KRT_TRUE;
  }

  // Every call is counted, including ones that change nothing because a connect is already pending
  // or done.
  Bool Connect() {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kConnect)) return KRT_FALSE;
    ++connect_calls_;
    if (channel_state_ == KRT_CHANNEL_STATE_PENDING ||
        channel_state_ == KRT_CHANNEL_STATE_CONNECTED) {
      return KRT_TRUE;
    }
    channel_state_ = KRT_CHANNEL_STATE_PENDING;
    changed_.notify_all();
    // Without the remote connection the channel stays pending; ConnectChannel posts the completion
    // when the connection comes up.
    if (connection_state_ == KRT_CHANNEL_STATE_CONNECTED) PostConnectCompletionLocked();
    return KRT_TRUE;
  }

  Bool Disconnect() {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kDisconnect)) return KRT_FALSE;
    ++disconnect_calls_;
    // Only the client's channel goes down; connection_state_, the remote link, is left as it was.
    ChannelDownLocked();
    return KRT_TRUE;
  }

  int32_t GetChannelState() {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kGetChannelState)) return KRT_CHANNEL_STATE_UNINITIALIZED;
    // Reports connection_state_, set by ConnectChannel and DisconnectChannel, not channel_state_,
    // which Connect drives.
    return connection_state_;
  }

  Bool Pump() {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kPump)) return KRT_FALSE;
    // Pump delivers nothing; notifications run on the service thread regardless, and the count
    // lets tests see how often it was called.
    ++pump_count_;
    return KRT_TRUE;
  }

  int32_t GetSessionType() {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kGetSessionType)) return KRT_SESSION_TYPE_NONE;
    return session_type_;
  }

  // ---------------------------------------------------------------- channel objects

  Bool CreateChannelObject(const char* name, const KRTRPC_ObjectNotifySink* sink, void* user_data,
                           uint32_t flags, void** object) {
    std::lock_guard<std::mutex> l(mu_);
    // Checks run in this order: injected failure, null or wrong-version pointers recorded as
    // misuse, then name length, channel state and duplicate names, which fail without a misuse
    // record.
    if (FailingLocked(SimCall::kCreateChannelObject)) return KRT_FALSE;
    if (name == nullptr || object == nullptr || sink == nullptr ||
        sink->version != KRT_SINK_VERSION_1) {
      MisuseLocked("CreateChannelObject with a bad name, sink or object pointer");
      return KRT_FALSE;
    }
    const size_t length = strnlen(name, kMaxNameLength + 1);
    if (length == 0 || length > kMaxNameLength) return KRT_FALSE;
    if (channel_state_ != KRT_CHANNEL_STATE_CONNECTED) return KRT_FALSE;
    if (FindObjectLocked(name) != nullptr) return KRT_FALSE;
    // The first object gets kObjectHandleBase + 1; numbers only grow, so a destroyed object's
    // handle is never handed out again.
    const uintptr_t handle = kObjectHandleBase + next_object_++;
    objects_[handle] = Object{handle, name, *sink, user_data, flags, KRT_OBJECT_STATE_PENDING};
    *object = reinterpret_cast<void*>(handle);
    // When the remote side already has the object, connecting is posted expecting PENDING, so a
    // state change queued or made before it wins and the connect is dropped.
    if (auto_connect_objects_ && IsPeerLocked(name)) {
      PostObjectStateLocked(handle, KRT_OBJECT_STATE_CONNECTED, KRT_OBJECT_STATE_PENDING);
    }
    changed_.notify_all();
    return KRT_TRUE;
  }

  Bool DestroyChannelObject(void* object) {
    std::unique_lock<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kDestroyChannelObject)) return KRT_FALSE;
    auto it = objects_.find(reinterpret_cast<uintptr_t>(object));
    if (it == objects_.end()) {
      MisuseLocked("DestroyChannelObject of an unknown object");
      return KRT_FALSE;
    }
    const uintptr_t handle = it->first;
    // Tracked messages get OnAbort tasks before the object disappears; state tasks still queued
    // for the handle later find it gone and do nothing.
    AbortPendingLocked(handle);
    objects_.erase(it);
    changed_.notify_all();
    // The wait covers a state or OnInvoke call into the object's sink already running on the
    // service thread, so the client may free its sink data once this returns.
    WaitNotDeliveringLocked(l, [&] { return delivering_object_ == handle; });
    return KRT_TRUE;
  }

  int32_t GetObjectState(void* object) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kGetObjectState)) return KRT_OBJECT_STATE_UNINITIALIZED;
    Object* o = ObjectLocked(object, "GetObjectState");
    return o == nullptr ? KRT_OBJECT_STATE_UNINITIALIZED : o->state;
  }

  Bool CreateContext(void* object, void** context) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kCreateContext)) return KRT_FALSE;
    // The object is checked before the result pointer, so a call with both wrong records only the
    // unknown-object misuse.
    Object* o = ObjectLocked(object, "CreateContext");
    if (o == nullptr) return KRT_FALSE;
    if (context == nullptr) {
      MisuseLocked("CreateContext with a null result pointer");
      return KRT_FALSE;
    }
    *context = NewContextLocked(o->handle, /*incoming=*/false);
    return KRT_TRUE;
  }

  Bool DestroyContext(void* context) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kDestroyContext)) return KRT_FALSE;
    Context* c = ContextLocked(context, "DestroyContext");
    if (c == nullptr) return KRT_FALSE;
    // Incoming contexts belong to the service, which erases them once OnInvoke returns.
    if (c->incoming) {
      MisuseLocked("DestroyContext of a received message's context");
      return KRT_FALSE;
    }
    contexts_.erase(reinterpret_cast<uintptr_t>(context));
    changed_.notify_all();
    return KRT_TRUE;
  }

  Bool Invoke(void* object, void* context, const KRTRPC_MessageNotifySink* sink, void* user_data) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kInvoke)) return KRT_FALSE;
    Object* o = ObjectLocked(object, "Invoke");
    Context* c = ContextLocked(context, "Invoke");
    if (o == nullptr || c == nullptr) return KRT_FALSE;
    // Only an outgoing context created for this same object may be sent through it.
    if (c->incoming || c->object != o->handle) {
      MisuseLocked("Invoke of a context that does not belong to the object");
      return KRT_FALSE;
    }
    if (sink != nullptr && sink->version != KRT_SINK_VERSION_1) {
      MisuseLocked("Invoke with a sink of an unknown version");
      return KRT_FALSE;
    }
    // Sending to an object that is not connected fails without a misuse, and the context stays
    // alive for the caller to destroy.
    if (!IsObjectConnected(o->state)) return KRT_FALSE;
    // Post messages and messages without OnDone or OnAbort are not tracked: they never appear in
    // pending_ and never get a notification.
    const bool tracked =
        !c->post && sink != nullptr && (sink->OnDone != nullptr || sink->OnAbort != nullptr);
    if (tracked) pending_.push_back(Pending{c->id, o->handle, *sink, user_data});
    ++sent_count_;
    sent_bytes_ += c->blob_bytes;
    if (keep_sent_) {
      SimSentMessage sent;
      sent.object = o->name;
      sent.id = c->id;
      sent.command = c->command;
      // The parameters are moved out only while kept; otherwise they are discarded with the
      // context below.
      sent.params = std::move(c->params);
      sent.tracked = tracked;
      sent_.push_back(std::move(sent));
    }
    // A successful Invoke consumes the context, so using it again, including DestroyContext, is
    // recorded as misuse.
    contexts_.erase(reinterpret_cast<uintptr_t>(context));
    // Waiters are woken once the count reaches the smallest awaited target: targets {3, 5} and a
    // count of 3 wake both, and the waiter for 5 sleeps again.
    if (!sent_targets_.empty() && sent_count_ >= *sent_targets_.begin()) {
      sent_changed_.notify_all();
    }
    if (keep_sent_) changed_.notify_all();
    return KRT_TRUE;
  }

  Bool IsSideChannelAvailable(int32_t type) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kIsSideChannelAvailable)) return KRT_FALSE;
    return side_channels_available_.count(type) != 0 ? KRT_TRUE : KRT_FALSE;
  }

  Bool RequestSideChannel(void* object, int32_t type, const char* token_name) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kRequestSideChannel)) return KRT_FALSE;
    Object* o = ObjectLocked(object, "RequestSideChannel");
    if (o == nullptr) return KRT_FALSE;
    if (token_name == nullptr) {
      MisuseLocked("RequestSideChannel without a token name");
      return KRT_FALSE;
    }
    // Every request is recorded before the checks, so tests also see the ones refused below.
    side_channel_requests_.push_back(SimSideChannelRequest{o->name, type, token_name});
    changed_.notify_all();
    // Only a plainly connected object may ask; one already holding or awaiting a side channel is
    // refused.
    if (o->state != KRT_OBJECT_STATE_CONNECTED) return KRT_FALSE;
    if (side_channels_available_.count(type) == 0) return KRT_FALSE;
    // The display protocol's own transport exists only in sessions of that protocol.
    if (type == KRT_SIDE_CHANNEL_OVERLAY && session_type_ != KRT_SESSION_TYPE_SURGE) {
      return KRT_FALSE;
    }
    // Both steps expect the state before them, so if the object moves elsewhere before delivery,
    // the remaining step and its callback are skipped.
    PostObjectStateLocked(o->handle, KRT_OBJECT_STATE_SIDE_CHANNEL_PENDING,
                          KRT_OBJECT_STATE_CONNECTED);
    if (auto_side_channel_) {
      PostObjectStateLocked(o->handle, KRT_OBJECT_STATE_SIDE_CHANNEL_CONNECTED,
                            KRT_OBJECT_STATE_SIDE_CHANNEL_PENDING);
    }
    return KRT_TRUE;
  }

  Bool GetObjectOptions(void* object, uint32_t* options) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kGetObjectOptions)) return KRT_FALSE;
    Object* o = ObjectLocked(object, "GetObjectOptions");
    if (o == nullptr) return KRT_FALSE;
    if (options == nullptr) {
      MisuseLocked("GetObjectOptions with a null result pointer");
      return KRT_FALSE;
    }
    // Options are kept by name, set through SetObjectOptions, so they outlast an object destroyed
    // and created again; an unknown name gives 0.
    auto it = object_options_.find(o->name);
    *options = it == object_options_.end() ? 0 : it->second;
    return KRT_TRUE;
  }

  // ---------------------------------------------------------------- contexts

  uint32_t GetContextId(void* context) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kGetContextId)) return 0;
    Context* c = ContextLocked(context, "GetContextId");
    // Context ids start at 1, so 0 never names a real message.
    return c == nullptr ? 0 : c->id;
  }

  Bool GetCommand(void* context, char* buffer, uint32_t size) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kGetCommand)) return KRT_FALSE;
    Context* c = ContextLocked(context, "GetCommand");
    if (c == nullptr) return KRT_FALSE;
    if (buffer == nullptr || size == 0) return KRT_FALSE;
    // The buffer must hold the command and its terminating zero: "Print" needs 6 bytes, and with 5
    // the buffer gets an empty string and false.
    if (c->command.size() + 1 > size) {
      buffer[0] = '\0';
      return KRT_FALSE;
    }
    std::memcpy(buffer, c->command.c_str(), c->command.size() + 1);
    return KRT_TRUE;
  }

  Bool SetCommand(void* context, const char* name) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kSetCommand)) return KRT_FALSE;
    Context* c = ContextLocked(context, "SetCommand");
    if (c == nullptr || name == nullptr) return KRT_FALSE;
    // An empty command is accepted here, unlike an empty object name.
    const size_t length = strnlen(name, kMaxNameLength + 1);
    if (length > kMaxNameLength) return KRT_FALSE;
    c->command.assign(name, length);
    return KRT_TRUE;
  }

  int32_t GetParamCount(void* context) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kGetParamCount)) return -1;
    Context* c = ContextLocked(context, "GetParamCount");
    // -1 marks failure; a valid context with no parameters gives 0.
    return c == nullptr ? -1 : static_cast<int32_t>(c->params.size());
  }

  Bool AddParam(void* context, const KRT_VARIANT* value) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kAddParam)) return KRT_FALSE;
    Context* c = ContextLocked(context, "AddParam");
    if (c == nullptr || value == nullptr) return KRT_FALSE;
    SimParam param;
    param.type = value->type;
    // Only empty, 32-bit integer and blob values are taken; any other type is refused without a
    // misuse.
    switch (value->type) {
      case KRT_VT_EMPTY:
        break;
      case KRT_VT_I4:
        param.int_value = value->value.intValue;
        break;
      case KRT_VT_BLOB: {
        const KRT_VARIANT_BLOB& blob = value->value.blob;
        if (blob.size > kMaxBlobSize || (blob.size > 0 && blob.data == nullptr)) {
          return KRT_FALSE;
        }
        // The size counts toward sent_bytes_ whichever branch follows, including when no bytes are
        // kept.
        c->blob_bytes += blob.size;
        auto owned = owned_blobs_.find(blob.data);
        if (owned != owned_blobs_.end() && !owned->second.moved) {
          // The message takes the variant's copy over: the bytes stay where the variant
          // points, and the variant's record stays until it is cleared.
          param.bytes = std::move(owned->second.bytes);
          owned->second.moved = true;
        } else if (!blobs_by_reference_) {
          const uint8_t* data = static_cast<const uint8_t*>(blob.data);
          param.bytes.assign(data, data + blob.size);
        }
        break;
      }
      default:
        return KRT_FALSE;
    }
    c->params.push_back(std::move(param));
    return KRT_TRUE;
  }

  Bool GetParam(void* context, int32_t index, KRT_VARIANT* value) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kGetParam)) return KRT_FALSE;
    Context* c = ContextLocked(context, "GetParam");
    if (c == nullptr || value == nullptr) return KRT_FALSE;
    if (index < 0 || static_cast<size_t>(index) >= c->params.size()) return KRT_FALSE;
    SimParam& param = c->params[index];
    // A blob copy the variant held from VariantSetBlob is released before the variant is
    // overwritten.
    ReleaseOwnedLocked(value);
    std::memset(value, 0, sizeof(*value));
    value->type = param.type;
    if (param.type == KRT_VT_I4) {
      value->value.intValue = param.int_value;
    } else if (param.type == KRT_VT_BLOB) {
      // The blob stays the message's; the variant refers to it.
      const std::vector<uint8_t>& bytes =
          c->shared_blob != nullptr && index == 0 ? *c->shared_blob : param.bytes;
      value->value.blob.size = static_cast<uint32_t>(bytes.size());
      // An empty blob is returned as size 0 with a null data pointer.
      value->value.blob.data = bytes.empty() ? nullptr : const_cast<uint8_t*>(bytes.data());
    }
    return KRT_TRUE;
  }

  Bool SetOption(void* context, int32_t option, const KRT_VARIANT* value) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kSetOption)) return KRT_FALSE;
    Context* c = ContextLocked(context, "SetOption");
    if (c == nullptr || value == nullptr) return KRT_FALSE;
    // Only the post option with an integer value is understood; any non-zero integer marks the
    // message as post.
    if (option != KRT_CONTEXT_OPTION_POST || value->type != KRT_VT_I4) return KRT_FALSE;
    c->post = value->value.intValue != 0;
    return KRT_TRUE;
  }

  // ---------------------------------------------------------------- variants

  Bool VariantInit(KRT_VARIANT* value) {
    std::lock_guard<std::mutex> l(mu_);
    // Zeroes the variant without looking at owned_blobs_; releasing a blob copy is VariantClear's
    // job.
    if (FailingLocked(SimCall::kVariantInit) || value == nullptr) return KRT_FALSE;
    std::memset(value, 0, sizeof(*value));
    return KRT_TRUE;
  }

  Bool VariantClear(KRT_VARIANT* value) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kVariantClear) || value == nullptr) return KRT_FALSE;
    // Releases the record only when the variant's data pointer is a key in owned_blobs_;
    // by-reference blobs and pointers into messages leave nothing to release.
    ReleaseOwnedLocked(value);
    std::memset(value, 0, sizeof(*value));
    return KRT_TRUE;
  }

  Bool VariantSetInt(KRT_VARIANT* value, int32_t number) {
    std::lock_guard<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kVariantSetInt) || value == nullptr) return KRT_FALSE;
    // A blob copy held by the variant is released before it becomes an integer.
    ReleaseOwnedLocked(value);
    std::memset(value, 0, sizeof(*value));
    value->type = KRT_VT_I4;
    value->value.intValue = number;
    return KRT_TRUE;
  }

  Bool VariantSetBlob(KRT_VARIANT* value, uint32_t size, const void* data) {
    std::unique_lock<std::mutex> l(mu_);
    if (FailingLocked(SimCall::kVariantSetBlob) || value == nullptr) return KRT_FALSE;
    // Checked before the lock is dropped, so a refused size never leads to a copy.
    if (size > kMaxBlobSize || (size > 0 && data == nullptr)) return KRT_FALSE;
    OwnedBlob copy;
    if (!blobs_by_reference_) {
      // The host's one copy of the message, made without holding up the service thread.
      l.unlock();
      // Reserving at least one byte gives even an empty blob a distinct non-null buffer to use as
      // its key; only by-reference mode leaves capacity 0.
      copy.bytes.reserve(size == 0 ? 1 : size);
      const auto* bytes = static_cast<const uint8_t*>(data);
      if (size > 0) copy.bytes.assign(bytes, bytes + size);
      l.lock();
    }
    // Done after the lock is taken back, so the old value's copy is released only once the new one
    // exists.
    ReleaseOwnedLocked(value);
    std::memset(value, 0, sizeof(*value));
    value->type = KRT_VT_BLOB;
    value->value.blob.size = size;
    // Capacity 0 happens only by reference: the variant then points at the caller's bytes and no
    // record is kept.
    if (copy.bytes.capacity() == 0) {
      value->value.blob.data = const_cast<void*>(data);
      return KRT_TRUE;
    }
    // The key is the buffer address; moving the vector into the map keeps the buffer, so the
    // variant's pointer and the key stay equal.
    void* key = copy.bytes.data();
    value->value.blob.data = key;
    owned_blobs_.emplace(key, std::move(copy));
    return KRT_TRUE;
  }

  // ---------------------------------------------------------------- remote side

  void ConnectChannel() {
    std::lock_guard<std::mutex> l(mu_);
    if (connection_state_ == KRT_CHANNEL_STATE_CONNECTED) return;
    connection_state_ = KRT_CHANNEL_STATE_CONNECTED;
    PostChannelSinksLocked(Event::kConnection, KRT_CHANNEL_STATE_CONNECTED);
    // A Connect waiting for the remote side completes now, queued after the connection
    // notification.
    if (channel_state_ == KRT_CHANNEL_STATE_PENDING) PostConnectCompletionLocked();
    changed_.notify_all();
  }

  void DisconnectChannel() {
    std::lock_guard<std::mutex> l(mu_);
    if (connection_state_ == KRT_CHANNEL_STATE_DISCONNECTED) return;
    // Objects and the client channel go down first, so sinks hear those before the connection
    // notification posted below.
    ChannelDownLocked();
    connection_state_ = KRT_CHANNEL_STATE_DISCONNECTED;
    PostChannelSinksLocked(Event::kConnection, KRT_CHANNEL_STATE_DISCONNECTED);
    changed_.notify_all();
  }

  // Sends the given states without changing any simulated state, for tests of notifications the
  // service would not produce itself.
  void SendRaw(bool connection, int32_t current, int32_t new_state) {
    std::lock_guard<std::mutex> l(mu_);
    PostChannelSinksLocked(connection ? Event::kConnection : Event::kChannel, new_state, "",
                           current);
  }

  void SendPeerObjectNotification(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    // Announces a name without adding it to peers_, so no object connects because of it.
    PostChannelSinksLocked(Event::kPeerObject, 0, name);
  }

  void CreatePeerObject(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    if (IsPeerLocked(name)) return;
    peers_.push_back(name);
    // Before the client's channel is connected nothing is announced; PostConnectCompletionLocked
    // announces every known peer when Connect completes.
    if (channel_state_ == KRT_CHANNEL_STATE_CONNECTED) {
      PostChannelSinksLocked(Event::kPeerObject, 0, name);
    }
    Object* o = FindObjectLocked(name);
    // A client object created earlier and still pending connects now, expecting PENDING at
    // delivery.
    if (o != nullptr && auto_connect_objects_ && o->state == KRT_OBJECT_STATE_PENDING) {
      PostObjectStateLocked(o->handle, KRT_OBJECT_STATE_CONNECTED, KRT_OBJECT_STATE_PENDING);
    }
    changed_.notify_all();
  }

  void DestroyPeerObject(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = std::find(peers_.begin(), peers_.end(), name);
    if (it == peers_.end()) return;
    peers_.erase(it);
    if (Object* o = FindObjectLocked(name)) {
      // The object disconnects from any state, which also aborts its tracked messages; the client
      // object itself stays until destroyed.
      PostObjectStateLocked(o->handle, KRT_OBJECT_STATE_DISCONNECTED);
    }
    changed_.notify_all();
  }

  bool SetObjectState(const std::string& name, int32_t state) {
    std::lock_guard<std::mutex> l(mu_);
    Object* o = FindObjectLocked(name);
    if (o == nullptr) return false;
    // Any state, from any state; DISCONNECTED also aborts the object's tracked messages at
    // delivery.
    PostObjectStateLocked(o->handle, state);
    return true;
  }

  bool DeliverMessage(const std::string& name, const std::string& command,
                      std::vector<SimParam> params,
                      std::shared_ptr<const std::vector<uint8_t>> shared_blob = nullptr) {
    std::lock_guard<std::mutex> l(mu_);
    Object* o = FindObjectLocked(name);
    // Only a connected object receives messages; the call fails at once without posting anything.
    if (o == nullptr || !IsObjectConnected(o->state)) return false;
    void* context = NewContextLocked(o->handle, /*incoming=*/true);
    // NewContextLocked has just inserted this entry; a reference into the std::map stays valid
    // across later insertions.
    Context& c = contexts_[reinterpret_cast<uintptr_t>(context)];
    c.command = command;
    c.params = std::move(params);
    c.shared_blob = std::move(shared_blob);
    const uintptr_t handle = o->handle;
    PostLocked([this, handle, context] {
      std::unique_lock<std::mutex> lock(mu_);
      auto it = objects_.find(handle);
      // The object is looked up again at delivery, so one destroyed meanwhile, or a sink without
      // OnInvoke, gets no call, yet the context is still erased.
      if (it != objects_.end() && it->second.sink.OnInvoke != nullptr) {
        const KRTRPC_ObjectNotifySink sink = it->second.sink;
        void* user_data = it->second.user_data;
        delivering_object_ = handle;
        // The lock is dropped for the call so the sink can read the message through GetCommand and
        // GetParam, which take mu_.
        lock.unlock();
        sink.OnInvoke(user_data, context, nullptr);
        lock.lock();
        delivering_object_ = 0;
      }
      contexts_.erase(reinterpret_cast<uintptr_t>(context));
      changed_.notify_all();
    });
    return true;
  }

  bool WaitQueueAtMost(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    // Run signals queue_space_ only when the queue reaches the largest registered target, so each
    // waiter registers its own count; an already small enough queue returns at once.
    auto target = queue_targets_.insert(count);
    const bool reached = queue_space_.wait_for(l, timeout, [&] { return queue_.size() <= count; });
    queue_targets_.erase(target);
    return reached;
  }

  bool WaitForSent(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    // The target lets Invoke wake this waiter only once the count may satisfy it.
    auto target = sent_targets_.insert(count);
    const bool reached = sent_changed_.wait_for(l, timeout, [&] { return sent_count_ >= count; });
    sent_targets_.erase(target);
    return reached;
  }

  bool FinishMessage(uint32_t id, bool done, Bool discarded_by_peer, uint32_t reason) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.id == id; });
    if (it == pending_.end()) return false;
    const Pending pending = *it;
    // Removed before the notification is posted, so a message finished or aborted once cannot be
    // finished again and the id then gives false.
    pending_.erase(it);
    PostMessageNotificationLocked(pending, done, discarded_by_peer, reason);
    changed_.notify_all();
    return true;
  }

  // ---------------------------------------------------------------- waiting

  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    // Idle needs both an empty queue and no task running; Run sets running_task_ before releasing
    // the lock, so a popped task is never missed, and tasks it posts keep the queue non-empty.
    return changed_.wait_for(l, timeout, [&] { return queue_.empty() && !running_task_; });
  }

  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // pred runs without mu_ held, so it may call accessors that lock it; it runs at least once
      // even with a zero timeout, and rechecks every 20 ms or on each change signal.
      if (pred()) return true;
      std::unique_lock<std::mutex> l(mu_);
      if (std::chrono::steady_clock::now() >= deadline) return false;
      changed_.wait_for(l, std::chrono::milliseconds(20));
    }
  }

  // Public to the outer class's observers and knobs; every field is guarded by mu_.
  struct Object {
    uintptr_t handle = 0;
    std::string name;
    KRTRPC_ObjectNotifySink sink{};
    void* user_data = nullptr;
    uint32_t flags = 0;
    // CreateChannelObject starts every object at PENDING.
    int32_t state = KRT_OBJECT_STATE_UNINITIALIZED;
  };
  struct Context {
    // Ids for outgoing and incoming messages come from one counter, so no two contexts share an
    // id.
    uint32_t id = 0;
    uintptr_t object = 0;
    bool incoming = false;  // a received message's context, owned by the service
    std::string command;
    std::vector<SimParam> params;
    // Set through SetOption; a post message is never tracked for OnDone or OnAbort.
    bool post = false;
    uint64_t blob_bytes = 0;  // blob bytes added to an outgoing message
    // A received message's blob shared with the remote side (its first parameter).
    std::shared_ptr<const std::vector<uint8_t>> shared_blob;
  };
  // A blob set into a variant: the service's copy, until a message takes it over.
  struct OwnedBlob {
    std::vector<uint8_t> bytes;
    bool moved = false;  // taken over by a message; the variant still points at it
  };
  struct Pending {
    uint32_t id;
    uintptr_t object;
    // A copy of the message sink taken at Invoke, so the caller's sink struct need not outlive the
    // call.
    KRTRPC_MessageNotifySink sink;
    void* user_data;
  };
  struct ChannelSink {
    int32_t id;
    KRTService_ChannelNotifySink sink;
    void* user_data;
  };

  // A linear search by name; CreateChannelObject refuses duplicates, so at most one object
  // matches.
  Object* FindObjectLocked(const std::string& name) {
    for (auto& [handle, object] : objects_) {
      if (object.name == name) return &object;
    }
    return nullptr;
  }

  void MisuseLocked(std::string what) {
    // RpcTest's TearDown expects this list to be empty, so any recorded misuse fails the test.
    misuses_.push_back(std::move(what));
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  // Signalled on every change of the fields below and at the end of every notification
  // (sent messages only while they are kept).
  mutable std::condition_variable changed_;
  // Signalled when the count of sent messages reaches the smallest awaited count.
  std::condition_variable sent_changed_;
  // A multiset, so two waiters for the same count each keep their own entry.
  std::multiset<size_t> sent_targets_;

  // Failure injection and the interfaces offered.
  std::array<bool, static_cast<size_t>(SimCall::kCount)> failing_{};
  std::set<int> removed_;
  std::map<int, int> answer_only_;
  // Pairs of interface kind and slot index, in pointer-sized units, zeroed after a table is
  // filled.
  std::set<std::pair<int, int>> omitted_slots_;
  std::vector<int> queried_ids_;
  std::set<int32_t> side_channels_available_;

  // The channel and the remote side.
  int32_t connection_state_ = KRT_CHANNEL_STATE_DISCONNECTED;
  int32_t channel_state_ = KRT_CHANNEL_STATE_DISCONNECTED;
  int32_t session_type_ = KRT_SESSION_TYPE_CLASSIC;
  // When false, a pending Connect ends DISCONNECTED instead of CONNECTED.
  bool accept_connect_ = true;
  bool auto_connect_objects_ = true;
  bool auto_side_channel_ = true;
  // Kept in creation order, which is the order peers are announced when Connect completes.
  std::vector<std::string> peers_;
  std::map<std::string, uint32_t> object_options_;
  int connect_calls_ = 0;
  int disconnect_calls_ = 0;
  int pump_count_ = 0;

  // The client's registrations, objects, contexts and messages.
  std::vector<ChannelSink> channel_sinks_;
  int32_t next_sink_id_ = 1;
  std::map<uintptr_t, Object> objects_;
  uintptr_t next_object_ = 1;
  std::map<uintptr_t, Context> contexts_;
  // Handles and ids use separate counters: the handle identifies the context, the id the message.
  uintptr_t next_context_handle_ = 1;
  uint32_t next_context_id_ = 1;
  std::vector<Pending> pending_;
  std::vector<SimSentMessage> sent_;  // while keep_sent_
  size_t sent_count_ = 0;
  uint64_t sent_bytes_ = 0;
  bool keep_sent_ = true;
  bool blobs_by_reference_ = false;
  std::vector<SimSideChannelRequest> side_channel_requests_;
  // Keyed by the buffer address the variant points at; AddParam and VariantClear find a copy by
  // that pointer.
  std::map<const void*, OwnedBlob> owned_blobs_;
  std::vector<std::string> misuses_;

 private:
  enum class Event { kConnection, kChannel, kPeerObject };

  static bool IsObjectConnected(int32_t state) {
    // An object waiting for a side channel counts as not connected, so it can neither send nor
    // receive messages until the side channel connects.
    return state == KRT_OBJECT_STATE_CONNECTED || state == KRT_OBJECT_STATE_SIDE_CHANNEL_CONNECTED;
  }

  bool FailingLocked(SimCall call) const { return failing_[static_cast<size_t>(call)]; }

  bool IsPeerLocked(const std::string& name) const {
    return std::find(peers_.begin(), peers_.end(), name) != peers_.end();
  }

  Object* ObjectLocked(void* object, const char* operation) {
    auto it = objects_.find(reinterpret_cast<uintptr_t>(object));
    if (it == objects_.end()) {
      // The operation name makes the record specific, e.g. "Invoke of an unknown object".
      MisuseLocked(std::string(operation) + " of an unknown object");
      return nullptr;
    }
    return &it->second;
  }

  Context* ContextLocked(void* context, const char* operation) {
    auto it = contexts_.find(reinterpret_cast<uintptr_t>(context));
    if (it == contexts_.end()) {
      MisuseLocked(std::string(operation) + " of an unknown context");
      return nullptr;
    }
    return &it->second;
  }

  void* NewContextLocked(uintptr_t object, bool incoming) {
    // The first context gets kContextHandleBase + 1; handle numbers only grow, so a stale context
    // handle never finds a newer context.
    const uintptr_t handle = kContextHandleBase + next_context_handle_++;
    Context& c = contexts_[handle];
    c.id = next_context_id_++;
    c.object = object;
    c.incoming = incoming;
    changed_.notify_all();
    return reinterpret_cast<void*>(handle);
  }

  void ReleaseOwnedLocked(KRT_VARIANT* value) {
    if (value->type != KRT_VT_BLOB) return;
    auto it = owned_blobs_.find(value->value.blob.data);
    // A record whose bytes a message took over holds an empty vector by now, so erasing it frees
    // nothing the message still uses.
    if (it != owned_blobs_.end()) owned_blobs_.erase(it);
  }

  template <class Pred>
  void WaitNotDeliveringLocked(std::unique_lock<std::mutex>& l, Pred delivering) {
    // On the service thread the running notification is the caller itself, so waiting would only
    // time out.
    if (std::this_thread::get_id() == thread_id_) return;
    if (!changed_.wait_for(l, kInFlightWait, [&] { return !delivering(); })) {
      // After kInFlightWait the removal goes ahead anyway, and the stuck call is recorded as
      // misuse.
      MisuseLocked("a notification into a removed sink did not return");
    }
  }

  // The channel goes down: every client object disconnects, the channel reports 0.
  void ChannelDownLocked() {
    for (auto& [handle, object] : objects_) {
      // Every client object is told DISCONNECTED, including ones already disconnected, and each
      // one's tracked messages are aborted at delivery.
      PostObjectStateLocked(handle, KRT_OBJECT_STATE_DISCONNECTED);
    }
    // The channel notification goes out only on an actual change, so a second Disconnect sends
    // none.
    if (channel_state_ != KRT_CHANNEL_STATE_DISCONNECTED) {
      channel_state_ = KRT_CHANNEL_STATE_DISCONNECTED;
      PostChannelSinksLocked(Event::kChannel, KRT_CHANNEL_STATE_DISCONNECTED);
    }
    changed_.notify_all();
  }

  void PostLocked(std::function<void()> task) {
    // After Stop every post is dropped silently.
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // notify_one is enough because only the service thread waits on queue_changed_.
    queue_changed_.notify_one();
  }

  // A pending Connect() completes once the connection is up: accepted or rejected.
  void PostConnectCompletionLocked() {
    PostLocked([this] {
      std::lock_guard<std::mutex> l(mu_);
      // The conditions are checked again at delivery, so a Disconnect or DisconnectChannel queued
      // or made in between cancels the completion.
      if (channel_state_ != KRT_CHANNEL_STATE_PENDING ||
          connection_state_ != KRT_CHANNEL_STATE_CONNECTED) {
        return;
      }
      if (accept_connect_) {
        channel_state_ = KRT_CHANNEL_STATE_CONNECTED;
        PostChannelSinksLocked(Event::kChannel, KRT_CHANNEL_STATE_CONNECTED);
        // Peers known before the channel connected are announced now, one notification each, after
        // the channel notification.
        for (const std::string& peer : peers_) {
          PostChannelSinksLocked(Event::kPeerObject, 0, peer);
        }
      } else {
        channel_state_ = KRT_CHANNEL_STATE_DISCONNECTED;
        PostChannelSinksLocked(Event::kChannel, KRT_CHANNEL_STATE_DISCONNECTED);
      }
      changed_.notify_all();
    });
  }

  // One notification to every channel sink registered when it is delivered. The current
  // state is read at delivery unless given.
  void PostChannelSinksLocked(Event event, int32_t new_state, std::string name = "",
                              std::optional<int32_t> current = std::nullopt) {
    PostLocked([this, event, new_state, name, current] {
      std::unique_lock<std::mutex> l(mu_);
      std::vector<int32_t> ids;
      // The ids are taken when the task runs, not when it was posted, so sinks registered after
      // posting but before delivery are called too.
      for (const ChannelSink& s : channel_sinks_) ids.push_back(s.id);
      for (int32_t id : ids) {
        auto it = std::find_if(channel_sinks_.begin(), channel_sinks_.end(),
                               [&](const ChannelSink& s) { return s.id == id; });
        // Each sink is looked up again before its call, so one unregistered by an earlier callback
        // in the same round is skipped.
        if (it == channel_sinks_.end()) continue;
        const ChannelSink sink = *it;
        // A given current state wins, as from SendRaw; otherwise a channel event reads
        // channel_state_, and connection and peer events read connection_state_.
        const int32_t now = current.has_value()        ? *current
                            : event == Event::kChannel ? channel_state_
                                                       : connection_state_;
        // Set before the lock is dropped, so UnregisterChannelNotifySink can wait for this call to
        // return.
        delivering_sink_ = id;
        l.unlock();
        switch (event) {
          case Event::kConnection:
            if (sink.sink.OnConnectionStateChanged != nullptr) {
              sink.sink.OnConnectionStateChanged(sink.user_data, now, new_state, nullptr);
            }
            break;
          case Event::kChannel:
            if (sink.sink.OnChannelStateChanged != nullptr) {
              sink.sink.OnChannelStateChanged(sink.user_data, now, new_state, nullptr);
            }
            break;
          case Event::kPeerObject:
            if (sink.sink.OnPeerChannelObjectCreated != nullptr) {
              sink.sink.OnPeerChannelObjectCreated(sink.user_data, name.c_str(), nullptr);
            }
            break;
        }
        l.lock();
        delivering_sink_ = 0;
        changed_.notify_all();
      }
    });
  }

  // The object moves to state (only from expected, when given) on the service thread just
  // before its sink hears of it.
  void PostObjectStateLocked(uintptr_t handle, int32_t state,
                             std::optional<int32_t> expected = std::nullopt) {
    PostLocked([this, handle, state, expected] {
      std::unique_lock<std::mutex> l(mu_);
      auto it = objects_.find(handle);
      if (it == objects_.end()) return;
      // If an earlier task has already moved the object elsewhere, this change and its callback
      // are dropped entirely.
      if (expected.has_value() && it->second.state != *expected) return;
      it->second.state = state;
      // The abort tasks are queued behind this one, so the sink hears of the disconnection before
      // any OnAbort.
      if (state == KRT_OBJECT_STATE_DISCONNECTED) AbortPendingLocked(handle);
      const KRTRPC_ObjectNotifySink sink = it->second.sink;
      void* user_data = it->second.user_data;
      changed_.notify_all();
      // Without a state callback the state still changes, and waiters were already woken above.
      if (sink.OnObjectStateChanged == nullptr) return;
      delivering_object_ = handle;
      l.unlock();
      sink.OnObjectStateChanged(user_data, nullptr);
      l.lock();
      delivering_object_ = 0;
      changed_.notify_all();
    });
  }

  // Tracked messages of an object that disconnects or goes away are aborted.
  void AbortPendingLocked(uintptr_t object) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->object == object) {
        // Aborts caused by the service carry discarded_by_peer false and kAbortReasonObjectGone.
        PostMessageNotificationLocked(*it, /*done=*/false, KRT_FALSE, kAbortReasonObjectGone);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void PostMessageNotificationLocked(const Pending& pending, bool done, Bool discarded_by_peer,
                                     uint32_t reason) {
    // The task does not take mu_ or set delivering_object_, so DestroyChannelObject does not wait
    // for these callbacks; the pending entry is captured by value.
    PostLocked([pending, done, discarded_by_peer, reason] {
      if (done) {
        if (pending.sink.OnDone != nullptr) {
          pending.sink.OnDone(pending.user_data, pending.id, nullptr);
        }
      } else if (pending.sink.OnAbort != nullptr) {
        pending.sink.OnAbort(pending.user_data, pending.id, discarded_by_peer, reason);
      }
    });
  }

  void FillTable(KrtInterfaceKind kind, void* table);

  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      queue_changed_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      // Tasks still queued are not run; Stop has cleared them anyway.
      if (stopping_) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      // Signalled only once the queue is no longer than the largest awaited size; waiters for
      // smaller sizes recheck and sleep again.
      if (!queue_targets_.empty() && queue_.size() <= *queue_targets_.rbegin()) {
        queue_space_.notify_all();
      }
      running_task_ = true;
      l.unlock();
      task();
      // Destroying the task, and everything it captured, happens before mu_ is taken again.
      task = nullptr;
      l.lock();
      running_task_ = false;
      changed_.notify_all();
    }
  }

  std::deque<std::function<void()>> queue_;  // notifications not yet delivered
  std::condition_variable queue_changed_;    // the service thread waits on this alone
  // Signalled when the queue has shrunk to the largest size a WaitQueueAtMost awaits.
  std::condition_variable queue_space_;
  std::multiset<size_t> queue_targets_;
  bool running_task_ = false;
  bool stopping_ = false;
  int32_t delivering_sink_ = 0;      // channel sink being called, 0 when none
  uintptr_t delivering_object_ = 0;  // object whose sink is being called, 0 when none
  std::thread thread_;               // the service thread; joined by Stop()
  std::thread::id thread_id_;
};

namespace {

std::mutex g_current_mu;
// The most recently constructed service still alive; every forwarded table call goes to it.
std::shared_ptr<SimChannelService::Impl> g_current;  // guarded by g_current_mu

std::shared_ptr<SimChannelService::Impl> Current() {
  std::lock_guard<std::mutex> l(g_current_mu);
  // A shared_ptr copy keeps the Impl alive for the whole forwarded call, even if its
  // SimChannelService is destroyed meanwhile.
  return g_current;
}

// The plain functions placed in the tables; each forwards to the installed service.
template <class R, class F>
R Forward(R on_missing, F&& call) {
  std::shared_ptr<SimChannelService::Impl> s = Current();
  // With no service installed the table functions give their failure value, e.g. -1 from
  // GetParamCount.
  return s ? call(*s) : on_missing;
}

Bool SimQueryInterface(const GUID* id, void* table) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.QueryInterface(id, table); });
}
Bool SimRegisterChannelNotifySink(const KRTService_ChannelNotifySink* sink, void* user_data,
                                  int32_t* sink_id) {
  return Forward(KRT_FALSE,
                 [&](auto& s) { return s.RegisterChannelNotifySink(sink, user_data, sink_id); });
}
Bool SimUnregisterChannelNotifySink(int32_t sink_id) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.UnregisterChannelNotifySink(sink_id); });
}
Bool SimConnect() {
  return Forward(KRT_FALSE, [&](auto& s) { return s.Connect(); });
}
Bool SimDisconnect() {
  return Forward(KRT_FALSE, [&](auto& s) { return s.Disconnect(); });
}
int32_t SimGetChannelState() {
  return Forward(KRT_CHANNEL_STATE_UNINITIALIZED, [&](auto& s) { return s.GetChannelState(); });
}
Bool SimPump() {
  return Forward(KRT_FALSE, [&](auto& s) { return s.Pump(); });
}
int32_t SimGetSessionType() {
  return Forward(static_cast<int32_t>(KRT_SESSION_TYPE_NONE),
                 [&](auto& s) { return s.GetSessionType(); });
}
Bool SimCreateChannelObject(const char* name, const KRTRPC_ObjectNotifySink* sink, void* user_data,
                            uint32_t flags, void** object) {
  return Forward(KRT_FALSE, [&](auto& s) {
    return s.CreateChannelObject(name, sink, user_data, flags, object);
  });
}
Bool SimDestroyChannelObject(void* object) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.DestroyChannelObject(object); });
}
int32_t SimGetObjectState(void* object) {
  return Forward(KRT_OBJECT_STATE_UNINITIALIZED, [&](auto& s) { return s.GetObjectState(object); });
}
Bool SimCreateContext(void* object, void** context) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.CreateContext(object, context); });
}
Bool SimDestroyContext(void* context) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.DestroyContext(context); });
}
Bool SimInvoke(void* object, void* context, const KRTRPC_MessageNotifySink* sink, void* user_data) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.Invoke(object, context, sink, user_data); });
}
Bool SimIsSideChannelAvailable(int32_t type) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.IsSideChannelAvailable(type); });
}
Bool SimRequestSideChannel(void* object, int32_t type, const char* token_name) {
  return Forward(KRT_FALSE,
                 [&](auto& s) { return s.RequestSideChannel(object, type, token_name); });
}
Bool SimGetObjectOptions(void* object, uint32_t* options) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.GetObjectOptions(object, options); });
}
uint32_t SimGetContextId(void* context) {
  return Forward(uint32_t{0}, [&](auto& s) { return s.GetContextId(context); });
}
Bool SimGetCommand(void* context, char* buffer, uint32_t size) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.GetCommand(context, buffer, size); });
}
Bool SimSetCommand(void* context, const char* name) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.SetCommand(context, name); });
}
int32_t SimGetParamCount(void* context) {
  return Forward(int32_t{-1}, [&](auto& s) { return s.GetParamCount(context); });
}
Bool SimAddParam(void* context, const KRT_VARIANT* value) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.AddParam(context, value); });
}
Bool SimGetParam(void* context, int32_t index, KRT_VARIANT* value) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.GetParam(context, index, value); });
}
Bool SimSetOption(void* context, int32_t option, const KRT_VARIANT* value) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.SetOption(context, option, value); });
}
Bool SimVariantInit(KRT_VARIANT* value) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.VariantInit(value); });
}
Bool SimVariantClear(KRT_VARIANT* value) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.VariantClear(value); });
}
Bool SimVariantSetInt(KRT_VARIANT* value, int32_t number) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.VariantSetInt(value, number); });
}
Bool SimVariantSetBlob(KRT_VARIANT* value, uint32_t size, const void* data) {
  return Forward(KRT_FALSE, [&](auto& s) { return s.VariantSetBlob(value, size, data); });
}

// Placed in the slots of the tables this system only asks for.
void SimOpaqueSlot() {}

}  // namespace

// Only sets function pointers; QueryInterface has already zeroed the table and applies omitted
// slots after this.
void SimChannelService::Impl::FillTable(KrtInterfaceKind kind, void* table) {
  switch (kind) {
    case KrtInterfaceKind::kChannel: {
      auto* t = static_cast<KRTService_ChannelInterface*>(table);
      t->RegisterChannelNotifySink = SimRegisterChannelNotifySink;
      t->UnregisterChannelNotifySink = SimUnregisterChannelNotifySink;
      t->Connect = SimConnect;
      t->Disconnect = SimDisconnect;
      t->GetChannelState = SimGetChannelState;
      t->Pump = SimPump;
      t->GetSessionType = SimGetSessionType;
      break;
    }
    case KrtInterfaceKind::kChannelObject: {
      auto* t = static_cast<KRTRPC_ChannelObjectInterface*>(table);
      t->CreateChannelObject = SimCreateChannelObject;
      t->DestroyChannelObject = SimDestroyChannelObject;
      t->GetObjectState = SimGetObjectState;
      t->CreateContext = SimCreateContext;
      t->DestroyContext = SimDestroyContext;
      t->Invoke = SimInvoke;
      t->IsSideChannelAvailable = SimIsSideChannelAvailable;
      t->RequestSideChannel = SimRequestSideChannel;
      t->GetObjectOptions = SimGetObjectOptions;
      break;
    }
    case KrtInterfaceKind::kChannelContext: {
      auto* t = static_cast<KRTRPC_ChannelContextInterface*>(table);
      t->GetContextId = SimGetContextId;
      t->GetCommand = SimGetCommand;
      t->SetCommand = SimSetCommand;
      t->GetParamCount = SimGetParamCount;
      t->AddParam = SimAddParam;
      t->GetParam = SimGetParam;
      t->SetOption = SimSetOption;
      break;
    }
    case KrtInterfaceKind::kVariant: {
      auto* t = static_cast<KRTRPC_VariantInterface*>(table);
      t->VariantInit = SimVariantInit;
      t->VariantClear = SimVariantClear;
      t->VariantSetInt = SimVariantSetInt;
      t->VariantSetBlob = SimVariantSetBlob;
      break;
    }
    case KrtInterfaceKind::kStreamData: {
      auto* t = static_cast<KRTRPC_StreamDataInterface*>(table);
      // Every reserved slot gets a non-null function that does nothing, so a table of these kinds
      // has no null slot unless OmitSlot clears one.
      for (KrtReservedSlot& slot : t->slots) slot = SimOpaqueSlot;
      break;
    }
    case KrtInterfaceKind::kOverlayClient: {
      auto* t = static_cast<KRTOverlay_ClientInterface*>(table);
      for (KrtReservedSlot& slot : t->slots) slot = SimOpaqueSlot;
      break;
    }
  }
}

// ------------------------------------------------------------------ SimChannelService

SimChannelService::SimChannelService() : impl_(std::make_shared<Impl>()) {
  std::lock_guard<std::mutex> l(g_current_mu);
  // The previous service is remembered weakly, so nesting works: an inner service replaces the
  // outer one, and the outer one returns when the inner is destroyed, if it still exists.
  previous_ = g_current;
  g_current = impl_;
}

SimChannelService::~SimChannelService() {
  {
    std::lock_guard<std::mutex> l(g_current_mu);
    // Only the current service restores; if A then B were built and A is destroyed first, B stays
    // current, and destroying B later restores A's expired pointer, which gives null.
    if (g_current == impl_) g_current = previous_.lock();
  }
  // Stopped after being uninstalled, so no new forwarded call reaches it; calls already in
  // progress hold their own shared_ptr.
  impl_->Stop();
}

KRT_SERVICE_QUERY_INTERFACE SimChannelService::query_interface() const {
  // SimQueryInterface takes no context argument and resolves the service through g_current.
  return KRT_SERVICE_QUERY_INTERFACE{impl_.get(), SimQueryInterface};
}

void SimChannelService::RemoveInterface(KrtInterfaceKind kind) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  // Takes effect on the next QueryInterface; tables filled earlier keep working.
  impl_->removed_.insert(static_cast<int>(kind));
}

void SimChannelService::AnswerOnly(KrtInterfaceKind kind, uint8_t nn) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  // The number is kept as an int and compared with the number derived from each queried GUID.
  impl_->answer_only_[static_cast<int>(kind)] = nn;
}

void SimChannelService::OmitSlot(KrtInterfaceKind kind, int slot) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  // The slot is a pointer-sized index; one outside the table is ignored when the table is filled.
  impl_->omitted_slots_.insert({static_cast<int>(kind), slot});
}

void SimChannelService::SetFailing(SimCall call, bool failing) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  // Affects only calls made after this; a task already queued still runs.
  impl_->failing_[static_cast<size_t>(call)] = failing;
}

void SimChannelService::SetSideChannelAvailable(int32_t type, bool available) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  if (available) {
    impl_->side_channels_available_.insert(type);
  } else {
    impl_->side_channels_available_.erase(type);
  }
}

std::vector<int> SimChannelService::QueriedIds() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->queried_ids_;
}

int SimChannelService::pump_count() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->pump_count_;
}

void SimChannelService::SetSessionType(int32_t session_type) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  impl_->session_type_ = session_type;
}

void SimChannelService::ConnectChannel() { impl_->ConnectChannel(); }
void SimChannelService::DisconnectChannel() { impl_->DisconnectChannel(); }

void SimChannelService::SetAcceptConnect(bool accept) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  impl_->accept_connect_ = accept;
}

void SimChannelService::SendConnectionNotification(int32_t current_state, int32_t new_state) {
  impl_->SendRaw(/*connection=*/true, current_state, new_state);
}

void SimChannelService::SendChannelNotification(int32_t current_state, int32_t new_state) {
  impl_->SendRaw(/*connection=*/false, current_state, new_state);
}

void SimChannelService::SendPeerObjectNotification(const std::string& name) {
  impl_->SendPeerObjectNotification(name);
}

void SimChannelService::CreatePeerObject(const std::string& name) { impl_->CreatePeerObject(name); }

void SimChannelService::DestroyPeerObject(const std::string& name) {
  impl_->DestroyPeerObject(name);
}

void SimChannelService::SetAutoConnectObjects(bool on) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  impl_->auto_connect_objects_ = on;
}

void SimChannelService::SetAutoSideChannel(bool on) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  impl_->auto_side_channel_ = on;
}

void SimChannelService::SetObjectOptions(const std::string& name, uint32_t options) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  impl_->object_options_[name] = options;
}

bool SimChannelService::SetObjectState(const std::string& name, int32_t state) {
  return impl_->SetObjectState(name, state);
}

bool SimChannelService::DeliverMessage(const std::string& object, const std::string& command,
                                       std::vector<SimParam> params) {
  return impl_->DeliverMessage(object, command, std::move(params));
}

bool SimChannelService::CompleteMessage(uint32_t id) {
  // Completion always reports not discarded and reason 0.
  return impl_->FinishMessage(id, /*done=*/true, KRT_FALSE, 0);
}

bool SimChannelService::AbortMessage(uint32_t id, Bool discarded_by_peer, uint32_t reason) {
  return impl_->FinishMessage(id, /*done=*/false, discarded_by_peer, reason);
}

int32_t SimChannelService::connection_state() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->connection_state_;
}

int32_t SimChannelService::channel_state() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->channel_state_;
}

int SimChannelService::connect_calls() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->connect_calls_;
}

int SimChannelService::disconnect_calls() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->disconnect_calls_;
}

size_t SimChannelService::registered_sink_count() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->channel_sinks_.size();
}

bool SimChannelService::HasObject(const std::string& name) const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->FindObjectLocked(name) != nullptr;
}

int32_t SimChannelService::ObjectState(const std::string& name) const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  const Impl::Object* o = impl_->FindObjectLocked(name);
  return o == nullptr ? KRT_OBJECT_STATE_UNINITIALIZED : o->state;
}

uint32_t SimChannelService::ObjectFlags(const std::string& name) const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  const Impl::Object* o = impl_->FindObjectLocked(name);
  return o == nullptr ? 0 : o->flags;
}

std::vector<std::string> SimChannelService::ObjectNames() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  std::vector<std::string> names;
  for (const auto& [handle, object] : impl_->objects_) names.push_back(object.name);
  return names;
}

std::vector<SimSentMessage> SimChannelService::SentMessages() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->sent_;
}

std::vector<uint32_t> SimChannelService::PendingMessageIds() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  std::vector<uint32_t> ids;
  for (const Impl::Pending& p : impl_->pending_) ids.push_back(p.id);
  return ids;
}

std::vector<SimSideChannelRequest> SimChannelService::SideChannelRequests() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->side_channel_requests_;
}

size_t SimChannelService::live_context_count() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  size_t count = 0;
  for (const auto& [handle, context] : impl_->contexts_) {
    // Only outgoing contexts count, since the service erases incoming ones after delivery;
    // RpcTest's TearDown expects 0, so every CreateContext must end in a successful Invoke or a
    // DestroyContext.
    if (!context.incoming) ++count;
  }
  return count;
}

size_t SimChannelService::live_blob_count() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  // Counts variant blob records not yet cleared, including ones whose bytes a message took over.
  return impl_->owned_blobs_.size();
}

std::vector<std::string> SimChannelService::Misuses() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->misuses_;
}

bool SimChannelService::WaitIdle(std::chrono::milliseconds timeout) const {
  return impl_->WaitIdle(timeout);
}

bool SimChannelService::WaitForSentMessages(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitForSent(count, timeout);
}

bool SimChannelService::WaitQueueAtMost(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitQueueAtMost(count, timeout);
}

void SimChannelService::SetKeepSentMessages(bool keep) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  impl_->keep_sent_ = keep;
}

void SimChannelService::SetBlobsByReference(bool on) {
  std::lock_guard<std::mutex> l(impl_->mu_);
  impl_->blobs_by_reference_ = on;
}

size_t SimChannelService::sent_count() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->sent_count_;
}

uint64_t SimChannelService::sent_bytes() const {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->sent_bytes_;
}

bool SimChannelService::DeliverSharedBlob(const std::string& object, const std::string& command,
                                          std::shared_ptr<const std::vector<uint8_t>> blob) {
  // A null blob is refused without delivering anything.
  if (blob == nullptr) return false;
  SimParam param;
  param.type = KRT_VT_BLOB;
  // The single parameter is a blob without bytes of its own; GetParam reads the shared vector for
  // index 0, and the context's shared_ptr keeps those bytes alive until the context is erased.
  return impl_->DeliverMessage(object, command, {param}, std::move(blob));
}

bool SimChannelService::WaitUntil(const std::function<bool()>& pred,
                                  std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil(pred, timeout);
}
