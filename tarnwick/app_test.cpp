#include <gtest/gtest.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QPalette>
#include <QToolButton>
#include <QMenu>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QWidgetAction>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/base64.hpp"
#include "tarnwick/agent_start.hpp"
#include "korvel/system.hpp"
#include "tarnwick/app.hpp"
#include "tarnwick/choosers.hpp"
#include "tarnwick/launch_at_login.hpp"
#include "tarnwick/menu_bar_view.hpp"
#include "tarnwick/single_copy.hpp"
#include "tarnwick/symbols.hpp"
#include "tarnwick/test_agent.hpp"
#include "tarnwick/test_util.hpp"
#include "tests/support/captured_stdout.hpp"

namespace tarnwick {
namespace {

using testing::TestAgent;
using testing::Until;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0755) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A stand-in agent: a real child that prints its arguments, the key block it
// is given and that it listens on the port (where the test agent does), then
// waits (or ends soon when told to).
std::string ScriptAgent(const std::string& pem, bool exitAtOnce, int port) {
  return "#!/bin/sh\nprintf 'args: %s\\n' \"$*\"\nsleep 0.05\nprintf '%s' '" + pem + "'\n" +
         "printf 'listening: 127.0.0.1:" + std::to_string(port) + "\\n'\n" +
         (exitAtOnce ? "sleep 0.5\nexit 3\n" : "exec sleep 30\n");
}

TEST(AgentChoice, ArchitectureAndBetaPreference) {
  EXPECT_EQ(ArchitectureWord("aarch64"), "arm64");
  EXPECT_EQ(ArchitectureWord("arm64"), "arm64");
  EXPECT_EQ(ArchitectureWord("x86_64"), "amd64");
  EXPECT_EQ(ArchitectureWord("riscv64"), "amd64");

  QTemporaryDir dir;
  std::string d = dir.path().toStdString();
  auto none = ChooseAgent(d, "x86_64");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Text().find("mervox-linux-amd64"), std::string::npos);
  WriteFile(d + "/mervox-linux-amd64", "#!/bin/sh\n");
  auto release = ChooseAgent(d, "x86_64");
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->name, "mervox-linux-amd64");
  EXPECT_FALSE(release->beta);
  WriteFile(d + "/mervox-linux-amd64-beta", "#!/bin/sh\n");
  auto beta = ChooseAgent(d, "x86_64");
  ASSERT_TRUE(beta.ok());
  EXPECT_EQ(beta->name, "mervox-linux-amd64-beta");
  EXPECT_TRUE(beta->beta);
  // The other processor's executables do not count.
  EXPECT_FALSE(ChooseAgent(d, "aarch64").ok());
}

class Starter : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = std::make_unique<TestAgent>();
    ItemsProviderOptions o{&clock, agent->port(), "", ""};
    o.process.shortRun = base::Duration(0);  // restart at once in these tests
    auto made = ItemsProvider::Make(o);
    ASSERT_TRUE(made.ok());
    ip = std::move(*made);
    agent->SetPeer(ip->pm().bearerToken());
    agent->SetReply([](const TypeIDAndData&) {
      return testing::Reply{200, nlohmann::ordered_json::array(), ""};
    });
  }
  base::ManualClock clock;
  std::unique_ptr<TestAgent> agent;
  std::unique_ptr<ItemsProvider> ip;
  QTemporaryDir dir;
};

TEST_F(Starter, RunsTheAgentWithItsArgumentsAndStartsThePollOnce) {
  testsupport::CapturedStdout out;
  WriteFile(dir.path().toStdString() + "/mervox-linux-" + ArchitectureWord(korvel::SystemArchitecture()),
            ScriptAgent(agent->PEMBlock(), true, agent->port()));
  AgentStarter starter(*ip, true, true, dir.path().toStdString());
  ASSERT_FALSE(starter.Start());
  std::string word = ArchitectureWord(korvel::SystemArchitecture());
  EXPECT_TRUE(out.WaitFor("run release mervox-linux-" + word + ":\n"));
  std::string args = "o: args: -pid=" + std::to_string(::getpid()) + " -token=" +
                     ip->pm().bearerToken() + " -port=" + std::to_string(agent->port()) + "\n";
  ASSERT_TRUE(out.WaitFor(args)) << out.Text();
  // The agent ends and is started again with the same arguments.
  ASSERT_TRUE(out.WaitFor("task exited\n", std::chrono::milliseconds(10000)));
  ASSERT_TRUE(Until([&] {
    auto t = out.Text();
    size_t a = t.find(args);
    return a != std::string::npos && t.find(args, a + 1) != std::string::npos;
  }, 10000));
  EXPECT_TRUE(ip->pollStarted());
  // One poll loop however many runs: one ping per 0.1 s step.
  ASSERT_TRUE(Until([&] { return clock.Pending() >= 1; }));
  clock.Advance(base::milliseconds(100));
  ASSERT_TRUE(agent->WaitFor("ping", 1));
  ASSERT_TRUE(Until([&] { return ip->inFlight() == 0 && clock.Pending() >= 1; }));
  testing::Spin(50);
  EXPECT_EQ(agent->Types().size(), 1u);
  starter.Stop();
}

