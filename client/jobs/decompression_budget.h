// One budget on the decompressed bytes that the printer workers hold at once.
//
// A compressed block may unpack to 64 MiB, and every printer has its own worker: without
// a common bound, a few dozen small blocks from the agent could ask for gigabytes at the
// same moment. A worker reserves a block's original size before it unpacks it and gives
// the reservation back once the block has been written to the job. A block that does not
// fit waits for room: a legitimate job is slowed down, never dropped. A block larger than
// the whole budget (impossible with the defaults: 64 MiB against 256 MiB) is admitted
// alone. Abort() ends every wait (the client is stopping) and refuses new reservations
// until Reset().
//
// Trade-off: a reservation is held while its block is written, so a printer whose lpr
// does not read keeps its block's room until the job ends or the client stops; the other
// printers share what is left.
//
// Thread safe; shared by the workers of one JobProcessor, which owns it and outlives them.
#ifndef CLIENT_JOBS_DECOMPRESSION_BUDGET_H_
#define CLIENT_JOBS_DECOMPRESSION_BUDGET_H_

#include <cstddef>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

class DecompressionBudget {
 public:
  static constexpr size_t kDefaultBytes = 256u << 20;

  explicit DecompressionBudget(size_t bytes = kDefaultBytes) : capacity_(bytes) {}
  DecompressionBudget(const DecompressionBudget&) = delete;
  DecompressionBudget& operator=(const DecompressionBudget&) = delete;

  // Waits until `bytes` fit and reserves them; false (nothing reserved) after Abort().
  bool Acquire(size_t bytes);
  void Release(size_t bytes);
  void Abort();
  void Reset();

  size_t capacity() const { return capacity_; }
  size_t in_use() const;
  // The most ever reserved at once (for tests and benchmarks).
  size_t peak() const;

 private:
  const size_t capacity_;
  mutable Mutex mutex_;
  CondVar room_;  // signalled when a reservation is given back or the budget aborts
  size_t in_use_ GUARDED_BY(mutex_) = 0;
  size_t peak_ GUARDED_BY(mutex_) = 0;
  bool aborted_ GUARDED_BY(mutex_) = false;
};

// Holds a reservation and gives it back when it goes out of scope.
class BudgetReservation {
 public:
  BudgetReservation() = default;
  BudgetReservation(DecompressionBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
  ~BudgetReservation() {
    if (budget_ != nullptr) budget_->Release(bytes_);
  }
  BudgetReservation(const BudgetReservation&) = delete;
  BudgetReservation& operator=(const BudgetReservation&) = delete;

 private:
  DecompressionBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

#endif  // CLIENT_JOBS_DECOMPRESSION_BUDGET_H_
