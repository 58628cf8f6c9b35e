// The agent's self-update against executables that devservice publishes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "mervox/binary/binary.hpp"
#include "mervox/download/service_requests.hpp"
#include "mervox/filehash/filehash.hpp"
#include "mervox/network/scripted_server_testing.hpp"
#include "tests/e2e/devservice_process.hpp"
#include "tests/support/captured_stdout.hpp"
#include "tests/support/child.hpp"

namespace e2e {
namespace {

using namespace mervox;

// Both files are read in binary mode and compared whole, so a difference of one byte shows. A file
// that can't be opened reads as an empty string.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of its statement, so the content is on file
// before chmod runs. The mode is set separately because a stream creates files without execute
// permission.
void WriteFile(const std::string& p, const std::string& content, mode_t mode = 0755) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Dot files and subdirectories are included, which is how a leftover temporary file is noticed.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own devservice, login token and temporary folder with a stand-alone "mervox"
// file in it, so journals and published hashes don't carry over. Update is aimed at that file
// through Options(), not at the test program itself.
class UpdateTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests can rely on token_, dir_ and
  // exe_ being set.
  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    auto t = download::AuthToken(base::Context::Background(),
                                 svc_.URL() + "/api/v1/users/verifylong", "pw");
    ASSERT_TRUE(t.ok()) << t.error().Text();
    token_ = *t;
    auto d = testsupport::TempDir::Make("update-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    exe_ = dir_->path() + "/mervox";
    WriteFile(exe_, "the running agent\n");
  }
  // Publishes bytes under a platform key and returns the hash the service computed, or an empty
  // string on failure. The key goes into the JSON unescaped, so it must hold no quotes or
  // backslashes; the content is base64 and needs no escaping.
  std::string Publish(const std::string& key, const std::string& bytes) {
    auto r = svc_.ControlReply("publish", R"({"platform":")" + key + R"(","content":")" +
                                              base::Base64Encode(bytes) + R"("})");
    EXPECT_TRUE(r.has_value()) << key;
    return r ? r->value("Hash", "") : "";
  }
  // Asks the service anew on each call, so a hash published just before is in the result. The 7 is
  // the group that svc_ is started with.
  fileinfo::StatsV2 Stats() {
    auto s = download::StatsV2(base::Context::Background(), token_,
                               svc_.URL() + "/api/v1/files/statsmetadata", 7);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : fileinfo::StatsV2{};
  }
  // Changes only the local copy of the stats. A test can thereby announce a hash that differs from
  // what the service really serves, or one for which nothing is published.
  fileinfo::StatsV2 StatsWith(const std::string& key, const std::string& hash) {
    fileinfo::StatsV2 s = Stats();
    // Indexing by key throws on JSON that is neither an object nor null, so absent or odd metadata
    // is replaced by an empty object first.
    if (!s.Metadata || !s.Metadata->is_object()) s.Metadata = nlohmann::json::object();
    (*s.Metadata)[key] = hash;
    return s;
  }
  // Counts the journal's asset requests since this test's service started. Zero means that Update
  // decided without downloading.
  int Assets() {
    int n = 0;
    for (const auto& e : svc_.Journal()) {
      const std::string route = e.value("Route", "");
      if (route.find("/assets/") == 0) ++n;
    }
    return n;
  }
  std::string Release() const { return svc_.URL() + "/assets/releases/linux"; }
  // No attempts record is set here, and without one a failed download comes back from Update as an
  // error. A test that wants failures remembered sets o.attempts itself.
  binary::UpdateOptions Options() {
    binary::UpdateOptions o;
    o.executablePath = exe_;
    // Recording the status instead of exiting keeps the test process alive after a successful
    // update, so the replaced file can be examined.
    o.exit = [this](int status) { exited_.push_back(status); };
    // Every Options() of one test points to the same notices_, so several Update calls count as
    // one run for messages that are printed once.
    o.notices = &notices_;
    return o;
  }

  DevService svc_{{"--user", "bob@example.com:pw", "--group", "7:Docs:bob@example.com"}};
  std::string token_;
  std::optional<testsupport::TempDir> dir_;
  std::string exe_;
  std::vector<int> exited_;
  binary::RunNotices notices_;
};

TEST(UpdatePlatform, KeysOfThisMachine) {
  const std::string p = binary::Platform();
  EXPECT_TRUE(p == "linux-amd64" || p == "linux-arm64") << p;
  EXPECT_EQ(binary::MetadataKey(false), p);
  EXPECT_EQ(binary::MetadataKey(true), "beta-" + p);
  auto exe = binary::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->front(), '/');
  // equivalent() compares the files themselves, not the spelling of their paths.
  EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
}

