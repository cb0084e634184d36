// FileOutput: the log facility's file output.
#include "common/log/file_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/codeset.h"
#include "base/dictionary.h"
#include "base/err.h"
#include "base/file_util.h"
#include "base/hostinfo.h"
#include "base/panic.h"
#include "base/str_util.h"
#include "common/log/log_state.h"
#include "common/log/log_text.h"

namespace {

// Serves as the output's type name, which the throttle notice prints, and as the type name handed
// to the configuration lookup in Create.
constexpr char kTypeName[] = "file";
// Leading part of every generated file name; BuildName appends an optional "-" plus suffix and
// then "-$PID.log".
constexpr char kNamePrefix[] = "trevune";
// Only permission bits: a configured value never makes a log file set-id or sticky.
constexpr mode_t kPermissionMask = 0777;

// A header field whose source returns null prints as "unknown" instead of passing null to a %s
// conversion.
const char* OrUnknown(const char* text) { return text != nullptr ? text : "unknown"; }

// The system timer counts nanoseconds; dividing by 1000 gives the microseconds that the throttle's
// Start and Check take.
uint64_t NowUs() { return Hostinfo_SystemTimerNS() / 1000; }

// Seconds east of UTC at the moment of the call, taken from tm_gmtoff; 0 when localtime_r fails.
// Create reads it once, so a later change of TZ does not alter the offset printed in the header of
// a rotated file.
int32_t LocalUtcOffsetSeconds() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    return 0;
  }
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Maps the reported bitness to the architecture name on the header's "The host is" line; any value
// other than 32 or 64 goes to Panic instead of returning a name.
const char* ArchName() {
  const int bits = Hostinfo_GetSystemBitness();
  if (bits == 32) {
    return "x86";
  }
  if (bits == 64) {
    return "x86_64";
  }
  Panic("%s: unknown bitness (%d)\n", "LogArchString", bits);
}

// Formats prefix + line into one buffer of kHeaderLineBytes (cut, still ending with a
// newline, when too long) and writes it at once. True when all of it was written.
__attribute__((format(printf, 4, 5))) bool WriteHeaderLine(FileIODescriptor* file,
                                                           const char* prefix,
                                                           uint64_t* bytes_written,
                                                           const char* format, ...) {
  // Prefix and formatted text share one fixed buffer, so a header line is always a single write of
  // at most kHeaderLineBytes - 1 bytes.
  char line[FileOutput::kHeaderLineBytes];
  int n = snprintf(line, sizeof(line), "%s", prefix);
  size_t used = n > 0 ? static_cast<size_t>(n) : 0;
  // An over-long prefix is clamped to leave room for the terminator, so vsnprintf below still gets
  // a size of at least 1.
  if (used >= sizeof(line)) {
    used = sizeof(line) - 1;
  }
  va_list args;
  va_start(args, format);
  n = vsnprintf(line + used, sizeof(line) - used, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, not what fit. For example, a 40-byte prefix and 300
  // bytes of text give 340, which is clamped to 288 before the cut keeps the final newline.
  size_t length = used + (n > 0 ? static_cast<size_t>(n) : 0);
  length = LogText_CutWithNewline(line, length < sizeof(line) ? length : sizeof(line) - 1,
                                  sizeof(line) - 1);
  size_t written = 0;
  // The caller's total grows by whatever reached the file, even on a short write, so the size that
  // RotateBySize stores counts partial header bytes too.
  FileIOResult result = FileIO_Write(file, line, length, &written);
  *bytes_written += written;
  return result == FILEIO_SUCCESS && written == length;
}

}  // namespace

// Fills the LogOutput with the static trampolines and points impl back at this object; From later
// recognises the output by this signature and this open pointer.
FileOutput::FileOutput() {
  output_.signature = kLogOutputFileSignature;
  output_.type_name = kTypeName;
  output_.per_line = true;
  output_.open = &FileOutput::OpenOp;
  output_.write = &FileOutput::WriteOp;
  output_.free = &FileOutput::FreeOp;
  output_.impl = this;
}

// Only a handle that is still valid is closed, so an output whose file was never opened can be
// freed as well.
FileOutput::~FileOutput() {
  if (FileIO_IsValid(file_)) {
    FileIO_Close(&file_);
  }
}

