#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "tarnwick/content_view.hpp"
#include "tarnwick/launch_at_login.hpp"
#include "tarnwick/login_view.hpp"
#include "tarnwick/menu_bar_view.hpp"
#include "tarnwick/settings_view.hpp"
#include "tarnwick/symbols.hpp"
#include "tarnwick/test_agent.hpp"
#include "tarnwick/test_util.hpp"
#include "tarnwick/view_parts.hpp"
#include "tests/support/captured_stdout.hpp"

namespace tarnwick {
namespace {

using testing::Reply;
using testing::Spin;
using testing::TestAgent;
using testing::Until;

DirItem Dir(std::string path, std::string status, std::string name = "g", int64_t gid = 1) {
  return DirItem{std::nullopt, true, gid, std::move(name), std::move(path), std::move(status)};
}

nlohmann::ordered_json Json(std::string_view text) { return nlohmann::ordered_json::parse(text); }

// A model wired to a test agent on loopback; answers are what the test says.
class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = std::make_unique<TestAgent>();
    agent->SetStampClock(&stamps);
    ItemsProviderOptions o{&clock, agent->port(), "https://files.x.example/", "files.x.example"};
    o.stampClock = &stamps;
    auto made = ItemsProvider::Make(o);
    ASSERT_TRUE(made.ok());
    ip = std::move(*made);
    agent->SetPeer(ip->pm().bearerToken());
    auto err = ip->pm().kes()->setExternalPublicKey(agent->kes().LocalPublicKey());
    ASSERT_FALSE(err) << err.Text();
    agent->SetReply([this](const TypeIDAndData& r) { return Answer(r); });
    env.shortVersion = "2.1";
    env.quit = [this] { ++quits; };
    env.openURL = [this](const std::string& u) { opened.push_back(u); };
    env.selectDir = [this](const std::optional<std::string>& dir) {
      chooserDirs.push_back(dir.value_or("<none>"));
      return chosenDir;
    };
    env.selectPhotoLibrary = [this](const std::optional<std::string>& dir) {
      chooserDirs.push_back(dir.value_or("<none>"));
      return chosenLibrary;
    };
    // A desktop with photo libraries, where the button shows.
    env.photoLibraries = true;
  }

  // The test agent's answers: groups for "getGroups", folders for "ping"
  // when set, else an empty body.
  Reply Answer(const TypeIDAndData& r) {
    std::lock_guard lock(mu);
    if (r.type == "getGroups" && groupsAnswer) return Reply{200, *groupsAnswer, ""};
    return Reply{};
  }

