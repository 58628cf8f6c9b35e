// tarnwick/settings_view: the "Settings" tab: the account's groups sorted by
// id, each with its folders sorted by path, buttons to add a folder or a
// photo library's originals folder to a group, to open a folder and to stop
// watching one. It asks for the groups each time it is shown and 5 seconds
// later, and after each change at once and 0.5 seconds later. Main thread.
#pragma once

#include <QWidget>
#include <memory>

#include "tarnwick/items_provider.hpp"
#include "tarnwick/view_env.hpp"

class QLabel;
class QScrollArea;
class QStackedLayout;

namespace tarnwick {

// A chosen photo library's originals folder: "<library>/originals".
std::string OriginalsFolder(const std::string& library);
// A chosen location as an absolute, clean path without a trailing slash.
std::string AbsolutePath(const std::string& location);

class SettingsView : public QWidget {
  Q_OBJECT

 public:
  SettingsView(ItemsProvider& ip, const ViewEnv& env, QWidget* parent = nullptr);
  ~SettingsView() override;
  enum class Shape { busy, placeholder, groups };
  Shape shape() const { return shape_; }
  QString placeholderText() const;

  void addFolder(const GroupItem& group);
  void addPhotoLibrary(const GroupItem& group);
  void stopWatching(const std::string& path);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void Rebuild();
  void BuildGroups();
  void Added(const GroupItem& group, const std::string& path);

  ItemsProvider& ip_;
  const ViewEnv& env_;
  bool hasTimeElapsed_ = false;
  Shape shape_ = Shape::busy;
  bool pending_ = false;
  std::shared_ptr<bool> alive_;
  QStackedLayout* stack_;
  QLabel* placeholder_;
  QScrollArea* scroll_;
};

}  // namespace tarnwick
