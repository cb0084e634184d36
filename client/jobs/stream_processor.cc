/*
 * Turns the stream PDUs of one printer's jobs into an lpr run or, in test mode, a dump file.
 * ProcessData checks each header against its PDU payload and dispatches by flag. A start stream
 * abandons any job still open and rebuilds command_, leaving jobPrepared_ set. Data streams are
 * unpacked when compressed; the first data is held in cachedData until the option block is
 * decided, then OpenJob opens the output, and later data goes through SendStream. An end stream
 * settles an undecided block, closes the output in CleanupPipes and clears the job with ForgetJob.
 * A job that never gets its end is abandoned on the next start or in the destructor, and the job
 * lpr left behind is cancelled through IncomingJobCanceller.
 */
#include "client/jobs/stream_processor.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/codeset.h"
#include "base/err.h"
#include "base/file_util.h"
#include "base/hostinfo.h"
#include "client/decompress.h"
#include "client/jobs/decompression_budget.h"
#include "client/jobs/incoming_job_canceller.h"
#include "client/jobs/option_block.h"
#include "client/jobs/printer_lookup.h"
#include "client/jobs/scoped_sigpipe_block.h"
#include "client/jobs/stop_signal.h"
#include "client/transport/posix_api_helper.h"
#include "client/transport/print_redir_messages.h"
#include "common/log/log.h"
#include "common/settings/settings.h"
#include "protocol/printRedir.pb.h"

