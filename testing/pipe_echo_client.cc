// A stand-in for the client process on the bridge's pipes, for tests and the benchmark.
//
// Reads frames (8-byte header {pduType, payloadLength} and payload) from standard input and
// writes each one back unchanged to standard output, event frames included, so a test
// sees through the agent's end what reached the client. It exits 0 on the StopClient
// event frame (not echoed) and at the end of its input. A PDU of type 3 whose payload is
// one of these texts is a command instead:
//   "exit:N"       exit at once with status N
//   "garbage"      write a header announcing 0xFFFFFF00 payload bytes and a few bytes more
//   "truncated"    write a header announcing 100 bytes, 10 of them, and exit 0
//   "flood:N:S"    write N PDUs of type 0 with S-byte payloads
//   "sink:N"       read the next N frames without writing them back, then write one PDU
//                  of type 0 whose payload is "sunk"
// It opens nothing itself, so its descriptors are exactly what it inherited.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool ReadAll(void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t got = read(STDIN_FILENO, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = write(STDOUT_FILENO, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The whole frame in one write, as the real client writes its frames.
std::vector<uint8_t> Frame(uint32_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(8 + payload.size());
  const uint32_t header[2] = {type, static_cast<uint32_t>(payload.size())};
  memcpy(frame.data(), header, sizeof(header));
  if (!payload.empty()) memcpy(frame.data() + 8, payload.data(), payload.size());
  return frame;
}

bool WriteFrame(uint32_t type, const std::vector<uint8_t>& payload) {
  const std::vector<uint8_t> frame = Frame(type, payload);
  return WriteAll(frame.data(), frame.size());
}

// Runs a command; false when the client should stop.
bool RunCommand(const std::string& command) {
  if (command.rfind("exit:", 0) == 0) {
    _exit(atoi(command.c_str() + 5));
  }
  if (command == "garbage") {
    uint32_t header[2] = {0x7A7A7A7A, 0xFFFFFF00};
    WriteAll(header, sizeof(header));
    WriteAll("not a frame", 11);
    return true;
  }
  if (command == "truncated") {
    uint32_t header[2] = {0, 100};
    WriteAll(header, sizeof(header));
    WriteAll("0123456789", 10);
    _exit(0);
  }
  if (command.rfind("flood:", 0) == 0) {
    unsigned long count = strtoul(command.c_str() + 6, nullptr, 10);
    size_t colon = command.find(':', 6);
    unsigned long size =
        colon == std::string::npos ? 0 : strtoul(command.c_str() + colon + 1, nullptr, 10);
    const std::vector<uint8_t> frame = Frame(0, std::vector<uint8_t>(size, 0x5A));
    for (unsigned long i = 0; i < count; ++i) {
      if (!WriteAll(frame.data(), frame.size())) return false;
    }
    return true;
  }
  if (command.rfind("sink:", 0) == 0) {
    unsigned long count = strtoul(command.c_str() + 5, nullptr, 10);
    std::vector<uint8_t> frame;
    for (unsigned long i = 0; i < count; ++i) {
      uint32_t header[2];
      if (!ReadAll(header, sizeof(header))) return false;
      frame.resize(header[1]);
      if (!ReadAll(frame.data(), header[1])) return false;
    }
    const std::string sunk = "sunk";
    return WriteFrame(0, std::vector<uint8_t>(sunk.begin(), sunk.end()));
  }
  return true;
}

}  // namespace

int main() {
  std::vector<uint8_t> frame;
  for (;;) {
    uint32_t header[2];
    if (!ReadAll(header, sizeof(header))) return 0;
    frame.resize(sizeof(header) + header[1]);
    memcpy(frame.data(), header, sizeof(header));
    if (!ReadAll(frame.data() + sizeof(header), header[1])) return 0;
    if (header[0] == 4 && header[1] == 4) {
      uint32_t code;
      memcpy(&code, frame.data() + sizeof(header), sizeof(code));
      if (code == 5) return 0;  // StopClient
    }
    if (header[0] == 3) {
      std::string command(frame.begin() + sizeof(header), frame.end());
      if (!RunCommand(command)) return 0;
      continue;
    }
    if (!WriteAll(frame.data(), frame.size())) return 0;
  }
}
