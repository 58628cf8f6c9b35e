#include "tarnwick/view_env.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

#include "tarnwick/choosers.hpp"

namespace tarnwick {

ViewEnv DesktopViewEnv(std::string shortVersion) {
  ViewEnv env;
  env.shortVersion = std::move(shortVersion);
  env.quit = [] { QApplication::quit(); };
  env.openURL = [](const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
  };
  env.selectDir = selectDir;
  env.selectPhotoLibrary = selectPhotoLibrary;
  return env;
}

}  // namespace tarnwick
