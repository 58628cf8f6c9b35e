// The app's lists against the real agent: a folder list longer than the
// window with a long path (and screenshots of both, in tray-screenshots/
// of the build folder), and the status poll while the agent holds requests
// because the service cannot be reached (a host under .invalid, which never
// resolves).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "korvel/port.hpp"
#include "tarnwick/agent_start.hpp"
#include "tarnwick/app.hpp"
#include "tarnwick/content_view.hpp"
#include "tarnwick/items_provider.hpp"
#include "tarnwick/menu_bar_view.hpp"
#include "tarnwick/settings_view.hpp"
#include "tarnwick/test_util.hpp"
#include "tarnwick/view_parts.hpp"
#include "tests/e2e/devservice_process.hpp"
#include "tests/support/captured_stdout.hpp"
#include "tests/support/child.hpp"
#include "tests/support/client.hpp"

namespace {

using tarnwick::testing::Spin;
using tarnwick::testing::Until;

constexpr const char* kEmail = "lists@example.com";
constexpr const char* kPassword = "lists-secret-1";

void Shot(QWidget* w, const std::string& name) {
  QDir().mkpath(TRAY_SCREENSHOTS);
  Spin(50);
  QPixmap p = w->grab();
  ASSERT_FALSE(p.isNull());
  ASSERT_TRUE(p.save(QString::fromStdString(std::string(TRAY_SCREENSHOTS) + "/" + name + ".png")));
}

// A home of its own for each test.
std::optional<testsupport::TempDir> NewHome() {
  auto h = testsupport::TempDir::Make("tray-lists-");
  if (!h.ok()) return std::nullopt;
  ::setenv("HOME", h->path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h->path() + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", h->path().c_str(), 1);
  ::setenv("TIDEWELL_RESOURCES", TRAY_RESOURCES, 1);
  return std::move(*h);
}

class TrayLists : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok());
    auto h = NewHome();
    ASSERT_TRUE(h);
    home.emplace(std::move(*h));
    ::setenv("TIDEWELL_SERVICE_URL", svc.URL().c_str(), 1);
  }

  // The app with a chooser that answers `chosen`, its window shown.
  std::unique_ptr<tarnwick::TarnwickApp> StartApp() {
    tarnwick::AppOptions o;
    o.env.shortVersion = "0.1";
    o.env.quit = [] {};
    o.env.openURL = [](const std::string&) {};
    o.env.selectDir = [this](const std::optional<std::string>&) { return std::optional(chosen); };
    o.env.selectPhotoLibrary = [](const std::optional<std::string>&) {
      return std::optional<std::string>();
    };
    o.forceWindow = true;
    o.staleStampResends = testsupport::kAppStampResends;
    auto made = tarnwick::TarnwickApp::Make(o);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    if (!made.ok()) return nullptr;
    (*made)->windowFrame()->resize(700, 560);
    (*made)->windowFrame()->show();
    return std::move(*made);
  }

  e2e::DevService svc{{"--user", std::string(kEmail) + ":" + kPassword, "--group",
                       std::string("7:Docs:") + kEmail}};
  std::optional<testsupport::TempDir> home;
  std::string chosen;  // what the folder chooser answers
};

