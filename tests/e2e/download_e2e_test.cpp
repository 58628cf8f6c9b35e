// The downloader and the download pass against devservice (and, where the
// bytes on the wire must be exact, a scripted loopback server), with real
// folders and a real files table.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/clock.hpp"
#include "base/select.hpp"
#include "mervox/download/downloader.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/download/shown.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/fileinfo/testutil.hpp"
#include "mervox/files/testutil.hpp"
#include "mervox/network/connection_error.hpp"
#include "mervox/network/scripted_server_testing.hpp"
#include "mervox/server/pass.hpp"
#include "mervox/walk/walk.hpp"
#include "tests/e2e/devservice_process.hpp"

namespace e2e {
namespace {

using namespace mervox;
using fileinfo::File;
using fileinfo::testutil::Printed;
using fileinfo::testutil::TempDir;

// This one value goes both into the service's --user argument (svc_) and into the login that SetUp
// makes with it. If the two differed, SetUp would get no token and each test of the fixture would
// stop there.
constexpr char kPassword[] = "pw";
// The same number stands as a plain 7 in the JSON bodies of the tests and in the --group argument
// of svc_, so a change here has to be made in all of those places together.
constexpr int64_t kGroup = 7;

// The real clock moved an hour ahead: a file written a moment ago already
// counts as settled for the stability check, and every other wait is real.
class AheadClock : public base::Clock {
 public:
  base::Time Now() override { return base::RealClock().Now().Add(std::chrono::hours(1)); }
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d,
                                               std::function<void()> fn) override {
    // The delay is relative, so it goes to the real clock unshifted: a wait of 2 seconds takes 2
    // real seconds although Now() is an hour ahead.
    return base::RealClock().AfterFunc(d, std::move(fn));
  }
};

// A file that cannot be opened reads as an empty string. A comparison with non-empty content
// therefore also proves that the file is there; where empty content is expected, a separate stat
// is needed, as in EmptyFileIsMadeWithoutARequest.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at the entry itself and does not follow it, so a symbolic link counts as existing
// even when its target is gone, and a link is not mistaken for what it points at.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Gives the bare names of one level, sorted because directory order is unspecified and the tests
// compare whole vectors. A folder that cannot be opened gives an empty list, the same as an empty
// folder.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Everything below root: relative path -> "d <mode>" or "f <mode> <size> <mtime> <hash>".
std::map<std::string, std::string> Tree(const std::string& root) {
  // Two trees are equal when each path has the same kind, mode, size, modification time and
  // content hash. The time of a folder is left out, since it changes with each entry made or
  // removed in it. Entries that are not folders take the "f" form.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error-code forms keep a folder that cannot be read from throwing. The iterator's default
  // options do not descend through symbolic links to folders, so the walk stays below root.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string full = it->path();
    // Cuts root and the slash after it, so root must come without a trailing slash: with root
    // "/t/r", the entry "/t/r/a/b" becomes "a/b".
    const std::string rel = full.substr(root.size() + 1);
    struct stat st {};
    ::lstat(full.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[rel] = fmt::format("d {:o}", st.st_mode & 07777);
    } else {
      // The hash depends on the file's name as well as its bytes, so it is taken under the base
      // name, the way the service's records have it. A file that cannot be hashed shows "?" and so
      // differs from a real hash.
      auto h = filehash::FileHash(full, fileinfo::BaseName(rel));
      // The nanoseconds are padded to nine digits, so 5 seconds and 7 nanoseconds read
      // "5.000000007". FiveHundredFilesInThirtyFoldersInOnePass builds its expected text in
      // exactly this form, so the two formats have to change together.
      out[rel] = fmt::format("f {:o} {} {}.{:09} {}", st.st_mode & 07777, st.st_size,
                             st.st_mtim.tv_sec, st.st_mtim.tv_nsec, h ? h->fileHash : "?");
    }
  }
  return out;
}

// Each test gets a fresh fixture: its own service process, watched folder (root_), temporary
// folder (tmp_) and files table. The usual path is Put or PutFile to change the service, Inputs to
// describe a pass, server::Start to run it, and then checks on the disk, on table_ and on the
// service's request journal.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests may take a running service
    // and a valid token for granted.
    ASSERT_TRUE(svc_.ok()) << "devservice did not start";
    auto t = download::AuthToken(base::Context::Background(),
                                 svc_.URL() + "/api/v1/users/verifylong", kPassword);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    token_ = *t;
    // Temporary download folders go to a folder of the test, so that the
    // test can see that none is left behind.
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  // TMPDIR belongs to the whole process, so it has to be put back before the fixture's folders are
  // destroyed; later tests would otherwise be pointed at this test's folder. An empty oldTmp_
  // stands for a variable that was not set, hence unsetenv rather than an empty value.
  void TearDown() override {
    if (oldTmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
  }

  // A change from another device; the service's record of it.
  File Put(const std::string& json) {
    // The answer carries the record as the service stored it, with the hash and the
    // ServerUpdatedAt it gave. Tests compare rows with these values. A failure is recorded without
    // ending the test, because ASSERT cannot be used in a function that returns a value; the
    // caller then gets an empty File.
    auto r = svc_.ControlReply("put", json);
    EXPECT_TRUE(r.has_value()) << json;
    if (!r) return {};
    auto f = fileinfo::FromJSONValue((*r)["Record"]);
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : File{};
  }
  // Path and content are pasted into the JSON text unescaped, so they must not hold quotes,
  // backslashes or line breaks. The mode is written in decimal, as JSON has no octal: 0644 goes
  // out as 420. Bodies that need escapes are passed to Put directly.
  File PutFile(const std::string& path, const std::string& content, int mode = 0644) {
    return Put(
        fmt::format(R"({{"group":7,"path":"{}","content":"{}","mode":{}}})", path, content, mode));
  }

  std::string FileURL() const { return svc_.URL() + "/api/v1/files/download"; }

  // Builds a new set of inputs for one pass. The list cursors dirsTS and filesTS keep their
  // defaults here; a test that wants a later pass to continue from the table sets them itself, as
  // the Unplaceable test does.
  server::PassInputs Inputs() {
    server::PassInputs in;
    in.ctx = base::WithClock(base::Context::Background(), ahead_);
    // The pass reaches the table through functions held in its inputs. A test can therefore wrap
    // one of them after this call, for example getItemWithColumnAndWhereFunc, and act in the
    // middle of a pass.
    server::BindTable(in, table_.s());
    in.downloadFileBaseURL = FileURL();
    in.downloadListURL = svc_.URL() + "/api/v1/files/downloadlist";
    in.authToken = token_;
    in.groupID = kGroup;
    in.walkPath = root_.path();
    return in;
  }

  // Counts journal entries of a route; status 0 takes answers of any status. The journal covers
  // the life of the service, so counts add up over several passes in one test: a second pass that
  // fetches nothing leaves the number as it was.
  int Requests(std::string_view route, int status = 0) {
    int n = 0;
    for (const auto& e : svc_.Journal())
      if (e.value("Route", "") == route && (status == 0 || e.value("Status", 0) == status)) ++n;
    return n;
  }
  int Downloads(int status = 0) { return Requests("/api/v1/files/download", status); }

  // A stored row for a service record, as a synced folder would hold it.
  File RowOf(const File& rec) {
    // The copy keeps the record's hash, size, mode and times but drops its ID and FileID, so that
    // the row goes in as a new one of this table. With ServerUpdatedAt equal to the record's, a
    // pass finds nothing to do for it; the cases then move the times or the hash to choose another
    // branch.
    File row = rec;
    row.ID = 0;
    row.FileID = 0;
    row.Current = true;
    return row;
  }

  // The next cycle's stored-row check over the whole table; its output.
  std::string NextCheck() {
    // The capture has to exist before the check prints, and it ends with this function, so the
    // text returned is that of this one check.
    Printed out;
    const base::Context ctx = base::WithClock(base::Context::Background(), ahead_);
    auto count = table_.s().selectCurrentItemsCount(ctx);
    EXPECT_TRUE(count.ok());
    network::NetworkDownCh down{1};
    base::Chan<std::string> status{1};
    // The check gets the real token and upload address, so a change it finds is really sent. This
    // is why tests can count requests on the upload route to show that a check found nothing. The
    // returned error must be empty.
    EXPECT_FALSE(table_.s().scanDirs(ctx, false, "1", count.ok() ? *count : 0, down, status,
                                     token_, svc_.URL() + "/api/v1/files/upload", root_.path()));
    return out.Text();
  }
  // The next cycle's walk (phases 2 and 3) after its stored-row check; the
  // output of both.
  std::string NextCheckAndWalk() {
    // The stored-row check runs to its end before the second capture starts, which keeps the two
    // logs apart and in order. The order also matters for the table: the walk compares the disk
    // with rows that the check has already brought up to date.
    std::string log = NextCheck();
    Printed out;
    const base::Context ctx = base::WithClock(base::Context::Background(), ahead_);
    // The walk does not know the table; it gets three functions that pass its calls on to it. The
    // pointer is copied into each of them, and table_ outlives the walk, which has ended when
    // Start returns.
    files::Server* s = &table_.s();
    network::NetworkDownCh down{1};
    base::Chan<std::string> status{1};
    walk::Result r = walk::Start(
        ctx,
        [s](const base::Context& c, const base::Chan<std::string>& st, upload::Client& up,
            const walk::DirUpdateCh& dirs, int64_t g, const std::string& full,
            const std::string& dir, const std::string& item) {
          return s->updateWalkItem(c, st, up, dirs, g, full, dir, item);
        },
        [s](const base::Context& c, const std::string& p) { return s->deletePath(c, p); },
        [s](const base::Context& c, int64_t g, const std::string& d) {
          return s->setNowDirParentsLocalUpdatedAt(c, g, d);
        },
        down, status, token_, svc_.URL() + "/api/v1/files/upload", kGroup, root_.path());
    EXPECT_FALSE(r.err) << r.err.Text();
    return log + out.Text();
  }
  // The service's entry of a path.
  std::optional<File> ServiceEntry(const std::string& path) {
    // A linear search over the service's entries, deleted ones included. An empty result means the
    // service has no entry of the path at all, which differs from an entry marked Deleted, so
    // callers check for a value first and then look at the flag.
    for (const auto& e : svc_.State()) {
      auto f = fileinfo::FromJSONValue(e);
      if (f.ok() && f->Path == path) return *f;
    }
    return std::nullopt;
  }
  // A row as the comparisons see it (the database's own stamps aside).
  static std::string RowText(const File& f) {
    // Times are printed to the nanosecond, so the smallest change of a row shows as a different
    // string. ID and FileID are left out, and the text form lets rows be sorted and makes a failed
    // comparison readable.
    return fmt::format("{} {} {} {} {:o} {} {} {} {} {}", f.Path, f.IsDir, f.Size, f.Hash, f.Mode,
                       f.ModTime.FormatRFC3339Nano(), f.ChangeTime.FormatRFC3339Nano(),
                       f.ServerUpdatedAt.FormatRFC3339Nano(), f.LocalUpdatedAt.FormatRFC3339Nano(),
                       f.Deleted);
  }
  std::vector<std::string> CurrentRows() {
    // Rows whose Current flag is off are passed over, and the rest are sorted, so that two calls
    // compare equal when the table's current state is equal, whatever order the rows come in.
    std::vector<std::string> out;
    for (const File& f : table_.Rows())
      if (f.Current) out.push_back(RowText(f));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first, so the service starts before the other members are made and is destroyed after
  // them. The arguments make one user a member of the group the tests use.
  DevService svc_{
      {"--user", std::string("bob@example.com:") + kPassword, "--group", "7:Docs:bob@example.com"}};
  std::string token_;
  TempDir root_;
  // Made while TMPDIR still has its old value, so it does not lie inside itself. A TempDir made in
  // a test body, after SetUp, lands inside this folder and would break a check that it is empty.
  TempDir tmp_;
  std::string oldTmp_;
  files::testutil::TableFixture table_{"sqlite3"};
  AheadClock ahead_;
};

// ---- the downloader ----------------------------------------------------------

// Serves one content with Range support and records each request's Range.
class RangeServer {
 public:
  // Two switches make the server answer unlike a correct one: partialForWhole gives status 206 to
  // a request without a Range, and ignoreRange gives the whole content with 200 to a request that
  // asks for a part. With both off it behaves as a plain server with range support.
  explicit RangeServer(std::string content, bool partialForWhole = false, bool ignoreRange = false)
      : content_(std::move(content)),
        server_([this, partialForWhole, ignoreRange](network::testing::Conn& c) {
          network::testing::HttpRequest req;
          // One connection can carry several requests, so the handler answers until no further one
          // can be read.
          while (c.ReadRequest(req)) {
            std::string range = req.Header("Range");
            {
              // Parts are fetched at the same time over several connections, so the list is shared
              // between handler calls and needs the lock. A request without a Range is noted as
              // "-", which lets a test tell a whole fetch from a ranged one.
              std::lock_guard lk(mu_);
              ranges_.push_back(range.empty() ? "-" : range);
            }
            if (range.empty() || ignoreRange) {
              c.Respond(partialForWhole ? 206 : 200, partialForWhole ? "Partial Content" : "OK",
                        content_);
              continue;
            }
            long long a = 0, b = 0;
            // Both ends of a Range are inclusive, hence the + 1 in the length: "bytes=100-249"
            // gives a = 100 and b = 249, so 150 bytes are sent, and for 250 bytes of content the
            // answer is headed "bytes 100-249/250".
            std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b);
            c.Respond(206, "Partial Content",
                      std::string_view(content_).substr(size_t(a), size_t(b - a + 1)),
                      {{"Content-Range", fmt::format("bytes {}-{}/{}", a, b, content_.size())}});
          }
        }) {}
  std::string URL() const { return server_.URL(); }
  // The parts arrive in no fixed order, so a sorted copy is given. The sort is by text, which
  // agrees with the order of the offsets only while their digits allow it: "bytes=1000-" would
  // come before "bytes=200-". The sizes in the tests stay below that.
  std::vector<std::string> Ranges() {
    std::lock_guard lk(mu_);
    auto r = ranges_;
    std::sort(r.begin(), r.end());
    return r;
  }

 private:
  std::string content_;
  std::mutex mu_;
  std::vector<std::string> ranges_;
  // Declared last on purpose of order: the handler uses content_, mu_ and ranges_, so they must
  // exist before the server takes its first connection and must still exist while it shuts down.
  // Members are made in this order and destroyed in reverse.
  network::testing::ScriptedServer server_;
};

