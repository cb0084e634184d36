// Turns the stream PDUs of one printer into local print jobs.
//
// A job is a start stream (PBStartStream, or PDFMeta for a PDF job), data streams and an
// end stream. The start prepares the lpr command (printer, title, owner, and for a PDF
// job orientation and sides); the first data decides whether the data begins with an
// option block (whose lines become lpr options and which is not printed) and opens the
// job's output; data is then written to the output as it arrives, never collected; the
// end closes the output, which waits for lpr to hand the job to the local scheduler. In
// test mode ("CIMode") jobs other than raw ones go to the file
// <File_GetSafeTmpDir()>/<document name> instead.
//
// Behaviour where a job goes wrong:
// - Data with no prepared job (no start yet, a refused start, or after the end) is
//   dropped with a log line, so it never prints under another job's command or title.
// - A job whose end stream never came is cancelled, never printed in part: when a new
//   start arrives, and when the worker ends with the job open (the agent went away, the
//   session stopped). lpr is ended before its input is closed and the job it had created
//   in the scheduler is cancelled (JobOutput::Cancel, IncomingJobCanceller); a test-mode
//   dump is removed. One log line names the job.
// - A job still deciding on its option block when it ends prints what it cached as data
//   without options, unless it began with a Begin line whose End line never came: then
//   it is dropped with a log line. A Begin line found later than byte 0 means "no
//   block": the data prints whole.
// - A legacy start whose document name is not valid UTF-16LE keeps the name, with each
//   unpaired surrogate replaced by U+FFFD.
// - A PDF start without docName gets no title.
// - A failed write (lpr ended early) drops the rest of that job's data; the next job
//   starts a new lpr. A failed lpr may leave an empty job in the scheduler; it is
//   cancelled as for a job without its end.
// - Writes into lpr and waits for it stop when the StopSignal is raised (the client is
//   stopping and has waited long enough): lpr is then ended and the job logged as
//   abandoned.
// - Compressed blocks are unpacked into a buffer kept for the next block (up to
//   kMaxKeptUnpackBuffer), after reserving their size in the DecompressionBudget that all
//   workers share. Only the first bytes of a job are ever copied (to decide on its option
//   block); the rest is written from the stream or the unpacked block.
//
// Owned by one printer worker (JobProcessor) and used only on that worker's thread; it
// outlives the job outputs it opens and cancels a job still open when it is destroyed.
// The PrinterLookup, the PosixApiHelper, the StopSignal and the DecompressionBudget must
// outlive it.
#ifndef CLIENT_JOBS_STREAM_PROCESSOR_H_
#define CLIENT_JOBS_STREAM_PROCESSOR_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/jobs/incoming_job_canceller.h"
#include "client/jobs/job_output.h"
#include "client/jobs/lpr_command.h"
#include "protocol/pdu.h"

class DecompressionBudget;
class PosixApiHelper;
class PrinterLookup;
class StopSignal;

// One stream's header fields and its data, wherever the data lies: right behind the
// header in a received PDU, or in a buffer of unpacked data with no header in front.
struct StreamView {
  StreamHeader header;
  const uint8_t* data;  // header.size bytes
};

class StreamProcessor {
 public:
  // Legacy start layout: the document name as 260 UTF-16LE code units.
  static constexpr uint32_t kLegacyDocumentNameSize = 520;
  static constexpr char kTextOnlyDriver[] = "Generic Text-Only Printer";
  static constexpr size_t kDumpPathSize = 1024;
  // A decompression buffer up to this size is kept for the job's next compressed block.
  static constexpr size_t kMaxKeptUnpackBuffer = 1u << 20;

  // `stop` and `budget` may be null (no stop; no common budget).
  StreamProcessor(PrinterLookup& assistant, PosixApiHelper& writer,
                  const StopSignal* stop = nullptr, DecompressionBudget* budget = nullptr);
  ~StreamProcessor();
  StreamProcessor(const StreamProcessor&) = delete;
  StreamProcessor& operator=(const StreamProcessor&) = delete;

