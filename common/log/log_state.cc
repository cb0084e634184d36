// LogState: the process-wide state of the log facility.
#include "common/log/log_state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/mxuser.h"
#include "base/unload_hooks.h"
#include "base/vthread.h"
#include "common/log/file_output.h"
#include "common/log/log.h"
#include "common/log/log_text.h"

namespace {

constexpr MX_Rank kLogLockRank = 0xF0000000;  // taken last: any thread may log holding locks

// Set while this thread creates the facility lock, so that anything logged from inside
// the creation is dropped instead of recursing.
thread_local bool tls_creating_lock = false;

// Storage for the placement new in Get. No destructor is ever registered for it.
alignas(LogState) unsigned char g_state_storage[sizeof(LogState)];

// Retries after EINTR and loops over partial writes. It gives up quietly on any other error or on
// a zero-byte write.
void WriteStderr(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void CopyField(char* dst, const char* src, size_t size) {
  // Copies at most size - 1 characters: with size 128, longer values are cut to 127 and
  // terminated.
  size_t len = strnlen(src, size - 1);
  memcpy(dst, src, len);
  dst[len] = '\0';
}

}  // namespace

LogState& LogState::Get() {
  // Never destroyed: threads may still log while static destructors run.
  static LogState* const state = new (g_state_storage) LogState();
  return *state;
}

LogState::LogState() {
  // The long buffer starts out available, pointing at its own storage.
  long_buffer_.store(long_storage_, std::memory_order_relaxed);
  for (size_t i = 0; i < kLogModuleCount; ++i) {
    // Module pairs start at -1, so no message is admitted by a module until SetModuleLevels sets
    // one.
    module_file_[i].store(-1, std::memory_order_relaxed);
    module_stderr_[i].store(-1, std::memory_order_relaxed);
  }
  early_ring_.Attach(early_storage_, sizeof(early_storage_));
}

bool LogState::FacilityLock::TryAcquire() NO_THREAD_SAFETY_ANALYSIS {
  // (The analysis cannot follow the lazily created lock underneath.)
  MXUserRecLock* lock = lock_.load(std::memory_order_acquire);
  // The lock is created lazily. When this thread is already inside MXUser_CreateRecLock, acquiring
  // is refused to avoid recursion.
  if (lock == nullptr) {
    if (tls_creating_lock) {
      return false;
    }
    tls_creating_lock = true;
    MXUserRecLock* created = MXUser_CreateRecLock("logLock", kLogLockRank);
    tls_creating_lock = false;
    if (created == nullptr) {
      return false;
    }
    // Two threads may race here: the loser destroys its lock and uses the winner's.
    MXUserRecLock* expected = nullptr;
    // Only the thread that wins the exchange registers the unload hook, so the hook runs once per
    // created lock.
    if (lock_.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
      lock = created;
      // A library copy frees it at unload (base/unload_hooks.h); a later call makes another.
      UnloadHooks_Register(
          [](void* self) {
            // Resets lock_ to null on unload so a later TryAcquire creates a fresh lock.
            MXUser_DestroyRecLock(static_cast<FacilityLock*>(self)->lock_.exchange(nullptr));
          },
          this);
    } else {
      MXUser_DestroyRecLock(created);
      lock = expected;
    }
  }
  MXUser_AcquireRecLock(lock);
  // Counted after acquiring, so depth_ is only changed by the holder.
  ++depth_;
  return true;
}

void LogState::FacilityLock::Release() NO_THREAD_SAFETY_ANALYSIS {
  // Decremented while the lock is still held.
  --depth_;
  MXUser_ReleaseRecLock(lock_.load(std::memory_order_relaxed));
}

// Taken only when TryAcquire succeeds: the analysis is told "held" for the scope, and
// the scope's first step is to leave when held() is false.
LogState::LockScope::LockScope(FacilityLock& lock) NO_THREAD_SAFETY_ANALYSIS
    : lock_(lock),
      held_(lock.TryAcquire()) {}

LogState::LockScope::~LockScope() NO_THREAD_SAFETY_ANALYSIS {
  // Releases only what the constructor took.
  if (held_) {
    lock_.Release();
  }
}

void LogState::Log(uint32_t level_word, const char* format, va_list args) {
  // errno is restored on every return, so logging never changes the caller's errno.
  const int saved_errno = errno;
  // The level is in the low five bits and the module above them. For example, (3 << 5) | 4 gives
  // module 3 at level 4. Module 0, or any value above 314, uses the global pair.
  const int level = static_cast<int>(level_word & 0x1F);
  const uint32_t module = level_word >> 5;
  const bool by_module = module >= 1 && module <= static_cast<uint32_t>(kLogModuleCount);
  int pair_file;
  int pair_stderr;
  if (by_module) {
    pair_file = module_file_[module - 1].load(std::memory_order_relaxed);
    pair_stderr = module_stderr_[module - 1].load(std::memory_order_relaxed);
  } else {
    pair_file = global_file_.load(std::memory_order_relaxed);
    pair_stderr = global_stderr_.load(std::memory_order_relaxed);
  }
  bool to_outputs;
  bool to_stderr;
  if (level == 0) {
    // Audit messages always reach the outputs and never the standard error stream.
    to_outputs = true;
    to_stderr = false;
  } else {
    // Admitted when the pair is at least the level. A pair of -1 admits nothing, since these
    // levels are at least 1.
    to_outputs = pair_file >= level;
    to_stderr = pair_stderr >= level;
  }
  // Nothing will take the message, so it returns before formatting.
  if (!to_outputs && !to_stderr) {
    errno = saved_errno;
    return;
  }

  char local[kShortBufferBytes];
  char* text = local;
  char* long_buffer = nullptr;
  size_t length;
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(local, sizeof(local), format, copy);
  va_end(copy);
  if (n < 0) {
    local[0] = '\0';
    length = 0;
  } else if (static_cast<size_t>(n) + 1 < sizeof(local)) {
    length = static_cast<size_t>(n);  // fits, with room for a closing newline
  } else {
    // The exchange makes this thread the buffer's only user until the store below.
    long_buffer = long_buffer_.exchange(nullptr, std::memory_order_acquire);
    if (long_buffer != nullptr) {
      text = long_buffer;
      va_copy(copy, args);
      n = vsnprintf(long_buffer, kLongBufferBytes, format, copy);
      va_end(copy);
      if (n < 0) {
        long_buffer[0] = '\0';
        length = 0;
      } else if (static_cast<size_t>(n) + 1 < kLongBufferBytes) {
        length = static_cast<size_t>(n);
      } else {
        // The text exceeded even the long buffer; vsnprintf stored kLongBufferBytes - 1 characters
        // of it.
        length = LogText_CutWithNewline(long_buffer, kLongBufferBytes - 1, kLongBufferBytes - 1);
      }
    } else {
      // Another thread is formatting a long message: this one is cut short.
      length = LogText_CutWithNewline(local, sizeof(local) - 1, sizeof(local) - 1);
    }
  }
  length = LogText_EnsureNewline(text, length);
  LogText_MaskPdx(text, length);

  {
    // When the lock cannot be taken, the message is dropped, stderr included.
    LockScope scope(lock_);
    if (scope.held()) {
      if (to_stderr) {
        // Standard error gets the bare text, without a line prefix.
        WriteStderr(text, length);
      }
      if (to_outputs) {
        LogRecord record;
        LogRecord_Init(&record, level, pair_file, pair_stderr, by_module);
        if (op_id_provider_ != nullptr) {
          op_id_provider_(record.op_id, sizeof(record.op_id));
          // Terminates the op ID whatever the provider wrote.
          record.op_id[sizeof(record.op_id) - 1] = '\0';
        }
        stamp_clock_.Stamp(&record, VThreadBase_IsInSignal());
        // Draining first keeps the order: queued messages go out before this one. With depth 2 or
        // more, the message is queued instead of passed to the outputs again.
        if (lock_.depth() < 2 && output_count_ > 0) {
          DrainEarlyRing();
          Deliver(record, text, length);
        } else {
          // No output yet, or an output is logging from inside its own write.
          early_ring_.Add(record, text, length);
        }
      }
    }
  }
  if (long_buffer != nullptr) {
    // The buffer is returned only after the lock scope ends and delivery is done.
    long_buffer_.store(long_buffer, std::memory_order_release);
  }
  errno = saved_errno;
}

void LogState::DrainEarlyRing() {
  // Only what is there now: an output that logs while it writes adds entries, which wait
  // for the next message.
  for (size_t pending = early_ring_.Entries(); pending > 0; --pending) {
    LogRecord record;
    size_t length = 0;
    // Pop is given kLongBufferBytes - 1 as its limit, one less than drain_text_'s kLongBufferBytes
    // + 1 bytes.
    if (!early_ring_.Pop(&record, drain_text_, kLongBufferBytes - 1, &length)) {
      break;
    }
    Deliver(record, drain_text_, length);
  }
}

void LogState::Deliver(const LogRecord& record, const char* text, size_t length) {
  for (size_t i = 0; i < output_count_; ++i) {
    LogOutput* output = outputs_[i];
    // An output with file_level -1 takes nothing. The output's own level filters only globally
    // admitted messages. A message admitted by a module reaches every output whose level is 0 or
    // more: an output at level 3 skips a global level-5 message but writes a module one.
    if (output->file_level < 0 || (output->file_level < record.level && !record.by_module)) {
      continue;
    }
    if (!output->per_line) {
      output->write(output, record, text, length);
      continue;
    }
    // Each line gets its own write. For "a\nb\n", the output gets "a\n" with continuation false,
    // then "b\n" with true. A final piece without a newline is written as it stands.
    LogRecord line_record = record;
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
      const void* newline = memchr(p, '\n', static_cast<size_t>(end - p));
      const size_t line_length =
          newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - p) + 1
                             : static_cast<size_t>(end - p);
      output->write(output, line_record, p, line_length);
      line_record.continuation = true;
      p += line_length;
    }
  }
}

