# Fails unless the library's dynamic symbol table defines exactly the names listed in
# EXPECTED (one per line). Run as: cmake -DNM=... -DLIBRARY=... -DEXPECTED=... -P this.
execute_process(
  COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_output
  RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${nm_output}")
set(defined "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; absolute version-node symbols (type A) are not code.
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ ]+)$")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND defined "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
list(SORT defined)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  defined:  ${defined}")
endif()
message(STATUS "exports: ${defined}")
