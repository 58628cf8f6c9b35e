// The tray app against the real agent and devservice: log in, add a folder,
// see it sync, heal a killed agent, stop the folder, log out; and the
// installed program ending its agent when it ends. Screenshots of every
// view state go to the build folder (tray-screenshots/).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <fstream>

#include "tarnwick/app.hpp"
#include "tarnwick/content_view.hpp"
#include "tarnwick/menu_bar_view.hpp"
#include "tarnwick/settings_view.hpp"
#include "tarnwick/test_util.hpp"
#include "tests/e2e/devservice_process.hpp"
#include "tests/support/child.hpp"
#include "tests/support/client.hpp"

namespace {

using tarnwick::testing::Spin;
using tarnwick::testing::Until;

constexpr const char* kEmail = "tray@example.com";
constexpr const char* kPassword = "tray-secret-1";
constexpr int kBulkFiles = 200;

void Shot(QWidget* w, const std::string& name) {
  QDir().mkpath(TRAY_SCREENSHOTS);
  Spin(50);
  QPixmap p = w->grab();
  ASSERT_FALSE(p.isNull());
  ASSERT_TRUE(p.save(QString::fromStdString(std::string(TRAY_SCREENSHOTS) + "/" + name + ".png")));
}

// The agent process a tarnwick process runs: its child named mervox-linux-*.
pid_t AgentChildOf(pid_t parent) {
  QDir proc("/proc");
  for (const QString& e : proc.entryList(QDir::Dirs)) {
    bool ok = false;
    pid_t pid = e.toInt(&ok);
    if (!ok) continue;
    std::ifstream stat("/proc/" + e.toStdString() + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::string comm = text.substr(text.find('(') + 1, close - text.find('(') - 1);
    int ppid = std::atoi(text.c_str() + close + 4);
    if (ppid == parent && comm.starts_with("mervox-linux")) return pid;
  }
  return 0;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok());
    auto h = testsupport::TempDir::Make("tray-e2e-");
    ASSERT_TRUE(h.ok());
    home.emplace(std::move(*h));
    ::setenv("HOME", home->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home->path() + "/.config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home->path().c_str(), 1);
    ::setenv("TIDEWELL_SERVICE_URL", svc.URL().c_str(), 1);
    ::setenv("TIDEWELL_RESOURCES", TRAY_RESOURCES, 1);
    folder = home->path() + "/Sync";
    ::mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/hello.txt") << "hello from the tray test\n";
    // Enough files that the first sync takes a while to watch.
    ::mkdir((folder + "/bulk").c_str(), 0700);
    for (int i = 0; i < kBulkFiles; ++i) {
      std::ofstream(folder + "/bulk/f" + std::to_string(i) + ".txt") << "file " << i << "\n";
    }
  }

  bool ServiceHas(const std::string& path) {
    for (const auto& e : svc.State()) {
      if (e.value("Path", "") == path && !e.value("Deleted", false)) return true;
    }
    return false;
  }

  e2e::DevService svc{{"--user", std::string(kEmail) + ":" + kPassword, "--group",
                       std::string("7:Docs:") + kEmail}};
  std::optional<testsupport::TempDir> home;
  std::string folder;
};

TEST_F(Tray, LoginAddFolderSyncStopAndLogout) {
  tarnwick::AppOptions o;
  o.env.shortVersion = "0.1";
  o.env.quit = [] {};
  o.env.openURL = [](const std::string&) {};
  std::string chosen = folder;
  o.env.selectDir = [&](const std::optional<std::string>&) { return std::optional(chosen); };
  o.env.selectPhotoLibrary = [](const std::optional<std::string>&) {
    return std::optional<std::string>();
  };
  o.forceWindow = true;
  // Each click sends one request: on a loaded machine it may miss the
  // agent's 10 ms window more than the app's one resend allows.
  o.staleStampResends = testsupport::kAppStampResends;
  auto made = tarnwick::TarnwickApp::Make(o);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto& app = **made;
  auto* window = app.windowFrame();
  auto* view = app.window();
  window->resize(700, 560);
  window->show();

  // The agent has no login: the form.
  ASSERT_TRUE(Until([&] { return view->showsLogin(); }, 180000));
  Shot(window, "01-login-form");

  QTest::keyClicks(view->findChild<QLineEdit*>("email"), kEmail);
  QTest::keyClicks(view->findChild<QLineEdit*>("password"), kPassword);
  Shot(window, "02-login-form-filled");
  view->findChild<QPushButton*>("login")->click();
  ASSERT_TRUE(Until([&] { return !view->showsLogin(); }, 180000));
  EXPECT_EQ(view->tabs()->currentIndex(), 0);
  ASSERT_TRUE(Until([&] {
    return view->contentView()->shape() == tarnwick::ContentView::Shape::placeholder;
  }, 90000));
  Shot(window, "03-status-no-folder");

  // The settings tab lists the account's group.
  view->tabs()->setCurrentIndex(1);
  ASSERT_TRUE(Until([&] { return view->findChild<QLabel*>("group:7") != nullptr; }, 90000));
  EXPECT_EQ(view->findChild<QLabel*>("group:7")->text(), "Docs (#7)");
  Shot(window, "04-settings-group");

  // The tab asks for the groups again 5 s after it was shown; past that, only
  // the model can bring the added folder into the list.
  Spin(5500);

  // Adding the folder restarts the agent; the group requests sent meanwhile
  // are lost, and the model asks again once the agent is back, so the tab
  // shows the folder without being opened again.
  view->findChild<QToolButton*>("addFolder:7")->click();
  // At once as being added, then as the agent lists it.
  QLabel* adding = nullptr;
  ASSERT_TRUE(Until([&] {
    return (adding = view->findChild<QLabel*>(QString::fromStdString("adding:" + folder))) != nullptr;
  }));
  EXPECT_TRUE(adding->isVisible());
  ASSERT_TRUE(Until([&] {
    return view->findChild<QLabel*>(QString::fromStdString("path:" + folder)) != nullptr &&
           adding->isHidden();
  }, 180000));
  Shot(window, "05-settings-folder-added");

  // The status tab shows the folder syncing.
  view->tabs()->setCurrentIndex(0);
  ASSERT_TRUE(Until([&] { return !app.ip().dirItems().empty(); }, 180000));
  if (app.ip().dirItems()[0].progress() < 1.0) Shot(window, "06-status-folder-syncing");
  auto upToDate = [&] {
    for (const auto& d : app.ip().dirItems()) {
      if (d.path == folder && d.progress() == 1.0) return true;
    }
    return false;
  };
  ASSERT_TRUE(Until(upToDate, 300000));
  ASSERT_TRUE(Until([&] { return ServiceHas("hello.txt"); }, 90000));
  for (int i = 0; i < kBulkFiles; ++i) {
    EXPECT_TRUE(ServiceHas("bulk/f" + std::to_string(i) + ".txt")) << i;
  }
  EXPECT_EQ(app.ip().menuBarString(), "internaldrive");
  Shot(window, "07-status-up-to-date");

  // A killed agent is started again and reports the folder again.
  pid_t agentPid = app.ip().pm().processManager().currentPid();
  ASSERT_GT(agentPid, 0);
  ::kill(agentPid, SIGKILL);
  ASSERT_TRUE(Until([&] {
    pid_t now = app.ip().pm().processManager().currentPid();
    return now > 0 && now != agentPid;
  }, 180000));
  std::ofstream(folder + "/after-restart.txt") << "written while the agent restarted\n";
  ASSERT_TRUE(Until([&] { return ServiceHas("after-restart.txt"); }, 300000));
  ASSERT_TRUE(Until(upToDate, 300000));

  // Stop watching: the row goes at once and stays gone.
  view->tabs()->setCurrentIndex(1);
  ASSERT_TRUE(Until([&] {
    return view->findChild<QToolButton*>(QString::fromStdString("stop:" + folder)) != nullptr;
  }, 90000));
  view->findChild<QToolButton*>(QString::fromStdString("stop:" + folder))->click();
  Spin(100);
  EXPECT_EQ(view->findChild<QLabel*>(QString::fromStdString("path:" + folder)), nullptr);
  EXPECT_TRUE(app.ip().dirItems().empty());
  Shot(window, "08-settings-folder-stopped");
  Spin(12000);  // the agent's stop work and a few status rounds
  EXPECT_TRUE(app.ip().dirItems().empty());
  EXPECT_EQ(view->findChild<QLabel*>(QString::fromStdString("path:" + folder)), nullptr);
  view->tabs()->setCurrentIndex(0);
  Shot(window, "09-status-after-stop");
  // Nothing of the user's was deleted.
  EXPECT_TRUE(QFile::exists(QString::fromStdString(folder + "/hello.txt")));

  // Logout brings the form back, with the address kept.
  view->tabs()->setCurrentIndex(1);
  view->findChild<QToolButton*>("logout")->click();
  ASSERT_TRUE(Until([&] { return view->showsLogin(); }, 180000));
  EXPECT_EQ(view->findChild<QLineEdit*>("email")->text(), kEmail);
  EXPECT_EQ(view->findChild<QLineEdit*>("password")->text(), "");
  Shot(window, "10-login-after-logout");
}

TEST_F(Tray, TheProgramEndsItsAgentWhenItEnds) {
  testsupport::ChildOptions co;
  co.args = {TARNWICK_BINARY};
  co.env = {"QT_QPA_PLATFORM=offscreen", "TIDEWELL_RESOURCES"};
  auto c = testsupport::Child::Start(co);
  ASSERT_TRUE(c.ok());
  auto& tray = **c;
  ASSERT_TRUE(tray.WaitStdout("run release mervox-linux-", base::seconds(30))) << tray.Stderr();
  ASSERT_TRUE(tray.WaitStdout("o: ", base::seconds(60))) << tray.Stdout();
  pid_t agent = 0;
  ASSERT_TRUE(Until([&] { return (agent = AgentChildOf(tray.Pid())) > 0; }, 90000));
  // A second copy on the same configuration folder asks the running one to
  // show its window and ends at once, before it starts an agent, also when
  // started from a shell without the session's runtime folder.
  testsupport::ChildOptions co2 = co;
  co2.env.push_back("XDG_RUNTIME_DIR");
  auto second = testsupport::Child::Start(co2);
  ASSERT_TRUE(second.ok());
  auto st = (*second)->Wait(base::seconds(30));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Exited(0));
  EXPECT_NE((*second)->Stdout().find("The running copy shows its window.\n"
                                     "Application already opened.  Exiting ..."),
            std::string::npos)
      << (*second)->Stdout();
  EXPECT_EQ((*second)->Stdout().find("run release"), std::string::npos);

  tray.Signal(SIGTERM);
  ASSERT_TRUE(tray.Wait(base::seconds(30)).has_value());
  // The agent watches its parent every 2 seconds.
  EXPECT_TRUE(Until([&] { return ::kill(agent, 0) != 0; }, 60000));
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
