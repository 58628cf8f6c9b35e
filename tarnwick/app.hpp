// tarnwick/app: the application entry: the one model, the agent it starts,
// the updater, and the menu window under the tray icon.
//
// With the gate on (always, on Linux) the tray icon follows the model's
// symbol and a left or middle click opens the menu window as a popup under
// it, which closes when it loses focus; the icon's context menu offers
// "Open tarnwick" and "Quit" (Ctrl+Q; trays that deliver only a
// context-menu request), and its tooltip names the app, while logged in the
// account's e-mail (the address of the last login, kept in the settings) and
// whether a folder needs attention. The icon is drawn in the palette's text
// colour and follows its changes, so it shows on dark and light panels. A
// chooser opened from the popup closes it; it opens again once the chooser
// has answered. A second copy's request (tarnwick/single_copy) shows the
// window. With no system tray on the desktop the window opens as an
// ordinary window, and closing it ends the app as "Quit" does (nothing else
// would be left on screen to reach it); the first such close says so and
// lets the user keep the window. The updater is started, both update settings are
// turned on, a background check runs at once and then once a day. With the
// gate off (tests only) the window is an ordinary one, a plain tray icon
// hosts the same view in its menu, and the app ends 600 seconds after start.
// Main thread.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

#include "tarnwick/items_provider.hpp"
#include "tarnwick/updater.hpp"
#include "tarnwick/view_env.hpp"

class QMenu;
class QWidget;

namespace tarnwick {

class AgentStarter;
class MenuBarView;
class SingleCopyServer;

struct AppOptions {
  bool isMacOS13 = true;
  std::string resourcesDir;  // empty: the installed one (korvel::ResourcesDir)
  ViewEnv env;
  UpdaterConfig updater;
  base::Clock* clock = nullptr;
  bool forceWindow = false;  // open the menu window as an ordinary window
  // Tests: build the tray icon even where the platform reports no tray.
  bool forceTray = false;
  // How often a request whose stamp the agent refused is sent again.
  int staleStampResends = pulsegate::PollManagerOptions{}.staleStampResends;
};

class TarnwickApp : public QObject {
  Q_OBJECT

 public:
  // Builds the model, starts the agent and shows the window or the icon.
  static base::Result<std::unique_ptr<TarnwickApp>> Make(AppOptions options);
  ~TarnwickApp() override;

  ItemsProvider& ip() { return *ip_; }
  Updater& updater() { return *updater_; }
  MenuBarView* window() { return view_; }
  QWidget* windowFrame() { return frame_; }
  QSystemTrayIcon* trayIcon() { return tray_.get(); }
  QMenu* trayMenu() { return trayMenu_.get(); }
  QMenu* legacyMenu() { return legacyMenu_.get(); }
  QSystemTrayIcon* legacyTrayIcon() { return legacyTray_.get(); }
  bool isPopup() const { return popup_; }

  // The daily update tick.
  void updateTick();
  // The tray icon's tooltip for the model's current state.
  QString trayToolTip() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit TarnwickApp(AppOptions options);
  base::Error Start();
  void TogglePopup();
  void OpenPopup();
  void ShowWindow();
  QIcon TrayIcon();
  void NoteAccount();

  AppOptions options_;
  std::unique_ptr<ItemsProvider> ip_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<AgentStarter> agent_;
  QWidget* frame_ = nullptr;  // owned here
  MenuBarView* view_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> trayMenu_;
  std::unique_ptr<QMenu> legacyMenu_;
  std::unique_ptr<QSystemTrayIcon> legacyTray_;
  QTimer daily_;
  QTimer quitTimer_;
  bool popup_ = false;
  bool quitOnClose_ = false;  // the window is the only way to reach the app
  bool wasLoggedIn_ = true;   // the model's login flag as last seen
  std::string traySymbol_;    // the symbol the tray icon shows
  SingleCopyServer* singleCopy_ = nullptr;
};

}  // namespace tarnwick
