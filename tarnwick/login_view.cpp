/*
 * Builds the login form and ties it to the model in both directions. Typing in the e-mail field
 * writes userName, and a model change is copied back on a later turn of the event loop. A click on
 * Login publishes the model's user name with the password field's text; the form does not wait for
 * an answer or switch pages itself. The model and the ViewEnv are held by reference and must
 * outlive the view.
 */
#include "tarnwick/login_view.hpp"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "tarnwick/view_parts.hpp"

namespace tarnwick {

LoginView::LoginView(ItemsProvider& ip, const ViewEnv& env, QWidget* parent)
    : QWidget(parent), ip_(ip), env_(env) {
  setObjectName("LoginView");
  // Without this the Window colour set below would not be painted for a child widget.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);

  // Widgets made without a parent here get this view as parent through the layout, which also
  // settles who deletes them.
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(kPad, kPad, kPad, kPad);
  v->addStretch(1);
  auto* title = new QLabel(tr("tarnwick"));
  title->setObjectName("title");
  QFont tf = title->font();
  tf.setBold(true);
  title->setFont(tf);
  title->setContentsMargins(0, kPad, 0, 0);
  v->addWidget(title, 0, Qt::AlignHCenter);

  email_ = new QLineEdit;
  email_->setObjectName("email");
  email_->setPlaceholderText(tr("email"));
  email_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText |
                              Qt::ImhEmailCharactersOnly);
  email_->setText(QString::fromStdString(ip_.userName()));
  // textEdited reports only the user's edits, unlike textChanged, so the setText below does not
  // write back to the model.
  connect(email_, &QLineEdit::textEdited, this,
          [this](const QString& t) { ip_.setUserName(t.toStdString()); });
  // The field follows the model when someone else changes it.
  connect(&ip_, &ItemsProvider::changed, this, [this] {
    // Observers hear of a change before it is made: look once it is.
    QMetaObject::invokeMethod(
        this,
        [this] {
          QString want = QString::fromStdString(ip_.userName());
          // The user's own typing comes back through changed as well. Setting equal text again
          // would move the cursor to the end in the middle of an edit.
          if (email_->text() != want) email_->setText(want);
        },
        Qt::QueuedConnection);
  });
  v->addSpacing(kPad);
  v->addWidget(email_);

  password_ = new QLineEdit;
  password_->setObjectName("password");
  password_->setPlaceholderText(tr("password"));
  password_->setEchoMode(QLineEdit::Password);
  v->addWidget(password_);
  v->addSpacing(kPad);

  auto* login = new QPushButton(tr("Login"));
  login->setObjectName("login");
  login->setFlat(true);
  login->setAutoDefault(false);
  login->setDefault(false);
  QFont lf = login->font();
  lf.setBold(true);
  login->setFont(lf);
  connect(login, &QPushButton::clicked, this, [this] {
    // The name comes from the model, which the field keeps current on each edit. The password
    // stays in the field until Reset.
    ip_.publish("auth", ip_.userName(), password_->text().toStdString());
  });
  v->addWidget(login, 0, Qt::AlignHCenter);

  auto* bottom = new QHBoxLayout;
  auto* link = new QPushButton(tr("Get password"));
  link->setObjectName("getPassword");
  link->setFlat(true);
  link->setAutoDefault(false);
  link->setCursor(Qt::PointingHandCursor);
  link->setStyleSheet("QPushButton { color: #1a5fb4; text-decoration: underline; border: none; }");
  connect(link, &QPushButton::clicked, this, [this] {
    // openURL and quit may be unset in the ViewEnv, and then the click does nothing.
    if (env_.openURL) env_.openURL(ip_.loginURL());
  });
  bottom->addWidget(link);
  bottom->addStretch();
  auto* quit = new QPushButton(tr("Quit"));
  quit->setObjectName("quit");
  quit->setFlat(true);
  quit->setAutoDefault(false);
  connect(quit, &QPushButton::clicked, this, [this] {
    if (env_.quit) env_.quit();
  });
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  // Active only while its part of the window is shown.
  shortcut->setContext(Qt::WindowShortcut);
  connect(shortcut, &QShortcut::activated, quit, &QPushButton::click);
  bottom->addWidget(quit);
  v->addLayout(bottom);
}

// Leaves the e-mail in place, as it belongs to the model. MenuBarView calls this just before it
// shows the form again.
void LoginView::Reset() { password_->clear(); }

}  // namespace tarnwick
