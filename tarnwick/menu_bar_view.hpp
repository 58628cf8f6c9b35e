// tarnwick/menu_bar_view: the menu window's root: the login form while the
// model says the user is logged out, else two tabs, "Status" (the status
// list and the version line) and "Settings" (the settings list and its
// footer: launch at login, "Logout", the version line and "Quit"). Turning
// from the form to the tabs opens "Status". Main thread.
#pragma once

#include <QWidget>

#include "tarnwick/items_provider.hpp"
#include "tarnwick/view_env.hpp"

class QStackedWidget;
class QTabWidget;

namespace tarnwick {

class ContentView;
class LoginView;
class SettingsView;

class MenuBarView : public QWidget {
  Q_OBJECT

 public:
  MenuBarView(ItemsProvider& ip, const ViewEnv& env, QWidget* parent = nullptr);
  bool showsLogin() const;
  QTabWidget* tabs() const { return tabs_; }
  ContentView* contentView() const { return content_; }
  SettingsView* settingsView() const { return settings_; }
  LoginView* loginView() const { return login_; }

 private:
  void Follow();

  ItemsProvider& ip_;
  const ViewEnv& env_;
  QStackedWidget* stack_;
  LoginView* login_;
  QTabWidget* tabs_;
  ContentView* content_;
  SettingsView* settings_;
};

}  // namespace tarnwick