TEST_F(Starter, WithoutTheGateRunsOnceWithoutPid) {
  testsupport::CapturedStdout out;
  std::string word = ArchitectureWord(korvel::SystemArchitecture());
  WriteFile(dir.path().toStdString() + "/mervox-linux-" + word + "-beta",
            ScriptAgent(agent->PEMBlock(), true, agent->port()));
  AgentStarter starter(*ip, false, false, dir.path().toStdString());
  ASSERT_FALSE(starter.Start());
  EXPECT_TRUE(out.WaitFor("run beta: mervox-linux-" + word + "-beta\n"));
  ASSERT_TRUE(out.WaitFor("o: args: -token=" + ip->pm().bearerToken() + " -port=" +
                          std::to_string(agent->port()) + "\n"));
  ASSERT_TRUE(out.WaitFor("task exited\n", std::chrono::milliseconds(10000)));
  testing::Spin(500);
  auto t = out.Text();
  EXPECT_EQ(t.find("o: args:", t.find("o: args:") + 1), std::string::npos) << t;
}

TEST_F(Starter, NoAgentAmongTheResources) {
  testsupport::CapturedStdout out;
  AgentStarter starter(*ip, true, true, dir.path().toStdString());
  auto err = starter.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("mervox-linux-"), std::string::npos);
  EXPECT_TRUE(out.WaitFor("run release mervox-linux-"));
}

// Options for an app over a stand-in agent that only waits, with its
// configuration folder in home and a quit that is counted.
AppOptions WaitingAgentApp(const QTemporaryDir& home, const QTemporaryDir& res,
                           int* quits = nullptr) {
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
  WriteFile(
      res.path().toStdString() + "/mervox-linux-" + ArchitectureWord(korvel::SystemArchitecture()),
      "#!/bin/sh\nexec sleep 30\n");
  AppOptions o;
  o.resourcesDir = res.path().toStdString();
  if (quits) o.env.quit = [quits] { ++*quits; };
  return o;
}

TEST(App, GateOnTurnsLaunchAtLoginOnAndStartsTheUpdater) {
  QTemporaryDir home, res;
  AppOptions o = WaitingAgentApp(home, res);
  o.env.shortVersion = "2.1";
  auto app = TarnwickApp::Make(o);
  ASSERT_TRUE(app.ok()) << app.error().Text();
  EXPECT_TRUE(LaunchAtLogin::isEnabled());
  EXPECT_TRUE((*app)->updater().started());
  EXPECT_TRUE((*app)->updater().automaticallyChecksForUpdates());
  EXPECT_TRUE((*app)->updater().automaticallyDownloadsUpdates());
  EXPECT_GE((*app)->ip().port(), 8001);
  EXPECT_LE((*app)->ip().port(), 8999);
  EXPECT_EQ((*app)->ip().menuBarString(), "arrow.clockwise");
  // No system tray here: the window opens as an ordinary window.
  EXPECT_FALSE((*app)->isPopup());
  EXPECT_TRUE((*app)->windowFrame()->isVisible());
  EXPECT_EQ((*app)->legacyMenu(), nullptr);
  app->reset();
  qunsetenv("XDG_CONFIG_HOME");
}

