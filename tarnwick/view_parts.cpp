#include "tarnwick/view_parts.hpp"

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

QFrame* Divider() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Sunken);
  return f;
}

QFont TitleFont(QFont base) {
  base.setBold(true);
  if (base.pointSizeF() > 0) base.setPointSizeF(base.pointSizeF() * 1.25);
  return base;
}

}  // namespace tarnwick
