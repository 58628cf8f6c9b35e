// tarnwick/app: the application entry: the one model, the agent it starts,
// the updater, and the menu window under the tray icon.
//
// With the gate on (always, on Linux) the tray icon follows the model's
// symbol and a click opens the menu window as a popup under it, which closes
// when it loses focus; with no system tray on the desktop the window opens
// as an ordinary window. The updater is started, both update settings are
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

struct AppOptions {
  bool isMacOS13 = true;
  std::string resourcesDir;  // empty: the installed one (korvel::ResourcesDir)
  ViewEnv env;
  UpdaterConfig updater;
  base::Clock* clock = nullptr;
  bool forceWindow = false;  // open the menu window as an ordinary window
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
  QMenu* legacyMenu() { return legacyMenu_.get(); }
  QSystemTrayIcon* legacyTrayIcon() { return legacyTray_.get(); }
  bool isPopup() const { return popup_; }

  // The daily update tick.
  void updateTick();

 private:
  explicit TarnwickApp(AppOptions options);
  base::Error Start();
  void TogglePopup();

  AppOptions options_;
  std::unique_ptr<ItemsProvider> ip_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<AgentStarter> agent_;
  QWidget* frame_ = nullptr;  // owned here
  MenuBarView* view_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> legacyMenu_;
  std::unique_ptr<QSystemTrayIcon> legacyTray_;
  QTimer daily_;
  QTimer quitTimer_;
  bool popup_ = false;
};

}  // namespace tarnwick
