// String-keyed dictionaries of the base library.
//
// A dictionary holds string and integer entries by key until it is freed. Getters return
// the default when the key is absent. Not thread safe: one owner at a time.
#ifndef BASE_DICTIONARY_H_
#define BASE_DICTIONARY_H_

#include <cstdint>

struct Dictionary;

Dictionary* Dictionary_Create();  // null when out of memory
void Dictionary_Free(Dictionary* dict);  // null is ignored

// A null value removes the key.
void Dict_SetString(Dictionary* dict, const char* value, const char* key);
void Dict_SetLong(Dictionary* dict, int64_t value, const char* key);
void Dict_SetBool(Dictionary* dict, bool value, const char* key);

bool Dict_IsDefined(const Dictionary* dict, const char* key);
// Returns a malloc'ed copy of the value (or of the default; null stays null).
char* Dict_GetString(const Dictionary* dict, const char* default_value, const char* key);
int64_t Dict_GetLong(const Dictionary* dict, int64_t default_value, const char* key);
// "true"/"false" (any case) or a number; anything else gives the default.
bool Dict_GetBool(const Dictionary* dict, bool default_value, const char* key);

#endif  // BASE_DICTIONARY_H_
