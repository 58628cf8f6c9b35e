// tarnwick/symbols: the app's symbol names ("internaldrive", "trash", ...)
// as icons: the desktop's icon theme where it has a matching icon, else our
// own small drawing of the symbol. Main thread (Qt GUI).
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <string_view>

namespace tarnwick {

// The freedesktop icon-theme name for a symbol, empty for an unknown one.
QString ThemeNameForSymbol(std::string_view symbol);
QIcon SymbolIcon(std::string_view symbol);
// The symbol for the tray: our own drawing in the given colour (the
// palette's text colour, which the desktop sets to stand out on its panel),
// so it shows on light and dark panels alike. Null for an unknown symbol.
QIcon TraySymbolIcon(std::string_view symbol, const QColor& color);

}  // namespace tarnwick
