/*
 * Keeps a pull subscription on the local CUPS scheduler for printer changes and turns each Fetch()
 * into one Outcome. Fetch() gives up on remote servers and creates the subscription when there is
 * none (Create(), which first calls CancelLeftovers()). Once half the lease has passed it renews
 * it (Renew()). It then asks Get-Notifications for events from last_seen_ and checks that the
 * numbering follows on. Any sign of lost events goes through Recreate(), which cancels the old
 * subscription, creates a new one and asks for a full pass. id_, last_seen_, the lease times and
 * the said_ flags are the state these calls share.
 */
#include "client/printer/cups_subscription.h"

#include <cups/cups.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log/log.h"

namespace {

constexpr char kFn[] = "CupsSubscription";
// Requests address the server as a whole rather than one printer.
constexpr char kServerUri[] = "ipp://localhost/";
// Both server events are asked for so that a scheduler restart also shows up as an event, not only
// through the numbering.
constexpr const char* kEvents[] = {
    "printer-added",         "printer-deleted", "printer-modified", "printer-config-changed",
    "printer-state-changed", "server-started",  "server-restarted",
};

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

Ipp NewRequest(ipp_op_t op) {
  Ipp request(ippNewRequest(op));
  if (request == nullptr) return request;
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerUri);
  // The user name ties each subscription to this user, which the my-subscriptions query in
  // CancelLeftovers() depends on.
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// The response, null when none came; cupsLastError() tells the rest.
Ipp Send(Ipp request) {
  if (request == nullptr) return nullptr;
  // cupsDoRequest() takes ownership of the request and frees it, so the request is released from
  // its unique_ptr; the response is owned again.
  return Ipp(cupsDoRequest(CUPS_HTTP_DEFAULT, request.release(), "/"));
}

// Statuses up to successful-ok-events-complete are the successful ones; anything above is an
// error.
bool Succeeded() { return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE; }

// No answer at all: the scheduler is not there (or went away in the middle).
bool Unreachable(const Ipp& response) {
  if (response != nullptr) return false;
  ipp_status_t status = cupsLastError();
  // Only a null response with one of these two statuses means no scheduler; a null response with
  // any other status is left to Succeeded() to report as a failure.
  return status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL;
}

struct Event {
  int sequence = 0;
  std::string name;
};

// The events of subscription `id` in a Get-Notifications response, by sequence number.
std::vector<Event> EventsOf(ipp_t* response, int id) {
  std::vector<Event> events;
  Event current;
  int current_id = 0;
  bool in_group = false;
  auto finish = [&] {
    // A group counts only if it carries this subscription's id and a positive sequence number; the
    // group state is reset either way.
    if (in_group && current_id == id && current.sequence > 0) events.push_back(current);
    current = Event();
    current_id = 0;
    in_group = false;
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr;
       attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    // Attributes outside an event-notification group, and the unnamed separators between groups,
    // end the current group.
    if (ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION || name == nullptr) {
      finish();
      continue;
    }
    in_group = true;
    std::string_view key = name;
    if (key == "notify-subscription-id" && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
      current_id = ippGetInteger(attr, 0);
    } else if (key == "notify-sequence-number" && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
      current.sequence = ippGetInteger(attr, 0);
    } else if (key == "notify-subscribed-event") {
      const char* text = ippGetString(attr, 0, nullptr);
      current.name = text != nullptr ? text : "";
    }
  }
  finish();
  // Sorted so that the first element is the lowest number, which Fetch() compares with the number
  // it expects.
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.sequence < b.sequence; });
  return events;
}

// The process id in a tag of ours, 0 when `data` is not one.
pid_t TagProcess(const void* data, int length) {
  if (data == nullptr || length <= 0) return 0;
  std::string text(static_cast<const char*>(data), static_cast<size_t>(length));
  const std::string prefix = CupsSubscription::kTagPrefix;
  if (text.compare(0, prefix.size(), prefix) != 0) return 0;
  // At most nine digits keeps the value below 10^9, within pid_t; an empty rest or "12x" gives 0,
  // so the subscription is not treated as one of ours.
  std::string digits = text.substr(prefix.size());
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
}

}  // namespace

CupsSubscription::CupsSubscription() : CupsSubscription(Options()) {}

CupsSubscription::CupsSubscription(Options options) : options_(options) {}

CupsSubscription::~CupsSubscription() { Cancel(); }

std::string CupsSubscription::Tag() { return kTagPrefix + std::to_string(getpid()); }