// Makes content that is the same in each run and made of lower-case letters, so it can go into a
// JSON string as it is. The i / 13 term shifts the pattern: byte 0 is 'a' but byte 26 is 'c',
// where i * 7 alone would repeat. A part joined at a wrong offset thus changes the content.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

TEST_F(DownloadTest, PartBoundariesOnTheWire) {
  // The part size is scaled down from 100 MiB to 100 bytes; the rule is the
  // same: parts only above the part size, the remainder in the last part.
  struct Case {
    size_t size;
    // The expected ranges, in the order Ranges() gives them. The number of parts is the size
    // divided by 100, rounded down: 250 gives 2 parts, the last one 150 bytes long, and 650 gives
    // 6. A size of 101 still makes one part that covers everything, while exactly 100 is fetched
    // without a Range.
    std::vector<std::string> ranges;
  } cases[] = {
      {100, {"-"}},
      {101, {"bytes=0-100"}},
      {250, {"bytes=0-99", "bytes=100-249"}},
      {400, {"bytes=0-99", "bytes=100-199", "bytes=200-299", "bytes=300-399"}},
      {650,
       {"bytes=0-99", "bytes=100-199", "bytes=200-299", "bytes=300-399", "bytes=400-499",
        "bytes=500-649"}},
  };
  for (const Case& c : cases) {
    const std::string content = Bytes(c.size);
    // A new server for each size, so that its list of ranges holds the requests of this case
    // alone.
    RangeServer srv(content);
    auto d = download::downloadConcurrent(base::Context::Background(), token_, srv.URL() + "/f",
                                          "label", 100, int64_t(c.size));
    ASSERT_TRUE(d.ok()) << c.size << ": " << d.error().Text();
    EXPECT_EQ(ReadFile(d->filePath), content) << c.size;
    EXPECT_EQ(List(d->tempDirPath), std::vector<std::string>{"file"}) << "parts joined and removed";
    EXPECT_EQ(srv.Ranges(), c.ranges) << c.size;
    // A successful download hands its temporary folder to the caller, who has to remove it. The
    // check after the loop would find any folder left over.
    download::RemoveTempDir(d->tempDirPath);
  }
  EXPECT_TRUE(List(tmp_.path()).empty());
}

// A download is assembled in the staging folder it is given (the watched
// folder's, in the configuration folder), never in the shared temporary one.
TEST_F(DownloadTest, ADownloadIsStagedInTheGivenFolder) {
  // This folder is made after SetUp has moved TMPDIR, so it lies inside tmp_.
  TempDir staging;
  const std::string content = Bytes(250);
  RangeServer srv(content);
  auto d = download::downloadConcurrent(base::Context::Background(), token_, srv.URL() + "/f",
                                        "label", 100, int64_t(content.size()), staging.path());
  ASSERT_TRUE(d.ok()) << d.error().Text();
  // The download makes a folder of its own below the given one, so the parent of tempDirPath is
  // what has to equal the staging folder.
  EXPECT_EQ(d->tempDirPath.substr(0, d->tempDirPath.rfind('/')), staging.path());
  EXPECT_EQ(ReadFile(d->filePath), content);
  // (The test's staging folder is the one thing in the temporary folder.)
  EXPECT_EQ(List(tmp_.path()), std::vector<std::string>{staging.path().substr(tmp_.path().size() + 1)})
      << "nothing else in the shared temporary folder";
  // Removing the download's folder leaves the staging folder itself in place, empty and ready for
  // the next download.
  download::RemoveTempDir(d->tempDirPath);
  EXPECT_TRUE(List(staging.path()).empty());
}

TEST_F(DownloadTest, PartialContentOnlyForParts) {
  const std::string content = Bytes(50);
  RangeServer srv(content, /*partialForWhole=*/true);
  // 50 bytes are not above the part size of 100, so the request goes out without a Range. An
  // answer of 206 to it would be a part of unknown extent, and is taken as an error rather than as
  // the file.
  auto whole = download::downloadConcurrent(base::Context::Background(), token_, srv.URL() + "/f",
                                            "label", 100, 50);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().Text(), "bad status: 206 Partial Content");
  EXPECT_TRUE(List(tmp_.path()).empty()) << "no temporary folder left";

  // The same server and content with a part size of 20: now there are two parts, 0-19 and 20-49,
  // and the 206 that was refused above is the right answer to each.
  auto parts = download::downloadConcurrent(base::Context::Background(), token_, srv.URL() + "/f",
                                            "label", 20, 50);
  ASSERT_TRUE(parts.ok()) << parts.error().Text();
  EXPECT_EQ(ReadFile(parts->filePath), content);
  download::RemoveTempDir(parts->tempDirPath);

  // A server that answers a part with the whole file: the part never spills
  // into the next one, and the file fails.
  RangeServer whole200(Bytes(250), false, /*ignoreRange=*/true);
  auto spilled = download::downloadConcurrent(base::Context::Background(), token_,
                                              whole200.URL() + "/f", "label", 100, 250);
  ASSERT_FALSE(spilled.ok());
  // rfind with position 0 tests for a prefix. The text is not compared as a whole because the
  // number of bytes counted before the part gave up can vary.
  EXPECT_EQ(spilled.error().Text().rfind("write size mismatch (actual: ", 0), 0u)
      << spilled.error().Text();
  // Connection errors are the ones that the downloader tries again. A server that ignores the
  // Range would do so again, so this error must not be of that kind.
  EXPECT_FALSE(network::IsConnectionError(spilled.error()));
  EXPECT_TRUE(List(tmp_.path()).empty());
}

TEST_F(DownloadTest, FilesOfEverySizeFromDevservice) {
  // Whole, one ranged part and several parts, with names whose extension is
  // part of the hash text: the check hashes under the service's name.
  download::DownloadOptions opt;
  opt.partSize = 1000;
  // One pass for each size, all with the same service, folder and table. The sizes lie on both
  // sides of the part size of 1000: 1 and 1000 are fetched whole, 1001 is the smallest that is
  // fetched by range.
  for (size_t size : {1u, 1000u, 1001u, 2500u, 4321u}) {
    const std::string path = fmt::format("sizes/f{}.txt", size);
    const std::string content = Bytes(size);
    File rec = PutFile(path, content);
    ASSERT_EQ(rec.Size, int64_t(size));
    server::PassInputs in = Inputs();
    in.downloadOptions = opt;
    Printed out;
    server::PassResult r = server::Start(in);
    ASSERT_FALSE(r.err) << r.err.Text() << "\n" << out.Text();
    EXPECT_EQ(ReadFile(root_.Join(path)), content) << size;
  }
  // Sizes above the part size were fetched as 206 parts, the others whole.
  // 1001 bytes: one part; 2500: two; 4321: four (the last takes the rest).
  // Earlier files listed again are on disk already and not fetched again.
  EXPECT_EQ(Downloads(206), 1 + 2 + 4);
  // The two whole fetches are those of sizes 1 and 1000. Both counts cover all five passes, so
  // they would also rise if a later pass fetched an earlier file again.
  EXPECT_EQ(Downloads(200), 2);
  EXPECT_TRUE(List(tmp_.path()).empty());
}

