/*
 * Turns symbol names into icons from two sources: the desktop's theme, by way of a name table, and
 * SVG drawings built into the program. Window icons prefer the theme and fall back to the drawing;
 * tray icons use only the drawing, recoloured and rendered to pixmaps.
 */
#include "tarnwick/symbols.hpp"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// The symbols' drawings live in a static library: register them once by hand.
static void InitSymbolResources() { Q_INIT_RESOURCE(icons); }

namespace tarnwick {

QString ThemeNameForSymbol(std::string_view symbol) {
  static constexpr struct {
    std::string_view symbol;
    const char* theme;
  } kTable[] = {
      {"arrow.clockwise", "view-refresh"},
      {"internaldrive", "drive-harddisk"},
      {"network", "network-workgroup"},
      {"trash", "user-trash"},
      {"folder.badge.plus", "folder-new"},
      {"person.crop.rectangle.badge.plus", "contact-new"},
      {"list.dash", "view-list-details"},
      {"square.and.pencil", "document-edit"},
      {"icloud.slash", "network-offline"},
      {"exclamationmark.triangle", "dialog-warning"},
  };
  for (const auto& e : kTable) {
    if (e.symbol == symbol) return QString::fromLatin1(e.theme);
  }
  return {};
}

QIcon SymbolIcon(std::string_view symbol) {
  // The static runs the registration once, before the first lookup under ":/symbols/".
  // Q_INIT_RESOURCE cannot be used inside a namespace, hence the function outside it.
  static const bool registered = (InitSymbolResources(), true);
  (void)registered;
  QString own = QStringLiteral(":/symbols/") + QString::fromUtf8(symbol.data(), qsizetype(symbol.size())) +
                QStringLiteral(".svg");
  QIcon fallback = QFile::exists(own) ? QIcon(own) : QIcon();
  QString theme = ThemeNameForSymbol(symbol);
  // A symbol without a theme name can still have a drawing; with neither, the icon is null.
  if (theme.isEmpty()) return fallback;
  return QIcon::fromTheme(theme, fallback);
}

QIcon TraySymbolIcon(std::string_view symbol, const QColor& color) {
  static const bool registered = (InitSymbolResources(), true);
  (void)registered;
  QFile f(QStringLiteral(":/symbols/") + QString::fromUtf8(symbol.data(), qsizetype(symbol.size())) +
          QStringLiteral(".svg"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  // The drawings are stroked and filled in one colour, "#333".
  QByteArray svg = f.readAll();
  // White, for example, turns "#333" into "#ffffff"; HexRgb drops any alpha.
  svg.replace("#333", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return {};
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    renderer.render(&p);
    // The painter must finish before the pixmap is copied into the icon.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace tarnwick
