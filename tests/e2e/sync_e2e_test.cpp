// Two agents on one account keep two folders equal through devservice, driven
// over the local channel as the tray app drives them: log in, add the folder
// (the agent exits with status 1 and is started again), ping for status.
// The engines' waits are scaled down (TIDEWELL_ENGINE_TIME_SCALE) so the
// whole story takes a minute or two.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "tests/e2e/agent_process.hpp"
#include "tests/e2e/devservice_process.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::WSRequest;

constexpr char kPassword[] = "pw-sync-e2e";
constexpr int64_t kGroup = 7;
constexpr auto kSyncLimit = std::chrono::seconds(120);

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& p, const std::string& text) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The whole tree below root: each path with its kind, size and content.
using Tree = std::map<std::string, std::string>;
Tree Snapshot(const std::string& root) {
  Tree t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      t[rel] = "link";
    } else if (it->is_directory()) {
      t[rel] = "dir";
    } else {
      // Short contents as they are, longer ones by size and hash, so that a
      // failure prints a readable difference.
      std::string content = ReadFile(it->path().string());
      t[rel] = "file " + std::to_string(content.size()) + " " +
               (content.size() <= 64 ? content
                                     : std::to_string(std::hash<std::string>{}(content)));
    }
  }
  return t;
}

// The names of conflict copies of `name` in the tree's root folder.
std::vector<std::string> ConflictCopies(const Tree& t, const std::string& stem) {
  std::vector<std::string> out;
  for (const auto& [p, v] : t)
    if (p != stem + ".txt" && p.starts_with(stem) && p.find('/') == std::string::npos)
      out.push_back(p);
  return out;
}

// One device: a HOME with a watched folder and its agent.
class Device {
 public:
  Device(DevService& svc, const std::string& label) : svc_(svc) {
    auto d = testsupport::TempDir::Make("e2e-sync-" + label + "-");
    EXPECT_TRUE(d.ok());
    home_.emplace(std::move(*d));
    folder_ = home_->path() + "/Sync";
    fs::create_directories(folder_);
  }
  const std::string& folder() const { return folder_; }
  std::string confDir() const { return home_->path() + "/.config/tidewell"; }

  void Start() {
    AgentOptions o;
    o.home = home_->path();
    o.env = {"TIDEWELL_SERVICE_URL=" + svc_.URL(), "TIDEWELL_ENGINE_TIME_SCALE=20"};
    agent_.reset();
    agent_.emplace(o);
    ASSERT_TRUE(agent_->ok()) << agent_->error();
  }
  void Kill() {
    if (agent_) agent_->child().Signal(SIGKILL);
    if (agent_) agent_->child().Wait(base::seconds(10));
    agent_.reset();
  }
  AgentProcess& agent() { return *agent_; }

  std::pair<long, std::string> Send(const WSRequest& r) {
    auto reply = agent_->client().Send(agent_->port(), r);
    if (!reply.ok()) return {0, reply.error().Text()};
    if (reply->status != 200 || reply->body.empty()) return {reply->status, reply->body};
    auto opened = agent_->client().Open(reply->body);
    return {reply->status, opened.ok() ? opened->plaintext : opened.error().Text()};
  }

  // As the app does it: log in, add the folder, start the agent again.
  void Join() {
    auto [status, body] = Send({"auth", "ann@example.com", kPassword});
    ASSERT_EQ(status, 200) << body;
    (void)Send({"addWatchDir", "Docs", folder_});  // the agent ends before it answers
    auto st = agent_->child().Wait(base::seconds(20));
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Exited(1)) << testsupport::Describe(*st);
    Start();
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

  // Current rows per path in the folder's database that appear more than once.
  std::vector<std::string> DuplicateRows() {
    std::vector<std::string> out;
    std::string db;
    for (const auto& e : fs::directory_iterator(confDir()))
      if (e.path().extension() == ".db") db = e.path().string();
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
  std::optional<testsupport::TempDir> home_;
  std::string folder_;
  std::optional<AgentProcess> agent_;
};

class Sync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.ok()) << "devservice did not start"; }

  // Waits until both folders hold the same tree and report "Up to date";
  // then compares the whole trees in one assertion.
  void ExpectEqual(const std::string& what) {
    // The statuses are the ones seen together with equal trees: read again
    // later, an idle agent's next periodic check may already show "1 of 6".
    std::string statusA, statusB;
    auto end = std::chrono::steady_clock::now() + kSyncLimit;
    while (std::chrono::steady_clock::now() < end) {
      statusA = a_.Status();
      statusB = b_.Status();
      if (Snapshot(a_.folder()) == Snapshot(b_.folder()) && statusA == "Up to date" &&
          statusB == "Up to date")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(Snapshot(b_.folder()), Snapshot(a_.folder())) << what;
    if (::testing::Test::HasFailure()) {
      for (Device* d : {&a_, &b_}) {
        std::string out = d->agent().child().Stdout();
        std::cerr << "---- agent output (last part) ----\n"
                  << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << "\n";
      }
    }
    EXPECT_EQ(statusA, "Up to date") << what;
    EXPECT_EQ(statusB, "Up to date") << what;
  }

  DevService svc_{{"--user", std::string("ann@example.com:") + kPassword, "--group",
                   std::to_string(kGroup) + ":Docs:ann@example.com"}};
  Device a_{svc_, "a"};
  Device b_{svc_, "b"};
};

