// tarnwick/update_dialog: the updater's own window: it offers a newer build
// (install it, or open its web page where the installed files cannot be
// replaced), shows an install under way, and tells the result of a check or
// an install. Texts from the feed and error texts are shown as plain text.
// The updater owns it and decides what it shows. Main thread.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tarnwick {

class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  explicit UpdateDialog(QWidget* parent = nullptr);

  // A newer build: "Install Update" when it can be installed here, else
  // "Open Release Page"; "Later" in both.
  void ShowOffer(const QString& version, qint64 build, qint64 running, const QString& notes,
                 bool installable);
  // A check or an install under way: no buttons.
  void ShowWorking(const QString& headline, const QString& text);
  // A result: a headline, a text and "OK".
  void ShowResult(const QString& headline, const QString& text);

  QString headline() const;
  QString text() const;
  QPushButton* installButton() const { return install_; }
  QPushButton* pageButton() const { return page_; }
  QPushButton* laterButton() const { return later_; }
  QPushButton* okButton() const { return ok_; }

 signals:
  void installClicked();
  void pageClicked();
  void dismissed();

 private:
  void ShowButtons(bool install, bool page, bool later, bool ok);

  QLabel* headline_;
  QLabel* text_;
  QPlainTextEdit* notes_;
  QPushButton* install_;
  QPushButton* page_;
  QPushButton* later_;
  QPushButton* ok_;
};

}  // namespace tarnwick
