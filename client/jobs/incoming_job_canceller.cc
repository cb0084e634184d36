/*
 * Sends Get-Jobs for the queue's URI, asking for not-completed jobs and seven attributes. ReadJobs
 * turns the response into one JobAttributes per job, and Matches keeps the ones lpr may have left
 * behind. Only with exactly one candidate does Cancel-Job go out, named by that job's user. Each
 * request goes through Ask on its own connection. A failure of either request leaves status
 * kFailed with error set.
 */
#include "client/jobs/incoming_job_canceller.h"

#include <cups/cups.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kStdinJobName[] = "(stdin)";

struct Candidate {
  int id = 0;
  std::string user;
};

struct JobAttributes {
  int id = 0;
  std::string name;
  std::string user;
  int created = 0;
  int state = 0;
  bool incoming = false;
  int documents = -1;
};

bool Matches(const JobAttributes& job, const IncomingJobCanceller::Request& request,
             const std::string& user) {
  // A job id of 0 means job-id was absent. Pending and held jobs pass; processing, stopped and
  // ended ones do not.
  if (job.id <= 0 || job.state > IPP_JSTATE_HELD) return false;
  // An empty title is compared with "(stdin)".
  if (job.name != (request.title.empty() ? kStdinJobName : request.title)) return false;
  if (job.user != user) return false;
  // A creation time of 0 means the attribute was absent and is not held against the job; otherwise
  // the job must be created at or after not_before.
  if (job.created != 0 && job.created < request.not_before) return false;
  // A job whose document is complete is not one an ended lpr left behind.
  return job.incoming || job.documents == 0;
}

http_t* Connect(std::chrono::milliseconds timeout) {
  // The same timeout bounds the connect, given in milliseconds.
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              static_cast<int>(timeout.count()), nullptr);
  if (http != nullptr) {
    // No callback: a request that waits longer than this fails.
    httpSetTimeout(http, static_cast<double>(timeout.count()) / 1000.0, nullptr, nullptr);
  }
  return http;
}

std::string PrinterUri(const std::string& printer) {
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", printer.c_str());
  return uri;
}

// One IPP request on a fresh connection; the response, or null with `error` set.
ipp_t* Ask(ipp_t* request, std::chrono::milliseconds timeout, std::string& error) {
  http_t* http = Connect(timeout);
  if (http == nullptr) {
    // The request is freed here when there is no connection; otherwise cupsDoRequest frees it.
    ippDelete(request);
    error = "the scheduler cannot be reached";
    return nullptr;
  }
  ipp_t* response = cupsDoRequest(http, request, "/");
  // The status is read right after the request, before the connection is closed.
  const ipp_status_t status = cupsLastError();
  httpClose(http);
  // Statuses up to IPP_STATUS_OK_EVENTS_COMPLETE are the successful ones; anything above is an
  // error.
  if (response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastErrorString() != nullptr) {
      error = cupsLastErrorString();
    } else {
      // No response without an error status, or an error with no text, is reported as an expired
      // wait.
      error = "no answer within " + std::to_string(timeout.count()) + " ms";
    }
    ippDelete(response);
    return nullptr;
  }
  return response;
}

std::vector<JobAttributes> ReadJobs(ipp_t* response) {
  std::vector<JobAttributes> jobs;
  bool in_job = false;
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr;
       attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    // Separators between jobs come as attributes with no name or another group. They end the
    // current record, so the next job attribute opens a new one.
    if (ippGetGroupTag(attr) != IPP_TAG_JOB || name == nullptr) {
      in_job = false;
      continue;
    }
    if (!in_job) {
      jobs.emplace_back();
      in_job = true;
    }
    JobAttributes& job = jobs.back();
    if (strcmp(name, "job-id") == 0) {
      job.id = ippGetInteger(attr, 0);
    } else if (strcmp(name, "job-name") == 0) {
      // A missing string is stored as "".
      job.name = ippGetString(attr, 0, nullptr) ? ippGetString(attr, 0, nullptr) : "";
    } else if (strcmp(name, "job-originating-user-name") == 0) {
      job.user = ippGetString(attr, 0, nullptr) ? ippGetString(attr, 0, nullptr) : "";
    } else if (strcmp(name, "time-at-creation") == 0) {
      job.created = ippGetInteger(attr, 0);
    } else if (strcmp(name, "job-state") == 0) {
      job.state = ippGetInteger(attr, 0);
    } else if (strcmp(name, "number-of-documents") == 0) {
      job.documents = ippGetInteger(attr, 0);
    } else if (strcmp(name, "job-state-reasons") == 0) {
      // job-incoming may be one reason among several, so every value is checked.
      for (int i = 0; i < ippGetCount(attr); ++i) {
        const char* reason = ippGetString(attr, i, nullptr);
        if (reason != nullptr && strcmp(reason, "job-incoming") == 0) job.incoming = true;
      }
    }
  }
  return jobs;
}

}  // namespace

IncomingJobCanceller::Result IncomingJobCanceller::Cancel(const Request& request) {
  Result result;
  // Without -U the requesting user is this process's user as cupsUser reports it.
  const std::string user = request.owner.empty() ? cupsUser() : request.owner;
  const std::string uri = PrinterUri(request.printer);

  ipp_t* get = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(get, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(get, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
  ippAddString(get, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  static const char* const kRequested[] = {
      "job-id",    "job-name",          "job-originating-user-name", "time-at-creation",
      "job-state", "job-state-reasons", "number-of-documents"};
  ippAddStrings(get, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kRequested) / sizeof(kRequested[0])), nullptr, kRequested);
  ipp_t* response = Ask(get, request.timeout, result.error);
  if (response == nullptr) {
    return result;
  }
  std::vector<Candidate> candidates;
  for (const JobAttributes& job : ReadJobs(response)) {
    // The job's own user is kept so the cancel is sent in that user's name.
    if (Matches(job, request, user)) candidates.push_back({job.id, job.user});
  }
  ippDelete(response);
  result.candidates = static_cast<int>(candidates.size());
  if (candidates.empty()) {
    result.status = Status::kNoJob;
    return result;
  }
  // Several matches cancel nothing; candidates still tells how many there were.
  if (candidates.size() > 1) {
    result.status = Status::kAmbiguous;
    return result;
  }

  result.job_id = candidates[0].id;
  ipp_t* cancel = ippNewRequest(IPP_OP_CANCEL_JOB);
  ippAddString(cancel, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", result.job_id);
  ippAddString(cancel, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               candidates[0].user.c_str());
  // If this request fails, job_id stays set while status stays kFailed.
  ipp_t* answer = Ask(cancel, request.timeout, result.error);
  if (answer == nullptr) {
    return result;
  }
  ippDelete(answer);
  result.status = Status::kCancelled;
  return result;
}
