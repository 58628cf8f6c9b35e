// tarnwick/updater: the app's own small update component.
//
// It offers what the app asks of an updater: start at once or not, the
// automatic-check and automatic-download settings (kept with QSettings),
// background and interactive checks, a busy flag and an observable
// can-check flag. It reads the service's update feed; without a feed
// address or without the public key that signs builds it is inert and says
// so once. Main thread.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

namespace tarnwick {

struct UpdaterConfig {
  std::string feedURL;    // the feed's JSON; empty: no updates
  std::string publicKey;  // base64 of the raw Ed25519 key; empty: no updates
  int64_t build = 0;      // the running build
};

class Updater : public QObject {
  Q_OBJECT

 public:
  explicit Updater(UpdaterConfig config, QObject* parent = nullptr);

  // Starts the updater (the controller's "start at once").
  void startUpdater();
  bool started() const { return started_; }
  bool inert() const;

  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool v);
  bool automaticallyDownloadsUpdates() const;
  void setAutomaticallyDownloadsUpdates(bool v);

  // A check that shows nothing unless it finds an update.
  void checkForUpdatesInBackground();
  // A check that shows its progress and its result.
  void checkForUpdates();
  // A check, a download or an installation is under way.
  bool sessionInProgress() const { return busy_; }
  bool canCheckForUpdates() const { return started_ && !busy_ && !inert(); }

  // How many checks were started (tests).
  int checksStarted() const { return checks_; }

 signals:
  void canCheckForUpdatesChanged(bool canCheck);

 private:
  void Check(bool interactive);
  void SetBusy(bool b);

  UpdaterConfig config_;
  bool started_ = false;
  bool busy_ = false;
  bool saidInert_ = false;
  int checks_ = 0;
};

}  // namespace tarnwick