TEST_F(UpdateTest, TheSameHashMakesNoRequest) {
  const std::string hash = Publish(binary::Platform(), ReadFile(exe_));
  // The service and the local hash function must agree first; otherwise the missing download below
  // would prove nothing.
  ASSERT_EQ(hash, filehash::FileHash(exe_, "mervox")->fileHash);
  testsupport::CapturedStdout out;
  base::Error err =
      binary::Update(base::Context::Background(), false, Release(), Stats(), Options());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Assets(), 0);
  EXPECT_TRUE(exited_.empty());
  EXPECT_EQ(out.Text(), "") << "nothing is printed";
}

TEST_F(UpdateTest, ANewerExecutableReplacesTheRunningOneAndEndsTheProcess) {
  const std::string next = "the next agent\n";
  // With the beta flag on, Update looks up the "beta-" key, so the executable is published under
  // that key and the base address is the betas folder.
  Publish("beta-" + binary::Platform(), next);
  testsupport::CapturedStdout out;
  base::Error err = binary::Update(base::Context::Background(), true,
                                   svc_.URL() + "/assets/betas/linux", Stats(), Options());
  EXPECT_FALSE(err) << err.Text();
  // Exit was asked for exactly once, with status 1.
  EXPECT_EQ(exited_, std::vector<int>{1});
  EXPECT_EQ(ReadFile(exe_), next);
  struct stat st {};
  ::stat(exe_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(List(dir_->path()), std::vector<std::string>{"mervox"});
  const std::string text = out.Text();
  EXPECT_LT(text.find("Running beta\n"), text.find("binary update: "));
}

TEST_F(UpdateTest, AMismatchingDownloadLeavesTheExecutableUntouched) {
  // The stats promise the hash of "another file\n" while the service serves other bytes, so the
  // download itself succeeds and only the comparison fails.
  Publish(binary::Platform(), "what the service serves\n");
  const auto stats =
      StatsWith(binary::Platform(), filehash::HashOfBytes("another file\n", "mervox"));
  base::Error err = binary::Update(base::Context::Background(), false, Release(), stats, Options());
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix, as the end of the temporary name isn't known here.
  // The path also shows that the download is written beside the executable.
  EXPECT_EQ(
      err.Text().rfind(
          "downloaded binary and expected hash mismatch: " + dir_->path() + "/.mervox-update-", 0),
      0u)
      << err.Text();
  EXPECT_EQ(ReadFile(exe_), "the running agent\n");
  EXPECT_EQ(List(dir_->path()), std::vector<std::string>{"mervox"}) << "the new file is gone";
  EXPECT_TRUE(exited_.empty());
}

TEST_F(UpdateTest, NothingPublishedForThePlatformIsA404) {
  // The announced hash differs from the executable's, so Update does try the download, and the
  // service has no file to give.
  const auto stats = StatsWith(binary::Platform(), filehash::HashOfBytes("x\n", "mervox"));
  base::Error err = binary::Update(base::Context::Background(), false, Release(), stats, Options());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bad status: 404 Not Found");
  EXPECT_EQ(List(dir_->path()), std::vector<std::string>{"mervox"});
}

TEST_F(UpdateTest, AMissingKeyMeansNoUpdateOncePerRun) {
  // Publishing for another platform leaves this machine's key out of the metadata. All three calls
  // below then succeed without a download, but only the first prints the notice.
  Publish("linux-other", "for another machine\n");
  testsupport::CapturedStdout out;
  for (int i = 0; i < 3; ++i) {
    base::Error err =
        binary::Update(base::Context::Background(), false, Release(), Stats(), Options());
    EXPECT_FALSE(err) << err.Text();
  }
  EXPECT_EQ(out.Text(), "no update published: " + binary::Platform() + "\n");
  EXPECT_EQ(Assets(), 0);
}

TEST_F(UpdateTest, PlainHttpIsOnlyForLoopback) {
  // The hash differs from the executable's, so matching hashes can't be the reason that nothing is
  // fetched.
  const auto stats = StatsWith(binary::Platform(), filehash::HashOfBytes("x\n", "mervox"));
  base::Error err = binary::Update(base::Context::Background(), false,
                                   "http://files.example/assets/releases/linux", stats, Options());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Kind(), base::ErrorKind::Invalid);
  EXPECT_EQ(ReadFile(exe_), "the running agent\n");
}

