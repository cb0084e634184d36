/*
 * Keeps one semaphore pointer behind a mutex: Withdraw hands it back and clears it, and Signal ups
 * it only while it is installed.
 */
#include "client/exit_signal.h"

#include <mutex>

#include "base/mxuser.h"

namespace {

std::mutex g_exit_lock;
MXUserSemaphore* g_exit_semaphore = nullptr;  // guarded by g_exit_lock

}  // namespace

void InstallExitSemaphore(MXUserSemaphore* semaphore) {
  std::lock_guard<std::mutex> lock(g_exit_lock);
  g_exit_semaphore = semaphore;
}

MXUserSemaphore* WithdrawExitSemaphore() {
  std::lock_guard<std::mutex> lock(g_exit_lock);
  MXUserSemaphore* semaphore = g_exit_semaphore;
  g_exit_semaphore = nullptr;
  return semaphore;
}

void SignalExitSemaphore() {
  std::lock_guard<std::mutex> lock(g_exit_lock);
  if (g_exit_semaphore != nullptr) {
    // The up happens with the lock held, so Withdraw cannot return the pointer to be destroyed
    // while it is in progress.
    MXUser_UpSemaphore(g_exit_semaphore);
  }
}
