// tarnwick/launch_at_login: the app as a login item, through an XDG
// autostart entry, ${XDG_CONFIG_HOME:-~/.config}/autostart/tarnwick.desktop.
//
// Enabled means the entry exists and is not hidden; turning it on writes the
// entry anew (to a temporary file in the same folder, synced and renamed
// into place), turning it off removes it. Nothing is cached: every read
// looks at the file. A failure is logged once to the system journal
// ("Failed to enable launch at login: ..." / "... disable ...") and, with no
// journal, to standard error; it never reaches the caller. Every write,
// successful or not, notifies the shared Observable once, before the file is
// touched. Main thread.
#pragma once

#include <QCheckBox>
#include <QObject>
#include <string>

#include "base/error.hpp"

namespace tarnwick::LaunchAtLogin {

// The autostart entry's path.
std::string EntryPath();
// The command the entry starts (this executable).
void SetExecutable(std::string path);

bool isEnabled();
void setEnabled(bool v);

// Lets views follow the switch, whoever changed it.
class Observable : public QObject {
  Q_OBJECT

 public:
  bool isEnabled() const { return LaunchAtLogin::isEnabled(); }
  void setEnabled(bool v) { LaunchAtLogin::setEnabled(v); }
  void announce() { emit willChange(); }

 signals:
  void willChange();
};
Observable& observable();

// The switch, labelled "Launch at login" unless told otherwise.
class Toggle : public QCheckBox {
  Q_OBJECT

 public:
  explicit Toggle(const QString& label = QStringLiteral("Launch at login"),
                  QWidget* parent = nullptr);
};

// The last message logged (tests).
std::string LastLogMessage();

}  // namespace tarnwick::LaunchAtLogin
