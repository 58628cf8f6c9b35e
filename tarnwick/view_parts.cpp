/*
 * Builds and updates widgets in place, so that a refresh touches only what changed. A button
 * carries its symbol's name as a property for SetSymbol to compare, ElidedLabel keeps the whole
 * text and shortens it at each paint, and PlaceInOrder moves only misplaced widgets. SymbolButton
 * and Divider return widgets without a parent, which the caller must place or own.
 */
#include "tarnwick/view_parts.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>

#include "tarnwick/symbols.hpp"

namespace tarnwick {

QToolButton* SymbolButton(std::string_view symbol, int width, const QString& tooltip) {
  auto* b = new QToolButton;
  b->setAutoRaise(true);
  b->setIcon(SymbolIcon(symbol));
  b->setIconSize(QSize(width, width));
  b->setToolTip(tooltip);
  b->setProperty("symbol", QString::fromUtf8(symbol.data(), qsizetype(symbol.size())));
  b->setToolButtonStyle(Qt::ToolButtonIconOnly);
  return b;
}

void SetSymbol(QToolButton* button, std::string_view symbol) {
  const QString name = QString::fromUtf8(symbol.data(), qsizetype(symbol.size()));
  if (button->property("symbol").toString() == name) return;
  button->setIcon(SymbolIcon(symbol));
  button->setProperty("symbol", name);
}

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setTextFormat(Qt::PlainText);
}

void ElidedLabel::setFullText(const QString& text) {
  if (text == this->text()) return;
  setText(text);
  setToolTip(text);
}

QString ElidedLabel::shownText() const {
  return fontMetrics().elidedText(text(), mode_, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
  const QSize full = QLabel::minimumSizeHint();
  // A text narrower than these three characters keeps its own smaller width as the minimum.
  const int few = fontMetrics().horizontalAdvance(QStringLiteral("M\u2026M"));
  return QSize(std::min(full.width(), few), full.height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  style()->drawItemText(&p, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(),
                        foregroundRole());
}

void PlaceInOrder(QBoxLayout* layout, int first, const std::vector<QWidget*>& widgets) {
  // Each pass settles one index, so later passes leave earlier ones alone. With first 0, A B C
  // wanted as C A B moves only C from 2 to 0; A and B then already match. A new widget has index
  // -1 and is always inserted; widgets not in the list end up behind.
  for (size_t i = 0; i < widgets.size(); ++i) {
    const int at = first + static_cast<int>(i);
    if (layout->indexOf(widgets[i]) == at) continue;
    layout->removeWidget(widgets[i]);
    layout->insertWidget(at, widgets[i]);
    // A new widget shows now, not in a later turn, and the list is laid out
    // at once: what the user sees matches the model when this returns.
    widgets[i]->show();
  }
  layout->activate();
}

QFrame* Divider() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Sunken);
  return f;
}

QFont TitleFont(QFont base) {
  base.setBold(true);
  // A font sized in pixels reports -1 here and stays its size, only bold.
  if (base.pointSizeF() > 0) base.setPointSizeF(base.pointSizeF() * 1.25);
  return base;
}

ListPages MakeListPages(QWidget* owner) {
  ListPages p;
  p.stack = new QStackedLayout(owner);
  auto* busy = new QProgressBar;
  busy->setObjectName("busy");
  // An equal minimum and maximum of 0 makes the bar show endless activity instead of a percentage.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setMaximumWidth(200);
  auto* busyPage = new QWidget;
  auto* busyLayout = new QHBoxLayout(busyPage);
  busyLayout->addWidget(busy, 0, Qt::AlignCenter);
  p.placeholder = new QLabel;
  p.placeholder->setObjectName("placeholder");
  p.placeholder->setAlignment(Qt::AlignCenter);
  p.scroll = new QScrollArea;
  p.scroll->setWidgetResizable(true);
  p.scroll->setFrameShape(QFrame::NoFrame);
  // The order of adding sets the page indexes, and the first page added becomes current, so a view
  // starts out busy.
  p.stack->addWidget(busyPage);
  p.stack->addWidget(p.placeholder);
  p.stack->addWidget(p.scroll);
  return p;
}

}  // namespace tarnwick
