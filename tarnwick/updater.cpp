#include "tarnwick/updater.hpp"

#include <QSettings>

#include "base/output.hpp"

namespace tarnwick {

Updater::Updater(UpdaterConfig config, QObject* parent) : QObject(parent), config_(std::move(config)) {}

bool Updater::inert() const { return config_.feedURL.empty() || config_.publicKey.empty(); }

void Updater::startUpdater() {
  started_ = true;
  if (inert() && !saidInert_) {
    saidInert_ = true;
    base::Stdout().Write("updates: no update feed or signing key set; updates are off");
  }
  emit canCheckForUpdatesChanged(canCheckForUpdates());
}

bool Updater::automaticallyChecksForUpdates() const {
  return QSettings().value("updates/automaticallyChecks", false).toBool();
}

void Updater::setAutomaticallyChecksForUpdates(bool v) {
  QSettings().setValue("updates/automaticallyChecks", v);
}

bool Updater::automaticallyDownloadsUpdates() const {
  return QSettings().value("updates/automaticallyDownloads", false).toBool();
}

void Updater::setAutomaticallyDownloadsUpdates(bool v) {
  QSettings().setValue("updates/automaticallyDownloads", v);
}

void Updater::checkForUpdatesInBackground() { Check(false); }
void Updater::checkForUpdates() { Check(true); }

void Updater::SetBusy(bool b) {
  busy_ = b;
  emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void Updater::Check(bool interactive) {
  (void)interactive;
  if (!started_ || inert() || busy_) return;
  ++checks_;
}

}  // namespace tarnwick
