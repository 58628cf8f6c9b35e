// The updater against a real devservice that publishes signed builds: the
// checks, the offer, the install into a temporary installed layout, every
// refusal of a download that fails a check, the web page for a layout this
// user cannot change, and the inert updater without a key.
#include "tarnwick/updater.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "tarnwick/test_util.hpp"
#include "tarnwick/update_dialog.hpp"
#include "tarnwick/update_testing.hpp"
#include "tests/e2e/devservice_process.hpp"
#include "tests/support/captured_stdout.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TarWriter;
using testing::Until;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is on file before
  // the permissions change.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms(0755));
}

// Lists folders as well as files, hidden ones included, relative to dir. Sorted, because the order
// of a directory iteration is unspecified and the tests compare whole lists.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The agent's text is made from the app's, so a test can tell which build each installed file came
// from: "new app" brings "agent of new app".
std::string AppBuild(const std::string& app) {
  return TarWriter()
      .Dir("bin/")
      .File("bin/tarnwick", app, 0755)
      .File("lib/tidewell/mervox-linux-amd64", "agent of " + app, 0755)
      .Gz();
}

// A picture of the updater's window for a reviewer, under the build folder.
void Shot(QWidget* w, const std::string& name) {
  fs::create_directories(UPDATE_SCREENSHOTS);
  w->adjustSize();
  EXPECT_TRUE(
      w->grab().save(QString::fromStdString(std::string(UPDATE_SCREENSHOTS) + "/" + name + ".png")))
      << name;
}

class UpdaterTest : public ::testing::Test {
 public:  // the table cases below reach the fixture through a reference
  // Gives each test its own service, installed layout and settings. The layout sits one folder
  // below the temporary one, so that an archive entry named "../escaped" would land in dir_, where
  // a test can look for it.
  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    root_ = dir_.path().toStdString() + "/installed";
    Write(root_ + "/bin/tarnwick", "old app");
    Write(root_ + "/lib/tidewell/mervox-linux-amd64", "old agent");
    // Keeps the settings under the temporary folder, away from those of the user who runs the
    // tests. The path has to be set before a QSettings object is made, as existing objects do not
    // follow it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
    QSettings().clear();
  }

  UpdaterConfig Config() {
    UpdaterConfig c;
    c.feedURL = svc_.URL() + "/assets/releases/linux/tarnwick.json";
    c.publicKey = testing::TestPublicKey();
    // The tests count from this number: 40 and 41 are not newer, 42 is. Opened pages are only
    // recorded in opened_, so no browser starts.
    c.build = 41;
    c.installRoot = root_;
    c.openPage = [this](const std::string& url) { opened_.push_back(url); };
    return c;
  }

  // Publishes a build, signed by the test key as that build for this
  // platform unless a signature is given.
  // What the service's feed shows of a build of this fixture.
  testing::ShownFields Shown(int64_t build) const {
    // The signature covers these three fields, so they have to equal what the service puts in its
    // feed, the page address included. Build 42 gives version "2.42", a page ending in
    // "tarnwick-42.html" and the notes "What is new in 42".
    return {"2." + std::to_string(build),
            svc_.URL() + "/assets/releases/linux/tarnwick-" + std::to_string(build) + ".html",
            "What is new in " + std::to_string(build)};
  }
  std::string Signed(int64_t build, const std::string& archive) const {
    return testing::SignBuild(build, archive, {}, Shown(build));
  }
  void Publish(int64_t build, const std::string& archive,
               std::optional<std::string> signature = std::nullopt) {
    // The archive and signature are raw bytes, which JSON text cannot carry, hence the base64. A
    // signature passed by the caller replaces the right one, while the other fields stay those of
    // Shown, so a test can publish a feed whose signature alone is wrong.
    base::Json j = {{"version", Shown(build).version},
                    {"build", build},
                    {"archive", base::Base64Encode(archive)},
                    {"signature", base::Base64Encode(signature.value_or(Signed(build, archive)))},
                    {"notes", Shown(build).notes}};
    // A failed ASSERT returns from this helper only: the test is marked as failed, but its caller
    // goes on.
    ASSERT_TRUE(svc_.Control("publish-app", j.dump()));
  }

  void ExpectOldFiles(const std::string& what = "") {
    EXPECT_EQ(Read(root_ + "/bin/tarnwick"), "old app") << what;
    EXPECT_EQ(Read(root_ + "/lib/tidewell/mervox-linux-amd64"), "old agent") << what;
    // The exact list matters as much as the contents: a temporary file or a waiting agent folder
    // left by a refused install would be one entry too many.
    EXPECT_EQ(Tree(root_), (std::vector<std::string>{"bin", "bin/tarnwick", "lib", "lib/tidewell",
                                                     "lib/tidewell/mervox-linux-amd64"}))
        << what << ": nothing is left beside the installed files";
  }

  // True for both kinds of offer, the one that installs and the one that opens the release page.
  // The buttons are what tells an offer from the progress and result texts shown in the same
  // window.
  static bool Offering(Updater& u) {
    return u.dialog() && u.dialog()->isVisible() &&
           (u.dialog()->installButton()->isVisible() || u.dialog()->pageButton()->isVisible());
  }

  e2e::DevService svc_{{}};
  QTemporaryDir dir_;
  std::string root_;
  std::vector<std::string> opened_;
};

