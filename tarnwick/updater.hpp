// tarnwick/updater: the app's own small update component.
//
// It offers what the app asks of an updater: start at once or not, the
// automatic-check and automatic-download settings (kept with QSettings),
// background and interactive checks, a busy flag and an observable can-check
// flag. A check reads the service's update feed and compares its build
// number with the running one. A newer build is offered in the updater's
// own dialog (tarnwick/update_dialog), or, from a background check with
// automatic downloads on, installed quietly. An install downloads the
// archive over verified TLS (plain http only on loopback), checks that the
// build is newer than the running one, the archive's length, SHA-256 and
// Ed25519 signature against the public key the app was built with (the
// signature covers the platform, the build number, the SHA-256 and all the
// feed shows: version, page and notes; it is checked on the feed before
// anything is offered or fetched), and only then unpacks it beside the installed
// files and renames the app into place; the build's agents wait until the
// new app starts (tarnwick/update_install). Nothing downloaded is run.
// Where the installed files cannot be replaced by this user, the dialog
// offers the release's web page instead. A quiet install says in the
// dialog what it did: installed, or refused and why. Without a feed
// address or a valid public key the updater is inert and says so once.
//
// Downloads run on a worker thread of the updater's; their results come back
// to the main thread. Everything else: main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "tarnwick/update_dialog.hpp"
#include "tarnwick/update_feed.hpp"
#include "tarnwick/update_verify.hpp"

namespace tarnwick {

struct UpdaterConfig {
  std::string feedURL;    // the feed's JSON; empty: no updates
  std::string publicKey;  // base64 of the raw Ed25519 key; empty: no updates
  int64_t build = 0;      // the running build
  // The folder that holds bin/tarnwick; empty: the running executable's.
  std::string installRoot;
  // Whether this user may replace the installed files; empty: the file
  // system's answer (tests of a read-only install, which run as root, set it).
  std::function<bool(const std::string& root)> writable;
  // Opens a web page; empty: the desktop's browser.
  std::function<void(const std::string& url)> openPage;
};

class Updater : public QObject {
  Q_OBJECT

 public:
  explicit Updater(UpdaterConfig config, QObject* parent = nullptr);
  ~Updater() override;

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
  // A check, a download, an installation or an offer is under way.
  bool sessionInProgress() const { return busy_; }
  bool canCheckForUpdates() const { return started_ && !busy_ && !inert(); }

  // How a session ended.
  enum class Outcome { None, UpToDate, Offered, Installed, PageOpened, Dismissed, Failed };
  Outcome lastOutcome() const { return outcome_; }
  // The text of the last failure, or of the last result.
  const std::string& lastMessage() const { return message_; }
  // The updater's window while it shows something, else null.
  UpdateDialog* dialog() const { return dialog_; }
  // How many checks were started.
  int checksStarted() const { return checks_; }

 signals:
  void canCheckForUpdatesChanged(bool canCheck);
  // A session (a check and what followed it) has ended.
  void sessionEnded();

 private:
  void Check(bool interactive);
  void SetBusy(bool b);
  void CheckDone(bool interactive, base::Result<UpdateFeedEntry> feed);
  void Offer(const UpdateFeedEntry& e);
  void Install(UpdateFeedEntry e, bool interactive);
  void InstallDone(const UpdateFeedEntry& e, bool interactive, base::Error err);
  void OpenPage(UpdateFeedEntry e);
  void End(Outcome o, std::string message);
  void Fail(bool interactive, const std::string& what);
  // A build refused by its checks: told in the dialog, also after a quiet
  // install.
  void Refused(bool interactive, const std::string& what);
  void RunWorker(std::function<void(const base::Context&)> job);
  std::string Root() const;
  bool Writable() const;
  UpdateDialog& Dialog();

  UpdaterConfig config_;
  std::optional<UpdateKey> key_;
  std::string keyError_;
  bool started_ = false;
  bool busy_ = false;
  bool saidInert_ = false;
  int checks_ = 0;
  Outcome outcome_ = Outcome::None;
  std::string message_;
  std::optional<UpdateFeedEntry> offered_;
  QPointer<UpdateDialog> dialog_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread worker_;
};

}  // namespace tarnwick