// More folders than the status tab shows, one of them with a long path: the
// list scrolls, the long path is shortened in the middle with its buttons in
// view, and a scrolled list stays where it is while the agent's answers come.
TEST_F(TrayLists, ALongFolderListScrollsAndLongPathsAreShortened) {
  auto made = StartApp();
  ASSERT_TRUE(made);
  auto& app = *made;
  auto* window = app.windowFrame();
  auto* view = app.window();
  ASSERT_TRUE(Until([&] { return view->showsLogin(); }, 180000));
  QTest::keyClicks(view->findChild<QLineEdit*>("email"), kEmail);
  QTest::keyClicks(view->findChild<QLineEdit*>("password"), kPassword);
  view->findChild<QPushButton*>("login")->click();
  ASSERT_TRUE(Until([&] { return !view->showsLogin(); }, 180000));
  view->tabs()->setCurrentIndex(1);
  ASSERT_TRUE(Until([&] { return view->findChild<QLabel*>("group:7") != nullptr; }, 90000));

  const std::string longPath = home->path() +
                               "/Documents/Clients/A client with a rather long name/Quarterly "
                               "reports with all their appendices and the notes/2026";
  std::vector<std::string> folders = {longPath};
  for (int i = 1; i <= 6; ++i) folders.push_back(home->path() + "/Folder " + std::to_string(i));
  // All folders of a group hold the group's files: a file name of each own,
  // so that they agree.
  for (size_t i = 0; i < folders.size(); ++i) {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folders[i])));
    std::ofstream(folders[i] + "/note-" + std::to_string(i) + ".txt") << "note " << i << "\n";
  }
  for (const auto& f : folders) {
    chosen = f;
    auto* add = view->findChild<QToolButton*>("addFolder:7");
    ASSERT_NE(add, nullptr);
    add->click();
    auto shown = [&] {
      return view->findChild<QLabel*>(QString::fromStdString("path:" + f)) != nullptr;
    };
    // Whether the agent has taken the folder into its configuration.
    auto inConf = [&] {
      std::ifstream in(home->path() + "/.config/tidewell/conf.yaml");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find(f) != std::string::npos;
    };
    // The model asks for the groups again once the restarted agent answers;
    // on a loaded machine that answer may come too late to be read, and a
    // user would open the tab again. The add request itself may end at its
    // time limit there before the agent took it: a user who sees no folder
    // come adds it again, and so does the test, once the request has surely
    // ended (its time limit is 30 s) and the agent's configuration still
    // lacks the folder.
    auto clicked = std::chrono::steady_clock::now();
    for (int i = 0; i < 9 && !Until(shown, 20000); ++i) {
      if (!inConf() && std::chrono::steady_clock::now() - clicked > std::chrono::seconds(90)) {
        // Found again: the tab may have made its buttons anew since.
        add = view->findChild<QToolButton*>("addFolder:7");
        ASSERT_NE(add, nullptr);
        add->click();
        clicked = std::chrono::steady_clock::now();
      }
      view->tabs()->setCurrentIndex(0);
      Spin(100);
      view->tabs()->setCurrentIndex(1);
    }
    ASSERT_TRUE(shown()) << f;
  }
  auto* settings = view->findChild<tarnwick::SettingsView*>();
  ASSERT_NE(settings, nullptr);
  auto* label = static_cast<tarnwick::ElidedLabel*>(
      view->findChild<QLabel*>(QString::fromStdString("path:" + longPath)));
  EXPECT_NE(label->shownText().toStdString(), longPath);
  EXPECT_EQ(label->toolTip().toStdString(), longPath);
  auto* stop = view->findChild<QToolButton*>(QString::fromStdString("stop:" + longPath));
  QWidget* viewport = settings->scrollArea()->viewport();
  EXPECT_LE(stop->mapTo(viewport, QPoint(stop->width(), 0)).x(), viewport->width());
  Shot(window, "11-settings-long-path");

  // The status tab: every folder reported, the list scrolled to its end.
  view->tabs()->setCurrentIndex(0);
  ASSERT_TRUE(Until([&] { return app.ip().dirItems().size() == folders.size(); }, 300000));
  auto* status = view->contentView();
  QScrollBar* bar = status->scrollArea()->verticalScrollBar();
  ASSERT_TRUE(Until([&] { return bar->maximum() > 0; }, 30000));
  bar->setValue(bar->maximum());
  const int at = bar->value();
  Shot(window, "12-status-scrolled");
  // The answers keep coming while the folders sync; the list stays put.
  auto upToDate = [&] {
    for (const auto& d : app.ip().dirItems()) {
      if (d.progress() < 1.0) return false;
    }
    return true;
  };
  ASSERT_TRUE(Until(upToDate, 300000));
  EXPECT_EQ(bar->value(), at);
  auto* web = status->findChild<QToolButton*>(QString::fromStdString("openWeb:" + longPath));
  ASSERT_NE(web, nullptr);
  QWidget* statusViewport = status->scrollArea()->viewport();
  bar->setValue(0);
  Spin(50);
  EXPECT_LE(web->mapTo(statusViewport, QPoint(web->width(), 0)).x(), statusViewport->width());
  Shot(window, "13-status-long-path");
}

