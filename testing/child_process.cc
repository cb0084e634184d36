/*
 * Implements RunChild: it builds the child's environment from this process's environment plus the
 * overrides, launches the program with both standard output and standard error on one pipe, and
 * reads that pipe until end of file or the deadline. The same deadline then bounds the wait for
 * the child's exit, and a child still running at that point is killed. The result reports whether
 * the child exited, its status and the collected output.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/process_launcher.h"

extern char** environ;

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env_overrides,
                     std::chrono::milliseconds timeout) {
  ChildResult result;
  std::map<std::string, std::string> env;
  // Splits each NAME=value entry at its first '=', so a later '=' stays in the value; an entry
  // without '=' is skipped.
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq != nullptr) {
      env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
  }
  for (const auto& [key, value] : env_overrides) {
    // An empty override value removes the variable instead of setting it to the empty string.
    if (value.empty()) {
      env.erase(key);
    } else {
      env[key] = value;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : env) {
    env_strings.push_back(key + "=" + value);
  }

  int out[2];
  // O_CLOEXEC keeps both ends from being inherited as they are; the launcher maps the write end
  // onto the child's stdout and stderr.
  if (pipe2(out, O_CLOEXEC) != 0) {
    // A pipe failure returns the default result: exited false, status -1, no output.
    return result;
  }
  ProcessLauncher::Result started = ProcessLauncher(argv)
                                        .SetEnvironment(std::move(env_strings))
                                        .MapDevNull(STDIN_FILENO)
                                        .MapFd(out[1], STDOUT_FILENO)
                                        .MapFd(out[1], STDERR_FILENO)
                                        .Launch();
  // The parent must drop its copy of the write end, or read() would never see end of file once the
  // child is done.
  close(out[1]);
  if (!started.ok()) {
    close(out[0]);
    result.output = std::string("spawn failed: ") + strerror(started.error);
    return result;
  }
  LaunchedProcess& child = started.process;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    // A poll timeout or error loops back to the deadline check, which ends the loop once no time
    // is left.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    ssize_t n = read(out[0], buffer, sizeof(buffer));
    // End of file (every writer closed) or a read error ends collection.
    if (n <= 0) {
      break;
    }
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  // A child may close its output and still run: the timeout holds for its end too.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (timed_out || !child.WaitFor(left)) {
    child.Kill();
  }
  result.exited = child.exited();
  result.status = child.exit_code();
  return result;
}