// Both the signature and the open function pointer must match before impl is cast, so an output of
// another type that happens to carry the same signature still yields null.
FileOutput* FileOutput::From(LogOutput* output) {
  if (output == nullptr || output->signature != kLogOutputFileSignature ||
      output->open != &FileOutput::OpenOp) {
    return nullptr;
  }
  return static_cast<FileOutput*>(output->impl);
}

// Casts away const only to share the check above; the result is handed back as const.
const FileOutput* FileOutput::From(const LogOutput* output) {
  return From(const_cast<LogOutput*>(output));
}

// Returns the pointer owned by path_, so it lives exactly as long as the output itself.
const char* FileOutput_Path(const LogOutput* output) {
  const FileOutput* file_output = FileOutput::From(output);
  return file_output != nullptr ? file_output->path() : nullptr;
}

// These trampolines are reached only through pointers that the constructor installs, and From
// checks for that same open pointer, so for such outputs From does not return null here.
bool FileOutput::OpenOp(LogOutput* output) { return From(output)->Open(); }

void FileOutput::WriteOp(LogOutput* output, const LogRecord& record, const char* text,
                         size_t length) {
  From(output)->Write(record, text, length);
}

// Deleting the object runs the destructor, which closes the file; output_ is a member, so the
// LogOutput goes with it.
void FileOutput::FreeOp(LogOutput* output) { delete From(output); }

LogOutput* FileOutput::Create(const char* app_prefix, const Dictionary* dict,
                              const LogCfgInterface* cfg) {
  // A null application prefix is accepted; only an empty string is refused.
  if (app_prefix != nullptr && app_prefix[0] == '\0') {
    return nullptr;
  }
  // The unique_ptr frees the half-built output on every early return below; release happens only
  // at the very end.
  std::unique_ptr<FileOutput> self(new (std::nothrow) FileOutput());
  if (self == nullptr) {
    return nullptr;
  }
  self->utc_offset_seconds_ = LocalUtcOffsetSeconds();

  LogConfigLookup lookup(app_prefix, dict, cfg, kTypeName);
  MallocedString configured;
  // "log.config" takes precedence over "log.fileName". Its value names a store key, and the lookup
  // resolves that key to the path. When the store does not hold the key, no path is configured and
  // a generated name follows.
  if (dict != nullptr && Dict_IsDefined(dict, "log.config")) {
    // The dictionary names the store key that holds the path.
    MallocedString key(Dict_GetString(dict, nullptr, "log.config"));
    configured = lookup.StoreString(key.get());
  } else if (dict != nullptr && Dict_IsDefined(dict, "log.fileName")) {
    configured.reset(Dict_GetString(dict, nullptr, "log.fileName"));
  }
  // An empty configured path counts as none, so BuildName generates a name instead.
  if (configured != nullptr && configured.get()[0] == '\0') {
    configured.reset();
  }

  FileOutputSettings& s = self->settings_;
  // Values that every written line needs (levels, prefix flags, throttle limits) are copied out of
  // the settings once here rather than looked up per record.
  FileOutputSettings_Read(lookup, &s);
  self->output_.file_level = s.file_level;
  self->output_.stderr_level = s.stderr_level;
  self->prefix_flags_.use_time_stamps = s.use_time_stamps;
  self->prefix_flags_.use_milliseconds = s.use_milliseconds;
  self->prefix_flags_.use_level_designator = s.use_level_designator;
  self->prefix_flags_.use_thread_name = s.use_thread_name;
  self->prefix_flags_.use_op_id = s.use_op_id;
  self->throttle_.Configure(s.throttle_threshold, s.throttle_bytes_per_sec);

  // The system directory is used as written. Otherwise File_GetSafeTmpDir(true) supplies the
  // directory, and a null result ends creation after logging the error string.
  if (s.system_area_temp) {
    self->directory_.reset(strdup(kSystemLogDirectory));
  } else {
    self->directory_.reset(File_GetSafeTmpDir(true));
    if (self->directory_ == nullptr) {
      Log_Level(kLogWarning, "Failed to establish the safe logging directory area: %s\n",
                Err_ErrString());
      return nullptr;
    }
  }
  // Either directory must exist as a hierarchy before a name is built; a failed strdup (null) is
  // reported under the system directory's name.
  if (self->directory_ == nullptr || !File_CreateDirectoryHierarchy(self->directory_.get())) {
    Log_Level(kLogWarning, "Safe logging area '%s' validation failed!\n",
              self->directory_ != nullptr ? self->directory_.get() : kSystemLogDirectory);
    return nullptr;
  }
  if (!self->BuildName(configured.get())) {
    Log_Level(kLogWarning, "%s: Could not build the log file name.\n", "LogFileName");
    return nullptr;
  }
  // Ownership passes to the caller through output_; FreeOp later gets the object back through
  // impl.
  return &self.release()->output_;
}