TEST(UpdaterInert, WithoutAKeyOrFeedItSaysSoOnce) {
  struct Case {
    const char* what;
    UpdaterConfig config;
    const char* line;
  };
  // The three empty fields are the install root and the two callbacks, which an inert updater
  // never gets to use. The feed addresses are not contacted either, since Check returns before it
  // starts a worker.
  const Case cases[] = {
      {"no key",
       {"http://127.0.0.1:9/feed.json", "", 41, {}, {}, {}},
       "updates: no update feed or signing key set; updates are off"},
      {"no feed",
       {"", testing::TestPublicKey(), 41, {}, {}, {}},
       "updates: no update feed or signing key set; updates are off"},
      {"a bad key",
       {"http://127.0.0.1:9/feed.json", "c2hvcnQ=", 41, {}, {}, {}},
       "updates: the update key is not 32 bytes"},
  };
  for (const Case& c : cases) {
    testsupport::CapturedStdout out;
    Updater u(c.config);
    std::vector<bool> flags;
    QObject::connect(&u, &Updater::canCheckForUpdatesChanged, [&](bool v) { flags.push_back(v); });
    // Started twice on purpose: the can-check signal is sent both times, which gives the two false
    // flags below, but the log line must come once.
    u.startUpdater();
    u.startUpdater();
    u.checkForUpdates();
    u.checkForUpdatesInBackground();
    EXPECT_TRUE(u.inert()) << c.what;
    EXPECT_FALSE(u.canCheckForUpdates()) << c.what;
    EXPECT_EQ(u.checksStarted(), 0) << c.what;
    EXPECT_EQ(u.dialog(), nullptr) << c.what;
    EXPECT_EQ(flags, (std::vector<bool>{false, false})) << c.what;
    std::string text = out.Text();
    // The search for a second "updates:" begins one character after the first match, so that the
    // match does not find itself. For the bad key the expected text is only the start of the line,
    // which goes on with "; updates are off".
    size_t at = text.find(c.line);
    ASSERT_NE(at, std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find("updates:", at + 1), std::string::npos) << c.what << ": once: " << text;
  }
}

TEST_F(UpdaterTest, NotStartedChecksNothing) {
  // A newer build is there to be found, so the missing startUpdater is the only thing that keeps
  // the checks from running.
  Publish(42, AppBuild("new app"));
  Updater u(Config());
  EXPECT_FALSE(u.canCheckForUpdates());
  u.checkForUpdates();
  u.checkForUpdatesInBackground();
  EXPECT_EQ(u.checksStarted(), 0);
  // A check started by mistake would post its result through the event loop, so the loop runs for
  // a while before the dialog is looked for.
  testing::Spin(100);
  EXPECT_EQ(u.dialog(), nullptr);
}

