# Loaded by scripts/check-notest-build.sh through CMAKE_PROJECT_INCLUDE: looking for a test
# framework fails the configure, as it would on a machine that has none. A build with
# -DBUILD_TESTING=OFF must configure and build with this in place.
macro(find_package pr_package)
  if("${pr_package}" MATCHES "^(GTest|GMock|benchmark)$")
    message(FATAL_ERROR "find_package(${pr_package}) was called in a build without tests")
  endif()
  _find_package(${ARGV})
endmacro()
