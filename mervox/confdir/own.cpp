/*
 * Keeps a process-wide list of the agent's own paths and answers whether a path below a watched
 * folder is one of them. AddOwn and Below bring paths to the same link-resolved form, so plain
 * string comparison is enough. Below turns the list, the temporary folders and the executable's
 * folder into entries relative to the root. Contains then works on that snapshot alone, without
 * the lock or the file system, so a path added later needs a new snapshot.
 */
#include "mervox/confdir/own.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

namespace mervox::confdir {
namespace {

// mu guards paths, which holds resolved paths without duplicates.
struct Registry {
  std::mutex mu;
  std::vector<std::string> paths;
};

Registry& TheRegistry() {
  static auto* r = new Registry;  // never destroyed: engines run to the exit
  return *r;
}

std::optional<std::string> Real(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The path with every link resolved; a path that does not exist (yet) is
// taken as its resolved parent folder and its name.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  // Normalising keeps a trailing slash, which the loop below strips so that the last element is a
  // real name when the path is split.
  std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) abs = path;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  if (auto r = Real(abs)) return *r;
  const auto slash = abs.find_last_of('/');
  if (slash == std::string::npos) return abs;
  const std::string parent = slash == 0 ? "/" : abs.substr(0, slash);
  // A parent of "/" becomes "" because the appended part already starts with a slash; otherwise
  // "/x" would turn into "//x".
  if (auto r = Real(parent)) return (*r == "/" ? "" : *r) + abs.substr(slash);
  return abs;
}

// where relative to root: "" for root itself, nullopt when it is not below.
std::optional<std::string> RelativeTo(const std::string& root, const std::string& where) {
  if (where == root) return std::string();
  if (root == "/") return where.size() > 1 ? std::optional(where.substr(1)) : std::nullopt;
  // The slash check keeps siblings apart: below "/home/a", "/home/a/x" gives "x" but "/home/ab"
  // gives nothing.
  if (where.size() > root.size() && where.compare(0, root.size(), root) == 0 &&
      where[root.size()] == '/')
    return where.substr(root.size() + 1);
  return std::nullopt;
}

bool Inside(const std::string& inner, const std::string& outer) {
  return inner == outer || RelativeTo(outer, inner).has_value();
}

// The folders the agent makes its temporary files in.
std::vector<std::string> TempFolders() {
  std::vector<std::string> out;
  const char* env = std::getenv("TMPDIR");
  out.push_back(env && *env ? env : "/tmp");
  std::error_code ec;
  auto sys = std::filesystem::temp_directory_path(ec);
  if (!ec) out.push_back(sys.string());
  return out;
}

std::optional<std::string> ExecutableFolder() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string p(buf, static_cast<size_t>(n));
  // Linux appends this to the link's text once the running executable's file has been unlinked;
  // the folder is wanted without it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(),
                                              kDeleted) == 0)
    p.resize(p.size() - kDeleted.size());
  const auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  return p.substr(0, std::max<size_t>(slash, 1));
}

}  // namespace

void AddOwn(const std::string& path) {
  if (path.empty()) return;
  // Resolved before the lock is taken, so file system calls never hold up other users of the list.
  std::string r = Resolved(path);
  Registry& reg = TheRegistry();
  std::lock_guard lk(reg.mu);
  if (std::find(reg.paths.begin(), reg.paths.end(), r) == reg.paths.end())
    reg.paths.push_back(std::move(r));
}

OwnEntries OwnEntries::Below(const std::string& root) {
  OwnEntries out;
  const std::string r = Resolved(root);
  {
    Registry& reg = TheRegistry();
    std::lock_guard lk(reg.mu);
    for (const std::string& p : reg.paths) {
      // The root is an own path or lies in one, so everything below it is the agent's.
      if (Inside(r, p)) out.all_ = true;
      if (auto rel = RelativeTo(r, p); rel && !rel->empty()) out.paths_.push_back(*rel);
    }
  }
  auto addNamed = [&](const std::string& folder, const char* prefix, size_t n) {
    // A folder outside the root is skipped; the root itself gives an empty dir.
    if (auto rel = RelativeTo(r, Resolved(folder))) out.named_.push_back({*rel, prefix, n});
  };
  for (const std::string& t : TempFolders()) {
    addNamed(t, "temp", 6);       // mkdtemp folders of downloads and updates
    addNamed(t, "tmpfile-", 6);   // spool files of the row lists
  }
  if (auto exeDir = ExecutableFolder()) addNamed(*exeDir, ".mervox-update-", 10);
  return out;
}

bool OwnEntries::Contains(std::string_view rel) const {
  if (all_) return true;
  for (const std::string& p : paths_) {
    // A match must end at a slash: "data/a.db" covers "data/a.db/x" but not "data/a.db-old".
    if (rel == p || (rel.size() > p.size() && rel.compare(0, p.size(), p) == 0 &&
                     rel[p.size()] == '/'))
      return true;
  }
  for (const NamedIn& d : named_) {
    std::string_view rest = rel;
    if (!d.dir.empty()) {
      if (rest.size() <= d.dir.size() || rest.compare(0, d.dir.size(), d.dir) != 0 ||
          rest[d.dir.size()] != '/')
        continue;
      rest.remove_prefix(d.dir.size() + 1);
    }
    // Only the first element under the folder is tested, so things inside a private folder match
    // too: "tmp/tempAb12Cd/mervox" with dir "tmp" tests "tempAb12Cd", 4 + 6 characters long.
    std::string_view name = rest.substr(0, rest.find('/'));
    if (name.size() != d.prefix.size() + d.n || name.compare(0, d.prefix.size(), d.prefix) != 0)
      continue;
    // The cast matters because isalnum is undefined for negative char values, which bytes of
    // non-ASCII names can be.
    if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(d.prefix.size()), name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      return true;
  }
  return false;
}

}  // namespace mervox::confdir