TEST_F(UpdaterTest, InteractiveCheckTellsUpToDateAndErrors) {
  Updater u(Config());
  u.startUpdater();
  // Nothing published: the feed answers 404.
  u.checkForUpdates();
  ASSERT_TRUE(Until([&] { return !u.sessionInProgress(); }));
  EXPECT_EQ(u.lastOutcome(), Updater::Outcome::Failed);
  // The fetch error travels through CheckDone and Fail into lastMessage unchanged, so the HTTP
  // status can be looked for here.
  EXPECT_NE(u.lastMessage().find("bad status: 404 Not Found"), std::string::npos)
      << u.lastMessage();
  ASSERT_NE(u.dialog(), nullptr);
  EXPECT_EQ(u.dialog()->headline(), "Update Error");
  EXPECT_TRUE(u.dialog()->okButton()->isVisible());
  Shot(u.dialog(), "update-error");
  u.dialog()->okButton()->click();
  EXPECT_FALSE(u.dialog()->isVisible());

  // Covers both sides of "not newer" with build 41 running: an older number and the same one.
  for (int64_t build : {40, 41}) {
    Publish(build, AppBuild("same or older"));
    u.checkForUpdates();
    ASSERT_TRUE(Until([&] { return !u.sessionInProgress(); }));
    EXPECT_EQ(u.lastOutcome(), Updater::Outcome::UpToDate) << build << ": " << u.lastMessage();
    EXPECT_EQ(u.dialog()->headline(), "You're up to date!");
    EXPECT_EQ(u.dialog()->text(), "tarnwick build 41 is the newest build available.");
    Shot(u.dialog(), "update-up-to-date");
  }
  // One check that failed on the empty feed and one for each of the two builds; a check that ends
  // in an error counts too.
  EXPECT_EQ(u.checksStarted(), 3);
  ExpectOldFiles();
}

TEST_F(UpdaterTest, InteractiveCheckOffersTheBuildAndInstallsIt) {
  Publish(42, AppBuild("new app"));
  Updater u(Config());
  u.startUpdater();
  std::vector<bool> flags;
  // Connected after startUpdater, so the true it sends is not recorded. What remains is one false
  // when the check begins and one true when the session ends; the offer and the install in between
  // send nothing, as busy_ does not change.
  QObject::connect(&u, &Updater::canCheckForUpdatesChanged, [&](bool v) { flags.push_back(v); });
  u.checkForUpdates();
  EXPECT_TRUE(u.sessionInProgress());
  EXPECT_FALSE(u.canCheckForUpdates());
  u.checkForUpdates();  // a second one while busy starts nothing
  EXPECT_EQ(u.checksStarted(), 1);
  ASSERT_TRUE(Until([&] { return Offering(u); }));
  EXPECT_EQ(u.lastOutcome(), Updater::Outcome::Offered);
  EXPECT_TRUE(u.sessionInProgress()) << "an open offer is an update under way";
  UpdateDialog& d = *u.dialog();
  EXPECT_EQ(d.headline(), "A new version of tarnwick is available");
  EXPECT_EQ(d.text(), "tarnwick 2.42 (build 42) is available. You have build 41.");
  EXPECT_TRUE(d.installButton()->isVisible());
  EXPECT_FALSE(d.pageButton()->isVisible());
  EXPECT_TRUE(d.laterButton()->isVisible());
  ExpectOldFiles("nothing is installed before the user says so");
  Shot(&d, "update-offer");

  d.installButton()->click();
  ASSERT_TRUE(Until([&] { return !u.sessionInProgress(); }, 20000));
  ASSERT_EQ(u.lastOutcome(), Updater::Outcome::Installed) << u.lastMessage();
  EXPECT_EQ(Read(root_ + "/bin/tarnwick"), "new app");
  // The app is replaced at once but the running app's agent is not: the new one goes to a folder
  // named after the build, here ".pending-build-42", and the old one stays in use.
  EXPECT_EQ(Read(root_ + "/lib/tidewell/mervox-linux-amd64"), "old agent");
  EXPECT_EQ(Read(root_ + "/lib/tidewell/.pending-build-42/mervox-linux-amd64"), "agent of new app")
      << "the new agent waits for the new app";
  EXPECT_EQ(d.headline(), "Update installed");
  Shot(&d, "update-installed");
  EXPECT_TRUE(u.canCheckForUpdates());
  EXPECT_EQ(flags, (std::vector<bool>{false, true}));
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(
      Tree(root_),
      (std::vector<std::string>{
          "bin", "bin/tarnwick", "lib", "lib/tidewell", "lib/tidewell/.pending-build-42",
          "lib/tidewell/.pending-build-42/mervox-linux-amd64", "lib/tidewell/mervox-linux-amd64"}))
      << "nothing is left beside the installed files";
}

