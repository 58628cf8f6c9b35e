#include "platform/walk/walk.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace platform::walk {
namespace {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "walk-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
  }
  ~Tree() {
    std::error_code ec;
    // Give back access to anything a test locked.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void File(const std::string& rel) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel)) << "x";
  }
  void Dir(const std::string& rel) { fs::create_directories(Path(rel)); }
  // Paths relative to the root ("" for the root itself).
  std::string Rel(const std::string& p) const {
    return p == root_ ? "" : p.substr(root_.size() + 1);
  }

 private:
  std::string root_;
};

struct Visit {
  std::string path;
  bool info;
  std::string err;
  friend bool operator==(const Visit&, const Visit&) = default;
};
std::ostream& operator<<(std::ostream& o, const Visit& v) {
  return o << "{" << v.path << (v.info ? " info" : " -") << (v.err.empty() ? "" : " " + v.err)
           << "}";
}

std::vector<Visit> Record(const Tree& t, const WalkFunc& then = {}, base::Error* end = nullptr) {
  std::vector<Visit> out;
  base::Error err = Walk(t.root(), [&](const std::string& p, const Info* info, const base::Error& e) {
    out.push_back({t.Rel(p), info != nullptr, e ? e.Text() : ""});
    return then ? then(p, info, e) : base::Error();
  });
  if (end) *end = err;
  return out;
}

TEST(Walk, FoldersBeforeTheirEntriesInByteOrder) {
  Tree t;
  // Upper case sorts before lower case, digits before both, and a name with
  // a byte above 0x7f after every ASCII name.
  t.File("b/z.txt");
  t.File("b/A.txt");
  t.File("\xc3\xa9t\xc3\xa9.txt");
  t.File("a.txt");
  t.File("B.txt");
  t.File("1.txt");
  t.Dir("b/empty");
  auto v = Record(t);
  std::vector<Visit> want = {{"", true, ""},        {"1.txt", true, ""},   {"B.txt", true, ""},
                             {"a.txt", true, ""},   {"b", true, ""},       {"b/A.txt", true, ""},
                             {"b/empty", true, ""}, {"b/z.txt", true, ""},
                             {"\xc3\xa9t\xc3\xa9.txt", true, ""}};
  EXPECT_EQ(v, want);
}

TEST(Walk, LinksAreReportedAndNeverFollowed) {
  Tree t;
  t.File("real/inside.txt");
  fs::create_directory_symlink(t.Path("real"), t.Path("link"));
  fs::create_symlink("/nonexistent/target", t.Path("dangling"));
  std::vector<std::string> types;
  auto v = Record(t, [&](const std::string& p, const Info* info, const base::Error&) {
    if (info && S_ISLNK(info->st.st_mode)) types.push_back(t.Rel(p));
    return base::Error();
  });
  std::vector<Visit> want = {{"", true, ""},         {"dangling", true, ""},
                             {"link", true, ""},     {"real", true, ""},
                             {"real/inside.txt", true, ""}};
  EXPECT_EQ(v, want);
  EXPECT_EQ(types, (std::vector<std::string>{"dangling", "link"}));
}

