// tarnwick/choosers: the folder and photo-library choosers of the settings
// tab, on QFileDialog. Each opens in the folder it is given, else in the
// user's home folder, runs modally and returns the chosen location, or none
// when the user cancels. A photo library is a folder whose name ends
// in ".photoslibrary" (Linux has no packages). Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

class QFileDialog;

namespace tarnwick {

// Expands a leading "~" to the home folder.
std::string ExpandTilde(const std::string& dir);
std::optional<std::string> selectDir(const std::optional<std::string>& dir);
// selectDir's panel before it runs; it opens in dir, else in the home folder.
std::unique_ptr<QFileDialog> DirPanel(const std::optional<std::string>& dir);
std::optional<std::string> selectPhotoLibrary(const std::optional<std::string>& dir);
// Whether a chosen folder counts as a photo library.
bool IsPhotoLibrary(const std::string& path);

}  // namespace tarnwick
