// The upload client against a scripted loopback server: replies of every
// kind, the parts each request carries, retries and the pool's failures.
#include "mervox/upload/upload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "mervox/fileinfo/testutil.hpp"
#include "mervox/network/scripted_server_testing.hpp"

namespace mervox::upload {
namespace {

using fileinfo::testutil::Printed;
using fileinfo::testutil::TempDir;
using network::testing::Conn;
using network::testing::HttpRequest;
using network::testing::ScriptedServer;

// What one request to the service carried.
struct Seen {
  std::vector<std::string> fields;  // form field names in order
  bool hasFile = false;
};

// Answers every request with the next scripted reply (status 200 and a body,
// or another status); the last one repeats.
class Service {
 public:
  // Left at its defaults, a reply is status 200 with an empty body.
  struct Reply {
    int status = 200;
    std::string body;
  };
  // The script must hold at least one reply: Handle indexes it with min(index, size - 1), and for
  // an empty script size - 1 wraps round to the largest size_t.
  explicit Service(std::vector<Reply> script) : script_(std::move(script)) {}

  std::string URL() const { return server_.URL() + "/api/v1/files/upload"; }
  // Returns a copy taken under the lock, so a test can look at it while connections are still
  // adding requests.
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Holds the answers to the first n requests until Release().
  void HoldFirst(int n) { hold_ = n; }
  // Release works once and for good: released_ is not set back, so a held request that comes later
  // passes its wait at once.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until n requests have come.
  bool WaitRequests(size_t n) {
    // Gives up after ten seconds and returns false, so a client that sends too little fails the
    // test instead of hanging it.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }

 private:
  // Finds the form fields by searching the raw body for name=" and does not parse the parts. File
  // content is searched too, so a test file holding that text would add a field that was never
  // sent.
  static Seen Parse(const HttpRequest& r) {
    Seen s;
    const std::string& b = r.body;
    for (size_t at = b.find("name=\""); at != std::string::npos; at = b.find("name=\"", at + 1)) {
      // The text name=" is six bytes long. For name="json" found at 10, the name starts at 16, the
      // closing quote is at 20, and 20 - 10 - 6 gives the length 4.
      size_t end = b.find('"', at + 6);
      std::string name = b.substr(at + 6, end - at - 6);
      // The search also hits the tail of filename="a.txt". The four bytes before that hit are
      // "file", which tells it from a real field name; without this check the file's own name
      // would be listed as a field.
      if (at >= 4 && b.compare(at - 4, 4, "file") == 0) continue;  // filename="..."
      s.fields.push_back(name);
      if (name == "file") s.hasFile = true;
    }
    return s;
  }
  // Serves one connection until a read or an answer fails. The place in the script is counted over
  // all connections together, so a client that reconnects for a retry gets the next reply and not
  // the first one again.
  void Handle(Conn& c) {
    HttpRequest r;
    while (c.ReadRequest(r)) {
      size_t index;
      {
        // Taking the index and adding the request under one lock keeps two connections from
        // getting the same reply. The request is recorded before it is answered, so WaitRequests
        // can return while the answer is still held.
        std::lock_guard lk(mu_);
        index = seen_.size();
        seen_.push_back(Parse(r));
        cv_.notify_all();
      }
      // hold_ is read without the mutex and is therefore atomic. After HoldFirst(5), requests 0 to
      // 4 wait here and request 5 is answered at once.
      if (static_cast<int>(index) < hold_) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return released_; });
      }
      // With two replies in the script, requests 0, 1 and 2 get replies 0, 1 and 1.
      const Reply& rep = script_[std::min(index, script_.size() - 1)];
      std::string reason = rep.status == 200 ? "OK" : "Error";
      if (!c.Respond(rep.status, reason, rep.body, {{"Content-Type", "application/json"}})) return;
    }
  }

  std::vector<Reply> script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::atomic<int> hold_{0};
  bool released_ = false;
  // Must stay the last member: it is then constructed after the fields Handle uses and destroyed
  // before them.
  ScriptedServer server_{[this](Conn& c) { Handle(c); }};
};

