// mervox/osdetails: the operating system's name and major version.
//
// Start-up asks once for the system's name (from the build) and its major
// version (from the system), prints them as one line ("linux 12") and decides
// by them whether the launch agent and the single-instance lock are needed
// (only on "darwin" before 13). On Linux the version comes from
// /etc/os-release (or /usr/lib/os-release); nothing on Linux depends on it,
// so a missing file or VERSION_ID gives the version 0 instead of an error.
// Thread-safe: every call probes anew.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace mervox::osdetails {

// The operating-system record.
struct Store {
  std::string Name;                        // "linux", "darwin", "windows"
  std::string ProductName = "unknown";     // as the system reports it
  std::string ProductVersion = "unknown";  // such as 14.4.1 or 12
  std::string Arch;                        // "amd64" or "arm64"

  // The number before the first "." of ProductVersion: "no vaersion found"
  // for an empty or "unknown" version, else the number parser's error.
  base::Result<int64_t> MainVersion() const;
};

// A probe's answer: product name and product version.
struct Product {
  std::string name = "unknown";
  std::string version = "unknown";
};

// The name and processor of this build.
std::string BuildName();
std::string BuildArch();

// The record for the build's system, with the probe's error (the record is
// filled as far as the probe got, also on error); a name without a probe
// gives the error "unknown operating system: <name>".
std::pair<Store, base::Error> Get();
std::pair<Store, base::Error> GetFor(std::string_view name);

struct NameAndVersion {
  std::string name;
  int64_t major = 0;
};

// Get, then MainVersion; prints "<name> <major>" on success. Any error gives
// the error (the caller ends start-up). On Linux a failed probe or a missing
// version is the version 0, not an error.
base::Result<NameAndVersion> GetNameAndMainVersion();
// The decision of GetNameAndMainVersion for a given probe outcome, without
// printing.
base::Result<NameAndVersion> NameAndMainVersion(const Store& s, const base::Error& probeErr);

// The probes.
std::pair<Product, base::Error> GetDarwinVersion();  // runs "sw_vers"
// Reads the first os-release file of `paths` that exists: the product name
// from the line "ID=...", the version from "VERSION_ID=..." (digits and
// points), each with or without double quotes; a missing line leaves its text
// empty. No file: ("unknown", "unknown", the error).
std::pair<Product, base::Error> GetLinuxVersion(const std::vector<std::string>& paths = {
                                                    "/etc/os-release", "/usr/lib/os-release"});
Product ParseOSRelease(std::string_view text);
std::pair<Product, base::Error> GetWindowsVersion();  // runs "cmd.exe"
// The product version named by a "cmd.exe" banner such as
// "Microsoft Windows [Version 10.0.19045.2965]", or "unknown".
std::string WindowsVersionFromBanner(std::string_view banner);

// Runs argv (found through PATH, no shell) and gives its standard output.
base::Result<std::string> CommandOutput(const std::vector<std::string>& argv);

}  // namespace mervox::osdetails
