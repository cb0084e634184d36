// LogCapture: records what the log facility delivers, for tests.
#include "testing/log_capture.h"

#include <cstdio>

#include "common/log/log_output.h"

// The captured lines; written by the facility (under its lock) and read by the test.
struct LogCapture::Store {
  // mutable so that the const readers (Lines, Count, WaitFor, Dump) can lock and wait.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Line> lines;  // guarded by mutex
};

namespace {

constexpr char kCaptureTypeName[] = "capture";

bool CaptureOpen(LogOutput*) { return true; }

// The facility frees its outputs at Log_Exit; this one belongs to its LogCapture, which
// then merely finds it gone from the table.
void CaptureFree(LogOutput*) {}

}  // namespace

// Only one trailing newline is removed, and the copy uses `length`, so the text need not end in
// NUL. `impl` is the Store that the constructor set. The notify runs after the lock is released,
// so woken waiters do not block on it.
void LogCapture::WriteLine(LogOutput* output, const LogRecord& record, const char* text,
                           size_t length) {
  if (length > 0 && text[length - 1] == '\n') {
    --length;
  }
  auto* store = static_cast<Store*>(output->impl);
  {
    std::lock_guard<std::mutex> lock(store->mutex);
    store->lines.push_back(Line{record.level, std::string(text, length)});
  }
  store->changed.notify_all();
}

// The Store exists before registration, so `impl` points to it before the facility can call
// WriteLine. The stderr level of -1 keeps this output to its file level.
LogCapture::LogCapture(int level) : store_(std::make_unique<Store>()) {
  output_ = std::make_unique<LogOutput>();
  output_->signature = kLogOutputSignature3;
  output_->type_name = kCaptureTypeName;
  output_->per_line = true;
  output_->file_level = level;
  output_->stderr_level = -1;
  output_->open = &CaptureOpen;
  output_->write = &LogCapture::WriteLine;
  output_->free = &CaptureFree;
  output_->impl = store_.get();
  registered_ = Log_RegisterOutput(output_.get());
  if (!registered_) {
    fprintf(stderr,
            "LogCapture: the log facility refused the capture output "
            "(is another LogCapture alive?)\n");
  }
}

// An output that was refused is never handed back, leaving the other capture's registration
// untouched.
LogCapture::~LogCapture() {
  if (registered_) {
    Log_UnregisterOutput(output_.get());
  }
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  return store_->lines;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

// Substring match. A line counts once however often the text appears in it.
int LogCapture::Count(std::string_view text) const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  int count = 0;
  for (const Line& line : store_->lines) {
    if (line.text.find(text) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// The predicate runs first over lines already kept, so an earlier match returns true at once. It
// is run again on each notify from WriteLine.
bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(store_->mutex);
  return store_->changed.wait_for(lock, timeout, [&] {
    for (const Line& line : store_->lines) {
      if (line.text.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(store_->mutex);
  store_->lines.clear();
}

std::string LogCapture::Dump() const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  std::string out;
  if (!registered_) {
    out += "(capture not registered: another LogCapture is alive?)\n";
  }
  for (const Line& line : store_->lines) {
    out += "[" + std::to_string(line.level) + "] " + line.text + "\n";
  }
  return out;
}