// The first check runs at start; a daily tick prints its line and starts a
// check only when the updater is not busy.
TEST(App, DailyTickSkipsACheckWhileTheUpdaterIsBusy) {
  QTemporaryDir home, res;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
  WriteFile(
      res.path().toStdString() + "/mervox-linux-" + ArchitectureWord(korvel::SystemArchitecture()),
      "#!/bin/sh\nexec sleep 30\n");
  // A listening socket that never answers keeps the first check busy.
  int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(quiet, 4), 0);
  ASSERT_EQ(::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len), 0);
  AppOptions o;
  o.resourcesDir = res.path().toStdString();
  o.updater.feedURL = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/feed.json";
  o.updater.publicKey = base::Base64Encode(std::string(32, '\x01'));
  o.updater.build = 41;
  testsupport::CapturedStdout out;
  auto app = TarnwickApp::Make(o);
  ASSERT_TRUE(app.ok()) << app.error().Text();
  Updater& u = (*app)->updater();
  EXPECT_EQ(u.checksStarted(), 1);
  EXPECT_TRUE(u.sessionInProgress());
  (*app)->updateTick();
  EXPECT_TRUE(out.WaitFor("scheduled update check"));
  EXPECT_EQ(u.checksStarted(), 1) << "busy: no second check";
  ::close(quiet);  // the check now fails, and the updater is free again
  ASSERT_TRUE(Until([&] { return !u.sessionInProgress(); }, 20000));
  (*app)->updateTick();
  EXPECT_EQ(u.checksStarted(), 2);
  app->reset();
  qunsetenv("XDG_CONFIG_HOME");
}

TEST(App, GateOffHostsTheViewInTheLegacyMenuAndLeavesTheUpdaterIdle) {
  QTemporaryDir home, res;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  WriteFile(res.path().toStdString() + "/mervox-linux-" + ArchitectureWord(korvel::SystemArchitecture()),
            "#!/bin/sh\nexec sleep 30\n");
  AppOptions o;
  o.isMacOS13 = false;
  o.resourcesDir = res.path().toStdString();
  auto app = TarnwickApp::Make(o);
  ASSERT_TRUE(app.ok()) << app.error().Text();
  EXPECT_FALSE(LaunchAtLogin::isEnabled());
  EXPECT_FALSE((*app)->updater().started());
  EXPECT_EQ((*app)->updater().checksStarted(), 0);
  ASSERT_NE((*app)->legacyMenu(), nullptr);
  auto actions = (*app)->legacyMenu()->actions();
  ASSERT_EQ(actions.size(), 1);
  auto* wa = qobject_cast<QWidgetAction*>(actions[0]);
  ASSERT_NE(wa, nullptr);
  EXPECT_EQ(wa->defaultWidget()->size(), QSize(550, 450));
  EXPECT_NE(wa->defaultWidget()->findChild<MenuBarView*>(), nullptr);
  EXPECT_TRUE((*app)->windowFrame()->isVisible());

  // The item's icon is the drive, and stays so while a folder syncs.
  auto* item = (*app)->legacyTrayIcon();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->contextMenu(), (*app)->legacyMenu());
  auto drawn = [](const QIcon& icon) { return icon.pixmap(QSize(32, 32)).toImage(); };
  const QImage drive = drawn(SymbolIcon("internaldrive"));
  ASSERT_NE(drive, drawn(SymbolIcon("arrow.clockwise")));
  EXPECT_EQ(drawn(item->icon()), drive);
  (*app)->ip().updateItem({DirItem{std::nullopt, true, 1, "g", "/a", "Up to date"}});
  ASSERT_TRUE(Until([&] { return (*app)->ip().menuBarString() == "internaldrive"; }));
  (*app)->ip().updateItem({DirItem{std::nullopt, true, 1, "g", "/a", "Starting..."}});
  ASSERT_TRUE(Until([&] { return (*app)->ip().menuBarString() == "arrow.clockwise"; }));
  testing::Spin(20);
  EXPECT_EQ(drawn(item->icon()), drive);
  app->reset();
  qunsetenv("XDG_CONFIG_HOME");
}

