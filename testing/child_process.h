// Runs a program for a test and collects its exit status.
//
// The child gets the test's environment with the given overrides (an empty value
// unsets a variable), its standard input from /dev/null, and is killed when it
// outlives the timeout.
#ifndef TESTING_CHILD_PROCESS_H_
#define TESTING_CHILD_PROCESS_H_

#include <chrono>
#include <map>
#include <string>
#include <vector>

struct ChildResult {
  bool exited = false;  // false: killed by a signal or by the timeout
  int status = -1;      // exit status when exited
  std::string output;   // standard output and standard error, interleaved
};

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env_overrides,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

#endif  // TESTING_CHILD_PROCESS_H_
