// Stand-in for the host's server-side channel service library "libkrtservice.so", built
// in several variants that leave out functions (see plugin/rpc/CMakeLists.txt), for the
// manager's load and server-role tests. The test opens the same file first and configures it through
// TestKrtService_Configure; the manager's later dlopen then shares that loaded copy.
#include <atomic>
#include <cstdint>

#include "plugin/rpc/krt_server_interface.h"
#include "plugin/rpc/krt_types.h"

namespace {
KRT_SERVICE_QUERY_INTERFACE g_query_interface{};
Bool g_result = KRT_TRUE;
std::atomic<int> g_init_calls{0};
std::atomic<int> g_exit_calls{0};
std::atomic<int64_t> g_last_session{-2};

Bool Answer(KRT_SERVICE_QUERY_INTERFACE* query_interface, void** host_context) {
  ++g_init_calls;
  if (query_interface == nullptr || host_context == nullptr) return KRT_FALSE;
  *query_interface = g_query_interface;
  *host_context = &g_query_interface;
  return g_result;
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void TestKrtService_Configure(
    const KRT_SERVICE_QUERY_INTERFACE* query_interface, Bool result) {
  g_query_interface = *query_interface;
  g_result = result;
  g_init_calls = 0;
  g_exit_calls = 0;
  g_last_session = -2;
}

// Calls of the init and exit functions so far, and the session of the last one that took a
// session (-1 for the functions without one).
__attribute__((visibility("default"))) void TestKrtService_Calls(int* init_calls, int* exit_calls,
                                                                 int64_t* last_session) {
  *init_calls = g_init_calls;
  *exit_calls = g_exit_calls;
  *last_session = g_last_session;
}

#ifndef WITHOUT_SERVER_INIT
__attribute__((visibility("default"))) Bool KRTService_ServerInit(
    const char* token_name, KRT_SERVICE_QUERY_INTERFACE* query_interface, void** host_context) {
  g_last_session = -1;
  return Answer(query_interface, host_context);
}

__attribute__((visibility("default"))) Bool KRTService_ServerInitLP(
    const char* token_name, uint32_t flags, KRT_SERVICE_QUERY_INTERFACE* query_interface,
    void** host_context) {
  g_last_session = -1;
  return Answer(query_interface, host_context);
}
#endif

#ifndef WITHOUT_SERVER_EXIT
__attribute__((visibility("default"))) Bool KRTService_ServerExit() {
  ++g_exit_calls;
  g_last_session = -1;
  return KRT_TRUE;
}
#endif

#ifndef WITHOUT_SERVER_INIT2
__attribute__((visibility("default"))) Bool KRTService_ServerInit2(
    DWORD session_id, const char* token_name, KRT_SERVICE_QUERY_INTERFACE* query_interface,
    void** host_context) {
  g_last_session = session_id;
  return Answer(query_interface, host_context);
}
#endif

#ifndef WITHOUT_SERVER_EXIT2
__attribute__((visibility("default"))) Bool KRTService_ServerExit2(DWORD session_id) {
  ++g_exit_calls;
  g_last_session = session_id;
  return KRT_TRUE;
}
#endif

__attribute__((visibility("default"))) Bool KRTService_MultiServerInit(
    const char* token_name, const KRTService_ServerNotifySink* sink, void* user_data,
    KRTService_ServerInterface* server_interface) {
  return KRT_FALSE;
}

#ifndef WITHOUT_MULTI_SERVER_EXIT
__attribute__((visibility("default"))) Bool KRTService_MultiServerExit() { return KRT_TRUE; }
#endif

}  // extern "C"