// The feed entry of a build as the fixture publishes it (for signing).
UpdateFeedEntry Feed(const UpdaterTest& t, int64_t build, const std::string& archive) {
  // Fills the fields that go into the signed message. The hash is set here as well, though
  // SignedUpdateMessage takes it as its own argument.
  UpdateFeedEntry e;
  e.build = build;
  e.version = t.Shown(build).version;
  e.page = t.Shown(build).page;
  e.notes = t.Shown(build).notes;
  e.sha256 = Sha256Hex(archive);
  return e;
}

// A download that fails a check is never installed. The feed is read first;
// some cases then change what the service sends, as a server that was
// tampered with would.
TEST_F(UpdaterTest, DownloadsThatFailACheckAreRefused) {
  const std::string good = AppBuild("new app");
  std::string flipped = good;
  // The XOR mask is not zero, so the byte is certain to change while the length stays the same.
  // That gets the download past the length check and makes the hash the check that fails.
  flipped[flipped.size() / 2] ^= 0x55;
  // The 4 is the length of "tail", added to the archive in the first case: an archive of 500 bytes
  // would give "the download is 504 bytes, the feed announced 500". The string must outlive the
  // table, which keeps only a pointer to its text.
  const std::string longer = "the download is " + std::to_string(good.size() + 4) +
                             " bytes, the feed announced " + std::to_string(good.size());
  // One way for a build to be refused. With beforeOffer false the feed itself is good, and either
  // the download changes after the offer or the archive's contents are at fault; error is a part
  // of the expected message, not all of it.
  struct Case {
    const char* what;
    std::function<void(UpdaterTest&)> before;  // before the check
    std::function<void(UpdaterTest&)> after;   // after the offer
    const char* error;
    // Refused on the feed, before anything is offered or downloaded.
    bool beforeOffer = false;
  };
  const std::vector<Case> cases = {
      // Refused at its stated length, before its body is read.
      {"longer than announced", [&](UpdaterTest& t) { t.Publish(42, good); },
       [&](UpdaterTest& t) { t.Publish(42, good + "tail"); }, longer.c_str()},
      {"shorter than announced", [&](UpdaterTest& t) { t.Publish(42, good); },
       [&](UpdaterTest& t) { t.Publish(42, AppBuild("new")); }, "bytes, the feed announced"},
      {"cut off by the server", [&](UpdaterTest& t) { t.Publish(42, good); },
       [&](UpdaterTest& t) {
         // The published bytes and their signature stay right here, so the broken transfer is the
         // only thing that can fail this case.
         ASSERT_TRUE(
             t.svc_.Control("close", R"({"route":"/assets/releases/linux","afterBytes":20})"));
       },
       "the download"},
      {"other bytes of the same length", [&](UpdaterTest& t) { t.Publish(42, good); },
       [&](UpdaterTest& t) { t.Publish(42, flipped); }, "SHA-256 differs"},
      {"a signature over other bytes",
       [&](UpdaterTest& t) { t.Publish(42, good, t.Signed(42, flipped)); },
       {},
       "signature is not one of the app's signing key", true},
      {"a signature by another key",
       [&](UpdaterTest& t) {
         // The message is exactly the one the app expects, for this platform, build and archive,
         // so only the key is wrong.
         t.Publish(
             42, good,
             testing::SignWithOtherKey(SignedUpdateMessage(UpdatePlatform(), Feed(t, 42, good),
                                                           Sha256Hex(good))));
       },
       {},
       "signature is not one of the app's signing key", true},
      {"a signature over the archive alone",
       [&](UpdaterTest& t) { t.Publish(42, good, testing::SignWithTestKey(good)); },
       {},
       "signature is not one of the app's signing key", true},
      {"a signature over another build number",
       [&](UpdaterTest& t) { t.Publish(42, good, testing::SignBuild(43, good, {}, t.Shown(42))); },
       {},
       "signature is not one of the app's signing key over build 42", true},
      {"a signature over another platform",
       [&](UpdaterTest& t) {
         // Takes whichever of the two platform names this machine does not have, so the case means
         // the same on both processors.
         t.Publish(
             42, good,
             testing::SignBuild(42, good,
                                UpdatePlatform() == "linux-arm64" ? "linux-amd64" : "linux-arm64",
                                t.Shown(42)));
       },
       {},
       "signature is not one of the app's signing key", true},
      {"a signed archive whose name escapes",
       [&](UpdaterTest& t) {
         // Published with a proper signature, so the feed, length and hash checks all pass and the
         // refusal has to come from the unpacking step.
         t.Publish(42, TarWriter().File("bin/tarnwick", "x", 0755).File("../escaped", "x").Gz());
       },
       {},
       "\"..\""},
      {"a signed archive whose link escapes",
       [&](UpdaterTest& t) {
         // The target is relative to the link's folder, lib: the first ".." reaches the install
         // root, the second its parent and the third the folder above that, well outside the
         // installed files.
         t.Publish(42, TarWriter()
                           .File("bin/tarnwick", "x", 0755)
                           .Symlink("lib/up", "../../../escaped")
                           .Gz());
       },
       {},
       "leads outside"},
      // Whoever changes the feed can offer an older signed build under a
      // newer number, which the signature then refuses. Last, as it leaves
      // build 50 the newest.
      {"an older signed build offered as a newer one",
       [&](UpdaterTest& t) {
         // The archive and its signature both belong to build 40. Offered as 50, the app builds
         // its message from 50, version "2.50" and that build's page and notes, none of which the
         // signature covers.
         t.Publish(40, good);
         t.Publish(50, good, t.Signed(40, good));
       },
       {},
       "signature is not one of the app's signing key over build 50", true},
  };
  for (const Case& c : cases) {
    c.before(*this);
    // A fresh updater for each case, so that no dialog, outcome or message of the case before can
    // satisfy the checks below.
    Updater u(Config());
    u.startUpdater();
    u.checkForUpdates();
    // These sessions end by themselves on the feed's signature. The others have to reach an offer
    // first, which shows that the feed was accepted.
    if (c.beforeOffer) {
      ASSERT_TRUE(Until([&] { return !u.sessionInProgress(); }, 20000)) << c.what;
      EXPECT_FALSE(Offering(u)) << c.what;
    } else {
      ASSERT_TRUE(Until([&] { return Offering(u); })) << c.what << ": " << u.lastMessage();
      // Runs between the offer and the click. The updater installs from the entry it read earlier,
      // so the changed download is measured against the old length, hash and signature.
      if (c.after) c.after(*this);
      u.dialog()->installButton()->click();
      ASSERT_TRUE(Until([&] { return !u.sessionInProgress(); }, 20000)) << c.what;
    }
    EXPECT_EQ(u.lastOutcome(), Updater::Outcome::Failed) << c.what;
    EXPECT_NE(u.lastMessage().find(c.error), std::string::npos)
        << c.what << ": " << u.lastMessage();
    EXPECT_EQ(u.dialog()->headline(), "Update Error") << c.what;
    EXPECT_EQ(u.dialog()->text().toStdString(), u.lastMessage()) << c.what;
    // Checked after every case, so that a refusal which left something behind is reported under
    // the case that caused it.
    ExpectOldFiles(c.what);
    EXPECT_FALSE(fs::exists(dir_.path().toStdString() + "/escaped")) << c.what;
  }
}

