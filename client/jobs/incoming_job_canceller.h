// Cancels, in the local scheduler, the job that an lpr ended in mid-job had created.
//
// lpr reading a job from its standard input first creates the job (Create-Job) and then
// streams the document into it. Ended before the end of its input, it leaves the job
// behind with no document, held with the reason "job-incoming" until the scheduler's
// multiple-operation timeout: nothing of it prints, but the user sees a stuck job. lpr
// does not say which job it created, so the job is found by what the client knows: the
// queue, the job name lpr gave it (the title, or "(stdin)" without one), the requesting
// user (the owner given with -U, or this process's user) and a creation time not before
// the lpr started, among the jobs still "job-incoming" with no document. Exactly one
// such job is cancelled, as that user; none or several (another client printing a job of
// the same name at the same second) cancel nothing, since a job of someone else must
// never be cancelled by mistake.
//
// Every request has its own connection with a short timeout, so a scheduler that does
// not answer (stopped, hung) costs at most about two timeouts.
//
// Stateless; any thread (each call uses its own connection).
#ifndef CLIENT_JOBS_INCOMING_JOB_CANCELLER_H_
#define CLIENT_JOBS_INCOMING_JOB_CANCELLER_H_

#include <chrono>
#include <ctime>
#include <string>

class IncomingJobCanceller {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{1500};

  struct Request {
    std::string printer;  // the queue lpr printed to
    std::string title;    // lpr's -T; "" when it had none
    std::string owner;    // lpr's -U; "" when it had none
    time_t not_before = 0;
    std::chrono::milliseconds timeout = kDefaultTimeout;
  };

  enum class Status {
    kCancelled,  // job_id was cancelled
    kNoJob,      // no incoming job of that name and user: lpr created none
    kAmbiguous,  // several would match; none was cancelled
    kFailed,     // the scheduler could not be asked or refused (error says why)
  };

  struct Result {
    Status status = Status::kFailed;
    int job_id = 0;
    int candidates = 0;
    std::string error;
  };

  static Result Cancel(const Request& request);
};

#endif  // CLIENT_JOBS_INCOMING_JOB_CANCELLER_H_
