/*
 * Fills a ViewEnv with lambdas over Qt and the chooser functions; photoLibraries and isMacOS13
 * keep the struct's defaults.
 */
#include "tarnwick/view_env.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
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
  // exec() blocks in its own event loop until the question is answered, so the local box outlives
  // its use. Escape or closing the box counts as the reject button, so only a click on Quit
  // returns true.
  env.confirmCloseQuits = [] {
    QMessageBox box(QMessageBox::Question, QObject::tr("Quit tarnwick?"),
                    QObject::tr("There is no system tray on this desktop, so closing this window "
                                "quits tarnwick and your folders stop syncing until you start it "
                                "again."));
    box.setObjectName("closeQuitsQuestion");
    QPushButton* quit = box.addButton(QObject::tr("Quit"), QMessageBox::AcceptRole);
    box.addButton(QObject::tr("Keep Open"), QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == quit;
  };
  return env;
}

}  // namespace tarnwick