TEST_F(UpdaterTest, BackgroundCheckFollowsTheAutomaticDownloadSetting) {
  Updater u(Config());
  u.startUpdater();
  // Nothing newer: a background check shows nothing.
  Publish(41, AppBuild("same"));
  u.checkForUpdatesInBackground();
  ASSERT_TRUE(Until([&] { return !u.sessionInProgress(); }));
  EXPECT_EQ(u.lastOutcome(), Updater::Outcome::UpToDate);
  // The dialog is made on first use, so a null pointer proves that the background check never
  // asked for one.
  EXPECT_EQ(u.dialog(), nullptr);

  // Newer, automatic downloads off: offered in the dialog; "Later" ends it.
  Publish(42, AppBuild("new app"));
  u.setAutomaticallyDownloadsUpdates(false);
  u.checkForUpdatesInBackground();
  ASSERT_TRUE(Until([&] { return Offering(u); }));
  u.dialog()->laterButton()->click();
  // No waiting is needed: the click reaches End directly on this thread, with no worker involved.
  EXPECT_FALSE(u.sessionInProgress());
  EXPECT_EQ(u.lastOutcome(), Updater::Outcome::Dismissed);
  EXPECT_FALSE(u.dialog()->isVisible());
  ExpectOldFiles();

  // Automatic downloads on: installed without asking, and then told.
  u.setAutomaticallyDownloadsUpdates(true);
  // Captured from here on, so that the line awaited below can only come from the quiet install.
  testsupport::CapturedStdout out;
  u.checkForUpdatesInBackground();
  // The background check goes straight on to the install, so the session ends with no click; the
  // longer limit leaves time for the download.
  ASSERT_TRUE(Until([&] { return !u.sessionInProgress(); }, 20000));
  ASSERT_EQ(u.lastOutcome(), Updater::Outcome::Installed) << u.lastMessage();
  EXPECT_TRUE(u.dialog()->isVisible());
  EXPECT_EQ(u.dialog()->headline(), "Update installed");
  EXPECT_EQ(u.dialog()->text(),
            "tarnwick 2.42 (build 42) is installed. It starts the next time you open tarnwick.");
  EXPECT_FALSE(u.dialog()->installButton()->isVisible());
  EXPECT_EQ(Read(root_ + "/bin/tarnwick"), "new app");
  EXPECT_TRUE(out.WaitFor("updates: version 2.42 (build 42) is installed"));
  Shot(u.dialog(), "update-installed-quietly");
}