  // Handles one stream: `stream` is the payload of a stream PDU (the PDU header sits in
  // the 8 bytes before it). False when the stream was not done: an error, refused or
  // dropped data, or, before a job's output is open, more data needed.
  bool ProcessData(const StreamHeader* stream);
  // Cancels the current job, if any, because its end stream will not come (`why` goes
  // into the log line that names the job).
  void AbandonJob(const char* why);
  // A job has begun (start seen) and not ended.
  bool InJob() const { return jobPrepared_ || jobStarted || mPrinter != nullptr; }

  // --- Observation, for tests. ---
  // The prepared command as the log shows it ("" when no job is prepared or open).
  const std::string& command() const { return command_.text(); }
  const LprCommand& lpr_command() const { return command_; }
  const std::string& document_name() const { return mDocumentName; }
  bool job_started() const { return jobStarted; }
  bool output_open() const { return mPrinter != nullptr; }

 private:
  enum class BlockDecision { kWait, kGo, kDrop };

  bool ProcessStreamStart(const StreamHeader* stream);
  void ProcessPDFStreamStart(const StreamHeader* stream);
  bool ProcessStreamData(const StreamHeader* stream);
  // The rest of ProcessStreamData, for data that is not (or no longer) compressed.
  bool ProcessPlainStreamData(const StreamView& stream);
  void ProcessStreamEnd(const StreamHeader* stream);
  void ProcessPDFStreamEnd();
  void ChangeJobOwnerIfNeeded(const std::string& printerName, const std::string& owner);
  // Reads the option block from the first bytes of the job's data, `data` (cachedData and
  // then the new piece); `final`: no more data will come. On kGo, `skip` is the number of
  // bytes not to print (the block).
  BlockDecision GetFeaturesOption(std::string_view data, bool final, bool testMode, size_t& skip);
  // Opens the output for the prepared command and writes cachedData and then `piece` to
  // it, leaving out their first `skip` bytes.
  bool OpenJob(bool raw, bool testMode, size_t skip, std::string_view piece);
  bool OpenOutput(bool raw, bool testMode);
  bool OpenDumpFile();
  bool SendStream(const StreamView& stream);
  bool SendData(const void* data, size_t length);
  void CleanupPipes();

  // Before a start: cancels what the previous job left (an undecided cache, an open
  // output), since its end never came, and forgets its command.
  void FinishPreviousJob();
  // A job whose output never opened because it was still deciding on its option block.
  void FinishUndecidedJob();
  void DropJobData(const char* name);
  // Back to idle: no job prepared, started or cached.
  void ForgetJob();
  // Asks the scheduler to cancel the unfinished job of an lpr started at `started` (one
  // that is frozen or has ended). `report_no_job`: log it when there is none.
  IncomingJobCanceller::Status CancelIncomingJob(time_t started, bool report_no_job);
  // Ends mPrinter's frozen command without letting its job print: cancels the job, then
  // kills the command.
  void EndFrozenCommand(time_t started);
  // The legacy start's document name as UTF-8, best effort.
  std::string LegacyDocumentName(const uint8_t* data);

  PrinterLookup& assistant_;
  PosixApiHelper& writer_;
  std::unique_ptr<JobOutput> mPrinter;  // the running job's output
  LprCommand command_;                  // the prepared or running job's command
  std::string cachedData;               // first data, until the job's output opens
  const StopSignal* stop_;
  DecompressionBudget* budget_;
  std::unique_ptr<uint8_t[]> unpacked_;  // unpacked blocks (reused; never cleared)
  size_t unpackedCapacity_ = 0;
  std::string mDocumentName;
  std::string printerName_;  // the job's local printer, for the log and a cancellation
  std::string owner_;        // the -U owner when the job got one
  uint32_t jobId_ = 0;       // the agent's job id, for the log
  bool jobStarted = false;    // the output was opened for the current job
  bool jobPrepared_ = false;  // a valid start prepared command_; no data opened it yet
  bool dropLogged_ = false;   // the current run of dropped data has been logged
};

#endif  // CLIENT_JOBS_STREAM_PROCESSOR_H_
