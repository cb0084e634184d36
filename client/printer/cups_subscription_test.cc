// CupsSubscription against a private scheduler (CupsLab): what it asks for, what each
// kind of change gives, and how it gets over a lost subscription, dropped events, a
// restarted or crashed scheduler, a refusal and a remote server.
#include "client/printer/cups_subscription.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/cups_lab.h"
#include "testing/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Outcome = CupsSubscription::Outcome;

struct Held {
  std::string tag;  // notify-user-data
  std::vector<std::string> events;
  int lease = -1;
};

ipp_t* Request(ipp_op_t op) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// Every subscription of this user, by id.
std::map<int, Held> Subscriptions() {
  ipp_t* request = Request(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 1);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  std::map<int, Held> held;
  int id = 0;
  Held current;
  auto finish = [&] {
    if (id > 0) held[id] = current;
    id = 0;
    current = Held();
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr;
       attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    if (ippGetGroupTag(attr) != IPP_TAG_SUBSCRIPTION || name == nullptr) {
      finish();
      continue;
    }
    std::string key = name;
    if (key == "notify-subscription-id") {
      id = ippGetInteger(attr, 0);
    } else if (key == "notify-user-data") {
      int length = 0;
      const void* data = ippGetOctetString(attr, 0, &length);
      current.tag.assign(static_cast<const char*>(data), static_cast<size_t>(length));
    } else if (key == "notify-events") {
      for (int i = 0; i < ippGetCount(attr); ++i) {
        current.events.push_back(ippGetString(attr, i, nullptr));
      }
    } else if (key == "notify-lease-duration") {
      current.lease = ippGetInteger(attr, 0);
    }
  }
  finish();
  ippDelete(response);
  return held;
}

// A subscription made by hand, as another program (or a client that died) made it.
int Subscribe(const std::string& tag, int lease) {
  ipp_t* request = Request(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr,
               "printer-added");
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
               "ippget");
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", lease);
  ippAddOctetString(request, IPP_TAG_SUBSCRIPTION, "notify-user-data", tag.data(),
                    static_cast<int>(tag.size()));
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  ipp_attribute_t* id = ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER);
  int value = id != nullptr ? ippGetInteger(id, 0) : 0;
  ippDelete(response);
  return value;
}

void CancelBehindItsBack(int id) {
  ipp_t* request = Request(IPP_OP_CANCEL_SUBSCRIPTION);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
}

// The id of a process that has ended.
pid_t GoneProcess() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

int CountLines(const LogCapture& log, const std::string& part) { return log.Count(part); }

// Fetches until the outcome is not kQuiet (the scheduler may record an event a moment
// after the command that caused it has returned), at most `tries` times.
Outcome FetchUntilNotQuiet(CupsSubscription& subscription, int tries = 50) {
  Outcome outcome = Outcome::kQuiet;
  for (int i = 0; i < tries && outcome == Outcome::kQuiet; ++i) {
    outcome = subscription.Fetch();
    if (outcome == Outcome::kQuiet) std::this_thread::sleep_for(20ms);
  }
  return outcome;
}

class CupsSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log_.registered()); }
  void StartLab() { ASSERT_TRUE(lab_.Start()) << lab_.last_error(); }
  void TearDown() override { lab_.Stop(); }

  LogCapture log_;
  CupsLab lab_;
};

TEST_F(CupsSubscriptionTest, MadeTaggedAndCancelled) {
  StartLab();
  int id = 0;
  {
    CupsSubscription subscription;
    EXPECT_EQ(subscription.Fetch(), Outcome::kResync);  // made: a full pass now
    id = subscription.id();
    ASSERT_GT(id, 0);
    std::map<int, Held> held = Subscriptions();
    ASSERT_EQ(held.count(id), 1u);
    EXPECT_EQ(held[id].tag, CupsSubscription::kTagPrefix + std::to_string(getpid()));
    EXPECT_EQ(held[id].tag, CupsSubscription::Tag());
    // The scheduler lists the groups (printer-state-changed...) with their members.
    const std::set<std::string> events(held[id].events.begin(), held[id].events.end());
    for (const char* event :
         {"printer-added", "printer-deleted", "printer-modified", "printer-config-changed",
          "printer-state-changed", "server-started", "server-restarted"}) {
      EXPECT_EQ(events.count(event), 1u) << event;
    }
    EXPECT_EQ(held[id].lease, 600);
    EXPECT_EQ(subscription.Fetch(), Outcome::kQuiet);
    EXPECT_EQ(subscription.id(), id);
  }
  EXPECT_EQ(Subscriptions().count(id), 0u);  // cancelled with the object
}

