/*
 * Runs Walk over real temporary trees and compares the calls it makes, in order, with the calls
 * expected. A Tree owns one folder on disk, and Record walks it and keeps a copy of each call with
 * its path cut down to the part below the root. Several tests change the tree from inside the
 * visit function, which is how they reach the moments between listing a folder, reading an entry
 * and opening it. Access rights are tested in a forked child, since they do not hold back root.
 */
#include "platform/walk/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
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
    // mkdtemp replaces the six X in place, so it needs a writable string of its own; the name it
    // made is kept as the root.
    std::string tmpl = (fs::temp_directory_path() / "walk-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
  }
  ~Tree() {
    // The filesystem calls here take ec, so a failed clean-up is dropped instead of throwing out
    // of the destructor.
    std::error_code ec;
    // Give back access to anything a test locked.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // Links are removed as links, so a tree that links to another folder does not take that
    // folder's contents along.
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  // Makes the missing parent folders too, so a test names only its files. The content is the
  // single byte "x", a size one test relies on.
  void File(const std::string& rel) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel)) << "x";
  }
  void Dir(const std::string& rel) { fs::create_directories(Path(rel)); }
  // Paths relative to the root ("" for the root itself).
  std::string Rel(const std::string& p) const {
    // Expects p to be the root or below it. With the root "/tmp/w", "/tmp/w/b/z.txt" gives
    // "b/z.txt": the + 1 drops the slash after the root.
    return p == root_ ? "" : p.substr(root_.size() + 1);
  }

 private:
  std::string root_;
};

// One call of the visit function, copied because path and info are valid only while the call
// lasts. info tells whether the pointer was set; an empty err means no error.
struct Visit {
  std::string path;
  bool info;
  std::string err;
  friend bool operator==(const Visit&, const Visit&) = default;
};
// GoogleTest prints values through this operator when a comparison fails, so a mismatch shows
// paths rather than raw bytes.
std::ostream& operator<<(std::ostream& o, const Visit& v) {
  return o << "{" << v.path << (v.info ? " info" : " -") << (v.err.empty() ? "" : " " + v.err)
           << "}";
}

// Walks the whole tree and returns its visits. The visit is recorded before then runs, so a visit
// that skips or ends the walk is in the list as well. Without then every visit lets the walk go
// on; end, when given, receives what Walk returned.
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
  // Files and folders are sorted together: b/empty stands between b/A.txt and b/z.txt because 'A'
  // is 0x41, 'e' 0x65 and 'z' 0x7a.
  std::vector<Visit> want = {{"", true, ""},        {"1.txt", true, ""},   {"B.txt", true, ""},
                             {"a.txt", true, ""},   {"b", true, ""},       {"b/A.txt", true, ""},
                             {"b/empty", true, ""}, {"b/z.txt", true, ""},
                             {"\xc3\xa9t\xc3\xa9.txt", true, ""}};
  EXPECT_EQ(v, want);
}

