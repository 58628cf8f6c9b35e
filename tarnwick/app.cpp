#include "tarnwick/app.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "base/output.hpp"
#include "korvel/port.hpp"
#include "korvel/resources.hpp"
#include "korvel/single_instance.hpp"
#include "mervox/routes/routes.hpp"
#include "platform/confdir/confdir.hpp"
#include "tarnwick/agent_start.hpp"
#include "tarnwick/launch_at_login.hpp"
#include "tarnwick/menu_bar_view.hpp"
#include "tarnwick/single_copy.hpp"
#include "tarnwick/symbols.hpp"

namespace tarnwick {

base::Result<std::unique_ptr<TarnwickApp>> TarnwickApp::Make(AppOptions options) {
  std::unique_ptr<TarnwickApp> app(new TarnwickApp(std::move(options)));
  if (auto err = app->Start()) return err;
  return app;
}

TarnwickApp::TarnwickApp(AppOptions options) : options_(std::move(options)) {}

TarnwickApp::~TarnwickApp() {
  // The agent's runs end before the model they report to.
  if (agent_) agent_->Stop();
  delete frame_;
}

base::Error TarnwickApp::Start() {
  auto service = mervox::routes::ServiceAddressFromEnvironment();
  if (!service.ok()) return service.error();
  if (service->overridden) base::Stdout().Write("service override: " + service->url);
  std::string resources =
      options_.resourcesDir.empty() ? korvel::ResourcesDir() : options_.resourcesDir;
  ItemsProviderOptions ipo{options_.clock, 0, service->url + "/", service->host};
  ipo.process.resourcesDir = resources;
  ipo.staleStampResends = options_.staleStampResends;
  auto made = ItemsProvider::Make(ipo);
  if (!made.ok()) return made.error();
  ip_ = std::move(*made);

  bool gate = options_.isMacOS13;
  if (gate && !LaunchAtLogin::isEnabled()) LaunchAtLogin::setEnabled(true);

  PlaceWaitingAgents(resources, options_.updater.build);
  agent_ = std::make_unique<AgentStarter>(*ip_, gate, gate, resources);

  // The updater reads the feed of the same service as the agent.
  if (options_.updater.feedURL.empty())
    options_.updater.feedURL = service->url + "/assets/releases/linux/tarnwick.json";
  if (!options_.updater.openPage) options_.updater.openPage = options_.env.openURL;
  updater_ = std::make_unique<Updater>(options_.updater);
  if (gate) {
    updater_->startUpdater();
    updater_->setAutomaticallyDownloadsUpdates(true);
    updater_->setAutomaticallyChecksForUpdates(true);
    updater_->checkForUpdatesInBackground();
    daily_.setInterval(86400 * 1000);
    connect(&daily_, &QTimer::timeout, this, [this] { updateTick(); });
    daily_.start();
  }

  // The popup closes when a chooser takes the focus: it comes back once the
  // chooser has answered, so the user sees the folder being added.
  for (auto* choose : {&options_.env.selectDir, &options_.env.selectPhotoLibrary}) {
    if (!*choose) continue;
    *choose = [this, inner = *choose](const std::optional<std::string>& dir) {
      auto chosen = inner(dir);
      if (popup_) QTimer::singleShot(0, this, [this] { OpenPopup(); });
      return chosen;
    };
  }

  // The menu window.
  frame_ = new QWidget;
  frame_->setObjectName("menuWindow");
  frame_->setWindowTitle("tarnwick");
  auto* layout = new QVBoxLayout(frame_);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new MenuBarView(*ip_, options_.env);
  layout->addWidget(view_);

  bool haveTray = QSystemTrayIcon::isSystemTrayAvailable() || options_.forceTray;
  bool tray = haveTray && !options_.forceWindow;
  if (gate) {
    if (tray) {
      popup_ = true;
      frame_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
      tray_ = std::make_unique<QSystemTrayIcon>(TrayIcon());
      tray_->setToolTip(trayToolTip());
      // The window's entry point and its "Quit", for trays that only ever
      // ask for a context menu.
      trayMenu_ = std::make_unique<QMenu>();
      trayMenu_->setObjectName("trayMenu");
      connect(trayMenu_->addAction(tr("Open tarnwick")), &QAction::triggered, this,
              [this] { OpenPopup(); });
      QAction* quit = trayMenu_->addAction(tr("Quit"));
      quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
      connect(quit, &QAction::triggered, this, [this] {
        if (options_.env.quit) options_.env.quit();
      });
      tray_->setContextMenu(trayMenu_.get());
      connect(tray_.get(), &QSystemTrayIcon::activated, this,
              [this](QSystemTrayIcon::ActivationReason r) {
                if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick ||
                    r == QSystemTrayIcon::MiddleClick)
                  TogglePopup();
              });
      connect(ip_.get(), &ItemsProvider::changed, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
              NoteAccount();
              if (ip_->menuBarString() != traySymbol_) tray_->setIcon(TrayIcon());
              tray_->setToolTip(trayToolTip());
            },
            Qt::QueuedConnection);
      });
      tray_->show();
    } else {
      quitOnClose_ = true;
      frame_->show();
    }
  } else {
    // Closing the window leaves the plain status item, where a tray shows it;
    // without one the window is all there is.
    quitOnClose_ = !haveTray;
    frame_->show();
    // The plain status item: a fixed drive icon whose menu hosts the window.
    legacyMenu_ = std::make_unique<QMenu>();
    auto* action = new QWidgetAction(legacyMenu_.get());
    auto* host = new QWidget;
    host->setFixedSize(550, 450);
    auto* hl = new QVBoxLayout(host);
    hl->addWidget(new MenuBarView(*ip_, options_.env));
    action->setDefaultWidget(host);
    legacyMenu_->addAction(action);
    legacyTray_ = std::make_unique<QSystemTrayIcon>(SymbolIcon("internaldrive"));
    legacyTray_->setContextMenu(legacyMenu_.get());
    legacyTray_->show();
    quitTimer_.setSingleShot(true);
    quitTimer_.setInterval(600 * 1000);
    connect(&quitTimer_, &QTimer::timeout, this, [this] {
      if (options_.env.quit) options_.env.quit();
    });
    quitTimer_.start();
  }

  // The window's events, and with them the application's palette changes
  // (the panel's colours come with them).
  frame_->installEventFilter(this);

  // A second copy asks this one to show its window.
  singleCopy_ = new SingleCopyServer(this);
  connect(singleCopy_, &SingleCopyServer::showRequested, this, [this] { ShowWindow(); });
  if (auto dir = korvel::SingleInstanceLockDir(); dir.ok()) {
    if (auto err = platform::confdir::MakeDirs(*dir))
      base::Println("single copy socket:", OneLine(err.Text()));
    else if (QString err = singleCopy_->listen(*dir); !err.isEmpty())
      base::Println("single copy socket:", OneLine(err.toStdString()));
  }
  return agent_->Start();
}

