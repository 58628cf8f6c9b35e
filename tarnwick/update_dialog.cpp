/*
 * Keeps one window whose widgets are made once and reused: each Show method sets the texts, picks
 * the visible buttons through ShowButtons and shows the window. Clicks and closing leave as
 * signals. A click does not hide the window, so whoever receives the signal must hide it or show
 * the next state.
 */
#include "tarnwick/update_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwick {

namespace {

QLabel* PlainLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);  // feed and error texts are never markup
  l->setWordWrap(true);
  return l;
}

}  // namespace

UpdateDialog::UpdateDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("updateDialog");
  setWindowTitle(tr("Software Update"));
  setMinimumWidth(420);
  auto* layout = new QVBoxLayout(this);
  headline_ = PlainLabel(this);
  QFont bold = headline_->font();
  bold.setBold(true);
  headline_->setFont(bold);
  text_ = PlainLabel(this);
  notes_ = new QPlainTextEdit(this);
  notes_->setReadOnly(true);
  layout->addWidget(headline_);
  layout->addWidget(text_);
  layout->addWidget(notes_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  later_ = new QPushButton(tr("Later"), this);
  page_ = new QPushButton(tr("Open Release Page"), this);
  install_ = new QPushButton(tr("Install Update"), this);
  ok_ = new QPushButton(tr("OK"), this);
  for (QPushButton* b : {later_, page_, install_, ok_}) buttons->addWidget(b);
  layout->addLayout(buttons);
  connect(install_, &QPushButton::clicked, this, &UpdateDialog::installClicked);
  connect(page_, &QPushButton::clicked, this, &UpdateDialog::pageClicked);
  // A receiver that answers dismissed by calling reject() gets the signal again through rejected
  // below.
  connect(later_, &QPushButton::clicked, this, &UpdateDialog::dismissed);
  connect(ok_, &QPushButton::clicked, this, &UpdateDialog::dismissed);
  // Closing the window is "Later" (or "OK").
  connect(this, &QDialog::rejected, this, &UpdateDialog::dismissed);
}

void UpdateDialog::ShowButtons(bool install, bool page, bool later, bool ok) {
  install_->setVisible(install);
  page_->setVisible(page);
  later_->setVisible(later);
  ok_->setVisible(ok);
  // The first visible button in the order install, page, OK becomes the default; Later is never
  // chosen. With no buttons, def is null and the earlier default stays as it was.
  QPushButton* def = install ? install_ : page ? page_ : ok ? ok_ : nullptr;
  if (def) def->setDefault(true);
}

void UpdateDialog::ShowOffer(const QString& version, qint64 build, qint64 running,
                             const QString& notes, bool installable) {
  headline_->setText(tr("A new version of tarnwick is available"));
  QString t = tr("tarnwick %1 (build %2) is available. You have build %3.")
                  .arg(version)
                  .arg(build)
                  .arg(running);
  if (!installable)
    t += "\n" + tr("The installed files cannot be replaced by your user. Get the new version "
                   "from its web page.");
  text_->setText(t);
  notes_->setPlainText(notes);
  // Without notes the box is hidden, so no empty frame is left.
  notes_->setVisible(!notes.isEmpty());
  // Exactly one of install and page is shown, always beside Later.
  ShowButtons(installable, !installable, true, false);
  show();
  raise();
}

void UpdateDialog::ShowWorking(const QString& headline, const QString& text) {
  headline_->setText(headline);
  text_->setText(text);
  notes_->setVisible(false);
  // The window can still be closed without buttons, so dismissed may arrive while work is under
  // way.
  ShowButtons(false, false, false, false);
  show();
}

void UpdateDialog::ShowResult(const QString& headline, const QString& text) {
  headline_->setText(headline);
  text_->setText(text);
  notes_->setVisible(false);
  ShowButtons(false, false, false, true);
  show();
  // Brings an already open window to the front; ShowWorking leaves this out, so new progress text
  // does not change the stacking order.
  raise();
}

QString UpdateDialog::headline() const { return headline_->text(); }
QString UpdateDialog::text() const { return text_->text(); }

}  // namespace tarnwick
