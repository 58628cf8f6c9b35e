/*
 * Runs crawls against a real SQLite table and replays the spool files they leave, then tests the
 * replay and the line format on their own. The Crawler fixture points TMPDIR at a folder of its
 * own, so a spool file that outlives its use shows up in Leftovers. The Replay fixture needs no
 * database: it writes spool text by hand and gives it to DecodeJSON. The SpoolLine tests compare
 * the record line writer and reader with the general JSON functions, which serve as the reference
 * throughout.
 */
#include "mervox/rowscrawler/rowscrawler.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "base/strings.hpp"
#include "mervox/fileinfo/testutil.hpp"
#include "mervox/rowscrawler/spool_line.hpp"
#include "rowsmith/rowsmith.hpp"

namespace mervox::rowscrawler {
namespace {

using fileinfo::File;

// A files table in a real SQLite file, and a temporary folder of the test's
// own for the spool files, so that leftovers show.
class Crawler : public ::testing::Test {
 protected:
  // CrawlToJSON finds the temporary folder through TMPDIR when it is given no folder, so the
  // variable must be changed before a test crawls.
  void SetUp() override {
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // getenv returned.
    if (const char* old = ::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", spoolDir_.path().c_str(), 1);
    auto db = rowsmith::sqldb::Open("sqlite3", dbDir_.Join("t.db"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto create = rowsmith::CreateTable("sqlite3", "files", "id", File{});
    ASSERT_TRUE(create);
    for (const auto& s : *create) ASSERT_FALSE(db_->Exec(ctx_, s).error()) << s;
  }
  void TearDown() override {
    // An unset variable and an empty one are different states, hence the optional: a variable that
    // was not set is removed again instead of being set to "".
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    (void)db_->Close();
  }

  // Stores one row and returns it as the database should give it back, with its new ID but with
  // CreatedAt and UpdatedAt still zero. FileID counts up from 1 within each test, so rows are
  // distinct even under equal names.
  File Insert(const std::string& dir, const std::string& name, bool deleted = false) {
    File f;
    f.FileID = ++nextFileID_;
    f.Current = true;
    f.GroupID = 3;
    f.Dir = dir;
    f.Name = name;
    f.Path = dir.empty() ? name : dir + "/" + name;
    f.Size = 42;
    f.Hash = "v1_x";
    f.Mode = 0644;
    f.Deleted = deleted;
    f.ModTime = base::Time::Date(2024, 3, 5, 4, 7, 9, 123456789);
    f.LocalUpdatedAt = base::Time::Date(2024, 3, 5, 4, 8);
    auto m = rowsmith::structs::DBMap(f);
    // Without the two stamps in the map the INSERT does not name their columns, and the database
    // fills them in.
    m.erase("created_at");
    m.erase("updated_at");
    auto st = rowsmith::InsertFromMap("files", "id", m);
    auto r = db_->Exec(ctx_, st.Text, st.Values);
    EXPECT_TRUE(r) << r.error().Text();
    f.ID = r ? r->LastInsertId : 0;
    return f;
  }

  // Here rowsSelectID is the folder's name. The order by id makes the spool follow the order of
  // the Insert calls, which the tests rely on when they compare by position.
  static base::Result<rowsmith::sqldb::Rows> Children(const base::Context& ctx,
                                                      rowsmith::sqldb::Queryer& db,
                                                      const std::string& dir) {
    return db.Query(ctx, "SELECT * FROM files WHERE dir = ? AND current = ? ORDER BY id",
                    {rowsmith::structs::Value(dir), rowsmith::structs::Value(true)});
  }
  // The record is filled in even for a deleted row; CrawlToJSON looks at keep first and then
  // ignores it.
  static base::Result<Filtered> KeepLive(const base::Context&, const File& row) {
    return Filtered{!row.Deleted, row};
  }
  // In the death test's child: crawls with spool writes limited to 1 KiB.
  // 0 when the crawl failed as it should, else a code saying how it went.
  int CrawlUnderAFileSizeLimit() {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    // With the hard limit lowered too, an ordinary process cannot raise it again, so this may run
    // only in a child. The rows must already be stored, since the limit covers the database file
    // as well.
    struct rlimit lim = {1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    auto r = CrawlToJSON(ctx_, *db_, Children, "d", KeepLive);
    if (r) return 4;
    const std::string& text = r.error().Text();
    std::fprintf(stderr, "%s\n", text.c_str());
    // The "encode error: write" prefix matters: the failure must be reported by the flush of the
    // records and not by the closing of the file.
    if (text.rfind("CrawlToJSON encode error: write ", 0) != 0) return 5;
    if (text.find("file too large") == std::string::npos) return 6;
    return Leftovers().empty() ? 0 : 7;
  }
  // Lists the temporary folder only; a spool made in a folder named by the caller does not appear
  // here.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(spoolDir_.path()))
      out.push_back(e.path().filename().string());
    return out;
  }

  fileinfo::testutil::TempDir dbDir_, spoolDir_;
  std::optional<std::string> oldTmp_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<rowsmith::sqldb::DB> db_;
  int64_t nextFileID_ = 0;
};

// Of four rows, three are in "docs" and one of those is deleted: count is 3, as dropped rows are
// counted too, and 2 records are replayed. The row in "other" is not selected and so is not
// counted.
TEST_F(Crawler, SpoolsAndReplaysTheKeptRows) {
  File a = Insert("docs", "a.txt");
  Insert("docs", "gone.txt", /*deleted=*/true);
  File c = Insert("docs", "c.txt");
  Insert("other", "x.txt");

  auto crawled = CrawlToJSON(ctx_, *db_, Children, "docs", KeepLive);
  ASSERT_TRUE(crawled) << crawled.error().Text();
  EXPECT_EQ(crawled->count, 3);
  EXPECT_EQ(std::filesystem::path(crawled->filePath).parent_path(), spoolDir_.path());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::filesystem::path(crawled->filePath).filename().string().rfind("tmpfile-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(crawled->filePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<File> replayed;
  base::Error err = DecodeJSON(ctx_, crawled->filePath, [&](const base::Context&, const File& f) {
    replayed.push_back(f);
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Text();
  // Must stop the test on failure, as the loop below takes the addresses of elements 0 and 1.
  ASSERT_EQ(replayed.size(), 2u);
  // The records come back as they were stored (the database set the two
  // stamps, which the inserted records did not carry).
  for (File* f : {&replayed[0], &replayed[1]}) {
    EXPECT_FALSE(f->CreatedAt.IsZero());
    EXPECT_FALSE(f->UpdatedAt.IsZero());
    // Cleared after the check that they were set, so that the whole records can be compared with
    // what Insert returned.
    f->CreatedAt = f->UpdatedAt = base::Time();
  }
  EXPECT_EQ(replayed[0], a);
  EXPECT_EQ(replayed[1], c);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Crawler, TheSpoolGoesToTheFolderNamed) {
  File a = Insert("docs", "a.txt");
  const std::string own = dbDir_.Join("spool");  // outside the temporary folder
  ASSERT_TRUE(std::filesystem::create_directory(own));
  auto crawled = CrawlToJSON(ctx_, *db_, Children, "docs", KeepLive, own);
  ASSERT_TRUE(crawled) << crawled.error().Text();
  EXPECT_EQ(std::filesystem::path(crawled->filePath).parent_path(), own);
  // Looked at before the replay, while the spool file still exists, so an empty temporary folder
  // proves that the file went elsewhere.
  EXPECT_TRUE(Leftovers().empty()) << "nothing in the temporary folder";
  int n = 0;
  EXPECT_FALSE(DecodeJSON(ctx_, crawled->filePath, [&](const base::Context&, const File& f) {
    EXPECT_EQ(f.Path, a.Path);
    ++n;
    return base::Error();
  }));
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(std::filesystem::is_empty(own));
}

// There are two ways to an empty spool: no row selected (count 0) and all rows dropped (count 2).
// Both succeed and still make a file of 0 bytes, so the caller has to run DecodeJSON even then to
// have it removed.
TEST_F(Crawler, NoRowsAndNoKeptRows) {
  auto none = CrawlToJSON(ctx_, *db_, Children, "empty", KeepLive);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count, 0);
  EXPECT_EQ(std::filesystem::file_size(none->filePath), 0u);
  int calls = 0;
  EXPECT_FALSE(DecodeJSON(ctx_, none->filePath, [&](const base::Context&, const File&) {
    ++calls;
    return base::Error();
  }));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Leftovers().empty());

  Insert("d", "1");
  Insert("d", "2");
  // A default Filtered has keep false and no record. The missing record is an error only when keep
  // is true.
  auto dropped = CrawlToJSON(
      ctx_, *db_, Children, "d",
      [](const base::Context&, const File&) -> base::Result<Filtered> { return Filtered{}; });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->count, 2);
  EXPECT_EQ(std::filesystem::file_size(dropped->filePath), 0u);
  EXPECT_FALSE(DecodeJSON(ctx_, dropped->filePath,
                          [](const base::Context&, const File&) { return base::Error(); }));
}

// Each case breaks one step of the crawl and leaves the others working. The spool file is created
// before the query runs, so even the failing query has a file to clean up.
TEST_F(Crawler, FailuresLeaveNoSpoolFile) {
  Insert("d", "1");
  Insert("d", "2");
  struct Case {
    const char* name;
    FilterFunc filter;
    RowsSelectFunc rows;
    std::string want;
  } cases[] = {
      {"kept without a record",
       [](const base::Context&, const File&) -> base::Result<Filtered> {
         return Filtered{true, std::nullopt};
       },
       Children, "Error - crawler item nil path d:"},
      {"kept with an empty path",
       [](const base::Context&, const File& f) -> base::Result<Filtered> {
         // The filter gets the row as const, so it changes a copy and returns that as the record.
         File g = f;
         g.Path.clear();
         return Filtered{true, g};
       },
       Children, "Error - crawler item empty path: d"},
      {"filter error",
       [](const base::Context&, const File&) -> base::Result<Filtered> {
         return base::Error::New("boom");
       },
       Children, "CrawlToJSON filterFunc error: boom"},
      {"query error", KeepLive,
       [](const base::Context& ctx, rowsmith::sqldb::Queryer& db, const std::string&) {
         return db.Query(ctx, "SELECT * FROM nosuchtable");
       },
       "CrawlToJSON rowsSelectFunc error: no such table: nosuchtable"},
      {"scan error", KeepLive,
       [](const base::Context& ctx, rowsmith::sqldb::Queryer& db, const std::string&) {
         // The query itself is valid, but its column belongs to no field of File, so the error
         // comes from Scan and not from rowsSelectFunc.
         return db.Query(ctx, "SELECT 1 AS nosuchcolumn");
       },
       "CrawlToJSON scan error: "},
  };
  for (const auto& c : cases) {
    auto r = CrawlToJSON(ctx_, *db_, c.rows, "d", c.filter);
    ASSERT_FALSE(r) << c.name;
    // want is compared as a prefix, because the scan case gives only the part that CrawlToJSON
    // puts in front.
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(Leftovers().empty()) << c.name;
  }
}

// A spool that cannot be written (a full disk, here a file-size limit in a
// child process) is a failure to write the records, and leaves no file.
TEST_F(Crawler, SpoolWriteFailureIsAnEncodeError) {
  // In this style the child starts the test program again and runs this test from its beginning,
  // so it has a database and twenty rows of its own when it reaches EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the clock has a thread of its own
  // Twenty lines come to more than the 1 KiB limit but less than the 64 KiB at which the spool
  // writes by itself, so the failure appears in the final Flush.
  for (int i = 0; i < 20; ++i) Insert("d", "file-" + std::to_string(i));
  // std::_Exit passes the helper's code to the parent without running exit handlers. Code 0 means
  // that every check in the child held; the pattern is matched against the message it printed.
  EXPECT_EXIT(std::_Exit(CrawlUnderAFileSizeLimit()), ::testing::ExitedWithCode(0),
              "CrawlToJSON encode error: write .*: file too large");
}

TEST_F(Crawler, CancelledDuringTheCrawl) {
  for (int i = 0; i < 5; ++i) Insert("d", std::to_string(i));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  int seen = 0;
  // The init-capture gives the lambda its own copy of cancel: before C++20 a structured binding
  // could not be captured by name.
  auto r = CrawlToJSON(
      ctx, *db_, Children, "d",
      [&, cancel = cancel](const base::Context&, const File& f) -> base::Result<Filtered> {
        // The second row cancels the context but is still returned as kept. Cancellation is
        // noticed before another row reaches the filter, so seen stays at 2 although five rows are
        // stored.
        if (++seen == 2) cancel();
        return Filtered{true, f};
      });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("context canceled"), std::string::npos) << r.error().Text();
  // The kind must survive along with the text, so that a caller can tell a cancelled crawl from a
  // failed one.
  EXPECT_TRUE(r.error().IsKind(base::ErrorKind::Cancelled));
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(Leftovers().empty());
}

// Names with every kind of character JSON escapes, and enough rows and a line
// long enough that the replay reads the spool in several pieces: the spool
// holds each row as its JSON text, and the replay gives every row back as it
// was stored, in order.
TEST_F(Crawler, OddNamesComeBackAsStored) {
  // Covers control characters, quotes, backslashes and characters of two, three and four bytes.
  // "sl/ash" puts a slash into a name, so its path looks one folder deeper while dir stays "d".
  std::vector<std::string> names = {
      "new\nline",        "quote\"d",         "back\\slash",
      "tab\there",        "bell\x07\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac",
      "\xf0\x9f\x98\x80", "sl/ash",           std::string(3000, 'n')};
  // This many records fill far more than one 64 KiB read, so some lines are split between two
  // reads and SpoolIn has to move the unread part to the front before it reads on.
  for (int i = 0; i < 1500; ++i) names.push_back(fmt::format("file-{:05}.txt", i));
  for (const auto& n : names) Insert("d", n);
  {
    // One row whose line alone is larger than a read of the replay.
    File big = Insert("d", "big");
    // 200000 bytes are more than three reads of 65536, so Line must fill its buffer at least four
    // times before it finds the newline.
    auto r = db_->Exec(
        ctx_, "UPDATE files SET metadata = ? WHERE id = ?",
        {rowsmith::structs::Value(std::string(200000, 'm')), rowsmith::structs::Value(big.ID)});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Read straight from the table, stamps included, so the comparison with the replay needs no
  // field cleared.
  auto stored = db_->Select<File>(ctx_, "SELECT * FROM files WHERE dir = ? ORDER BY id",
                                  {rowsmith::structs::Value(std::string("d"))});
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->size(), names.size() + 1);

  auto crawled = CrawlToJSON(ctx_, *db_, Children, "d", KeepLive);
  ASSERT_TRUE(crawled) << crawled.error().Text();
  std::string want;
  // The expected text comes from the general JSON writer, so the crawl's own line writer has to
  // match it byte for byte.
  for (const auto& f : *stored) want += *fileinfo::ToJSON(f) + "\n";
  std::ifstream in(crawled->filePath, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both of these very large texts on a
  // mismatch.
  EXPECT_TRUE(text == want) << "the spool is not the rows' JSON text";

  std::vector<File> replayed;
  base::Error err = DecodeJSON(ctx_, crawled->filePath, [&](const base::Context&, const File& f) {
    replayed.push_back(f);
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(replayed.size(), stored->size());
  for (size_t i = 0; i < replayed.size(); ++i)
    ASSERT_EQ(replayed[i], (*stored)[i]) << (*stored)[i].Path;
  EXPECT_TRUE(Leftovers().empty());
}

// The byte 0xff cannot occur in UTF-8. Its row is left out of the spool without failing the crawl,
// yet count still includes it: 2 rows read, 1 replayed.
TEST_F(Crawler, NamesThatAreNotUtf8AreSkipped) {
  Insert("d", "good");
  Insert("d", "bad\xff");
  auto r = CrawlToJSON(ctx_, *db_, Children, "d", KeepLive);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->count, 2);
  std::vector<std::string> paths;
  EXPECT_FALSE(DecodeJSON(ctx_, r->filePath, [&](const base::Context&, const File& f) {
    paths.push_back(f.Path);
    return base::Error();
  }));
  EXPECT_EQ(paths, std::vector<std::string>{"d/good"});
}

class Replay : public ::testing::Test {
 protected:
  // Uses one fixed name, so a second call in a test replaces the first file. The stream is a
  // temporary that closes at the end of its statement, so the content is written out before
  // DecodeJSON opens it.
  std::string Spool(const std::string& content) {
    std::string p = dir_.Join("spool");
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Gives a record in the crawl's own form, newline included, with every field but Path at its
  // default.
  static std::string Line(const std::string& path) {
    File f;
    f.Path = path;
    return *fileinfo::ToJSON(f) + "\n";
  }
  fileinfo::testutil::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
};

// Records are delivered as they are read, so "a" and "b" have reached the callback by the time the
// cut third line fails. A caller must expect a partial replay before an error, and the file is
// removed all the same.
TEST_F(Replay, CutLastLine) {
  std::string full = Line("a") + Line("b");
  std::string p = Spool(full + Line("c").substr(0, 20));
  std::vector<std::string> paths;
  base::Error err = DecodeJSON(ctx_, p, [&](const base::Context&, const File& f) {
    paths.push_back(f.Path);
    return base::Error();
  });
  EXPECT_EQ(err.Text().rfind("DecodeJSON decoder error: " + p + " ", 0), 0u) << err.Text();
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(std::filesystem::exists(p));
}

// The extra blanks and the blank line must not count as records. The third of four calls returns
// the error, and the fourth record is not delivered.
TEST_F(Replay, CallbackErrorEndsTheReplay) {
  std::string p = Spool(Line("a") + "  \n\t" + Line("b") + Line("c") + Line("d"));
  const base::Error stop = base::Error::New("stop here");
  int calls = 0;
  base::Error err = DecodeJSON(ctx_, p, [&](const base::Context&, const File&) {
    return ++calls == 3 ? stop : base::Error();
  });
  // Compares with the very error the callback returned, so a prefix or a new error of the same
  // text would not be enough.
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST_F(Replay, EmptyPathAndMissingFile) {
  // The second line has only one key, so it is not the full record text the crawl writes. The
  // check for an empty path comes after both ways of reading and catches it here too.
  std::string p = Spool(Line("a") + R"({"Path":""})" + "\n");
  base::Error err =
      DecodeJSON(ctx_, p, [](const base::Context&, const File&) { return base::Error(); });
  EXPECT_EQ(err.Text(), "rowscrawler DecodeJSON item path empty: " + p);
  EXPECT_FALSE(std::filesystem::exists(p));

  // When the open fails there is no replay and nothing to remove; the message carries the path
  // twice, once from DecodeJSON and once from the system error.
  std::string missing = dir_.Join("missing");
  err = DecodeJSON(ctx_, missing, [](const base::Context&, const File&) { return base::Error(); });
  EXPECT_EQ(err.Text(), "DecodeJSON open error: " + missing + " open " + missing +
                            ": no such file or directory");
}

// The line of a record is its JSON text, and reads back as the same record.
TEST(SpoolLine, IsTheRecordsJSONText) {
  auto at = [](int y, int mo, int d, int h, int mi, int s, int ns) {
    return base::Time::Date(y, mo, d, h, mi, s, ns);
  };
  std::string controls;
  // Starts at 1 because NUL has a case of its own below, where the string is built with an
  // explicit length.
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  struct Case {
    const char* name;
    std::function<void(File&)> set;
  } cases[] = {
      {"empty record", [](File&) {}},
      {"plain row",
       [&](File& f) {
         f.ID = 7;
         f.FileID = 3;
         f.Current = true;
         f.GroupID = 12;
         f.Path = "docs/a.txt";
         f.Name = "a.txt";
         f.Dir = "docs";
         f.Hash = "v1_abc";
         f.Size = 1024;
         f.Mode = 0644;
         // The six times differ in the trailing zeros of their nanoseconds: none, seven, all,
         // three, none and two. Each must be written just as the general JSON writer does it.
         f.ModTime = at(2024, 3, 5, 4, 7, 9, 123456789);
         f.ChangeTime = at(2024, 3, 5, 4, 7, 9, 120000000);
         f.ServerUpdatedAt = at(2024, 3, 5, 4, 8, 0, 0);
         f.LocalUpdatedAt = at(2024, 3, 5, 4, 8, 0, 1000);
         f.CreatedAt = at(1999, 12, 31, 23, 59, 59, 999999999);
         f.UpdatedAt = at(2000, 1, 1, 0, 0, 0, 100);
       }},
      {"folder",
       [](File& f) {
         f.IsDir = true;
         f.Path = f.Name = "d";
         // With the top bit set the value is 2147484141, more than a signed 32-bit number can
         // hold, so Mode has to be written and read as unsigned.
         f.Mode = 0x80000000u | 0755;
         f.Deleted = true;
         f.LocalUpdated = true;
       }},
      {"control characters", [&](File& f) { f.Path = f.Name = controls + "\x7f"; }},
      {"NUL in a name", [](File& f) { f.Path = std::string("a\0b", 3); }},
      {"quotes, backslashes, slashes", [](File& f) { f.Path = "\"q\" \\b\\ /s/ \\u0041"; }},
      {"multi-byte characters",
       [](File& f) { f.Path = f.Dir = "caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80/\xef\xbf\xbf"; }},
      {"long path", [](File& f) { f.Path = std::string(70000, 'p') + "/x"; }},
      {"JSON inside the metadata", [](File& f) { f.Metadata = R"({"a":"b\"c","n":[1,2]})"; }},
      {"extreme numbers",
       [](File& f) {
         // The smallest int64_t has no positive counterpart, so code that negates first and then
         // handles the digits would overflow on it.
         f.ID = std::numeric_limits<int64_t>::min();
         f.FileID = std::numeric_limits<int64_t>::max();
         f.Size = -1;
         f.MetadataVersion = 1000000000000;
         f.Mode = std::numeric_limits<uint32_t>::max();
       }},
      {"extreme times",
       [&](File& f) {
         f.ModTime = at(1, 1, 1, 0, 0, 0, 1);
         f.ChangeTime = at(9999, 12, 31, 23, 59, 59, 999999999);
         f.LocalUpdatedAt = at(1970, 1, 1, 0, 0, 0, 0);
         // A year of three digits needs padding to four, and 824 is a leap year, so 29 February is
         // a valid date in it.
         f.ServerUpdatedAt = at(824, 2, 29, 12, 0, 0, 500000000);
       }},
  };
  for (const auto& c : cases) {
    File f;
    c.set(f);
    // Text already in the string must stay, as the spool gathers many lines in one buffer.
    std::string line = "prefix ";
    ASSERT_TRUE(AppendRecordLine(line, f)) << c.name;
    auto want = fileinfo::ToJSON(f);
    ASSERT_TRUE(want) << c.name;
    EXPECT_EQ(line, "prefix " + *want) << c.name;

    File back;
    // Another value follows on the next line. The reader must return the length of the first
    // record alone, without the newline, because DecodeJSON skips exactly that many characters.
    const std::string text = *want + "\n{}";
    EXPECT_EQ(ReadRecordLine(text, back), want->size()) << c.name;
    EXPECT_EQ(back, f) << c.name;
  }
}

TEST(SpoolLine, TextsThatAreNotUtf8AreRefused) {
  // In turn: a byte UTF-8 never uses, an overlong form, a surrogate, a sequence cut short and a
  // value above U+10FFFF.
  for (const std::string bad :
       {"\xff", "\xc0\xaf", "\xed\xa0\x80", "a\xe2\x82", "\xf4\x90\x80\x80"}) {
    for (std::string File::*field :
         {&File::Path, &File::Name, &File::Dir, &File::Hash, &File::Metadata}) {
      File f;
      f.*field = "ok" + bad;
      std::string out = "kept";
      EXPECT_FALSE(AppendRecordLine(out, f)) << base::Quote(bad);
      // A refusal must undo whatever was appended, "ok" included. The spool goes on using the same
      // buffer, and a leftover piece would spoil the next record's line.
      EXPECT_EQ(out, "kept");
    }
  }
}

// Whatever form a spool's JSON takes, the replay reads it as the JSON reader
// does: the same records, or a decoder error with the JSON reader's text.
TEST_F(Replay, EveryFormReadsAsJSON) {
  File f;
  f.ID = 5;
  f.Path = "p";
  f.Size = 9;
  f.ModTime = base::Time::Date(2024, 1, 2, 3, 4, 5, 6);
  const std::string line = *fileinfo::ToJSON(f);
  // Replaces the first match in the normal line and leaves the rest alone, so a case differs from
  // what the crawl writes in one place. The EXPECT names a pattern that is missing from the line.
  auto swap = [&](const std::string& from, const std::string& to) {
    std::string s = line;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string cases[] = {
      line,
      R"({"Path":"p","Size":9,"ID":5})",                 // other order, keys missing
      R"({"path":"p","SIZE":9})",                        // other letter case
      " {\"Path\" : \"p\" ,\n \"Size\":9}",              // blanks
      R"({"Path":"p","Hash":null,"Size":null})",         // nulls
      swap("\"p\"", R"("\u0070\/\ud83d\ude00\u00e9")"),  // escapes
      swap("\"p\"", R"("\ud83d")"),                      // lone surrogate
      swap("\"p\"", R"("\udc00x")"),                     // lone low surrogate
      swap("\"p\"", "\"a\tb\""),                         // raw control character
      swap("\"p\"", "\"a\xff\""),                        // not UTF-8
      swap("\"p\"", R"("\x")"),                          // unknown escape
      swap("\"Size\":9", R"("Size":-0)"),
      swap("\"Size\":9", R"("Size":09)"),
      swap("\"Size\":9", R"("Size":9.5)"),
      swap("\"Size\":9", R"("Size":9e2)"),
      swap("\"Size\":9", R"("Size":99999999999999999999)"),
      swap("\"Size\":9", R"("Size":-9223372036854775808)"),
      swap("\"Mode\":0", R"("Mode":-1)"),
      swap("\"Mode\":0", R"("Mode":4294967296)"),
      swap("\"Deleted\":false", R"("Deleted":0)"),
      swap("\"ModTime\":\"2024-01-02T03:04:05.000000006Z\"",
           R"("ModTime":"2024-01-02T04:04:05.000000006+01:00")"),
      swap("\"ModTime\":\"2024-01-02T03:04:05.000000006Z\"", R"("ModTime":"yesterday")"),
      swap("\"ModTime\":\"2024-01-02T03:04:05.000000006Z\"",
           R"("ModTime":"2024-01-02T03:04:05.000000006\u005a")"),
      swap("\"ModTime\":\"2024-01-02T03:04:05.000000006Z\"",
           "\"ModTime\":\"2024-01-02T03:04:05\tZ\""),
      swap("\"ModTime\":\"2024-01-02T03:04:05.000000006Z\"", R"("ModTime":"2024-02-30T00:00:00Z")"),
      line.substr(0, line.size() - 1) + R"(,"Extra":1})",
      line.substr(0, line.size() - 1) + R"(,"Path":"q"})",  // a key twice
      line.substr(0, line.size() - 1),                      // cut short
      "[1,2]",
  };
  for (const std::string& text : cases) {
    // A normal line follows each case and shows where reading stopped: after a success it must
    // come back as the second record. A case that is cut short runs on into it, and the reference
    // below therefore parses the same two lines.
    const std::string content = text + "\n" + line + "\n";
    // As the JSON reader reads the first value from the stream: the record,
    // or the error's text.
    std::string want;
    try {
      std::istringstream is(content);
      nlohmann::json j;
      is >> j;
      auto rec = fileinfo::FromJSONValue(j);
      // Valid JSON that is not a record, such as [1,2], fails here and not in the parser, so both
      // kinds of error text are covered.
      want = rec ? *fileinfo::ToJSON(*rec) : rec.error().Text();
    } catch (const nlohmann::json::exception& e) {
      want = e.what();
    }
    const std::string p = Spool(content);
    std::vector<std::string> got;
    base::Error err = DecodeJSON(ctx_, p, [&](const base::Context&, const File& r) {
      got.push_back(*fileinfo::ToJSON(r));
      return base::Error();
    });
    if (err) {
      // Parser messages include the position of the error, so equal text shows that the fallback
      // read the value from its first character.
      EXPECT_EQ(err.Text(), "DecodeJSON decoder error: " + p + " " + want) << text;
      EXPECT_TRUE(got.empty()) << text;
    } else {
      // Records are compared as JSON text, which brings different spellings of one value to the
      // same form.
      EXPECT_EQ(got, (std::vector<std::string>{want, line})) << text;
    }
  }
}

}  // namespace
}  // namespace mervox::rowscrawler