// Names are handed on byte for byte, whatever they hold, and sorted as
// unsigned bytes: control characters first, bytes above 0x7f last.
TEST(Walk, NamesWithOddBytesAreKeptAndSortedByteWise) {
  Tree t;
  // "\x7f" and "del" are two literals because a hex escape takes in every hex digit that follows,
  // and 'd' and 'e' are such digits. The names with dots at either end check that the listing
  // drops "." and ".." alone.
  const std::vector<std::string> names = {
      "\x01start", "a\nb",   "tab\there", " lead",     "back\\slash", "-dash",  "~tilde",
      "\x7f" "del", "\x80",  "\xff",      "\xc3\xa9", "\xfe\xff",    "UPPER",  "lower",
      "quote\"d",   "50%",   "{}",        "dots..",   ".hidden",     "..twice",
      // The same first eight bytes: the rest decides.
      "eightsam",   "eightsame", "eightsamE", "eightsam\x80", "eightsa"};
  for (const std::string& n : names) t.File(n);
  t.File("\xff\xfe" "dir/inner\x02.txt");
  std::vector<std::string> want = names;
  want.push_back("\xff\xfe" "dir");
  // Where char is signed, 0x80 is -128 and a plain < would put it before 'A' (65); as unsigned
  // char it is 128 and comes after.
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  // The inner file is put in after the sort, directly behind its folder, because a folder's
  // contents follow it before its next sibling.
  const auto at = std::find(want.begin(), want.end(), "\xff\xfe" "dir");
  want.insert(at + 1, "\xff\xfe" "dir/inner\x02.txt");
  want.insert(want.begin(), "");
  std::vector<std::string> seen, infoNames;
  Record(t, [&](const std::string& p, const Info* info, const base::Error& e) {
    EXPECT_FALSE(e) << e.Text();
    seen.push_back(t.Rel(p));
    if (info) infoNames.push_back(info->name);
    return base::Error();
  });
  EXPECT_EQ(seen, want);
  // The loop below indexes both lists, so a difference in length has to stop the test here.
  ASSERT_EQ(infoNames.size(), want.size());
  // Starts at 1: entry 0 is the root, whose expected path is "" while its info carries the
  // temporary folder's own name.
  for (size_t i = 1; i < want.size(); ++i)
    EXPECT_EQ(infoNames[i], fs::path(want[i]).filename().string());
}

// A root given with a trailing slash gets no second one in its entries.
TEST(Walk, ARootWithATrailingSlashJoinsWithOneSlash) {
  Tree t;
  t.File("d/x.txt");
  std::vector<std::string> seen;
  base::Error err = Walk(t.root() + "/", [&](const std::string& p, const Info*, const base::Error&) {
    // The path is kept whole, since Rel would turn the root with its slash into "" and hide that
    // it is passed on as given.
    seen.push_back(p);
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{t.root() + "/", t.root() + "/d", t.root() + "/d/x.txt"}));
}

// Removes name beneath dirFd and everything below it, relative to the open
// folders all the way down, so no path is ever longer than one name.
void RemoveAt(int dirFd, const char* name) {
  // With O_DIRECTORY and O_NOFOLLOW the open fails for a file or a link, and the name is then
  // unlinked as such.
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(dirFd, name, 0);
    return;
  }
  // The stream takes over fd, so closedir closes it and no separate close follows.
  DIR* d = ::fdopendir(fd);
  // The names are collected before anything is deleted, as it is unspecified what readdir returns
  // for entries removed while the folder is being read.
  std::vector<std::string> children;
  while (struct dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") children.push_back(n);
  }
  for (const std::string& c : children) RemoveAt(::dirfd(d), c.c_str());
  ::closedir(d);
  ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