bool CupsSubscription::IsLocalServer(const std::string& server) {
  if (server.empty() || server[0] == '/') return true;  // a domain socket
  std::string host = server;
  // Bracketed IPv6: "[::1]:631" becomes "::1", and with no ']' everything after '[' is kept.
  if (host.front() == '[') {
    host = host.substr(
        1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));  // "name:port"
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A trailing dot of a fully qualified name is dropped after lowercasing, so "LocalHost." matches
  // localhost.
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

CupsSubscription::Outcome CupsSubscription::Fetch() {
  const std::string server = cupsServer();
  if (!IsLocalServer(server)) {
    // The server is checked on every call and logged only once, so switching back to a local
    // server resumes subscribing.
    if (!said_remote_) {
      LogInfo(
          "%s - the print server %s is not on this machine: printer changes are found by "
          "polling only\n",
          kFn, server.c_str());
      said_remote_ = true;
    }
    return Outcome::kUnavailable;
  }

  const Clock::time_point now = Clock::now();
  if (id_ == 0) {
    // After a refusal, creation waits until retry_at_; a scheduler that did not answer is asked
    // again at once.
    if (said_refused_ && now < retry_at_) return Outcome::kUnavailable;
    switch (Create()) {
      case Created::kYes:
        return Outcome::kResync;
      case Created::kRefused:
        retry_at_ = now + options_.retry_after_refusal;
        return Outcome::kUnavailable;
      case Created::kUnreachable:
        return Outcome::kUnavailable;
    }
  }

  // A granted lease of 0 never expires and is never renewed; with a 600 s lease, renewal falls due
  // 300 s after creation or the last renewal.
  if (granted_lease_.count() > 0 && now >= renew_at_) {
    switch (Renew()) {
      case Renewed::kYes:
        break;
      case Renewed::kGone:
        return Recreate("is gone");
      case Renewed::kNo:
        return Outcome::kUnavailable;  // try again at the next fetch
    }
  }

  Ipp request = NewRequest(IPP_OP_GET_NOTIFICATIONS);
  if (request == nullptr) return Outcome::kUnavailable;
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", id_);
  // From the last event already seen: the scheduler must hand it back first, which shows
  // that nothing was dropped in between and that the numbering did not start again.
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                last_seen_ > 0 ? last_seen_ : 1);
  ippAddBoolean(request.get(), IPP_TAG_OPERATION, "notify-wait", 0);
  Ipp response = Send(std::move(request));
  if (Unreachable(response)) {
    if (!said_unreachable_) {
      LogVerbose("%s - the scheduler does not answer (%s)\n", kFn, cupsLastErrorString());
      said_unreachable_ = true;
    }
    return Outcome::kUnavailable;
  }
  // Reset so that the next time the scheduler goes away it is logged again.
  said_unreachable_ = false;
  if (!Succeeded()) {
    // client-error-not-found: the scheduler lost it (a crash, an expired lease).
    return Recreate(cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? "is gone" : "cannot be read");
  }

  const std::vector<Event> events = EventsOf(response.get(), id_);
  const int expected_first = last_seen_ > 0 ? last_seen_ : 1;
  // Example: last_seen_ 4 and a first event 6 means 4 and 5 were dropped; a first event 1 after 4
  // means the numbering went back.
  if (!events.empty() && events.front().sequence != expected_first) {
    LogInfo("%s - subscription %d: event %d expected first, %d came\n", kFn, id_, expected_first,
            events.front().sequence);
    return Recreate("missed events");
  }
  // Event last_seen_ must come back, so an empty answer means the scheduler's list was emptied;
  // with last_seen_ 0 an empty answer is simply quiet.
  if (last_seen_ > 0 && events.empty()) {
    LogInfo("%s - subscription %d: event %d is no longer there\n", kFn, id_, last_seen_);
    return Recreate("missed events");
  }
  bool changed = false;
  for (const Event& event : events) {
    // The event already seen, handed back as proof of continuity, is skipped and does not count as
    // a change.
    if (event.sequence <= last_seen_) continue;
    if (event.name == "server-started" || event.name == "server-restarted") {
      // last_seen_ is not advanced here, since Recreate() starts the new subscription from 0.
      return Recreate("outlived a restart of the scheduler");
    }
    last_seen_ = event.sequence;
    changed = true;
  }
  return changed ? Outcome::kChanged : Outcome::kQuiet;
}

CupsSubscription::Created CupsSubscription::Create() {
  // This runs while the object holds no live subscription, so any one tagged with this process's
  // id is a leftover as well.
  CancelLeftovers();
  Ipp request = NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  if (request == nullptr) return Created::kUnreachable;
  ippAddStrings(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                static_cast<int>(std::size(kEvents)), nullptr, kEvents);
  ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
               "ippget");
  ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                static_cast<int>(options_.lease.count()));
  const std::string tag = Tag();
  // The tag carries the pid, which CancelLeftovers() in a later process reads back through
  // TagProcess().
  ippAddOctetString(request.get(), IPP_TAG_SUBSCRIPTION, "notify-user-data", tag.data(),
                    static_cast<int>(tag.size()));
  Ipp response = Send(std::move(request));
  if (Unreachable(response)) return Created::kUnreachable;

  ipp_attribute_t* id = nullptr;
  ipp_attribute_t* lease = nullptr;
  ipp_attribute_t* status = nullptr;
  if (response != nullptr) {
    id = ippFindAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER);
    lease = ippFindAttribute(response.get(), "notify-lease-duration", IPP_TAG_INTEGER);
    status = ippFindAttribute(response.get(), "notify-status-code", IPP_TAG_ENUM);
  }
  // A success status without a positive id is a refusal too; then the subscription's
  // notify-status-code names the reason, and otherwise libcups's last error does.
  if (!Succeeded() || id == nullptr || ippGetInteger(id, 0) <= 0) {
    if (!said_refused_) {
      std::string reason = cupsLastErrorString();
      if (Succeeded() && status != nullptr) {
        reason = ippErrorString(static_cast<ipp_status_t>(ippGetInteger(status, 0)));
      }
      LogInfo(
          "%s - the scheduler refused a printer subscription (%s): printer changes are "
          "found by polling only\n",
          kFn, reason.c_str());
      said_refused_ = true;
    }
    return Created::kRefused;
  }
  id_ = ippGetInteger(id, 0);
  // A new subscription numbers its events from 1, so nothing counts as seen yet.
  last_seen_ = 0;
  // The scheduler may grant less than was asked; without a lease attribute in the answer, the
  // requested value is assumed.
  granted_lease_ =
      std::chrono::seconds(lease != nullptr ? ippGetInteger(lease, 0) : options_.lease.count());
  renew_at_ = Clock::now() + granted_lease_ / 2;
  LogInfo("%s - subscription %d follows the printers (lease %lld s)\n", kFn, id_,
          static_cast<long long>(granted_lease_.count()));
  // Cleared so that a later refusal is logged again.
  said_refused_ = false;
  return Created::kYes;
}