// Only the last component of a configured path goes through Util_ExpandString; the directory part
// is joined back unchanged. For example, "/logs/app-$PID.log" under pid 42 becomes
// "/logs/app-42.log", while a "$PID" inside the directory part stays as written.
bool FileOutput::BuildName(const char* configured_path) {
  if (configured_path != nullptr) {
    char* dir = nullptr;
    char* base = nullptr;
    File_GetPathName(configured_path, &dir, &base);
    MallocedString dir_part(dir);
    MallocedString base_part(base);
    if (base_part == nullptr) {
      return false;
    }
    MallocedString expanded(Util_ExpandString(base_part.get()));
    if (expanded == nullptr) {
      return false;
    }
    // With no directory part, the expanded name is used alone, exactly as the configuration gave
    // it.
    if (dir_part != nullptr && dir_part.get()[0] != '\0') {
      path_.reset(File_PathJoin(dir_part.get(), expanded.get()));
    } else {
      path_ = std::move(expanded);
    }
    // Open rotates an existing file aside only for configured names, which this flag tells apart
    // from generated ones.
    generated_name_ = false;
  } else {
    // With suffix "rotate" the template becomes "<prefix>-rotate-$PID.log"; a null or empty suffix
    // also drops the dash, giving "<prefix>-$PID.log".
    const char* suffix = settings_.suffix != nullptr ? settings_.suffix.get() : "";
    MallocedString name(Str_SafeAsprintf(nullptr, "%s%s%s-$PID.log", kNamePrefix,
                                         suffix[0] != '\0' ? "-" : "", suffix));
    if (name == nullptr) {
      return false;
    }
    MallocedString expanded(Util_ExpandString(name.get()));
    if (expanded == nullptr) {
      return false;
    }
    // A generated name always lives in directory_, which Create has already made sure exists.
    path_.reset(File_PathJoin(directory_.get(), expanded.get()));
    generated_name_ = true;
  }
  return path_ != nullptr;
}

bool FileOutput::OpenProper(FileIODescriptor* file, bool report) {
  const char* path = path_.get();
  // Only the permission bits of the configured value reach the create call: 0640 stays 0640, while
  // 04755 becomes 0755.
  const mode_t mode = static_cast<mode_t>(settings_.permissions) & kPermissionMask;
  if (FileIO_CreateRetry(file, path, mode) != FILEIO_SUCCESS) {
    if (report) {
      // The open refuses to follow a symbolic link; name the reason rather than ELOOP.
      if (File_IsSymLink(path)) {
        Log_Level(kLogWarning, "Log file '%s' is a symbolic link.\n", path);
      } else {
        Log_Level(kLogWarning, "Unable to open '%s': %s\n", path, Err_ErrString());
      }
    }
    return false;
  }
  // After the open, the handle and the path are compared by device and inode, and the path is also
  // checked again for a link. Any mismatch means the name no longer refers to the opened file.
  struct stat by_handle;
  struct stat by_path;
  bool same = false;
  if (fstat(file->fd, &by_handle) != 0) {
    if (report) {
      Log_Level(kLogWarning, "Cannot fstat the file '%s': '%s'\n", path, Err_ErrString());
    }
  } else if (lstat(path, &by_path) != 0) {
    if (report) {
      Log_Level(kLogWarning, "Cannot lstat the file '%s': '%s'\n", path, Err_ErrString());
    }
  } else if (S_ISLNK(by_path.st_mode)) {
    if (report) {
      Log_Level(kLogWarning, "Log file '%s' is a symbolic link.\n", path);
    }
  } else if (by_handle.st_dev != by_path.st_dev || by_handle.st_ino != by_path.st_ino) {
    if (report) {
      Log_Level(kLogWarning, "Log file '%s' has changed.\n", path);
    }
  } else {
    same = true;
  }
  // Every failed check closes the descriptor here, so on a false return callers have nothing left
  // to close.
  if (!same) {
    FileIO_Close(file);
  }
  return same;
}