QIcon TarnwickApp::TrayIcon() {
  traySymbol_ = ip_->menuBarString();
  QIcon icon = TraySymbolIcon(traySymbol_, QGuiApplication::palette().color(QPalette::WindowText));
  return icon.isNull() ? SymbolIcon(traySymbol_) : icon;
}

void TarnwickApp::NoteAccount() {
  // The address the user logged in with, kept for the next start.
  const bool in = ip_->isLoggedIn();
  if (in && !wasLoggedIn_ && !ip_->userName().empty())
    QSettings().setValue("account/email", QString::fromStdString(ip_->userName()));
  wasLoggedIn_ = in;
}

void TarnwickApp::ShowWindow() {
  if (popup_) {
    OpenPopup();
    return;
  }
  frame_->show();
  frame_->raise();
  frame_->activateWindow();
}

bool TarnwickApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == frame_ && event->type() == QEvent::ApplicationPaletteChange && tray_) {
    tray_->setIcon(TrayIcon());
    return false;
  }
  if (watched == frame_ && event->type() == QEvent::Close && quitOnClose_) {
    // The window manager's close (Alt+F4, the title bar's button) of the
    // one window: the app ends as "Quit" ends it. The first time, the user
    // is told that this ends the syncing and may keep the window.
    QSettings settings;
    if (!settings.value("window/toldCloseQuits", false).toBool() && options_.env.confirmCloseQuits) {
      settings.setValue("window/toldCloseQuits", true);
      if (!options_.env.confirmCloseQuits()) {
        event->ignore();
        return true;
      }
    }
    if (options_.env.quit) options_.env.quit();
  }
  return QObject::eventFilter(watched, event);
}

QString TarnwickApp::trayToolTip() const {
  QString name = QStringLiteral("tarnwick");
  if (ip_->isLoggedIn()) {
    // The address of this copy's login: the one typed in this run, else the
    // one kept from the last login.
    QString email = QSettings().value("account/email").toString();
    if (!email.isEmpty()) name += " - " + email;
  }
  if (ip_->needsAttention()) name += tr("\nA folder needs attention");
  return name;
}

void TarnwickApp::updateTick() {
  base::Stdout().Write("scheduled update check");
  if (updater_->sessionInProgress()) return;
  updater_->checkForUpdatesInBackground();
}

void TarnwickApp::TogglePopup() {
  if (frame_->isVisible()) {
    frame_->hide();
    return;
  }
  OpenPopup();
}

void TarnwickApp::OpenPopup() {
  if (frame_->isVisible()) {
    frame_->raise();
    frame_->activateWindow();
    return;
  }
  frame_->adjustSize();
  QRect icon = tray_->geometry();
  QPoint at = icon.isValid() ? QPoint(icon.center().x() - frame_->width() / 2, icon.bottom())
                             : QCursor::pos();
  if (QScreen* s = QGuiApplication::screenAt(at)) {
    QRect area = s->availableGeometry();
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - frame_->width())));
    if (at.y() + frame_->height() > area.bottom()) at.setY(std::max(area.top(), icon.top() - frame_->height()));
  }
  frame_->move(at);
  frame_->show();
  frame_->activateWindow();
}

}  // namespace tarnwick
