// tarnwick/view_parts: small pieces the views share: the symbol-only
// borderless button, the divider, the title font and the default padding.
// Main thread.
#pragma once

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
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
