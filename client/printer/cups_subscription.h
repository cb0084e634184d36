// A pull subscription on the local CUPS scheduler for changes to its printers: it tells
// the printer monitor when a pass over the destinations is worth running before the next
// poll. The pass stays the only source of truth; this class only says "something changed".
//
// Fetch() does everything, so that one call about once a second keeps the subscription
// alive and read:
// - with no subscription yet, it creates one (Create-Printer-Subscriptions, pull method
//   "ippget") for printer-added, printer-deleted, printer-modified, printer-config-changed,
//   printer-state-changed, server-started and server-restarted, tagged in notify-user-data
//   with "trevune-print-redir-client:PID" so that a subscription left behind is
//   recognised and cancelled before the new one is made: one of a client that died (its
//   process is gone), or one of this process (a scheduler that crashed may bring back a
//   subscription that was cancelled before it saved its state). Hence one object per
//   process at a time;
// - it renews the lease once half of it has passed;
// - it asks for the notifications (Get-Notifications, no waiting: this scheduler answers
//   at once anyway) from the next sequence number. A first event beyond it means events
//   were dropped. Every Options::check_every fetches, and after the scheduler did not
//   answer, it asks from the last number already seen instead: the scheduler must hand
//   that event back first, or its numbering went backwards (a crash restores an older
//   state) or a restart emptied its list. On any of these, when the subscription is gone
//   (client-error-not-found), or when a server-started / server-restarted event comes,
//   the subscription is made afresh and the caller is told to run a full pass now.
//
// Subscriptions are not used with a print server on another machine, nor when the
// scheduler refuses them (any IPP error to the creation); each case is logged once, and
// a refused creation is tried again, quietly, after Options::retry_after_refusal. A
// scheduler that cannot be reached is simply asked again at the next Fetch().
//
// Threads: not thread-safe. One thread (the printer monitor's polling thread) creates,
// uses and destroys it; requests go over that thread's libcups connection to cupsServer().
// Lifetime: the destructor cancels the subscription (Cancel-Subscription).
#ifndef CLIENT_PRINTER_CUPS_SUBSCRIPTION_H_
#define CLIENT_PRINTER_CUPS_SUBSCRIPTION_H_

#include <chrono>
#include <cstdint>
#include <string>

class CupsSubscription {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    kQuiet,        // nothing new since the last fetch
    kChanged,      // printer events arrived: a pass soon
    kResync,       // the subscription was made (again): a full pass now
    kUnavailable,  // no subscription to be had at the moment: rely on the poll
  };

  struct Options {
    // Asked for; the scheduler may grant less (it says so, and that is what is renewed).
    std::chrono::seconds lease{600};
    std::chrono::seconds retry_after_refusal{60};
    // Every this many fetches the numbering is checked (see above). A check answer
    // carries one event more, which costs the scheduler a little more than an empty one.
    int check_every = 10;
  };

  static constexpr char kTagPrefix[] = "trevune-print-redir-client:";

  CupsSubscription();
  explicit CupsSubscription(Options options);
  ~CupsSubscription();
  CupsSubscription(const CupsSubscription&) = delete;
  CupsSubscription& operator=(const CupsSubscription&) = delete;

  Outcome Fetch();
  // Cancels the subscription, when there is one; the next Fetch() makes a new one.
  void Cancel();

  // The scheduler's id of the subscription, 0 when there is none.
  int id() const { return id_; }
  // The last notify-sequence-number seen, 0 when none yet.
  int last_sequence() const { return last_seen_; }
  // What notify-user-data carries for this process.
  static std::string Tag();
  // True when the scheduler cupsServer() names is on this machine.
  static bool IsLocalServer(const std::string& server);

 private:
  enum class Created { kYes, kUnreachable, kRefused };
  enum class Renewed { kYes, kNo, kGone };

  Created Create();
  // Cancels the subscriptions this user holds whose tag names a process that is gone.
  void CancelLeftovers();
  Renewed Renew();
  Outcome Recreate(const char* why);
  void CancelId(int id);

  Options options_;
  int id_ = 0;
  int last_seen_ = 0;
  std::chrono::seconds granted_lease_{0};  // 0: never expires
  Clock::time_point renew_at_{};
  Clock::time_point retry_at_{};  // after a refusal, no creation before this
  bool said_refused_ = false;
  bool said_remote_ = false;
  bool said_unreachable_ = false;
  bool check_next_ = false;  // the scheduler did not answer: check the numbering
  int fetches_since_check_ = 0;
};

#endif  // CLIENT_PRINTER_CUPS_SUBSCRIPTION_H_
