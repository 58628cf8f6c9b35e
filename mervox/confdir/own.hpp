// mervox/confdir/own: the agent's own files, which are never synced.
//
// A watched folder may hold the agent's own files: the user adds the home
// folder (which holds the configuration folder with "conf.yaml" and its
// service token, the folders' databases and their -wal, -shm and -journal
// files, the log files), or a folder that holds the temporary folder (with
// the agent's private folders "tempXXXXXX" and spool files "tmpfile-XXXXXX")
// or the executable (with its update file ".mervox-update-..." while one is
// written). AddOwn registers a file or folder as the agent's for the life of
// the process; OwnEntries::Below tells, for one watched folder, which paths
// below it are the agent's, so that the walk, the stored-row check, the
// watcher and the download pass leave them alone. Paths are compared with
// every symbolic link resolved, so a watched folder reached through a link
// is seen as the folder it is.
//
// Thread-safe. An OwnEntries is a snapshot: build one per pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mervox::confdir {

// The file or folder at path (and everything beneath it) is the agent's.
void AddOwn(const std::string& path);

class OwnEntries {
 public:
  // The agent's entries below the watched folder root (any path; links in it
  // are resolved).
  static OwnEntries Below(const std::string& root);

  // True when rel (relative to the root, "/" between elements) is one of the
  // agent's files or folders or lies beneath one.
  bool Contains(std::string_view rel) const;

 private:
  // A folder below the root (relative, "" for the root itself) in which
  // names with one of the prefixes followed by exactly n characters of
  // letters and digits are the agent's.
  struct NamedIn {
    std::string dir;
    std::string prefix;
    size_t n = 0;
  };
  bool all_ = false;  // the root lies inside an own folder
  std::vector<std::string> paths_;
  std::vector<NamedIn> named_;
};

}  // namespace mervox::confdir