// Typed("upload") gives the body {"Err":null,"Type":"upload"}. The type goes in unescaped, so it
// must contain no quote or backslash.
Service::Reply Typed(const std::string& type) {
  return {200, R"({"Err":null,"Type":")" + type + R"("})"};
}

// Builds the record from what is on disk now. lstat describes a symbolic link itself and not its
// target. If it fails, size, times and mode keep their defaults and nothing is reported, so the
// path has to exist at the time of the call. No hash is set here; HashedRecordOf adds it.
File RecordOf(const std::string& fullPath, const std::string& rel) {
  File f;
  f.GroupID = 7;
  f.Current = true;
  f.Path = rel;
  f.Name = fileinfo::BaseName(rel);
  struct stat st {};
  if (::lstat(fullPath.c_str(), &st) == 0) {
    f.IsDir = S_ISDIR(st.st_mode);
    f.Size = f.IsDir ? 0 : st.st_size;
    f.ModTime = base::Time::FromTimespec(st.st_mtim);
    f.ChangeTime = base::Time::FromTimespec(st.st_ctim);
    f.Mode = fileinfo::ModeWord(st.st_mode);
  }
  return f;
}

// Reports success and does nothing, for the tests whose service never answers "conflict".
const DeleteDBPathFunc kNoRows = [](const base::Context&, const std::string&) {
  return base::Error();
};

// Keys match in any letter case, unknown keys are passed over, and a missing Err counts as null. A
// missing Type decodes to an empty one; rejecting that is left to the caller.
TEST(DecodePostResponse, AcceptsOnlyANullErr) {
  struct Case {
    std::string body;
    std::string type;  // expected Type, when it decodes
    std::string err;   // expected error text otherwise
  } cases[] = {
      {R"({"Err":null,"Type":"uploaded"})", "uploaded", ""},
      {R"({"err":null,"type":"upload","Extra":[1,2]})", "upload", ""},
      {R"({"TYPE":"conflict"})", "conflict", ""},
      {R"({})", "", ""},
      {R"({"Err":"disk full","Type":"uploaded"})", "",
       "json: cannot unmarshal string into Go struct field PostResponse.Err of type error"},
      {R"({"Err":{},"Type":"uploaded"})", "",
       "json: cannot unmarshal object into Go struct field PostResponse.Err of type error"},
      {R"({"Type":5})", "",
       "json: cannot unmarshal number into Go struct field PostResponse.Type of type string"},
      {R"(["uploaded"])", "",
       "json: cannot unmarshal array into Go value of type fileinfo.PostResponse"},
  };
  for (const Case& c : cases) {
    auto r = DecodePostResponse(c.body);
    // An empty err marks a row that must decode, which is how the row {} can expect an empty type
    // and still count as a success.
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().Text();
      EXPECT_EQ(r->Type, c.type) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_EQ(r.error().Kind(), base::ErrorKind::Data);
    }
  }
  // For a body that is no JSON at all only the failure is required, not its wording.
  EXPECT_FALSE(DecodePostResponse("not json").ok());
}

