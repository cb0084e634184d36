// Product information shown in log headers. The strings are static constants fixed at
// build time: any thread may read them, and they live as long as the process.
#ifndef BASE_PRODUCT_STATE_H_
#define BASE_PRODUCT_STATE_H_

const char* ProductState_GetName();
const char* ProductState_GetVersion();
const char* ProductState_GetBuildNumberString();
const char* ProductState_GetCompilationOption();

#endif  // BASE_PRODUCT_STATE_H_