TEST_F(DownloadTest, EmptyFileIsMadeWithoutARequest) {
  // The mode 416 is decimal for 0640. The modification time has nine decimals so that the check
  // below shows that no part of the nanoseconds is lost on the way to the disk.
  File rec = Put(R"({"group":7,"path":"empty.txt","content":"","mode":416,
                     "modTime":"2021-02-03T04:05:06.123456789Z"})");
  ASSERT_EQ(rec.Size, 0);
  // Empty content has an empty hash instead of the hash of no bytes, so a record of size 0 cannot
  // be checked by comparing hashes in the usual way.
  ASSERT_TRUE(rec.Hash.empty());
  server::PassResult r = server::Start(Inputs());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.rescanRequired);
  struct stat st {};
  ASSERT_EQ(::stat(root_.Join("empty.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(base::Time::FromTimespec(st.st_mtim), rec.ModTime);
  EXPECT_EQ(Downloads(), 0);
}

TEST_F(DownloadTest, ConnectionFailuresAreRetriedOnTheClock) {
  File rec = PutFile("r.txt", "retried content");
  ASSERT_TRUE(svc_.Control("fail", R"({"route":"downloadFileBaseURL","status":502,"count":3})"));
  // The clock moves when the test advances it. It starts an hour ahead for the same reason as
  // AheadClock: a file written during the test already counts as settled.
  base::ManualClock clock(base::Time::SystemNow().Add(std::chrono::hours(1)));
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  download::DownloadOptions opt;
  // The transfer gets the real clock, so that the jumps made below for the retry waits do not also
  // count as time that passed in a running transfer.
  opt.transferClock = &base::RealClock();
  auto made = download::Client::New(ctx, base::Chan<std::string>(1), network::NetworkDownCh(1),
                                    token_, FileURL(), opt);
  // The first field is the local file as it was when the download was queued; null says that there
  // was none. The download compares this with the disk before it puts the new file in place.
  download::DownloaderFileInput in{nullptr, kGroup, root_.path(), root_.Join("r.txt"),
                                   std::make_shared<File>(rec)};
  Printed out;
  // The main thread reads done while the worker runs, so it is atomic. err is a plain value and is
  // read after join, which makes the worker's write visible.
  std::atomic<bool> done{false};
  base::Error err;
  std::thread t([&] {
    err = made.client->downloadFile(ctx, in);
    done = true;
  });
  // Each failed try waits 2 seconds on the clock before the next.
  for (int i = 0; !done && i < 2000; ++i) {
    // Time is moved on when two timers are waiting on the clock, which shows that the download has
    // reached its wait; advancing earlier would be lost on a timer not yet set. Otherwise the loop
    // looks again after 20 milliseconds, so 2000 turns bound the wait at roughly 40 seconds.
    if (clock.WaitForPending(2, base::milliseconds(20)))
      clock.Advance(download::kTransferRetryWait);
  }
  t.join();
  ASSERT_FALSE(err) << err.Text();
  // The service was told to fail three times, so three answers of 502 and one of 200 are the exact
  // number of tries: none is skipped and none is made after the success.
  EXPECT_EQ(Downloads(502), 3);
  EXPECT_EQ(Downloads(200), 1);
  EXPECT_EQ(ReadFile(root_.Join("r.txt")), "retried content");
  EXPECT_EQ(out.Text().find("downloadFile error:"), std::string::npos)
      << "network down is announced only after 30 tries";
  made.client->Cancel();
}

TEST_F(DownloadTest, AStalledTransferIsCutAfterTheLimit) {
  File rec = PutFile("s.txt", Bytes(5000));
  // The service sends 100 of the 5000 bytes and then keeps the connection open without sending
  // more. To the client this is no error, so only its own limit can end the transfer.
  ASSERT_TRUE(svc_.Control("stall", R"({"route":"downloadFileBaseURL","afterBytes":100})"));
  base::ManualClock clock;
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  const std::string dst = tmp_.path() + "/stalled";
  Printed out;
  base::Error err;
  std::atomic<bool> done{false};
  std::thread t([&] {
    err = download::downloadSingleFile(ctx, false, token_, dst, "s-label",
                                       download::FileURL(FileURL(), kGroup, "s.txt"), 5000, 0, 0);
    done = true;
  });
  // Wait until the first 100 bytes are in, then let the watchdog's ticks pass.
  for (int i = 0; i < 2000 && !done; ++i) {
    struct stat st {};
    // Waits on real time until the 100 bytes are on disk, at most 10 seconds. The stall then
    // begins in the middle of a transfer that had made progress, not before its first byte.
    if (::stat(dst.c_str(), &st) == 0 && st.st_size == 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Moves the clock in half-second steps, so that each of the transfer's timers can run and set
  // its next one; a single jump of a minute would not show them working. 60 seconds are 120 steps,
  // and 400 steps leave ample room. The short real sleep lets the other thread act between steps.
  for (int i = 0; i < 400 && !done; ++i) {
    clock.WaitForPending(1, base::milliseconds(50));
    clock.Advance(base::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "network transfer cancelled - stalled for 60 seconds: s-label");
  EXPECT_TRUE(network::IsConnectionError(err)) << "a stall is tried again";
}

TEST_F(DownloadTest, AHashMismatchEndsInTheMismatchError) {
  File rec = PutFile("m.txt", "served content");
  File wrong = rec;
  // Both texts are 14 bytes long, so the size of what is fetched agrees with the record and the
  // hash is the only thing that can reveal the mismatch.
  wrong.Hash = filehash::HashOfBytes("other content!", "m.txt");
  root_.Write("m.txt", "local");
  base::ManualClock clock(base::Time::SystemNow().Add(std::chrono::hours(1)));
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  download::DownloadOptions opt;
  opt.transferClock = &base::RealClock();
  auto made = download::Client::New(ctx, base::Chan<std::string>(1), network::NetworkDownCh(1),
                                    token_, FileURL(), opt);
  // Describes the file on disk exactly, with its size of 5 and its hash. The check for a local
  // change therefore passes, and the error that comes back is the mismatch and not the one about a
  // changed local item.
  File local;
  local.Name = "m.txt";
  local.Size = 5;
  local.Hash = filehash::HashOfBytes("local", "m.txt");
  download::DownloaderFileInput in{std::make_shared<File>(local), kGroup, root_.path(),
                                   root_.Join("m.txt"), std::make_shared<File>(wrong)};
  Printed out;
  // The download waits between its checks of the temporary file. Drive runs it while moving the
  // manual clock on by that wait, so the repeated checks take no real time.
  base::Error err = fileinfo::testutil::Drive(
      clock, [&] { return made.client->downloadFile(ctx, in); }, download::kTempCheckWait);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("downloadFile - download mismatch error: " + root_.Join("m.txt"), 0),
            0u)
      << err.Text();
  // If this counted as a connection error, the same wrong content would be fetched over and over.
  EXPECT_FALSE(network::IsConnectionError(err));
  EXPECT_EQ(ReadFile(root_.Join("m.txt")), "local") << "the target is untouched";
  EXPECT_TRUE(List(tmp_.path()).empty()) << "the temporary folder is gone";
  EXPECT_EQ(Downloads(), 1) << "checked again, not fetched again";
  made.client->Cancel();
}

TEST_F(DownloadTest, ALocalFileChangedOrMadeDuringTheDownloadIsLeftAlone) {
  File rec = PutFile("c.txt", "service version");
  auto made = download::Client::New(base::Context::Background(), base::Chan<std::string>(1),
                                    network::NetworkDownCh(1), token_, FileURL());
  // Queued with the local content "before"; the user saved "after" since.
  File seen;
  // The file as it was when queued. "before" and "after!" are both 6 bytes, so the size gives
  // nothing away and the change has to be seen by the hash.
  seen.Name = "c.txt";
  seen.Size = 6;
  seen.Hash = filehash::HashOfBytes("before", "c.txt");
  root_.Write("c.txt", "after!");
  download::DownloaderFileInput changed{std::make_shared<File>(seen), kGroup, root_.path(),
                                        root_.Join("c.txt"), std::make_shared<File>(rec)};
  // The content is fetched first and the local file is looked at before the replacement, so the
  // error comes from the last moment at which the user's version can still be kept.
  base::Error err = made.client->downloadFile(base::Context::Background(), changed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "downloadFile - local item has changed during download: " + root_.Join("c.txt"));
  EXPECT_EQ(ReadFile(root_.Join("c.txt")), "after!");

  // Queued with no local file; the user made one since.
  download::DownloaderFileInput appeared{nullptr, kGroup, root_.path(), root_.Join("c.txt"),
                                         std::make_shared<File>(rec)};
  err = made.client->downloadFile(base::Context::Background(), appeared);
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(root_.Join("c.txt")), "after!");

  // Queued with a local file that is gone now.
  ::unlink(root_.Join("c.txt").c_str());
  // The same input as in the first call, now with nothing at the path. A missing file is a change
  // too: placing the service's version would bring back what the user has just deleted, so the
  // error has its own text and no file is made.
  err = made.client->downloadFile(base::Context::Background(), changed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "downloadFile - existing local file deleted during download: " + root_.Join("c.txt"));
  EXPECT_FALSE(Exists(root_.Join("c.txt")));
  EXPECT_TRUE(List(tmp_.path()).empty());
  made.client->Cancel();
}

TEST_F(DownloadTest, APlacedFileGetsTheModeWithoutSetIDBitsAndTheTimes) {
  // The two extra bits are added to ordinary permissions of 0750, which have to survive when the
  // bits are dropped.
  const uint32_t setuid = fileinfo::kModeSetuid | fileinfo::kModeSetgid | 0750;
  // The \n stays as two characters in the raw string and is turned into a line break by the JSON
  // parser of the service.
  File rec = Put(fmt::format(R"({{"group":7,"path":"x.sh","content":"#!/bin/sh\n","mode":{},
                     "modTime":"2020-01-02T03:04:05.5Z"}})",
                             setuid));
  server::PassResult r = server::Start(Inputs());
  ASSERT_FALSE(r.err) << r.err.Text();
  struct stat st {};
  ASSERT_EQ(::stat(root_.Join("x.sh").c_str(), &st), 0);
  // The mask 07777 takes in the set-user-id and set-group-id bits. With 0777 a bit that was
  // wrongly kept would not show: 04750 would pass as 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "no set-user-id or set-group-id bit";
  EXPECT_EQ(base::Time::FromTimespec(st.st_mtim), rec.ModTime);
}

// The local file that a download replaces is hashed, to see that it is
// still the version the pass knows, before the table's lock is taken for
// the rename and the row: under the lock only its status is looked at
// again. The hash is slowed here as a large file's would be; while it runs,
// another writer is given the table at once.
TEST_F(DownloadTest, TheReplacedLocalFileIsHashedOutsideTheTablesLock) {
  // The first version is on the service, on the disk and in the table alike, so the second one put
  // below finds a synced file, which may be replaced without a conflict copy.
  File old = PutFile("big.txt", "the old version");
  root_.Write("big.txt", "the old version");
  File row = RowOf(old);
  // Equal times say that no local change is waiting to be sent, so the newer record decides.
  row.LocalUpdatedAt = row.ServerUpdatedAt;
  ASSERT_FALSE(table_.Insert(row));
  File rec = PutFile("big.txt", "the new version");

  int targetHashes = 0;
  std::vector<std::string> refused;
  server::PassInputs in = Inputs();
  // This hook takes the place of the pass's hashing and is called for more than one file, so the
  // path picks out the local file about to be replaced. It returns the real hash, which leaves the
  // outcome of the pass unchanged.
  in.downloadOptions.hashFd = [&](int fd, const std::string& path, std::string_view name) {
    if (path == root_.Join("big.txt")) {
      ++targetHashes;
      // Asks for the table as a second writer while the hash is still running. If the pass held
      // the table here, it could not let go before this hook returns, so the request would run out
      // after 5 seconds and be noted in refused. What is obtained is given back at the end of the
      // block.
      auto beside = table_.s().DB->RWGetDB(0, base::Context::Background(), "beside a slow hash",
                                           base::seconds(5));
      if (!beside) refused.push_back(beside.error().Text());
    }
    return filehash::FileHashFd(fd, path, name);
  };
  Printed out;
  server::PassResult r = server::Start(in);
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << out.Text();
  EXPECT_EQ(ReadFile(root_.Join("big.txt")), "the new version");
  EXPECT_EQ(table_.Current("big.txt").Hash, rec.Hash);
  // Shows that the hook saw the target at all. Without this, an empty refused list would prove
  // nothing.
  EXPECT_GE(targetHashes, 1);
  EXPECT_EQ(refused, std::vector<std::string>{}) << "the table was held while the file was hashed";
}

// And a local file changed after that hash, before the rename, is still
// left alone: the look under the lock sees its new status.
TEST_F(DownloadTest, ALocalFileChangedAfterItsHashIsStillLeftAlone) {
  // Starts from a synced file like the test above, so the pass sets out to replace it and calls
  // the hash hook for the target.
  File old = PutFile("c.txt", "the old version");
  root_.Write("c.txt", "the old version");
  File row = RowOf(old);
  row.LocalUpdatedAt = row.ServerUpdatedAt;
  ASSERT_FALSE(table_.Insert(row));
  PutFile("c.txt", "the new version");
  server::PassInputs in = Inputs();
  // Limits the edit to the first hash of the target. If the hook is called for it again, the
  // user's version is hashed as it is and not written a second time.
  bool edited = false;
  in.downloadOptions.hashFd = [&](int fd, const std::string& path, std::string_view name) {
    // The hash is taken before the edit, so the pass is told that the file is still the known
    // version. The new text has 15 bytes like the old one, which leaves the file's status as the
    // only sign of the change.
    auto h = filehash::FileHashFd(fd, path, name);
    if (path == root_.Join("c.txt") && !edited) {
      edited = true;
      // The user saves the file (same size) right after it was hashed; an
      // editor's save leaves another modification time (within one tick of
      // the file system's clock the kernel could give the same one).
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "the user edit!!";
      struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    }
    return h;
  };
  Printed out;
  (void)server::Start(in);
  // Makes sure the edit happened during the pass; otherwise the content check would test nothing.
  // Whether the pass itself ends with an error is left open, since what counts is the user's file.
  EXPECT_TRUE(edited);
  EXPECT_EQ(ReadFile(root_.Join("c.txt")), "the user edit!!") << out.Text();
}

TEST_F(DownloadTest, AddFileTakesAPendingReportInsteadOfWaitingForever) {
  // Five items that all fail at once fill every worker with a report; the
  // sixth hand-over must not wait for a free worker for ever.
  auto made = download::Client::New(base::Context::Background(), base::Chan<std::string>(1),
                                    network::NetworkDownCh(1), token_, FileURL());
  // Builds a service file below "nowhere". That name is an ordinary file in the folder, so the
  // parent folder cannot be made and each of these items fails without a change to anything else.
  auto missing = [&](int i) {
    auto f = std::make_shared<File>();
    f->GroupID = kGroup;
    f->Path = fmt::format("nowhere/{}.txt", i);  // a file where the folder must be: the placement fails
    f->Name = fmt::format("{}.txt", i);
    return f;
  };
  root_.Write("nowhere", "a file");
  base::Error first;
  // Hands over up to seven items and stops at the first error. The worker threads decide when a
  // failure is reported, so the turn in which it comes back is not fixed.
  for (int i = 0; i < 7 && !first; ++i)
    first = made.client->AddFile(nullptr, kGroup, root_.path(), missing(i));
  ASSERT_TRUE(first) << "a report came back through AddFile";
  // AddFile returned the report but also left it to be fetched, so a caller that stopped adding
  // can still ask for it here. The text has to be that of the same failure.
  auto pending = made.client->TakePendingReport();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->Text(), first.Text());
  // The close takes whatever else is reported and returns.
  (void)made.client->CloseAndWait();
  // No item is left under way once the close has returned, those that failed included.
  EXPECT_EQ(made.client->InFlight(), 0);
}

// ---- the download pass ---------------------------------------------------------

TEST(DownloadPassText, ProgressWithSeparatorsAndTheCutShare) {
  EXPECT_EQ(server::ProgressText(1000, 2500),
            "5 of 6 - Check for files to download - 1,000 of 2,500 (40%)");
  // The share is computed in floating point and then cut, not rounded: 29 / 100 * 100 gives
  // 28.999..., which is cut to 28. Integer arithmetic such as 29 * 100 / 100 would give 29, so the
  // expected text fixes the way the share is worked out.
  EXPECT_EQ(server::ProgressText(29, 100),
            "5 of 6 - Check for files to download - 29 of 100 (28%)");
  EXPECT_EQ(server::ProgressText(1, 3), "5 of 6 - Check for files to download - 1 of 3 (33%)");
  EXPECT_EQ(server::ProgressText(1234567, 1234567),
            "5 of 6 - Check for files to download - 1,234,567 of 1,234,567 (100%)");
  // The two sides of the first separator: three digits stay as they are, the fourth brings a
  // comma.
  EXPECT_EQ(server::Commas(999), "999");
  EXPECT_EQ(server::Commas(1000), "1,000");
}

