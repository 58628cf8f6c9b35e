// tests/e2e/local_sync_fixture: phases 1 to 4 of a sync cycle run by hand on
// a real folder, a real SQLite table and devservice, with the comparisons
// the tests make: the service's live entries against the folder, and the
// upload requests of the service's journal.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/fileinfo/testutil.hpp"
#include "mervox/files/server.hpp"
#include "mervox/files/testutil.hpp"
#include "mervox/walk/walk.hpp"
#include "tests/e2e/ahead_clock.hpp"
#include "tests/e2e/devservice_process.hpp"

namespace e2e {

// One item as the service or the folder holds it.
struct Item {
  bool isDir = false;
  int64_t size = 0;
  std::string hash;
  friend bool operator==(const Item&, const Item&) = default;
};
inline std::ostream& operator<<(std::ostream& o, const Item& i) {
  return o << (i.isDir ? "dir" : "file " + std::to_string(i.size) + " " + i.hash);
}
using Tree = std::map<std::string, Item>;

// What one upload request carried, from the journal.
struct Upload {
  std::vector<std::string> fields;
  bool hasFile = false;
  int status = 0;
  std::string nameSHA256;  // of the "filename" or "dirname" field's value
  // True when the request was for an item of that last path element.
  bool For(const std::string& name) const { return nameSHA256 == SHA256Hex(name); }
  static std::string SHA256Hex(const std::string& s) {
    unsigned char md[32];
    ::SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }
};

class LocalSync : public ::testing::Test {
 protected:
  static constexpr int64_t kGroup = 7;

  // lockTimeout: the time-out of the table's lock requests (the engine's 120
  // seconds unless a test needs a shorter one).
  explicit LocalSync(std::optional<base::Duration> lockTimeout = base::seconds(120))
      : table_("sqlite3", lockTimeout) {}

  void SetUp() override {
    ASSERT_TRUE(svc_.ok()) << "devservice did not start";
    auto t = mervox::download::AuthToken(base::Context::Background(),
                                         svc_.URL() + "/api/v1/users/verifylong", "pw");
    ASSERT_TRUE(t.ok()) << t.error().Text();
    token_ = *t;
    uploadURL_ = svc_.URL() + "/api/v1/files/upload";
  }
  void TearDown() override { cancel_(); }

  mervox::files::Server& s() { return table_.s(); }
  const std::string& root() const { return folder_.path(); }
  std::string Path(const std::string& rel) const { return folder_.Join(rel); }
  void Write(const std::string& rel, const std::string& content) { folder_.Write(rel, content); }
  void Mkdir(const std::string& rel) { std::filesystem::create_directories(Path(rel)); }