// Follows the two steps of an upload. The first request carries the record alone; a second is sent
// only after the reply "upload", and it holds the content only when the record is a file that is
// not deleted.
TEST(Item, SendsTheContentOnlyWhenAskedForItAndOnlyForALiveFile) {
  TempDir dir;
  dir.Write("a.txt", "hello");
  ASSERT_EQ(::mkdir(dir.Join("d").c_str(), 0755), 0);
  File file = RecordOf(dir.Join("a.txt"), "a.txt");
  File folder = RecordOf(dir.Join("d"), "d");
  // The deleted record still points at a.txt, which stays on disk. The missing content in its
  // second request therefore comes from the Deleted flag and not from a file that could not be
  // opened.
  File deleted = file;
  deleted.Deleted = true;

  struct Case {
    const char* name;
    File f;
    std::string fullPath;
    std::vector<Service::Reply> replies;
    size_t requests;
    bool fileInSecond;
    std::string nameField;
    std::string err;
  } cases[] = {
      {"uploaded at once", file, dir.Join("a.txt"), {Typed("uploaded")}, 1, false, "filename", ""},
      {"file asked for", file, dir.Join("a.txt"), {Typed("upload"), Typed("uploaded")}, 2, true,
       "filename", ""},
      {"folder asked for", folder, dir.Join("d"), {Typed("upload"), Typed("uploaded")}, 2, false,
       "dirname", ""},
      {"deletion asked for", deleted, dir.Join("a.txt"), {Typed("upload"), Typed("uploaded")}, 2,
       false, "filename", ""},
      {"asked twice", file, dir.Join("a.txt"), {Typed("upload"), Typed("upload")}, 2, true,
       "filename", "file upload error"},
      {"unknown first", file, dir.Join("a.txt"), {Typed("maybe")}, 1, false, "filename",
       "unknown upload response type: maybe"},
      {"unknown second", file, dir.Join("a.txt"), {Typed("upload"), Typed("later")}, 2, true,
       "filename", "unknown upload response type: later"},
      {"a text in Err is not retried", file, dir.Join("a.txt"),
       {{200, R"({"Err":"no","Type":"uploaded"})"}}, 1, false, "filename",
       "json: cannot unmarshal string into Go struct field PostResponse.Err of type error"},
      {"a data status is not retried", file, dir.Join("a.txt"), {{422, "bad record\n"}}, 1, false,
       "filename", "bad status: 422 Unprocessable Entity"},
  };
  for (const Case& c : cases) {
    // A new service for each row starts the script at its first reply and the list of requests
    // empty.
    Service svc(c.replies);
    network::NetworkDownCh down(1);
    base::Error err = Item(base::Context::Background(), kNoRows, down, "tok", svc.URL(),
                           c.fullPath, c.f);
    EXPECT_EQ(err.Text(), c.err) << c.name;
    auto seen = svc.Requests();
    // This has to stop the test on a mismatch, because seen[0] and seen[1] are read below.
    ASSERT_EQ(seen.size(), c.requests) << c.name;
    // The order counts as well: the name field comes first, then the record as "json". Folders use
    // "dirname", files and deletions "filename".
    EXPECT_EQ(seen[0].fields, (std::vector<std::string>{c.nameField, "json"})) << c.name;
    EXPECT_FALSE(seen[0].hasFile) << c.name;
    if (c.requests > 1) {
      EXPECT_EQ(seen[1].hasFile, c.fileInSecond) << c.name;
    }
    // None of these outcomes is a connection failure, so nothing may be offered on the
    // network-down channel.
    EXPECT_EQ(down.Len(), 0u) << c.name;
  }
}

// Runs the item on its own thread and steps the clock over each retry wait:
// while the item waits, two calls are pending on the clock (its watchdog and
// the 2-second wait); while a request is under way only the watchdog is.
base::Error DrivenItem(base::ManualClock& clock, const std::string& url, const std::string& path,
                       const File& f, network::NetworkDownCh& down) {
  auto ctx = fileinfo::testutil::ClockContext(clock);
  std::atomic<bool> done{false};
  base::Error err;
  std::thread t([&] {
    // err is a plain variable. It is written before done is set and read only after the join, so
    // the two threads never touch it at once.
    err = Item(ctx, kNoRows, down, "tok", url, path, f);
    done = true;
  });
  // The 20 ms limit brings the loop back to look at done when the item ends without another wait.
  // done is tested again after the wait, so the clock is not moved for an item that has just
  // finished.
  while (!done)
    if (clock.WaitForPending(2, base::milliseconds(20)) && !done) clock.Advance(kRetryWait);
  t.join();
  return err;
}

