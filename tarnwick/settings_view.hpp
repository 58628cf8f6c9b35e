// tarnwick/settings_view: the "Settings" tab: the account's groups sorted by
// id, each with its folders sorted by path, buttons to add a folder or a
// photo library's originals folder to a group, to open a folder and to stop
// watching one. It asks for the groups each time it is shown and 5 seconds
// later, and after each change at once and 0.5 seconds later.
//
// A folder being added shows at once in its group, marked "Adding ...",
// until the agent lists it; one the agent refused is named above the groups
// with the reason. Groups and their folder rows are kept by group id and
// path and updated in place, so the scroll position, a hovered button and a press survive the
// answers; long paths are shortened in the middle (the whole path is the
// tooltip), so the buttons stay in view. Main thread.
#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/items_provider.hpp"
#include "tarnwick/view_env.hpp"

class QLabel;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace tarnwick {

class ElidedLabel;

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
  QScrollArea* scrollArea() const { return scroll_; }

  void addFolder(const GroupItem& group);
  void addPhotoLibrary(const GroupItem& group);
  void stopWatching(const std::string& path);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  struct PathRow {
    QWidget* widget = nullptr;
    QToolButton* open = nullptr;
    ElidedLabel* label = nullptr;
    QLabel* note = nullptr;  // "Adding ..." while the agent has yet to list it
  };
  struct Block {
    QWidget* widget = nullptr;
    QVBoxLayout* layout = nullptr;  // the header, the rows, a divider
    ElidedLabel* title = nullptr;
    std::map<std::string, PathRow> rows;  // by path
    std::vector<std::string> order;       // the rows' paths as they stand
  };
  void Rebuild();
  void SyncGroups();
  Block MakeBlock(int64_t groupID);
  PathRow MakeRow(const std::string& path);
  // The group as the model now has it (its name may have changed).
  const GroupItem* Group(int64_t groupID) const;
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
  QLabel* message_;                  // why a folder could not be added
  QVBoxLayout* list_;                // the message, the top divider, the groups, a stretch
  std::map<int64_t, Block> blocks_;  // by group id
  std::vector<int64_t> order_;       // the groups as they stand
};

}  // namespace tarnwick
