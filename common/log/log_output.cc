// Compatibility of output kinds in the facility's table.
#include "common/log/log_output.h"

#include <initializer_list>

namespace {

// Linear scan: true when any present kind equals any of the listed kinds.
bool AnyOf(const uint32_t* present, size_t count, std::initializer_list<uint32_t> kinds) {
  for (size_t i = 0; i < count; ++i) {
    for (uint32_t kind : kinds) {
      if (present[i] == kind) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The file kind and kind 3 join unless kind 4 or 5 is present. Kind 2 also refuses a second kind
// 2. Kind 4 joins only when none of the file kind, 2, 3 or 5 is present. Kind 5 joins only an
// empty table, and every known kind refuses once it is there, so it always stays alone.
bool LogOutput_CanJoin(uint32_t joining, const uint32_t* present, size_t count) {
  switch (joining) {
    case kLogOutputFileSignature:
    case kLogOutputSignature3:
      return !AnyOf(present, count, {kLogOutputSignature4, kLogOutputSignature5});
    case kLogOutputSignature2:
      return !AnyOf(present, count,
                    {kLogOutputSignature2, kLogOutputSignature4, kLogOutputSignature5});
    case kLogOutputSignature4:
      return !AnyOf(present, count,
                    {kLogOutputFileSignature, kLogOutputSignature2, kLogOutputSignature3,
                     kLogOutputSignature5});
    case kLogOutputSignature5:
      return count == 0;
    default:
      return false;
  }
}