// Closing the window (the window manager's close) ends the app as "Quit"
// does exactly when nothing else is left to reach it: no tray icon.
TEST(App, WithoutATrayClosingTheWindowQuits) {
  struct Case {
    const char* name;
    bool gate, forceTray, forceWindow;
    bool quits;
  } cases[] = {
      {"no tray: the window is all there is", true, false, false, true},
      {"a tray, the window forced: no icon either", true, true, true, true},
      {"a tray: closing the popup only hides it", true, true, false, false},
      {"gate off, no tray", false, false, false, true},
      {"gate off, a tray: the status item stays", false, true, false, false},
  };
  for (const auto& c : cases) {
    QTemporaryDir home, res;
    int quits = 0;
    AppOptions o = WaitingAgentApp(home, res, &quits);
    o.isMacOS13 = c.gate;
    o.forceTray = c.forceTray;
    o.forceWindow = c.forceWindow;
    auto app = TarnwickApp::Make(o);
    ASSERT_TRUE(app.ok()) << c.name << ": " << app.error().Text();
    QWidget* frame = (*app)->windowFrame();
    QSystemTrayIcon* icon = (*app)->isPopup() ? (*app)->trayIcon() : nullptr;
    if (icon) emit icon->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(frame->isVisible()) << c.name;
    EXPECT_TRUE(frame->close()) << c.name;
    testing::Spin(20);
    EXPECT_FALSE(frame->isVisible()) << c.name;
    EXPECT_EQ(quits, c.quits ? 1 : 0) << c.name;
    app->reset();
  }
  qunsetenv("XDG_CONFIG_HOME");
}

// The tray icon answers a left, double and middle click by opening or
// closing the window, a context-menu request with "Open tarnwick" and
// "Quit", and its tooltip tells which account this copy runs.
TEST(App, TrayIconMenuClicksAndToolTip) {
  QTemporaryDir home, res;
  int quits = 0;
  AppOptions o = WaitingAgentApp(home, res, &quits);
  o.forceTray = true;
  auto app = TarnwickApp::Make(o);
  ASSERT_TRUE(app.ok()) << app.error().Text();
  QSystemTrayIcon* tray = (*app)->trayIcon();
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE((*app)->isPopup());
  QWidget* frame = (*app)->windowFrame();

  // The menu: the window's entry point and its "Quit".
  QMenu* menu = tray->contextMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text(), "Open tarnwick");
  EXPECT_EQ(menu->actions()[1]->text(), "Quit");
  EXPECT_EQ(menu->actions()[1]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  // Clicks.
  struct Step {
    QSystemTrayIcon::ActivationReason reason;
    bool visibleAfter;
  } steps[] = {
      {QSystemTrayIcon::MiddleClick, true},  {QSystemTrayIcon::Trigger, false},
      {QSystemTrayIcon::Trigger, true},      {QSystemTrayIcon::Context, true},
      {QSystemTrayIcon::MiddleClick, false}, {QSystemTrayIcon::DoubleClick, true},
      {QSystemTrayIcon::Context, true},      {QSystemTrayIcon::Trigger, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    emit tray->activated(steps[i].reason);
    EXPECT_EQ(frame->isVisible(), steps[i].visibleAfter) << "step " << i;
  }
  // "Open tarnwick" opens the window and keeps it open.
  menu->actions()[0]->trigger();
  EXPECT_TRUE(frame->isVisible());
  menu->actions()[0]->trigger();
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(quits, 0);
  menu->actions()[1]->trigger();
  EXPECT_EQ(quits, 1);

  // The tooltip: the app's name, and the account's e-mail while logged in:
  // the address of the login, as the app knows it, never the agent's file.
  QSettings().remove("account/email");
  EXPECT_EQ(tray->toolTip(), "tarnwick");
  EXPECT_EQ((*app)->trayToolTip(), "tarnwick");
  ASSERT_TRUE(QDir().mkpath(home.path() + "/tidewell"));
  WriteFile(home.path().toStdString() + "/tidewell/conf.yaml",
            "email: file@example.com\ntoken: service-token\ngroups: []\n", 0600);
  ItemsProvider::Answer ask;
  ask.kind = ItemsProvider::Answer::Kind::notice;
  ask.notice = TypeIDAndData{"auth request", "", ""};
  (*app)->ip().applyUnrequested(ask);
  EXPECT_TRUE(Until([&] { return !(*app)->ip().isLoggedIn(); }));
  EXPECT_TRUE(Until([&] { return tray->toolTip() == "tarnwick"; }))
      << tray->toolTip().toStdString();
  // The user logs in: the agent's next folder list says so.
  (*app)->ip().setUserName("ann@example.com");
  ItemsProvider::Answer none;
  none.kind = ItemsProvider::Answer::Kind::folders;
  (*app)->ip().applyUnrequested(none);
  EXPECT_TRUE(Until([&] { return tray->toolTip() == "tarnwick - ann@example.com"; }))
      << tray->toolTip().toStdString();
  app->reset();
  // The next start knows the address before anyone types it.
  auto again = TarnwickApp::Make(o);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)->trayToolTip(), "tarnwick - ann@example.com");
  EXPECT_EQ((*again)->trayToolTip().indexOf("file@example.com"), -1);
  // A folder that cannot be read: the icon and the tooltip say so.
  (*again)->ip().updateItem({DirItem{std::nullopt, true, 1, "g", "/a",
                                     "Permissions error.  Cannot access (/a).  Please fix this "
                                     "issue and then restart."}});
  EXPECT_TRUE(Until([&] {
    return (*again)->trayIcon()->toolTip() ==
           "tarnwick - ann@example.com\nA folder needs attention";
  })) << (*again)->trayIcon()->toolTip().toStdString();
  const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
  EXPECT_EQ((*again)->trayIcon()->icon().pixmap(32, 32).toImage(),
            TraySymbolIcon("exclamationmark.triangle", text).pixmap(32, 32).toImage());
  again->reset();
  qunsetenv("XDG_CONFIG_HOME");
}

