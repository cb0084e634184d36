#include "client/startup_error_record.h"

#include "common/log/log.h"
#include "common/log/log_output.h"

namespace {

constexpr char kTypeName[] = "startup-errors";

bool OpenNothing(LogOutput*) { return true; }
// The record owns its output; the facility only finds it gone at Log_Exit.
void FreeNothing(LogOutput*) {}

}  // namespace

StartupErrorRecord::StartupErrorRecord() : output_(std::make_unique<LogOutput>()) {
  // Of the kinds the facility knows, this one may sit beside the file output (and the
  // tests' capture); it is the only one of its kind in the client process.
  output_->signature = kLogOutputSignature2;
  output_->type_name = kTypeName;
  output_->per_line = true;
  output_->file_level = kLogError;
  output_->stderr_level = -1;
  output_->open = &OpenNothing;
  output_->write = &StartupErrorRecord::WriteLine;
  output_->free = &FreeNothing;
  output_->impl = this;
  registered_ = Log_RegisterOutput(output_.get());
}

StartupErrorRecord::~StartupErrorRecord() {
  if (registered_) {
    Log_UnregisterOutput(output_.get());
  }
}

std::vector<std::string> StartupErrorRecord::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

void StartupErrorRecord::WriteLine(LogOutput* output, const LogRecord& /*record*/, const char* text,
                                   size_t length) {
  if (length > 0 && text[length - 1] == '\n') {
    --length;
  }
  if (length > kMaxLineBytes) {
    length = kMaxLineBytes;
  }
  auto* self = static_cast<StartupErrorRecord*>(output->impl);
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (self->lines_.size() == kMaxLines) {
    self->lines_.pop_front();
  }
  self->lines_.emplace_back(text, length);
}