// The agent holds a "getGroups" until it has a login, as it holds it in
// its retry while the network is gone; each showing of the settings tab asks
// for the groups at once and 5 seconds later. The requests it holds must end
// at their time limit and never keep the status poll from getting through.
TEST(TrayOffline, HeldRequestsEndAndTheStatusPollGetsThrough) {
  auto home = NewHome();
  ASSERT_TRUE(home);
  ::setenv("TIDEWELL_SERVICE_URL", "http://files.tidewell.invalid", 1);
  testsupport::CapturedStdout out;

  tarnwick::ItemsProviderOptions o;
  o.serviceHost = "files.tidewell.invalid";
  o.process.resourcesDir = TRAY_RESOURCES;
  o.staleStampResends = testsupport::kAppStampResends;
  // Short, so that the test sees held requests end; the poll's own limit
  // stays as the app has it.
  o.requestTimeLimit = base::seconds(3);
  auto made = tarnwick::ItemsProvider::Make(o);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto& ip = **made;
  tarnwick::AgentStarter agent(ip, true, true, TRAY_RESOURCES);
  ASSERT_FALSE(agent.Start());

  // The agent has no login: it answers the status poll at once.
  ASSERT_TRUE(Until([&] { return !ip.isLoggedIn(); }, 120000)) << out.Text();

  tarnwick::ViewEnv env;
  tarnwick::SettingsView settings(ip, env);
  constexpr int kShowings = 20;
  int mostInFlight = 0;
  for (int i = 0; i < kShowings; ++i) {
    settings.show();
    Spin(100);
    settings.hide();
    mostInFlight = std::max(mostInFlight, ip.inFlight());
  }
  // Past the second request of every showing.
  for (int i = 0; i < 60; ++i) {
    Spin(100);
    mostInFlight = std::max(mostInFlight, ip.inFlight());
  }
  // One "getGroups" and the poll's "ping", never more.
  EXPECT_LE(mostInFlight, 2);
  // A held request ended at its limit.
  EXPECT_TRUE(Until([&] { return out.Text().find("/request\": timeout\n") != std::string::npos; },
                    60000));
  // The status poll still gets through, answer after answer.
  const int64_t answered = ip.statusAnswers();
  EXPECT_TRUE(Until([&] { return ip.statusAnswers() >= answered + 20; }, 120000))
      << answered << " " << ip.statusAnswers();
  EXPECT_FALSE(ip.isLoggedIn());
  agent.Stop();
}

// Another local account listens on the app's port before the agent can
// take it (it read the port from the agent's command line, or was quicker
// after an exit): the agent moves to another free port, the status poll
// gets answers, and the holder of the port never sees a connection.
TEST(TrayPortTaken, TheAgentMovesAndNothingReachesTheOtherUsersPort) {
  auto home = NewHome();
  ASSERT_TRUE(home);
  ::setenv("TIDEWELL_SERVICE_URL", "http://files.tidewell.invalid", 1);
  testsupport::CapturedStdout out;
  auto port = korvel::RandomOpenPort(8001, 9000);
  ASSERT_TRUE(port.ok()) << port.error().Text();
  constexpr const char* kSquatter =
      "import socket, sys\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
      "s.listen(64)\n"
      "print('ready', flush=True)\n"
      "held = []\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    held.append(c)\n"
      "    print('connection', flush=True)\n";
  testsupport::ChildOptions so;
  if (::geteuid() == 0) so.args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a : {std::string("/usr/bin/python3"), std::string("-c"),
                               std::string(kSquatter), std::to_string(*port)})
    so.args.push_back(a);
  auto squatter = testsupport::Child::Start(so);
  ASSERT_TRUE(squatter.ok()) << squatter.error().Text();
  ASSERT_TRUE((*squatter)->WaitStdout("ready\n", base::seconds(60))) << (*squatter)->Stderr();

  tarnwick::ItemsProviderOptions o;
  o.port = *port;
  o.serviceHost = "files.tidewell.invalid";
  o.process.resourcesDir = TRAY_RESOURCES;
  o.staleStampResends = testsupport::kAppStampResends;
  auto made = tarnwick::ItemsProvider::Make(o);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto& ip = **made;
  tarnwick::AgentStarter agent(ip, true, true, TRAY_RESOURCES);
  ASSERT_FALSE(agent.Start());
  EXPECT_TRUE(Until([&] { return ip.statusAnswers() >= 3; }, 120000)) << out.Text();
  agent.Stop();
  const std::string seen = (*squatter)->Stdout();
  EXPECT_EQ(seen.find("connection"), std::string::npos) << seen;
  const std::string text = out.Text();
  EXPECT_EQ(text.find("o: listening: 127.0.0.1:" + std::to_string(*port) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("listening: 127.0.0.1:"), std::string::npos) << text;
}