// The brightest and the darkest of the drawn (opaque) pixels' lightness.
std::pair<int, int> DrawnLightness(const QIcon& icon) {
  QImage img = icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
  int lo = 255, hi = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QColor c = img.pixelColor(x, y);
      if (c.alpha() < 200) continue;
      lo = std::min(lo, c.lightness());
      hi = std::max(hi, c.lightness());
    }
  return {lo, hi};
}

// The tray icon is drawn in the palette's text colour and follows a change
// of the palette: light on a dark panel, dark on a light one.
TEST(App, TheTrayIconFollowsThePalette) {
  QTemporaryDir home, res;
  AppOptions o = WaitingAgentApp(home, res);
  o.forceTray = true;
  const QPalette saved = QGuiApplication::palette();
  QPalette dark = saved;
  dark.setColor(QPalette::WindowText, QColor("#eeeeee"));
  dark.setColor(QPalette::Window, QColor("#1f1f1f"));
  QApplication::setPalette(dark);
  auto app = TarnwickApp::Make(o);
  ASSERT_TRUE(app.ok()) << app.error().Text();
  QSystemTrayIcon* tray = (*app)->trayIcon();
  ASSERT_NE(tray, nullptr);
  auto [darkLo, darkHi] = DrawnLightness(tray->icon());
  EXPECT_GE(darkLo, 200) << "every drawn pixel stands out on a dark panel";
  QPalette light = saved;
  light.setColor(QPalette::WindowText, QColor("#202020"));
  light.setColor(QPalette::Window, QColor("#f4f4f4"));
  QApplication::setPalette(light);
  EXPECT_TRUE(Until([&] { return DrawnLightness(tray->icon()).second <= 60; }))
      << DrawnLightness(tray->icon()).second;
  (void)darkHi;
  QApplication::setPalette(saved);
  app->reset();
  qunsetenv("XDG_CONFIG_HOME");
}

// A folder chooser opened from the popup takes the focus, which closes the
// popup: the popup comes back once the chooser has answered, with the
// chosen folder in its group at once, marked as being added.
TEST(App, ThePopupComesBackAfterTheChooserWithTheFolderBeingAdded) {
  QTemporaryDir home, res, docs;
  AppOptions o = WaitingAgentApp(home, res);
  o.forceTray = true;
  QWidget* frame = nullptr;
  int asked = 0;
  o.env.selectDir = [&](const std::optional<std::string>&) -> std::optional<std::string> {
    ++asked;
    if (frame) frame->hide();  // as the popup does when the chooser opens
    return docs.path().toStdString();
  };
  auto app = TarnwickApp::Make(o);
  ASSERT_TRUE(app.ok()) << app.error().Text();
  frame = (*app)->windowFrame();
  emit (*app)->trayIcon()->activated(QSystemTrayIcon::Trigger);
  ASSERT_TRUE(frame->isVisible());
  ItemsProvider::Answer groups;
  groups.kind = ItemsProvider::Answer::Kind::groups;
  groups.groups = {GroupItem{3, "Family", {}}};
  (*app)->ip().applyUnrequested(groups);
  (*app)->window()->tabs()->setCurrentIndex(1);
  QToolButton* add = nullptr;
  ASSERT_TRUE(Until([&] { return (add = frame->findChild<QToolButton*>("addFolder:3")) != nullptr; }));
  add->click();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(Until([&] { return frame->isVisible(); })) << "the popup is back";
  const std::string path = QDir(docs.path()).absolutePath().toStdString();
  EXPECT_TRUE(Until([&] {
    auto* note = frame->findChild<QLabel*>(QString::fromStdString("adding:" + path));
    return note != nullptr && note->isVisible() && note->text() == "Adding ...";
  }));
  ASSERT_EQ((*app)->ip().addingFolders().size(), 1u);
  EXPECT_EQ((*app)->ip().addingFolders()[0].path, path);
  app->reset();
  qunsetenv("XDG_CONFIG_HOME");
}

