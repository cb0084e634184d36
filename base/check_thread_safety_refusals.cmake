# Compiles thread_safety_refusals.cc once per case with Clang's thread-safety analysis
# and -Werror: case 0 must compile, every other case must be refused with its own
# diagnostic. Run as: cmake -DCLANGXX=... -DSOURCE_DIR=... -P this.
set(source ${SOURCE_DIR}/base/thread_safety_refusals.cc)
set(cases
  "0|"
  "1|reading variable 'balance_' requires holding mutex 'mutex_'"
  "2|writing variable 'balance_' requires holding mutex 'mutex_' exclusively"
  "3|calling function 'AuditLocked' requires holding mutex 'mutex_' exclusively"
  "4|cannot call function 'Notify' while mutex 'mutex_' is held"
  "5|writing variable 'rooms_' requires holding mutex 'lock_' exclusively"
  "6|mutex 'lock_' is still held at the end of function"
  "7|writing the value pointed to by 'slots_' requires holding mutex 'queue_lock_' exclusively")
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} case)
  math(EXPR text_start "${bar} + 1")
  string(SUBSTRING "${entry}" ${text_start} -1 expected)
  execute_process(
    COMMAND ${CLANGXX} -std=c++20 -fsyntax-only -Wthread-safety -Werror -DCASE=${case}
            -I${SOURCE_DIR} ${source}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(case EQUAL 0)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "case 0 (correct use) was refused:\n${output}")
    endif()
  elseif(result EQUAL 0)
    message(FATAL_ERROR "case ${case} compiled; expected: ${expected}")
  else()
    string(FIND "${output}" "${expected}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "case ${case} was refused for another reason; expected: "
                          "${expected}\n${output}")
    endif()
  endif()
endforeach()
message(STATUS "thread-safety refusals: all cases as expected")
