// tarnwick/content_view: the "Status" tab: one row per watched folder with
// its symbol, group name, path, status text and progress bar, an open-folder
// and an open-in-web button; a busy indicator while nothing is known and the
// model loads, else a placeholder text that turns into a help sentence 5
// seconds after it first shows. Rows are sorted by group name (code points
// of the canonical form, stable). Main thread.
#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "tarnwick/items_provider.hpp"

class QLabel;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace tarnwick {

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

 private:
  void Rebuild();
  void BuildRows();

  ItemsProvider& ip_;
  bool hasTimeElapsed_ = false;
  Shape shape_ = Shape::busy;
  bool pending_ = false;
  std::shared_ptr<bool> alive_;
  QStackedLayout* stack_;
  QLabel* placeholder_;
  QScrollArea* scroll_;
  QWidget* rows_ = nullptr;
};

}  // namespace tarnwick