void LogState::RecomputeGlobalLevels() {
  // With no outputs, the global file level is 5, so messages still reach the early ring. Otherwise
  // it is the highest output level, or -1 when none takes anything.
  int file = output_count_ == 0 ? kDefaultFileLevel : -1;
  for (size_t i = 0; i < output_count_; ++i) {
    if (outputs_[i]->file_level > file) {
      file = outputs_[i]->file_level;
    }
  }
  global_file_.store(file, std::memory_order_relaxed);
  // The global stderr level comes from the first output in the table only.
  global_stderr_.store(output_count_ == 0 ? -1 : outputs_[0]->stderr_level,
                       std::memory_order_relaxed);
}

bool LogState::Admissible(const LogOutput* output) const {
  if (output_count_ >= kMaxOutputs) {
    return false;
  }
  uint32_t present[kMaxOutputs];
  // A null type name compares as "".
  const char* name = output->type_name != nullptr ? output->type_name : "";
  for (size_t i = 0; i < output_count_; ++i) {
    present[i] = outputs_[i]->signature;
    const char* other = outputs_[i]->type_name != nullptr ? outputs_[i]->type_name : "";
    // Refuses the same output twice, and a second output with the same signature and type name.
    if (outputs_[i] == output ||
        (outputs_[i]->signature == output->signature && strcmp(other, name) == 0)) {
      return false;
    }
  }
  return LogOutput_CanJoin(output->signature, present, output_count_);
}

