// tarnwick/view_parts: small pieces the views share: the symbol-only
// borderless button, the divider, the title font and the default padding.
// Main thread.
#pragma once

#include <QFont>
#include <QFrame>
#include <QString>
#include <QToolButton>
#include <string_view>

namespace tarnwick {

inline constexpr int kPad = 8;  // the default padding

// A borderless button showing only the symbol, `width` wide, with a tooltip.
QToolButton* SymbolButton(std::string_view symbol, int width, const QString& tooltip);
QFrame* Divider();
// The third-level title: bold, a little larger than body text.
QFont TitleFont(QFont base);

}  // namespace tarnwick