bool FileOutput::WriteHeader(FileIODescriptor* file, uint64_t* bytes_written) {
  LogRecord record;
  // A made-up info record gives the header lines the same prefix as ordinary lines. The prefix is
  // built once, so all header lines carry one time stamp.
  LogRecord_Init(&record, kLogInfo, output_.file_level, output_.stderr_level, false);
  LogRecord_SetTime(&record, Hostinfo_GetTimeOfDayUS());
  char prefix[kLogLinePrefixMax];
  LogLinePrefix_Build(record, prefix_flags_, prefix, sizeof(prefix));

  LogState& state = LogState::Get();
  const char* os_name = Hostinfo_GetOSDetailedName();
  // Hours keep the sign of the offset, and minutes come from the absolute remainder. For example,
  // -16200 s gives hours -4 and minutes 30, printed "-04:30"; +19800 s gives "+05:30".
  const int32_t hours = utc_offset_seconds_ / 3600;
  const int32_t minutes = abs(utc_offset_seconds_ % 3600) / 60;

  // Each later line runs only while ok holds, so the first failed write skips the rest.
  bool ok = WriteHeaderLine(
      file, prefix, bytes_written, "Log for %s pid=%d version=%s build=%s option=%s\n",
      state.ProductInfo(LogProductField::kName), static_cast<int>(getpid()),
      state.ProductInfo(LogProductField::kVersion), state.ProductInfo(LogProductField::kBuild),
      state.ProductInfo(LogProductField::kOption));
  ok = ok && WriteHeaderLine(file, prefix, bytes_written, "The host is %s.\n", ArchName());
  ok = ok && WriteHeaderLine(file, prefix, bytes_written, "Host codepage=%s encoding=%s\n",
                             OrUnknown(CodeSet_GetCurrentCodeSet()),
                             OrUnknown(CodeSet_GetCurrentEncodingName()));
  // The creation time is printed only when line prefixes carry no time stamp, so the header then
  // has six lines instead of five.
  if (ok && !prefix_flags_.use_time_stamps) {
    ok = WriteHeaderLine(file, prefix, bytes_written, "Log creation time is %s%s%s\n",
                         record.time_text, record.ms_text, record.zone_text);
  }
  ok = ok && WriteHeaderLine(file, "", bytes_written, "%sHost is %s\n", prefix, OrUnknown(os_name));
  // %+03d forces a sign and pads to at least two digits, so hours 5 print as "+05".
  ok = ok && WriteHeaderLine(file, prefix, bytes_written, "Host offset from UTC is %+03d:%02d.\n",
                             static_cast<int>(hours), static_cast<int>(minutes));
  // The caller reacts to false: Open closes and unlinks the file, and RotateBySize keeps writing
  // to the old handle.
  if (!ok) {
    Log_Level(kLogWarning, "Unable to label log file '%s'\n", path_.get());
  }
  return ok;
}

bool FileOutput::RotateAside() {
  const uint64_t start_ns = Hostinfo_SystemTimerNS();
  // keep_old tells File_Rotate how many moved-aside copies to keep; fast_rotation is passed
  // through unchanged.
  if (!File_Rotate(path_.get(), settings_.keep_old, settings_.fast_rotation)) {
    // A size rotation is retried with every line: say so once, not every time.
    if (!rotation_failure_reported_) {
      Log_Level(kLogWarning, "%s: Rotating '%s' to a new log file failed: %s\n", "LogRotation",
                path_.get(), Err_ErrString());
      // RotateBySize clears this flag after a complete rotation, so a later failure is reported
      // again.
      rotation_failure_reported_ = true;
    }
    return false;
  }
  // The elapsed time comes from the system timer in nanoseconds, converted to seconds for the
  // note.
  const double seconds = static_cast<double>(Hostinfo_SystemTimerNS() - start_ns) / 1e9;
  Log_Level(kLogInfo, "%s: Rotating to a new log file (keepOld %d) took %f seconds.\n",
            "LogRotation", settings_.keep_old, seconds);
  return true;
}