// A second copy asks the running one to show its window.
TEST(App, ASecondCopysRequestShowsTheWindow) {
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "popup" : "window");
    QTemporaryDir home, res;
    AppOptions o = WaitingAgentApp(home, res);
    o.forceTray = tray;
    auto app = TarnwickApp::Make(o);
    ASSERT_TRUE(app.ok()) << app.error().Text();
    QWidget* frame = (*app)->windowFrame();
    frame->hide();
    ASSERT_FALSE(frame->isVisible());
    std::atomic<int> answered{-1};
    const std::string dir = home.path().toStdString() + "/tidewell";
    std::thread second([&] { answered = AskRunningCopyToShow(dir) ? 1 : 0; });
    EXPECT_TRUE(Until([&] { return frame->isVisible() && answered.load() >= 0; }));
    second.join();
    EXPECT_EQ(answered.load(), 1);
    // Nobody listens in another folder.
    QTemporaryDir other;
    EXPECT_FALSE(AskRunningCopyToShow(other.path().toStdString(), 2000));
    app->reset();
  }
  qunsetenv("XDG_CONFIG_HOME");
}

// Without a tray, the first close of the window says that it ends the
// syncing and lets the user keep the window; later closes quit at once.
TEST(App, WithoutATrayTheFirstCloseSaysItEndsSyncing) {
  QTemporaryDir home, res;
  int quits = 0;
  AppOptions o = WaitingAgentApp(home, res, &quits);
  QSettings().remove("window/toldCloseQuits");
  int asked = 0;
  o.env.confirmCloseQuits = [&] {
    ++asked;
    return false;  // "Keep Open"
  };
  auto app = TarnwickApp::Make(o);
  ASSERT_TRUE(app.ok()) << app.error().Text();
  QWidget* frame = (*app)->windowFrame();
  ASSERT_TRUE(frame->isVisible());
  EXPECT_FALSE(frame->close());
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(frame->close());
  EXPECT_EQ(asked, 1) << "said once";
  EXPECT_EQ(quits, 1);
  app->reset();
  QSettings().remove("window/toldCloseQuits");
  qunsetenv("XDG_CONFIG_HOME");
}

// The folder chooser opens in the home folder, not in the working directory.
TEST(Choosers, TheFolderChooserStartsInTheHomeFolder) {
  QTemporaryDir home, cwd;
  ASSERT_TRUE(QDir().mkpath(home.path() + "/Pictures"));
  const QByteArray savedHome = qgetenv("HOME");
  const QString savedCwd = QDir::currentPath();
  qputenv("HOME", home.path().toUtf8());
  ASSERT_TRUE(QDir::setCurrent(cwd.path()));
  auto startsIn = [](const std::optional<std::string>& dir) {
    return DirPanel(dir)->directory().absolutePath().toStdString();
  };
  EXPECT_EQ(startsIn(std::nullopt), QDir(home.path()).absolutePath().toStdString());
  EXPECT_EQ(startsIn("~/Pictures"), QDir(home.path() + "/Pictures").absolutePath().toStdString());
  EXPECT_EQ(startsIn(cwd.path().toStdString()), QDir(cwd.path()).absolutePath().toStdString());
  QDir::setCurrent(savedCwd);
  qputenv("HOME", savedHome);
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
