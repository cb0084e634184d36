# pr_library(NAME SRCS ... DEPS ...): a static, position-independent library of our own.
function(pr_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SRCS})
  target_compile_options(${name} PRIVATE ${PR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# pr_test(NAME SRCS ... DEPS ... [LABELS label] [SERIAL] [TIMEOUT seconds] [FIXTURES name]):
# a GoogleTest binary registered with CTest. FIXTURES names CTest fixtures its tests
# require. Declares nothing when BUILD_TESTING is off.
function(pr_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SRCS;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_compile_options(${name} PRIVATE ${PR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    # The property list is flattened on its way to the discovered tests, so a test carries
    # one label.
    list(LENGTH A_LABELS label_count)
    if(label_count GREATER 1)
      message(FATAL_ERROR "pr_test(${name}): give one label, not ${A_LABELS}")
    endif()
    list(APPEND props LABELS ${A_LABELS})
  endif()
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(A_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED ${A_FIXTURES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# pr_benchmark(NAME SRCS ... DEPS ...): a Google Benchmark binary; built, never run by CTest.
# Benchmarks use the test fixtures, so they are built with BUILD_TESTING only.
function(pr_benchmark name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  if(NOT BUILD_TESTING OR NOT PR_BUILD_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SRCS})
  target_compile_options(${name} PRIVATE ${PR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
