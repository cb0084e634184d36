// POSIX threads with names for the base library.
#include "base/vthread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/mxuser.h"

namespace {

constexpr size_t kMaxNameLength = 31;

// The calling thread's name; empty means "no name".
thread_local char tls_name[kMaxNameLength + 1];
thread_local bool tls_in_signal = false;

void SetCurrentName(const char* name) {
  if (name == nullptr) {
    tls_name[0] = '\0';
    return;
  }
  size_t len = strnlen(name, kMaxNameLength);
  memcpy(tls_name, name, len);
  tls_name[len] = '\0';
  // The kernel keeps 15 characters; it is only a convenience for debuggers.
  char kernel_name[16];
  size_t klen = len < sizeof(kernel_name) - 1 ? len : sizeof(kernel_name) - 1;
  memcpy(kernel_name, name, klen);
  kernel_name[klen] = '\0';
  pthread_setname_np(pthread_self(), kernel_name);
}

uint32_t CurrentTid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace

// One started thread. Created by VThread_CreateThread, freed by VThread_DestroyThread
// after the join; the thread itself only reads fn/data/name and writes tid once.
struct VThreadRecord {
  pthread_t handle;
  VThreadFunction fn;
  void* data;
  char name[kMaxNameLength + 1];
  bool has_name;
  MXUserSemaphore* started;  // upped once tid is recorded
  uint32_t tid;              // written by the thread before `started` is upped
};

namespace {

// Threads started here whose function has not returned yet.
std::atomic<int> running_count{0};

void* ThreadMain(void* arg) {
  auto* record = static_cast<VThreadRecord*>(arg);
  SetCurrentName(record->has_name ? record->name : nullptr);
  record->tid = CurrentTid();
  MXUser_UpSemaphore(record->started);
  record->fn(record->data);
  running_count.fetch_sub(1);
  return nullptr;
}

}  // namespace

void VThread_Init(const char* name) { SetCurrentName(name); }

bool VThread_CreateThread(VThreadFunction fn, void* data, const char* name, VThread* thread) {
  if (fn == nullptr || thread == nullptr) {
    return false;
  }
  auto* record = new (std::nothrow) VThreadRecord;
  if (record == nullptr) {
    return false;
  }
  record->fn = fn;
  record->data = data;
  record->has_name = name != nullptr;
  record->name[0] = '\0';
  if (name != nullptr) {
    size_t len = strnlen(name, kMaxNameLength);
    memcpy(record->name, name, len);
    record->name[len] = '\0';
  }
  record->tid = 0;
  record->started = MXUser_CreateSemaphore("vthreadStarted", 0);
  if (record->started == nullptr) {
    delete record;
    return false;
  }
  running_count.fetch_add(1);
  if (pthread_create(&record->handle, nullptr, ThreadMain, record) != 0) {
    running_count.fetch_sub(1);
    MXUser_DestroySemaphore(record->started);
    delete record;
    return false;
  }
  // Waiting here makes the id available to VThread_GetId as soon as we return.
  MXUser_DownSemaphore(record->started);
  *thread = record;
  return true;
}

int VThread_RunningCount() { return running_count.load(); }

void VThread_DestroyThread(VThread thread) {
  if (thread == nullptr) {
    return;
  }
  pthread_join(thread->handle, nullptr);
  MXUser_DestroySemaphore(thread->started);
  delete thread;
}

uint32_t VThread_GetId(VThread thread) {
  if (thread == nullptr) {
    return CurrentTid();
  }
  return thread->tid;
}

const char* VThreadBase_CurName() { return tls_name[0] != '\0' ? tls_name : nullptr; }

bool VThreadBase_IsInSignal() { return tls_in_signal; }

void VThreadBase_SetIsInSignal(bool in_signal) { tls_in_signal = in_signal; }