// Status 400 is retried here, unlike the 422 in the table above. The first 30 failures are silent;
// each later one prints a line and offers the file on the down channel. The counts 30, 31 and 33
// test both sides of that limit.
TEST(Item, ConnectionFailuresAreRetriedAndFromThe31stOnSignalled) {
  TempDir dir;
  dir.Write("a.txt", "hello");
  File f = RecordOf(dir.Join("a.txt"), "a.txt");
  for (int failures : {30, 31, 33}) {
    // For 31 failures the script is 31 replies of 400 and then one "uploaded", so success takes 32
    // requests.
    std::vector<Service::Reply> replies(failures, Service::Reply{400, "no\n"});
    replies.push_back(Typed("uploaded"));
    Service svc(replies);
    base::ManualClock clock;
    network::NetworkDownCh down(1);
    // Has to exist before the item runs, since the lines the item prints are looked up in it
    // afterwards.
    Printed out;
    base::Error err = DrivenItem(clock, svc.URL(), dir.Join("a.txt"), f, down);
    EXPECT_FALSE(err) << failures << ": " << err.Text();
    EXPECT_EQ(svc.Requests().size(), static_cast<size_t>(failures + 1));
    std::string text = out.Text();
    size_t lines = 0;
    for (size_t at = text.find("uploadSingleFileEntry error:"); at != std::string::npos;
         at = text.find("uploadSingleFileEntry error:", at + 1))
      ++lines;
    // 30 failures give 0 lines, 31 give 1 and 33 give 3.
    EXPECT_EQ(lines, static_cast<size_t>(failures - 30)) << failures;
    // The queue holds one value; later offers are dropped, never waited on.
    EXPECT_EQ(down.Len(), failures > 30 ? 1u : 0u) << failures;
    if (failures > 30) {
      auto offered = down.TryRecv();
      // The outer test asks whether a value was waiting, the inner one whether the pointer in it
      // is set.
      ASSERT_TRUE(offered && *offered);
      EXPECT_EQ((*offered)->Path, "a.txt");
      EXPECT_NE(text.find("uploadSingleFileEntry error: " + dir.Join("a.txt") +
                          " bad status: 400 Bad Request"),
                std::string::npos);
    }
  }
}

// The script repeats 502 for ever and nobody advances the clock, so cancelling is the only way
// this item can end.
TEST(Item, ACancelledContextEndsTheRetries) {
  TempDir dir;
  dir.Write("a.txt", "hello");
  Service svc({{502, "down\n"}});
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(fileinfo::testutil::ClockContext(clock));
  network::NetworkDownCh down(1);
  std::thread stop([&, c = cancel] {
    // The order places the cancel between two tries: first a request has arrived, then both calls
    // are pending on the clock. Cancelling earlier could hit the request itself and leave the
    // retry wait untested.
    svc.WaitRequests(1);
    clock.WaitForPending(2);  // the watchdog and the wait before the next try
    c();
  });
  base::Error err = Item(ctx, kNoRows, down, "tok", svc.URL(), dir.Join("a.txt"),
                         RecordOf(dir.Join("a.txt"), "a.txt"));
  stop.join();
  EXPECT_EQ(err.Text(), "context canceled");
}

// The local file is moved aside under a new name, its content intact, and the database rows of the
// old path are dropped.
TEST(Item, AConflictOnTheSecondStepMakesTheCopy) {
  TempDir dir;
  dir.Write("a.txt", "mine");
  Service svc({Typed("upload"), Typed("conflict")});
  network::NetworkDownCh down(1);
  std::vector<std::string> dropped;
  // The callback gets the path relative to the walked folder, as in the record, and not the full
  // path on disk.
  DeleteDBPathFunc drop = [&](const base::Context&, const std::string& p) {
    dropped.push_back(p);
    return base::Error();
  };
  base::Error err = Item(base::Context::Background(), drop, down, "tok", svc.URL(),
                         dir.Join("a.txt"), RecordOf(dir.Join("a.txt"), "a.txt"));
  // Both versions are kept: the conflict fails nothing.
  EXPECT_FALSE(err) << err.Text();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  // One entry means the original was renamed; a plain copy would leave two.
  ASSERT_EQ(names.size(), 1u);
  // The text inside the brackets is not fixed, so only the stem before it and the extension after
  // it are checked.
  EXPECT_TRUE(names[0].starts_with("a (") && names[0].ends_with(").txt")) << names[0];
  std::string copy = dir.Join(names[0]);
  std::ifstream in(copy);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "mine");
  EXPECT_EQ(dropped, (std::vector<std::string>{"a.txt"}));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("a.txt")));
}

