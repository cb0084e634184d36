// Product information for log headers. The values come from the build.
#include "base/product_state.h"

#ifndef PR_PRODUCT_VERSION
#define PR_PRODUCT_VERSION "0.0.0"
#endif
#ifndef PR_BUILD_NUMBER
#define PR_BUILD_NUMBER ""
#endif

const char* ProductState_GetName() { return "Trevune Print Redirection Client"; }

const char* ProductState_GetVersion() { return PR_PRODUCT_VERSION; }

const char* ProductState_GetBuildNumberString() {
  // A build without a number (a developer build) reports "0".
  static constexpr char kBuild[] = PR_BUILD_NUMBER;
  return kBuild[0] != '\0' ? kBuild : "0";
}

const char* ProductState_GetCompilationOption() {
#ifdef NDEBUG
  return "release";
#else
  return "debug";
#endif
}
