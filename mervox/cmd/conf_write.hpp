// mervox/cmd/conf_write: writing "conf.yaml" and changing it safely.
//
// WriteConf writes the whole file through the YAML emitter into a temporary
// file in the same folder (owner-only, mode 0600), syncs it and renames it
// into place, so a reader always finds either the old or the new file whole.
// UpdateConf is the one read-modify-write cycle: under the Store's confMu it
// reads the file anew, applies the change and writes the result, so two
// cycles never lose each other's change. No network wait may happen inside a
// change function. addConfDir and removeConfDir are such cycles.
// Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "mervox/cmd/conf.hpp"

namespace mervox::cmd {

class Store;

// The YAML text of a configuration: keys email, token, groups (groupid,
// name, walkpaths), texts always quoted, a group without folders written with
// "walkpaths: []". A text that is not valid UTF-8 cannot be written in YAML
// unchanged: it is refused ("yaml: cannot write the e-mail address: not valid
// UTF-8"), and WriteConf then leaves the file as it was.
base::Result<std::string> ConfToYAML(const Conf& c);

// Writes the whole configuration to path (see above). A text larger than
// the reader takes (kMaxConfSize) is refused ("write /x/conf.yaml:
// configuration too large (...)") and the file is left as it was.
base::Error WriteConf(const std::string& path, const Conf& c);

// Makes the configuration fit in limit bytes of YAML by leaving out groups
// without folders, the last ones first, keeping the order of the rest; gives
// how many were left out (0 when it fitted). An error when even the groups
// with folders do not fit (nothing is changed then).
base::Result<size_t> FitConf(Conf& c, uint64_t limit = kMaxConfSize);

// Reads path; a file that does not exist is created with the empty
// configuration first. Call under confMu.
base::Result<Conf> ReadOrCreateConf(const std::string& path);

// The configuration as it may be printed: the token is left out.
std::string DescribeConf(const Conf& c);

// A group without a walkpaths key (hand-written) gets an empty folder list.
void NormaliseWalkPaths(Conf& c);

// Under s.confMu: read (creating the file when missing), change, and write
// when the change reports that it changed something. The change's error ends
// the cycle with nothing written. Gives the configuration as it now is.
base::Result<Conf> UpdateConf(Store& s, const std::function<base::Result<bool>(Conf&)>& change);

// Adds dirPath to every group named groupName (byte for byte) and gives the
// last such group. Errors: "empty groupName (%s) or dirPath (%s)",
// "no group with name: %s", or the write's.
base::Result<Group> AddConfDir(Store& s, const std::string& groupName, const std::string& dirPath);

// Removes every entry equal to dirPath from the groups named groupName; true
// also when nothing matched.
base::Result<bool> RemoveConfDir(Store& s, const std::string& groupName,
                                 const std::string& dirPath);

}  // namespace mervox::cmd