TEST_F(DownloadTest, AnEmptyListGoesStraightToTheWait) {
  server::PassInputs in = Inputs();
  Printed out;
  server::PassResult r = server::Start(in);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.rescanRequired);
  // The first text in the status channel is already that of step 6, so no progress of step 5 was
  // announced for a list without records.
  EXPECT_EQ(in.statusCh.TryRecv().value_or(""), "6 of 6 - Wait for all files to download ...");
  EXPECT_NE(out.Text().find("6 of 6 - Wait for all files to download:"), std::string::npos);
}

// The rows of the pass's table: a stored row, a service record and the disk
// before; the disk and the table after. Each row runs with its own service,
// folder and table.
struct RowCase {
  // The number at the start of a name groups the cases by the state the pass finds: 1 the same
  // service time, 2 the same content, 3 the service newer, 4 a row never confirmed, 5 the local
  // row newer, 6 and 7 no row at all. The name is also printed with any failure.
  std::string name;
  // Makes the service record, the stored row (if any) and the disk.
  std::function<void(File& rec, std::optional<File>& row)> setup;
  std::function<void(const File& rec, const server::PassResult& r, const std::string& log)> check;
  // Turns off the general check for a pass without an error. A case that sets it has to check the
  // error in its own check function.
  bool endsWithError = false;
};

// gtest needs the number of cases when the tests are registered, before any fixture exists that
// could build the list. It must equal the length of Cases(); the test asserts this, so an added
// case without a new number here is noticed at once.
constexpr int kRowCases = 25;

class DownloadRows : public DownloadTest, public ::testing::WithParamInterface<int> {
 protected:
  // A member function, because the lambdas it returns work on the folder, table and service of
  // this very fixture.
  std::vector<RowCase> Cases();
};

TEST_P(DownloadRows, DiskAndTableAfterThePass) {
  // The whole list is built for each parameter, but the setup of one case alone is run, so
  // building the list must not touch the service or the disk. That work belongs inside the setup
  // functions.
  std::vector<RowCase> cases = Cases();
  ASSERT_EQ(cases.size(), size_t(kRowCases));
  RowCase& c = cases[size_t(GetParam())];
  SCOPED_TRACE(c.name);
  File rec;
  std::optional<File> row;
  c.setup(rec, row);
  // Inserted after setup has finished, so the row can be derived from records that setup put on
  // the service. Insert gives back an error, hence ASSERT_FALSE.
  if (row) {
    ASSERT_FALSE(table_.Insert(*row));
  }
  Printed out;
  server::PassResult r = server::Start(Inputs());
  if (!c.endsWithError) {
    EXPECT_FALSE(r.err) << r.err.Text() << "\n" << out.Text();
  }
  // The case sees the record, the result and all that the pass printed. It runs even after an
  // unexpected error, so the state on disk is reported too.
  c.check(rec, r, out.Text());
  EXPECT_TRUE(List(tmp_.path()).empty()) << "no temporary folder left";
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadRows, ::testing::Range(0, kRowCases));