namespace {

constexpr char kProcessData[] = "ProcessData";
constexpr char kProcessStreamData[] = "ProcessStreamData";

// The data begins right after the fixed header. Callers rely on ProcessData having checked the
// size against the payload first.
const uint8_t* StreamDataOf(const StreamHeader* stream) {
  return reinterpret_cast<const uint8_t*>(stream) + kStreamHeaderSize;
}

// A received stream: its data follows its header.
StreamView ViewOf(const StreamHeader* stream) { return StreamView{*stream, StreamDataOf(stream)}; }

// An exact match: a type carrying other bits beside the PDF value does not count as PDF here.
bool IsPdf(uint32_t type) { return type == kStreamTypePdf; }

// Releases a string's memory too, not only its contents: the first data of a job can be
// a large decompressed block.
void Release(std::string& text) { std::string().swap(text); }

// UTF-16 surrogate ranges: 0xD800-0xDBFF starts a pair and 0xDC00-0xDFFF ends one.
bool IsHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Strips any run of CR and LF at the end, so "denied\r\n" becomes "denied". It is used for lpr's
// error text before logging.
std::string TrimTrailingNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

// budget may be null, and then no shared limit applies to unpacking. stop is handed on to the
// output's Write and Close.
StreamProcessor::StreamProcessor(PrinterLookup& assistant, PosixApiHelper& writer,
                                 const StopSignal* stop, DecompressionBudget* budget)
    : assistant_(assistant), writer_(writer), stop_(stop), budget_(budget) {}

// A job still open when the worker ends is cancelled rather than printed.
StreamProcessor::~StreamProcessor() { AbandonJob("the printer worker ended"); }

bool StreamProcessor::ProcessData(const StreamHeader* stream) {
  if (stream == nullptr) {
    LogError("%s - stream is NULL.\n", kProcessData);
    return false;
  }
  LogVerbose(
      "%s - stream info: flag[%d], type[%d], prnId[%d],                jobId[%d], size[%d]\n",
      kProcessData, stream->flag, stream->type, stream->prnId, stream->jobId, stream->size);
  // payload_length is tested against the header size first so that the subtraction cannot wrap.
  // For a payload of header plus 10 bytes, a size of 10 passes and a size of 11 drops the stream.
  const uint32_t payload_length = PayloadLength(stream);
  if (payload_length < kStreamHeaderSize || stream->size > payload_length - kStreamHeaderSize) {
    LogError(
        "%s - stream data size %u runs past its PDU payload of %u bytes, dropping the "
        "stream.\n",
        kProcessData, stream->size, payload_length);
    return false;
  }

  // An end stream reports success even when no job is open. Unknown flags are refused.
  switch (stream->flag) {
    case STREAM_FLAG_DATA:
      if (IsPdf(stream->type)) {
        LogInfo("%s - processing pdf print job.\n", "ProcessPDFStreamData");
      }
      return ProcessStreamData(stream);
    case STREAM_FLAG_END:
      LogInfo("%s - stopping the print job.\n", kProcessData);
      if (IsPdf(stream->type)) {
        ProcessPDFStreamEnd();
      } else {
        ProcessStreamEnd(stream);
      }
      LogInfo("%s - stopped the print job.\n", kProcessData);
      return true;
    case STREAM_FLAG_START:
      LogInfo("%s - starting the print job.\n", kProcessData);
      if (IsPdf(stream->type)) {
        ProcessPDFStreamStart(stream);
      } else if (!ProcessStreamStart(stream)) {
        return false;
      }
      LogInfo("%s - started the print job.\n", kProcessData);
      return true;
    default:
      LogError("%s - unknown stream flag %d.\n", kProcessData, stream->flag);
      return false;
  }
}

bool StreamProcessor::ProcessStreamStart(const StreamHeader* stream) {
  static constexpr char kName[] = "ProcessStreamStart";
  LogInfo("%s - starting a new print job.\n", kName);
  // Any job still open is abandoned first, because command_, cachedData and mPrinter are reused
  // for the new one.
  FinishPreviousJob();
  const std::string printer_name = assistant_.GetPrinterName(stream->prnId);
  jobId_ = stream->jobId;

  PrintRedir::PBStartStream start;
  std::string owner;
  // The protobuf start form is tried first. Otherwise the data is read as the legacy fixed-size
  // UTF-16LE document name.
  const bool parsed = ParseStartStream(stream, start);
  if (parsed) {
    mDocumentName = start.docname();
    if (start.has_username()) {
      owner = start.username();
    }
  } else {
    // A legacy start shorter than the name field fails. jobPrepared_ stays false after the abandon
    // above, so the job's data is dropped.
    if (stream->size < kLegacyDocumentNameSize) {
      LogError("%s - stream dataSize (%u) less than expected document name size (%u).\n", kName,
               stream->size, kLegacyDocumentNameSize);
      return false;
    }
    mDocumentName = LegacyDocumentName(StreamDataOf(stream));
  }

  // The command is rebuilt from scratch: printer, then title when there is a name, then owner when
  // allowed.
  command_.Reset();
  command_.AddPrinter(printer_name);
  printerName_ = printer_name;
  if (!mDocumentName.empty()) {
    command_.AddTitle(mDocumentName);
  }
  // Only the parsed form carries an owner; the legacy form never changes the job owner.
  if (parsed && !owner.empty()) {
    ChangeJobOwnerIfNeeded(printer_name, owner);
  }
  // This flag is what lets the first data stream open the output.
  jobPrepared_ = true;
  return true;
}

void StreamProcessor::ProcessPDFStreamStart(const StreamHeader* stream) {
  static constexpr char kName[] = "ProcessPDFStreamStart";
  LogInfo("%s - starting a new pdf print job.\n", kName);
  FinishPreviousJob();
  const std::string printer_name = assistant_.GetPrinterName(stream->prnId);
  jobId_ = stream->jobId;

  PrintRedir::PDFMeta meta;
  // On failure the job stays unprepared: FinishPreviousJob has already cleared the state through
  // ForgetJob.
  if (!ParsePdfMeta(stream, meta)) {
    LogError("%s - failed to parse PDF stream metadata.\n", kName);
    return;
  }
  // A job without a name gets no title rather than the previous job's.
  mDocumentName = meta.has_docname() ? meta.docname() : std::string();
  const std::string owner = meta.has_username() ? meta.username() : std::string();

  command_.Reset();
  command_.AddPrinter(printer_name);
  printerName_ = printer_name;
  if (!mDocumentName.empty()) {
    command_.AddTitle(mDocumentName);
  }
  if (!owner.empty()) {
    ChangeJobOwnerIfNeeded(printer_name, owner);
  }

  // The -1 for a missing field is for the log only; none of these values reach the command.
  auto number = [](bool present, int value) { return present ? value : -1; };
  LogInfo(
      "%s, user selected properties - paperName: %s, userName: %s,docName: %s, fileSize: %d, "
      "copies: %d, xres_yres: %dx%d,paperwidth_paperheight: %dx%d, orientation: %d,color: %d, "
      "duplex: %d, collate: %d.\n",
      kName, meta.has_papername() ? meta.papername().c_str() : "",
      meta.has_username() ? meta.username().c_str() : "",
      meta.has_docname() ? meta.docname().c_str() : "",
      number(meta.has_filesize(), meta.filesize()), number(meta.has_copies(), meta.copies()),
      number(meta.has_xres(), meta.xres()), number(meta.has_yres(), meta.yres()),
      number(meta.has_paperwidth(), meta.paperwidth()),
      number(meta.has_paperheight(), meta.paperheight()),
      number(meta.has_orientation(), meta.orientation()), number(meta.has_color(), meta.color()),
      number(meta.has_duplex(), meta.duplex()), number(meta.has_collate(), meta.collate() ? 1 : 0));

  // Any orientation other than portrait is sent as landscape.
  if (meta.has_orientation()) {
    command_.AddOption(meta.orientation() == PrintRedir::portrait ? "portrait" : "landscape");
  }
  // A duplex value outside these three adds no sides option.
  if (meta.has_duplex()) {
    switch (meta.duplex()) {
      case PrintRedir::simple:
        command_.AddOption("sides=one-sided");
        break;
      case PrintRedir::horizontal:
        command_.AddOption("sides=two-sided-short-edge");
        break;
      case PrintRedir::vertical:
        command_.AddOption("sides=two-sided-long-edge");
        break;
    }
  }
  jobPrepared_ = true;
}

// The owner is set only when the feature is on and the client has no user policy for the printer.
// owner_ is kept so that CancelIncomingJob can match the lpr job by owner.
void StreamProcessor::ChangeJobOwnerIfNeeded(const std::string& printerName,
                                             const std::string& owner) {
  static constexpr char kName[] = "ChangeJobOwnerIfNeeded";
  if (!IsChangeJobOwnerFeatureEnabled()) {
    LogVerbose("%s - changeJobOwner feature is disabled\n", kName);
    return;
  }
  if (!assistant_.IsPrinterUsrPolicyUnSet(printerName)) {
    LogInfo("%s - there is printer policy setting in client, so do not change job owner.\n", kName);
    return;
  }
  command_.AddOwner(owner);
  owner_ = owner;
}

// Plain data goes straight on. Compressed data is unpacked into unpacked_, a buffer kept across
// blocks, and then handled as plain data.
bool StreamProcessor::ProcessStreamData(const StreamHeader* stream) {
  if ((stream->type & kStreamTypeCompressed) == 0) {
    return ProcessPlainStreamData(ViewOf(stream));
  }
  CompressedBlock block;
  if (!ReadCompressedBlock(stream, block)) {
    LogError("%s, Failed to decompress print data.\n", kProcessStreamData);
    return false;
  }
  // Room first: every worker's unpacked data counts against one budget.
  if (budget_ != nullptr && !budget_->Acquire(block.originalSize)) {
    LogWarning("%s - the client is stopping; a compressed block of %u bytes is not unpacked.\n",
               kProcessStreamData, block.originalSize);
    return false;
  }
  // Held until return, so it covers both the unpacking and the write. It is built with 0 when
  // there is no budget.
  BudgetReservation reservation(budget_, budget_ != nullptr ? block.originalSize : 0);
  // The buffer only grows. A 64 KiB buffer is reused for a 32 KiB block, while a 100 KiB block
  // replaces it.
  if (unpackedCapacity_ < block.originalSize) {
    unpacked_.reset();
    unpackedCapacity_ = 0;
    // Not value-initialised: the block overwrites what it uses.
    unpacked_.reset(new (std::nothrow) uint8_t[block.originalSize]);
    if (!unpacked_) {
      LogError("%s, Failed to allocate %zu bytes for decompression.\n", "Decompress",
               size_t{block.originalSize} + kStreamHeaderSize);
      LogError("%s, Failed to decompress print data.\n", kProcessStreamData);
      return false;
    }
    unpackedCapacity_ = block.originalSize;
  }
  uint32_t produced = 0;
  bool done = false;
  // The unpacked view keeps the original header but clears the compressed bit and takes the
  // produced length as its size. The plain path then treats it like received data.
  if (DecompressInto(block, unpacked_.get(), produced)) {
    StreamView unpacked{*stream, unpacked_.get()};
    unpacked.header.type &= ~kStreamTypeCompressed;
    unpacked.header.size = produced;
    done = ProcessPlainStreamData(unpacked);
  } else {
    LogError("%s, Failed to decompress print data.\n", kProcessStreamData);
  }
  // The buffer is kept for the next block of the job unless it is unusually large.
  if (unpackedCapacity_ > kMaxKeptUnpackBuffer) {
    unpacked_.reset();
    unpackedCapacity_ = 0;
  }
  return done;
}

// The state decides the path. With jobStarted and mPrinter set, data is written. With jobStarted
// but no mPrinter, the output failed to open. With mPrinter but no jobStarted, a write failed.
// With neither, this is the first data and may open the job.
bool StreamProcessor::ProcessPlainStreamData(const StreamView& stream) {
  if (jobStarted) {
    if (mPrinter) {
      LogInfo("%s - processing print job stream data.\n", kProcessStreamData);
      return SendStream(stream);
    }
    return false;  // the output could not be opened: the job's data is dropped
  }
  if (mPrinter) {
    return false;  // a write failed: the rest of the job is dropped until its end
  }
  // Data with no prepared job is dropped, and the warning is logged once per job.
  if (!jobPrepared_) {
    DropJobData(kProcessStreamData);
    return false;
  }

  const std::string_view piece(reinterpret_cast<const char*>(stream.data), stream.header.size);
  const bool test_mode = IsPrintRedirectionInCIMode();
  const bool pdf = IsPdf(stream.header.type);
  // Raw and PDF data carry no option block and open the job at once.
  const bool raw = !pdf && (stream.header.type & kStreamTypeRaw) != 0;
  size_t skip = 0;
  if (raw) {
    command_.AddRaw();
  } else if (!pdf) {
    // Only the first bytes decide on the block; the piece itself is not copied unless
    // the decision has to wait for more (then it is short).
    std::string probe;
    std::string_view first = piece;
    // Only the cached prefix plus at most kMaxBlockBytes of the new piece are probed. That is
    // enough for OptionBlock to decide.
    if (!cachedData.empty()) {
      try {
        probe = cachedData;
        probe.append(piece.substr(0, OptionBlock::kMaxBlockBytes));
      } catch (const std::bad_alloc&) {
        LogError("%s - out of memory while reading the option block, dropping the job.\n",
                 kProcessStreamData);
        // Dropping the job clears jobPrepared_, so later data lands in DropJobData. dropLogged_
        // keeps that path silent, since the reason is already logged.
        jobPrepared_ = false;
        Release(cachedData);
        dropLogged_ = true;
        return false;
      }
      first = probe;
    }
    // kWait keeps the piece and reports false, because nothing is written yet. kDrop has already
    // cleared the job inside GetFeaturesOption.
    switch (GetFeaturesOption(first, false, test_mode, skip)) {
      case BlockDecision::kWait:
        try {
          cachedData.append(piece);
        } catch (const std::bad_alloc&) {
          LogError("%s - out of memory while caching %u bytes of job data, dropping the job.\n",
                   kProcessStreamData, stream.header.size);
          jobPrepared_ = false;
          Release(cachedData);
          dropLogged_ = true;
        }
        return false;
      case BlockDecision::kDrop:
        return false;
      case BlockDecision::kGo:
        break;
    }
  }
  return OpenJob(raw, test_mode, skip, piece);
}

// Maps OptionBlock's verdict to wait, drop or go. With final set, the caller has no more data to
// add. For a complete block it adds the options to command_ and sets skip to the block's size, so
// the block is not printed.
StreamProcessor::BlockDecision StreamProcessor::GetFeaturesOption(std::string_view data,
                                                                  bool final, bool testMode,
                                                                  size_t& skip) {
  static constexpr char kName[] = "GetFeaturesOption";
  const std::string begin_line(OptionBlock::kBeginLine);
  skip = 0;
  OptionBlock::Result block = OptionBlock::Read(data, final);
  switch (block.decision) {
    case OptionBlock::Decision::kWait:
      return BlockDecision::kWait;
    case OptionBlock::Decision::kNoBlock:
      LogInfo("%s, data stream not begin with \"%s\"\n", kName, begin_line.c_str());
      return BlockDecision::kGo;
    case OptionBlock::Decision::kBeginLater:
      LogInfo("%s, data stream not begin with \"%s\"\n", kName, begin_line.c_str());
      LogWarning(
          "%s, an option block begins at byte %zu, not at the start of the data; the "
          "data is printed as it is, without options.\n",
          kName, block.begin_offset);
      return BlockDecision::kGo;
    case OptionBlock::Decision::kIncomplete:
      LogError(
          "%s, the option block has no end line in the first %zu bytes of the job, dropping "
          "the job.\n",
          kName, std::min(data.size(), OptionBlock::kMaxBlockBytes));
      jobPrepared_ = false;
      Release(cachedData);
      dropLogged_ = true;
      return BlockDecision::kDrop;
    case OptionBlock::Decision::kBlock:
      break;
  }

  for (const OptionBlock::Entry& entry : block.entries) {
    if (entry.kind == OptionBlock::Entry::Kind::kOption) {
      command_.AddOption(entry.text);
    } else if (OptionBlock::IsPlainCopies(entry.text)) {
      command_.AddCopies(entry.text);
    } else {
      LogWarning("%s, ignoring the copies line \"%s\": not a plain decimal copy count.\n", kName,
                 entry.text.c_str());
    }
  }
  // Collate=False is added only when no collate option came with the block, so an explicit one
  // wins.
  if (block.collate_off && !command_.HasCollateOption()) {
    command_.AddOption("Collate=False");
  }
  // In test mode the dump keeps the block, so that tests see what the agent sent.
  if (!testMode) {
    skip = block.block_size;
  }
  return BlockDecision::kGo;
}

// jobStarted is set and jobPrepared_ cleared before the output is opened. If the open fails, later
// data therefore takes the no-output branch in ProcessPlainStreamData and is dropped until the
// end.
bool StreamProcessor::OpenJob(bool raw, bool testMode, size_t skip, std::string_view piece) {
  LogVerbose("%s - about to execute command - %s\n", kProcessStreamData, command_.text().c_str());
  jobStarted = true;
  jobPrepared_ = false;
  if (!OpenOutput(raw, testMode)) {
    Release(cachedData);
    return false;
  }
  // skip is taken from the cached bytes first, then from the piece. With skip 50, 30 cached and a
  // 100-byte piece, nothing cached is sent and 80 bytes of the piece are.
  const size_t cached_skip = std::min(skip, cachedData.size());
  const size_t piece_skip = std::min(skip - cached_skip, piece.size());
  const std::string_view cached = std::string_view(cachedData).substr(cached_skip);
  piece.remove_prefix(piece_skip);
  // When only the option block has arrived, nothing is written yet. The output stays open, and the
  // next data goes through SendStream.
  if (cached.empty() && piece.empty()) {
    Release(cachedData);
    return false;
  }
  if (!cached.empty()) {
    LogVerbose("%s: send cached stream data to printer\n", kProcessStreamData);
  }
  // Cached bytes go before the piece to keep the job's order. If the first write fails, the piece
  // is not written.
  const bool sent = SendData(cached.data(), cached.size()) && SendData(piece.data(), piece.size());
  Release(cachedData);
  if (!sent) {
    // As for any failed write: the rest of the job is dropped until its end.
    jobStarted = false;
  }
  return sent;
}

bool StreamProcessor::OpenOutput(bool raw, bool testMode) {
  // Outside test mode, and for raw data even in test mode, the job goes to the lpr command. Only
  // non-raw test jobs are dumped.
  if (!testMode || raw) {
    int error = 0;
    mPrinter = JobOutput::StartCommand(command_.argv(), error);
    if (!mPrinter) {
      LogError("%s - open cmd: %s with type w failed, err = '%s'\n", kProcessStreamData,
               command_.text().c_str(), Err_Errno2String(error));
      return false;
    }
    return true;
  }
  return OpenDumpFile();
}

// The document name becomes a file name, so names with "..", '/' or NUL are refused.
bool StreamProcessor::OpenDumpFile() {
  if (mDocumentName.find("..") != std::string::npos ||
      mDocumentName.find('/') != std::string::npos) {
    LogError("%s - mDocumentName contains path traversal sequences, rejecting CI mode dump.\n",
             kProcessStreamData);
    jobStarted = false;
    return false;
  }
  if (mDocumentName.find('\0') != std::string::npos) {
    LogError("%s - mDocumentName contains a NUL byte, rejecting CI mode dump.\n",
             kProcessStreamData);
    jobStarted = false;
    return false;
  }
  // The login name is only checked for existence here and freed at once.
  char* login = Hostinfo_GetLoginName();
  if (login == nullptr) {
    LogError("%s - failed to get current login user name.\n", kProcessStreamData);
    return false;
  }
  free(login);
  // The per-user directory "/tmp/kelvora-<login name>", created private to the user and
  // refused when it is a link or someone else's.
  char* dir = File_GetSafeTmpDir(false);
  if (dir == nullptr) {
    LogError("%s - the per-user dump directory cannot be used, err = '%s'\n", kProcessStreamData,
             Err_Errno2String(errno));
    return false;
  }
  const std::string folder(dir);
  free(dir);
  const std::string path = folder + "/" + mDocumentName;
  // ENAMETOOLONG stays the reported error when the path is too long to try.
  int error = ENAMETOOLONG;
  if (path.size() < kDumpPathSize) {
    // The folder also holds the live logs: an existing file is never opened, the dump
    // gets a numbered name instead.
    mPrinter = JobOutput::CreateUniqueFile(folder, mDocumentName, error);
  }
  if (!mPrinter) {
    LogError("%s - fopen path: %s with type w failed, err = '%s'\n", kProcessStreamData,
             path.c_str(), Err_Errno2String(error));
    return false;
  }
  // A different path means the name was taken and a numbered file was created instead.
  if (mPrinter->path() != path) {
    LogWarning("%s - %s exists already; the job is written to %s instead.\n", kProcessStreamData,
               path.c_str(), mPrinter->path().c_str());
  }
  return true;
}

// A stream without the has-data bit fails. A zero size or a non-data flag succeeds with nothing
// written.
bool StreamProcessor::SendStream(const StreamView& stream) {
  static constexpr char kName[] = "SendStream";
  LogVerbose("%s - sending stream... type: %d, flag: %d, dataSize: %d.\n", kName,
             stream.header.type, stream.header.flag, stream.header.size);
  if ((stream.header.type & kStreamTypeHasData) == 0) {
    return false;
  }
  if (stream.header.size == 0 || stream.header.flag != STREAM_FLAG_DATA) {
    LogVerbose("%s - finished sending data.\n", kName);
    return true;
  }
  if (!SendData(stream.data, stream.header.size)) {
    LogError("%s - failed to send print data stream.\n", kName);
    // Clearing jobStarted while mPrinter stays set drops the rest of the job until its end stream.
    jobStarted = false;
    LogInfo("%s - stopping the print job.\n", kName);
    LogVerbose("%s - finished sending data.\n", kName);
    return false;
  }
  LogVerbose("%s - finished sending data.\n", kName);
  return true;
}

// Writes to lpr go through JobOutput::Write with the stop signal, which reports ECANCELED when the
// client stops. Writes to a dump file loop over fwrite until every byte is taken.
bool StreamProcessor::SendData(const void* data, size_t length) {
  static constexpr char kName[] = "SendData";
  if (!mPrinter) {
    LogError("%s - mPrinter is NULL.\n", kName);
    return false;
  }
  if (length == 0) {
    return true;
  }
  // With SIGPIPE blocked, an lpr that has gone shows up as a write error rather than a signal.
  ScopedSigpipeBlock no_sigpipe;
  if (mPrinter->is_command()) {
    int error = 0;
    if (mPrinter->Write(data, length, stop_, error)) {
      return true;
    }
    if (error == ECANCELED) {
      LogWarning("%s - the client is stopping: the rest of the print job %u (\"%s\") is not "
                 "written.\n",
                 kName, jobId_, mDocumentName.c_str());
    } else {
      LogError("%s - fwrite() failed with err = '%s'\n", kName, Err_Errno2String(error));
    }
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t written = 0;
  while (written < length) {
    // errno is reset so that the log shows this write's error and not an older one.
    errno = 0;
    const size_t n = writer_.fwrite(bytes + written, 1, length - written, mPrinter->stream());
    // stdio may take bytes into its buffer after a failed write and still count them, so
    // the stream's error flag is checked too.
    if (n == 0 || ferror(mPrinter->stream())) {
      LogError("%s - fwrite() failed with err = '%s'\n", kName, Err_Errno2String(errno));
      return false;
    }
    written += n;
  }
  return true;
}

void StreamProcessor::ProcessStreamEnd(const StreamHeader* stream) {
  static constexpr char kName[] = "ProcessStreamEnd";
  LogInfo("%s - stopping print job.\n", kName);
  // A short job whose option block was still undecided is decided and opened now, so its data is
  // printed.
  FinishUndecidedJob();
  // Raw jobs for the text-only driver get a closing CRLF before the output is closed.
  if ((stream->type & kStreamTypeRaw) != 0 &&
      assistant_.GetDriverName(stream->prnId) == kTextOnlyDriver) {
    SendData("\r\n", 2);
    LogInfo("%s - add eof for text-only data job.\n", kName);
  }
  jobStarted = false;
  CleanupPipes();
  ForgetJob();
}

void StreamProcessor::ProcessPDFStreamEnd() {
  LogInfo("%s - stopping pdf print job.\n", "ProcessPDFStreamEnd");
  FinishUndecidedJob();
  jobStarted = false;
  CleanupPipes();
  ForgetJob();
}

// Clears the per-job state but not mPrinter, the document and printer names or jobId_. The output
// must be closed or reset by the caller, and the names stay for logging.
void StreamProcessor::ForgetJob() {
  jobStarted = false;
  jobPrepared_ = false;
  command_.Clear();
  Release(cachedData);
  dropLogged_ = false;
  owner_.clear();
}

void StreamProcessor::CleanupPipes() {
  static constexpr char kName[] = "CleanupPipes";
  if (!mPrinter) {
    return;
  }
  // pid and start time are read before Close for the log and for finding lpr's job.
  JobOutput::Outcome outcome;
  pid_t pid = mPrinter->pid();
  const time_t started = mPrinter->started();
  {
    ScopedSigpipeBlock no_sigpipe;
    outcome = mPrinter->Close(stop_);
  }
  if (outcome.abandoned) {
    LogWarning(
        "%s - lpr (pid %d) of the print job %u (\"%s\") for printer \"%s\" did not finish "
        "before the client stopped; it was ended and the job may be lost.\n",
        kName, static_cast<int>(pid), jobId_, mDocumentName.c_str(), printerName_.c_str());
    // This runs before mPrinter.reset(), since EndFrozenCommand uses mPrinter.
    EndFrozenCommand(started);
  }
  mPrinter.reset();
  LogVerbose("%s - close opened mPrinter.\n", kName);
  if (!outcome.flushed) {
    LogError("%s - the end of the job's data could not be written, err = '%s'\n", kName,
             Err_Errno2String(outcome.flush_error));
  }
  // Only a command that was waited for has an exit status to check.
  if (!outcome.is_command || outcome.abandoned) {
    return;
  }
  const int status = outcome.wait_status;
  const std::string error_text = TrimTrailingNewlines(outcome.error_text);
  if (status == -1) {
    LogError("%s - could not wait for lpr to end.\n", kName);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    LogWarning("%s - lpr exited with status %d: %s\n", kName, WEXITSTATUS(status),
               error_text.c_str());
  } else if (WIFSIGNALED(status)) {
    LogWarning("%s - lpr was ended by signal %d: %s\n", kName, WTERMSIG(status),
               error_text.c_str());
  }
  // Any end other than exit status 0, whether a nonzero exit or a signal, cancels lpr's job. A
  // missing job is reported in this case.
  if (status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    // A failed lpr (the scheduler went away in mid-job) may leave its job behind with no
    // document; it can never print, so it is not left to wait.
    CancelIncomingJob(started, true);
  }
}

void StreamProcessor::AbandonJob(const char* why) {
  static constexpr char kName[] = "AbandonJob";
  if (!InJob()) {
    ForgetJob();
    return;
  }
  LogWarning(
      "%s - the print job %u (\"%s\") for printer \"%s\" has no end stream (%s); it is "
      "cancelled and nothing of it is printed.\n",
      kName, jobId_, mDocumentName.c_str(), printerName_.c_str(), why);
  // A command is frozen before its job is cancelled. A dump file is cancelled, which may remove
  // the partial file.
  if (mPrinter) {
    if (mPrinter->is_command()) {
      mPrinter->Freeze();
      EndFrozenCommand(mPrinter->started());
    } else if (mPrinter->Cancel().removed) {
      LogInfo("%s - removed the partial dump %s.\n", kName, mPrinter->path().c_str());
    }
    mPrinter.reset();
  }
  ForgetJob();
}

// Requires mPrinter set to a command. The first cancel stays silent about a missing job, because
// the job may only appear once lpr is gone; in that case it is looked for again after the kill and
// reported.
void StreamProcessor::EndFrozenCommand(time_t started) {
  // While lpr is frozen it can neither add to its job nor end its request, so the job is
  // cancelled before the request can be taken for a whole document; only then is lpr
  // killed. An lpr frozen while its job was still being created leaves the job behind
  // only after it is gone: it is looked for once more then.
  const IncomingJobCanceller::Status first = CancelIncomingJob(started, false);
  mPrinter->Cancel();
  if (first == IncomingJobCanceller::Status::kNoJob) {
    CancelIncomingJob(started, true);
  }
}

// lpr's job is matched by printer, title, owner and a creation no earlier than started. The status
// is returned so that EndFrozenCommand can retry.
IncomingJobCanceller::Status StreamProcessor::CancelIncomingJob(time_t started,
                                                               bool report_no_job) {
  static constexpr char kName[] = "CancelIncomingJob";
  IncomingJobCanceller::Request request;
  request.printer = printerName_;
  request.title = mDocumentName;
  request.owner = owner_;
  request.not_before = started;
  const IncomingJobCanceller::Result result = IncomingJobCanceller::Cancel(request);
  switch (result.status) {
    case IncomingJobCanceller::Status::kCancelled:
      LogInfo("%s - cancelled job %d on \"%s\", which lpr had created for the print job %u.\n",
              kName, result.job_id, printerName_.c_str(), jobId_);
      break;
    case IncomingJobCanceller::Status::kNoJob:
      if (!report_no_job) break;
      LogVerbose("%s - lpr had created no job on \"%s\" for the print job %u.\n", kName,
                 printerName_.c_str(), jobId_);
      break;
    case IncomingJobCanceller::Status::kAmbiguous:
      LogWarning(
          "%s - %d incomplete jobs on \"%s\" could be the one lpr created for the print job "
          "%u; none is cancelled (they print nothing and the scheduler drops them later).\n",
          kName, result.candidates, printerName_.c_str(), jobId_);
      break;
    case IncomingJobCanceller::Status::kFailed:
      LogWarning(
          "%s - could not cancel the incomplete job lpr left on \"%s\" for the print job %u: "
          "%s (it prints nothing and the scheduler drops it later).\n",
          kName, printerName_.c_str(), jobId_, result.error.c_str());
      break;
  }
  return result.status;
}

void StreamProcessor::FinishPreviousJob() { AbandonJob("a new job started on the printer"); }

// Acts only on a prepared job with no output yet and with data cached. The block is decided with
// final set, and the job is opened with no new piece.
void StreamProcessor::FinishUndecidedJob() {
  if (!jobPrepared_ || jobStarted || mPrinter || cachedData.empty()) {
    return;
  }
  LogInfo("%s - the job ended while its option block was undecided (%zu bytes cached).\n",
          "FinishUndecidedJob", cachedData.size());
  const bool test_mode = IsPrintRedirectionInCIMode();
  size_t skip = 0;
  if (GetFeaturesOption(cachedData, true, test_mode, skip) == BlockDecision::kGo) {
    OpenJob(false, test_mode, skip, std::string_view());
  }
}

// One warning per job: ForgetJob clears dropLogged_ for the next one.
void StreamProcessor::DropJobData(const char* name) {
  if (!dropLogged_) {
    LogWarning(
        "%s - no print job is prepared for this data (no valid start stream), dropping "
        "it.\n",
        name);
    dropLogged_ = true;
  }
}

// Reads little-endian 16-bit units from the fixed field until a zero unit. For example, bytes
// 'A',0,'B',0,0,0 give the units 0x41 and 0x42, and the name "AB". An empty field or a failed
// conversion gives an empty name, so the job gets no title.
std::string StreamProcessor::LegacyDocumentName(const uint8_t* data) {
  static constexpr char kName[] = "ProcessStreamStart";
  std::vector<uint16_t> units;
  units.reserve(kLegacyDocumentNameSize / 2);
  for (size_t i = 0; i + 1 < kLegacyDocumentNameSize; i += 2) {
    const uint16_t unit = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  if (units.empty()) {
    return "";
  }
  // Keep a name that is not valid UTF-16LE, best effort: each unpaired surrogate becomes
  // U+FFFD, as a title is better than none.
  bool replaced = false;
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t unit = units[i];
    // For a valid pair the high unit is written here, and the low unit is written by the shared
    // lines below.
    if (IsHighSurrogate(unit) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      bytes += static_cast<char>(unit & 0xFF);
      bytes += static_cast<char>(unit >> 8);
      unit = units[++i];
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      unit = 0xFFFD;
      replaced = true;
    }
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  if (replaced) {
    LogWarning(
        "%s - the document name is not valid UTF-16LE; unpaired surrogates are replaced "
        "by U+FFFD.\n",
        kName);
  }
  char* utf8 = nullptr;
  size_t length = 0;
  if (!CodeSet_Utf16leToUtf8(bytes.data(), bytes.size(), &utf8, &length)) {
    LogError("%s - failed to convert the document name to UTF-8, the job gets no title.\n", kName);
    return "";
  }
  std::string name(utf8, length);
  free(utf8);
  return name;
}