bool LogState::Register(LogOutput* output) {
  // All three operations are required before anything else is checked.
  if (output == nullptr || output->open == nullptr || output->write == nullptr ||
      output->free == nullptr) {
    return false;
  }
  const char* name = output->type_name != nullptr ? output->type_name : "";
  // An output that would be refused is not opened: opening a file output truncates or
  // rotates its file, which may be the one a registered output is writing.
  bool accepted;
  {
    LockScope scope(lock_);
    if (!scope.held()) {
      return false;
    }
    accepted = Admissible(output);
  }
  // The output is opened outside the lock. A failed open returns false without the refusal
  // warning.
  if (accepted && !output->open(output)) {
    return false;
  }
  if (accepted) {
    LockScope scope(lock_);
    if (!scope.held()) {
      return false;
    }
    // Checked again: another thread may have registered meanwhile.
    accepted = Admissible(output);
    if (accepted) {
      const bool was_empty = output_count_ == 0;
      outputs_[output_count_++] = output;
      RecomputeGlobalLevels();
      if (was_empty) {
        // The first output to join receives everything queued before it.
        DrainEarlyRing();
      }
    }
  }
  if (!accepted) {
    // Logged after the lock scope has closed.
    Log_Level(kLogWarning, "%s: output '%s' (type %#x) was refused.\n", "Log_RegisterOutput", name,
              output->signature);
  }
  return accepted;
}