std::vector<RowCase> DownloadRows::Cases() {
  // Static because the lambdas outlive this function. A static is used directly, while an ordinary
  // local would be captured by reference and be gone when the lambdas run.
  static const base::Time longAgo = base::Time::Date(2020, 1, 1);
  return {
      {"1: same service time - nothing, whatever else differs",
       [&](File& rec, std::optional<File>& row) {
         rec = PutFile("one.txt", "service");
         row = RowOf(rec);
         // The row and the disk both differ from the record, yet its service time is the record's.
         // That equality alone ends the work on the record, so none of the differences is acted
         // on.
         row->Hash = "different";
         root_.Write("one.txt", "local edit");
       },
       [&](const File&, const server::PassResult& r, const std::string&) {
         EXPECT_FALSE(r.rescanRequired);
         EXPECT_EQ(ReadFile(root_.Join("one.txt")), "local edit");
         EXPECT_EQ(Downloads(), 0);
       }},
      {"2: same content - the service's mode and time go onto the row and the file",
       [&](File& rec, std::optional<File>& row) {
         rec = PutFile("two.txt", "same", 0600);
         root_.Write("two.txt", "same");
         ::chmod(root_.Join("two.txt").c_str(), 0644);
         row = RowOf(rec);
         row->Mode = 0644;
         // An older service time keeps the record from being passed over as in case 1, although
         // the content is the same.
         row->ServerUpdatedAt = longAgo;
         // Two hours ahead is later than the service's time and even than the fixture's clock, so
         // by the times the local row is newer. Equal content has to be looked at before the
         // times; otherwise this would end as the case that empties the table.
         row->LocalUpdatedAt = base::Time::SystemNow().Add(std::chrono::hours(2));
       },
       [&](const File& rec, const server::PassResult& r, const std::string& log) {
         EXPECT_FALSE(r.rescanRequired);
         struct stat st {};
         ::stat(root_.Join("two.txt").c_str(), &st);
         EXPECT_EQ(st.st_mode & 0777, 0600u);
         File now = table_.Current("two.txt");
         EXPECT_EQ(now.Mode, 0600u);
         EXPECT_EQ(now.ServerUpdatedAt, rec.ServerUpdatedAt);
         // The local time is brought back from the future to the service's time. Left as it was,
         // the row would still look like a local change waiting to be sent.
         EXPECT_EQ(now.LocalUpdatedAt, rec.ServerUpdatedAt);
         EXPECT_NE(log.find("updateSameHashServerItem - update dbItem to new mode: " +
                            root_.Join("two.txt") + " -rw-r--r-- -rw-------"),
                   std::string::npos);
         EXPECT_NE(log.find("updateSameHashServerItem - update LocalUpdatedAt to ServerUpdatedAt:"),
                   std::string::npos);
         EXPECT_NE(log.find("updateSameHashServerItem - update ServerUpdatedAt:"),
                   std::string::npos);
         EXPECT_EQ(Downloads(), 0);
       }},
      {"3: the service is newer - the synced local file is replaced",
       [&](File& rec, std::optional<File>& row) {
         // The old version is put first, so row and disk agree on it. The newer record then meets
         // a local file that is known to be synced and can be replaced.
         File old = PutFile("three.txt", "old");
         root_.Write("three.txt", "old");
         row = RowOf(old);
         row->LocalUpdatedAt = longAgo;
         rec = PutFile("three.txt", "new version");
       },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         EXPECT_TRUE(r.rescanRequired);
         EXPECT_EQ(ReadFile(root_.Join("three.txt")), "new version");
         EXPECT_EQ(List(root_.path()), std::vector<std::string>{"three.txt"}) << "no copy";
         // The detected change is printed before the download it leads to.
         EXPECT_LT(log.find("File hash change detected:"), log.find("Download file:"));
       }},
      {"3: the service is newer but the local file was edited - a conflict copy first",
       [&](File& rec, std::optional<File>& row) {
         File old = PutFile("edit.txt", "old");
         row = RowOf(old);
         row->LocalUpdatedAt = longAgo;
         rec = PutFile("edit.txt", "service's newer");
         // The disk now differs from the row's hash, which is that of "old". This is the one
         // difference from the case before, and it is what makes the pass keep the local content
         // under another name.
         root_.Write("edit.txt", "my unsaved work");
       },
       [&](const File&, const server::PassResult& r, const std::string&) {
         EXPECT_TRUE(r.rescanRequired);
         EXPECT_EQ(ReadFile(root_.Join("edit.txt")), "service's newer");
         auto names = List(root_.path());
         ASSERT_EQ(names.size(), 2u);
         // The copy's full name is not known in advance, so it is the one of the two that is not
         // the original. Its beginning, "edit (", is checked next.
         const std::string copy = names[0] == "edit.txt" ? names[1] : names[0];
         EXPECT_EQ(copy.rfind("edit (", 0), 0u) << copy;
         EXPECT_EQ(ReadFile(root_.Join(copy)), "my unsaved work");
       }},
      {"3: a deletion from the service removes the synced file",
       [&](File& rec, std::optional<File>& row) {
         File old = PutFile("gone.txt", "synced");
         root_.Write("gone.txt", "synced");
         row = RowOf(old);
         row->LocalUpdatedAt = longAgo;
         rec = Put(R"({"group":7,"path":"gone.txt","deleted":true})");
       },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         // The pass removed the file itself and needs no rescan of the folder for it.
         EXPECT_FALSE(r.rescanRequired);
         EXPECT_FALSE(Exists(root_.Join("gone.txt")));
         EXPECT_NE(log.find("Delete local item: " + root_.Join("gone.txt")), std::string::npos);
       }},
      {"3: an applied deletion is the row's at once, confirmed at the service's time",
       [&](File& rec, std::optional<File>& row) {
         File old = PutFile("confirmed.txt", "synced");
         root_.Write("confirmed.txt", "synced");
         row = RowOf(old);
         row->LocalUpdatedAt = longAgo;
         rec = Put(R"({"group":7,"path":"confirmed.txt","deleted":true})");
       },
       [&](const File& rec, const server::PassResult& r, const std::string&) {
         EXPECT_FALSE(r.err) << r.err.Text();
         EXPECT_FALSE(Exists(root_.Join("confirmed.txt")));
         // The row stays in the table, marked deleted and with the time of the service's deletion.
         // Without that, the next check would find the file missing and send the deletion again as
         // a local one.
         File now = table_.Current("confirmed.txt");
         EXPECT_TRUE(now.Deleted);
         EXPECT_EQ(now.ServerUpdatedAt, rec.ServerUpdatedAt);
         EXPECT_FALSE(now.LocalUpdatedAt.After(now.ServerUpdatedAt)) << "no change left to send";
       }},
      {"3: a synced file the service replaced by a folder goes, without a copy",
       [&](File& rec, std::optional<File>& row) {
         File old = PutFile("x", "was a file");
         root_.Write("x", "was a file");
         row = RowOf(old);
         row->LocalUpdatedAt = longAgo;
         // The same path changes its kind. The old file has to go before the folder can be made,
         // and the folder before x/a.txt can be placed in it, so the order of the work matters.
         rec = Put(R"({"group":7,"path":"x","isDir":true})");
         PutFile("x/a.txt", "in x");
       },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         EXPECT_FALSE(r.err) << r.err.Text() << "\n" << log;
         EXPECT_EQ(ReadFile(root_.Join("x/a.txt")), "in x");
         EXPECT_EQ(List(root_.path()), std::vector<std::string>{"x"}) << "no copy";
         EXPECT_TRUE(table_.Current("x").IsDir);
         EXPECT_EQ(log.find("cannot be placed here"), std::string::npos) << log;
       }},
      {"3: a synced folder the service replaced by a file goes, and its rows with it",
       [&](File& rec, std::optional<File>& row) {
         File dir = Put(R"({"group":7,"path":"y","isDir":true})");
         File inside = PutFile("y/a.txt", "in y");
         root_.Write("y/a.txt", "in y");
         row = RowOf(dir);
         row->LocalUpdatedAt = longAgo;
         // The child needs a row of its own: a folder is cleared away as far as its content
         // matches the rows, and an unknown child would be kept as the user's.
         File insideRow = RowOf(inside);
         insideRow.LocalUpdatedAt = longAgo;
         ASSERT_FALSE(table_.Insert(insideRow));
         // The service has to give up the child before its path can become a file. The child's
         // record is then a deletion for a path whose parent is no longer a folder.
         Put(R"({"group":7,"path":"y/a.txt","deleted":true})");
         rec = PutFile("y", "now a file");
       },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         EXPECT_FALSE(r.err) << r.err.Text() << "\n" << log;
         EXPECT_EQ(ReadFile(root_.Join("y")), "now a file");
         EXPECT_FALSE(table_.Current("y").IsDir);
         EXPECT_TRUE(table_.Current("y/a.txt").Deleted);
       }},
      {"3: a deletion from the service keeps a file edited since the last sync",
       [&](File& rec, std::optional<File>& row) {
         File old = PutFile("kept.txt", "synced");
         row = RowOf(old);
         row->LocalUpdatedAt = longAgo;
         rec = Put(R"({"group":7,"path":"kept.txt","deleted":true})");
         // Written after the row was made from "synced", so the hash no longer matches. A deletion
         // destroys content for good, so the mismatch keeps the file, where a newer version would
         // have led to a conflict copy.
         root_.Write("kept.txt", "edited a second ago");
       },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         EXPECT_FALSE(r.rescanRequired);
         EXPECT_EQ(ReadFile(root_.Join("kept.txt")), "edited a second ago");
         EXPECT_NE(log.find("Local item kept - it changed since the last sync:"),
                   std::string::npos);
       }},
      {"3: a deleted folder goes only as far as its content matches its rows",
       [&](File& rec, std::optional<File>& row) {
         Put(R"({"group":7,"path":"dir","isDir":true})");
         File a = PutFile("dir/a.txt", "a");
         File b = PutFile("dir/b.txt", "b");
         File sub = PutFile("dir/sub/c.txt", "c");
         root_.Write("dir/a.txt", "a");
         root_.Write("dir/b.txt", "b edited");
         root_.Write("dir/sub/c.txt", "c");
         root_.Write("dir/new.txt", "never synced");
         // The rows make the difference: a.txt and sub/c.txt match theirs, b.txt was edited and
         // new.txt has none. The first two go and the last two stay, and with them the folder dir
         // itself.
         for (File f : {a, b, sub}) ASSERT_FALSE(table_.Insert(RowOf(f)));
         rec = Put(R"({"group":7,"path":"dir","isDir":true,"deleted":true})");
         auto folderRow = table_.Item("dir", true);
         folderRow.GroupID = kGroup;
         folderRow.LocalUpdatedAt = longAgo;
         folderRow.ServerUpdatedAt = longAgo;
         row = folderRow;
       },
       [&](const File&, const server::PassResult&, const std::string& log) {
         EXPECT_NE(log.find("Delete local item: " + root_.Join("dir") + "\n"), std::string::npos);
         EXPECT_FALSE(Exists(root_.Join("dir/a.txt")));
         EXPECT_FALSE(Exists(root_.Join("dir/sub"))) << "a folder whose content all matched";
         EXPECT_EQ(ReadFile(root_.Join("dir/b.txt")), "b edited");
         EXPECT_EQ(ReadFile(root_.Join("dir/new.txt")), "never synced");
       }},
      {"5: a deleted folder whose row is newer only through changes below it - deleted as in 3",
       [&](File& rec, std::optional<File>& row) {
         Put(R"({"group":7,"path":"gone","isDir":true})");
         File a = PutFile("gone/a.txt", "a");
         root_.Write("gone/a.txt", "a");
         root_.Write("gone/new.txt", "never synced");
         ASSERT_FALSE(table_.Insert(RowOf(a)));
         // An unrelated row. It is there to show that the table is not emptied, which is what a
         // newer local row leads to for a file.
         ASSERT_FALSE(table_.Insert(table_.Item("other.txt")));
         rec = Put(R"({"group":7,"path":"gone","isDir":true,"deleted":true})");
         auto folderRow = table_.Item("gone", true);
         folderRow.GroupID = kGroup;
         folderRow.ServerUpdatedAt = longAgo;
         // A change below a folder moves the folder's local time, so a newer time does not mean
         // that the folder itself was altered. The pass therefore handles it as a deletion and
         // spares the unknown content.
         folderRow.LocalUpdatedAt = base::Time::SystemNow().Add(std::chrono::hours(2));
         row = folderRow;
       },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         EXPECT_FALSE(r.err) << r.err.Text();
         EXPECT_NE(log.find("updateServerItem - folder deleted on the server, local changes "
                            "below it kept: " + root_.Join("gone") + "\n"),
                   std::string::npos);
         EXPECT_FALSE(Exists(root_.Join("gone/a.txt")));
         EXPECT_EQ(ReadFile(root_.Join("gone/new.txt")), "never synced");
         EXPECT_FALSE(table_.Rows().empty()) << "no row was thrown away";
       }},
      {"4: first run - a never confirmed row whose file the service deleted",
       [&](File& rec, std::optional<File>& row) {
         File old = PutFile("first.txt", "same");
         root_.Write("first.txt", "same");
         rec = Put(R"({"group":7,"path":"first.txt","deleted":true})");
         row = RowOf(old);
         // A zero service time marks a row that the service has never confirmed, as after a first
         // scan. Together with the hash of the deleted file it shows an old copy and not a new
         // file, so the deletion is applied although LocalUpdatedAt is ahead.
         row->ServerUpdatedAt = base::Time();
         row->LocalUpdatedAt = base::Time::SystemNow().Add(std::chrono::hours(2));
       },
       [&](const File& rec, const server::PassResult& r, const std::string& log) {
         EXPECT_FALSE(r.rescanRequired);
         EXPECT_FALSE(Exists(root_.Join("first.txt")));
         File now = table_.Current("first.txt");
         EXPECT_TRUE(now.Deleted);
         EXPECT_EQ(now.ServerUpdatedAt, rec.ServerUpdatedAt);
         EXPECT_NE(log.find("updateServerItem - first run and file with this hash has been "
                            "deleted on the server:"),
                   std::string::npos);
       }},
      {"5: the local row is newer - every row goes and the pass ends",
       [&](File& rec, std::optional<File>& row) {
         rec = PutFile("five.txt", "service");
         row = RowOf(rec);
         // The hash differs from the record's, so the row is not taken for the same content as in
         // case 2, and the times decide.
         row->Hash = filehash::HashOfBytes("local", "five.txt");
         row->ServerUpdatedAt = longAgo;
         row->LocalUpdatedAt = base::Time::SystemNow().Add(std::chrono::hours(2));
         // A second, unrelated row, to show that the whole table is emptied and not just the row
         // in question.
         ASSERT_FALSE(table_.Insert(table_.Item("other.txt")));
       },
       [&](const File&, const server::PassResult& r, const std::string&) {
         ASSERT_TRUE(r.err);
         EXPECT_EQ(r.err.Text(), "updateServerItem Local db item is newer than the server item: " +
                                     root_.Join("five.txt"));
         // With no row left, the next cycle has to build the table again from the disk.
         EXPECT_TRUE(table_.Rows().empty());
       },
       true},
      // A deletion here not yet sent (a rename away, a folder replaced),
      // and a file the service got from another device after the version
      // the deletion was made on: the file wins, and the other deletions
      // still waiting stay in the table.
      {"5: a file deleted here while another device wrote a newer version - that version is "
       "placed, no row goes",
       [&](File& rec, std::optional<File>& row) {
         File old = PutFile("moved.txt", "before");
         row = RowOf(old);
         row->Deleted = true;
         row->LocalUpdatedAt = base::Time::SystemNow().Add(std::chrono::hours(2));
         rec = PutFile("moved.txt", "written elsewhere");
         // A second deletion that still waits to be sent. It exists nowhere but in its row, so
         // emptying the table would lose it and the file would come back from the service.
         File waiting = table_.Item("also deleted.txt");
         waiting.GroupID = kGroup;
         waiting.Deleted = true;
         waiting.ServerUpdatedAt = longAgo;
         waiting.LocalUpdatedAt = base::Time::SystemNow().Add(std::chrono::hours(2));
         ASSERT_FALSE(table_.Insert(waiting));
       },
       [&](const File& rec, const server::PassResult& r, const std::string& log) {
         EXPECT_FALSE(r.err) << r.err.Text();
         EXPECT_EQ(ReadFile(root_.Join("moved.txt")), "written elsewhere") << log;
         EXPECT_EQ(table_.Current("moved.txt").ServerUpdatedAt, rec.ServerUpdatedAt);
         EXPECT_TRUE(table_.Current("also deleted.txt").Deleted) << "a waiting deletion stays";
       }},
      {"5: a file deleted here, the service's record of that content with new times - the "
       "deletion waits to be sent, nothing comes back",
       [&](File& rec, std::optional<File>& row) {
         File old = PutFile("same.txt", "same");
         row = RowOf(old);
         row->Deleted = true;
         row->LocalUpdatedAt = base::Time::SystemNow().Add(std::chrono::hours(2));
         rec = Put(
             R"({"group":7,"path":"same.txt","content":"same","modTime":"2019-05-06T07:08:09Z"})");
         // The case rests on two facts about the service: the same content keeps its hash, and a
         // new time alone still makes a later record. Both are asserted, so that a change there
         // does not quietly turn this into another case.
         ASSERT_EQ(rec.Hash, old.Hash);
         ASSERT_TRUE(rec.ServerUpdatedAt.After(old.ServerUpdatedAt));
         ASSERT_FALSE(table_.Insert(table_.Item("other.txt")));
       },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         EXPECT_FALSE(r.err) << r.err.Text();
         EXPECT_FALSE(Exists(root_.Join("same.txt"))) << log;
         // The local deletion was made on exactly this content, so there is nothing new to bring
         // back and the record is not fetched.
         EXPECT_EQ(Downloads(), 0);
         EXPECT_TRUE(table_.Current("same.txt").Deleted);
         EXPECT_FALSE(table_.Current("other.txt").Path.empty()) << "no row was thrown away";
       }},
      {"5: a folder renamed away here while another device put a file at its path - the file is "
       "placed, no row goes",
       [&](File& rec, std::optional<File>& row) {
         Put(R"({"group":7,"path":"folder","isDir":true})");
         File folderRow = table_.Item("folder", true);
         folderRow.GroupID = kGroup;
         // The folder is gone from the disk and its deletion is not yet sent. The path is free, so
         // the other device's file can be placed without anything to keep aside.
         folderRow.Deleted = true;
         folderRow.ServerUpdatedAt = longAgo;
         folderRow.LocalUpdatedAt = base::Time::SystemNow().Add(std::chrono::hours(2));
         row = folderRow;
         rec = PutFile("folder", "a file now");
         ASSERT_FALSE(table_.Insert(table_.Item("other.txt")));
       },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         EXPECT_FALSE(r.err) << r.err.Text();
         EXPECT_EQ(ReadFile(root_.Join("folder")), "a file now") << log;
         EXPECT_FALSE(table_.Current("other.txt").Path.empty()) << "no row was thrown away";
       }},
      // A folder whose row is newer only by a change made below it here
      // (a new file), and a file another device put in its place: both are
      // kept, and no row goes (a reset finds the same folder again in the
      // next cycle, for ever).
      {"5: a folder changed here while another device put a file in its place - the file is "
       "placed, the new content kept aside, no row goes",
       [&](File& rec, std::optional<File>& row) {
         Put(R"({"group":7,"path":"place","isDir":true})");
         File folderRow = table_.Item("place", true);
         folderRow.GroupID = kGroup;
         folderRow.ServerUpdatedAt = longAgo;
         folderRow.LocalUpdatedAt = base::Time::SystemNow().Add(std::chrono::hours(2));
         row = folderRow;
         // This file has no row and is not on the service, so this folder holds the one copy of
         // it. It has to move aside with the folder before the file can take the path.
         root_.Write("place/mine.txt", "made here");
         rec = PutFile("place", "a file from elsewhere");
         ASSERT_FALSE(table_.Insert(table_.Item("other.txt")));
       },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         EXPECT_FALSE(r.err) << r.err.Text();
         EXPECT_EQ(ReadFile(root_.Join("place")), "a file from elsewhere") << log;
         std::string copy;
         for (const std::string& name : List(root_.path()))
           if (name.rfind("place (", 0) == 0) copy = name;
         // Fatal, because with an empty name the next line would look for /mine.txt directly in
         // the folder and report a misleading failure.
         ASSERT_FALSE(copy.empty()) << "the folder's new content was not kept aside\n" << log;
         EXPECT_EQ(ReadFile(root_.Join(copy + "/mine.txt")), "made here");
         EXPECT_FALSE(table_.Current("other.txt").Path.empty()) << "no row was thrown away";
       }},
      {"6: no row - the file is downloaded",
       [&](File& rec, std::optional<File>&) { rec = PutFile("d/six.txt", "six"); },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         EXPECT_TRUE(r.rescanRequired);
         EXPECT_EQ(ReadFile(root_.Join("d/six.txt")), "six");
         // A placed file changes its parent folder, so the pass notes that folder for the next
         // scan.
         EXPECT_NE(log.find("rescan item parent dirs: " + root_.Join("d/six.txt")),
                   std::string::npos);
       }},
      {"6: a placed file and a made folder are recorded as the service's, the next check finds "
       "nothing to do",
       [&](File& rec, std::optional<File>&) {
         Put(R"({"group":7,"path":"made","isDir":true,"modTime":"2019-05-06T07:08:09Z"})");
         Put(R"({"group":7,"path":"made/empty","isDir":true})");
         PutFile("made/inner.txt", "inner", 0600);
         rec = PutFile("top.txt", "top");
       },
       [&](const File&, const server::PassResult& r, const std::string&) {
         EXPECT_TRUE(r.rescanRequired);
         std::map<std::string, File> service;
         // All records are compared, not just rec, since folders and files are recorded along
         // different paths. The list is read from the service because the folder entries were not
         // kept above.
         for (const auto& e : svc_.State()) {
           auto f = fileinfo::FromJSONValue(e);
           ASSERT_TRUE(f.ok());
           service[f->Path] = *f;
         }
         // Exactly the four entries put by setup: made, made/empty, made/inner.txt and top.txt.
         ASSERT_EQ(service.size(), 4u);
         for (const auto& [path, rec] : service) {
           SCOPED_TRACE(path);
           File row = table_.Current(path);
           EXPECT_EQ(row.Hash, rec.Hash);
           EXPECT_EQ(row.IsDir, rec.IsDir);
           EXPECT_EQ(row.ServerUpdatedAt, rec.ServerUpdatedAt);
           EXPECT_FALSE(row.LocalUpdatedAt.After(row.ServerUpdatedAt) && !row.IsDir)
               << "a placed file has no local change waiting";
           // The row is what the disk holds now, as the checks read it.
           auto disk = fileinfo::New(base::Context::Background(), root_.Join(path), row.Dir,
                                     nullptr, false);
           ASSERT_TRUE(disk.ok && disk.file.has_value());
           // Compares the entry read fresh from the disk with the row. If the row held the
           // record's values where the disk has others, the next check would see a change and send
           // it.
           EXPECT_TRUE(disk.file->Equal(row, false))
               << RowText(*disk.file) << "\n" << RowText(row);
         }
         // The rows are taken before and after a check of the whole table. Equal lists mean that
         // the check did not rewrite a single row, and the count of upload requests shows that it
         // sent nothing.
         const auto before = CurrentRows();
         const std::string log = NextCheck();
         EXPECT_EQ(CurrentRows(), before) << log;
         EXPECT_EQ(log.find("local item changed:"), std::string::npos) << log;
         EXPECT_EQ(Requests("/api/v1/files/upload"), 0) << log;
       }},
      {"6: a placed file that the user deletes at once - the deletion is recorded and sent",
       [&](File& rec, std::optional<File>&) {
         Put(R"({"group":7,"path":"f","isDir":true})");
         rec = PutFile("f/soon gone.txt", "placed");
         // Not the folder's only entry: an emptied folder is held as unmounted.
         root_.Write("local only.txt", "stays");
       },
       [&](const File& rec, const server::PassResult&, const std::string&) {
         ASSERT_EQ(ReadFile(root_.Join("f/soon gone.txt")), "placed");
         // Removes the folder with the placed file, before any check has seen them. The rows
         // written by the pass itself are thus the only trace that they were here.
         std::filesystem::remove_all(root_.Join("f"));
         const std::string log = NextCheck();
         EXPECT_TRUE(table_.Current(rec.Path).Deleted) << log;
         EXPECT_TRUE(table_.Current("f").Deleted) << log;
         // The service holds the folder and the file and nothing else, so both must be deleted.
         // "local only.txt" is absent there because NextCheck looks at stored rows and does not
         // walk the folder for new files.
         for (const auto& e : svc_.State())
           EXPECT_TRUE(e.value("Deleted", false)) << e.dump();
       }},
      {"6: no row, the same content on disk - no download, a rescan",
       [&](File& rec, std::optional<File>&) {
         rec = PutFile("have.txt", "have");
         // With no row there is nothing to say where the file came from, so the content decides:
         // it equals the record's, and the rescan adds the row without a download.
         root_.Write("have.txt", "have");
       },
       [&](const File&, const server::PassResult& r, const std::string& log) {
         EXPECT_TRUE(r.rescanRequired);
         EXPECT_EQ(Downloads(), 0);
         EXPECT_NE(log.find("Warning: skipping download of existing local item with no database "
                            "entry - rescan file parent dirs:"),
                   std::string::npos);
       }},
      {"6: no row, other content on disk - kept as a conflict copy",
       [&](File& rec, std::optional<File>&) {
         rec = PutFile("mine.txt", "theirs");
         root_.Write("mine.txt", "mine");
       },
       [&](const File&, const server::PassResult&, const std::string&) {
         EXPECT_EQ(ReadFile(root_.Join("mine.txt")), "theirs");
         auto names = List(root_.path());
         ASSERT_EQ(names.size(), 2u);
         // The local text must be in the one other file, whatever that is called.
         EXPECT_EQ(ReadFile(root_.Join(names[0] == "mine.txt" ? names[1] : names[0])), "mine");
       }},
      {"6: a new folder that already exists gets only its times, no rescan",
       [&](File& rec, std::optional<File>&) {
         rec = Put(R"({"group":7,"path":"here","isDir":true,"modTime":"2019-05-06T07:08:09Z"})");
         // The folder is already there, so it counts as no change of the tree, but its time is
         // still set to the record's.
         std::filesystem::create_directory(root_.Join("here"));
       },
       [&](const File& rec, const server::PassResult& r, const std::string&) {
         EXPECT_FALSE(r.rescanRequired);
         struct stat st {};
         ::stat(root_.Join("here").c_str(), &st);
         EXPECT_EQ(base::Time::FromTimespec(st.st_mtim), rec.ModTime);
       }},
      {"7: no row, a deletion - nothing, even with a file there",
       [&](File& rec, std::optional<File>&) {
         rec = Put(R"({"group":7,"path":"seven.txt","deleted":true})");
         // Without a row there is no proof that this file is the one the service deleted. It may
         // be new, so it is left where it is.
         root_.Write("seven.txt", "local");
       },
       [&](const File&, const server::PassResult& r, const std::string&) {
         EXPECT_FALSE(r.rescanRequired);
         EXPECT_EQ(ReadFile(root_.Join("seven.txt")), "local");
       }},
      {"a name that is never synced is skipped, named, and fails nothing",
       [&](File& rec, std::optional<File>&) { rec = PutFile("notes.swp", "x"); },
       [&](const File& rec, const server::PassResult& r, const std::string& out) {
         EXPECT_FALSE(r.err) << r.err.Text();
         EXPECT_NE(out.find("Skip service item - cannot be placed here: " +
                            root_.Join("notes.swp") + " a name that is never synced"),
                   std::string::npos)
             << out;
         EXPECT_EQ(out.find("invalid item type"), std::string::npos) << out;
         EXPECT_FALSE(Exists(root_.Join("notes.swp")));
         EXPECT_EQ(Downloads(), 0);
         // Kept among the skips: counted, and listed again.
         bool skipped = false;
         // A skipped record gets no error and no download; it is remembered here instead, so that
         // it is counted and asked for again.
         for (const File& f : table_.s().skips->All()) skipped = skipped || f.Path == rec.Path;
         EXPECT_TRUE(skipped);
       }},
  };
}