  // Phase 1 (or 4 with scanID "4").
  base::Error CheckRows(const std::string& scanID = "1") {
    auto zero = s().selectAnyZeroServerUpdatedAt(ctx_);
    if (!zero) return zero.error();
    auto total = s().selectCurrentItemsCount(ctx_);
    if (!total) return total.error();
    return s().scanDirs(ctx_, *zero, scanID, *total, down_, status_, token_, uploadURL_, root());
  }
  // Phases 2 and 3; `before` runs ahead of the rule for each entry.
  mervox::walk::Result Walk() {
    mervox::walk::ItemUpdateFunc rule =
        [this](const base::Context& c, const base::Chan<std::string>& st,
               mervox::upload::Client& up, const mervox::walk::DirUpdateCh& dirs, int64_t g,
               const std::string& full, const std::string& dir, const std::string& item) {
          {
            std::lock_guard lk(mu_);
            walked_.push_back(item);
          }
          if (before_) before_(item);
          return s().updateWalkItem(c, st, up, dirs, g, full, dir, item);
        };
    return mervox::walk::Start(
        ctx_, rule,
        [this](const base::Context& c, const std::string& p) { return s().deletePath(c, p); },
        [this](const base::Context& c, int64_t g, const std::string& d) {
          return s().setNowDirParentsLocalUpdatedAt(c, g, d);
        },
        down_, status_, token_, uploadURL_, kGroup, root());
  }
  // Phases 1 to 4 as the cycle runs them.
  void Sync() {
    ASSERT_FALSE(CheckRows("1")) << "phase 1";
    auto w = Walk();
    ASSERT_FALSE(w.err) << "phases 2 and 3: " << w.err.Text();
    if (w.isDBUpdated) {
      ASSERT_FALSE(CheckRows("4")) << "phase 4";
    }
  }
  // What the download phase does for rows the service confirmed: their
  // server time becomes their local time, so no local change is pending.
  void Confirm() {
    auto lock = s().DB->RWGetDB(0, ctx_, "test confirm", std::nullopt);
    ASSERT_TRUE(lock);
    auto r = lock->DB()->Exec(ctx_, "UPDATE files SET server_updated_at = local_updated_at");
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::vector<std::string> Walked() {
    std::lock_guard lk(mu_);
    return walked_;
  }
  void ClearWalked() {
    std::lock_guard lk(mu_);
    walked_.clear();
  }

  // The service's live entries of the group.
  Tree ServiceTree() {
    Tree t;
    for (const base::Json& e : svc_.State()) {
      if (e.value("GroupID", int64_t{0}) != kGroup || e.value("Deleted", false)) continue;
      Item i;
      i.isDir = e.value("IsDir", false);
      if (!i.isDir) {
        i.size = e.value("Size", int64_t{0});
        i.hash = e.value("Hash", std::string());
      }
      t[e.value("Path", std::string())] = i;
    }
    return t;
  }
  // The service's entry of a path, deleted or not.
  std::optional<base::Json> ServiceEntry(const std::string& path) {
    for (const base::Json& e : svc_.State())
      if (e.value("GroupID", int64_t{0}) == kGroup && e.value("Path", std::string()) == path)
        return e;
    return std::nullopt;
  }
  // The folder as it should be synced: files and folders, no links, pipes or
  // names that are never synced.
  Tree FolderTree() {
    Tree t;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string full = it->path().string();
      const std::string rel = full.substr(root().size() + 1);
      if (mervox::fileinfo::CheckSkipFile(full)) continue;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      Item i;
      if (S_ISDIR(st.st_mode)) {
        i.isDir = true;
      } else if (S_ISREG(st.st_mode)) {
        i.size = st.st_size;
        auto h = mervox::filehash::FileHash(full, it->path().filename().string());
        i.hash = h ? h->fileHash : "?";
      } else {
        continue;
      }
      t[rel] = i;
    }
    return t;
  }

  // The journal's position now; the upload requests after a position.
  size_t Mark() { return svc_.Journal().size(); }
  std::vector<Upload> UploadsSince(size_t mark) {
    std::vector<Upload> out;
    base::Json j = svc_.Journal();
    for (size_t i = mark; i < j.size(); ++i) {
      const base::Json& e = j[i];
      if (e.value("Path", std::string()) != "/api/v1/files/upload") continue;
      Upload u;
      u.status = e.value("Status", 0);
      for (const base::Json& p : e["Parts"]) {
        const std::string name = p.value("Name", std::string());
        u.fields.push_back(name);
        if (name == "file") u.hasFile = true;
        if (name == "filename" || name == "dirname") u.nameSHA256 = p.value("SHA256", std::string());
      }
      out.push_back(std::move(u));
    }
    return out;
  }
  static std::vector<Upload> For(const std::vector<Upload>& all, const std::string& name) {
    std::vector<Upload> out;
    for (const Upload& u : all)
      if (u.For(name)) out.push_back(u);
    return out;
  }

  std::vector<mervox::fileinfo::File> Rows() { return table_.Rows(); }
  mervox::fileinfo::File Current(const std::string& path) { return table_.Current(path); }

  DevService svc_{{"--user", "bob@example.com:pw", "--group", "7:Docs:bob@example.com"}};
  mervox::files::testutil::TableFixture table_;
  mervox::fileinfo::testutil::TempDir folder_;
  AheadClock clock_;
  std::pair<base::Context, base::CancelFunc> run_ =
      base::WithCancel(base::WithClock(base::Context::Background(), clock_));
  base::Context ctx_ = run_.first;
  base::CancelFunc cancel_ = run_.second;
  mervox::network::NetworkDownCh down_{1};
  base::Chan<std::string> status_{1};
  std::string token_, uploadURL_;
  std::function<void(const std::string&)> before_;
  std::mutex mu_;
  std::vector<std::string> walked_;
};

}  // namespace e2e