bool LogState::Unregister(LogOutput* output) {
  LockScope scope(lock_);
  if (!scope.held()) {
    return false;
  }
  bool found = false;
  for (size_t i = 0; i < output_count_; ++i) {
    if (outputs_[i] == output) {
      // Shifting keeps the order, which matters because outputs_[0] sets the global stderr level.
      for (size_t j = i + 1; j < output_count_; ++j) {
        outputs_[j - 1] = outputs_[j];
      }
      outputs_[--output_count_] = nullptr;
      found = true;
      break;
    }
  }
  if (found) {
    RecomputeGlobalLevels();
  }
  return found;
}

void LogState::Exit() {
  // Outputs are collected under the lock and freed after it, because free must not run under it.
  LogOutput* taken[kMaxOutputs] = {};
  size_t count = 0;
  {
    LockScope scope(lock_);
    if (!scope.held()) {
      return;
    }
    for (size_t i = 0; i < output_count_; ++i) {
      taken[count++] = outputs_[i];
      outputs_[i] = nullptr;
    }
    output_count_ = 0;
    op_id_provider_ = nullptr;
    // With the table empty, the levels fall back to the defaults of 5 and -1.
    RecomputeGlobalLevels();
  }
  for (size_t i = 0; i < count; ++i) {
    taken[i]->free(taken[i]);
  }
}

const char* LogState::FirstFileName() {
  LockScope scope(lock_);
  if (!scope.held()) {
    return nullptr;
  }
  const char* path = nullptr;
  for (size_t i = 0; i < output_count_ && path == nullptr; ++i) {
    // Returns the first file output in table order.
    if (outputs_[i]->signature == kLogOutputFileSignature) {
      path = FileOutput_Path(outputs_[i]);
    }
  }
  return path;
}

void LogState::SetProductInfo(const char* name, const char* version, const char* build,
                              const char* option) {
  LockScope scope(lock_);
  if (!scope.held()) {
    return;
  }
  const char* values[4] = {name, version, build, option};
  for (size_t i = 0; i < 4; ++i) {
    // Each field can be set only once. A field already set keeps its value, and a null argument
    // leaves its field empty.
    if (product_[i][0] == '\0' && values[i] != nullptr) {
      CopyField(product_[i], values[i], sizeof(product_[i]));
    }
  }
}

const char* LogState::ProductInfo(LogProductField field) {
  const size_t index = static_cast<size_t>(field);
  LockScope scope(lock_);
  if (!scope.held()) {
    return "unknown";
  }
  // An empty field reads as "unknown"; so does any field when the lock cannot be taken.
  return product_[index][0] != '\0' ? product_[index] : "unknown";
}

void LogState::SetOpIdProvider(LogOpIdProvider provider) {
  LockScope scope(lock_);
  if (!scope.held()) {
    return;
  }
  op_id_provider_ = provider;
}

void LogState::SetModuleLevels(int module, int file_level, int stderr_level) {
  // Numbers outside 1-314 are ignored.
  if (module < 1 || module > kLogModuleCount) {
    return;
  }
  // Stored without the lock, and narrowed to int16_t.
  module_file_[module - 1].store(static_cast<int16_t>(file_level), std::memory_order_relaxed);
  module_stderr_[module - 1].store(static_cast<int16_t>(stderr_level), std::memory_order_relaxed);
}

void LogState::ResetForTesting() {
  LockScope scope(lock_);
  if (!scope.held()) {
    return;
  }
  // Outputs, the global levels and the long buffer are left as they are.
  early_ring_.Clear();
  for (auto& field : product_) {
    field[0] = '\0';
  }
  op_id_provider_ = nullptr;
  stamp_clock_.Reset();
  for (int m = 1; m <= kLogModuleCount; ++m) {
    SetModuleLevels(m, -1, -1);
  }
}

size_t LogState::EarlyRingEntriesForTesting() {
  LockScope scope(lock_);
  if (!scope.held()) {
    return 0;
  }
  // Returns 0 when the lock cannot be taken.
  return early_ring_.Entries();
}
