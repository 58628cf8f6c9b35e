// tarnwick/view_parts: small pieces the views share: the symbol-only
// borderless button, the divider, the title font, the default padding and a
// label that shortens a text too long for its place. Main thread.
#pragma once

#include <QBoxLayout>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
#include <QString>
#include <QToolButton>
#include <string_view>
#include <vector>

namespace tarnwick {

inline constexpr int kPad = 8;  // the default padding

// A borderless button showing only the symbol, `width` wide, with a tooltip.
QToolButton* SymbolButton(std::string_view symbol, int width, const QString& tooltip);
// Shows another symbol on a button made by SymbolButton (nothing when it is
// the same, so a hovered or pressed button is left alone).
void SetSymbol(QToolButton* button, std::string_view symbol);
QFrame* Divider();
// The third-level title: bold, a little larger than body text.
QFont TitleFont(QFont base);

// Puts the widgets in the given order from index `first` of the layout on,
// moving only those not already in their place (a moved widget keeps its
// state: hover, press, its children).
void PlaceInOrder(QBoxLayout* layout, int first, const std::vector<QWidget*>& widgets);

// A one-line label that, when its place is narrower than its text, shows the
// text shortened with an ellipsis (in the middle for paths) and the whole
// text as its tooltip. text() is always the whole text; it asks for the
// whole width but makes do with a few characters, so the widgets beside it
// stay in view.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
  // Sets the text and tooltip; nothing happens when the text is the same.
  void setFullText(const QString& text);
  // What is shown at the current width.
  QString shownText() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  Qt::TextElideMode mode_;
};

// The three pages a list view switches between, stacked over `owner`: a busy
// indicator named "busy" (index 0), a centred placeholder text named
// "placeholder" (1) and the frameless scrolling list (2).
struct ListPages {
  QStackedLayout* stack;
  QLabel* placeholder;
  QScrollArea* scroll;
};
ListPages MakeListPages(QWidget* owner);

}  // namespace tarnwick