// Each kind of change a user makes, one at a time: a queue added, its description and
// location changed, made the default, removed. A per-user default (lpoptions -d) is not
// the scheduler's business: nothing comes, which is why the poll stays.
TEST_F(CupsSubscriptionTest, WhatEachChangeGives) {
  StartLab();
  CupsSubscription subscription;
  ASSERT_EQ(subscription.Fetch(), Outcome::kResync);
  struct Step {
    const char* what;
    std::function<bool()> change;
    Outcome expected;
  } const steps[] = {
      {"queue added", [&] { return lab_.AddRawQueue("A", lab_.CapturePath("a")); },
       Outcome::kChanged},
      {"description", [&] { return lab_.SetPrinterInfo("A", "Second floor"); }, Outcome::kChanged},
      {"location", [&] { return lab_.SetLocation("A", "Room 2"); }, Outcome::kChanged},
      {"default", [&] { return lab_.SetDefault("A"); }, Outcome::kChanged},
      {"per-user default",
       [&] {
         return CupsLab::Run({"lpoptions", "-d", "A"}).ok();
       },
       Outcome::kQuiet},
      {"queue removed", [&] { return lab_.RemoveQueue("A"); }, Outcome::kChanged},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.change()) << lab_.last_error();
    if (step.expected == Outcome::kQuiet) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(subscription.Fetch(), Outcome::kQuiet);
    } else {
      EXPECT_EQ(FetchUntilNotQuiet(subscription), step.expected);
    }
    // Read once: the same events never come twice.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(subscription.Fetch(), Outcome::kQuiet);
  }
}

// Subscriptions that a client left behind when it died (its process is gone) are
// cancelled when a new one is made; those of living processes and of other programs
// stay.
TEST_F(CupsSubscriptionTest, LeftoversOfGoneClientsAreCancelled) {
  StartLab();
  const std::string prefix = CupsSubscription::kTagPrefix;
  const int gone = Subscribe(prefix + std::to_string(GoneProcess()), 3600);
  const int living = Subscribe(prefix + std::to_string(getppid()), 3600);
  const int other = Subscribe("another-program", 3600);
  const int bad = Subscribe(prefix + "12x", 3600);
  ASSERT_GT(gone, 0);
  ASSERT_GT(living, 0);
  CupsSubscription subscription;
  ASSERT_EQ(subscription.Fetch(), Outcome::kResync);
  std::map<int, Held> held = Subscriptions();
  EXPECT_EQ(held.count(gone), 0u);
  EXPECT_EQ(held.count(living), 1u);
  EXPECT_EQ(held.count(other), 1u);
  EXPECT_EQ(held.count(bad), 1u);
  EXPECT_EQ(held.count(subscription.id()), 1u);
  EXPECT_EQ(CountLines(log_, "cancelling subscription " + std::to_string(gone) +
                                 " left behind by the ended process"),
            1);
}

// A short lease is renewed while the subscription is read: it outlives its first lease
// several times over and keeps its id. A subscription nobody renews is gone by then.
TEST_F(CupsSubscriptionTest, LeaseIsRenewed) {
  StartLab();
  CupsSubscription::Options options;
  // Long enough that adding a queue on a busy machine (no fetch meanwhile) stays inside
  // one lease; the loop still outlives two of them.
  options.lease = 5s;
  CupsSubscription subscription(options);
  ASSERT_EQ(subscription.Fetch(), Outcome::kResync);
  const int id = subscription.id();
  const int unrenewed = Subscribe("unrenewed", 5);
  ASSERT_GT(unrenewed, 0);
  const auto until = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(subscription.Fetch(), Outcome::kQuiet);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(subscription.id(), id);
  ASSERT_TRUE(lab_.AddRawQueue("A", lab_.CapturePath("a")));
  EXPECT_EQ(FetchUntilNotQuiet(subscription), Outcome::kChanged);
  EXPECT_EQ(subscription.id(), id);
  EXPECT_EQ(Subscriptions().count(unrenewed), 0u);
}

// Ways to lose events, each followed by a new subscription and a full pass.
TEST_F(CupsSubscriptionTest, LostSubscription) {
  StartLab();
  CupsSubscription subscription;
  ASSERT_EQ(subscription.Fetch(), Outcome::kResync);
  const int first = subscription.id();
  CancelBehindItsBack(first);  // the scheduler answers client-error-not-found
  EXPECT_EQ(subscription.Fetch(), Outcome::kResync);
  EXPECT_NE(subscription.id(), first);
  EXPECT_GT(subscription.id(), 0);
  EXPECT_EQ(CountLines(log_, "subscription " + std::to_string(first) + " is gone"), 1);
  EXPECT_EQ(subscription.Fetch(), Outcome::kQuiet);
}

