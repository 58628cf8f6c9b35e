/*
 * Keeps a check button and two settings switches in step with the updater. The updater's flag
 * reaches the button in two hops: the updater's signal updates the view model, whose changed()
 * makes the button read the flag. The switches go the other way: they are read once and then write
 * each toggle back.
 */
#include "tarnwick/update_views.hpp"

#include <QVBoxLayout>

#include "tarnwick/updater.hpp"
#include "tarnwick/view_parts.hpp"

#ifndef TARNWICK_BUILD
#error "TARNWICK_BUILD must be defined by the build"
#endif

namespace tarnwick {

// Two steps are needed so that the macro argument is expanded before it is quoted: with
// TARNWICK_BUILD defined as 42 the result is "42", not "TARNWICK_BUILD".
#define TARNWICK_TEXT_(x) #x
#define TARNWICK_TEXT(x) TARNWICK_TEXT_(x)

QString buildNumber() { return QStringLiteral(TARNWICK_TEXT(TARNWICK_BUILD)); }

CheckForUpdatesViewModel::CheckForUpdatesViewModel(Updater& updater, QObject* parent)
    : QObject(parent) {
  connect(&updater, &Updater::canCheckForUpdatesChanged, this, &CheckForUpdatesViewModel::Set);
  Set(updater.canCheckForUpdates());
}

void CheckForUpdatesViewModel::Set(bool v) {
  emit changed();
  canCheckForUpdates_ = v;
}

CheckForUpdatesView::CheckForUpdatesView(Updater& updater, QWidget* parent)
    : QWidget(parent), updater_(updater) {
  model_ = new CheckForUpdatesViewModel(updater, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  button_ = new QPushButton(tr("Check for Updates\u2026"), this);
  button_->setObjectName("checkForUpdates");
  layout->addWidget(button_);
  button_->setEnabled(model_->canCheckForUpdates());
  // changed() comes before the write: read the flag after it.
  connect(model_, &CheckForUpdatesViewModel::changed, this, [this] {
    // Queued, so it runs once Set has stored the new value; read directly, a change from false to
    // true would still give false.
    QMetaObject::invokeMethod(
        this, [this] { button_->setEnabled(model_->canCheckForUpdates()); }, Qt::QueuedConnection);
  });
  connect(button_, &QPushButton::clicked, this, [this] { updater_.checkForUpdates(); });
}

UpdaterSettingsView::UpdaterSettingsView(Updater& updater, QWidget* parent)
    : QWidget(parent), updater_(updater) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPad, kPad, kPad, kPad);
  checks_ = new QCheckBox(tr("Automatically check for updates"), this);
  checks_->setObjectName("automaticallyChecksForUpdates");
  downloads_ = new QCheckBox(tr("Automatically download updates"), this);
  downloads_->setObjectName("automaticallyDownloadsUpdates");
  layout->addWidget(checks_);
  layout->addWidget(downloads_);
  // Set before the connections below, so that loading the stored values does not write them back.
  checks_->setChecked(updater.automaticallyChecksForUpdates());
  downloads_->setChecked(updater.automaticallyDownloadsUpdates());
  downloads_->setEnabled(checks_->isChecked());
  connect(checks_, &QCheckBox::toggled, this, [this](bool on) {
    updater_.setAutomaticallyChecksForUpdates(on);
    downloads_->setEnabled(on);
  });
  connect(downloads_, &QCheckBox::toggled, this,
          [this](bool on) { updater_.setAutomaticallyDownloadsUpdates(on); });
}

}  // namespace tarnwick