// A watched folder may be a link: the root is followed, links below it are
// reported and never followed; a dangling root link is the lookup's error.
TEST(Walk, ARootThatIsALinkIsFollowedAndLinksBelowItAreNot) {
  Tree t;
  t.File("real/inside.txt");
  t.File("other/secret.txt");
  fs::create_directory_symlink(t.Path("other"), t.Path("real/to-other"));
  fs::create_directory_symlink(t.Path("real"), t.Path("link"));
  std::vector<std::string> seen;
  auto err = Walk(t.Path("link"), [&](const std::string& p, const Info* info, const base::Error& e) {
    EXPECT_FALSE(e) << e.Text();
    seen.push_back(p);
    if (p == t.Path("link")) {
      EXPECT_TRUE(info && info->IsDir());
    }
    if (p == t.Path("link/to-other")) {
      EXPECT_TRUE(info && S_ISLNK(info->st.st_mode));
    }
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{t.Path("link"), t.Path("link/inside.txt"),
                                            t.Path("link/to-other")}));
  fs::create_symlink(t.Path("nowhere"), t.Path("dangling"));
  std::vector<std::string> errors;
  err = Walk(t.Path("dangling"), [&](const std::string&, const Info* info, const base::Error& e) {
    EXPECT_EQ(info, nullptr);
    errors.push_back(e.Text());
    return e;
  });
  EXPECT_EQ(err.Kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(errors, (std::vector<std::string>{"stat " + t.Path("dangling") +
                                              ": no such file or directory"}));
}

TEST(Walk, SkipDirOnAFolderSkipsItsContentsAndOnAFileTheRestOfItsFolder) {
  Tree t;
  t.File("a/1.txt");
  t.File("a/2.txt");
  t.File("b/1.txt");
  t.File("b/2.txt");
  t.File("b/3.txt");
  t.File("c.txt");
  auto v = Record(t, [&](const std::string& p, const Info*, const base::Error&) {
    std::string r = t.Rel(p);
    if (r == "a" || r == "b/2.txt") return SkipDir();
    return base::Error();
  });
  std::vector<Visit> want = {{"", true, ""},        {"a", true, ""},       {"b", true, ""},
                             {"b/1.txt", true, ""}, {"b/2.txt", true, ""}, {"c.txt", true, ""}};
  EXPECT_EQ(v, want);
}

TEST(Walk, AnErrorFromTheVisitEndsTheWalk) {
  Tree t;
  t.File("a.txt");
  t.File("b.txt");
  base::Error end;
  auto v = Record(
      t,
      [&](const std::string& p, const Info*, const base::Error&) {
        return t.Rel(p) == "a.txt" ? base::Error::New("stop here") : base::Error();
      },
      &end);
  EXPECT_EQ(end.Text(), "stop here");
  EXPECT_EQ(v.size(), 2u);
}

TEST(Walk, AnEntryThatVanishesAfterTheListingIsReportedWithoutInfo) {
  Tree t;
  t.File("d/a.txt");
  t.File("d/b.txt");
  auto v = Record(t, [&](const std::string& p, const Info*, const base::Error&) {
    if (t.Rel(p) == "d/a.txt") fs::remove(t.Path("d/b.txt"));
    return base::Error();
  });
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[3].path, "d/b.txt");
  EXPECT_FALSE(v[3].info);
  EXPECT_EQ(v[3].err, "lstat " + t.Path("d/b.txt") + ": no such file or directory");
}

TEST(Walk, AFolderSwappedForALinkBeforeItIsOpenedIsNotEntered) {
  Tree t;
  t.File("d/x.txt");
  t.File("elsewhere/secret.txt");
  auto v = Record(t, [&](const std::string& p, const Info* info, const base::Error& e) {
    if (t.Rel(p) == "d" && info && !e) {
      fs::remove_all(t.Path("d"));
      fs::create_directory_symlink(t.Path("elsewhere"), t.Path("d"));
    }
    return base::Error();
  });
  for (const Visit& x : v) EXPECT_NE(x.path, "d/secret.txt") << "followed the link";
  bool refused = false;
  for (const Visit& x : v)
    if (x.path == "d" && !x.err.empty()) refused = true;
  EXPECT_TRUE(refused);
}

TEST(Walk, AMissingRootIsReportedOnce) {
  Tree t;
  std::vector<Visit> v;
  auto err = Walk(t.Path("gone"), [&](const std::string& p, const Info* info, const base::Error& e) {
    v.push_back({p, info != nullptr, e.Text()});
    return e;
  });
  ASSERT_EQ(v.size(), 1u);
  EXPECT_FALSE(v[0].info);
  EXPECT_EQ(err.Kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(err.Text(), "lstat " + t.Path("gone") + ": no such file or directory");
}

// Runs fn in a child process; as root the child first drops to the user
// nobody, so that file modes are enforced. Returns fn's text.
std::string InUnprivilegedChild(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(3);
    }
    std::string s = fn();
    (void)!::write(p[1], s.data(), s.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

TEST(Walk, AnUnreadableFolderIsReportedWithItsInfoAndSkipped) {
  Tree t;
  t.File("a/locked/inside.txt");
  t.File("a/open.txt");
  fs::permissions(t.root(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  fs::permissions(t.Path("a"), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::permissions(t.Path("a/open.txt"), fs::perms::all);
  fs::permissions(t.Path("a/locked"), fs::perms::none);
  std::string got = InUnprivilegedChild([&] {
    std::string s;
    base::Error end = Walk(t.root(), [&](const std::string& p, const Info* info,
                                         const base::Error& e) {
      s += t.Rel(p) + (info ? "+" : "-") + (e ? "[" + e.Text() + "]" : "") + "\n";
      if (e && IsPermissionError(e) && info && info->IsDir()) return SkipDir();
      return e;
    });
    return s + "end:" + end.Text();
  });
  EXPECT_EQ(got, "+\na+\na/locked+\na/locked+[open " + t.Path("a/locked") +
                     ": permission denied]\na/open.txt+\nend:");
}

}  // namespace
}  // namespace platform::walk