// ---- records this machine cannot hold -------------------------------------------

// One record the folder cannot hold, put between two ordinary ones (the later
// one newer, so that cursors taken from the rows alone would pass over it).
struct UnplaceableCase {
  std::string name;
  // Puts the record on the service and, where the case needs it, places the obstacle on the disk
  // first. The returned record gives the path and the time that the test checks against.
  std::function<File()> put;         // the record (and the disk at its path)
  std::string why;                   // in the skip line
  // Called after each of the two passes, so it must hold each time and must not change the disk.
  std::function<void()> diskAsBefore;  // the disk at its path is as it was
};

// Has to equal the length of Unplaceable::Cases(), for the same reason as kRowCases.
constexpr int kUnplaceableCases = 8;

class Unplaceable : public DownloadTest, public ::testing::WithParamInterface<int> {
 protected:
  std::vector<UnplaceableCase> Cases();
  // Only the ordinary records (and what a case made itself) are in the folder.
  void OnlyOrdinary(std::vector<std::string> extra = {}) {
    // "later" is the folder of later/after.txt, so with before.txt it is what the two ordinary
    // records leave at the top level.
    std::vector<std::string> want = {"before.txt", "later"};
    want.insert(want.end(), extra.begin(), extra.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(List(root_.path()), want);
  }
  // A member is made before SetUp moves TMPDIR, so this folder lies outside tmp_. As a local of
  // the test it would be inside and break the check that no temporary folder is left.
  TempDir outside_;
};

TEST_P(Unplaceable, EachRecordIsSkippedAndTheRestApplied) {
  std::vector<UnplaceableCase> cases = Cases();
  ASSERT_EQ(cases.size(), size_t(kUnplaceableCases));
  UnplaceableCase& c = cases[size_t(GetParam())];
  SCOPED_TRACE(c.name);
  const base::Context ctx = base::WithClock(base::Context::Background(), ahead_);
  PutFile("before.txt", "before");
  // The order of these three calls is the point: the service's times rise with them, so the record
  // that cannot be placed is older than later/after.txt. A cursor taken from the newest row would
  // then lie beyond it.
  const File odd = c.put();
  PutFile("later/after.txt", "after");

  Printed out;
  server::PassResult r = server::Start(Inputs());
  const std::string log = out.Text();
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << log;
  const std::string line =
      "Skip service item - cannot be placed here: " + download::Shown(root_.Join(odd.Path)) + " ";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  // The reason has to stand in the same line as the path, so the text is cut at the next line
  // break before it is searched.
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(c.why), std::string::npos)
      << log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(ReadFile(root_.Join("before.txt")), "before");
  EXPECT_EQ(ReadFile(root_.Join("later/after.txt")), "after");
  for (const File& f : table_.Rows()) EXPECT_NE(f.Path, odd.Path) << "no row is stored for it";
  c.diskAsBefore();
  EXPECT_TRUE(List(tmp_.path()).empty()) << "no temporary folder left";

  // Listed again: the cursors the next pass asks with stay below it.
  auto ts = table_.s().serverTimestamps(ctx);
  ASSERT_TRUE(ts.ok()) << ts.error().Text();
  // Folders and files have separate cursors, so the one of the record's own kind counts. It must
  // be strictly earlier than the record: an equal time could leave the record out of the next
  // list.
  EXPECT_TRUE((odd.IsDir ? ts->dirsTS : ts->filesTS).Before(odd.ServerUpdatedAt));
  {
    // A second pass that starts from those cursors, as the next cycle would. It must name the
    // record again, and again without an error.
    server::PassInputs in = Inputs();
    in.dirsTS = ts->dirsTS;
    in.filesTS = ts->filesTS;
    Printed again;
    server::PassResult next = server::Start(in);
    EXPECT_FALSE(next.err) << next.err.Text();
    EXPECT_NE(again.Text().find(line), std::string::npos) << again.Text();
  }
  c.diskAsBefore();

  // The statistics count it as the service does: no mismatch to reset for.
  auto service =
      download::StatsV2(ctx, token_, svc_.URL() + "/api/v1/files/stats", kGroup);
  ASSERT_TRUE(service.ok()) << service.error().Text();
  auto local = table_.s().SelectGroupStats(ctx);
  ASSERT_TRUE(local.ok()) << local.error().Text();
  const fileinfo::StatsV2 mine = local->ToStatsV2();
  // The service counts the record that could not be placed, while the table has no row for it. The
  // two agree because the skipped records are added to the local side; number of items, number of
  // folders, sum of sizes and latest time all have to match.
  EXPECT_TRUE(service->StatsEqual(mine))
      << service->ItemsCount << " " << service->DirsCount << " " << service->ItemsSizeSum << " "
      << service->ServerUpdatedAt.FormatRFC3339Nano() << " / " << mine.ItemsCount << " "
      << mine.DirsCount << " " << mine.ItemsSizeSum << " "
      << mine.ServerUpdatedAt.FormatRFC3339Nano();
}

INSTANTIATE_TEST_SUITE_P(Table, Unplaceable, ::testing::Range(0, kUnplaceableCases));

