// The process-wide configuration store of the base library.
#include "base/config.h"

#include <pthread.h>
#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>

#include "base/str_util.h"
#include "base/unload_hooks.h"

namespace {

// Guards `Store()`. Static initialisation: usable before main and from any thread.
pthread_mutex_t store_mutex = PTHREAD_MUTEX_INITIALIZER;

using ConfigStore = std::map<std::string, std::string>;

// The store lives for the whole process (never destroyed, so lookups from exit handlers
// and late threads stay valid); a library copy frees it at unload (base/unload_hooks.h).
ConfigStore& Store() {
  // A function-local static is initialised once even under concurrent first calls; the lambda
  // allocates the map and registers its deletion in one step.
  static auto* store = [] {
    auto* created = new ConfigStore;
    UnloadHooks_Register([](void* object) { delete static_cast<ConfigStore*>(object); }, created);
    return created;
  }();
  return *store;
}

// Formats the key; nullopt when formatting fails or memory is short.
std::optional<std::string> FormatKey(const char* format, va_list args) {
  if (format == nullptr) {
    return std::nullopt;
  }
  va_list copy;
  // The first vsnprintf consumes the copy, leaving args intact for the second pass at full size.
  va_copy(copy, args);
  char buf[256];
  int n = vsnprintf(buf, sizeof(buf), format, copy);
  va_end(copy);
  if (n < 0) {
    return std::nullopt;
  }
  try {
    // n excludes the terminator: a 300-character key gives n = 300, misses the 256-byte buffer, is
    // formatted into 301 bytes and cut back to 300.
    if (static_cast<size_t>(n) < sizeof(buf)) {
      return std::string(buf, static_cast<size_t>(n));
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    return big;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Copy of the stored value, nullopt when absent.
std::optional<std::string> Lookup(const std::optional<std::string>& key) {
  if (!key) {
    return std::nullopt;
  }
  // The value is copied while the lock is held, so the caller keeps it after another thread
  // changes or erases the entry.
  std::optional<std::string> result;
  pthread_mutex_lock(&store_mutex);
  try {
    auto& store = Store();
    auto it = store.find(*key);
    if (it != store.end()) {
      result = it->second;
    }
  } catch (const std::bad_alloc&) {
    // A failed copy reads as absent, and the unlock below still runs.
    result.reset();
  }
  pthread_mutex_unlock(&store_mutex);
  return result;
}

}  // namespace

bool Preference_Init() { return true; }

// Empties the map but keeps it, so later lookups and sets still work.
void Preference_Exit() {
  pthread_mutex_lock(&store_mutex);
  Store().clear();
  pthread_mutex_unlock(&store_mutex);
}

void Config_Set(const char* key, const char* value) {
  if (key == nullptr) {
    return;
  }
  pthread_mutex_lock(&store_mutex);
  try {
    if (value == nullptr) {
      // Erasing an absent key changes nothing.
      Store().erase(key);
    } else {
      Store()[key] = value;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the store is left as it was.
  }
  pthread_mutex_unlock(&store_mutex);
}

char* Config_GetString(const char* default_value, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::optional<std::string> key = FormatKey(format, args);
  va_end(args);
  // A null or failed format gives no key, so the lookup misses and the default is used.
  std::optional<std::string> value = Lookup(key);
  return UtilSafeStrdup0(value ? value->c_str() : default_value);
}

int32_t Config_GetLong(int32_t default_value, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::optional<std::string> key = FormatKey(format, args);
  va_end(args);
  std::optional<std::string> value = Lookup(key);
  if (!value || value->empty()) {
    return default_value;
  }
  // strtoll sets errno only on overflow, so it is cleared first; "20x" stops at "x", and
  // "99999999999" fits long long but not int32_t, both giving the default.
  errno = 0;
  char* end = nullptr;
  long long parsed = strtoll(value->c_str(), &end, 10);
  if (errno != 0 || end == value->c_str() || *end != '\0' || parsed < INT32_MIN ||
      parsed > INT32_MAX) {
    return default_value;
  }
  return static_cast<int32_t>(parsed);
}

bool Config_GetBool(bool default_value, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::optional<std::string> key = FormatKey(format, args);
  va_end(args);
  std::optional<std::string> value = Lookup(key);
  if (!value) {
    return default_value;
  }
  const char* text = value->c_str();
  // The words match in any case, the digits only as exactly "1" or "0"; "yes" or "2" give the
  // default.
  if (strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0) {
    return true;
  }
  if (strcasecmp(text, "false") == 0 || strcmp(text, "0") == 0) {
    return false;
  }
  return default_value;
}

bool Config_NotSet(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::optional<std::string> key = FormatKey(format, args);
  va_end(args);
  // A key that could not be formatted also counts as not set.
  return !Lookup(key).has_value();
}
