// tests/e2e/sync_device: one device of a two-agent sync story, for the
// end-to-end tests and the benchmarks: a HOME with a watched folder and its
// agent, driven over the local channel as the tray app drives it (log in,
// add the folder, start the agent again, ping for status); and the whole
// tree of a folder as one comparable value.
//
// Nothing here asserts: calls that can fail give an error text (empty when
// all went well), so a test asserts on it and a benchmark reports it.
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "tests/e2e/agent_process.hpp"
#include "tests/e2e/devservice_process.hpp"

namespace e2e {

inline std::string ReadWholeFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteWholeFile(const std::string& p, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The whole tree below root: each path with its kind, size and content.
using Tree = std::map<std::string, std::string>;
inline Tree Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  Tree t;
  std::error_code ec;
  // An agent's download stages its file beside the target and renames it:
  // such an entry can vanish between the listing and the look at it, so
  // nothing here may throw for a missing entry.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    std::string rel = it->path().lexically_relative(root).string();
    std::error_code kindEc;
    if (it->is_symlink(kindEc)) {
      t[rel] = "link";
    } else if (it->is_directory(kindEc)) {
      t[rel] = "dir";
    } else {
      // Short contents as they are, longer ones by size and hash, so that a
      // failure prints a readable difference.
      std::string content = ReadWholeFile(it->path().string());
      t[rel] = "file " + std::to_string(content.size()) + " " +
               (content.size() <= 64 ? content
                                     : std::to_string(std::hash<std::string>{}(content)));
    }
  }
  return t;
}