std::vector<UnplaceableCase> Unplaceable::Cases() {
  std::string utf8;  // 200 UTF-16 units, 300 bytes of UTF-8
  // Each turn adds one character of two bytes, which is one UTF-16 unit: 200 bytes and 100 units.
  // The next line adds 100 single-byte characters, which gives 300 bytes and 200 units. Linux file
  // systems commonly limit a name to 255 bytes, so a limit counted in units would let this name
  // through.
  for (int i = 0; i < 100; ++i) utf8 += "\xc3\xa9";
  utf8 += std::string(96, 'a') + ".txt";
  std::string deep;  // each name fits, the whole path does not
  // 17 names of 250 bytes with a slash each make 4267 bytes, and "file.txt" brings the path to
  // 4275. Each name is below 255 bytes, so the length of the whole path is what stops it.
  for (int i = 0; i < 17; ++i) deep += std::string(250, char('a' + i)) + "/";
  deep += "file.txt";
  return {
      {"a name of 300 bytes (200 UTF-16 units)", [&, utf8] { return PutFile(utf8, "x"); },
       "a name of 300 bytes", [&] { OnlyOrdinary(); }},
      {"a name of 5,000 bytes", [&] { return PutFile(std::string(5000, 'n'), "x"); },
       "a name of 5000 bytes", [&] { OnlyOrdinary(); }},
      {"a path of 4,096 bytes or more", [&, deep] { return PutFile(deep, "deep"); }, "a path of",
       [&, deep] {
         // The outermost folder of the deep path is short enough to be made, so it is expected
         // beside the ordinary entries.
         OnlyOrdinary({std::string(250, 'a')});
         EXPECT_FALSE(Exists(root_.Join(deep.substr(0, 4000))));
       }},
      {"a type other than file or folder",
       [&] { return PutFile("kind.lnk", "target", int(fileinfo::kModeSymlink | 0644)); },
       "a type this machine cannot hold", [&] { OnlyOrdinary(); }},
      {"a negative size",
       [&] { return Put(R"({"group":7,"path":"minus.txt","content":"abc","size":-5})"); },
       "negative size -5", [&] { OnlyOrdinary(); }},
      {"a declared size unlike its content's",
       [&] { return Put(R"({"group":7,"path":"said.txt","content":"small","size":1000})"); },
       "a declared size of 1000 bytes unlike its content's 5", [&] { OnlyOrdinary(); }},
      {"a user's symbolic link at the path",
       [&] {
         outside_.Write("t.txt", "outside");
         ::symlink(outside_.Join("t.txt").c_str(), root_.Join("link.txt").c_str());
         // The link is made before the record exists, so the first pass already finds it. Its
         // target lies outside the folder, where a write through the link would show.
         return PutFile("link.txt", "service");
       },
       "a symbolic link is at the path",
       [&] {
         OnlyOrdinary({"link.txt"});
         // The link itself must survive as a link, and the file it points at must keep its text.
         EXPECT_TRUE(std::filesystem::is_symlink(root_.Join("link.txt")));
         EXPECT_EQ(ReadFile(outside_.Join("t.txt")), "outside");
       }},
      {"a named pipe at the path",
       [&] {
         EXPECT_EQ(::mkfifo(root_.Join("pipe.txt").c_str(), 0600), 0);
         return PutFile("pipe.txt", "service");
       },
       "a special file is at the path",
       [&] {
         OnlyOrdinary({"pipe.txt"});
         struct stat st {};
         // lstat reads the type without opening the pipe. Opening it for reading, as ReadFile
         // does, would block until somebody opens it for writing.
         EXPECT_EQ(::lstat(root_.Join("pipe.txt").c_str(), &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
       }},
  };
}

TEST_F(DownloadTest, DeclaredSizeFarAboveTheContentIsNeverFetched) {
  // 1 EiB declared for four bytes: more than any disk here holds, so nothing
  // is asked for (a pass used to set out on ten billion ranged parts).
  PutFile("a.txt", "a");
  // The number is 2 to the power of 60; "tiny" has 4 bytes. The declared size alone has to stop
  // the record, before any request for it.
  const File huge =
      Put(R"({"group":7,"path":"huge.bin","content":"tiny","size":1152921504606846976})");
  PutFile("z.txt", "z");
  Printed out;
  server::PassResult r = server::Start(Inputs());
  const std::string log = out.Text();
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << log;
  EXPECT_NE(log.find("Skip service item - cannot be placed here: " + root_.Join("huge.bin") +
                     " a size of 1152921504606846976 bytes, above the "),
            std::string::npos)
      << log;
  EXPECT_EQ(Downloads(), 2) << "only the two ordinary files were fetched";
  EXPECT_FALSE(Exists(root_.Join("huge.bin")));
  EXPECT_EQ(ReadFile(root_.Join("a.txt")), "a");
  EXPECT_EQ(ReadFile(root_.Join("z.txt")), "z");
  EXPECT_TRUE(List(tmp_.path()).empty());
  // Confirms that the size came through JSON without loss, so that the pass really was given this
  // number.
  EXPECT_EQ(huge.Size, int64_t{1} << 60);
}

// In the bound on the number of requests below, the 1 stands for next.txt, and the rest for the
// parts of parts.bin: those in flight and as many again that may start before the cancellation
// reaches them.
TEST_F(DownloadTest, DeclaredSizeAboveTheContentStopsAtTheFirstRangedAnswer) {
  // Within the free space but far above the content, in many ranged parts:
  // the first answer states the content's size, and no further part is
  // asked for.
  const File said =
      Put(R"({"group":7,"path":"parts.bin","content":"only this","size":64000})");
  // An ordinary record after the bad one, to show that giving up on parts.bin does not end the
  // pass.
  PutFile("next.txt", "next");
  server::PassInputs in = Inputs();
  in.downloadOptions.partSize = 64;  // a thousand parts
  Printed out;
  server::PassResult r = server::Start(in);
  const std::string log = out.Text();
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << log;
  EXPECT_NE(log.find("Skip service item - cannot be placed here: " + root_.Join("parts.bin") +
                     " a declared size of 64000 bytes unlike its content's 9"),
            std::string::npos)
      << log;
  // The parts in flight, and one more each that a part task may begin
  // before the cancellation reaches it; never the thousand.
  EXPECT_LE(Downloads(), 1 + 2 * download::kPartsInFlight);
  EXPECT_FALSE(Exists(root_.Join("parts.bin")));
  EXPECT_EQ(ReadFile(root_.Join("next.txt")), "next");
  EXPECT_TRUE(List(tmp_.path()).empty());
  EXPECT_EQ(said.Size, 64000);
}

TEST_F(DownloadTest, TwoChangesInOneFolderMarkItsParentsOnce) {
  PutFile("p/q/a.txt", "a");
  PutFile("p/q/b.txt", "b");
  PutFile("top.txt", "t");
  Printed out;
  server::PassResult r = server::Start(Inputs());
  ASSERT_FALSE(r.err) << r.err.Text();
  const std::string log = out.Text();
  size_t n = 0;
  // Counts the lines by searching on from one character after the last hit. The text of a line
  // varies with its path, but this beginning does not.
  for (size_t at = log.find("rescan item parent dirs:"); at != std::string::npos;
       at = log.find("rescan item parent dirs:", at + 1))
    ++n;
  // p/q marks p; the two files of p/q mark p/q once; p and top.txt, at the
  // root, mark nothing.
  EXPECT_EQ(n, 2u) << log;
  EXPECT_EQ(log.find("rescan item parent dirs: " + root_.Join("top.txt")), std::string::npos);
}

// ---- the agent's own removals ----------------------------------------------------

// A folder d/sub with one file, placed by a pass and settled (the next check
// and walk send nothing); then another device deletes d/sub, and the
// deletion of its file reaches this one first, alone.
class OwnRemovals : public DownloadTest {
 protected:
  void SetUp() override {
    // The base part has to come first: it gets the token and sets the temporary folder that
    // everything below needs.
    DownloadTest::SetUp();
    Put(R"({"group":7,"path":"d","isDir":true})");
    Put(R"({"group":7,"path":"d/sub","isDir":true})");
    PutFile("d/sub/x.txt", "x");
    PutFile("d/keep.txt", "keep");
    Printed out;
    server::PassResult first = server::Start(Inputs());
    ASSERT_FALSE(first.err) << first.err.Text();
    // Brings table, disk and service to rest. The zero uploads checked next are the starting
    // point: anything sent later comes from the removal and not from the first pass.
    const std::string log = NextCheckAndWalk();
    ASSERT_EQ(Requests("/api/v1/files/upload"), 0) << "in sync after the first pass: " << log;
    // The deletion of the file alone. That of its folder follows in ExpectTheFolderStaysDeleted,
    // so there is a moment in which the folder is live on the service and already emptied here.
    Put(R"({"group":7,"path":"d/sub/x.txt","deleted":true})");
  }

  // After a pass that removed d/sub/x.txt, the folder's own deletion reaches
  // the service, before this device's next cycle. The agent's removal
  // changed the folder's times; that is no change of the user's to send. The
  // next pass (clean or not) removes the folder here too, and it stays deleted.
  void ExpectTheFolderStaysDeleted(bool nextPassClean) {
    // Without the removal the folder's time would not have changed, and the rest of the function
    // would prove nothing.
    ASSERT_FALSE(Exists(root_.Join("d/sub/x.txt")));
    Put(R"({"group":7,"path":"d/sub","isDir":true,"deleted":true})");
    // This runs before any pass has seen the folder's deletion. If the check took the folder's new
    // time for a change by the user, it would send the folder, and the service would have it live
    // again.
    const std::string log = NextCheckAndWalk();
    auto sub = ServiceEntry("d/sub");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->Deleted) << "the folder went back to the service live:\n" << log;
    EXPECT_EQ(log.find("local item changed: " + root_.Join("d/sub")), std::string::npos) << log;

    server::PassResult r = server::Start(Inputs());
    // A caller whose failure lasts into this pass gives false: the pass may then end with an
    // error, but the folder has to go all the same.
    if (nextPassClean) {
      ASSERT_FALSE(r.err) << r.err.Text();
    }
    EXPECT_FALSE(Exists(root_.Join("d/sub")));
    EXPECT_TRUE(ServiceEntry("d/sub")->Deleted);
    EXPECT_EQ(ReadFile(root_.Join("d/keep.txt")), "keep");
    (void)NextCheckAndWalk();
    EXPECT_TRUE(ServiceEntry("d/sub")->Deleted);
    // Fatal, because the next line reads the entry and needs it to exist.
    ASSERT_TRUE(ServiceEntry("d/sub/x.txt"));
    EXPECT_TRUE(ServiceEntry("d/sub/x.txt")->Deleted);
  }
};

TEST_F(OwnRemovals, AFolderWhoseDeletionIsOnItsWayIsNotSentBackLive) {
  Printed out;
  server::PassResult r = server::Start(Inputs());
  ASSERT_FALSE(r.err) << r.err.Text();
  ExpectTheFolderStaysDeleted(true);
}

TEST_F(OwnRemovals, AFileTheUserSavesThereMeanwhileIsStillFoundAndSent) {
  // The user saves a file in that folder right after the agent's removal,
  // while the pass goes on (at its next record's lookup).
  PutFile("z.txt", "a later record");
  server::PassInputs in = Inputs();
  // The original function is copied out before it is replaced, and the new one holds that copy.
  // Calling the member of in from inside would call the new function again without end.
  auto lookup = in.getItemWithColumnAndWhereFunc;
  in.getItemWithColumnAndWhereFunc =
      [&, lookup](const base::Context& c, std::string_view column, const server::Value& id,
                  std::string_view currentName, std::string_view andWhere,
                  const std::vector<server::Value>& args) {
        // The first lookup after the removal of x.txt writes the file; from then on mine.txt
        // exists and later lookups leave it alone. The lookup serves purely as a moment in the
        // middle of the pass.
        if (!Exists(root_.Join("d/sub/x.txt")) && !Exists(root_.Join("d/sub/mine.txt")))
          root_.Write("d/sub/mine.txt", "saved a moment ago");
        return lookup(c, column, id, currentName, andWhere, args);
      };
  Printed out;
  server::PassResult r = server::Start(in);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(ReadFile(root_.Join("d/sub/mine.txt")), "saved a moment ago");

  const std::string log = NextCheckAndWalk();
  auto mine = ServiceEntry("d/sub/mine.txt");
  ASSERT_TRUE(mine) << "the user's new file was never sent:\n" << log;
  EXPECT_FALSE(mine->Deleted);
  // The text "saved a moment ago" has 18 bytes, so the service got the complete file.
  EXPECT_EQ(mine->Size, 18);
  // The folder holds a new file of the user's, so here it must stay live on the service, in
  // contrast to the other tests of this fixture.
  EXPECT_FALSE(ServiceEntry("d/sub")->Deleted);
}

// The same pass with one more record that it cannot apply: the folder's
// times are taken all the same, so the pass's own removal is not sent back
// as the user's change of the folder.
class OwnRemovalsBesideAFailure : public OwnRemovals, public ::testing::WithParamInterface<int> {};

TEST_P(OwnRemovalsBesideAFailure, AFolderWhoseDeletionIsOnItsWayIsNotSentBackLive) {
  struct Case {
    std::string name;
    std::function<void()> make;
    // Passed on, inverted, as nextPassClean. With a count of 1000 the download fails in the next
    // pass as well; with a count of 1 the first pass uses up the failure. That the first pass
    // still ends with an error shows that a 404 is not tried again within a pass.
    bool failsAgain;  // in the next pass too
  };
  const std::vector<Case> cases = {
      {"a download the service fails every time",
       [&] {
         PutFile("other.txt", "other");
         ASSERT_TRUE(
             svc_.Control("fail", R"({"route":"downloadFileBaseURL","status":404,"count":1000})"));
       },
       true},
      {"a download the service fails",
       [&] {
         PutFile("other.txt", "other");
         ASSERT_TRUE(
             svc_.Control("fail", R"({"route":"downloadFileBaseURL","status":404,"count":1})"));
       },
       false},
  };
  const Case& c = cases[size_t(GetParam())];
  SCOPED_TRACE(c.name);
  // An ASSERT inside the lambda leaves the lambda and not the test, so its failure has to be asked
  // for here.
  ASSERT_NO_FATAL_FAILURE(c.make());
  Printed out;
  server::PassResult r = server::Start(Inputs());
  ASSERT_TRUE(r.err) << out.Text();
  // The five are d, d/sub, the deletion of d/sub/x.txt, d/keep.txt and other.txt. The one not
  // applied is other.txt; the four others were applied or needed nothing.
  EXPECT_EQ(r.err.Text(), "download pass: 1 of 5 records not applied");  // the whole list
  ExpectTheFolderStaysDeleted(!c.failsAgain);
}

// The upper end has to match the number of entries in cases, which is used as the index without a
// check.
INSTANTIATE_TEST_SUITE_P(Table, OwnRemovalsBesideAFailure, ::testing::Range(0, 2));

TEST_F(DownloadTest, ACancelledPassNeverLooksComplete) {
  // The list reader closes its queues when the pass's context ends; a pass
  // that took the closed queues for the end of the list returned as done.
  std::vector<File> recs;
  for (int i = 0; i < 40; ++i) recs.push_back(PutFile(fmt::format("c/f{}.txt", i), "x"));
  // Each row equals its record, so the pass has nothing to download or change. An error from it
  // can then come from the cancellation alone.
  for (const File& rec : recs) ASSERT_FALSE(table_.Insert(RowOf(rec)));
  Printed out;
  // The outcome depends on how the list reader and the pass happen to interleave after the
  // cancellation, so a single round could pass by luck.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    server::PassInputs in = Inputs();
    auto [ctx, cancel] = base::WithCancel(in.ctx);
    in.ctx = ctx;
    // The pass's context ends at the third record's lookup; the lookups
    // themselves go on, so every record is one the pass has nothing to do for.
    int lookups = 0;
    auto lookup = in.getItemWithColumnAndWhereFunc;
    in.getItemWithColumnAndWhereFunc = [&, lookup, cancel = cancel](
                                           const base::Context&, std::string_view column,
                                           const server::Value& id, std::string_view currentName,
                                           std::string_view andWhere,
                                           const std::vector<server::Value>& args) {
      // The third lookup is well before the end of a list of at least 40 records, so part of the
      // list is still unread when the context ends.
      if (++lookups == 3) cancel();
      // The lookup gets a context that is not cancelled. With the pass's own, it would fail by
      // itself and the pass would report that, whether or not it noticed the unread list.
      return lookup(base::Context::Background(), column, id, currentName, andWhere, args);
    };
    server::PassResult r = server::Start(in);
    ASSERT_TRUE(r.err) << "a pass whose list was not read to its end returned as complete";
    // The error has to be the cancellation itself, so that a caller can tell an interrupted pass
    // from a failed one.
    EXPECT_TRUE(r.err.Is(base::Canceled())) << r.err.Text();
  }
}