TEST(Item, AConflictForAFileThatIsGoneKeepsTheRows) {
  TempDir dir;
  dir.Write("a.txt", "mine");
  // The record has to be made while the file exists, because RecordOf reads the disk; the file is
  // removed straight after.
  File f = RecordOf(dir.Join("a.txt"), "a.txt");
  ASSERT_EQ(::unlink(dir.Join("a.txt").c_str()), 0);
  Service svc({Typed("conflict")});
  network::NetworkDownCh down(1);
  bool dropped = false;
  DeleteDBPathFunc drop = [&](const base::Context&, const std::string&) {
    dropped = true;
    return base::Error();
  };
  base::Error err = Item(base::Context::Background(), drop, down, "tok", svc.URL(),
                         dir.Join("a.txt"), f);
  // The missing file is reported as an error before the rows are touched, so drop must not have
  // been called.
  EXPECT_EQ(err.Text(), "conflict copy - original file not found: " + dir.Join("a.txt"));
  EXPECT_FALSE(dropped);
}

// Sorted, because a directory iterator gives the names in no particular order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The hash is that of the content on disk at this moment, so the tests call this again after each
// write.
File HashedRecordOf(const std::string& fullPath, const std::string& rel) {
  File f = RecordOf(fullPath, rel);
  EXPECT_FALSE(f.AddHash(fullPath));
  return f;
}

// A change of times or mode alone that meets a conflict makes no copy and
// removes nothing: its content is the version the service's newer one was
// made on. The caller is told so, and takes the service's version.
TEST(Item, AConflictOverTimesOrModeOnlyMakesNoCopy) {
  TempDir dir;
  dir.Write("t.txt", "the content both had");
  Service svc({Typed("conflict")});
  network::NetworkDownCh down(1);
  bool dropped = false;
  DeleteDBPathFunc drop = [&](const base::Context&, const std::string&) {
    dropped = true;
    return base::Error();
  };
  // contentUnchanged is what makes the difference: the same reply without it moves the file aside,
  // as in the tests above.
  base::Error err =
      ItemWith(base::Context::Background(), drop, down, "tok", svc.URL(), dir.Join("t.txt"),
               HashedRecordOf(dir.Join("t.txt"), "t.txt"), ItemOptions{.contentUnchanged = true});
  // A conflict met with a copy returns no error. This one returns an error of its own, which still
  // counts as a failure of the single item.
  EXPECT_TRUE(err.Is(ErrConflictTimesOnly())) << err.Text();
  EXPECT_TRUE(IsItemFailure(err));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"t.txt"});
}

