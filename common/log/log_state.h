// LogState: the process-wide state of the log facility.
//
// One instance per process, created in static storage on first use and never destroyed
// (threads may log during process exit). It holds the facility lock "logLock" (recursive,
// created on first use), the table of up to ten outputs, the global and per-module level
// pairs, the early ring of messages that wait for an output, the shared buffer for long
// messages and the product information shown in file headers.
//
// Locking: the level pairs are atomics read without the lock (the early return of a
// message nobody takes); the long buffer is taken by atomic exchange; every other field
// is GUARDED_BY "logLock" (lock_). Outputs' write operations run under it; their open and
// free operations never do.
#ifndef COMMON_LOG_LOG_STATE_H_
#define COMMON_LOG_LOG_STATE_H_

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/thread_annotations.h"
#include "common/log/log_module_table.h"
#include "common/log/log_output.h"
#include "common/log/log_record.h"
#include "common/log/log_stamp_clock.h"
#include "common/log/record_ring.h"

struct MXUserRecLock;

// Fills the op-ID field of a record (at most size - 1 characters and a terminator).
using LogOpIdProvider = void (*)(char* op_id, size_t size);

enum class LogProductField { kName = 0, kVersion = 1, kBuild = 2, kOption = 3 };

class LogState {
 public:
  static constexpr size_t kMaxOutputs = 10;
  static constexpr size_t kEarlyRingBytes = 65536;
  static constexpr size_t kLongBufferBytes = 32768;
  static constexpr size_t kShortBufferBytes = 319;
  static constexpr int kDefaultFileLevel = 5;  // global file level with no output
  static constexpr size_t kProductFieldMax = 127;

  static LogState& Get();

  LogState(const LogState&) = delete;
  LogState& operator=(const LogState&) = delete;

  // Formats, masks and delivers one message. See log.h for the level word.
  void Log(uint32_t level_word, const char* format, va_list args);

  // Adds the output to the table unless the table is full, an output of the same
  // signature and type name is there, or the kinds are incompatible; runs output->open
  // (outside the lock) first, and not at all for an output that would be refused.
  bool Register(LogOutput* output);
  // Takes the output out of the table without freeing it. False when it was not there.
  bool Unregister(LogOutput* output);
  // Takes every output out, then frees them outside the lock.
  void Exit();

  // The path of the first registered file output, or null.
  const char* FirstFileName();

  void SetProductInfo(const char* name, const char* version, const char* build, const char* option);
  // The stored field, or "unknown" when it is empty. Stable once set.
  const char* ProductInfo(LogProductField field);

  void SetOpIdProvider(LogOpIdProvider provider);
  // Per-module minimum levels (module 1-314); -1 admits nothing.
  void SetModuleLevels(int module, int file_level, int stderr_level);
  int global_file_level() const { return global_file_.load(std::memory_order_relaxed); }
  int global_stderr_level() const { return global_stderr_.load(std::memory_order_relaxed); }

  // For tests: forgets early messages, product information, module levels and the op-ID
  // provider. Outputs must have been taken out (Log_Exit) before.
  void ResetForTesting();
  size_t EarlyRingEntriesForTesting();

 private:
  LogState();
  ~LogState() = delete;

  // "logLock": the recursive facility lock, a base-library lock created on first use.
  class CAPABILITY("mutex") FacilityLock {
   public:
    // Takes the lock, creating it first when needed. False, with nothing taken, when it
    // cannot be created or while this thread is creating it (whatever the creation logs
    // is dropped).
    bool TryAcquire() TRY_ACQUIRE(true);
    void Release() RELEASE();
    // How often the holder has taken it: 2 and more means an output is logging from
    // inside its own write.
    int depth() const REQUIRES(this) { return depth_; }

   private:
    std::atomic<MXUserRecLock*> lock_{nullptr};
    int depth_ GUARDED_BY(this) = 0;
  };

  // Holds the facility lock for a scope when it could be taken: a scope that finds
  // held() false returns without touching anything the lock guards.
  class SCOPED_CAPABILITY LockScope {
   public:
    explicit LockScope(FacilityLock& lock) ACQUIRE(lock);
    ~LockScope() RELEASE();
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;
    bool held() const { return held_; }

   private:
    FacilityLock& lock_;
    const bool held_;
  };

  // Whether the output may join the table as it stands (room, no duplicate, compatible).
  bool Admissible(const LogOutput* output) const REQUIRES(lock_);
  void RecomputeGlobalLevels() REQUIRES(lock_);
  void DrainEarlyRing() REQUIRES(lock_);
  void Deliver(const LogRecord& record, const char* text, size_t length) REQUIRES(lock_);

  // Taken last of all locks: any thread may log while it holds locks of its own, so no
  // other lock is ever taken while this one is held (outputs' writes take none).
  FacilityLock lock_;

  std::atomic<int> global_file_{kDefaultFileLevel};
  std::atomic<int> global_stderr_{-1};
  std::atomic<int16_t> module_file_[kLogModuleCount];
  std::atomic<int16_t> module_stderr_[kLogModuleCount];

  // Taken by atomic exchange: null while a thread formats a long message in it.
  std::atomic<char*> long_buffer_{nullptr};
  char long_storage_[kLongBufferBytes];

  LogOutput* outputs_[kMaxOutputs] GUARDED_BY(lock_) = {};
  size_t output_count_ GUARDED_BY(lock_) = 0;
  RecordRing early_ring_ GUARDED_BY(lock_);
  uint8_t early_storage_[kEarlyRingBytes] GUARDED_BY(lock_);  // early_ring_'s storage
  char drain_text_[kLongBufferBytes + 1] GUARDED_BY(lock_);
  LogStampClock stamp_clock_ GUARDED_BY(lock_);
  LogOpIdProvider op_id_provider_ GUARDED_BY(lock_) = nullptr;
  char product_[4][kProductFieldMax + 1] GUARDED_BY(lock_) = {};
};

#endif  // COMMON_LOG_LOG_STATE_H_