// On Linux, /proc/self/task has one entry for each thread of the process, so counting them shows
// threads that are still waiting somewhere.
int Threads() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(DownloadTest, APassThatEndsEarlyLeavesNoTaskWaiting) {
  // The first file record ends the pass (its row says the local state is
  // newer, which empties the table); the list reader still holds the rest.
  PutFile("a.txt", "the service's");
  // Enough further records that the list reader still has some to hand over when the pass has
  // stopped taking them.
  for (int i = 0; i < 50; ++i) PutFile(fmt::format("later/f{}.txt", i), "x");
  Printed out;
  auto once = [&] {
    File row;
    row.GroupID = 7;
    row.Current = true;
    row.Path = row.Name = "a.txt";
    row.Size = 5;
    row.Hash = filehash::HashOfBytes("local", "a.txt");
    row.Mode = 0644;
    // A local time far in the future with a different hash makes the row newer than the record, as
    // in case 5 of the table above.
    row.LocalUpdatedAt = base::Time::Date(2999, 1, 1);
    ASSERT_FALSE(table_.Insert(row));
    server::PassResult r = server::Start(Inputs());
    EXPECT_TRUE(r.err);
    // The empty table is also what allows the next call: it inserts the same row again.
    EXPECT_TRUE(table_.Rows().empty());
  };
  once();  // the process's long-lived threads (clock, logger) exist from here on
  // Lets the threads of the first pass end before they are counted; one still running would raise
  // the baseline and could hide a thread that stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int before = Threads();
  for (int i = 0; i < 5; ++i) once();
  int after = Threads();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Threads end a little after the pass returns, so the count is polled for up to 30 seconds. Five
  // passes that each left a thread waiting would keep it above the baseline.
  while (after > before && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = Threads();
  }
  EXPECT_LE(after, before) << "the list request, the list reader and the workers all ended";
}

// ---- paths from the service ------------------------------------------------------

TEST_F(DownloadTest, ServicePathsCannotLeaveTheFolder) {
  TempDir outside;
  outside.Write("victim.txt", "outside content");
  ::symlink(outside.path().c_str(), root_.Join("link").c_str());
  std::filesystem::create_directory(root_.Join("a"));
  auto rec = [](const std::string& pathJSON, bool dir, bool deleted) {
    return fmt::format(
        R"({{"GroupID":7,"IsDir":{},"Path":{},"Name":"x","Size":0,"Hash":"","Mode":{},"Deleted":{},)"
        R"("ServerUpdatedAt":"2024-01-01T00:00:00Z","ModTime":"2024-01-01T00:00:00Z"}})",
        dir ? "true" : "false", pathJSON, dir ? 0x800001EDu : 0644u, deleted ? "true" : "false");
  };
  // Nine records: five whose path is refused by its form (a parent step, an absolute path, a dot
  // step, a NUL and an empty path), three that are well formed but lead through the link, and one
  // good one. The good one comes last, so it shows that the pass got through all the others.
  const std::string list = rec(R"("../x")", true, false) + rec(R"("/etc/x")", false, false) +
                           rec(R"("a/./b")", true, false) + rec(R"("a\u0000b")", false, false) +
                           rec(R"("link/x")", true, false) +
                           rec(R"("link/victim.txt")", false, true) +
                           rec(R"("link/new.txt")", false, false) + rec(R"("")", true, false) +
                           rec(R"("a/ok")", true, false);
  network::testing::ScriptedServer srv([&](network::testing::Conn& c) {
    network::testing::HttpRequest req;
    while (c.ReadRequest(req)) c.Respond(200, "OK", list);
  });
  server::PassInputs in = Inputs();
  // Both addresses lead to the scripted server, which gives the same list to any request.
  in.downloadListURL = srv.URL() + "/api/v1/files/downloadlist";
  in.downloadFileBaseURL = srv.URL() + "/api/v1/files/download";
  // A row for the deleted victim, so that the deletion would reach the disk.
  File victim = table_.Item("link/victim.txt");
  victim.GroupID = kGroup;
  // Size and hash agree with the file behind the link, 15 bytes of "outside content". By its row
  // the file thus looks synced, and the path through the link is the one reason left not to delete
  // it.
  victim.Size = 15;
  victim.Hash = filehash::HashOfBytes("outside content", "victim.txt");
  ASSERT_FALSE(table_.Insert(victim));
  // Taken before the pass and compared afterwards as a whole, so that a new, changed or missing
  // entry outside shows without being named.
  const auto before = Tree(outside.path());
  Printed out;
  server::PassResult r = server::Start(in);
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << out.Text();
  EXPECT_EQ(Tree(outside.path()), before) << "nothing outside created, written or removed";
  EXPECT_FALSE(Exists(fileinfo::DirName(root_.path()) + "/x"));
  EXPECT_FALSE(Exists("/etc/x"));
  EXPECT_FALSE(Exists(outside.Join("new.txt")));
  EXPECT_TRUE(Exists(root_.Join("a/ok"))) << "the pass went on after the refusals";
  EXPECT_FALSE(Exists(root_.Join("a/b")));
  const std::string log = out.Text();
  size_t refused = 0;
  for (size_t at = log.find("refused service path:"); at != std::string::npos;
       at = log.find("refused service path:", at + 1)) {
    ++refused;
    // The NUL must not reach the log as a raw byte. The line below checks the printable form it is
    // given instead.
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at).find('\0'), std::string::npos);
  }
  // The five paths bad by form are counted here; the three through the link have their own message
  // and must not be among them.
  EXPECT_EQ(refused, 5u) << log;
  EXPECT_NE(log.find("refused service path: a\\x00b"), std::string::npos) << log;
  // Clean paths through the user's link are the local state, not the
  // record's fault: skipped as records this folder cannot hold.
  for (const char* through : {"link/x", "link/victim.txt", "link/new.txt"})
    EXPECT_NE(log.find(std::string("Skip service item - cannot be placed here: ") +
                       root_.Join(through) + " "),
              std::string::npos)
        << through << "\n" << log;
}

TEST_F(DownloadTest, ALinkPlantedInTheTargetIsLeftNotFollowed) {
  // A symbolic link where the service has a file: the download never writes
  // through it, and the user's link stays (the record is skipped).
  TempDir outside;
  // The link's target keeps this text unless something writes through the link, since the
  // service's content is different.
  outside.Write("t.txt", "outside");
  File rec = PutFile("l.txt", "service");
  ::symlink(outside.Join("t.txt").c_str(), root_.Join("l.txt").c_str());
  Printed out;
  server::PassResult r = server::Start(Inputs());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_NE(out.Text().find("Skip service item - cannot be placed here: " + root_.Join("l.txt")),
            std::string::npos)
      << out.Text();
  EXPECT_TRUE(std::filesystem::is_symlink(root_.Join("l.txt")));
  EXPECT_EQ(ReadFile(outside.Join("t.txt")), "outside");
}

// ---- done when: a whole service state into an empty folder ------------------------

TEST_F(DownloadTest, FiveHundredFilesInThirtyFoldersInOnePass) {
  // The mask of the process takes bits away from new files and folders, so it is fixed here to
  // make the expected modes independent of the caller's. It is put back at the end, as it holds
  // for the whole process.
  const mode_t oldMask = ::umask(022);
  std::map<std::string, std::string> content;
  // Every third number makes a top-level folder and the two after it lie inside that one: 3 gives
  // "d3", 4 gives "d3/s4" and 5 gives "d3/s5", since 4 / 3 * 3 is 3 in integers. That makes 10
  // folders at the top and 20 below them. The loop over the files repeats the rule to find its
  // folder.
  for (int d = 0; d < 30; ++d) {
    const std::string dir =
        d % 3 == 0 ? fmt::format("d{}", d) : fmt::format("d{}/s{}", d / 3 * 3, d);
    Put(fmt::format(R"({{"group":7,"path":"{}","isDir":true,"mode":{}}})", dir,
                    d % 5 == 0 ? 0700 : 0755));
  }
  for (int i = 0; i < 500; ++i) {
    const int d = i % 30;
    const std::string dir =
        d % 3 == 0 ? fmt::format("d{}", d) : fmt::format("d{}/s{}", d / 3 * 3, d);
    const std::string path = fmt::format("{}/file {}.{}", dir, i, i % 4 == 0 ? "txt" : "bin");
    std::string body = fmt::format("content of {} ", i);
    // Varies the length from 0 to 996 extra bytes: i = 100 adds 1300 % 997 = 303 letters. All
    // bodies stay far below the part size, so each file is one whole fetch.
    body.append(size_t(i * 13 % 997), char('a' + i % 26));
    // Every seventh file carries the set-user-id bit, which must not arrive; the others alternate
    // between 0644 for odd and 0600 for even numbers.
    uint32_t mode = i % 7 == 0 ? (fileinfo::kModeSetuid | 0755) : (i % 2 ? 0644 : 0600);
    // The times spread over the years 2010 to 2019, and the nanoseconds are i * 1000 + 7: file 3
    // gets 2013 and .000003007. Two files with exchanged times, or a time cut to microseconds,
    // would be seen.
    Put(fmt::format(
        R"({{"group":7,"path":"{}","content":"{}","mode":{},"modTime":"20{}-03-04T05:06:07.{:09}Z"}})",
        path, body, mode, 10 + i % 10, i * 1000 + 7));
    content[path] = body;
  }
  server::PassInputs in = Inputs();
  Printed out;
  server::PassResult r = server::Start(in);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.rescanRequired);

  // The folder equals the service state.
  std::map<std::string, std::string> want;
  for (const auto& e : svc_.State()) {
    auto f = fileinfo::FromJSONValue(e);
    ASSERT_TRUE(f.ok());
    if (f->Deleted) continue;
    // Takes the permissions the way a placed file gets them: the mask 01777 drops the set-user-id
    // and set-group-id bits from the expectation.
    const unsigned perm = fileinfo::PermBits(f->Mode) & 01777;
    if (f->IsDir) {
      want[f->Path] = fmt::format("d {:o}", perm);
    } else {
      want[f->Path] = fmt::format("f {:o} {} {}.{:09} {}", perm, f->Size, f->ModTime.Unix(),
                                  f->ModTime.Nanosecond(), f->Hash);
    }
  }
  // 30 folders and 500 files. Checked before the comparison, so that an incomplete answer of the
  // service is not mistaken for a fault of the pass.
  ASSERT_EQ(want.size(), 530u);
  const auto tree = Tree(root_.path());
  EXPECT_EQ(tree, want);
  EXPECT_EQ(Downloads(200), 500);
  EXPECT_TRUE(List(tmp_.path()).empty());

  // A second pass changes nothing on disk and fetches nothing.
  server::PassResult again = server::Start(Inputs());
  ASSERT_FALSE(again.err) << again.err.Text();
  // The trees include modification times, so even a file written again with the same content would
  // most likely show.
  EXPECT_EQ(Tree(root_.path()), tree);
  EXPECT_EQ(Downloads(200), 500);
  ::umask(oldMask);
}

}  // namespace
}  // namespace e2e