// A feed with a bad signature shows nothing of itself: where the install
// cannot be replaced no offer, no notes and no page button come up, and the
// page is never opened; where it could be replaced the user is told that a
// build was refused, and nothing is downloaded or installed. A build whose
// download fails its checks after a good feed is told the same way.
TEST_F(UpdaterTest, ABadlySignedBuildIsNeverShownAndARefusalIsTold) {
  const std::string good = AppBuild("new app");
  // Each signature is wrong in one way. The first has the right length of 64 bytes, so it is
  // refused for its value and not its size; the other two are real signatures by the test key over
  // a message that differs from the feed in the build or in the page.
  struct Case {
    const char* what;
    std::function<std::string(UpdaterTest&)> signature;
  } cases[] = {
      {"a random signature", [](UpdaterTest&) { return std::string(64, '\x33'); }},
      {"signed for another build", [&](UpdaterTest& t) { return t.Signed(43, good); }},
      {"another release page",
       [&](UpdaterTest& t) {
         // Starts from the right fields and changes the page alone, which shows that the address
         // the user would be sent to is covered by the signature.
         testing::ShownFields f = t.Shown(42);
         f.page = "https://evil.example/tarnwick";
         return testing::SignBuild(42, good, {}, f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Publish(42, good, c.signature(*this));
    // With automatic downloads on, this answer decides whether a quiet install would have
    // followed, and so whether CheckDone tells the refusal in the dialog or only logs it.
    for (bool writable : {false, true}) {
      SCOPED_TRACE(writable ? "writable" : "not writable");
      UpdaterConfig cfg = Config();
      cfg.writable = [writable](const std::string&) { return writable; };
      Updater u(cfg);
      u.startUpdater();
      u.setAutomaticallyDownloadsUpdates(true);
      opened_.clear();
      u.checkForUpdatesInBackground();
      ASSERT_TRUE(Until([&] { return !u.sessionInProgress(); }, 20000));
      EXPECT_EQ(u.lastOutcome(), Updater::Outcome::Failed);
      EXPECT_NE(u.lastMessage().find("the update feed's signature is not"), std::string::npos)
          << u.lastMessage();
      EXPECT_FALSE(Offering(u));
      EXPECT_TRUE(opened_.empty());
      // The refusal is told only where the user counts on quiet installs. In the other case the
      // updater could at most have shown an offer, so no window comes up, though the outcome and
      // message are still kept.
      if (writable) {
        ASSERT_NE(u.dialog(), nullptr);
        EXPECT_TRUE(u.dialog()->isVisible());
        EXPECT_EQ(u.dialog()->headline(), "Update refused");
        EXPECT_NE(u.dialog()->text().indexOf("was not installed"), -1);
        // Nothing the feed says is shown.
        EXPECT_EQ(u.dialog()->text().indexOf("What is new"), -1);
        if (std::string(c.what) == "a random signature") Shot(u.dialog(), "update-refused");
      } else {
        EXPECT_TRUE(u.dialog() == nullptr || !u.dialog()->isVisible());
      }
      ExpectOldFiles();
    }
  }
  // Looked at once, after all the cases: a request for the archive in any of them would be in the
  // service's journal, so its absence shows that the refusals came before the download.
  for (const auto& e : svc_.Journal())
    EXPECT_EQ(e.dump().find("tarnwick-42.tar.gz"), std::string::npos) << e.dump();
}

TEST_F(UpdaterTest, NotWritableInstallOffersTheReleasePage) {
  Publish(42, AppBuild("new app"));
  UpdaterConfig c = Config();
  std::vector<std::string> asked;
  // Answers in place of the file system, so the test also holds for a user who may write anywhere,
  // and records which folder was asked about.
  c.writable = [&](const std::string& root) {
    asked.push_back(root);
    return false;
  };
  Updater u(c);
  u.startUpdater();
  u.setAutomaticallyDownloadsUpdates(true);
  // Both kinds of check must end in the same offer. An interactive one never installs quietly, and
  // the background one would, but for the answer that the files cannot be replaced.
  for (bool interactive : {true, false}) {
    opened_.clear();
    if (interactive)
      u.checkForUpdates();
    else
      u.checkForUpdatesInBackground();  // automatic download cannot help here
    ASSERT_TRUE(Until([&] { return Offering(u); })) << interactive;
    UpdateDialog& d = *u.dialog();
    EXPECT_FALSE(d.installButton()->isVisible());
    ASSERT_TRUE(d.pageButton()->isVisible());
    EXPECT_NE(d.text().indexOf("cannot be replaced by your user"), -1);
    if (interactive) Shot(&d, "update-offer-release-page");
    d.pageButton()->click();
    // Opening the page ends the session within the click, which also lets the same updater start
    // the next round.
    EXPECT_EQ(u.lastOutcome(), Updater::Outcome::PageOpened);
    EXPECT_FALSE(u.sessionInProgress());
    // The list is cleared at the start of each round, so exactly one page must have been opened by
    // this click.
    EXPECT_EQ(opened_,
              (std::vector<std::string>{svc_.URL() + "/assets/releases/linux/tarnwick-42.html"}));
    ExpectOldFiles();
  }
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], root_);
  // The page is there to be opened.
  mervox::network::Request r;
  // Fetches the address the updater passed on, to show that it leads to a page the service really
  // serves.
  r.url = opened_[0];
  auto resp = mervox::network::Do(base::Context::Background(), r);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->StatusCode(), 200);
  // The archive was never asked for.
  for (const auto& e : svc_.Journal())
    EXPECT_EQ(e.dump().find("tarnwick-42.tar.gz"), std::string::npos) << e.dump();
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  // Has to be set before the QApplication is made, which picks its platform then; with it the
  // windows can be drawn and saved without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // A QSettings made without arguments takes its place from these two names, in the tests and in
  // the updater alike, so they are set before the first test runs.
  QApplication::setOrganizationName("tidewell-test");
  QApplication::setApplicationName("tarnwick-updater-test");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
