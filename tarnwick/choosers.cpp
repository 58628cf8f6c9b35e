#include "tarnwick/choosers.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace tarnwick {

std::string ExpandTilde(const std::string& dir) {
  if (dir == "~") return QDir::homePath().toStdString();
  if (dir.starts_with("~/")) return QDir::homePath().toStdString() + dir.substr(1);
  return dir;
}

bool IsPhotoLibrary(const std::string& path) {
  QString name = QFileInfo(QString::fromStdString(path)).fileName();
  return name.endsWith(QStringLiteral(".photoslibrary")) && name.size() > 14;
}

namespace {

std::optional<std::string> Run(QFileDialog& panel) {
  panel.show();
  panel.raise();
  panel.activateWindow();
  if (panel.exec() != QDialog::Accepted) return std::nullopt;
  auto files = panel.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.first().toStdString();
}

// Without a folder of the caller's the panel opens in the home folder, never
// in the working directory (which, for an app started from a menu, is
// anything).
void StartIn(QFileDialog& panel, const std::optional<std::string>& dir) {
  panel.setDirectory(dir ? QString::fromStdString(ExpandTilde(*dir)) : QDir::homePath());
}

}  // namespace

std::unique_ptr<QFileDialog> DirPanel(const std::optional<std::string>& dir) {
  auto panel = std::make_unique<QFileDialog>();
  StartIn(*panel, dir);
  panel->setFileMode(QFileDialog::Directory);  // one folder; new folders can be made
  panel->setOption(QFileDialog::ShowDirsOnly, true);
  return panel;
}

std::optional<std::string> selectDir(const std::optional<std::string>& dir) {
  return Run(*DirPanel(dir));
}

std::optional<std::string> selectPhotoLibrary(const std::optional<std::string>& dir) {
  QFileDialog panel;
  StartIn(panel, dir);
  panel.setFileMode(QFileDialog::Directory);
  panel.setOption(QFileDialog::ShowDirsOnly, true);
  panel.setOption(QFileDialog::ReadOnly, true);  // no new folders here
  panel.setNameFilter(QObject::tr("Photo libraries (*.photoslibrary)"));
  // Only a library can be taken: any other folder is entered, not chosen.
  for (;;) {
    auto chosen = Run(panel);
    if (!chosen || IsPhotoLibrary(*chosen)) return chosen;
    panel.setDirectory(QString::fromStdString(*chosen));
  }
}

}  // namespace tarnwick
