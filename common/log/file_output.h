// FileOutput: the log facility's file output (type signature 0x12345, type name "file").
//
// Names and opens the log file, writes its header, prefixes each line, rotates the file by
// size, throttles the byte rate and announces lost bytes. Created by Log_InitWithFileInt,
// opened once by the facility before it joins the output table, and from then on written
// one line at a time under the facility lock; Log_Exit frees it (closing the file). The
// facility owns it from registration on; before that, whoever created it.
#ifndef COMMON_LOG_FILE_OUTPUT_H_
#define COMMON_LOG_FILE_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/file_io.h"
#include "common/log/file_output_settings.h"
#include "common/log/log.h"
#include "common/log/log_config_lookup.h"
#include "common/log/log_line_prefix.h"
#include "common/log/log_output.h"
#include "common/log/record_ring.h"
#include "common/log/throttle_state.h"

class FileOutput {
 public:
  // Texts read back from the recent ring are cut to this length.
  static constexpr size_t kRingTextLimit = 32769;
  static constexpr size_t kHeaderLineBytes = 289;
  static constexpr char kSystemLogDirectory[] = "/var/log/kelvora";

  // Builds an unopened output from the settings. Null (after logging why) on an empty
  // application prefix, an unusable log directory or a name that cannot be built.
  static LogOutput* Create(const char* app_prefix, const Dictionary* dict,
                           const LogCfgInterface* cfg);

  // The output behind a LogOutput of signature 0x12345, else null.
  static FileOutput* From(LogOutput* output);
  static const FileOutput* From(const LogOutput* output);

  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  const char* path() const { return path_.get(); }
  bool generated_name() const { return generated_name_; }
  const FileOutputSettings& settings() const { return settings_; }

  ~FileOutput();

 private:
  FileOutput();

  static bool OpenOp(LogOutput* output);
  static void WriteOp(LogOutput* output, const LogRecord& record, const char* text, size_t length);
  static void FreeOp(LogOutput* output);

  bool BuildName(const char* configured_path);
  bool Open();
  // Create-or-open of the path, then the check that the handle is the file the path
  // names (no symbolic link, not replaced meanwhile).
  // Failures are logged when `report` is set.
  bool OpenProper(FileIODescriptor* file, bool report);
  bool WriteHeader(FileIODescriptor* file, uint64_t* bytes_written);
  // Moves the file at the path aside. False when the rotation failed.
  bool RotateAside();
  void RotateBySize();
  void Write(const LogRecord& record, const char* text, size_t length);
  // Writes prefix and text; counts what was written and what was lost.
  void WriteLine(const LogRecord& record, const char* text, size_t length);
  void WriteAuditLine(const LogRecord& like, const char* text, size_t length);
  void WriteDiscardNotice(const LogRecord& like);
  void WriteRecentRing();
  size_t WriteRaw(FileIODescriptor* file, const char* data, size_t length);

  LogOutput output_;
  MallocedString path_;
  MallocedString directory_;
  bool generated_name_ = false;
  FileOutputSettings settings_;
  LogLinePrefixFlags prefix_flags_;
  int32_t utc_offset_seconds_ = 0;

  // Guarded by the facility lock once registered.
  uint64_t size_ = 0;
  uint64_t discarded_ = 0;
  bool open_ = false;
  bool rotation_failure_reported_ = false;
  FileIODescriptor file_;
  ThrottleState throttle_;
  RecordRing recent_;
  std::unique_ptr<char[]> ring_text_;
};

// The path of a file output (null for any other output). Valid until it is freed.
const char* FileOutput_Path(const LogOutput* output);

#endif  // COMMON_LOG_FILE_OUTPUT_H_