// devservice on a port of the test's choosing and a data folder that
// outlives it, so that the service can go away and come back as it was.
class ComingAndGoingService {
 public:
  explicit ComingAndGoingService(std::string dataDir) : data_(std::move(dataDir)) {}
  // Starts it (port 0: any); the port it listens on, 0 on failure.
  int Start(int port) {
    testsupport::ChildOptions o;
    o.args = {DEVSERVICE_BINARY, "--listen", "127.0.0.1:" + std::to_string(port), "--data", data_,
              "--test-controls", "--user", std::string(kEmail) + ":" + kPassword, "--group",
              std::string("7:Docs:") + kEmail};
    auto c = testsupport::Child::Start(o);
    if (!c.ok()) return 0;
    child_ = std::move(*c);
    const std::string mark = "listening: 127.0.0.1:";
    if (!child_->WaitStdout(mark, base::seconds(60)) || !child_->WaitStdout("\n", base::seconds(30)))
      return 0;
    std::string out = child_->Stdout();
    return std::atoi(out.c_str() + out.find(mark) + mark.size());
  }
  void Stop() {
    if (!child_) return;
    child_->Signal(SIGKILL);
    (void)child_->Wait(base::seconds(60));
    child_.reset();
  }
  ~ComingAndGoingService() { Stop(); }

 private:
  std::string data_;
  std::unique_ptr<testsupport::Child> child_;
};

