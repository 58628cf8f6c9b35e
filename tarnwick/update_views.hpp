// tarnwick/update_views: the updater's pieces for the user interface, ready
// to be placed: the running build number, a view model that mirrors the
// updater's can-check flag, a "Check for Updates…" button that follows it,
// and a settings view with the two switches for automatic checks and
// automatic downloads. Main thread.
#pragma once

#include <QCheckBox>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace tarnwick {

class Updater;

// The build number the app was built with.
QString buildNumber();

// Mirrors the updater's can-check flag: the current value at once, then
// every new one. changed() fires before each write, as the model's does.
class CheckForUpdatesViewModel : public QObject {
  Q_OBJECT

 public:
  explicit CheckForUpdatesViewModel(Updater& updater, QObject* parent = nullptr);
  bool canCheckForUpdates() const { return canCheckForUpdates_; }

 signals:
  void changed();

 private:
  void Set(bool v);
  bool canCheckForUpdates_ = false;
};

// "Check for Updates…": starts an interactive check; disabled while the
// updater cannot start one.
class CheckForUpdatesView : public QWidget {
  Q_OBJECT

 public:
  explicit CheckForUpdatesView(Updater& updater, QWidget* parent = nullptr);
  QPushButton* button() const { return button_; }
  const CheckForUpdatesViewModel& model() const { return *model_; }

 private:
  Updater& updater_;
  CheckForUpdatesViewModel* model_;
  QPushButton* button_;
};

// The two switches, read from the updater once, when the view is made; each
// change is written to the updater. The second is disabled while automatic
// checks are off, and keeps its value.
class UpdaterSettingsView : public QWidget {
  Q_OBJECT

 public:
  explicit UpdaterSettingsView(Updater& updater, QWidget* parent = nullptr);
  QCheckBox* checksSwitch() const { return checks_; }
  QCheckBox* downloadsSwitch() const { return downloads_; }

 private:
  Updater& updater_;
  QCheckBox* checks_;
  QCheckBox* downloads_;
};

}  // namespace tarnwick
