// LogConfigLookup: resolves one log setting from its default, the caller's dictionary
// and the configuration store.
//
// Later sources win: the default; the dictionary entry for the key; the store's value
// for the key (with "." and the output kind appended for kinds other than "file"); the
// store's value for "<appPrefix>." + that key. A store value equal to the default counts
// as not set. A short-lived helper of output creation, used on one thread; it borrows
// the dictionary and the interface, which outlive it.
#ifndef COMMON_LOG_LOG_CONFIG_LOOKUP_H_
#define COMMON_LOG_LOG_CONFIG_LOOKUP_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/log/log.h"

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using MallocedString = std::unique_ptr<char, FreeDeleter>;

class LogConfigLookup {
 public:
  enum class Sources {
    kAll,
    kDictionaryOnly,
    kStoreOnly,
  };

  // app_prefix may be null (no prefixed lookup); type_name is the output kind.
  LogConfigLookup(const char* app_prefix, const Dictionary* dict, const LogCfgInterface* cfg,
                  const char* type_name);

  // Null when no source has a value and the default is null.
  MallocedString String(const char* key, const char* default_value,
                        Sources sources = Sources::kAll) const;
  int32_t Int32(const char* key, int32_t default_value, Sources sources = Sources::kAll) const;
  bool Bool(const char* key, bool default_value, Sources sources = Sources::kAll) const;
  // A level name from the table ("none" gives -1); an unknown name leaves the value of
  // the earlier sources.
  int Level(const char* key, int default_value, Sources sources = Sources::kAll) const;

  // The store's string for `key` as it stands, or null (no interface, or not set).
  MallocedString StoreString(const char* key) const;

 private:
  bool UseDictionary(Sources sources) const;
  bool UseStore(Sources sources) const;
  // The store keys to consult, in order: the plain key and the prefixed key (empty
  // when it does not apply).
  std::string StoreKey(const char* key) const;
  std::string PrefixedStoreKey(const char* key) const;

  const char* app_prefix_;
  const Dictionary* dict_;
  const LogCfgInterface* cfg_;
  std::string kind_suffix_;
};

#endif  // COMMON_LOG_LOG_CONFIG_LOOKUP_H_