size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// While the service cannot be reached: a folder added is kept and carried
// out once the service is back; an app started then lists the folders of
// the configuration as connecting, its agent waits instead of ending, and
// everything comes back by itself with the service.
TEST(TrayOutage, AFolderAddedMeanwhileIsKeptAndAStartListsTheFolders) {
  auto home = NewHome();
  ASSERT_TRUE(home);
  auto data = testsupport::TempDir::Make("tray-outage-data-");
  ASSERT_TRUE(data.ok());
  ComingAndGoingService svc(data->path());
  const int port = svc.Start(0);
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("TIDEWELL_SERVICE_URL", url.c_str(), 1);
  const std::string first = home->path() + "/First", second = home->path() + "/Second";
  ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(second.c_str(), 0700), 0);
  std::string chosen = first;
  testsupport::CapturedStdout out;

  auto startApp = [&] {
    tarnwick::AppOptions o;
    o.env.shortVersion = "0.1";
    o.env.quit = [] {};
    o.env.openURL = [](const std::string&) {};
    o.env.selectDir = [&](const std::optional<std::string>&) { return std::optional(chosen); };
    o.forceWindow = true;
    o.staleStampResends = testsupport::kAppStampResends;
    auto made = tarnwick::TarnwickApp::Make(o);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    if (made.ok()) {
      (*made)->windowFrame()->resize(700, 560);
      (*made)->windowFrame()->show();
    }
    return made.ok() ? std::move(*made) : nullptr;
  };
  auto listed = [](tarnwick::TarnwickApp& app, const std::string& path) {
    for (const auto& g : app.ip().groups())
      if (std::find(g.walkPaths.begin(), g.walkPaths.end(), path) != g.walkPaths.end())
        return true;
    return false;
  };
  auto status = [](tarnwick::TarnwickApp& app, const std::string& path) {
    for (const auto& d : app.ip().dirItems())
      if (d.path == path) return d.status;
    return std::string("<none>");
  };

  auto app = startApp();
  ASSERT_TRUE(app);
  auto* view = app->window();
  ASSERT_TRUE(Until([&] { return view->showsLogin(); }, 180000));
  QTest::keyClicks(view->findChild<QLineEdit*>("email"), kEmail);
  QTest::keyClicks(view->findChild<QLineEdit*>("password"), kPassword);
  view->findChild<QPushButton*>("login")->click();
  ASSERT_TRUE(Until([&] { return !view->showsLogin(); }, 180000));
  view->tabs()->setCurrentIndex(1);
  ASSERT_TRUE(Until([&] { return view->findChild<QToolButton*>("addFolder:7") != nullptr; }, 90000));
  view->findChild<QToolButton*>("addFolder:7")->click();
  ASSERT_TRUE(Until([&] { return listed(*app, first); }, 180000)) << out.Text();
  ASSERT_TRUE(Until([&] { return status(*app, first) == "Up to date"; }, 180000));

  // 1. The service goes away; a folder added now shows at once as being
  // added, and is added once the service is back.
  svc.Stop();
  chosen = second;
  const size_t failuresBefore = Count(out.Text(), "publish failure");
  view->findChild<QToolButton*>("addFolder:7")->click();
  QLabel* adding = nullptr;
  ASSERT_TRUE(Until([&] {
    return (adding = view->findChild<QLabel*>(QString::fromStdString("adding:" + second))) != nullptr;
  }));
  EXPECT_TRUE(adding->isVisible());
  // The request ends unanswered (the agent cannot reach the service) and is
  // kept: it is still shown as being added.
  ASSERT_TRUE(Until([&] { return Count(out.Text(), "publish failure") > failuresBefore; }, 120000));
  Shot(app->windowFrame(), "14-settings-adding-while-offline");
  EXPECT_EQ(app->ip().addingFolders().size(), 1u);
  ASSERT_EQ(svc.Start(port), port);
  ASSERT_TRUE(Until([&] { return listed(*app, second); }, 240000)) << out.Text();
  EXPECT_TRUE(app->ip().addingFolders().empty());
  EXPECT_TRUE(Until([&] { return status(*app, second) == "Up to date"; }, 180000));
  EXPECT_TRUE(app->ip().addRefusal().empty());

  // 2. A start while the service is away: the folders of the configuration
  // are listed as connecting, and the agent waits without ending.
  app.reset();
  svc.Stop();
  const size_t exitsBefore = Count(out.Text(), "task exited");
  const size_t retriesBefore = Count(out.Text(), "the service cannot be reached, retrying");
  app = startApp();
  ASSERT_TRUE(app);
  view = app->window();
  ASSERT_TRUE(Until([&] {
    return status(*app, first) == "Connecting..." && status(*app, second) == "Connecting...";
  }, 120000)) << out.Text();
  EXPECT_FALSE(view->showsLogin());
  ASSERT_TRUE(Until([&] {
    return Count(out.Text(), "the service cannot be reached, retrying") >= retriesBefore + 3;
  }, 120000));
  EXPECT_EQ(Count(out.Text(), "task exited"), exitsBefore) << out.Text();
  Shot(app->windowFrame(), "15-status-service-unreachable");
  // Back by itself once the service is.
  ASSERT_EQ(svc.Start(port), port);
  EXPECT_TRUE(Until([&] {
    return status(*app, first) == "Up to date" && status(*app, second) == "Up to date";
  }, 240000)) << status(*app, first) << " / " << status(*app, second);
  EXPECT_EQ(Count(out.Text(), "task exited"), exitsBefore);
  app.reset();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
