/*
 * Checks the parsing of "conf.yaml" text, the reading of the file from disk, the reuse of parsed
 * results and the JSON form of groups. The parser tests pass text straight in; the file tests
 * build a real file, pipe, link or socket in a folder of their own and compare the exact error
 * text. Where a file must survive a refusal, the read goes through ReadOrCreateConf, the call that
 * can also write, and the test then looks at what is left on disk. The cache tests count parses,
 * so their steps depend on the order in which the file is changed and read.
 */
#include "mervox/cmd/conf.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "mervox/cmd/conf_write.hpp"

namespace mervox::cmd {
namespace {

// A fresh folder for one test, removed when the test leaves scope, which includes the early return
// of a failed ASSERT. ReadConf goes through the process-wide cache, keyed by path, so a unique
// folder also keeps one test's entries apart from another's.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/conf_test.XXXXXX";
    // mkdtemp fills in the X's in the array itself, so the template must be writable; path_ keeps
    // a copy because the array ends with the constructor.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned. An existing file is truncated and rewritten in place, not
    // replaced.
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

TEST(ParseConf, ReadsTheWholeFile) {
  auto c = ParseConf(
      "email: ann@example.com\n"
      "token: secret-token\n"
      "groups:\n"
      "- groupid: 7\n"
      "  name: Docs\n"
      "  walkpaths:\n"
      "  - /home/ann/Docs\n"
      "  - /home/ann/My Docs\n"
      "- groupid: -3\n"
      "  name: Empty\n"
      "  walkpaths: []\n"
      "- groupid: 9\n"
      "  name: 'Hand: written'\n"
      "  extra: ignored\n");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Email, "ann@example.com");
  EXPECT_EQ(c->Token, "secret-token");
  EXPECT_TRUE(c->HasCredentials());
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(c->Groups.size(), 3u);
  EXPECT_EQ(c->Groups[0],
            (Group{7, "Docs", std::vector<std::string>{"/home/ann/Docs", "/home/ann/My Docs"}}));
  // An empty list and a missing key must stay distinct: "walkpaths: []" gives an empty vector,
  // while group 9 below, without the key, gives nullopt.
  EXPECT_EQ(c->Groups[1], (Group{-3, "Empty", std::vector<std::string>{}}));
  EXPECT_EQ(c->Groups[2], (Group{9, "Hand: written", std::nullopt}));
}

TEST(ParseConf, EmptyFormsGiveNoLogin) {
  // The last two texts each set only one of the two credentials, which is not a login.
  for (const char* text :
       {"", "\n", "~\n", "email: \"\"\ntoken: \"\"\ngroups: []\n", "email:\ntoken:\ngroups:\n",
        "email: a@b\ntoken: \"\"\n", "token: t\n"}) {
    auto c = ParseConf(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().Text();
    EXPECT_FALSE(c->HasCredentials()) << text;
  }
}

TEST(ParseConf, NumbersAndScalarsAsText) {
  // A value that YAML reads as a number is still the text written.
  auto c = ParseConf("email: 12345\ntoken: 0x1F\ngroups:\n- groupid: 12\n  name: 2024\n");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Email, "12345");
  // Had the value passed through a number, 0x1F would come back as "31".
  EXPECT_EQ(c->Token, "0x1F");
  EXPECT_EQ(c->Groups[0].Name, "2024");
}

TEST(ParseConf, BadShapesAreDataErrors) {
  // Each text breaks one rule. The twenty-digit groupid is a whole number but exceeds the int64_t
  // maximum of 9223372036854775807, so it must be refused, not wrapped or clamped.
  for (const char* text : {
           "email: [a, b]\n",
           "groups: 3\n",
           "groups:\n- groupid: seven\n  name: x\n",
           "groups:\n- groupid: 1.5\n",
           "groups:\n- groupid: 99999999999999999999\n",
           "groups:\n- groupid: 1\n  walkpaths: /a\n",
           "groups:\n- groupid: 1\n  walkpaths:\n  - [x]\n",
           "groups:\n- just text\n",
           "- a list\n",
           "email: {unclosed\n",
           "email: a\n  bad indent: x\n",
       }) {
    auto c = ParseConf(text);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.error().Kind(), base::ErrorKind::Data) << text;
    EXPECT_TRUE(c.error().Text().starts_with("yaml: ")) << c.error().Text();
  }
}

TEST(ReadConf, MissingFileIsNoLogin) {
  TempDir d;
  auto c = ReadConf(d.path() + "/conf.yaml");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(*c, Conf{});
  auto has = LocalConfHasCredentials(d.path() + "/conf.yaml");
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  // Reading never creates the file.
  EXPECT_NE(::access((d.path() + "/conf.yaml").c_str(), F_OK), 0);
}

TEST(ReadConf, StoredLogin) {
  TempDir d;
  std::string p = d.Write("conf.yaml", "email: a@b.c\ntoken: t0k\ngroups: []\n");
  auto has = LocalConfHasCredentials(p);
  ASSERT_TRUE(has.ok()) << has.error().Text();
  EXPECT_TRUE(*has);
}

TEST(ReadConf, UnreadableFileIsAnError) {
  TempDir d;
  // A folder where the file should be: reading it fails.
  ASSERT_EQ(::mkdir((d.path() + "/conf.yaml").c_str(), 0700), 0);
  auto c = ReadConf(d.path() + "/conf.yaml");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "read " + d.path() + "/conf.yaml: is a directory");
  // An unparsable file fails every read too.
  std::string p = d.Write("bad.yaml", "groups: [\n");
  EXPECT_FALSE(LocalConfHasCredentials(p).ok());
}

