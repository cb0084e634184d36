// LogConfigLookup: resolves one log setting from its sources.
#include "common/log/log_config_lookup.h"

#include <cstring>

#include "base/dictionary.h"
#include "common/log/log_level_table.h"

namespace {

// Two nulls count as equal and a null against a string as different, so String can compare a store
// result with a null default without handing a null to strcmp.
bool SameString(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return strcmp(a, b) == 0;
}

}  // namespace

// The kind suffix stays empty for a null type name and for "file"; any other kind, such as
// "syslog", gives ".syslog", which every store key then carries.
LogConfigLookup::LogConfigLookup(const char* app_prefix, const Dictionary* dict,
                                 const LogCfgInterface* cfg, const char* type_name)
    : app_prefix_(app_prefix), dict_(dict), cfg_(cfg) {
  if (type_name != nullptr && strcmp(type_name, "file") != 0) {
    kind_suffix_ = std::string(".") + type_name;
  }
}

// kStoreOnly and a null dictionary both skip the dictionary; UseStore mirrors this for
// kDictionaryOnly and a null interface.
bool LogConfigLookup::UseDictionary(Sources sources) const {
  return dict_ != nullptr && sources != Sources::kStoreOnly;
}

bool LogConfigLookup::UseStore(Sources sources) const {
  return cfg_ != nullptr && sources != Sources::kDictionaryOnly;
}

// For kind "syslog", "log.append" becomes "log.append.syslog"; for "file" the key is unchanged.
std::string LogConfigLookup::StoreKey(const char* key) const { return key + kind_suffix_; }

// An empty string marks the prefixed key as not applicable, and the lookup loops skip it. With
// prefix "krtplugin" and kind "file", "log.keepOld" becomes "krtplugin.log.keepOld".
std::string LogConfigLookup::PrefixedStoreKey(const char* key) const {
  if (app_prefix_ == nullptr || app_prefix_[0] == '\0') {
    return std::string();
  }
  return std::string(app_prefix_) + "." + key + kind_suffix_;
}

MallocedString LogConfigLookup::String(const char* key, const char* default_value,
                                       Sources sources) const {
  // The result starts as an owned copy of the default, so the caller frees one heap string
  // whichever source supplies it.
  MallocedString value(default_value != nullptr ? strdup(default_value) : nullptr);
  if (UseDictionary(sources) && Dict_IsDefined(dict_, key)) {
    value.reset(Dict_GetString(dict_, default_value, key));
  }
  if (UseStore(sources)) {
    // The plain key is read before the prefixed key, so a prefixed value overrides the plain one,
    // and both override the dictionary.
    for (const std::string& store_key : {StoreKey(key), PrefixedStoreKey(key)}) {
      if (store_key.empty()) {
        continue;
      }
      MallocedString stored(cfg_->get_string(default_value, "%s", store_key.c_str()));
      // A store value equal to the default is treated as unset, so it cannot undo an earlier
      // source: dictionary 7, store 3 and default 3 give 7.
      if (!SameString(stored.get(), default_value)) {
        value = std::move(stored);
      }
    }
  }
  return value;
}

int32_t LogConfigLookup::Int32(const char* key, int32_t default_value, Sources sources) const {
  int32_t value = default_value;
  if (UseDictionary(sources) && Dict_IsDefined(dict_, key)) {
    // The dictionary holds 64-bit numbers; the setting is their low 32 bits.
    value = static_cast<int32_t>(Dict_GetLong(dict_, default_value, key));
  }
  if (UseStore(sources)) {
    for (const std::string& store_key : {StoreKey(key), PrefixedStoreKey(key)}) {
      if (store_key.empty()) {
        continue;
      }
      int32_t stored = cfg_->get_long(default_value, "%s", store_key.c_str());
      // The same rule as String: a stored number equal to the default never replaces a dictionary
      // value.
      if (stored != default_value) {
        value = stored;
      }
    }
  }
  return value;
}

bool LogConfigLookup::Bool(const char* key, bool default_value, Sources sources) const {
  bool value = default_value;
  if (UseDictionary(sources) && Dict_IsDefined(dict_, key)) {
    value = Dict_GetBool(dict_, default_value, key);
  }
  if (UseStore(sources)) {
    for (const std::string& store_key : {StoreKey(key), PrefixedStoreKey(key)}) {
      if (store_key.empty()) {
        continue;
      }
      bool stored = cfg_->get_bool(default_value, "%s", store_key.c_str());
      if (stored != default_value) {
        value = stored;
      }
    }
  }
  return value;
}

// Every source holds a level name, not a number. LogLevel_FromName writes value only for a known
// name, so an unknown or absent name keeps what the earlier sources gave. Unlike the other
// getters, a store name for the default level still overrides the dictionary.
int LogConfigLookup::Level(const char* key, int default_value, Sources sources) const {
  int value = default_value;
  if (UseDictionary(sources) && Dict_IsDefined(dict_, key)) {
    MallocedString name(Dict_GetString(dict_, nullptr, key));
    LogLevel_FromName(name.get(), &value);
  }
  if (UseStore(sources)) {
    for (const std::string& store_key : {StoreKey(key), PrefixedStoreKey(key)}) {
      if (store_key.empty()) {
        continue;
      }
      // A null default lets an unset key yield null, which LogLevel_FromName rejects without
      // touching value.
      MallocedString name(cfg_->get_string(nullptr, "%s", store_key.c_str()));
      LogLevel_FromName(name.get(), &value);
    }
  }
  return value;
}

// Reads the key as given, without the kind suffix or the application prefix, and ignores the
// dictionary.
MallocedString LogConfigLookup::StoreString(const char* key) const {
  if (cfg_ == nullptr || key == nullptr) {
    return MallocedString();
  }
  return MallocedString(cfg_->get_string(nullptr, "%s", key));
}
