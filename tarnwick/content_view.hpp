// tarnwick/content_view: the "Status" tab: one row per watched folder with
// its symbol, group name, path, status text and progress bar, an open-folder
// and an open-in-web button; a busy indicator while nothing is known and the
// model loads, else a placeholder text that turns into a help sentence 5
// seconds after it first shows. Rows are sorted by group name (code points
// of the canonical form, stable).
//
// A row is made when its folder first appears and is kept, by path, until
// the folder goes: each answer updates the rows in place, so the scroll
// position, a hovered button and a press survive answers that come ten
// times a second. Long paths are shortened in the middle (the whole path is
// the tooltip), so the row's buttons stay in view. The bar shows what the
// status text says (BarFractionForStatus). A folder that needs attention
// (it cannot be read, or the agent reports an error) shows the attention
// symbol and its whole text wrapped over as many lines as it takes, in
// place of the one-line text and the bar. Main thread.
#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/items_provider.hpp"

class QLabel;
class QProgressBar;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace tarnwick {

class ElidedLabel;

// The rows' order: a stable sort by name, compared by the code points of the
// canonically composed form.
std::vector<DirItem> SortedByName(const std::vector<DirItem>& items);

class ContentView : public QWidget {
  Q_OBJECT

 public:
  explicit ContentView(ItemsProvider& ip, QWidget* parent = nullptr);
  ~ContentView() override;
  enum class Shape { busy, placeholder, rows };
  Shape shape() const { return shape_; }
  bool hasTimeElapsed() const { return hasTimeElapsed_; }
  QString placeholderText() const;
  QScrollArea* scrollArea() const { return scroll_; }

 private:
  struct Row {
    QWidget* widget = nullptr;
    QToolButton* open = nullptr;
    ElidedLabel* name = nullptr;
    ElidedLabel* path = nullptr;
    ElidedLabel* status = nullptr;
    QLabel* problem = nullptr;  // a folder that needs attention: its whole text, wrapped
    QToolButton* web = nullptr;
    QProgressBar* bar = nullptr;
    int64_t groupID = 0;
  };
  void Rebuild();
  void SyncRows();
  Row MakeRow(const std::string& path);

  ItemsProvider& ip_;
  bool hasTimeElapsed_ = false;
  Shape shape_ = Shape::busy;
  bool pending_ = false;
  std::shared_ptr<bool> alive_;
  QStackedLayout* stack_;
  QLabel* placeholder_;
  QScrollArea* scroll_;
  QVBoxLayout* list_;                // the divider, the rows, a stretch
  std::map<std::string, Row> rows_;  // by path
  std::vector<std::string> order_;   // the rows' paths as they stand
};

}  // namespace tarnwick
