// tarnwick: the tray application of the folder sync system. It starts the
// agent, shows each folder's status and relays the user's actions.
#include <QApplication>
#include <QCoreApplication>

#include "base/appexit.hpp"
#include "base/output.hpp"
#include "korvel/single_instance.hpp"
#include "tarnwick/app.hpp"
#include "tarnwick/single_copy.hpp"

#ifndef TARNWICK_VERSION
#error "TARNWICK_VERSION must be defined by the build"
#endif
#ifndef TARNWICK_BUILD
#error "TARNWICK_BUILD must be defined by the build"
#endif
#ifndef TARNWICK_UPDATE_KEY
#define TARNWICK_UPDATE_KEY ""
#endif

// A second copy asks the running one to show its window and ends before it
// starts anything.
void ShowRunningCopyIfThere(int argc, char** argv) {
  auto held = korvel::AcquireSingleInstanceLock();
  if (!held.ok()) {
    base::Println("single instance check:", held.error().Text());
    return;
  }
  if (*held) return;
  {
    QCoreApplication core(argc, argv);
    auto dir = korvel::SingleInstanceLockDir();
    if (dir.ok() && tarnwick::AskRunningCopyToShow(*dir))
      base::Println("The running copy shows its window.");
  }
  base::Println("Application already opened.  Exiting ...");
  base::Exit(0);
}

int main(int argc, char** argv) {
  ShowRunningCopyIfThere(argc, argv);
  QApplication qapp(argc, argv);
  QApplication::setOrganizationName("tidewell");
  QApplication::setApplicationName("tarnwick");
  QApplication::setApplicationVersion(TARNWICK_VERSION);
  QApplication::setQuitOnLastWindowClosed(false);

  tarnwick::AppOptions o;
  o.env = tarnwick::DesktopViewEnv(TARNWICK_VERSION);
  o.updater.build = TARNWICK_BUILD;
  o.updater.publicKey = TARNWICK_UPDATE_KEY;
  auto app = tarnwick::TarnwickApp::Make(std::move(o));
  if (!app.ok()) {
    base::Eprintf("tarnwick: {}", app.error().Text());
    base::Exit(1);
  }
  int rc = qapp.exec();
  // Threads may still hold the model: end without static destructors.
  base::Exit(rc);
}