TEST_F(Sync, TwoAgentsKeepTwoFoldersEqual) {
  // A tree made on A before B joins.
  const std::string A = a_.folder(), B = b_.folder();
  WriteFile(A + "/readme.txt", "hello from A\n");
  WriteFile(A + "/empty.txt", "");
  WriteFile(A + "/My Documents/Notes & Plans.txt", "plans");
  WriteFile(A + "/Café/Résumé ü.md", "accents");
  WriteFile(A + "/deep/er/and/deeper/leaf.bin", std::string("\0\1\2binary\377", 10));
  fs::create_directories(A + "/empty folder");
  for (int i = 0; i < 60; ++i)
    WriteFile(A + "/bulk/f" + std::to_string(i) + ".txt", std::string(1024, char('a' + i % 26)));

  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ASSERT_NO_FATAL_FAILURE(a_.Join());
  // Everything of A is on the service before B starts its first sync.
  auto end = std::chrono::steady_clock::now() + kSyncLimit;
  std::string statusA;
  while ((statusA = a_.Status()) != "Up to date" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_EQ(statusA, "Up to date");

  // B's first sync is killed halfway and started again.
  ASSERT_NO_FATAL_FAILURE(b_.Start());
  ASSERT_NO_FATAL_FAILURE(b_.Join());
  end = std::chrono::steady_clock::now() + kSyncLimit;
  while (Snapshot(B).size() < 20 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LT(Snapshot(B).size(), Snapshot(A).size()) << "the first sync ended before the kill";
  b_.Kill();
  ASSERT_NO_FATAL_FAILURE(b_.Start());
  ExpectEqual("A's tree on B after a first sync that was killed");
  EXPECT_EQ(b_.DuplicateRows(), std::vector<std::string>{});

  // Edits, deletes, a new folder and a folder delete on B reach A.
  WriteFile(B + "/readme.txt", "edited on B\n");
  fs::remove(B + "/empty.txt");
  fs::remove_all(B + "/deep/er");
  WriteFile(B + "/new folder/inside.txt", "new on B");
  fs::create_directories(B + "/new folder/empty sub");
  ExpectEqual("B's changes on A");
  EXPECT_FALSE(fs::exists(A + "/deep/er"));
  EXPECT_EQ(ReadFile(A + "/readme.txt"), "edited on B\n");

  // A conflict: the same file edited on both while A is stopped.
  a_.Kill();
  auto serviceHash = [&] {
    for (const auto& e : svc_.State()) {
      if (e.value("Path", "") == "readme.txt" && !e.value("Deleted", false)) return e.value("Hash", "");
    }
    return std::string();
  };
  const std::string hashBefore = serviceHash();
  WriteFile(A + "/readme.txt", "A's version, made while A was stopped\n");
  WriteFile(B + "/readme.txt", "B's version\n");
  end = std::chrono::steady_clock::now() + kSyncLimit;
  // B's version reaches the service first (B's status alone can still be
  // the one from before its file event was handled).
  while (serviceHash() == hashBefore && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_NE(serviceHash(), hashBefore) << "B's version never reached the service";
  while (b_.Status() != "Up to date" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_NO_FATAL_FAILURE(a_.Start());
  ExpectEqual("both versions of a conflict on both sides");
  Tree t = Snapshot(A);
  EXPECT_EQ(t["readme.txt"], "file 12 B's version\n");
  auto copies = ConflictCopies(t, "readme");
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(t);
  EXPECT_NE(t[copies[0]].find("A's version, made while A was stopped\n"), std::string::npos);

  // Nothing was left outside the folders, and no hidden temporary file inside.
  for (const Tree& side : {Snapshot(A), Snapshot(B)})
    for (const auto& [p, v] : side)
      EXPECT_EQ(fs::path(p).filename().string()[0] == '.', false) << p;
  EXPECT_EQ(a_.DuplicateRows(), std::vector<std::string>{});
  EXPECT_EQ(b_.DuplicateRows(), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