TEST_F(UpdateTest, AStalledDownloadIsCut) {
  Publish(binary::Platform(), std::string(100000, 'z'));
  // The service stops after 10 of the 100000 bytes, leaving the download open but silent.
  ASSERT_TRUE(svc_.Control("stall", R"({"route":"binBaseURL","afterBytes":10})"));
  // Only the context given to Update carries this clock; the Stats() call runs on the background
  // context and is not affected by it.
  base::ManualClock clock;
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  // Update blocks until the stall is noticed, so it runs on another thread while this one moves
  // the clock.
  auto done = std::async(std::launch::async,
                         [&] { return binary::Update(ctx, false, Release(), Stats(), Options()); });
  while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    // Time moves only once the journal shows the asset request, so none of it passes before the
    // download has begun. At 500 ms a step, 60 seconds take 120 steps, a fraction of a second in
    // real time.
    if (Assets() > 0) clock.Advance(base::milliseconds(500));
  }
  base::Error err = done.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "network transfer cancelled - stalled for 60 seconds: " + Release() +
                            "/mervox-" + binary::Platform());
  EXPECT_EQ(ReadFile(exe_), "the running agent\n");
  EXPECT_EQ(List(dir_->path()), std::vector<std::string>{"mervox"});
}

// A published executable that never installs (its content is not the
// published hash, a redirect, a download that trickles on past the time
// limit) is tried once per hash in a run: the failure is said once, Update
// gives no error (the cycle goes on syncing), and the same hash is not
// fetched again; the executable stays as it was, no temporary file is left.
TEST_F(UpdateTest, AFailedUpdateIsTriedOncePerHashAndSaidOnce) {
  Publish(binary::Platform(), "what the service serves\n");
  // Atomic because the server's handler counts requests while the test thread is blocked in
  // Update.
  std::atomic<int> scripted{0};
  network::testing::ScriptedServer other([&](network::testing::Conn& c) {
    network::testing::HttpRequest req;
    if (!c.ReadRequest(req)) return;
    ++scripted;
    if (req.target.find("/redirect/") == 0) {
      c.Respond(302, "Found", "moved", {{"Location", "http://127.0.0.1:1/elsewhere"}});
      return;
    }
    // One byte at a time, never done within the limit.
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    // A byte every 20 ms is steady progress, so no stall is seen, yet the full body would take
    // about 2000 seconds against a limit of 2. The loop ends early when a write fails because the
    // client has gone.
    for (int i = 0; i < 100000 && c.Write("z"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  const std::string wanted = filehash::HashOfBytes("another file\n", "mervox");
  // Each case brings the counter of the server it uses: the service's journal for the first, the
  // scripted server's count for the other two.
  struct Case {
    const char* what;
    std::string base;
    std::function<int()> requests;
    const char* said;
  } cases[] = {
      {"a content unlike the hash", Release(), [&] { return Assets(); },
       "downloaded binary and expected hash mismatch: "},
      {"a redirect", other.URL() + "/redirect", [&] { return scripted.load(); },
       "bad status: 302 Found"},
      {"a trickle", other.URL() + "/trickle", [&] { return scripted.load(); },
       "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case is needed because all three announce the same hash; a shared
    // one would make the later cases skip their download.
    binary::UpdateAttempts attempts;
    binary::UpdateOptions o = Options();
    o.attempts = &attempts;
    o.timeout = base::seconds(2);
    // The counters run on from case to case, so only the difference from this value is checked.
    const int before = c.requests();
    testsupport::CapturedStdout out;
    // The first call downloads, fails and prints the line; the second and third find the hash
    // already tried.
    for (int i = 0; i < 3; ++i) {
      base::Error err = binary::Update(base::Context::Background(), false, c.base,
                                       StatsWith(binary::Platform(), wanted), o);
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
    }
    EXPECT_EQ(c.requests() - before, 1) << c.what << ": fetched once";
    const std::string text = out.Text();
    const std::string line = "self-update failed - not tried again before the next start: ";
    // The first and last occurrence are the same when the line appears once, but also when it is
    // absent, which the next check rules out.
    EXPECT_EQ(text.find(line), text.rfind(line)) << c.what << ": said once\n" << text;
    EXPECT_NE(text.find(line), std::string::npos) << c.what << "\n" << text;
    EXPECT_NE(text.find(c.said), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(ReadFile(exe_), "the running agent\n") << c.what;
    EXPECT_EQ(List(dir_->path()), std::vector<std::string>{"mervox"}) << c.what;
    // Another published hash is a new attempt.
    base::Error err =
        binary::Update(base::Context::Background(), false, c.base,
                       StatsWith(binary::Platform(), filehash::HashOfBytes("3\n", "mervox")), o);
    EXPECT_FALSE(err) << c.what << ": " << err.Text();
    // One fetch for the first hash and one for the new one make 2, although the attempts record is
    // the same.
    EXPECT_EQ(c.requests() - before, 2) << c.what;
  }
  EXPECT_TRUE(exited_.empty());
}

// What an interrupted update left beside the executable goes at the next
// start; nothing else there is touched.
TEST_F(UpdateTest, AnInterruptedUpdatesFileIsRemovedAtTheNextStart) {
  // The name has the prefix followed by ten lower-case letters or digits, the form that is cleaned
  // up.
  const std::string left = dir_->path() + "/.mervox-update-abcde12345";
  WriteFile(left, std::string(1 << 20, 'x'));
  // Each of these misses that form: a suffix of five characters, one in capitals, and an unrelated
  // name. The directory made below has a fitting name but is not a regular file, so it stays too.
  for (const char* keep : {".mervox-update-short", ".mervox-update-ABCDE12345", "notes.txt"})
    WriteFile(dir_->path() + "/" + keep, "keep");
  ::mkdir((dir_->path() + "/.mervox-update-0123456789").c_str(), 0700);
  testsupport::CapturedStdout out;
  EXPECT_EQ(binary::RemoveLeftoverUpdates(exe_), 1);
  // The order is by byte value: digits, then capitals, then small letters.
  EXPECT_EQ(List(dir_->path()),
            (std::vector<std::string>{".mervox-update-0123456789", ".mervox-update-ABCDE12345",
                                      ".mervox-update-short", "mervox", "notes.txt"}));
  EXPECT_EQ(out.Text(), "removed an interrupted update: " + left + "\n");
}

// ---- a real process that replaces itself ---------------------------------------------

std::unique_ptr<testsupport::Child> RunProbe(const std::string& exe, const std::string& url,
                                             bool asNobody) {
  testsupport::ChildOptions o;
  // setpriv drops to user and group 65534 and clears the extra groups before it runs the probe, so
  // root's rights don't get past the file permissions.
  if (asNobody) o.args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  o.args.insert(o.args.end(), {exe, url, "pw", "7"});
  auto c = testsupport::Child::Start(o);
  EXPECT_TRUE(c.ok());
  // A failed start gives null, so callers must check the pointer before they wait on it.
  return c.ok() ? std::move(*c) : nullptr;
}

TEST_F(UpdateTest, ACopyOfTheAgentReplacesItselfAndExitsWithOne) {
  // The probe replaces its own file, so it runs from a copy and the built binary stays intact for
  // other tests.
  const std::string copy = dir_->path() + "/agent";
  std::filesystem::copy_file(UPDATE_PROBE_BINARY, copy);
  ::chmod(copy.c_str(), 0755);
  const std::string next = "#!/bin/sh\necho the next agent\n";
  Publish(binary::Platform(), next);
  auto child = RunProbe(copy, svc_.URL(), false);
  ASSERT_TRUE(child);
  auto st = child->Wait(base::seconds(60));
  ASSERT_TRUE(st.has_value());
  // Here the status comes from a process that really ended, not from the recorder in Options().
  EXPECT_TRUE(st->Exited(1)) << testsupport::Describe(*st) << "\n" << child->Stdout();
  EXPECT_EQ(ReadFile(copy), next);
  EXPECT_NE(child->Stdout().find("binary update: " + svc_.URL()), std::string::npos);
  EXPECT_EQ(List(dir_->path()), (std::vector<std::string>{"agent", "mervox"}));
}

TEST_F(UpdateTest, AnExecutableThatCannotBeReplacedIsNoError) {
  const std::string copy = dir_->path() + "/agent";
  std::filesystem::copy_file(UPDATE_PROBE_BINARY, copy);
  const std::string before = ReadFile(copy);
  // A differing hash is published, so an update is due and only the permissions stand in its way.
  Publish(binary::Platform(), "newer\n");
  // The folder and the file belong to someone else (a package's install):
  // as root, the probe runs as nobody; otherwise both are made read-only.
  const bool root = ::geteuid() == 0;
  ::chmod(copy.c_str(), 0555);
  ::chmod(dir_->path().c_str(), root ? 0755 : 0555);
  // Root may write whatever the mode bits say, so under root the probe has to run as another user
  // for the replacement to be impossible.
  auto child = RunProbe(copy, svc_.URL(), root);
  ASSERT_TRUE(child);
  auto st = child->Wait(base::seconds(60));
  ::chmod(dir_->path().c_str(), 0755);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Exited(0)) << testsupport::Describe(*st) << "\n" << child->Stdout();
  const std::string out = child->Stdout();
  // The probe reports two results but the notice appears once, so it is said once per run and
  // neither attempt is an error.
  EXPECT_EQ(out,
            "self-update not possible: " + copy + "\nupdate result: none\nupdate result: none\n");
  EXPECT_EQ(ReadFile(copy), before);
  // No asset request at all shows that the obstacle is found before anything is downloaded.
  EXPECT_EQ(Assets(), 0);
}

}  // namespace
}  // namespace e2e