  // Applies a folder-status answer as the agent would send it.
  void Statuses(const std::vector<DirItem>& items) {
    ip->updateItem(items);
    // The merge runs in a later turn, and a loaded machine can take longer
    // than a fixed wait: a marker queued behind it shows it has run. The
    // views rebuild in the turn after it.
    bool merged = false;
    QMetaObject::invokeMethod(ip.get(), [&] { merged = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(Until([&] { return merged; }));
    bool rebuilt = false;
    QMetaObject::invokeMethod(ip.get(), [&] { rebuilt = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(Until([&] { return rebuilt; }));
  }
  void Groups(std::string_view json) {
    {
      std::lock_guard lock(mu);
      groupsAnswer = Json(json);
    }
    // Asked again while a loaded machine makes the answer miss its 10 ms.
    for (int i = 0; i < 20 && ip->groups().empty(); ++i) {
      bool done = false;
      ip->publishAndWait("getGroups", "", "", [&] { done = true; });
      ASSERT_TRUE(Until([&] { return done; }));
      Spin(20);
    }
  }
  // Sends "ping" until the view shows what the answer should bring: an
  // answer the 10 ms freshness check refuses on a loaded machine is simply
  // asked for again, as the status poll does.
  bool PingUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 20; ++i) {
      bool done = false;
      ip->publishAndWait("ping", "", "[]", [&] { done = true; });
      if (!Until([&] { return done; })) return false;
      if (Until(pred, 200)) return true;
    }
    return false;
  }
  size_t Count(const std::string& type) {
    size_t n = 0;
    for (const auto& t : agent->Types()) n += t == type;
    return n;
  }

  base::ManualClock clock;
  testing::TickClock stamps;
  std::unique_ptr<TestAgent> agent;
  std::unique_ptr<ItemsProvider> ip;
  ViewEnv env;
  std::mutex mu;
  std::optional<nlohmann::ordered_json> groupsAnswer;
  int quits = 0;
  std::vector<std::string> opened;
  std::vector<std::string> chooserDirs;
  std::optional<std::string> chosenDir;
  std::optional<std::string> chosenLibrary;
};

template <typename T>
T* Find(QWidget* root, const QString& name) {
  return root->findChild<T*>(name);
}

TEST_F(Views, LoginGateShowsTheFormOrTheTabs) {
  MenuBarView view(*ip, env);
  view.show();
  EXPECT_FALSE(view.showsLogin());  // the model starts logged in
  view.tabs()->setCurrentIndex(1);
  // The agent asks for a login: only the form shows.
  agent->SetReply([](const TypeIDAndData&) {
    return Reply{200, TypeIDAndData{"auth request", "", ""}.ToJSON(), ""};
  });
  ASSERT_TRUE(PingUntil([&] { return view.showsLogin(); }));
  EXPECT_FALSE(view.tabs()->isVisible());
  EXPECT_TRUE(view.loginView()->isVisible());
  // A status answer logs in again, and the tabs open on "Status".
  agent->SetReply([](const TypeIDAndData&) { return Reply{200, nlohmann::ordered_json::array(), ""}; });
  ASSERT_TRUE(PingUntil([&] { return !view.showsLogin(); }));
  EXPECT_EQ(view.tabs()->currentIndex(), 0);
  EXPECT_EQ(view.tabs()->tabText(0), "Status");
  EXPECT_EQ(view.tabs()->tabText(1), "Settings");
}

TEST_F(Views, FooterAndVersionLine) {
  MenuBarView view(*ip, env);
  view.show();
  auto versions = view.findChildren<QLabel*>("version");
  ASSERT_EQ(versions.size(), 2);
  for (auto* v : versions) EXPECT_EQ(v->text(), "tarnwick (version 2.1)");
  // Ctrl+Q on the status tab is "Quit" too.
  view.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  ASSERT_EQ(view.tabs()->currentIndex(), 0);
  QTest::keyClick(view.tabs()->currentWidget(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
  ASSERT_NE(view.findChild<QCheckBox*>("launchAtLogin"), nullptr);
  EXPECT_EQ(view.findChild<QCheckBox*>("launchAtLogin")->text(), "Launch at login");

  view.tabs()->setCurrentIndex(1);
  auto* logout = Find<QToolButton>(&view, "logout");
  ASSERT_NE(logout, nullptr);
  EXPECT_EQ(logout->toolTip(), "Logout");
  logout->click();
  ASSERT_TRUE(agent->WaitFor("logoutAndExit", 1));
  Spin(50);
  EXPECT_EQ(Count("logoutAndExit"), 1u);
  for (const auto& r : agent->Requests()) {
    if (r.type == "logoutAndExit") {
      EXPECT_EQ(r, (TypeIDAndData{"logoutAndExit", "", ""}));
    }
  }
  EXPECT_FALSE(view.showsLogin());  // until the agent asks for a login

  // Ctrl+Q on the settings tab is "Quit".
  view.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  QTest::keyClick(view.tabs()->currentWidget(), Qt::Key_Q, Qt::ControlModifier);
  Find<QPushButton>(view.tabs()->widget(1), "quit")->click();
  EXPECT_EQ(quits, 3);

  // The other branch: no switch in the footer.
  ViewEnv legacy = env;
  legacy.isMacOS13 = false;
  MenuBarView old(*ip, legacy);
  EXPECT_EQ(old.findChild<QCheckBox*>("launchAtLogin"), nullptr);
}

TEST_F(Views, StatusTabShapesAndPlaceholderChange) {
  ContentView view(*ip);
  view.show();
  EXPECT_EQ(view.shape(), ContentView::Shape::busy);
  // Loading with no folder schedules nothing.
  EXPECT_EQ(clock.Pending(), 0u);
  Statuses({});
  EXPECT_EQ(view.shape(), ContentView::Shape::placeholder);
  EXPECT_EQ(view.placeholderText(), "Loading ...");
  clock.Advance(base::milliseconds(4999));
  Spin(20);
  EXPECT_EQ(view.placeholderText(), "Loading ...");
  clock.Advance(base::milliseconds(1));
  ASSERT_TRUE(Until([&] { return view.hasTimeElapsed(); }));
  EXPECT_EQ(view.placeholderText(), "Please select a folder to sync from the Settings tab");

  Statuses({Dir("/a", "3 of 6 - Wait for uploads to finish ...")});
  EXPECT_EQ(view.shape(), ContentView::Shape::rows);
  auto* row = view.findChild<QWidget*>("row:/a");
  ASSERT_NE(row, nullptr);
  // Two of six steps done, the third begun.
  EXPECT_EQ(row->findChild<QProgressBar*>("progress")->value(), 333);
  EXPECT_EQ(Find<QToolButton>(&view, "openFolder:/a")->property("symbol").toString(),
            "arrow.clockwise");
  EXPECT_EQ(row->findChild<QLabel*>("status")->text(), "3 of 6 - Wait for uploads to finish ...");
  Statuses({Dir("/a", "Up to date")});
  row = view.findChild<QWidget*>("row:/a");
  EXPECT_EQ(row->findChild<QProgressBar*>("progress")->value(), 1000);
  EXPECT_EQ(Find<QToolButton>(&view, "openFolder:/a")->property("symbol").toString(),
            "internaldrive");
  // The size holds whatever the content.
  EXPECT_EQ(view.height(), 450);
  EXPECT_GE(view.width(), 650);

  // Once elapsed, the placeholder keeps the help sentence when it comes back.
  ip->deleteItem("/a");
  Spin(20);
  EXPECT_EQ(view.shape(), ContentView::Shape::placeholder);
  EXPECT_EQ(view.placeholderText(), "Please select a folder to sync from the Settings tab");
}

TEST_F(Views, StatusRowsStandInNameOrderAndTheirButtonsSend) {
  ContentView view(*ip);
  view.show();
  Statuses({Dir("/1", "Up to date", "b"), Dir("/2", "Up to date", "a", 42),
            Dir("/3", "Up to date", "B"), Dir("/4", "Up to date", "a")});
  auto rows = view.findChildren<QWidget*>(QRegularExpression("^row:"));
  std::vector<std::string> order;
  for (auto* r : rows) order.push_back(r->objectName().toStdString());
  // Code point order, stable among equal names.
  EXPECT_EQ(order, (std::vector<std::string>{"row:/3", "row:/2", "row:/4", "row:/1"}));
  EXPECT_EQ(SortedByName({Dir("/x", "", "Zeta"), Dir("/y", "", "alpha")})[0].name, "Zeta");
  // Composed and decomposed forms of a name are equal: stable order holds.
  auto mixed = SortedByName({Dir("/d", "", "e\xcc\x81"), Dir("/c", "", "\xc3\xa9"), Dir("/b", "", "f")});
  EXPECT_EQ(mixed[0].path, "/b");  // "f" comes before U+00E9
  EXPECT_EQ(mixed[1].path, "/d");
  EXPECT_EQ(mixed[2].path, "/c");

  // The group name and the path stand apart on one line, the status below.
  auto* row = Find<QWidget>(&view, "row:/2");
  auto* name = row->findChild<QLabel*>("name");
  auto* path = row->findChild<QLabel*>("path");
  auto* status = row->findChild<QLabel*>("status");
  ASSERT_TRUE(name && path && status);
  EXPECT_EQ(path->text(), "/2");
  EXPECT_GE(path->geometry().left() - name->geometry().right(), 4);
  EXPECT_GT(status->geometry().top(), name->geometry().bottom());

  auto* web = Find<QToolButton>(&view, "openWeb:/2");
  EXPECT_EQ(web->toolTip(), "Open in files.x.example");
  web->click();
  ASSERT_TRUE(agent->WaitFor("openWeb", 1));
  EXPECT_EQ(agent->Requests().back(), (TypeIDAndData{"openWeb", "42", ""}));
  auto* open = Find<QToolButton>(&view, "openFolder:/2");
  EXPECT_EQ(open->toolTip(), "Open");
  open->click();
  ASSERT_TRUE(agent->WaitFor("openDirPath", 1));
  EXPECT_EQ(agent->Requests().back(), (TypeIDAndData{"openDirPath", "/2", ""}));
  Spin(50);
  EXPECT_EQ(agent->Requests().size(), 2u);
}

// A folder that cannot be read shows the attention symbol and its whole
// text, wrapped, in place of a cut line and an empty bar; a syncing folder's
// bar shows what its text says.
TEST_F(Views, AnErrorRowShowsItsWholeTextAndTheBarFollowsTheText) {
  ContentView view(*ip);
  view.resize(650, 450);
  view.show();
  const std::string denied =
      "Permissions error.  Cannot access (/home/me/a/rather/long/path/to/the/folder/"
      "Documents).  Please fix this issue and then restart.";
  const std::string file =
      "Not a folder.  (/f) is a file now.  Please put the folder back or stop watching it.";
  Statuses({Dir("/home/me/Documents", denied, "a"), Dir("/f", file, "b"),
            Dir("/s", "4 of 6 - Check for changes to local dirs and files - 64 of 2,020 (3%)", "c"),
            Dir("/e", "Starting...", "d")});
  // The agent's own error text for a folder shows too.
  DirItem withError = Dir("/e", "Starting...", "d");
  withError.error = "open /e: input/output error";
  Statuses({withError});
  Spin(50);
  for (const char* path : {"/home/me/Documents", "/f", "/e"}) {
    SCOPED_TRACE(path);
    auto* row = Find<QWidget>(&view, QString("row:") + path);
    ASSERT_NE(row, nullptr);
    auto* problem = row->findChild<QLabel*>("problem");
    ASSERT_NE(problem, nullptr);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_TRUE(problem->wordWrap());
    EXPECT_FALSE(row->findChild<QLabel*>("status")->isVisible());
    EXPECT_FALSE(row->findChild<QProgressBar*>("progress")->isVisible());
    auto* open = Find<QToolButton>(&view, QString("openFolder:") + path);
    EXPECT_EQ(open->property("symbol").toString(), "exclamationmark.triangle");
  }
  auto* deniedRow = Find<QWidget>(&view, "row:/home/me/Documents")->findChild<QLabel*>("problem");
  EXPECT_EQ(deniedRow->text().toStdString(), denied);
  // Wrapped: it takes more than one line, and all of it is inside the row.
  EXPECT_GT(deniedRow->height(), deniedRow->fontMetrics().height() * 3 / 2);
  EXPECT_LE(deniedRow->geometry().right(), deniedRow->parentWidget()->width());
  EXPECT_EQ(Find<QWidget>(&view, "row:/f")->findChild<QLabel*>("problem")->text().toStdString(), file);
  EXPECT_EQ(Find<QWidget>(&view, "row:/e")->findChild<QLabel*>("problem")->text().toStdString(),
            "Starting...\nopen /e: input/output error");
  // A picture for a reviewer, when asked for.
  if (const char* dir = std::getenv("TARNWICK_SHOTS")) {
    EXPECT_TRUE(view.grab().save(QString(dir) + "/status-error-rows.png"));
  }
  // "4 of 6 ... (3%)": three steps and 3 % of the fourth, not 60 %.
  auto* syncing = Find<QWidget>(&view, "row:/s");
  auto* bar = syncing->findChild<QProgressBar*>("progress");
  EXPECT_TRUE(bar->isVisible());
  EXPECT_FALSE(syncing->findChild<QLabel*>("problem")->isVisible());
  EXPECT_EQ(bar->value(), 505);
  // Readable again: the row is an ordinary one once more.
  Statuses({Dir("/f", "Up to date", "b")});
  Spin(20);
  auto* fixed = Find<QWidget>(&view, "row:/f");
  EXPECT_FALSE(fixed->findChild<QLabel*>("problem")->isVisible());
  EXPECT_TRUE(fixed->findChild<QProgressBar*>("progress")->isVisible());
  EXPECT_EQ(fixed->findChild<QProgressBar*>("progress")->value(), 1000);
}

TEST_F(Views, LoginFormSendsAuthAndKeepsItsFields) {
  LoginView form(*ip, env);
  form.show();
  auto* email = Find<QLineEdit>(&form, "email");
  auto* password = Find<QLineEdit>(&form, "password");
  EXPECT_EQ(email->placeholderText(), "email");
  EXPECT_EQ(password->placeholderText(), "password");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Find<QLabel>(&form, "title")->text(), "tarnwick");

  // Empty fields are sent as they are.
  Find<QPushButton>(&form, "login")->click();
  ASSERT_TRUE(agent->WaitFor("auth", 1));
  EXPECT_EQ(agent->Requests().back(), (TypeIDAndData{"auth", "", ""}));

  QTest::keyClicks(email, "me@x.example");
  EXPECT_EQ(ip->userName(), "me@x.example");  // at each keystroke
  QTest::keyClicks(password, "s3cret pass");
  // Return sends nothing.
  QTest::keyClick(email, Qt::Key_Return);
  QTest::keyClick(password, Qt::Key_Return);
  Spin(50);
  EXPECT_EQ(Count("auth"), 1u);
  Find<QPushButton>(&form, "login")->click();
  Find<QPushButton>(&form, "login")->click();
  ASSERT_TRUE(agent->WaitFor("auth", 3));
  auto reqs = agent->Requests();
  EXPECT_EQ(reqs[reqs.size() - 1], (TypeIDAndData{"auth", "me@x.example", "s3cret pass"}));
  EXPECT_EQ(reqs[reqs.size() - 2], (TypeIDAndData{"auth", "me@x.example", "s3cret pass"}));
  EXPECT_EQ(password->text(), "s3cret pass");

  Find<QPushButton>(&form, "getPassword")->click();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://files.x.example/"}));
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  QTest::keyClick(email, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
}

TEST_F(Views, LogoutBringsTheFormBackWithTheAddressAndAnEmptyPassword) {
  MenuBarView view(*ip, env);
  view.show();
  agent->SetReply([](const TypeIDAndData&) {
    return Reply{200, TypeIDAndData{"auth request", "", ""}.ToJSON(), ""};
  });
  ASSERT_TRUE(PingUntil([&] { return view.showsLogin(); }));
  QTest::keyClicks(Find<QLineEdit>(&view, "email"), "a@b.example");
  QTest::keyClicks(Find<QLineEdit>(&view, "password"), "pw");
  agent->SetReply([](const TypeIDAndData&) { return Reply{200, nlohmann::ordered_json::array(), ""}; });
  ASSERT_TRUE(PingUntil([&] { return !view.showsLogin(); }));
  agent->SetReply([](const TypeIDAndData&) {
    return Reply{200, TypeIDAndData{"auth request", "", ""}.ToJSON(), ""};
  });
  ASSERT_TRUE(PingUntil([&] { return view.showsLogin(); }));
  EXPECT_EQ(Find<QLineEdit>(&view, "email")->text(), "a@b.example");
  EXPECT_EQ(Find<QLineEdit>(&view, "password")->text(), "");
}

TEST_F(Views, SettingsTabShapesGroupOrderAndPathOrder) {
  SettingsView view(*ip, env);
  EXPECT_EQ(view.shape(), SettingsView::Shape::busy);
  Statuses({});
  EXPECT_EQ(view.shape(), SettingsView::Shape::placeholder);
  EXPECT_EQ(view.placeholderText(), "Loading ...");
  clock.Advance(base::seconds(5));
  ASSERT_TRUE(Until([&] {
    return view.placeholderText() == "Please login to files.x.example and create a group";
  }));
  // A folder but no group yet: the busy indicator.
  Statuses({Dir("/b", "Up to date")});
  EXPECT_EQ(view.shape(), SettingsView::Shape::busy);

  Groups(R"([{"GroupID":7,"Name":"Seven","WalkPaths":[]},
             {"GroupID":3,"Name":"Three","WalkPaths":["/b","/a"]},
             {"GroupID":5,"Name":"Five","WalkPaths":[]}])");
  EXPECT_EQ(view.shape(), SettingsView::Shape::groups);
  auto titles = view.findChildren<QLabel*>(QRegularExpression("^group:"));
  std::vector<std::string> shown;
  for (auto* t : titles) shown.push_back(t->text().toStdString());
  EXPECT_EQ(shown, (std::vector<std::string>{"Three (#3)", "Five (#5)", "Seven (#7)"}));
  auto paths = view.findChildren<QLabel*>(QRegularExpression("^path:"));
  ASSERT_EQ(paths.size(), 2);
  EXPECT_EQ(paths[0]->text(), "/a");
  EXPECT_EQ(paths[1]->text(), "/b");
  // The open symbol follows the folder's status; no status counts as done.
  EXPECT_EQ(Find<QToolButton>(&view, "open:/a")->property("symbol").toString(), "internaldrive");
  EXPECT_EQ(Find<QToolButton>(&view, "stop:/a")->toolTip(),
            "Stop watching this folder.  The files and folders will not be deleted.");
  EXPECT_EQ(Find<QToolButton>(&view, "addFolder:3")->toolTip(), "Watch a new folder");
  EXPECT_EQ(Find<QToolButton>(&view, "addPhotos:3")->toolTip(), "Watch a new photos library");
  EXPECT_EQ(view.height(), 450);

  // The other branch has no photo-library button.
  ViewEnv legacy = env;
  legacy.isMacOS13 = false;
  SettingsView old(*ip, legacy);
  Spin(10);
  EXPECT_EQ(Find<QToolButton>(&old, "addPhotos:3"), nullptr);
  EXPECT_NE(Find<QToolButton>(&old, "addFolder:3"), nullptr);
  // Nor has a desktop without photo libraries (Linux): only the folder button.
  ViewEnv noLibraries = env;
  noLibraries.photoLibraries = false;
  SettingsView plain(*ip, noLibraries);
  Spin(10);
  EXPECT_EQ(Find<QToolButton>(&plain, "addPhotos:3"), nullptr);
  EXPECT_NE(Find<QToolButton>(&plain, "addFolder:3"), nullptr);
  EXPECT_FALSE(ViewEnv{}.photoLibraries);
}

TEST_F(Views, SettingsTabAsksForGroupsWhenShownAndFiveSecondsLater) {
  SettingsView view(*ip, env);
  view.show();
  ASSERT_TRUE(agent->WaitFor("getGroups", 1));
  Spin(30);
  EXPECT_EQ(Count("getGroups"), 1u);
  clock.Advance(base::seconds(5));
  ASSERT_TRUE(agent->WaitFor("getGroups", 2));
  view.hide();
  view.show();
  ASSERT_TRUE(agent->WaitFor("getGroups", 3));
  clock.Advance(base::seconds(5));
  ASSERT_TRUE(agent->WaitFor("getGroups", 4));
}

TEST_F(Views, AddFolderAndPhotoLibrarySendTheirRequests) {
  testsupport::CapturedStdout out;
  SettingsView view(*ip, env);
  Groups(R"([{"GroupID":3,"Name":"Family","WalkPaths":[]}])");
  size_t before = agent->Requests().size();

  // Cancelled choosers send and print nothing.
  Find<QToolButton>(&view, "addFolder:3")->click();
  Find<QToolButton>(&view, "addPhotos:3")->click();
  Spin(50);
  EXPECT_EQ(agent->Requests().size(), before);
  EXPECT_EQ(chooserDirs, (std::vector<std::string>{"<none>", "~/Pictures"}));

  chosenDir = "/home/me/Docs/";
  Find<QToolButton>(&view, "addFolder:3")->click();
  ASSERT_TRUE(agent->WaitFor("addWatchDir", 1));
  EXPECT_TRUE(out.WaitFor("/home/me/Docs\n"));
  ASSERT_TRUE(agent->WaitFor("getGroups", 2));
  {
    auto sent = agent->Requests();
    EXPECT_NE(std::find(sent.begin() + static_cast<long>(before), sent.end(),
                        TypeIDAndData{"addWatchDir", "Family", "/home/me/Docs"}),
              sent.end());
  }
  clock.Advance(base::milliseconds(500));
  ASSERT_TRUE(agent->WaitFor("getGroups", 3));

  chosenLibrary = "/home/me/Pictures/Family.photoslibrary";
  Find<QToolButton>(&view, "addPhotos:3")->click();
  ASSERT_TRUE(agent->WaitFor("addWatchDir", 2));
  EXPECT_TRUE(out.WaitFor("/home/me/Pictures/Family.photoslibrary/originals\n"));
  auto reqs = agent->Requests();
  bool found = false;
  for (const auto& r : reqs) {
    found |= r == TypeIDAndData{"addWatchDir", "Family", "/home/me/Pictures/Family.photoslibrary/originals"};
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(OriginalsFolder("/p/L.photoslibrary/"), "/p/L.photoslibrary/originals");
}

// An add is never dropped without a word: one the agent could not carry out
// because the service was away is sent again until a group list shows the
// folder; one the agent refused for the folder itself is named, with the
// agent's reason, above the groups.
TEST_F(Views, AnAddIsCarriedOutOnceTheServiceIsBackOrRefusedWithAMessage) {
  SettingsView view(*ip, env);
  view.resize(650, 450);
  view.show();
  Groups(R"([{"GroupID":3,"Name":"Family","WalkPaths":[]}])");
  std::atomic<int> adds{0};
  std::atomic<bool> serviceBack{false};
  agent->SetReply([&](const TypeIDAndData& r) {
    std::lock_guard lock(mu);
    if (r.type == "addWatchDir") {
      ++adds;
      if (r.data == "/home/me/Notes.txt")
        return Reply{400, std::nullopt, "not a folder: /home/me/Notes.txt\n"};
      if (!serviceBack)
        return Reply{400, std::nullopt,
                     "Get \"http://127.0.0.1:9/listgroups/x\": dial tcp 127.0.0.1:9: connect: "
                     "connection refused\n"};
      // Added: the agent lists it from now on.
      groupsAnswer = Json(R"([{"GroupID":3,"Name":"Family","WalkPaths":["/home/me/Docs"]}])");
      return Reply{};
    }
    if (r.type == "getGroups" && groupsAnswer) return Reply{200, *groupsAnswer, ""};
    return Reply{};
  });

  chosenDir = "/home/me/Docs";
  Find<QToolButton>(&view, "addFolder:3")->click();
  // At once in its group, as being added.
  QLabel* note = nullptr;
  ASSERT_TRUE(Until([&] { return (note = Find<QLabel>(&view, "adding:/home/me/Docs")) != nullptr; }));
  EXPECT_TRUE(note->isVisible());
  EXPECT_NE(Find<QLabel>(&view, "path:/home/me/Docs"), nullptr);
  ASSERT_TRUE(Until([&] { return adds.load() >= 1; }));
  // Not carried out: a group list without it brings the request again,
  // 2 seconds later, and again, as long as the service is away.
  for (int round = 2; round <= 3; ++round) {
    ASSERT_TRUE(Until([&] {
      clock.Advance(base::milliseconds(500));
      Spin(5);
      return adds.load() >= round;
    })) << round;
    EXPECT_EQ(ip->addingFolders().size(), 1u);
    EXPECT_TRUE(Find<QLabel>(&view, "adding:/home/me/Docs")->isVisible());
    EXPECT_TRUE(ip->addRefusal().empty());
  }
  serviceBack = true;
  ASSERT_TRUE(Until([&] {
    clock.Advance(base::milliseconds(500));
    Spin(5);
    return ip->addingFolders().empty();
  }));
  EXPECT_TRUE(Until([&] { return Find<QLabel>(&view, "adding:/home/me/Docs")->isHidden(); }));
  EXPECT_EQ(Find<QLabel>(&view, "path:/home/me/Docs")->text(), "/home/me/Docs");
  EXPECT_FALSE(Find<QLabel>(&view, "addMessage")->isVisible());

  // A file is refused: said above the groups, and not kept.
  chosenDir = "/home/me/Notes.txt";
  Find<QToolButton>(&view, "addFolder:3")->click();
  ASSERT_TRUE(Until([&] { return !ip->addRefusal().empty(); }));
  EXPECT_EQ(ip->addRefusal(), "Could not watch /home/me/Notes.txt: not a folder: /home/me/Notes.txt");
  EXPECT_TRUE(ip->addingFolders().empty());
  auto* message = Find<QLabel>(&view, "addMessage");
  ASSERT_TRUE(Until([&] { return message->isVisible(); }));
  EXPECT_EQ(message->text().toStdString(), ip->addRefusal());
  EXPECT_TRUE(message->wordWrap());
  EXPECT_TRUE(Until([&] { return Find<QLabel>(&view, "path:/home/me/Notes.txt") == nullptr; }));
  if (const char* dir = std::getenv("TARNWICK_SHOTS")) {
    EXPECT_TRUE(view.grab().save(QString(dir) + "/settings-add-refused.png"));
  }
}

TEST_F(Views, StopWatchingRemovesTheRowAtOnceAndAsksTwice) {
  SettingsView view(*ip, env);
  Statuses({Dir("/a", "Up to date"), Dir("/b", "Up to date")});
  Groups(R"([{"GroupID":3,"Name":"Family","WalkPaths":["/a","/b"]}])");
  size_t groupsBefore = Count("getGroups");
  {
    // The agent no longer lists the folder once it is stopped.
    std::lock_guard lock(mu);
    groupsAnswer = Json(R"([{"GroupID":3,"Name":"Family","WalkPaths":["/b"]}])");
  }
  Find<QToolButton>(&view, "stop:/a")->click();
  Spin(20);
  EXPECT_EQ(Find<QLabel>(&view, "path:/a"), nullptr);
  EXPECT_NE(Find<QLabel>(&view, "path:/b"), nullptr);
  ASSERT_EQ(ip->dirItems().size(), 1u);
  ASSERT_TRUE(agent->WaitFor("stopWatching", 1));
  ASSERT_TRUE(agent->WaitFor("getGroups", groupsBefore + 1));
  clock.Advance(base::milliseconds(500));
  ASSERT_TRUE(agent->WaitFor("getGroups", groupsBefore + 2));
  Spin(50);
  EXPECT_EQ(Count("stopWatching"), 1u);
  EXPECT_EQ(Count("getGroups"), groupsBefore + 2);
  for (const auto& r : agent->Requests()) {
    if (r.type == "stopWatching") {
      EXPECT_EQ(r, (TypeIDAndData{"stopWatching", "/a", ""}));
    }
  }
}

// Answers come up to ten times a second while a folder syncs. A press on a
// row's button, an answer, then the release: the click counts, because the
// rows are updated in place and not made anew.
TEST_F(Views, APressSurvivesAnAnswer) {
  struct Case {
    const char* what;
    bool settings;
    QString button;
    TypeIDAndData want;
  };
  const Case cases[] = {
      {"status tab, open folder", false, "openFolder:/a", {"openDirPath", "/a", ""}},
      {"status tab, open in web", false, "openWeb:/a", {"openWeb", "42", ""}},
      {"settings tab, open folder", true, "open:/a", {"openDirPath", "/a", ""}},
      {"settings tab, stop watching", true, "stop:/a", {"stopWatching", "/a", ""}},
  };
  Statuses({Dir("/a", "1 of 6 - Check for changes to local dirs and files ...", "g", 42),
            Dir("/b", "Up to date")});
  Groups(R"([{"GroupID":42,"Name":"g","WalkPaths":["/a","/b"]}])");
  int step = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContentView status(*ip);
    SettingsView settings(*ip, env);
    QWidget* view = c.settings ? static_cast<QWidget*>(&settings) : &status;
    view->show();
    Spin(20);
    QPointer<QToolButton> button = Find<QToolButton>(view, c.button);
    ASSERT_FALSE(button.isNull());
    const size_t before = Count(c.want.type);
    QTest::mousePress(button.data(), Qt::LeftButton);
    EXPECT_TRUE(button->isDown());
    // An answer lands between press and release.
    Statuses({Dir("/a", std::to_string(step++) + " of 6 - Wait for uploads to finish ...", "g", 42)});
    Spin(20);
    ASSERT_FALSE(button.isNull()) << "the button was made anew";
    EXPECT_EQ(Find<QToolButton>(view, c.button), button.data());
    EXPECT_TRUE(button->isDown());
    QTest::mouseRelease(button.data(), Qt::LeftButton);
    ASSERT_TRUE(agent->WaitFor(c.want.type, before + 1));
    auto reqs = agent->Requests();
    auto last = std::find_if(reqs.rbegin(), reqs.rend(),
                             [&](const TypeIDAndData& r) { return r.type == c.want.type; });
    EXPECT_EQ(*last, c.want);
    view->hide();
  }
}

// A list longer than the view, scrolled down: a stream of answers (statuses
// changing, a folder added, the groups asked for again) keeps it where the
// user left it.
TEST_F(Views, AScrolledListKeepsItsPlaceDuringAStreamOfAnswers) {
  constexpr int kFolders = 30;
  std::vector<DirItem> dirs;
  std::string paths;
  for (int i = 0; i < kFolders; ++i) {
    const std::string p = fmt::format("/home/me/f{:02}", i);
    dirs.push_back(Dir(p, "Up to date"));
    paths += (i ? "," : "") + ("\"" + p + "\"");
  }
  Statuses(dirs);
  Groups(R"([{"GroupID":3,"Name":"g","WalkPaths":[)" + paths + "]}]");
  ContentView status(*ip);
  SettingsView settings(*ip, env);
  for (QWidget* view : {static_cast<QWidget*>(&status), static_cast<QWidget*>(&settings)}) {
    SCOPED_TRACE(view->objectName().toStdString());
    QScrollArea* area = view == &status ? status.scrollArea() : settings.scrollArea();
    view->show();
    QScrollBar* bar = area->verticalScrollBar();
    ASSERT_TRUE(Until([&] { return bar->maximum() > 0; }));
    bar->setValue(bar->maximum() / 2);
    const int at = bar->value();
    ASSERT_GT(at, 0);
    for (int round = 0; round < 20; ++round) {
      const int i = (round * 7) % kFolders;
      dirs[i].status = round % 2 ? "Up to date" : "3 of 6 - Wait for uploads to finish ...";
      Statuses({dirs[i]});
      ASSERT_EQ(bar->value(), at) << "after answer " << round;
    }
    Statuses({Dir("/home/me/zz-new", "Starting...")});
    EXPECT_EQ(bar->value(), at);
    // The same groups once more.
    bool asked = false;
    ip->publishAndWait("getGroups", "", "", [&] { asked = true; });
    ASSERT_TRUE(Until([&] { return asked; }));
    Spin(20);
    EXPECT_EQ(bar->value(), at);
    view->hide();
  }
}

// A path longer than the row is shortened in the middle, with the whole
// path as tooltip, and the row's buttons stay in view.
TEST_F(Views, LongPathsAreShortenedInTheMiddleAndTheButtonsStayInView) {
  std::string path = "/home/me";
  while (path.size() < 300) path += "/a folder with a rather long name";
  path += "/end";
  Statuses({Dir(path, "Up to date", "g", 3), Dir("/b", "Up to date", "g", 3)});
  Groups(R"([{"GroupID":3,"Name":"g","WalkPaths":[")" + path + R"(","/b"]}])");
  ContentView status(*ip);
  SettingsView settings(*ip, env);
  struct Case {
    QWidget* view;
    QScrollArea* area;
    QString label;
    QString button;
  };
  const Case cases[] = {
      {&status, status.scrollArea(), "path", "openWeb:"},
      {&settings, settings.scrollArea(), "path:", "stop:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view->objectName().toStdString());
    c.view->resize(650, 450);
    c.view->show();
    Spin(30);
    QWidget* viewport = c.area->viewport();
    auto* button = Find<QToolButton>(c.view, c.button + QString::fromStdString(path));
    ASSERT_NE(button, nullptr);
    const QRect shown(button->mapTo(viewport, QPoint(0, 0)), button->size());
    EXPECT_LE(shown.right(), viewport->width()) << "the button is out of view";
    EXPECT_EQ(c.area->horizontalScrollBar()->maximum(), 0);
    ElidedLabel* label = nullptr;
    for (auto* l : c.view->findChildren<ElidedLabel*>()) {
      if (l->text() == QString::fromStdString(path)) label = l;
    }
    ASSERT_NE(label, nullptr);
    if (c.label == "path:") {
      EXPECT_EQ(label->objectName(), "path:" + QString::fromStdString(path));
    }
    EXPECT_EQ(label->toolTip().toStdString(), path);
    const std::string text = label->shownText().toStdString();
    EXPECT_LT(text.size(), path.size());
    EXPECT_NE(text.find("\u2026"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("/home/me")) << text;
    EXPECT_TRUE(text.ends_with("/end")) << text;
    // A short path is shown whole.
    for (auto* l : c.view->findChildren<ElidedLabel*>()) {
      if (l->text() == "/b") {
        EXPECT_EQ(l->shownText(), "/b");
      }
    }
    c.view->hide();
  }
}

TEST(Symbols, EverySymbolHasAThemeNameAndADrawing) {
  for (const char* s : {"arrow.clockwise", "internaldrive", "network", "trash", "folder.badge.plus",
                        "person.crop.rectangle.badge.plus", "list.dash", "square.and.pencil",
                        "icloud.slash", "exclamationmark.triangle"}) {
    EXPECT_FALSE(ThemeNameForSymbol(s).isEmpty()) << s;
    QIcon icon = SymbolIcon(s);
    ASSERT_FALSE(icon.isNull()) << s;
    QImage img = icon.pixmap(32, 32).toImage();
    ASSERT_FALSE(img.isNull()) << s;
    // Something is drawn, not just a transparent square.
    bool drawn = false;
    for (int y = 0; y < img.height() && !drawn; ++y) {
      for (int x = 0; x < img.width() && !drawn; ++x) drawn = qAlpha(img.pixel(x, y)) > 0;
    }
    EXPECT_TRUE(drawn) << s;
  }
  EXPECT_TRUE(ThemeNameForSymbol("no.such.symbol").isEmpty());
}

TEST(LaunchAtLoginEntry, RegisterAndUnregisterTheAutostartEntry) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  LaunchAtLogin::SetExecutable("/opt/my apps/tarnwick");
  int notes = 0;
  auto c = QObject::connect(&LaunchAtLogin::observable(), &LaunchAtLogin::Observable::willChange,
                            [&] { ++notes; });
  EXPECT_FALSE(LaunchAtLogin::isEnabled());
  LaunchAtLogin::setEnabled(true);
  EXPECT_TRUE(LaunchAtLogin::isEnabled());
  EXPECT_EQ(notes, 1);
  QFile f(QString::fromStdString(LaunchAtLogin::EntryPath()));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QString text = QString::fromUtf8(f.readAll());
  EXPECT_TRUE(text.contains("Exec=\"/opt/my apps/tarnwick\"")) << text.toStdString();
  f.close();
  // On again: written anew, still on.
  LaunchAtLogin::setEnabled(true);
  EXPECT_TRUE(LaunchAtLogin::isEnabled());
  EXPECT_EQ(notes, 2);
  // A hidden entry counts as off.
  ASSERT_TRUE(f.open(QIODevice::Append));
  f.write("Hidden=true\n");
  f.close();
  EXPECT_FALSE(LaunchAtLogin::isEnabled());
  LaunchAtLogin::setEnabled(false);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(LaunchAtLogin::EntryPath())));
  EXPECT_EQ(notes, 3);

  // A failed write is logged, never thrown, and the switch reads the file.
  testsupport::CapturedStdout out;
  QFile::remove(home.path() + "/autostart");
  QDir(home.path()).rmdir("autostart");
  QFile blocker(home.path() + "/autostart");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  LaunchAtLogin::setEnabled(true);
  EXPECT_FALSE(LaunchAtLogin::isEnabled());
  EXPECT_TRUE(LaunchAtLogin::LastLogMessage().starts_with("Failed to enable launch at login: "))
      << LaunchAtLogin::LastLogMessage();
  EXPECT_EQ(notes, 4);

  // The switch follows changes made elsewhere.
  QFile::remove(home.path() + "/autostart");
  LaunchAtLogin::Toggle toggle;
  EXPECT_EQ(toggle.text(), "Launch at login");
  EXPECT_FALSE(toggle.isChecked());
  toggle.click();
  EXPECT_TRUE(LaunchAtLogin::isEnabled());
  LaunchAtLogin::setEnabled(false);
  ASSERT_TRUE(Until([&] { return !toggle.isChecked(); }));
  QObject::disconnect(c);
  qunsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
