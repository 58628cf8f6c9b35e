// tests/e2e/sync_checker: the randomized two-device checker.
//
// Two agents A and B on one account and one group, each on its own folder,
// and devservice (with its test controls) as the service and as a third
// device: real processes, the agents supervised as the app supervises them
// (started again with the same key and port when they end), their waits
// scaled down (TIDEWELL_ENGINE_TIME_SCALE). The checker runs rounds; in each
//   1. users work on A, on B and on the service (`put`) on a small tree, at
//      random moments, many while the agents are mid-cycle, some right after
//      an agent placed or removed the same path;
//   2. faults come at random moments: agents killed, stopped, offline for
//      the round; routes failing, stalling or closing; the push channel
//      closed; the service stopped and started again on its data;
//   3. everything settles: both agents say "Up to date" and the trees stop
//      changing, within a generous bound;
//   4. the promises hold (Model below): the three trees are equal, nothing a
//      user wrote is lost, nothing a user removed is back, no conflict copy
//      where only one device acted, no temporary files, no exit of an agent
//      that nobody asked for.
// Every random choice comes from one seeded generator, printed first;
// TIDEWELL_CHECK_SEED replays a run (its schedule exactly; what an operation
// finds on disk depends on the agents' timing), TIDEWELL_CHECK_ROUNDS and
// TIDEWELL_CHECK_SECONDS bound it. A failed promise prints the seed, the
// round, that round's operations and faults, the three trees and the last
// lines of the agents and the service, and ends with exit status 1.
// TIDEWELL_CHECK_SKIP (kinds by name, comma-separated) leaves kinds out;
// TIDEWELL_CHECK_VERBOSE prints each operation and fault as it happens;
// TIDEWELL_CHECK_PLAN prints the kinds the rounds would run, and runs none.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "tests/e2e/sync_device.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kGroup = 7;
constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "pw-checker";
// How long a round may take to settle: sanitized agents on a loaded 2-core
// machine, after a service restart and a stall that waits out a timeout.
constexpr auto kSettleLimit = std::chrono::seconds(300);

// ---- small helpers ----------------------------------------------------------

std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A short name of a content for the logs.
std::string Short(const std::string& sha) { return sha.substr(0, 8); }

bool ReadFd(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

bool ReadPath(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadFd(fd, out);
  ::close(fd);
  return ok;
}

bool WriteFd(int fd, const std::string& bytes, off_t at) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                         at + static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The names the agent writes beside a target while it copies or downloads.
bool IsAgentTemp(const std::string& rel) {
  return fs::path(rel).filename().string().starts_with(".tidewell-");
}

// A folder's tree: each path with "dir" or "file <sha256>".
struct LocalView {
  Tree tree;
  std::vector<std::string> temps;  // the agent's temporary files
};
LocalView ReadTree(const std::string& root) {
  LocalView v;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    std::string rel = it->path().lexically_relative(root).string();
    if (IsAgentTemp(rel)) {
      v.temps.push_back(rel);
      continue;
    }
    std::error_code kindEc;
    if (it->is_symlink(kindEc)) {
      v.tree[rel] = "link";
    } else if (it->is_directory(kindEc)) {
      v.tree[rel] = "dir";
    } else {
      std::string content;
      v.tree[rel] = ReadPath(it->path().string(), content) ? "file " + Sha256Hex(content) : "gone";
    }
  }
  return v;
}

// The service's live entries of the group in the same form.
std::optional<Tree> ServiceTree(DevService& svc) {
  base::Json state = svc.State();
  if (!state.is_array()) return std::nullopt;
  Tree t;
  for (const auto& e : state) {
    if (!e.is_object() || e.value("GroupID", int64_t{0}) != kGroup) continue;
    if (e.value("Deleted", false) || !e.value("Current", true)) continue;
    const std::string hash = e.value("Hash", "");
    t[e.value("Path", "")] = e.value("IsDir", false)
                                 ? "dir"
                                 : "file " + (hash.size() >= 74 ? hash.substr(10, 64) : hash);
  }
  return t;
}

std::string Show(const Tree& t) {
  std::string out;
  for (const auto& [p, v] : t) out += "    " + p + "  " + (v == "dir" ? v : v.substr(0, 13)) + "\n";
  return out.empty() ? "    (empty)\n" : out;
}

// The last n lines of an agent's output, without the lines of the stamps
// that a loaded machine refuses (the checker's own status requests, sealed
// again until one passes).
std::string LastLines(const std::string& text, size_t n) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l != "auth timestamp failure" && l != "additional data authentication error")
      lines.push_back(l);
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

// A conflict copy's name: "stem (Tue_5_Mar_2024_03_07_pm_CET).ext"; the
// name it was copied from, or empty.
std::string ConflictOrigin(const std::string& rel) {
  static const std::regex copy(
      R"(^(.*) \([A-Z][a-z][a-z]_[0-9]+_[A-Z][a-z][a-z]_[0-9]+_[0-9]+_[0-9]+_[ap]m_[^)]*\)([^/]*)$)");
  std::smatch m;
  if (!std::regex_match(rel, m, copy)) return "";
  return m[1].str() + m[2].str();
}

std::string Parent(const std::string& rel) {
  size_t at = rel.rfind('/');
  return at == std::string::npos ? "" : rel.substr(0, at);
}
bool Below(const std::string& rel, const std::string& dir) {
  return rel.size() > dir.size() && rel.starts_with(dir) && rel[dir.size()] == '/';
}
std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// ---- the model --------------------------------------------------------------

// What the users did, as the promises need it. A content is a version (each
// write makes a content that no other write makes); a device "had" a version
// when its folder held it at the moment its user acted.
//   - Nothing lost: a version that no user replaced or deleted on a device
//     that had it is present at the end, under some name.
//   - Nothing undone: a path whose last user action removed it (delete,
//     rename away, replace) is absent at the end, unless some version placed
//     there (or below it) was never seen by a device that removed it: a
//     write concurrent with a delete wins.
//   - One copy: a version that at most one device moved is present at most
//     once (a rename leaves one copy).
//   - No spurious conflict copy: a conflict copy made this round stands
//     beside a path where at least two devices acted this round (one that a
//     user moved to a new place, with its folder, was not made this round).
// Where the model cannot tell (two devices moving one folder at once) these
// fall back to the weaker rules: convergence and nothing lost.
class Model {
 public:
  struct Version {
    char by = '?';
    int round = 0;
    std::string path;
    bool superseded = false;
    std::set<char> movers;
  };

  void StartRound(int round) {
    round_ = round;
    actors_.clear();
  }

