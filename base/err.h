// Error texts of the base library.
//
// Callable from any thread: each thread formats into a buffer of its own (thread_local),
// so a text stays valid until that thread's next call.
#ifndef BASE_ERR_H_
#define BASE_ERR_H_

// Text of the calling thread's current errno; valid until the thread's next call.
const char* Err_ErrString();
// Text of the given error number; valid until the thread's next call.
const char* Err_Errno2String(int error_number);

#endif  // BASE_ERR_H_
