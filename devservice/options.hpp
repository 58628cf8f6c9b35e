// devservice/options: the command line of the development service.
//
//   devservice --listen 127.0.0.1:0 --data DIR [--user EMAIL:PASSWORD]...
//              [--group ID:NAME:EMAIL[,EMAIL...]]... [--agent-binary PLATFORM=FILE]...
//              [--test-controls]
//
// Values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace devservice {

struct UserSpec {
  std::string email;
  std::string password;
};

struct GroupSpec {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> members;
};

struct BinarySpec {
  std::string platform;  // a metadata key: "linux-amd64", "beta-linux-amd64", ...
  std::string file;
};

// How the HTTP server protects itself (not on the command line; tests set
// short times).
struct ServerLimits {
  size_t headerLimit = 16 * 1024;  // a request head; trailer fields are refused
  // For the whole request head, from the connection's start or from the
  // first byte of a later request on a kept connection.
  base::Duration headTimeout = base::seconds(5);
  // A kept connection's wait for the first byte of its next request.
  base::Duration idleTimeout = base::seconds(60);
  // The longest pause while a body comes in.
  base::Duration bodyTimeout = base::seconds(60);
  // Open connections, push connections included. At the cap the one that has
  // waited longest without delivering a request head is closed to make room.
  size_t maxConnections = 512;
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string dataDir;
  std::vector<UserSpec> users;
  std::vector<GroupSpec> groups;
  std::vector<BinarySpec> agentBinaries;
  bool testControls = false;
  int threads = 4;
  ServerLimits limits{};
};

base::Result<Options> ParseOptions(const std::vector<std::string>& args);
std::string Usage();

}  // namespace devservice