  // A user of device `by` placed a new version at path.
  void Wrote(char by, const std::string& path, const std::string& sha) {
    versions_[sha] = Version{by, round_, path, false, {}};
    Place(by, path, sha);
  }
  // The user of `by` removed the content sha at path: a deletion or a
  // replacement supersedes it, a rename away does not.
  void Removed(char by, const std::string& path, const std::string& sha, bool supersede) {
    if (supersede && versions_.count(sha)) versions_[sha].superseded = true;
    PathState& p = paths_[path];
    p.outstanding.erase(sha);
    p.removedLast = true;
    actors_[path].insert(by);
  }
  // A user moved the content sha from `from` to `to`.
  void Moved(char by, const std::string& from, const std::string& to, const std::string& sha) {
    Removed(by, from, sha, false);
    if (versions_.count(sha)) versions_[sha].movers.insert(by);
    Place(by, to, sha);
  }
  void MadeDir(char by, const std::string& path) {
    const std::string token = "dir#" + std::to_string(++dirTokens_);
    tokens_[token] = {by, round_};
    Place(by, path, token);
  }
  // A user removed the folder at path: it covers its own folder marks, the
  // marks made before this round (all devices had them once settled) and
  // the files it held (given one by one through Removed).
  void RemovedDir(char by, const std::string& path) {
    PathState& p = paths_[path];
    for (auto it = p.outstanding.begin(); it != p.outstanding.end();) {
      auto tok = tokens_.find(*it);
      if (tok != tokens_.end() && (tok->second.first == by || tok->second.second < round_))
        it = p.outstanding.erase(it);
      else
        ++it;
    }
    p.removedLast = true;
    actors_[path].insert(by);
  }

  // The failures of the promises against the settled tree `t`; `before`
  // is the settled tree of the round before.
  std::vector<std::string> Check(const Tree& t, const Tree& before) const {
    std::vector<std::string> bad;
    std::map<std::string, std::vector<std::string>> where;  // sha -> paths
    for (const auto& [p, v] : t)
      if (v.starts_with("file ")) where[v.substr(5)].push_back(p);
    for (const auto& [sha, v] : versions_) {
      auto w = where.find(sha);
      if (!v.superseded && w == where.end())
        bad.push_back("lost: " + Short(sha) + " written on " + v.by + " at \"" + v.path +
                      "\" in round " + std::to_string(v.round));
      if (w != where.end() && w->second.size() > 1 && v.movers.size() <= 1) {
        std::string paths;
        for (const auto& p : w->second) paths += " \"" + p + "\"";
        bad.push_back("copied: " + Short(sha) + " written on " + v.by + " at \"" + v.path +
                      "\" stands at" + paths);
      }
    }
    for (const auto& [path, st] : paths_) {
      if (!st.removedLast || !t.count(path)) continue;
      bool outstanding = false;
      for (const auto& [q, qs] : paths_)
        if ((q == path || Below(q, path)) && !qs.outstanding.empty()) outstanding = true;
      if (!outstanding) bad.push_back("undone: \"" + path + "\" was removed and is back");
    }
    for (const auto& [p, v] : t) {
      if (before.count(p) || v == "dir") continue;
      std::string origin = ConflictOrigin(p);
      if (origin.empty()) continue;
      // A copy of an earlier round that a user moved here (with its folder)
      // is not one the agents made this round.
      if (auto moved = paths_.find(p);
          moved != paths_.end() && moved->second.outstanding.count(v.substr(5)))
        continue;
      std::set<char> acted;
      for (const auto& [q, who] : actors_)
        if (q == origin || Below(origin, q) || Below(q, origin)) acted.insert(who.begin(), who.end());
      if (acted.size() <= 1)
        bad.push_back("spurious conflict copy: \"" + p + "\" where only " +
                      (acted.empty() ? std::string("no device") : std::string(1, *acted.begin())) +
                      " acted");
    }
    return bad;
  }

  size_t VersionCount() const { return versions_.size(); }

 private:
  struct PathState {
    bool removedLast = false;
    std::set<std::string> outstanding;  // versions and folder marks placed, not yet covered
  };
  void Place(char by, const std::string& path, const std::string& what) {
    PathState& p = paths_[path];
    p.outstanding.insert(what);
    p.removedLast = false;
    actors_[path].insert(by);
    for (std::string up = Parent(path); !up.empty(); up = Parent(up)) paths_[up].removedLast = false;
  }
  int round_ = 0;
  std::map<std::string, Version> versions_;
  std::map<std::string, PathState> paths_;
  std::map<std::string, std::pair<char, int>> tokens_;  // folder mark -> (by, round)
  int dirTokens_ = 0;
  std::map<std::string, std::set<char>> actors_;  // this round
};

// ---- what a round does ------------------------------------------------------

enum class Kind {
  // operations of a device's user
  Create, Overwrite, Append, Truncate, Delete, Rename, Move, RenameOnto, RenameFolder,
  DeleteFolder, Touch, Chmod, CaseRename, FileToFolder, FolderToFile, EditorSave, Large,
  LargeWhileUploading, Mkdir, Chase,
  // operations of the service as a device
  PutFile, PutDelete, PutDeleteFolder, PutMkdir,
  // faults
  Kill, Stop, Offline, Fail, Stall, Close, Kick, ServiceRestart,
  // the checker's own steps
  StartAgent, StartService,
};
constexpr Kind kDeviceOps[] = {
    Kind::Create, Kind::Overwrite, Kind::Append, Kind::Truncate, Kind::Delete, Kind::Rename,
    Kind::Move, Kind::RenameOnto, Kind::RenameFolder, Kind::DeleteFolder, Kind::Touch,
    Kind::Chmod, Kind::CaseRename, Kind::FileToFolder, Kind::FolderToFile, Kind::EditorSave,
    Kind::Large, Kind::LargeWhileUploading, Kind::Mkdir, Kind::Chase};
constexpr Kind kServiceOps[] = {Kind::PutFile, Kind::PutDelete, Kind::PutDeleteFolder,
                                Kind::PutMkdir};
constexpr Kind kFaults[] = {Kind::Kill, Kind::Stop, Kind::Fail, Kind::Stall,
                            Kind::Close, Kind::Kick, Kind::ServiceRestart};

const char* Name(Kind k) {
  switch (k) {
    case Kind::Create: return "create";
    case Kind::Overwrite: return "overwrite";
    case Kind::Append: return "append";
    case Kind::Truncate: return "truncate";
    case Kind::Delete: return "delete";
    case Kind::Rename: return "rename";
    case Kind::Move: return "move";
    case Kind::RenameOnto: return "rename-onto";
    case Kind::RenameFolder: return "rename-folder";
    case Kind::DeleteFolder: return "delete-folder";
    case Kind::Touch: return "touch";
    case Kind::Chmod: return "chmod";
    case Kind::CaseRename: return "case-rename";
    case Kind::FileToFolder: return "file-to-folder";
    case Kind::FolderToFile: return "folder-to-file";
    case Kind::EditorSave: return "editor-save";
    case Kind::Large: return "large";
    case Kind::LargeWhileUploading: return "large-while-uploading";
    case Kind::Mkdir: return "mkdir";
    case Kind::Chase: return "chase";
    case Kind::PutFile: return "put-file";
    case Kind::PutDelete: return "put-delete";
    case Kind::PutDeleteFolder: return "put-delete-folder";
    case Kind::PutMkdir: return "put-mkdir";
    case Kind::Kill: return "kill";
    case Kind::Stop: return "stop";
    case Kind::Offline: return "offline";
    case Kind::Fail: return "fail";
    case Kind::Stall: return "stall";
    case Kind::Close: return "close";
    case Kind::Kick: return "kick";
    case Kind::ServiceRestart: return "service-restart";
    case Kind::StartAgent: return "start-agent";
    case Kind::StartService: return "start-service";
  }
  return "?";
}