// Names of the longest length a folder takes, nested until the whole path is
// well past PATH_MAX: every entry is reached relative to its folder, so the
// walk sees all of them, each with its full path.
TEST(Walk, LongNamesAndPathsLongerThanPathMaxAreWalked) {
  Tree t;
  const std::string longest(NAME_MAX, 'n');
  t.File(longest);
  const std::string level(200, 'd');
  // With a PATH_MAX of 4096 this is 20 + 4 = 24 levels. Each adds 201 bytes with its slash, 4824
  // in all, which is past the limit even without the root's own path.
  const int depth = PATH_MAX / 200 + 4;
  int fd = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string deepest = t.root();
  // Each round makes one folder inside the current one and moves fd into it. A mkdir by full path
  // would be refused once the path passes PATH_MAX; deepest is only text to compare with.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0) << std::strerror(errno);
    int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
    deepest += "/" + level;
  }
  int file = ::openat(fd, longest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0) << std::strerror(errno);
  ASSERT_EQ(::write(file, "abc", 3), 3);
  ::close(file);
  ::close(fd);
  ASSERT_GT(deepest.size(), static_cast<size_t>(PATH_MAX));

  std::vector<std::string> seen;
  off_t deepSize = -1;
  base::Error err = Walk(t.root(), [&](const std::string& p, const Info* info, const base::Error& e) {
    EXPECT_FALSE(e) << e.Text().substr(0, 200);
    seen.push_back(p);
    if (info && p == deepest + "/" + longest) deepSize = info->st.st_size;
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Text().substr(0, 200);
  // The root, the depth folders, the file at the bottom and the long-named file at the top: 24 + 3
  // = 27 for 24 levels. The folders come first because 'd' sorts before 'n'.
  ASSERT_EQ(seen.size(), static_cast<size_t>(depth) + 3);
  EXPECT_EQ(seen[1], t.root() + "/" + level);
  EXPECT_EQ(seen[static_cast<size_t>(depth)], deepest);
  EXPECT_EQ(seen[static_cast<size_t>(depth) + 1], deepest + "/" + longest);
  EXPECT_EQ(seen[static_cast<size_t>(depth) + 2], t.Path(longest));
  // Both long-named files have the same name, but the top one holds one byte and the deep one
  // three, so the size shows that the right one was read.
  EXPECT_EQ(deepSize, 3);

  // Done before the Tree goes, because its destructor hands full paths to the system, and these
  // are too long for it.
  int rootFd = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  RemoveAt(rootFd, level.c_str());
  ::close(rootFd);
}

// A folder whose listing takes several reads: every name once, in order.
TEST(Walk, AFolderLargerThanOneListingReadIsWalkedWhole) {
  Tree t;
  t.Dir("big");
  std::vector<std::string> want;
  // About 230 bytes of listing per name, some 140 KiB in all.
  for (int i = 0; i < 600; ++i) {
    // 7919 and 600 share no factor, so i * 7919 % 600 takes each value from 0 to 599 once, out of
    // order: 0, 119, 238 and so on. The files are thus not made in the order expected from the
    // walk.
    const std::string n = fmt::format("{:04}-{}", (i * 7919) % 600, std::string(200, 'x'));
    std::ofstream(t.Path("big/" + n)) << i;
    want.push_back("big/" + n);
  }
  std::sort(want.begin(), want.end());
  t.File("big-after.txt");
  want.insert(want.begin(), "big");
  want.insert(want.begin(), "");
  // Added after the sort on purpose. Compared as whole paths it would come before "big/...", since
  // '-' is 0x2d and '/' 0x2f, but the walk sorts each folder by itself and finishes big first.
  want.push_back("big-after.txt");
  std::vector<std::string> seen;
  Record(t, [&](const std::string& p, const Info* info, const base::Error& e) {
    EXPECT_TRUE(info && !e);
    seen.push_back(t.Rel(p));
    return base::Error();
  });
  EXPECT_EQ(seen, want);
}

// A folder removed after its folder was listed and before it is opened: its
// second visit carries the open error (not a permission error), and the walk
// goes on with its siblings when the visit lets it.
TEST(Walk, AFolderThatVanishesBeforeItIsOpenedIsReportedWithItsInfo) {
  Tree t;
  t.File("a/inside.txt");
  t.File("b.txt");
  std::vector<Visit> v = Record(t, [&](const std::string& p, const Info* info, const base::Error& e) {
    // The second visit of "a" has info as well; the empty error is what marks the first one, made
    // before the folder is opened.
    if (t.Rel(p) == "a" && info && !e) fs::remove_all(t.Path("a"));
    return base::Error();
  });
  std::vector<Visit> want = {{"", true, ""},
                             {"a", true, ""},
                             {"a", true, "open " + t.Path("a") + ": no such file or directory"},
                             {"b.txt", true, ""}};
  EXPECT_EQ(v, want);
}

TEST(Walk, LinksAreReportedAndNeverFollowed) {
  Tree t;
  t.File("real/inside.txt");
  fs::create_directory_symlink(t.Path("real"), t.Path("link"));
  // A link without a target is still an ordinary visit, because the entry is read as the link
  // itself.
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
    // The root's info comes from a second lookup through the link, so it shows a folder, while its
    // path stays the one given to Walk.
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
  // The link itself can be read, so the first lookup succeeds and the one through the link fails.
  // That is why the error says "stat" and not "lstat".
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
    // The same marker acts at two levels. For "a" the root's loop takes it and goes on with "b".
    // For "b/2.txt" it leaves b's loop, dropping 3.txt, and the root's loop then takes it as b's
    // own skip and goes on with c.txt.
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
  // The root and a.txt; b.txt is not reached.
  EXPECT_EQ(v.size(), 2u);
}

TEST(Walk, AnEntryThatVanishesAfterTheListingIsReportedWithoutInfo) {
  Tree t;
  t.File("d/a.txt");
  t.File("d/b.txt");
  auto v = Record(t, [&](const std::string& p, const Info*, const base::Error&) {
    // Both names are already listed when a.txt is visited, but b.txt is looked up only after this
    // call returns.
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
    // Acts on the first visit alone, when d has been read as a folder but not yet opened.
    if (t.Rel(p) == "d" && info && !e) {
      fs::remove_all(t.Path("d"));
      fs::create_directory_symlink(t.Path("elsewhere"), t.Path("d"));
    }
    return base::Error();
  });
  // secret.txt is rightly visited under elsewhere/, so only the path through d would show that the
  // link was entered.
  for (const Visit& x : v) EXPECT_NE(x.path, "d/secret.txt") << "followed the link";
  // The refusal must also be reported: a second visit of d that carries an error.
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
    // Handing the error back ends the walk, and Walk returns it unchanged, so its kind and text
    // can be checked below.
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
      // The order matters: once the user is changed the process may no longer change its groups,
      // so groups go first and the user last.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(3);
    }
    // A failed check in the child would not reach the parent's test result, so fn reports by text
    // alone. The child leaves with _exit, which runs no destructors or exit handlers of its copy
    // of the test.
    std::string s = fn();
    (void)!::write(p[1], s.data(), s.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // Ends when the last write end is closed, which is why the parent closes its own first. Reading
  // comes before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// A folder that cannot be opened is reported with its info and skipped; one
// that can be listed but not searched gives its names, each with the error of
// reading it.
TEST(Walk, AnUnreadableFolderIsReportedWithItsInfoAndSkipped) {
  Tree t;
  t.File("a/locked/inside.txt");
  t.File("a/listonly/x.txt");
  t.File("a/open.txt");
  // mkdtemp gives access to the owner alone, so the unprivileged child could not get in without
  // this.
  fs::permissions(t.root(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  fs::permissions(t.Path("a"), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::permissions(t.Path("a/open.txt"), fs::perms::all);
  fs::permissions(t.Path("a/locked"), fs::perms::none);
  // Read without execute: the names can be listed, but looking one up inside the folder is denied.
  fs::permissions(t.Path("a/listonly"), fs::perms::owner_read | fs::perms::group_read |
                                            fs::perms::others_read);
  std::string got = InUnprivilegedChild([&] {
    std::string s;
    base::Error end = Walk(t.root(), [&](const std::string& p, const Info* info,
                                         const base::Error& e) {
      s += t.Rel(p) + (info ? "+" : "-") + (e ? "[" + e.Text() + "]" : "") + "\n";
      // The locked folder comes with its info and is skipped. listonly/x.txt comes without info,
      // and the empty error lets the walk go on.
      if (e && IsPermissionError(e)) return info && info->IsDir() ? SkipDir() : base::Error();
      return e;
    });
    return s + "end:" + end.Text();
  });
  // locked appears twice, first as an entry read and then with its open error. Nothing after
  // "end:" means the walk finished without an error.
  EXPECT_EQ(got, "+\na+\na/listonly+\na/listonly/x.txt-[lstat " + t.Path("a/listonly/x.txt") +
                     ": permission denied]\na/locked+\na/locked+[open " + t.Path("a/locked") +
                     ": permission denied]\na/open.txt+\nend:");
}

}  // namespace
}  // namespace platform::walk
