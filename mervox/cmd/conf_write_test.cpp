/*
 * Checks how a configuration is turned into YAML, cut down to a size limit, written to disk and
 * read back. Text-level tests go through ConfToYAML and ParseConf, while file-level ones write
 * into a temporary directory and look at the file's mode, its content and the number of directory
 * entries. The ConfDirTest cases share a fixture whose constructor writes a known file with three
 * groups, which they then edit through AddConfDir and RemoveConfDir. Several refusals are also
 * checked against the earlier file content, so an error must not come with a partial change.
 */
#include "mervox/cmd/conf_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "mervox/cmd/login_testutil_test.hpp"
#include "mervox/cmd/test_support.hpp"

namespace mervox::cmd {
namespace {

using logintest::StoreFixture;

mode_t ModeOf(const std::string& p) {
  struct stat st;
  // EXPECT rather than ASSERT: the ASSERT macros return without a value, which does not compile in
  // a function that returns one.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file-type bits, so a regular file whose st_mode is 0100600 gives 0600.
  return st.st_mode & 07777;
}

// Counts direct children only; the iterator skips "." and "..". A result of 1 beside a written
// file therefore proves that no temporary file stayed behind.
size_t EntriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(ConfToYAMLTest, EmptyConfiguration) {
  auto y = ConfToYAML(Conf{});
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(*y, "email: \"\"\ntoken: \"\"\ngroups: []\n");
}

// Group 7 has no folder list at all (nullopt), and it must still come out as "walkpaths: []", the
// form an empty list has. The keys and the groups keep a fixed order, so the whole text can be
// compared.
TEST(ConfToYAMLTest, KeysInOrderAndEmptyFolderLists) {
  Conf c{"ann@example.com",
         "svc",
         {{7, "Docs", std::nullopt}, {9, "Pics", std::vector<std::string>{"/a", "/b"}}}};
  auto y = ConfToYAML(c);
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(*y,
            "email: \"ann@example.com\"\ntoken: \"svc\"\ngroups:\n"
            "  - groupid: 7\n    name: \"Docs\"\n    walkpaths: []\n"
            "  - groupid: 9\n    name: \"Pics\"\n    walkpaths:\n      - \"/a\"\n      - \"/b\"\n");
}

// Unquoted, many of these texts would be read as something else: "null" and "~" as null, "123" as
// a number, "#c" as a comment, "*alias" as a reference, and outer spaces would be lost.
TEST(ConfToYAMLTest, TextsSurviveTheRoundTrip) {
  const char* texts[] = {"null",
                         "~",
                         "true",
                         "123",
                         "a: b",
                         "- x",
                         "#c",
                         "  lead",
                         "trail  ",
                         "multi\nline",
                         "tab\there",
                         "quote\"s",
                         "back\\slash",
                         "\xc3\xbcn\xc3\xaf",
                         "",
                         "'single'",
                         "{x}",
                         "[y]",
                         "*alias",
                         "&anchor",
                         "!tag",
                         "%p",
                         "@at"};
  for (const char* t : texts) {
    // Each text stands in every string position: address, token, group name, a whole folder path
    // and the tail of one. The negative id checks that the sign survives too.
    Conf c{t, t, {{-5, t, std::vector<std::string>{t, std::string("/w/") + t}}}};
    auto y = ConfToYAML(c);
    ASSERT_TRUE(y.ok()) << t;
    auto back = ParseConf(*y);
    ASSERT_TRUE(back.ok()) << t << ": " << back.error().Text();
    EXPECT_EQ(*back, c) << "text: " << t << "\n" << *y;
  }
}

// A text that is not UTF-8 cannot be written in YAML: the emitter would put
// U+FFFD in its place and change an address or a folder path. It is refused,
// and the file on disk stays as it was.
TEST(ConfToYAMLTest, TextsThatAreNotUTF8AreRefusedNotChanged) {
  // The bad bytes differ in kind: \xa2 is a continuation byte with no lead, \xff never occurs in
  // UTF-8, and \xc3 opens a two-byte sequence that the text ends before completing. In the group
  // name the literal is split after \xff because the compiler would otherwise take the "c" of "cs"
  // as another hex digit.
  const std::string bad = "a@b\xa2";
  struct Case {
    Conf conf;
    std::string what;
  } cases[] = {
      {Conf{bad, "t", {}}, "the e-mail address"},
      {Conf{"a@b", "tok\xff", {}}, "the token"},
      {Conf{"a@b", "t", {{7, "Do\xff" "cs", std::nullopt}}}, "the name of group 7"},
      {Conf{"a@b", "t", {{7, "Docs", std::vector<std::string>{"/ok", "/home/\xc3"}}}},
       "a folder path of group 7"},
  };
  for (const Case& c : cases) {
    auto y = ConfToYAML(c.conf);
    ASSERT_FALSE(y.ok()) << c.what << ": " << *y;
    // The message names the field, and for groups the id, but not the refused value. The next
    // check makes sure that the token does not appear in escaped form either.
    EXPECT_EQ(y.error().Text(), "yaml: cannot write " + c.what + ": not valid UTF-8");
    EXPECT_EQ(y.error().Text().find("tok\\xff"), std::string::npos);
  }

  auto d = testsupport::TempDir::Make("confw-");
  ASSERT_TRUE(d.ok());
  const std::string path = d->path() + "/conf.yaml";
  const std::string before = "email: \"a@b\"\ntoken: \"t\"\ngroups: []\n";
  testing::WriteFile(path, before);
  // Case 3 has one good path before the bad one, so a single bad entry must be enough to refuse
  // the whole write.
  EXPECT_FALSE(WriteConf(path, cases[3].conf).ok());
  EXPECT_EQ(testing::ReadFile(path), before);
  EXPECT_EQ(EntriesIn(d->path()), 1u);
}

TEST(WriteConfTest, OwnerOnlyAndNothingLeftBehind) {
  auto d = testsupport::TempDir::Make("confw-");
  ASSERT_TRUE(d.ok());
  const std::string path = d->path() + "/conf.yaml";
  // The file exists beforehand with other content and a wider mode, so the write has to replace
  // both; keeping the old file's mode would leave 0644 and fail the check below.
  testing::WriteFile(path, "old: 1\n");
  ::chmod(path.c_str(), 0644);
  Conf c{"ann@example.com", "svc", {{7, "Docs", std::vector<std::string>{}}}};
  ASSERT_TRUE(WriteConf(path, c).ok());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(EntriesIn(d->path()), 1u);
  auto back = ReadConf(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

// The reader takes at most kMaxConfSize: a larger text is never written, and
// the file that was there stays readable.
TEST(WriteConfTest, ATextTheReaderWouldRefuseIsNotWritten) {
  auto d = testsupport::TempDir::Make("confw-");
  ASSERT_TRUE(d.ok());
  const std::string path = d->path() + "/conf.yaml";
  Conf small{"ann@example.com", "svc", {{7, "Docs", std::vector<std::string>{}}}};
  ASSERT_TRUE(WriteConf(path, small).ok());
  Conf big = small;
  // The names alone come to 40000 * 100 = 4,000,000 bytes, before keys and ids are counted.
  for (int i = 0; i < 40000; ++i)
    big.Groups.push_back({1000 + i, std::string(100, 'n'), std::vector<std::string>{}});
  base::Error e = WriteConf(path, big);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("configuration too large"), std::string::npos) << e.Text();
  auto back = ReadConf(path);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // The earlier write of the small configuration must still be there in full, which shows that the
  // size is checked before the target is touched.
  EXPECT_EQ(*back, small);
  EXPECT_EQ(EntriesIn(d->path()), 1u);
}

// FitConf leaves out groups without folders, the last first, until the text
// fits; groups with folders and the order of what stays are kept.
TEST(FitConfTest, LeavesOutTheLastGroupsWithoutFolders) {
  struct Case {
    const char* name;
    int spare;  // groups without folders
    uint64_t limit;
    bool fits;   // the whole configuration fits as it is
    bool error;  // even the groups with folders do not fit
  };
  // Names take 100 bytes per spare group, so 3000 of them need over 300,000 bytes against 65,536,
  // and 200 need over 20,000 against 4000. In the last case the head of the file and group 7 alone
  // already take 118 bytes, more than the limit of 100.
  const Case cases[] = {
      {"fits", 10, kMaxConfSize, true, false},
      {"many groups", 3000, 64 * 1024, false, false},
      {"a small limit", 200, 4000, false, false},
      {"folders alone too large", 10, 100, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conf conf{"ann@example.com", "svc", {}};
    for (int i = 0; i < c.spare; ++i) {
      // Zero padding gives each name exactly 100 characters and the ids have four digits, so every
      // spare group takes the same 149 bytes of YAML. The group with a folder goes into the
      // middle, so that cutting from the end has to step over it.
      conf.Groups.push_back({1000 + i, fmt::format("{:0>100}", i), std::vector<std::string>{}});
      if (i == c.spare / 2)
        conf.Groups.push_back({7, "Docs", std::vector<std::string>{"/home/ann/docs"}});
    }
    conf.Groups.push_back({8, "Pics", std::vector<std::string>{"/home/ann/pics"}});
    const Conf before = conf;
    // FitConf changes conf in place and returns the number of groups it left out. With a limit of
    // 4000, the head and the two groups with folders take 190 bytes, and 25 spare groups bring
    // that to 190 + 25 * 149 = 3915, so 175 are cut.
    auto cut = FitConf(conf, c.limit);
    if (c.error) {
      EXPECT_FALSE(cut.ok());
      // On failure the configuration must be as it was, not half cut.
      EXPECT_EQ(conf, before);
      continue;
    }
    ASSERT_TRUE(cut.ok()) << cut.error().Text();
    EXPECT_EQ(*cut == 0, c.fits);
    auto text = ConfToYAML(conf);
    ASSERT_TRUE(text.ok());
    EXPECT_LE(text->size(), c.limit);
    EXPECT_EQ(conf.Groups.size() + *cut, before.Groups.size());
    // What stays is the groups with folders and the first of the others,
    // in their order; one more would not have fitted.
    std::vector<Group> want;
    size_t taken = 0;
    // The 2 stands for the groups with folders, ids 7 and 8, which must both have stayed.
    const size_t spareStaying = conf.Groups.size() - 2;
    // The short circuit matters: taken advances only for groups without folders, so groups with
    // folders are kept without using up the allowance.
    for (const Group& g : before.Groups)
      if (!g.WalkPaths->empty() || taken++ < spareStaying) want.push_back(g);
    EXPECT_EQ(conf.Groups, want);
    // Proves that no more was cut than needed: the same selection with one more spare group must
    // exceed the limit. In the 4000 case that is 190 + 26 * 149 = 4064 bytes.
    if (*cut > 0) {
      Conf more = before;
      std::vector<Group> oneMore;
      taken = 0;
      for (const Group& g : before.Groups)
        if (!g.WalkPaths->empty() || taken++ < spareStaying + 1) oneMore.push_back(g);
      more.Groups = oneMore;
      auto moreText = ConfToYAML(more);
      ASSERT_TRUE(moreText.ok());
      EXPECT_GT(moreText->size(), c.limit);
    }
    ASSERT_TRUE(ParseConf(*text).ok());
  }
}

// WriteConf does not create the parent directory; the system's error has to reach the caller.
TEST(WriteConfTest, MissingFolderFails) {
  base::Error e = WriteConf("/nonexistent-dir-tw/conf.yaml", Conf{});
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("no such file or directory"), std::string::npos) << e.Text();
}

TEST(ReadOrCreateConfTest, MissingFileIsCreatedEmptyUnparsableIsLeftAlone) {
  auto d = testsupport::TempDir::Make("confw-");
  ASSERT_TRUE(d.ok());
  const std::string path = d->path() + "/conf.yaml";
  auto c = ReadOrCreateConf(path);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, Conf{});
  EXPECT_EQ(testing::ReadFile(path), "email: \"\"\ntoken: \"\"\ngroups: []\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  // The bracket is never closed, so the parse fails. Only a missing file may be replaced by an
  // empty configuration; doing so here would wipe what the user could still repair.
  testing::WriteFile(path, "groups: [unclosed\n");
  auto bad = ReadOrCreateConf(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("yaml: "));
  EXPECT_EQ(testing::ReadFile(path), "groups: [unclosed\n");
}

TEST(DescribeConfTest, LeavesTheTokenOut) {
  Conf c{"ann@example.com", "very-secret", {{7, "Docs", std::vector<std::string>{"/a"}}}};
  std::string d = DescribeConf(c);
  EXPECT_EQ(d, "{Email:ann@example.com Groups:[{GroupID:7 Name:Docs WalkPaths:[/a]}]}");
  EXPECT_EQ(d.find("very-secret"), std::string::npos);
}

class ConfDirTest : public ::testing::Test {
 protected:
  ConfDirTest() : fx_("127.0.0.1:1") {
    // Two groups share the name "Docs" and "Pics" has no walkpaths key, which gives the tests a
    // duplicate name and a missing list. The tests index Groups by this order.
    testing::WriteFile(fx_.store().confFile,
                       "email: ann@example.com\ntoken: t\ngroups:\n"
                       "  - {groupid: 1, name: Docs, walkpaths: [/x]}\n"
                       "  - {groupid: 2, name: Pics}\n"
                       "  - {groupid: 3, name: Docs, walkpaths: []}\n");
  }
  Conf Read() {
    auto c = ReadConf(fx_.store().confFile);
    EXPECT_TRUE(c.ok());
    return c.value_or(Conf{});
  }
  StoreFixture fx_;
};

TEST_F(ConfDirTest, AddGoesToEveryGroupOfThatName) {
  testing::CapturedStdout out;
  auto g = AddConfDir(fx_.store(), "Docs", "/x");
  ASSERT_TRUE(g.ok()) << g.error().Text();
  // With several matches the returned group is the last one, id 3 rather than 1.
  EXPECT_EQ(g->GroupID, 3);
  Conf c = Read();
  // Adding does not look for an equal entry: group 1 already had "/x" and now holds it twice.
  EXPECT_EQ(*c.Groups[0].WalkPaths, (std::vector<std::string>{"/x", "/x"}));
  EXPECT_EQ(*c.Groups[2].WalkPaths, (std::vector<std::string>{"/x"}));
  // "Pics" had no list in the file, but the rewrite stored it as an empty one, so it can be
  // dereferenced here.
  EXPECT_EQ(c.Groups[1].WalkPaths->size(), 0u);
  EXPECT_NE(out.Text().find("add folder: Docs /x"), std::string::npos);

  auto pics = AddConfDir(fx_.store(), "Pics", "/p");
  ASSERT_TRUE(pics.ok());
  EXPECT_EQ(*Read().Groups[1].WalkPaths, (std::vector<std::string>{"/p"}));
}

TEST_F(ConfDirTest, AddErrors) {
  const std::string before = testing::ReadFile(fx_.store().confFile);
  // Group names are compared with case, so "docs" does not match "Docs".
  auto none = AddConfDir(fx_.store(), "docs", "/y");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no group with name: docs");
  auto empty = AddConfDir(fx_.store(), "", "/y");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "empty groupName () or dirPath (/y)");
  // The fixture's file is written by hand, with unquoted texts and inline groups, so even a
  // rewrite of equal content would show up here.
  EXPECT_EQ(testing::ReadFile(fx_.store().confFile), before);
}

TEST_F(ConfDirTest, RemoveEveryEqualEntryAndKeepTheGroup) {
  // Group 1 now holds "/x" and "/z", and group 3 only "/z". Removing "/x" therefore changes one
  // group and must leave the other alone.
  ASSERT_TRUE(AddConfDir(fx_.store(), "Docs", "/z").ok());
  auto done = RemoveConfDir(fx_.store(), "Docs", "/x");
  ASSERT_TRUE(done.ok());
  Conf c = Read();
  EXPECT_EQ(*c.Groups[0].WalkPaths, (std::vector<std::string>{"/z"}));
  EXPECT_EQ(*c.Groups[2].WalkPaths, (std::vector<std::string>{"/z"}));
  ASSERT_TRUE(RemoveConfDir(fx_.store(), "Docs", "/z").ok());
  c = Read();
  ASSERT_EQ(c.Groups.size(), 3u);
  EXPECT_TRUE(c.Groups[0].WalkPaths->empty());
  // Nothing matching is no failure.
  EXPECT_TRUE(RemoveConfDir(fx_.store(), "Nope", "/z").ok());
}

TEST_F(ConfDirTest, ConcurrentWritesLoseNothingAndReadersSeeWholeFiles) {
  constexpr int kWriters = 6, kEach = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, badReads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      // The readers run for as long as the writers do. A file seen half written would fail to
      // parse or lack a group, and either counts as a bad read.
      while (!stop) {
        auto c = ReadConf(fx_.store().confFile);
        if (!c.ok() || c->Groups.size() != 3 || c->Email != "ann@example.com") ++badReads;
        ++reads;
      }
    });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // The writer and the step make each path unique, from "/w0/0" to "/w5/19", so a lost
        // update shows as a missing path and as a count below 6 * 20 = 120.
        std::string path = "/w" + std::to_string(w) + "/" + std::to_string(i);
        if (!AddConfDir(fx_.store(), "Pics", path).ok()) ++failures;
      }
    });
  for (auto& t : writers) t.join();
  // Set only after all writers have been joined, so the reads overlap the whole run of writes.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(badReads.load(), 0) << "of " << reads.load() << " reads";
  Conf c = Read();
  ASSERT_EQ(c.Groups[1].WalkPaths->size(), static_cast<size_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) {
      std::string path = "/w" + std::to_string(w) + "/" + std::to_string(i);
      EXPECT_NE(std::find(c.Groups[1].WalkPaths->begin(), c.Groups[1].WalkPaths->end(), path),
                c.Groups[1].WalkPaths->end())
          << path;
    }
  EXPECT_EQ(EntriesIn(fx_.dir()), 1u);  // no temporary file left
}

}  // namespace
}  // namespace mervox::cmd
