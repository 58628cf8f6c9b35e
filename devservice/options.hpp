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

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string dataDir;
  std::vector<UserSpec> users;
  std::vector<GroupSpec> groups;
  std::vector<BinarySpec> agentBinaries;
  bool testControls = false;
  int threads = 4;
};

base::Result<Options> ParseOptions(const std::vector<std::string>& args);
std::string Usage();

}  // namespace devservice
