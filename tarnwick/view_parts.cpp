#include "tarnwick/view_parts.hpp"

#include <QHBoxLayout>
#include <QProgressBar>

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

ListPages MakeListPages(QWidget* owner) {
  ListPages p;
  p.stack = new QStackedLayout(owner);
  auto* busy = new QProgressBar;
  busy->setObjectName("busy");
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
  p.stack->addWidget(busyPage);
  p.stack->addWidget(p.placeholder);
  p.stack->addWidget(p.scroll);
  return p;
}

}  // namespace tarnwick