// A service that answers every upload with "conflict": the first conflict
// of a version makes its one copy; the copy's own conflicts copy nothing
// and remove nothing; the same content at the same path again is met
// without a second copy; and a conflict that keeps coming back is sent
// kConflictTries times, said once, and then not sent again.
TEST(Item, AConflictThatKeepsComingBackMakesOneCopyAndIsThenNoLongerSent) {
  TempDir dir;
  dir.Write("r.txt", "my edit");
  Service svc({Typed("conflict")});
  network::NetworkDownCh down(1);
  std::vector<std::string> dropped;
  DeleteDBPathFunc drop = [&](const base::Context&, const std::string& p) {
    dropped.push_back(p);
    return base::Error();
  };
  const base::Context ctx = base::Context::Background();
  // The first conflict moves r.txt to its copy and returns no error, which leaves the copy as the
  // only file in the folder.
  ASSERT_FALSE(Item(ctx, drop, down, "tok", svc.URL(), dir.Join("r.txt"),
                    HashedRecordOf(dir.Join("r.txt"), "r.txt")));
  std::vector<std::string> names = Names(dir.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string copy = names[0];
  ASSERT_TRUE(copy.starts_with("r (") && copy.ends_with(").txt")) << copy;
  EXPECT_EQ(dropped, std::vector<std::string>{"r.txt"});

  Printed out;
  // The copy is now uploaded under its own name. Each try sends one request and returns
  // ErrConflictLeft; the number of tries is remembered between calls of Item, since the arguments
  // are the same every time.
  for (int i = 1; i <= kConflictTries; ++i) {
    base::Error err = Item(ctx, drop, down, "tok", svc.URL(), dir.Join(copy),
                           HashedRecordOf(dir.Join(copy), copy));
    EXPECT_TRUE(err.Is(ErrConflictLeft())) << i << ": " << err.Text();
    EXPECT_TRUE(IsItemFailure(err));
  }
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{copy}) << "the copy is not copied again";
  EXPECT_EQ(dropped, std::vector<std::string>{"r.txt"}) << "nor are its rows dropped";
  const size_t sent = svc.Requests().size();
  // One request for r.txt and kConflictTries for the copy.
  EXPECT_EQ(sent, 1u + kConflictTries);
  // The first call past the limit. It gets a different error, and the number of requests must stay
  // as it was.
  base::Error late =
      Item(ctx, drop, down, "tok", svc.URL(), dir.Join(copy), HashedRecordOf(dir.Join(copy), copy));
  EXPECT_TRUE(late.Is(ErrConflictGivenUp())) << late.Text();
  EXPECT_TRUE(IsItemFailure(late));
  EXPECT_EQ(svc.Requests().size(), sent) << "given up: nothing is sent";
  const std::string said =
      "upload conflict keeps coming back - not sent again: \"" + dir.Join(copy) + "\"";
  const std::string text = out.Text();
  size_t saidTimes = 0;
  for (size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 1))
    ++saidTimes;
  // The notice comes once, although both the last try and the refused call ran while the output
  // was being collected.
  EXPECT_EQ(saidTimes, 1u) << text;

  // The edit comes back at its path (restored by hand, say): its content
  // is in the copy already, so the conflict is met as before, without a
  // second copy.
  dir.Write("r.txt", "my edit");
  ASSERT_FALSE(Item(ctx, drop, down, "tok", svc.URL(), dir.Join("r.txt"),
                    HashedRecordOf(dir.Join("r.txt"), "r.txt")));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{copy});
  // The second entry shows that the rows are dropped again even though no new copy was needed.
  EXPECT_EQ(dropped, (std::vector<std::string>{"r.txt", "r.txt"}));
  // Another edit is another version: it gets its own copy.
  dir.Write("r.txt", "my second edit");
  ASSERT_FALSE(Item(ctx, drop, down, "tok", svc.URL(), dir.Join("r.txt"),
                    HashedRecordOf(dir.Join("r.txt"), "r.txt")));
  // The two files are the first copy and the one made for the second edit.
  EXPECT_EQ(Names(dir.path()).size(), 2u);
}

