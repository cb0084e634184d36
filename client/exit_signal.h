// The client process's exit semaphore, as seen by whoever learns that the channel closed.
//
// `main` installs the semaphore before it starts the components and withdraws it before
// destroying it; the channel status handler signals it from the plugin's listener thread.
// A lock makes "signal" and "withdraw" exclusive, so a late status can never touch a
// destroyed semaphore.
#ifndef CLIENT_EXIT_SIGNAL_H_
#define CLIENT_EXIT_SIGNAL_H_

struct MXUserSemaphore;

void InstallExitSemaphore(MXUserSemaphore* semaphore);
// Returns the semaphore that was installed (null when none) and forgets it.
MXUserSemaphore* WithdrawExitSemaphore();
// Ups the installed semaphore; does nothing when none is installed.
void SignalExitSemaphore();

#endif  // CLIENT_EXIT_SIGNAL_H_