bool FileOutput::Open() {
  // A repeated call after a successful open changes nothing.
  if (open_) {
    return true;
  }
  const char* path = path_.get();
  struct stat st;
  // Devices, directories, sockets and FIFOs are refused before any open or truncation, so a
  // configured name such as /dev/null is never written.
  if (lstat(path, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode) ||
                                S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) {
    Log_Level(kLogWarning, "Rejecting '%s' because it is not an acceptable type.\n", path);
    return false;
  }
  // lstat examines the link itself, not its target, so the target's content is never touched.
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    // Refused before anything else: the rotation below would otherwise move the link
    // aside and open a fresh file in its place.
    Log_Level(kLogWarning, "Log file '%s' is a symbolic link.\n", path);
    return false;
  }

  bool appended = false;
  // With append, an existing file is reused as it stands: no rotation, no truncation, no header.
  // If that open fails, the option is switched off for good and a fresh file follows.
  if (settings_.append) {
    if (OpenProper(&file_, true)) {
      appended = true;
    } else {
      Log_Level(kLogWarning,
                "Could not open log file '%s' for append, ignoring log.append option\n", path);
      settings_.append = false;
    }
  }
  if (!appended) {
    // Only a configured name with keep_old above 0 moves an existing file aside. A generated name
    // carries the pid and is simply truncated below.
    if (!generated_name_ && settings_.keep_old > 0 && lstat(path, &st) == 0) {
      RotateAside();
    }
    if (!OpenProper(&file_, true)) {
      Log_Level(kLogWarning, "Open of '%s' failed\n", path);
      return false;
    }
    // Truncation empties a reused file before the header. If it fails, the file is closed and
    // removed rather than left half-prepared.
    if (FileIO_Truncate(&file_, 0) != FILEIO_SUCCESS) {
      Log_Level(kLogWarning, "Truncation of '%s' failed: %s\n", path, Err_ErrString());
      FileIO_CloseAndUnlink(&file_, path);
      return false;
    }
    uint64_t header_bytes = 0;
    if (!WriteHeader(&file_, &header_bytes)) {
      FileIO_CloseAndUnlink(&file_, path);
      return false;
    }
  }

  // The ring buffers are allocated only once a file is open. If allocation fails, the file is
  // closed and open_ stays false, so Write drops every record.
  ring_text_.reset(new (std::nothrow) char[kRingTextLimit + 1]);
  if (ring_text_ == nullptr || !recent_.Allocate(RecordRing::kDefaultCapacity)) {
    FileIO_Close(&file_);
    return false;
  }
  // size_ starts at the current end of the file: the header length for a fresh file, or the whole
  // old content when appending. rotate_size therefore counts appended content too.
  const int64_t end = FileIO_SeekToEnd(&file_);
  size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  discarded_ = 0;
  open_ = true;
  // The throttle starts counting from the current size and clock.
  throttle_.Start(size_, NowUs());
  return true;
}

size_t FileOutput::WriteRaw(FileIODescriptor* file, const char* data, size_t length) {
  size_t written = 0;
  // The result code is not inspected; callers judge success by the byte count alone.
  FileIO_Write(file, data, length, &written);
  return written;
}

void FileOutput::WriteLine(const LogRecord& record, const char* text, size_t length) {
  char prefix[kLogLinePrefixMax];
  const size_t prefix_length = LogLinePrefix_Build(record, prefix_flags_, prefix, sizeof(prefix));
  size_t written = WriteRaw(&file_, prefix, prefix_length);
  // Text is tried only after the whole prefix went out, so text never follows a partial prefix.
  if (written == prefix_length) {
    written += WriteRaw(&file_, text, length);
  }
  // size_ grows by every byte that reached the file, even on a partial write, so rotation
  // decisions match the real file length.
  size_ += written;
  if (written == prefix_length + length) {
    // A sync, when configured, happens only after a complete line.
    if (settings_.sync_after_write) {
      FileIO_Sync(&file_);
    }
  } else {
    // Lost bytes accumulate until a notice goes out. For example, a 60-byte prefix with a 200-byte
    // text of which nothing fit adds 260.
    discarded_ += prefix_length + length - written;
  }
}

void FileOutput::WriteAuditLine(const LogRecord& like, const char* text, size_t length) {
  // The caller's record is copied, so it stays unchanged; audit level with continuation off gives
  // the notice a line prefix of its own.
  LogRecord record = like;
  record.level = kLogAudit;
  record.continuation = false;
  WriteLine(record, text, length);
}

void FileOutput::WriteDiscardNotice(const LogRecord& like) {
  LogRecord record = like;
  record.level = kLogAudit;
  record.continuation = false;
  char text[96];
  // The 96-byte buffer holds the text with any count a uint64 can reach; snprintf would cut a
  // longer text.
  int n = snprintf(text, sizeof(text), ">>> Error writing log, %lu bytes discarded. Disk full?\n",
                   static_cast<unsigned long>(discarded_));
  const size_t text_length = n > 0 ? static_cast<size_t>(n) : 0;
  char prefix[kLogLinePrefixMax];
  const size_t prefix_length = LogLinePrefix_Build(record, prefix_flags_, prefix, sizeof(prefix));
  size_t written = WriteRaw(&file_, prefix, prefix_length);
  if (written == prefix_length) {
    written += WriteRaw(&file_, text, text_length);
  }
  size_ += written;
  // The count is cleared only when the notice itself was written in full. Otherwise the next
  // written line announces the same count again; the notice's own lost bytes are not added.
  if (written == prefix_length + text_length) {
    discarded_ = 0;
  }
}

