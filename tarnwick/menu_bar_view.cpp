/*
 * Puts the login form and the tabbed main page in one stack and lets the model's login state
 * choose between them. Buttons only publish requests or call the ViewEnv; the page turns later,
 * when the model reports a change and Follow compares the wanted page with the shown one. The
 * constructor builds both pages once and they are kept, so whatever must start fresh is reset in
 * Follow. The model and ViewEnv references are passed on to child views and must outlive them all.
 */
#include "tarnwick/menu_bar_view.hpp"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "tarnwick/content_view.hpp"
#include "tarnwick/launch_at_login.hpp"
#include "tarnwick/login_view.hpp"
#include "tarnwick/settings_view.hpp"
#include "tarnwick/symbols.hpp"
#include "tarnwick/view_parts.hpp"

namespace tarnwick {

// Both version labels take this text once, at construction, so a later change of shortVersion
// would not show.
QString ViewEnv::VersionLine() const {
  return QObject::tr("tarnwick (version %1)").arg(QString::fromStdString(shortVersion));
}

MenuBarView::MenuBarView(ItemsProvider& ip, const ViewEnv& env, QWidget* parent)
    : QWidget(parent), ip_(ip), env_(env) {
  setObjectName("MenuBarView");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget;
  outer->addWidget(stack_);

  login_ = new LoginView(ip_, env_);
  // The first page added to a QStackedWidget becomes the current one, so showsLogin() is true
  // until Follow decides otherwise.
  stack_->addWidget(login_);

  tabs_ = new QTabWidget;
  tabs_->setObjectName("tabs");
  auto* statusTab = new QWidget;
  auto* sv = new QVBoxLayout(statusTab);
  content_ = new ContentView(ip_);
  sv->addWidget(content_);
  sv->addWidget(Divider());
  auto* versionRow = new QHBoxLayout;
  versionRow->setContentsMargins(kPad, kPad, kPad, kPad);
  auto* version1 = new QLabel(env_.VersionLine());
  version1->setObjectName("version");
  versionRow->addWidget(version1, 0, Qt::AlignHCenter);
  sv->addLayout(versionRow);
  tabs_->addTab(statusTab, SymbolIcon("list.dash"), tr("Status"));

  auto* settingsTab = new QWidget;
  auto* tv = new QVBoxLayout(settingsTab);
  settings_ = new SettingsView(ip_, env_);
  tv->addWidget(settings_);
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(kPad, kPad, kPad, kPad);
  // The toggle exists only when this flag is set, so code looking it up by object name must expect
  // none.
  if (env_.isMacOS13) footer->addWidget(new LaunchAtLogin::Toggle);
  footer->addStretch(1);
  auto* logout = new QToolButton;
  logout->setObjectName("logout");
  logout->setAutoRaise(true);
  logout->setIcon(SymbolIcon("icloud.slash"));
  logout->setIconSize(QSize(16, 16));
  logout->setText(tr("Logout"));
  logout->setToolTip(tr("Logout"));
  logout->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // Only asks for the logout. The form appears once isLoggedIn() turns false and changed has been
  // emitted.
  connect(logout, &QToolButton::clicked, this, [this] { ip_.publish("logoutAndExit", "", ""); });
  footer->addWidget(logout);
  footer->addStretch(1);
  auto* version2 = new QLabel(env_.VersionLine());
  version2->setObjectName("version");
  footer->addWidget(version2);
  auto* quit = new QPushButton(tr("Quit"));
  quit->setObjectName("quit");
  quit->setAutoDefault(false);
  connect(quit, &QPushButton::clicked, this, [this] {
    if (env_.quit) env_.quit();
  });
  // On every tab of the window.
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  shortcut->setContext(Qt::WindowShortcut);
  connect(shortcut, &QShortcut::activated, quit, &QPushButton::click);
  footer->addWidget(quit);
  tv->addLayout(footer);
  tabs_->addTab(settingsTab, SymbolIcon("square.and.pencil"), tr("Settings"));
  stack_->addWidget(tabs_);

  connect(&ip_, &ItemsProvider::changed, this, [this] {
    // changed is emitted before the model holds its new value, so a direct call would still see
    // the old login state. The queued call is dropped if this view is destroyed first.
    QMetaObject::invokeMethod(this, [this] { Follow(); }, Qt::QueuedConnection);
  });
  // Sets the page for a user who is already logged in, without waiting for a first change.
  Follow();
}

bool MenuBarView::showsLogin() const { return stack_->currentWidget() == login_; }

void MenuBarView::Follow() {
  bool wantLogin = !ip_.isLoggedIn();
  // changed also fires for matters other than login. Without this return, each one would clear a
  // half-typed password or throw the user back to the first tab.
  if (wantLogin == showsLogin()) return;
  if (wantLogin) {
    // Cleared before the page is shown, so the password of the previous login does not reappear.
    login_->Reset();
    stack_->setCurrentWidget(login_);
  } else {
    tabs_->setCurrentIndex(0);
    stack_->setCurrentWidget(tabs_);
  }
}

}  // namespace tarnwick
