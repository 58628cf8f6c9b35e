// tarnwick: the tray application of the folder sync system. It starts the
// agent, shows each folder's status and relays the user's actions.
#include <QApplication>

#include "base/appexit.hpp"
#include "base/output.hpp"
#include "korvel/single_instance.hpp"
#include "tarnwick/app.hpp"

#ifndef TARNWICK_VERSION
#error "TARNWICK_VERSION must be defined by the build"
#endif
#ifndef TARNWICK_BUILD
#error "TARNWICK_BUILD must be defined by the build"
#endif
#ifndef TARNWICK_UPDATE_KEY
#define TARNWICK_UPDATE_KEY ""
#endif

int main(int argc, char** argv) {
  // A second copy ends before it starts anything.
  korvel::ExitAppIfAlreadyOpen();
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