void FileOutput::WriteRecentRing() {
  LogRecord record;
  size_t length = 0;
  // Drains the ring oldest to newest as Pop yields them; each text is copied into ring_text_, cut
  // to kRingTextLimit, then written as an ordinary line.
  while (recent_.Pop(&record, ring_text_.get(), kRingTextLimit, &length)) {
    WriteLine(record, ring_text_.get(), length);
  }
}

void FileOutput::RotateBySize() {
  // When an earlier attempt moved the file aside but could not open a new one, the path is
  // free: rotating again would only shift (and finally delete) the copies, the file in use
  // among them.
  struct stat st;
  const bool present = lstat(path_.get(), &st) == 0;
  // When the move fails, the current handle stays in use; size_ remains above the limit, so the
  // next Write tries again.
  if (settings_.keep_old > 0 && present && !RotateAside()) {
    return;  // the old file stays in use; the next line tries again
  }
  FileIODescriptor fresh;
  // Open errors are logged only while no rotation failure has been reported; the flag is cleared
  // after a complete rotation.
  if (!OpenProper(&fresh, !rotation_failure_reported_)) {
    rotation_failure_reported_ = true;
    return;
  }
  // With keep_old 0 the new handle names the same file as file_, so truncating it empties the file
  // under both handles before the header is written.
  if (settings_.keep_old == 0 && FileIO_Truncate(&fresh, 0) != FILEIO_SUCCESS) {
    // No copy is kept: the same file starts over, or stays as it is.
    FileIO_Close(&fresh);
    return;
  }
  uint64_t header_bytes = 0;
  if (!WriteHeader(&fresh, &header_bytes)) {
    if (settings_.keep_old > 0) {
      FileIO_CloseAndUnlink(&fresh, path_.get());
    } else {
      FileIO_Close(&fresh);  // the path is still the file the old handle writes to
    }
    return;
  }
  // The switch happens only after the new file has its header, so every failure above leaves file_
  // writing to the old file. size_ restarts at the header length.
  FileIO_Close(&file_);
  file_ = fresh;
  size_ = header_bytes;
  discarded_ = 0;
  rotation_failure_reported_ = false;
}

void FileOutput::Write(const LogRecord& record, const char* text, size_t length) {
  // Records that arrive before a successful Open, or after Open failed, are dropped silently.
  if (!open_) {
    return;
  }
  // Rotation is checked before the line is written, so a file can exceed rotate_size by about one
  // line. With 100000 and 1 KB lines, the first line after size_ passes 100000 goes to the new
  // file.
  if (settings_.rotate_size > 0 && size_ > static_cast<uint64_t>(settings_.rotate_size)) {
    RotateBySize();
  }

  bool changed = false;
  // Check reports whether this record is throttled and, through changed, whether that state
  // differs from the previous record's.
  const bool throttled = throttle_.Check(length, NowUs(), &changed);
  // A transition is acted on only at the first line of a record, so a notice never splits a
  // multi-line message.
  if (changed && !record.continuation) {
    if (throttled) {
      char notice[64];
      int n = snprintf(notice, sizeof(notice), "<<< %s Throttled >>>\n", output_.type_name);
      WriteAuditLine(record, notice, n > 0 ? static_cast<size_t>(n) : 0);
      // Entering the throttled state writes one audit notice and empties the ring, so from here on
      // the ring holds only records logged while throttled.
      recent_.Clear();
    } else {
      // Leaving the throttled state replays those kept records ahead of the current one.
      WriteRecentRing();
    }
  }

  // Every record enters the ring, throttled or not; the clear on entering throttling keeps older,
  // already-written records out of the replay.
  recent_.Add(record, text, length);

  if (!throttled) {
    // Lost bytes are announced just ahead of the next line that is actually written.
    if (discarded_ > 0) {
      WriteDiscardNotice(record);
    }
    WriteLine(record, text, length);
  }
}
