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

void StartIn(QFileDialog& panel, const std::optional<std::string>& dir) {
  if (dir) panel.setDirectory(QString::fromStdString(ExpandTilde(*dir)));
}

}  // namespace

std::optional<std::string> selectDir(const std::optional<std::string>& dir) {
  QFileDialog panel;
  StartIn(panel, dir);
  panel.setFileMode(QFileDialog::Directory);  // one folder; new folders can be made
  panel.setOption(QFileDialog::ShowDirsOnly, true);
  return Run(panel);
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