struct Event {
  int64_t atMs = 0;  // from the round's start
  Kind kind = Kind::Create;
  char device = 'A';  // 'A', 'B' or 'S'
  uint64_t seed = 0;  // the event's own choices
};

// The small tree the users work on: names that collide, with blanks,
// non-ASCII letters, an NFC/NFD pair and a case-only pair.
const std::vector<std::string> kFolders = {"", "d0", "d1", "d0/sub", "two words", "d\xc3\xa9"};
const std::vector<std::string> kNames = {"f0.txt",  "F0.txt",          "f1.txt",
                                         "a b.txt", "caf\xc3\xa9.txt", "cafe\xcc\x81.txt",
                                         "notes",   "big.bin"};

// ---- the checker ------------------------------------------------------------

struct Agent {
  char id;
  std::unique_ptr<Device> dev;
  std::string tmp;    // its TMPDIR
  std::string trash;  // where its user's deletions go (outside the folder)
  bool down = false;  // ended by the checker, to be started again
  bool sawServiceDown = false;
};

class Checker {
 public:
  Checker(uint64_t seed, int rounds, int seconds, std::set<std::string> skip)
      : seed_(seed), rounds_(rounds), seconds_(seconds), rng_(seed), skip_(std::move(skip)) {}

  int Run() {
    std::cout << "seed " << seed_ << std::endl;
    if (!skip_.empty()) {
      std::cout << "left out:";
      for (const auto& k : skip_) std::cout << " " << k;
      std::cout << std::endl;
    }
    if (std::getenv("TIDEWELL_CHECK_PLAN")) return PrintPlan();
    auto svcTmp = testsupport::TempDir::Make("e2e-checker-");
    if (!svcTmp.ok()) return Fatal("no temporary folder");
    work_.emplace(std::move(*svcTmp));
    svc_ = std::make_unique<DevService>(std::vector<std::string>{
        "--user", std::string(kEmail) + ":" + kPassword, "--group",
        std::to_string(kGroup) + ":Docs:" + kEmail}, /*endWithParent=*/true);
    if (!svc_->ok()) return Fatal("devservice did not start");
    for (char id : {'A', 'B'}) {
      Agent a{id, std::make_unique<Device>(*svc_, std::string("checker-") + id,
                                           std::vector<std::string>{"TIDEWELL_ENGINE_TIME_SCALE=20"}),
              "", "", false, false};
      a.tmp = a.dev->home() + "/tmp";
      a.trash = a.dev->home() + "/trash";
      fs::create_directories(a.tmp);
      fs::create_directories(a.trash);
      a.dev->AddEnv("TMPDIR=" + a.tmp);
      a.dev->EndWithTest();
      std::string key(32, '\0');
      std::random_device rd;
      for (char& c : key) c = static_cast<char>(rd());
      auto port = testsupport::FreeLoopbackPort();
      if (!port.ok()) return Fatal("no free port");
      a.dev->KeepKeyAndPort(base::Base64Encode(key), *port);
      agents_.push_back(std::move(a));
    }
    const auto end = Clock::now() + std::chrono::seconds(seconds_);
    Tree before;
    int round = 1;
    for (; round <= rounds_ && (round == 1 || Clock::now() < end); ++round) {
      std::string failure = RunRound(round, before);
      if (!failure.empty()) {
        Report(round, failure);
        StopAll();
        return 1;
      }
    }
    StopAll();
    std::cout << "summary: seed " << seed_ << ", " << round - 1 << " rounds, " << opsTotal_
              << " operations, " << faultsTotal_ << " faults, " << model_.VersionCount()
              << " versions, no failure" << std::endl;
    std::cout << "kinds run:";
    for (const auto& [k, n] : kindsRun_) std::cout << " " << k << "=" << n;
    std::cout << std::endl;
    return 0;
  }

 private:
  using Rng = std::mt19937_64;
  static size_t Pick(Rng& r, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(r); }
  static bool Chance(Rng& r, double p) { return std::uniform_real_distribution<double>(0, 1)(r) < p; }
  static int64_t Between(Rng& r, int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(r);
  }

  int Fatal(const std::string& why) {
    std::cout << "seed " << seed_ << ": " << why << std::endl;
    StopAll();
    return 1;
  }

  Agent& agent(char id) { return agents_[id == 'A' ? 0 : 1]; }