// An empty pool closes without an error, and from then on AddFile refuses work. The path and the
// empty record are never used, as the service sees no request.
TEST(Client, AddFileAfterCloseAndWaitIsRefused) {
  Service svc({Typed("uploaded")});
  network::NetworkDownCh down(1);
  auto pool = Client::New(base::Context::Background(), kNoRows, down, "tok", svc.URL());
  EXPECT_FALSE(pool->CloseAndWait());
  auto f = std::make_shared<const File>();
  base::Error err = pool->AddFile("/nowhere", f);
  EXPECT_EQ(err.Text(), "context canceled");
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(Client, AFailureThatEndsAfterCloseAndWaitBeganIsCollected) {
  TempDir dir;
  dir.Write("a.txt", "hello");
  Service svc({{500, "broken\n"}});
  // Keeps the 500 back, so that the failure cannot reach the pool before CloseAndWait has begun.
  svc.HoldFirst(1);
  network::NetworkDownCh down(1);
  auto pool = Client::New(base::Context::Background(), kNoRows, down, "tok", svc.URL());
  ASSERT_FALSE(pool->AddFile(dir.Join("a.txt"),
                             std::make_shared<const File>(RecordOf(dir.Join("a.txt"), "a.txt"))));
  // Makes sure a worker is inside its request before the pool is closed; otherwise the item might
  // not have been started.
  ASSERT_TRUE(svc.WaitRequests(1));
  std::thread release([&] {
    // CloseAndWait has ended the intake by now or soon; the answer comes after.
    while (!pool->ctx().Err()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reached only once the pool's context has ended, which CloseAndWait does first. The worker
    // then gets its 500 while CloseAndWait is waiting for it.
    svc.Release();
  });
  base::Error err = pool->CloseAndWait();
  release.join();
  EXPECT_EQ(err.Text(), "bad status: 500 Internal Server Error");
}

// Conflicts in the pool fail nothing: each item keeps both versions and the
// pool ends without an error, so the walk goes on with every other item.
TEST(Client, ConflictsAreNoFailures) {
  TempDir dir;
  Service svc({Typed("conflict")});
  network::NetworkDownCh down(1);
  // Several workers can call drop at the same time, so the list needs a lock. It is read without
  // one further down, after CloseAndWait has seen the workers end.
  std::mutex mu;
  std::vector<std::string> dropped;
  DeleteDBPathFunc drop = [&](const base::Context&, const std::string& p) {
    std::lock_guard lk(mu);
    dropped.push_back(p);
    return base::Error();
  };
  auto pool = Client::New(base::Context::Background(), drop, down, "tok", svc.URL());
  for (int i = 0; i < 3; ++i) {
    const std::string name = "c" + std::to_string(i) + ".txt";
    dir.Write(name, "mine " + std::to_string(i));
    ASSERT_FALSE(
        pool->AddFile(dir.Join(name), std::make_shared<const File>(RecordOf(dir.Join(name), name))));
  }
  EXPECT_FALSE(pool->CloseAndWait());
  // The workers finish in any order, so the list is sorted before it is compared.
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"c0.txt", "c1.txt", "c2.txt"}));
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string n = e.path().filename().string();
    // An original such as c0.txt has no " (" in its name and would fail here if it were still
    // present.
    EXPECT_TRUE(n.find(" (") != std::string::npos) << n << ": the original is gone";
    ++copies;
  }
  EXPECT_EQ(copies, 3);
}

TEST(Client, FiveWorkersAtATime) {
  TempDir dir;
  Service svc({Typed("uploaded")});
  // Five held answers keep five workers busy for as long as the test needs them.
  svc.HoldFirst(5);
  network::NetworkDownCh down(1);
  auto pool = Client::New(base::Context::Background(), kNoRows, down, "tok", svc.URL());
  std::vector<std::shared_ptr<const File>> items;
  for (int i = 0; i < 6; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    dir.Write(name, "x");
    items.push_back(std::make_shared<const File>(RecordOf(dir.Join(name), name)));
  }
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(pool->AddFile(dir.Join(items[i]->Path), items[i]));
  ASSERT_TRUE(svc.WaitRequests(5));
  // Every worker is busy: the sixth hand-over waits for one to be free.
  std::atomic<bool> sixth{false};
  // AddFile blocks while no worker is free, so the sixth call needs a thread of its own; on the
  // test's thread it would never reach Release.
  std::thread add([&] {
    EXPECT_FALSE(pool->AddFile(dir.Join(items[5]->Path), items[5]));
    sixth = true;
  });
  // Gives the sixth call time to return if it did not block. The flag must still be false
  // afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(sixth.load());
  EXPECT_EQ(pool->InFlight(), 5);
  svc.Release();
  // The join has to come before CloseAndWait: a sixth item still waiting when the intake ends
  // would be refused with "context canceled".
  add.join();
  EXPECT_FALSE(pool->CloseAndWait());
  EXPECT_EQ(svc.Requests().size(), 6u);
  EXPECT_EQ(pool->InFlight(), 0);
}

}  // namespace
}  // namespace mervox::upload
