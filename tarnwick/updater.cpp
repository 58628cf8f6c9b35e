/*
 * Runs one update session at a time, from reading the feed to an installed build, an opened page,
 * a dismissal or a failure. Check and Install hand their slow work to one worker thread, which
 * posts the result back to the updater's own thread, where CheckDone and InstallDone decide what
 * follows. busy_ holds from Check until End, also while an offer waits for the user, so each path
 * must reach End or no further check can start. startUpdater must come first, and without a feed
 * address and a valid key nothing is checked.
 */
#include "tarnwick/updater.hpp"

#include <QDesktopServices>
#include <QSettings>
#include <QUrl>
#include <filesystem>
#include <system_error>

#include "base/output.hpp"
#include "tarnwick/items_provider.hpp"
#include "tarnwick/update_dialog.hpp"
#include "tarnwick/update_fetch.hpp"
#include "tarnwick/update_install.hpp"

namespace tarnwick {

namespace {

void Say(const std::string& line) { base::Stdout().Write("updates: " + OneLine(line)); }

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

Updater::Updater(UpdaterConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)) {
  // A key that cannot be parsed leaves key_ empty, which makes the updater inert; the reason is
  // kept for startUpdater to print.
  if (!config_.publicKey.empty()) {
    auto k = UpdateKey::FromBase64(config_.publicKey);
    if (k.ok())
      key_ = std::move(*k);
    else
      keyError_ = k.error().Text();
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Updater::~Updater() {
  // Cancelling first lets a running job give up early, and the join must come before the members
  // go, since the job uses this to post its result. The dialog has no parent, so it is deleted
  // here.
  cancel_();
  if (worker_.joinable()) worker_.join();
  delete dialog_.data();
}

bool Updater::inert() const { return config_.feedURL.empty() || !key_; }

void Updater::startUpdater() {
  started_ = true;
  if (inert() && !saidInert_) {
    saidInert_ = true;
    if (!keyError_.empty())
      Say(keyError_ + "; updates are off");
    else
      base::Stdout().Write("updates: no update feed or signing key set; updates are off");
  }
  // Sent on each call, also when inert, when the value is false.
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

std::string Updater::Root() const {
  if (!config_.installRoot.empty()) return config_.installRoot;
  std::error_code ec;
  // The running executable's own path; if it cannot be read the root is empty and Writable answers
  // false, so the release page is offered.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : InstallRootOf(exe.string());
}

bool Updater::Writable() const {
  std::string root = Root();
  if (root.empty()) return false;
  return config_.writable ? config_.writable(root) : InstallWritable(root);
}

UpdateDialog& Updater::Dialog() {
  if (dialog_) return *dialog_;
  dialog_ = new UpdateDialog;
  connect(dialog_, &UpdateDialog::installClicked, this, [this] {
    if (offered_) Install(*offered_, true);
  });
  connect(dialog_, &UpdateDialog::pageClicked, this, [this] {
    if (offered_) OpenPage(*offered_);
  });
  // While a check or an install works, busy_ is set and no offer is held, so dismissing does
  // nothing: the window stays for the result.
  connect(dialog_, &UpdateDialog::dismissed, this, [this] {
    if (offered_) {  // "Later": the offer ends; a later check offers it again
      offered_.reset();
      dialog_->hide();
      End(Outcome::Dismissed, "");
    } else if (!busy_) {
      dialog_->hide();
    }
  });
  return *dialog_;
}

// Assigning to a thread that is still joinable would end the program, so the last one is joined
// first.
void Updater::RunWorker(std::function<void(const base::Context&)> job) {
  if (worker_.joinable()) worker_.join();  // the last job has posted its result
  worker_ = std::thread([job = std::move(job), ctx = ctx_] { job(ctx); });
}

void Updater::Check(bool interactive) {
  if (!started_ || inert()) return;
  if (busy_) {
    if (interactive && dialog_ && dialog_->isVisible()) dialog_->raise();
    return;
  }
  ++checks_;
  SetBusy(true);
  if (interactive) Dialog().ShowWorking(tr("Checking for updates"), tr("Reading the update feed…"));
  RunWorker([this, interactive, url = config_.feedURL](const base::Context& ctx) {
    auto feed = FetchUpdateFeed(ctx, url);
    QMetaObject::invokeMethod(
        this, [this, interactive, feed] { CheckDone(interactive, feed); }, Qt::QueuedConnection);
  });
}

void Updater::CheckDone(bool interactive, base::Result<UpdateFeedEntry> feed) {
  if (!feed.ok()) return Fail(interactive, feed.error().Text());
  const UpdateFeedEntry& e = *feed;
  // An equal number counts as not newer: with build 41 running, 40 and 41 end here and 42 goes on.
  // The text names only the running build, as the feed's signature is not checked yet.
  if (e.build <= config_.build) {
    std::string text = "build " + std::to_string(config_.build) + " is the newest";
    if (interactive)
      Dialog().ShowResult(
          tr("You're up to date!"),
          tr("tarnwick build %1 is the newest build available.").arg(config_.build));
    return End(Outcome::UpToDate, text);
  }
  // Worked out before the signature check, because a refusal is told in the dialog if a quiet
  // install would have followed. Writable is asked last, only when the other two hold.
  const bool quietInstall = !interactive && automaticallyDownloadsUpdates() && Writable();
  // Nothing of the feed is shown, nor anything fetched, before its
  // signature holds: the text, the page and the build are the signer's.
  if (auto bad = CheckFeedSignature(e, *key_)) {
    // A check the user asked for, or an install the user relies on, says
    // that a build was refused; an offer that could only have been shown
    // stays unshown.
    if (interactive || quietInstall) return Refused(interactive, bad.Text());
    return Fail(false, bad.Text());
  }
  Say("build " + std::to_string(e.build) + " (version " + e.version + ") is available");
  if (quietInstall) return Install(e, false);
  Offer(e);
}

void Updater::Refused(bool interactive, const std::string& what) {
  Say(what);
  Dialog().ShowResult(interactive ? tr("Update Error") : tr("Update refused"),
                      interactive ? Q(what)
                                  : tr("A new build of tarnwick was published, but it failed its "
                                       "check and was not installed: %1")
                                        .arg(Q(what)));
  End(Outcome::Failed, what);
}

void Updater::Offer(const UpdateFeedEntry& e) {
  offered_ = e;
  // No End here: the session stays busy until the user installs, opens the page or dismisses the
  // offer.
  outcome_ = Outcome::Offered;
  Dialog().ShowOffer(Q(e.version), e.build, config_.build, Q(e.notes), Writable());
}

// By value: e may be offered_ itself, which this resets.
void Updater::Install(UpdateFeedEntry e, bool interactive) {
  offered_.reset();
  if (interactive)
    Dialog().ShowWorking(tr("Installing the update"),
                         tr("Downloading and checking tarnwick %1…").arg(Q(e.version)));
  // The job gets copies of the entry, key, root and build number, so it reads no data member of
  // the updater off its thread.
  RunWorker([this, e, interactive, key = *key_, root = Root(),
             running = config_.build](const base::Context& ctx) {
    base::Error err;
    // The archive waits in a file, never in memory, until its checks passed.
    auto archive = FetchArchive(ctx, e);
    // Each step runs only if the one before gave no error, so nothing is mapped or unpacked until
    // the size, hash and signature checks pass.
    if (!archive.ok()) {
      err = archive.error();
    } else if (auto bad = CheckArchiveDigest(
                   (*archive)->size(), [&] { return (*archive)->Sha256Hex(); }, e, key, running)) {
      err = bad;
    } else if (auto view = (*archive)->Map(); !view.ok()) {
      err = view.error();
    } else if (auto placed = InstallArchive(*view, root, e.build); !placed.ok()) {
      err = placed.error();
    }
    QMetaObject::invokeMethod(
        this, [this, e, interactive, err] { InstallDone(e, interactive, err); },
        Qt::QueuedConnection);
  });
}

void Updater::InstallDone(const UpdateFeedEntry& e, bool interactive, base::Error err) {
  // A quiet install tells what became of it too: the user never asked, and
  // would otherwise learn nothing of a refused build or of the next start's.
  if (err) return Refused(interactive, err.Text());
  std::string text = "version " + e.version + " (build " + std::to_string(e.build) +
                     ") is installed; it runs from the next start";
  Say(text);
  Dialog().ShowResult(tr("Update installed"),
                      tr("tarnwick %1 (build %2) is installed. It starts the next time you "
                         "open tarnwick.")
                          .arg(Q(e.version))
                          .arg(e.build));
  End(Outcome::Installed, text);
}

void Updater::OpenPage(UpdateFeedEntry e) {
  offered_.reset();
  if (dialog_) dialog_->hide();
  if (config_.openPage)
    config_.openPage(e.page);
  else
    QDesktopServices::openUrl(QUrl(Q(e.page)));
  End(Outcome::PageOpened, e.page);
}

void Updater::Fail(bool interactive, const std::string& what) {
  Say(what);
  if (interactive) Dialog().ShowResult(tr("Update Error"), Q(what));
  End(Outcome::Failed, what);
}

void Updater::End(Outcome o, std::string message) {
  // Result first, then the flag, then the signal: whoever hears of the change can read the
  // outcome, and a handler of sessionEnded can start the next check at once.
  outcome_ = o;
  message_ = std::move(message);
  SetBusy(false);
  emit sessionEnded();
}

}  // namespace tarnwick