  void Note(const std::string& line) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - roundStart_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%7.3f ", static_cast<double>(ms) / 1000.0);
    log_.push_back(stamp + line);
    if (verbose_) std::cout << "  " << log_.back() << std::endl;
  }

  // The kinds the rounds would run, without running them (the schedule
  // does not depend on what happens): for choosing the suite's seeds.
  int PrintPlan() {
    std::map<std::string, int> kinds;
    for (int round = 1; round <= rounds_; ++round) {
      for (const Event& e : Plan(round))
        if (e.kind < Kind::StartAgent) ++kinds[Name(e.kind)];
      if (round == 1) rng_.discard(2);  // the first files of A and B
    }
    std::cout << "kinds planned:";
    for (const auto& [k, n] : kinds) std::cout << " " << k << "=" << n;
    std::cout << std::endl;
    return 0;
  }

  // The schedule of a round, all from the run's generator.
  std::vector<Event> Plan(int round) {
    std::vector<Event> ev;
    const int64_t span = Between(rng_, 4000, 9000);
    const int ops = static_cast<int>(Between(rng_, 8, 22));
    for (int i = 0; i < ops; ++i) {
      Event e;
      e.atMs = Between(rng_, 0, span);
      const size_t which = Pick(rng_, 10);
      if (which < 2) {
        e.device = 'S';
        e.kind = kServiceOps[Pick(rng_, std::size(kServiceOps))];
      } else {
        e.device = which < 6 ? 'A' : 'B';
        e.kind = kDeviceOps[Pick(rng_, std::size(kDeviceOps))];
      }
      e.seed = rng_();
      ev.push_back(e);
    }
    // A few operations in a burst: several paths changed within
    // milliseconds, mid-cycle.
    if (Chance(rng_, 0.5)) {
      const int64_t at = Between(rng_, 0, span);
      for (int i = 0; i < 4; ++i)
        ev.push_back({at + i, kDeviceOps[Pick(rng_, 6)], Chance(rng_, 0.5) ? 'A' : 'B', rng_()});
    }
    const int faults = static_cast<int>(Between(rng_, round == 1 ? 1 : 0, 3));
    for (int i = 0; i < faults; ++i) {
      Event e;
      e.kind = kFaults[Pick(rng_, std::size(kFaults))];
      // The first round's first fault kills an agent during its first sync.
      if (round == 1 && i == 0) e.kind = Kind::Kill;
      e.atMs = Between(rng_, 0, span);
      e.device = Chance(rng_, 0.5) ? 'A' : 'B';
      e.seed = rng_();
      ev.push_back(e);
      if (e.kind == Kind::Kill || e.kind == Kind::Stop)
        ev.push_back({e.atMs + Between(rng_, 0, 3000), Kind::StartAgent, e.device, 0});
      if (e.kind == Kind::ServiceRestart)
        ev.push_back({e.atMs + Between(rng_, 200, 3000), Kind::StartService, 'S', 0});
    }
    if (round > 1 && Chance(rng_, 0.15))
      ev.push_back({0, Kind::Offline, Chance(rng_, 0.5) ? 'A' : 'B', rng_()});
    // Kinds left out of this run (TIDEWELL_CHECK_SKIP) become a plain
    // create or a push message, so that the rest of the schedule stays.
    for (Event& e : ev)
      if (skip_.count(Name(e.kind))) e.kind = e.kind <= Kind::PutMkdir ? Kind::Create : Kind::Kick;
    std::erase_if(ev, [&](const Event& e) {
      return e.kind == Kind::Create && e.device == 'S';
    });
    std::stable_sort(ev.begin(), ev.end(),
                     [](const Event& a, const Event& b) { return a.atMs < b.atMs; });
    return ev;
  }

  std::string RunRound(int round, Tree& before) {
    log_.clear();
    unexpected_.clear();
    model_.StartRound(round);
    roundStart_ = Clock::now();
    std::vector<Event> plan = Plan(round);
    if (round == 1) {
      // Both users start with files of their own, some at the same paths,
      // and join; the first sync runs during the round.
      for (char id : {'A', 'B'}) {
        Rng r(rng_());
        for (int i = 0; i < 6; ++i) DeviceOp(agent(id), Kind::Create, r);
        std::string err = StartAgent(agent(id));
        if (err.empty()) err = agent(id).dev->Join(kEmail, kPassword, "Docs");
        if (!err.empty()) return "agent " + std::string(1, id) + " did not join: " + err;
        Note(std::string("joined ") + id);
      }
    }
    std::set<char> offline;
    for (const Event& e : plan) {
      auto due = roundStart_ + std::chrono::milliseconds(e.atMs);
      while (Clock::now() < due) {
        Supervise();
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(),
                                                              std::chrono::milliseconds(20)));
      }
      Supervise();
      if (e.kind < Kind::StartAgent) ++kindsRun_[Name(e.kind)];
      Rng r(e.seed);
      if (e.kind == Kind::Offline) {
        offline.insert(e.device);
        StopAgent(agent(e.device), SIGTERM, "offline for the round");
        ++faultsTotal_;
      } else if (e.kind == Kind::StartAgent) {
        if (!offline.count(e.device) && agent(e.device).down) StartAgentNoted(agent(e.device));
      } else if (e.kind == Kind::StartService) {
        StartService();
      } else if (e.device == 'S' && e.kind <= Kind::PutMkdir) {
        if (svc_->running()) ServiceOp(e.kind, r);
      } else if (e.kind <= Kind::Chase) {
        DeviceOp(agent(e.device), e.kind, r);
      } else {
        Fault(e, r);
      }
    }
    Note("settle");
    StartService();
    for (Agent& a : agents_)
      if (a.down) StartAgentNoted(a);
    const auto settleStart = Clock::now();
    std::string why = Settle();
    const auto settled =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - settleStart).count();
    if (!why.empty()) return why;
    LocalView a = ReadTree(agent('A').dev->folder());
    std::vector<std::string> bad = model_.Check(a.tree, before);
    for (const std::string& u : unexpected_) bad.push_back(u);
    for (const std::string& c : Unclean()) bad.push_back(c);
    if (!bad.empty()) {
      std::string out;
      for (const auto& b : bad) out += "  " + b + "\n";
      return "promises broken:\n" + out;
    }
    before = a.tree;
    size_t ops = 0, faults = 0;
    for (const Event& e : plan) {
      if (e.kind <= Kind::PutMkdir)
        ++ops;
      else if (e.kind < Kind::StartAgent)
        ++faults;
    }
    std::cout << "round " << round << ": " << ops << " operations, " << faults << " faults, "
              << a.tree.size() << " entries, settled in " << settled / 1000.0 << " s" << std::endl;
    return "";
  }

  // ---- agents and the service ----

  std::string StartAgent(Agent& a) {
    std::string err;
    for (int i = 0; i < 3; ++i)
      if ((err = a.dev->Start()).empty()) break;
    a.down = !err.empty();
    a.sawServiceDown = !svc_->running();
    return err;
  }
  void StartAgentNoted(Agent& a) {
    std::string err = StartAgent(a);
    Note(std::string("start ") + a.id + (err.empty() ? "" : " failed: " + err));
    if (!err.empty()) unexpected_.push_back("agent " + std::string(1, a.id) + " did not start: " + err);
  }
  void StopAgent(Agent& a, int sig, const std::string& why) {
    if (a.down) return;
    lastOutput_[a.id] = a.dev->running() ? a.dev->agent().child().Stdout() : "";
    a.dev->Stop(sig);
    a.down = true;
    Note(std::string(sig == SIGKILL ? "kill -9 " : "stop ") + a.id + " (" + why + ")");
  }
  void StartService() {
    if (svc_->running()) return;
    const bool ok = svc_->Restart();
    Note(std::string("service started") + (ok ? "" : " FAILED"));
    if (!ok) unexpected_.push_back("devservice did not start again");
  }
  // As the app does: an agent that ended by itself is started again. Its
  // documented exits are the start-up's failure (status 2) while the
  // service could not be reached; any other end is noted.
  void Supervise() {
    for (Agent& a : agents_) {
      if (a.down || !a.dev->running() || a.dev->agent().child().Running()) continue;
      auto st = a.dev->agent().child().Wait(base::seconds(5));
      const std::string status = st ? testsupport::Describe(*st) : "unknown";
      lastOutput_[a.id] = a.dev->agent().child().Stdout() + a.dev->agent().child().Stderr();
      Note(std::string("agent ") + a.id + " ended: " + status);
      if (!(st && st->Exited(2) && a.sawServiceDown))
        unexpected_.push_back("agent " + std::string(1, a.id) + " ended by itself: " + status + "\n" +
                              LastLines(lastOutput_[a.id], 15));
      StartAgentNoted(a);
    }
  }
  void StopAll() {
    for (Agent& a : agents_)
      if (a.dev && a.dev->running()) a.dev->Stop(SIGKILL);
    if (svc_) svc_->Stop(true);
  }

  // Waits until both agents say "Up to date", the three trees are equal,
  // and they stay so for a second look.
  std::string Settle() {
    const auto end = Clock::now() + kSettleLimit;
    int stable = 0;
    Tree last;
    std::string statusA, statusB;
    while (Clock::now() < end) {
      Supervise();
      statusA = agent('A').dev->running() ? agent('A').dev->Status() : "(not running)";
      statusB = agent('B').dev->running() ? agent('B').dev->Status() : "(not running)";
      Tree a = ReadTree(agent('A').dev->folder()).tree;
      Tree b = ReadTree(agent('B').dev->folder()).tree;
      std::optional<Tree> s = ServiceTree(*svc_);
      const bool same = s && a == b && a == *s && statusA == "Up to date" && statusB == "Up to date";
      if (same && (stable == 0 || a == last)) {
        if (++stable >= 3) return "";
      } else {
        stable = 0;
      }
      last = a;
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    return "did not settle within " + std::to_string(kSettleLimit.count()) +
           " s (convergence / settled): A says \"" + statusA + "\", B says \"" + statusB + "\"";
  }

  std::vector<std::string> Unclean() {
    std::vector<std::string> bad;
    for (Agent& a : agents_) {
      for (const auto& t : ReadTree(a.dev->folder()).temps)
        bad.push_back(std::string("temporary file in ") + a.id + "'s folder: " + t);
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(a.tmp, ec))
        bad.push_back(std::string("left in ") + a.id + "'s temporary folder: " +
                      e.path().filename().string());
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(svc_->dataDir() + "/blobs/tmp", ec))
      bad.push_back("left in the service's temporary folder: " + e.path().filename().string());
    return bad;
  }

  // ---- faults ----

  void Fault(const Event& e, Rng& r) {
    ++faultsTotal_;
    static const char* routes[] = {"uploadURL", "downloadFileBaseURL", "downloadListURL",
                                   "statsURLV2", "statsMetadataURL"};
    switch (e.kind) {
      case Kind::Kill: StopAgent(agent(e.device), SIGKILL, "fault"); break;
      case Kind::Stop: StopAgent(agent(e.device), SIGTERM, "fault"); break;
      case Kind::Fail: {
        const std::string route = routes[Pick(r, std::size(routes))];
        const int statuses[] = {500, 503, 422};
        const int status = statuses[Pick(r, 3)];
        const int count = static_cast<int>(Between(r, 1, 4));
        Control("fail", base::Json{{"route", route}, {"status", status}, {"count", count}},
                "fail " + route + " " + std::to_string(status) + " x" + std::to_string(count));
        break;
      }
      case Kind::Stall:
      case Kind::Close: {
        const std::string route = routes[1 + Pick(r, 4)];
        const int after = static_cast<int>(Between(r, 0, 300));
        const char* what = e.kind == Kind::Stall ? "stall" : "close";
        Control(what, base::Json{{"route", route}, {"afterBytes", after}},
                std::string(what) + " " + route + " after " + std::to_string(after));
        break;
      }
      case Kind::Kick: Control("kick", base::Json{{"group", kGroup}}, "kick"); break;
      case Kind::ServiceRestart:
        if (svc_->running()) {
          const bool hard = Chance(r, 0.5);
          svc_->Stop(hard);
          Note(std::string("service stopped") + (hard ? " (kill -9)" : ""));
          for (Agent& a : agents_) a.sawServiceDown = true;
        }
        break;
      default: break;
    }
  }

  void Control(const std::string& name, const base::Json& body, const std::string& what) {
    if (!svc_->running()) return Note(what + " (service down)");
    const bool ok = svc_->Control(name, body.dump());
    Note(what + (ok ? "" : " (refused)"));
  }

  // ---- the users' operations ----

  struct Entries {
    std::vector<std::string> files, dirs;
  };
  static Entries List(const std::string& root) {
    Entries e;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
      if (ec) break;
      std::string rel = it->path().lexically_relative(root).string();
      if (IsAgentTemp(rel)) continue;
      std::error_code kindEc;
      if (it->is_symlink(kindEc)) continue;
      (it->is_directory(kindEc) ? e.dirs : e.files).push_back(rel);
    }
    std::sort(e.files.begin(), e.files.end());
    std::sort(e.dirs.begin(), e.dirs.end());
    return e;
  }

  std::string NewContent(Rng& r, char by, size_t large = 0) {
    std::string c = "v" + std::to_string(++contents_) + " by " + by + " seed " +
                    std::to_string(seed_) + "\n";
    const size_t n = large ? large : static_cast<size_t>(Between(r, 0, 200));
    std::string body(n, ' ');
    uint64_t x = r();
    for (size_t i = 0; i < n; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      body[i] = large ? static_cast<char>(x >> 56) : static_cast<char>('a' + (x >> 59) % 26);
    }
    return c + body;
  }

  // Whether a new file may go at rel: nothing there, and every folder above
  // it a folder or missing.
  static bool Free(const std::string& root, const std::string& rel) {
    std::error_code ec;
    if (fs::symlink_status(root + "/" + rel, ec).type() != fs::file_type::not_found) return false;
    for (std::string up = Parent(rel); !up.empty(); up = Parent(up)) {
      auto t = fs::symlink_status(root + "/" + up, ec).type();
      if (t != fs::file_type::not_found && t != fs::file_type::directory) return false;
    }
    return true;
  }
  // Makes the folders above rel that are missing, as the user's own.
  void MakeParents(Agent& a, const std::string& rel) {
    std::vector<std::string> missing;
    for (std::string up = Parent(rel); !up.empty(); up = Parent(up))
      if (!fs::exists(a.dev->folder() + "/" + up)) missing.push_back(up);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (::mkdir((a.dev->folder() + "/" + *it).c_str(), 0755) == 0) model_.MadeDir(a.id, *it);
  }
  std::string FreePath(Agent& a, Rng& r, bool large = false) {
    for (int i = 0; i < 20; ++i) {
      std::string rel = Join(kFolders[Pick(r, kFolders.size())],
                             large ? "big.bin" : kNames[Pick(r, kNames.size())]);
      if (Free(a.dev->folder(), rel)) return rel;
    }
    return "";
  }

  // Writes a new file at rel; false when something stood there.
  bool CreateAt(Agent& a, const std::string& rel, const std::string& content, int64_t pauseMs = 0) {
    MakeParents(a, rel);
    const std::string path = a.dev->folder() + "/" + rel;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok;
    if (pauseMs > 0) {
      // Half now, the rest while the agent may already be sending it.
      const size_t half = content.size() / 2;
      ok = WriteFd(fd, content.substr(0, half), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      ok = ok && WriteFd(fd, content.substr(half), static_cast<off_t>(half));
    } else {
      ok = WriteFd(fd, content, 0);
    }
    ::close(fd);
    if (ok) model_.Wrote(a.id, rel, Sha256Hex(content));
    return ok;
  }

  // Changes the file at rel in place: what it held is read through the same
  // open file, so the model knows which version the user replaced. When the
  // agent swapped the file meanwhile (its rename of a download), the
  // user's write went to a file no longer there: no version comes of it.
  void ChangeInPlace(Agent& a, const std::string& rel, Kind k, Rng& r, int64_t pauseMs = 0) {
    const std::string path = a.dev->folder() + "/" + rel;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Note(std::string(Name(k)) + " " + a.id + " \"" + rel + "\": gone");
    std::string old, now;
    if (!ReadFd(fd, old)) {
      ::close(fd);
      return;
    }
    if (k == Kind::Append) {
      now = old + "+" + NewContent(r, a.id);
    } else if (k == Kind::Truncate) {
      now = old.substr(0, old.find('\n') == std::string::npos ? old.size() / 2 : old.find('\n'));
      now += " cut " + std::to_string(++contents_);
    } else {
      now = NewContent(r, a.id, k == Kind::LargeWhileUploading ? (2u << 20) : 0);
    }
    bool ok;
    if (k == Kind::Append) {
      ok = WriteFd(fd, now.substr(old.size()), static_cast<off_t>(old.size()));
    } else {
      ok = ::ftruncate(fd, 0) == 0 && WriteFd(fd, now.substr(0, now.size() / 2), 0);
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      ok = ok && WriteFd(fd, now.substr(now.size() / 2), static_cast<off_t>(now.size() / 2));
      if (ok && k == Kind::Truncate) ok = ::ftruncate(fd, static_cast<off_t>(now.size())) == 0;
    }
    struct stat held {}, named {};
    const bool same = ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
                      held.st_ino == named.st_ino && held.st_dev == named.st_dev;
    ::close(fd);
    if (ok && same) {
      model_.Removed(a.id, rel, Sha256Hex(old), true);
      model_.Wrote(a.id, rel, Sha256Hex(now));
    }
    Note(std::string(Name(k)) + " " + a.id + " \"" + rel + "\" " + Short(Sha256Hex(old)) + " -> " +
         Short(Sha256Hex(now)) + (ok && same ? "" : " (the agent replaced the file meanwhile)"));
  }

  // Moves rel out of the folder (to the user's trash, atomically) and tells
  // the model what went: each file as it was at that moment.
  bool RemoveToTrash(Agent& a, const std::string& rel, bool supersede) {
    const std::string bin = a.trash + "/" + std::to_string(++trashed_);
    if (::rename((a.dev->folder() + "/" + rel).c_str(), bin.c_str()) != 0) return false;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(bin, ec))) {
      std::vector<std::string> dirs{rel};
      for (auto it = fs::recursive_directory_iterator(bin, ec); it != fs::end(it); it.increment(ec)) {
        const std::string inner = Join(rel, it->path().lexically_relative(bin).string());
        std::string content;
        if (it->is_directory())
          dirs.push_back(inner);
        else if (ReadPath(it->path().string(), content))
          model_.Removed(a.id, inner, Sha256Hex(content), supersede);
      }
      for (const auto& d : dirs) model_.RemovedDir(a.id, d);
    } else {
      std::string content;
      if (ReadPath(bin, content)) model_.Removed(a.id, rel, Sha256Hex(content), supersede);
    }
    fs::remove_all(bin, ec);
    return true;
  }

  // Renames from onto to (a file or a folder); what stood at `to` goes to
  // the trash first. The model learns each file's move.
  void RenameTo(Agent& a, const std::string& from, const std::string& to, Kind k) {
    const std::string root = a.dev->folder();
    std::error_code ec;
    if (fs::symlink_status(root + "/" + to, ec).type() != fs::file_type::not_found)
      RemoveToTrash(a, to, true);
    MakeParents(a, to);
    if (::rename((root + "/" + from).c_str(), (root + "/" + to).c_str()) != 0)
      return Note(std::string(Name(k)) + " " + a.id + " \"" + from + "\": " + std::strerror(errno));
    Note(std::string(Name(k)) + " " + a.id + " \"" + from + "\" -> \"" + to + "\"");
    const std::string target = root + "/" + to;
    if (!fs::is_directory(fs::symlink_status(target, ec))) {
      std::string content;
      if (ReadPath(target, content)) model_.Moved(a.id, from, to, Sha256Hex(content));
      return;
    }
    model_.RemovedDir(a.id, from);
    model_.MadeDir(a.id, to);
    for (auto it = fs::recursive_directory_iterator(target, ec); it != fs::end(it); it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(target).string();
      std::string content;
      if (it->is_directory()) {
        model_.RemovedDir(a.id, Join(from, rel));
        model_.MadeDir(a.id, Join(to, rel));
      } else if (ReadPath(it->path().string(), content)) {
        model_.Moved(a.id, Join(from, rel), Join(to, rel), Sha256Hex(content));
      }
    }
  }

  void DeviceOp(Agent& a, Kind k, Rng& r) {
    ++opsTotal_;
    const std::string root = a.dev->folder();
    Entries e = List(root);
    auto anyFile = [&]() -> std::string { return e.files.empty() ? "" : e.files[Pick(r, e.files.size())]; };
    auto anyDir = [&]() -> std::string { return e.dirs.empty() ? "" : e.dirs[Pick(r, e.dirs.size())]; };
    auto skip = [&](const char* why) { Note(std::string(Name(k)) + " " + a.id + ": " + why); };
    const std::string who(1, a.id);
    switch (k) {
      case Kind::Create:
      case Kind::Large: {
        std::string rel = FreePath(a, r, k == Kind::Large);
        if (rel.empty()) return skip("no free path");
        std::string content = NewContent(r, a.id, k == Kind::Large ? Between(r, 2, 5) << 20 : 0);
        const bool ok = CreateAt(a, rel, content);
        return Note(std::string(Name(k)) + " " + who + " \"" + rel + "\" " + Short(Sha256Hex(content)) +
                    (ok ? "" : " (something stood there)"));
      }
      case Kind::Overwrite:
      case Kind::Append:
      case Kind::Truncate:
      case Kind::LargeWhileUploading: {
        std::string rel = anyFile();
        if (rel.empty()) return skip("no file");
        return ChangeInPlace(a, rel, k, r, k == Kind::LargeWhileUploading ? Between(r, 20, 400) : 0);
      }
      case Kind::Delete: {
        std::string rel = anyFile();
        if (rel.empty()) return skip("no file");
        const bool ok = RemoveToTrash(a, rel, true);
        return Note("delete " + who + " \"" + rel + "\"" + (ok ? "" : " (gone)"));
      }
      case Kind::DeleteFolder: {
        std::string rel = anyDir();
        if (rel.empty()) return skip("no folder");
        const bool ok = RemoveToTrash(a, rel, true);
        return Note("delete-folder " + who + " \"" + rel + "\"" + (ok ? "" : " (gone)"));
      }
      case Kind::Rename:
      case Kind::Move:
      case Kind::RenameOnto: {
        std::string from = anyFile();
        if (from.empty()) return skip("no file");
        std::string to;
        for (int i = 0; i < 20 && to.empty(); ++i) {
          std::string dir = k == Kind::Move ? kFolders[Pick(r, kFolders.size())] : Parent(from);
          std::string cand = k == Kind::RenameOnto ? anyFile() : Join(dir, kNames[Pick(r, kNames.size())]);
          if (cand == from || cand.empty()) continue;
          if (k == Kind::RenameOnto ? fs::is_regular_file(fs::symlink_status(root + "/" + cand))
                                    : Free(root, cand))
            to = cand;
        }
        if (to.empty()) return skip("no target");
        return RenameTo(a, from, to, k);
      }
      case Kind::CaseRename: {
        for (const auto& f : e.files) {
          std::string name = fs::path(f).filename().string();
          if (name != "f0.txt" && name != "F0.txt") continue;
          std::string to = Join(Parent(f), name == "f0.txt" ? "F0.txt" : "f0.txt");
          if (!Free(root, to)) continue;
          return RenameTo(a, f, to, k);
        }
        return skip("no case pair");
      }
      case Kind::RenameFolder: {
        std::string from = anyDir();
        if (from.empty()) return skip("no folder");
        std::string to;
        for (int i = 0; i < 20 && to.empty(); ++i) {
          std::string cand = kFolders[1 + Pick(r, kFolders.size() - 1)];
          if (Chance(r, 0.3)) cand = Join(Parent(from), "renamed " + std::to_string(Pick(r, 3)));
          if (cand == from || Below(cand, from) || Below(from, cand)) continue;
          std::error_code ec;
          auto t = fs::symlink_status(root + "/" + cand, ec).type();
          if (t == fs::file_type::not_found || t == fs::file_type::directory) to = cand;
        }
        if (to.empty()) return skip("no target");
        return RenameTo(a, from, to, k);
      }
      case Kind::Touch:
      case Kind::Chmod: {
        std::string rel = anyFile();
        if (rel.empty()) return skip("no file");
        const std::string path = root + "/" + rel;
        int rc;
        if (k == Kind::Touch) {
          struct timespec times[2];
          times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - Between(r, 0, 86400 * 30);
          times[0].tv_nsec = times[1].tv_nsec = 0;
          rc = ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        } else {
          const mode_t modes[] = {0644, 0600, 0755, 0664};
          rc = ::chmod(path.c_str(), modes[Pick(r, 4)]);
        }
        // A change of times or mode alone is no version: the model has
        // nothing to learn, and no device counts as having acted there.
        return Note(std::string(Name(k)) + " " + who + " \"" + rel + "\"" + (rc == 0 ? "" : " (gone)"));
      }
      case Kind::FileToFolder: {
        std::string rel = anyFile();
        if (rel.empty()) return skip("no file");
        if (!RemoveToTrash(a, rel, true)) return skip("gone");
        if (::mkdir((root + "/" + rel).c_str(), 0755) != 0) return skip("something came back");
        model_.MadeDir(a.id, rel);
        for (int i = 0; i < 2; ++i) CreateAt(a, rel + "/in" + std::to_string(i) + ".txt", NewContent(r, a.id));
        return Note("file-to-folder " + who + " \"" + rel + "\"");
      }
      case Kind::FolderToFile: {
        std::string rel = anyDir();
        if (rel.empty()) return skip("no folder");
        if (!RemoveToTrash(a, rel, true)) return skip("gone");
        std::string content = NewContent(r, a.id);
        const bool ok = CreateAt(a, rel, content);
        return Note("folder-to-file " + who + " \"" + rel + "\" " + Short(Sha256Hex(content)) +
                    (ok ? "" : " (something came back)"));
      }
      case Kind::EditorSave: {
        // The editor writes the whole new text under a temporary name and
        // swaps it in; the swap (an atomic exchange) hands back exactly what
        // the file held at that moment.
        std::string rel = anyFile();
        if (rel.empty()) return skip("no file");
        const std::string tmpRel = Join(Parent(rel), "." + fs::path(rel).filename().string() + ".save");
        const std::string content = NewContent(r, a.id);
        if (!CreateAt(a, tmpRel, content)) return skip("temporary name taken");
        const std::string tmp = root + "/" + tmpRel, path = root + "/" + rel;
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
          RemoveToTrash(a, tmpRel, true);
          return skip("the file went");
        }
        std::string old;
        const std::string sha = Sha256Hex(content);
        if (ReadPath(tmp, old)) model_.Removed(a.id, rel, Sha256Hex(old), true);
        model_.Moved(a.id, tmpRel, rel, sha);
        RemoveToTrash(a, tmpRel, true);
        return Note("editor-save " + who + " \"" + rel + "\" " + Short(Sha256Hex(old)) + " -> " + Short(sha));
      }
      case Kind::Mkdir: {
        for (int i = 0; i < 10; ++i) {
          std::string rel = kFolders[1 + Pick(r, kFolders.size() - 1)];
          if (!Free(root, rel)) continue;
          MakeParents(a, rel + "/x");
          return Note("mkdir " + who + " \"" + rel + "\"");
        }
        return skip("no free folder");
      }
      case Kind::Chase: return Chase(a, r);
      default: return;
    }
  }

  // Waits (up to 4 s) until the agent places or removes something in the
  // folder, and acts on that very path at once.
  void Chase(Agent& a, Rng& r) {
    const std::string root = a.dev->folder();
    auto look = [&] {
      std::map<std::string, std::pair<ino_t, off_t>> m;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && !IsAgentTemp(it->path().string()))
          m[it->path().lexically_relative(root).string()] = {st.st_ino, st.st_size};
      }
      return m;
    };
    auto was = look();
    const auto end = Clock::now() + std::chrono::seconds(4);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto now = look();
      if (now == was) continue;
      for (const auto& [p, id] : now) {
        auto w = was.find(p);
        if (w != was.end() && w->second == id) continue;
        if (!fs::is_regular_file(fs::symlink_status(root + "/" + p))) continue;
        Note("chase " + std::string(1, a.id) + " \"" + p + "\" just placed");
        if (Chance(r, 0.5)) {
          RemoveToTrash(a, p, true);
          return Note("delete " + std::string(1, a.id) + " \"" + p + "\"");
        }
        return ChangeInPlace(a, p, Kind::Overwrite, r);
      }
      for (const auto& [p, id] : was) {
        if (now.count(p) || !Free(root, p) || fs::path(p).filename().string().starts_with(".")) continue;
        Note("chase " + std::string(1, a.id) + " \"" + p + "\" just removed");
        std::string content = NewContent(r, a.id);
        CreateAt(a, p, content);
        return Note("create " + std::string(1, a.id) + " \"" + p + "\" " + Short(Sha256Hex(content)));
      }
      was = now;
    }
    Note("chase " + std::string(1, a.id) + ": nothing came");
  }

  // The service as a third device: what it held at the path is what its
  // user replaced.
  void ServiceOp(Kind k, Rng& r) {
    ++opsTotal_;
    std::optional<Tree> t = ServiceTree(*svc_);
    if (!t) return Note(std::string(Name(k)) + " S: no state");
    std::vector<std::string> files, dirs;
    for (const auto& [p, v] : *t) (v == "dir" ? dirs : files).push_back(p);
    auto supersede = [&](const std::string& p) {
      auto it = t->find(p);
      if (it == t->end()) return;
      if (it->second == "dir") {
        model_.RemovedDir('S', p);
        for (const auto& [q, v] : *t)
          if (Below(q, p)) v == "dir" ? model_.RemovedDir('S', q) : model_.Removed('S', q, v.substr(5), true);
      } else {
        model_.Removed('S', p, it->second.substr(5), true);
      }
    };
    auto put = [&](const base::Json& body, const std::string& what) {
      const bool ok = svc_->Control("put", body.dump());
      Note(what + (ok ? "" : " (refused)"));
      return ok;
    };
    switch (k) {
      case Kind::PutFile: {
        std::string rel;
        for (int i = 0; i < 20 && rel.empty(); ++i) {
          std::string cand = Join(kFolders[Pick(r, kFolders.size())], kNames[Pick(r, kNames.size() - 1)]);
          bool ok = !(t->count(cand) && t->at(cand) == "dir");
          for (std::string up = Parent(cand); !up.empty(); up = Parent(up))
            if (t->count(up) && t->at(up) != "dir") ok = false;
          if (ok) rel = cand;
        }
        if (rel.empty()) return Note("put-file S: no path");
        const std::string content = NewContent(r, 'S');
        supersede(rel);
        if (put(base::Json{{"group", kGroup}, {"path", rel}, {"content", content}},
                "put-file S \"" + rel + "\" " + Short(Sha256Hex(content)))) {
          for (std::string up = Parent(rel); !up.empty(); up = Parent(up))
            if (!t->count(up)) model_.MadeDir('S', up);
          model_.Wrote('S', rel, Sha256Hex(content));
        }
        return;
      }
      case Kind::PutDelete:
      case Kind::PutDeleteFolder: {
        auto& from = k == Kind::PutDelete ? files : dirs;
        if (from.empty()) return Note(std::string(Name(k)) + " S: nothing there");
        const std::string rel = from[Pick(r, from.size())];
        supersede(rel);
        put(base::Json{{"group", kGroup}, {"path", rel}, {"deleted", true}, {"isDir", k == Kind::PutDeleteFolder}},
            std::string(Name(k)) + " S \"" + rel + "\"");
        return;
      }
      case Kind::PutMkdir: {
        std::string rel = kFolders[1 + Pick(r, kFolders.size() - 1)];
        if (t->count(rel) || (!Parent(rel).empty() && t->count(Parent(rel)) && t->at(Parent(rel)) != "dir"))
          return Note("put-mkdir S: \"" + rel + "\" taken");
        if (put(base::Json{{"group", kGroup}, {"path", rel}, {"isDir", true}}, "put-mkdir S \"" + rel + "\"")) {
          for (std::string up = Parent(rel); !up.empty(); up = Parent(up))
            if (!t->count(up)) model_.MadeDir('S', up);
          model_.MadeDir('S', rel);
        }
        return;
      }
      default: return;
    }
  }

  // ---- the failure report ----

  void Report(int round, const std::string& failure) {
    std::ostringstream o;
    o << "FAILED: seed " << seed_ << ", round " << round << "\n" << failure << "\n";
    o << "replay: TIDEWELL_CHECK_SEED=" << seed_ << " TIDEWELL_CHECK_ROUNDS=" << round << "\n";
    o << "-- operations and faults of round " << round << ":\n";
    for (const auto& l : log_) o << "  " << l << "\n";
    for (Agent& a : agents_) o << "-- " << a.id << "'s tree:\n" << Show(ReadTree(a.dev->folder()).tree);
    if (auto s = ServiceTree(*svc_)) o << "-- the service's live entries:\n" << Show(*s);
    for (Agent& a : agents_) {
      std::string out = a.dev->running() ? a.dev->agent().child().Stdout() : lastOutput_[a.id];
      o << "-- " << a.id << "'s last output lines:\n" << LastLines(out, 40) << "\n";
    }
    o << "-- the service's last output lines:\n" << LastLines(svc_->Output(), 10) << "\n";
    // The whole outputs and the service's journal, beside the program.
    const std::string stem = "checker-" + std::to_string(seed_);
    for (Agent& a : agents_) {
      const std::string file = stem + "-" + a.id + ".log";
      std::ofstream(file) << (a.dev->running() ? a.dev->agent().child().Stdout() : lastOutput_[a.id]);
      o << "-- " << a.id << "'s whole output: " << fs::absolute(file).string() << "\n";
    }
    std::ofstream(stem + "-service-journal.json") << svc_->Journal().dump(1);
    std::ofstream(stem + "-service-state.json") << svc_->State().dump(1);
    std::cout << o.str() << std::flush;
  }

  uint64_t seed_;
  int rounds_;
  int seconds_;
  Rng rng_;
  std::set<std::string> skip_;
  const bool verbose_ = std::getenv("TIDEWELL_CHECK_VERBOSE") != nullptr;
  std::optional<testsupport::TempDir> work_;
  std::unique_ptr<DevService> svc_;
  std::vector<Agent> agents_;
  Model model_;
  std::vector<std::string> log_;
  std::vector<std::string> unexpected_;
  std::map<char, std::string> lastOutput_;
  Clock::time_point roundStart_;
  uint64_t contents_ = 0;
  uint64_t trashed_ = 0;
  uint64_t opsTotal_ = 0;
  uint64_t faultsTotal_ = 0;
  std::map<std::string, int> kindsRun_;
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

}  // namespace
}  // namespace e2e

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const uint64_t seed = e2e::EnvNumber("TIDEWELL_CHECK_SEED", std::random_device{}());
  const int rounds = static_cast<int>(e2e::EnvNumber("TIDEWELL_CHECK_ROUNDS", 5));
  const int seconds = static_cast<int>(e2e::EnvNumber("TIDEWELL_CHECK_SECONDS", 3600));
  std::set<std::string> skip;
  if (const char* v = std::getenv("TIDEWELL_CHECK_SKIP")) {
    std::stringstream list(v);
    for (std::string k; std::getline(list, k, ',');)
      if (!k.empty()) skip.insert(k);
  }
  return e2e::Checker(seed, rounds, seconds, std::move(skip)).Run();
}