// Gives the file's bytes unchanged; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Only a regular file is read; a named pipe must not block the reader (on open
// or read) and nothing is created or replaced in its place.
TEST(ReadConf, RefusesWhatIsNoRegularFileWithoutBlocking) {
  TempDir d;
  const std::string fifo = d.path() + "/conf.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read runs on another thread so that a blocked open shows up as a timeout instead of
  // hanging the whole test run.
  auto pending = std::async(std::launch::async, [&] { return ReadOrCreateConf(fifo); });
  if (pending.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    // Blocked: release the reader with a writer that goes away at once.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing succeeds only while a reader has the pipe open, otherwise w
    // is -1. Closing it gives the reader end of file, so the get() below can return.
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "reading a named pipe blocked";
  }
  auto c = pending.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "read " + fifo + ": not a regular file (named pipe)");
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link and hide whether it had been
  // replaced.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced";

  // A link, even to a good file, and a dangling one: refused, kept as they are.
  const std::string real = d.Write("real.yaml", "email: a@b.c\ntoken: t\ngroups: []\n");
  for (const std::string& target : {real, d.path() + "/missing.yaml"}) {
    const std::string link = d.path() + "/link.yaml";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto r = ReadOrCreateConf(link);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(r.error().Text(), "open " + link + ": not a regular file (symbolic link)");
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << target;
  }
  EXPECT_EQ(Slurp(real), "email: a@b.c\ntoken: t\ngroups: []\n");

  // A socket.
  const std::string sock = d.path() + "/sock.yaml";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding is what creates the socket entry in the folder; no listener is needed for the read to
  // meet it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = ReadConf(sock);
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + sock + ": not a regular file (socket)");
}

TEST(ReadConf, RefusesAFileAboveTheLimitAndLeavesIt) {
  TempDir d;
  std::string big = "email: a@b.c\ntoken: t\ngroups: []\n";
  // The text so far is 33 bytes, so "#" and 4194270 x's bring it to 4194304, the limit. The
  // padding is a YAML comment and leaves the parsed values alone.
  big += "#" + std::string(kMaxConfSize - big.size() - 1, 'x');  // exactly at the limit
  const std::string p = d.Write("conf.yaml", big);
  auto atLimit = ReadOrCreateConf(p);
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().Text();
  EXPECT_TRUE(atLimit->HasCredentials());

  big += "x";
  d.Write("conf.yaml", big);
  auto over = ReadOrCreateConf(p);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "read " + p + ": file too large (4194305 bytes, at most 4194304)");
  EXPECT_EQ(Slurp(p), big);
}

TEST(ConfCache, ParsesAnUnchangedFileOnce) {
  TempDir d;
  const std::string p = d.Write("conf.yaml", "email: a@b.c\ntoken: t1\ngroups: []\n");
  // With a settle time of zero, a result may be reused at once, so the five reads below need one
  // parse.
  ConfCache settled(base::Duration(0));
  for (int i = 0; i < 5; ++i) {
    auto c = settled.Read(p);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Token, "t1");
  }
  EXPECT_EQ(settled.Parses(), 1u);

  // The same size, written in place or put in place by a rename: read anew.
  { std::ofstream(p, std::ios::in | std::ios::out) << "email: a@b.c\ntoken: t2"; }
  // Within one tick of the file system's clock the times may not move; a
  // settled cache trusts them, so they are moved here.
  const struct timespec times[2] = {{1000, 0}, {1000, 0}};
  // The write above opens without truncating and replaces only the first 22 bytes, so size and
  // inode stay the same. Moving the modification time to second 1000 makes the identity differ for
  // certain.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(settled.Read(p)->Token, "t2");
  EXPECT_EQ(settled.Parses(), 2u);
  d.Write("next.yaml", "email: a@b.c\ntoken: t3\ngroups: []\n");
  // The new file has the old one's size, but the rename brings in a different inode.
  ASSERT_EQ(::rename((d.path() + "/next.yaml").c_str(), p.c_str()), 0);
  EXPECT_EQ(settled.Read(p)->Token, "t3");
  EXPECT_EQ(settled.Read(p)->Token, "t3");
  EXPECT_EQ(settled.Parses(), 3u);

  // A parse error is kept as well.
  d.Write("conf.yaml", "groups: [\n");
  EXPECT_FALSE(settled.Read(p).ok());
  EXPECT_FALSE(settled.Read(p).ok());
  EXPECT_EQ(settled.Parses(), 4u);

  // A file changed just now is not trusted to show a later change.
  ConfCache careful;  // two seconds
  d.Write("conf.yaml", "email: a@b.c\ntoken: t4\ngroups: []\n");
  EXPECT_EQ(careful.Read(p)->Token, "t4");
  EXPECT_EQ(careful.Read(p)->Token, "t4");
  // Both reads come within two seconds of the write, so the first result is not reused although
  // the file is the same.
  EXPECT_EQ(careful.Parses(), 2u);
}

TEST(GroupsToJson, WireForm) {
  std::vector<Group> groups = {{7, "Docs", std::vector<std::string>{"/a"}},
                               {8, "None", std::vector<std::string>{}},
                               {9, "Hand", std::nullopt}};
  // The text is compared whole, so the key order counts too, as does [] against null.
  EXPECT_EQ(GroupsToJson(groups).dump(), R"([{"GroupID":7,"Name":"Docs","WalkPaths":["/a"]},)"
                                         R"({"GroupID":8,"Name":"None","WalkPaths":[]},)"
                                         R"({"GroupID":9,"Name":"Hand","WalkPaths":null}])");
  EXPECT_EQ(GroupsToJson({}).dump(), "[]");
}

}  // namespace
}  // namespace mervox::cmd
