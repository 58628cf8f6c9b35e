// The update views: the build number, the check button that follows the
// updater's can-check flag, and the two settings switches.
#include "tarnwick/update_views.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLayout>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <filesystem>

#include "base/base64.hpp"
#include "tarnwick/test_util.hpp"
#include "tarnwick/update_dialog.hpp"
#include "tarnwick/update_testing.hpp"
#include "tarnwick/updater.hpp"
#include "tests/e2e/devservice_process.hpp"

namespace tarnwick {
namespace {

using testing::Until;

#define TEXT_(x) #x
#define TEXT(x) TEXT_(x)

class UpdateViews : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
    QSettings().clear();
    std::filesystem::create_directories(UPDATE_SCREENSHOTS);  // pictures for a reviewer
  }
  UpdaterConfig Live(const std::string& feed) {
    UpdaterConfig c;
    c.feedURL = feed;
    c.publicKey = testing::TestPublicKey();
    c.build = 41;
    c.installRoot = dir_.path().toStdString();
    return c;
  }
  QTemporaryDir dir_;
};

TEST_F(UpdateViews, BuildNumberIsTheBuildsSetting) {
  EXPECT_EQ(buildNumber(), QString(TEXT(TARNWICK_BUILD)));
  EXPECT_FALSE(buildNumber().isEmpty());
}

TEST_F(UpdateViews, CheckButtonFollowsTheCanCheckFlag) {
  e2e::DevService svc({});
  ASSERT_TRUE(svc.ok());
  const std::string archive = testing::TarWriter().File("bin/tarnwick", "x", 0755).Gz();
  base::Json j = {{"version", "2.42"},
                  {"build", 42},
                  {"archive", base::Base64Encode(archive)},
                  {"signature",
                   base::Base64Encode(testing::SignBuild(
                       42, archive, {},
                       {"2.42", svc.URL() + "/assets/releases/linux/tarnwick-42.html", ""}))},
                  {"notes", ""}};
  ASSERT_TRUE(svc.Control("publish-app", j.dump()));

  // Over an updater that cannot check (not started): disabled from the
  // start, until the flag turns true.
  Updater u(Live(svc.URL() + "/assets/releases/linux/tarnwick.json"));
  CheckForUpdatesView view(u);
  view.show();
  EXPECT_EQ(view.button()->text(), QString::fromUtf8("Check for Updates\xE2\x80\xA6"));
  EXPECT_FALSE(view.model().canCheckForUpdates());
  EXPECT_FALSE(view.button()->isEnabled());
  u.startUpdater();
  EXPECT_TRUE(view.model().canCheckForUpdates()) << "the model takes each value as it comes";
  ASSERT_TRUE(Until([&] { return view.button()->isEnabled(); }));
  EXPECT_TRUE(view.grab().save(UPDATE_SCREENSHOTS "/check-for-updates.png"));

  // A view made over an updater that can check is enabled at once.
  CheckForUpdatesView second(u);
  EXPECT_TRUE(second.model().canCheckForUpdates());
  EXPECT_TRUE(second.button()->isEnabled());

  // Pressing it starts an interactive check: the button is disabled while
  // it runs and while its offer is open, and enabled again after "Later".
  view.button()->click();
  EXPECT_EQ(u.checksStarted(), 1);
  ASSERT_TRUE(Until([&] { return !view.button()->isEnabled() && !second.button()->isEnabled(); }));
  ASSERT_TRUE(Until([&] { return u.dialog() && u.dialog()->laterButton()->isVisible(); }));
  EXPECT_FALSE(view.button()->isEnabled());
  u.dialog()->laterButton()->click();
  ASSERT_TRUE(Until([&] { return view.button()->isEnabled() && second.button()->isEnabled(); }));

  // An inert updater never enables it.
  Updater inert(UpdaterConfig{});
  inert.startUpdater();
  CheckForUpdatesView third(inert);
  testing::Spin(50);
  EXPECT_FALSE(third.button()->isEnabled());
}

TEST_F(UpdateViews, SettingsSwitchesWriteEachChange) {
  Updater u(Live(""));
  u.setAutomaticallyChecksForUpdates(true);
  u.setAutomaticallyDownloadsUpdates(true);
  UpdaterSettingsView view(u);
  view.show();
  QCheckBox* checks = view.checksSwitch();
  QCheckBox* downloads = view.downloadsSwitch();
  EXPECT_EQ(checks->text(), "Automatically check for updates");
  EXPECT_EQ(downloads->text(), "Automatically download updates");
  EXPECT_TRUE(checks->isChecked());
  EXPECT_TRUE(downloads->isChecked());
  EXPECT_TRUE(downloads->isEnabled());

  // Checks off: written at once; downloads disabled but kept, in the view
  // and in the updater.
  checks->click();
  EXPECT_FALSE(u.automaticallyChecksForUpdates());
  EXPECT_FALSE(downloads->isEnabled());
  EXPECT_TRUE(downloads->isChecked());
  EXPECT_TRUE(u.automaticallyDownloadsUpdates());
  EXPECT_TRUE(view.grab().save(UPDATE_SCREENSHOTS "/updater-settings-checks-off.png"));
  checks->click();
  EXPECT_TRUE(u.automaticallyChecksForUpdates());
  EXPECT_TRUE(downloads->isEnabled());
  EXPECT_TRUE(view.grab().save(UPDATE_SCREENSHOTS "/updater-settings.png"));

  // Back and forth: every change is written.
  std::vector<bool> seen;
  for (int i = 0; i < 3; ++i) {
    downloads->click();
    seen.push_back(u.automaticallyDownloadsUpdates());
  }
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(QSettings().value("updates/automaticallyDownloads").toBool()) << "kept in QSettings";

  // The view was read once: it does not follow later changes by others.
  u.setAutomaticallyChecksForUpdates(false);
  EXPECT_TRUE(checks->isChecked());

  // A view made over off settings starts off, its second switch disabled.
  UpdaterSettingsView fresh(u);
  EXPECT_FALSE(fresh.checksSwitch()->isChecked());
  EXPECT_FALSE(fresh.downloadsSwitch()->isChecked());
  EXPECT_FALSE(fresh.downloadsSwitch()->isEnabled());
  QMargins m = fresh.layout()->contentsMargins();
  EXPECT_GT(m.left(), 0);
  EXPECT_EQ(m.left(), m.top());
}

}  // namespace
}  // namespace tarnwick
