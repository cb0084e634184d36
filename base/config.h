// The product configuration store and the preference bracket of the base library.
//
// The store is a process-wide table of string values by key. Nothing in the product
// writes it; `Config_Set` exists so that tests can put values in. Lookups format the key
// with `format` (always "%s" in practice) before reading. Thread safe.
#ifndef BASE_CONFIG_H_
#define BASE_CONFIG_H_

#include <cstdint>

// Brackets the use of the store; Preference_Exit empties it. Init returns true.
bool Preference_Init();
void Preference_Exit();

void Config_Set(const char* key, const char* value);  // null value removes the key

// Malloc'ed copy of the stored string or of the default (null stays null).
char* Config_GetString(const char* default_value, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int32_t Config_GetLong(int32_t default_value, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
bool Config_GetBool(bool default_value, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
bool Config_NotSet(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // BASE_CONFIG_H_
