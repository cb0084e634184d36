// String-keyed dictionaries of the base library.
#include "base/dictionary.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "base/str_util.h"

// Every value is kept as text; typed getters parse it. Owned by its creator.
struct Dictionary {
  // Keyed by the full key text; typed setters store rendered text, so a later string set replaces
  // a long or bool and vice versa.
  std::map<std::string, std::string> entries;
};

namespace {

// Parses a whole decimal (or 0x hexadecimal) integer; false on anything else.
bool ParseInt64(const std::string& text, int64_t* value) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  // Base 0 lets strtoll pick the base from the prefix: "0x1F" gives 31, and a leading 0 reads as
  // octal, so "010" gives 8; trailing text such as "12abc" fails the whole parse.
  long long v = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') {
    return false;
  }
  *value = v;
  return true;
}

const std::string* Find(const Dictionary* dict, const char* key) {
  if (dict == nullptr || key == nullptr) {
    return nullptr;
  }
  auto it = dict->entries.find(key);
  // The pointer stays valid only until the entry is changed or erased; the getters copy or parse
  // it at once.
  return it == dict->entries.end() ? nullptr : &it->second;
}

void Set(Dictionary* dict, const char* key, std::string value) {
  if (dict == nullptr || key == nullptr) {
    return;
  }
  try {
    // operator[] creates the entry when missing, then the value is moved in.
    dict->entries[key] = std::move(value);
  } catch (const std::bad_alloc&) {
    // Out of memory: the entry keeps its old value (or stays absent).
  }
}

}  // namespace

Dictionary* Dictionary_Create() { return new (std::nothrow) Dictionary; }

void Dictionary_Free(Dictionary* dict) { delete dict; }

void Dict_SetString(Dictionary* dict, const char* value, const char* key) {
  if (value == nullptr) {
    if (dict != nullptr && key != nullptr) {
      dict->entries.erase(key);
    }
    return;
  }
  Set(dict, key, value);
}

void Dict_SetLong(Dictionary* dict, int64_t value, const char* key) {
  char buf[32];
  // 32 bytes hold any int64_t in decimal, sign included (at most 20 characters).
  Str_Sprintf(buf, sizeof(buf), "%" PRId64, value);
  Set(dict, key, buf);
}

void Dict_SetBool(Dictionary* dict, bool value, const char* key) {
  Set(dict, key, value ? "true" : "false");
}

bool Dict_IsDefined(const Dictionary* dict, const char* key) {
  return Find(dict, key) != nullptr;
}

char* Dict_GetString(const Dictionary* dict, const char* default_value, const char* key) {
  const std::string* value = Find(dict, key);
  return UtilSafeStrdup0(value != nullptr ? value->c_str() : default_value);
}

int64_t Dict_GetLong(const Dictionary* dict, int64_t default_value, const char* key) {
  const std::string* value = Find(dict, key);
  int64_t parsed;
  if (value != nullptr && ParseInt64(*value, &parsed)) {
    return parsed;
  }
  return default_value;
}

bool Dict_GetBool(const Dictionary* dict, bool default_value, const char* key) {
  const std::string* value = Find(dict, key);
  if (value == nullptr) {
    return default_value;
  }
  // The words are tried before any integer, so "42" is true and "0" false, while "yes" gives the
  // default.
  if (strcasecmp(value->c_str(), "true") == 0) {
    return true;
  }
  if (strcasecmp(value->c_str(), "false") == 0) {
    return false;
  }
  int64_t parsed;
  if (ParseInt64(*value, &parsed)) {
    return parsed != 0;
  }
  return default_value;
}