// How many entries the tree below root holds (cheaper than a Snapshot).
inline size_t CountEntries(const std::string& root) {
  namespace fs = std::filesystem;
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

// Looks every 200 ms until done() holds; false when limit passed first.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// How often what occurs in text.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The paths the service holds for a group: the live ones, or every path it
// ever recorded (deletions included).
inline std::set<std::string> ServicePaths(DevService& svc, int64_t group,
                                          bool withDeleted = false) {
  std::set<std::string> out;
  for (const auto& e : svc.State()) {
    if (!e.is_object() || e.value("GroupID", int64_t{0}) != group) continue;
    if (!withDeleted && e.value("Deleted", false)) continue;
    out.insert(e.value("Path", std::string()));
  }
  return out;
}

class Device {
 public:
  // env: settings for the agent beyond HOME and the service's address.
  Device(DevService& svc, const std::string& label, std::vector<std::string> env = {})
      : svc_(svc), env_(std::move(env)) {
    auto d = testsupport::TempDir::Make("e2e-sync-" + label + "-");
    if (!d.ok()) {
      error_ = d.error().Text();
      return;
    }
    home_.emplace(std::move(*d));
    folder_ = home_->path() + "/Sync";
    std::filesystem::create_directories(folder_);
  }
  const std::string& folder() const { return folder_; }
  const std::string& home() const { return home_->path(); }
  // Watches path instead of HOME/Sync.
  void UseFolder(const std::string& path) { folder_ = path; }
  // Watches HOME/Docs, a symbolic link to the folder HOME/data/docs; gives
  // that folder's path.
  std::string UseLinkedFolder() {
    const std::string real = home() + "/data/docs";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, home() + "/Docs");
    UseFolder(home() + "/Docs");
    return real;
  }
  // Every later Start gives the agent this app key (base64 of the raw
  // private key) and this port, as the app's supervisor restarts it.
  void KeepKeyAndPort(std::string clientKey, int port) {
    clientKey_ = std::move(clientKey);
    port_ = port;
  }
  // Every later Start gives the agent the test's process id (-pid), so that
  // it ends within seconds of the test's end, however that came.
  void EndWithTest() { withPid_ = true; }
  // A further setting for the agent's next Start.
  void AddEnv(const std::string& setting) { env_.push_back(setting); }
  // From the next Start on the agent runs as an ordinary user: as root
  // (which CI is, and for whom every folder can be read) the HOME with all
  // in it is handed to nobody (65534), and the agent starts through setpriv.
  // An error text when a step failed.
  std::string RunUnprivileged() {
    if (::geteuid() != 0) return "";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home(), ec);
         it != std::filesystem::end(it); it.increment(ec))
      if (::lchown(it->path().c_str(), 65534, 65534) != 0) return "lchown " + it->path().string();
    if (ec) return "walk " + home() + ": " + ec.message();
    if (::chown(home().c_str(), 65534, 65534) != 0) return "chown " + home();
    UseWrapper({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return "";
  }
  // The executable and the command wrapper of the next Start.
  void UseBinary(const std::string& path) { binary_ = path; }
  void UseWrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  std::string confDir() const { return home_ ? home_->path() + "/.config/tidewell" : ""; }

  // Starts the agent in this HOME (again); an error text when it did not.
  std::string Start() {
    if (!error_.empty()) return error_;
    AgentOptions o;
    o.home = home_->path();
    o.env = {"TIDEWELL_SERVICE_URL=" + svc_.URL()};
    o.env.insert(o.env.end(), env_.begin(), env_.end());
    o.binary = binary_;
    o.wrapper = wrapper_;
    o.clientKey = clientKey_;
    o.port = port_;
    o.withPid = withPid_;
    agent_.reset();
    agent_.emplace(o);
    return agent_->ok() ? "" : agent_->error();
  }
  void Kill() { Stop(SIGKILL); }
  // Ends the agent with sig and waits for its end.
  void Stop(int sig) {
    if (agent_) agent_->child().Signal(sig);
    if (agent_) agent_->child().Wait(base::seconds(30));
    agent_.reset();
  }
  bool running() const { return agent_.has_value(); }
  AgentProcess& agent() { return *agent_; }

  std::pair<long, std::string> Send(const testsupport::WSRequest& r) {
    auto answer = agent_->client().Ask(agent_->port(), r);
    if (!answer.ok()) return {0, answer.error().Text()};
    return {answer->status, answer->text};
  }

  // As the app does it: log in, add the folder as `name`, start the agent
  // again. An error text when a step went wrong.
  std::string Join(const std::string& email, const std::string& password,
                   const std::string& name) {
    if (std::string err = Login(email, password); !err.empty()) return err;
    return AddFolder(name);
  }
  std::string Login(const std::string& email, const std::string& password) {
    auto [status, body] = Send({"auth", email, password});
    return status == 200 ? "" : "auth: " + std::to_string(status) + " " + body;
  }
  // "addWatchDir" of the folder: the agent ends with exit status 1 before it
  // answers, and is started again.
  std::string AddFolder(const std::string& name) {
    auto [status, body] = Send({"addWatchDir", name, folder_});
    auto st = agent_->child().Wait(base::seconds(60));
    if (!st)
      return "addWatchDir: the agent did not end; it answered " + std::to_string(status) + " " +
             body;
    if (!st->Exited(1))
      return "addWatchDir: the agent ended with " + testsupport::Describe(*st) +
             ", not exit status 1";
    return Start();
  }

  // The folder's status as a "ping" reports it.
  std::string Status() {
    auto [status, body] = Send({"ping", "", "null"});
    if (status != 200) return "";
    auto j = base::ParseJSON(body);
    if (!j.ok() || !j->is_array()) return "";
    for (const auto& row : *j)
      if (row.value("Path", "") == folder_) return row.value("Status", "");
    return "";
  }

  // The folder's database in the configuration folder; empty when none.
  std::string DBPath() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(confDir(), ec))
      if (e.path().extension() == ".db") return e.path().string();
    return "";
  }

  // Current rows per path in the folder's database that appear more than once.
  std::vector<std::string> DuplicateRows() {
    std::vector<std::string> out;
    const std::string db = DBPath();
    sqlite3* h = nullptr;
    if (db.empty() || sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      out.push_back("no database: " + db);
      if (h) sqlite3_close(h);
      return out;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h,
                       "SELECT path, count(*) FROM files WHERE current = 1 GROUP BY path "
                       "HAVING count(*) > 1",
                       -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
      out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }

 private:
  DevService& svc_;
  std::vector<std::string> env_;
  std::string binary_;
  std::vector<std::string> wrapper_;
  std::string clientKey_;
  int port_ = 0;
  bool withPid_ = false;
  std::string error_;
  std::optional<testsupport::TempDir> home_;
  std::string folder_;
  std::optional<AgentProcess> agent_;
};

}  // namespace e2e