void CupsSubscription::CancelLeftovers() {
  Ipp request = NewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  if (request == nullptr) return;
  ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-subscriptions", 1);
  static const char* const kWanted[] = {"notify-subscription-id", "notify-user-data"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  Ipp response = Send(std::move(request));
  if (response == nullptr || !Succeeded()) return;  // none (not-found) or not allowed

  std::vector<std::pair<int, pid_t>> gone;
  int id = 0;
  pid_t pid = 0;
  auto finish = [&] {
    // One of this process's own is a leftover too: a crash of the scheduler can bring
    // back one that was cancelled before it had saved its state.
    if (id > 0 && pid > 0 && (pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH))) {
      gone.emplace_back(id, pid);
    }
    id = 0;
    pid = 0;
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr;
       attr = ippNextAttribute(response.get())) {
    const char* name = ippGetName(attr);
    if (ippGetGroupTag(attr) != IPP_TAG_SUBSCRIPTION || name == nullptr) {
      finish();
      continue;
    }
    std::string_view key = name;
    if (key == "notify-subscription-id" && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
      id = ippGetInteger(attr, 0);
    } else if (key == "notify-user-data" && ippGetValueTag(attr) == IPP_TAG_STRING) {
      int length = 0;
      const void* data = ippGetOctetString(attr, 0, &length);
      pid = TagProcess(data, length);
    }
  }
  finish();
  for (const auto& [leftover, owner] : gone) {
    LogInfo("%s - cancelling subscription %d left behind by %s process %d\n", kFn, leftover,
            owner == getpid() ? "this" : "the ended", static_cast<int>(owner));
    CancelId(leftover);
  }
}

CupsSubscription::Renewed CupsSubscription::Renew() {
  Ipp request = NewRequest(IPP_OP_RENEW_SUBSCRIPTION);
  if (request == nullptr) return Renewed::kNo;
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id_);
  ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                static_cast<int>(options_.lease.count()));
  Ipp response = Send(std::move(request));
  if (Unreachable(response)) return Renewed::kNo;
  if (!Succeeded()) {
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return Renewed::kGone;
    LogInfo("%s - subscription %d could not be renewed (%s)\n", kFn, id_, cupsLastErrorString());
    return Renewed::kNo;
  }
  // When the answer carries no lease, the previously granted lease is kept and sets the next
  // renewal time.
  if (ipp_attribute_t* lease =
          ippFindAttribute(response.get(), "notify-lease-duration", IPP_TAG_INTEGER)) {
    granted_lease_ = std::chrono::seconds(ippGetInteger(lease, 0));
  }
  renew_at_ = Clock::now() + granted_lease_ / 2;
  return Renewed::kYes;
}

CupsSubscription::Outcome CupsSubscription::Recreate(const char* why) {
  LogInfo("%s - subscription %d %s: making a new one\n", kFn, id_, why);
  // The old one is cancelled first so it does not linger on the scheduler until its lease ends.
  if (id_ != 0) CancelId(id_);
  id_ = 0;
  last_seen_ = 0;
  // kResync is returned whatever Create() gives, so the caller runs a full pass now; a refusal
  // also holds back the next creation by retry_after_refusal.
  if (Create() == Created::kRefused) retry_at_ = Clock::now() + options_.retry_after_refusal;
  return Outcome::kResync;
}

void CupsSubscription::CancelId(int id) {
  Ipp request = NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  if (request == nullptr) return;
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
  Send(std::move(request));  // best effort: a lease ends it anyway
}

void CupsSubscription::Cancel() {
  // With id 0 there is nothing to cancel; resetting last_seen_ lets the next Fetch() begin a fresh
  // subscription from the start.
  if (id_ == 0) return;
  CancelId(id_);
  id_ = 0;
  last_seen_ = 0;
}