// The scheduler keeps only the last MaxEvents events of a subscription: more changes
// than that between two fetches drop some, which shows as a gap.
TEST_F(CupsSubscriptionTest, DroppedEventsShowAsAGap) {
  lab_.AddDaemonDirective("MaxEvents 3");
  StartLab();
  CupsSubscription subscription;
  ASSERT_EQ(subscription.Fetch(), Outcome::kResync);
  ASSERT_TRUE(lab_.AddRawQueue("A", lab_.CapturePath("a")));
  EXPECT_EQ(FetchUntilNotQuiet(subscription), Outcome::kChanged);
  const int first = subscription.id();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(lab_.SetPrinterInfo("A", "info " + std::to_string(i)));
  }
  EXPECT_EQ(subscription.Fetch(), Outcome::kResync);
  EXPECT_NE(subscription.id(), first);
  EXPECT_EQ(CountLines(log_, "missed events"), 1);
  EXPECT_EQ(subscription.Fetch(), Outcome::kQuiet);
}

// A scheduler that stops and starts again, cleanly or by a crash, before any event or
// after some, seen down by a fetch or not: each time a new subscription and a full pass
// follow (an unseen crash may take up to check_every fetches to show), and only the new
// subscription is left. While it is down the subscription reports itself unavailable.
TEST_F(CupsSubscriptionTest, SchedulerRestarts) {
  StartLab();
  struct Case {
    const char* what;
    bool crash;
    bool events_before;
    bool seen_down;
  } const cases[] = {
      {"clean, no event yet", false, false, true},
      {"clean, after events", false, true, true},
      {"crash, no event yet", true, false, true},
      {"crash, after events", true, true, true},
      {"clean, after events, unseen", false, true, false},
      {"crash, after events, unseen", true, true, false},
  };
  CupsSubscription subscription;
  ASSERT_EQ(subscription.Fetch(), Outcome::kResync);
  int queue = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.events_before) {
      ASSERT_TRUE(lab_.AddRawQueue("Q" + std::to_string(++queue), lab_.CapturePath("q")));
      ASSERT_EQ(FetchUntilNotQuiet(subscription), Outcome::kChanged);
      EXPECT_EQ(subscription.Fetch(), Outcome::kQuiet);
    }
    const int before = subscription.id();
    lab_.StopScheduler(c.crash);
    if (c.seen_down) {
      EXPECT_EQ(subscription.Fetch(), Outcome::kUnavailable);
    }
    ASSERT_TRUE(lab_.StartScheduler()) << lab_.last_error();
    EXPECT_EQ(FetchUntilNotQuiet(subscription), Outcome::kResync);
    EXPECT_GT(subscription.id(), 0);
    // Exactly one of ours is left: the new one. (After a crash the scheduler may hand
    // out the lost one's id again.)
    std::vector<int> ours;
    for (const auto& [id, held] : Subscriptions()) {
      if (held.tag == CupsSubscription::Tag()) ours.push_back(id);
    }
    EXPECT_EQ(ours, std::vector<int>{subscription.id()});
    if (!c.crash) {
      EXPECT_NE(subscription.id(), before);
    }
    EXPECT_EQ(subscription.Fetch(), Outcome::kQuiet);
    // And it works afterwards.
    ASSERT_TRUE(lab_.AddRawQueue("Q" + std::to_string(++queue), lab_.CapturePath("q")));
    EXPECT_EQ(FetchUntilNotQuiet(subscription), Outcome::kChanged);
  }
}

// A scheduler that refuses subscriptions (here: its only one is taken; "MaxSubscriptions
// 0" would mean no limit): one log line however often it is asked again.
TEST_F(CupsSubscriptionTest, RefusedSubscriptionIsLoggedOnce) {
  lab_.AddDaemonDirective("MaxSubscriptions 1");
  StartLab();
  ASSERT_GT(Subscribe("another-program", 3600), 0);
  CupsSubscription::Options options;
  options.retry_after_refusal = 0s;  // ask every time
  CupsSubscription subscription(options);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(subscription.Fetch(), Outcome::kUnavailable);
  EXPECT_EQ(subscription.id(), 0);
  EXPECT_EQ(CountLines(log_, "the scheduler refused a printer subscription"), 1) << log_.Dump();
}

// A print server elsewhere is not subscribed to: nothing is asked, one log line.
TEST_F(CupsSubscriptionTest, RemoteServerIsNotSubscribedTo) {
  cupsSetServer("printhost.invalid:631");
  CupsSubscription subscription;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(subscription.Fetch(), Outcome::kUnavailable);
  cupsSetServer(nullptr);
  EXPECT_EQ(CountLines(log_, "the print server printhost.invalid is not on this machine"), 1)
      << log_.Dump();
}

TEST(CupsSubscriptionServerTest, WhichServersAreLocal) {
  const struct {
    const char* server;
    bool local;
  } cases[] = {
      {"/run/cups/cups.sock", true}, {"localhost", true},
      {"LocalHost.", true},          {"localhost:8631", true},
      {"127.0.0.1", true},           {"[::1]", true},
      {"[::1]:631", true},           {"::1", true},
      {"printhost", false},          {"10.0.0.7:631", false},
      {"localhost.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CupsSubscription::IsLocalServer(c.server), c.local) << c.server;
  }
}

}  // namespace
