// tarnwick/view_env: what the views need besides the model: the system gate,
// the version line, how to end the app, open a web address and choose a
// folder. The app fills it with the real desktop's operations; tests put in
// their own (a chooser that answers at once, a quit that is counted).
// Main thread.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick {

struct ViewEnv {
  // The "13 and later" behaviour: launch-at-login switch, the photo-library
  // button. Always true on Linux; false only in tests of the other branch.
  bool isMacOS13 = true;
  std::string shortVersion;
  std::function<void()> quit;
  std::function<void(const std::string& url)> openURL;
  // Each returns the chosen location or none; `dir` is the start folder.
  std::function<std::optional<std::string>(const std::optional<std::string>& dir)> selectDir;
  std::function<std::optional<std::string>(const std::optional<std::string>& dir)>
      selectPhotoLibrary;
  // Whether the desktop keeps photo libraries with an "originals" folder
  // (the photo-library button); there is no such library on Linux.
  bool photoLibraries = false;
  // Asked once, when closing the only window would end the app: true to go
  // on and quit. Empty: quit without asking.
  std::function<bool()> confirmCloseQuits;

  // The version line: "tarnwick (version X)".
  QString VersionLine() const;
};

// The real desktop's operations (QFileDialog choosers, QDesktopServices,
// QApplication::quit).
ViewEnv DesktopViewEnv(std::string shortVersion);

}  // namespace tarnwick
