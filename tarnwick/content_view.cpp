/*
 * Shows the provider's folders as one of three stacked pages: busy, placeholder text or a list of
 * rows. A change signal only schedules a rebuild for a later event-loop turn; the rebuild picks
 * the page from the provider's current state and, for the list, brings the rows in line with it.
 * Rows are cached by path, while a separate list of paths records how they stand in the layout.
 * Button clicks go back to the provider as requests.
 */
#include "tarnwick/content_view.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "tarnwick/symbols.hpp"
#include "tarnwick/view_parts.hpp"

namespace tarnwick {

// Builds each key once, up front, so the sort compares ready bytes. "é" typed as one character or
// as "e" plus an accent gives the same key, so two such names keep their incoming order. Case
// counts: "Z" comes before "a". The pairs point into items, which must stay unchanged until the
// copy at the end.
std::vector<DirItem> SortedByName(const std::vector<DirItem>& items) {
  std::vector<std::pair<QByteArray, const DirItem*>> keyed;
  keyed.reserve(items.size());
  for (const auto& d : items) {
    // UTF-8 byte order is code point order.
    keyed.emplace_back(
        QString::fromStdString(d.name).normalized(QString::NormalizationForm_C).toUtf8(), &d);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DirItem> out;
  out.reserve(items.size());
  for (const auto& [key, d] : keyed) out.push_back(*d);
  return out;
}

ContentView::ContentView(ItemsProvider& ip, QWidget* parent)
    : QWidget(parent), ip_(ip), alive_(std::make_shared<bool>(true)) {
  setObjectName("ContentView");
  setMinimumWidth(650);
  setFixedHeight(450);
  const ListPages pages = MakeListPages(this);
  stack_ = pages.stack;
  placeholder_ = pages.placeholder;
  scroll_ = pages.scroll;
  auto* list = new QWidget;
  list_ = new QVBoxLayout(list);
  list_->setContentsMargins(2 * kPad, 0, 2 * kPad, 0);
  list_->addWidget(Divider());
  list_->addStretch();
  scroll_->setWidget(list);
  // The provider emits changed() before it writes the field, so reading the model right here would
  // give the old value. The zero timer runs once the write is done.
  connect(&ip_, &ItemsProvider::changed, this, [this] {
    // Many writes in one turn make one rebuild.
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
      // Cleared before the rebuild, so that a change signalled from then on schedules another one.
      pending_ = false;
      Rebuild();
    });
  });
  Rebuild();
}

ContentView::~ContentView() { *alive_ = false; }

QString ContentView::placeholderText() const { return placeholder_->text(); }

void ContentView::Rebuild() {
  // Folders win over the loading flag: a list that is still syncing shows its rows, and the busy
  // page is for an empty list only.
  Shape next = !ip_.dirItems().empty() ? Shape::rows
               : ip_.isLoading()       ? Shape::busy
                                       : Shape::placeholder;
  if (next == Shape::placeholder) {
    placeholder_->setText(hasTimeElapsed_
                              ? tr("Please select a folder to sync from the Settings tab")
                              : tr("Loading ..."));
    // True only on entering this page, so rebuilds while it stays up do not start further timers.
    if (shape_ != Shape::placeholder) {
      // The text appeared: 5 seconds later the help sentence takes its place.
      std::weak_ptr<bool> alive = alive_;
      // The provider's queue, not this view, is the target of the delayed call, so it can run
      // after the view is gone. The weak pointer has expired by then, and this is not touched.
      ip_.After(base::seconds(5), [this, alive] {
        if (alive.expired()) return;
        hasTimeElapsed_ = true;
        Rebuild();
      });
    }
  }
  shape_ = next;
  // The enum's values serve as page indexes: busy 0, placeholder 1, rows 2. Reordering either side
  // alone shows the wrong page.
  stack_->setCurrentIndex(static_cast<int>(next));
  if (next == Shape::rows) SyncRows();
}

// Builds the parts that depend on the path alone; SyncRows fills in the rest and places the
// widget. The click handlers capture the path, not the Row, which is a local here and ends up in
// rows_.
ContentView::Row ContentView::MakeRow(const std::string& path) {
  Row r;
  r.widget = new QWidget;
  r.widget->setObjectName(QString::fromStdString("row:" + path));
  auto* h = new QHBoxLayout(r.widget);
  h->setSpacing(0);
  h->setContentsMargins(0, 0, 0, 0);
  r.open = SymbolButton(kSymbolDone, 32, tr("Open"));
  r.open->setObjectName(QString::fromStdString("openFolder:" + path));
  connect(r.open, &QToolButton::clicked, this, [this, path] { ip_.publish("openDirPath", path, ""); });
  auto* openBox = new QVBoxLayout;
  openBox->setContentsMargins(0, 0, 0, kPad);
  openBox->addWidget(r.open);
  h->addLayout(openBox);

  auto* details = new QVBoxLayout;
  details->setSpacing(0);
  details->setContentsMargins(20, kPad, 0, kPad);
  // Nested layouts take their spacing from their parent, and the row and
  // the details stack have none: these stacks keep the default spacing.
  auto* top = new QHBoxLayout;
  top->setSpacing(kPad);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(kPad);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(kPad);
  r.name = new ElidedLabel(Qt::ElideRight);
  r.name->setObjectName("name");
  r.name->setFont(TitleFont(r.name->font()));
  r.path = new ElidedLabel(Qt::ElideMiddle);
  r.path->setObjectName("path");
  r.path->setFullText(QString::fromStdString(path));
  titleLine->addWidget(r.name);
  titleLine->addWidget(r.path, 1);
  texts->addLayout(titleLine);
  r.status = new ElidedLabel(Qt::ElideRight);
  r.status->setObjectName("status");
  texts->addWidget(r.status);
  r.problem = new QLabel;
  r.problem->setObjectName("problem");
  r.problem->setWordWrap(true);
  r.problem->setTextFormat(Qt::PlainText);
  r.problem->setTextInteractionFlags(Qt::TextSelectableByMouse);
  r.problem->hide();
  texts->addWidget(r.problem);
  top->addLayout(texts, 1);
  r.web = SymbolButton("network", 32, tr("Open in ") + QString::fromStdString(ip_.serviceHost()));
  r.web->setObjectName(QString::fromStdString("openWeb:" + path));
  connect(r.web, &QToolButton::clicked, this, [this, path] {
    // Looked up at click time, because each answer may change the folder's group ID.
    auto it = rows_.find(path);
    if (it != rows_.end()) ip_.publish("openWeb", std::to_string(it->second.groupID), "");
  });
  top->addWidget(r.web);
  details->addLayout(top);
  r.bar = new QProgressBar;
  r.bar->setObjectName("progress");
  r.bar->setRange(0, 1000);
  r.bar->setTextVisible(false);
  details->addSpacing(10);
  details->addWidget(r.bar);
  h->addLayout(details, 1);
  return r;
}

void ContentView::SyncRows() {
  const std::vector<DirItem> items = SortedByName(ip_.dirItems());
  std::vector<std::string> order;
  order.reserve(items.size());
  for (const DirItem& d : items) {
    auto it = rows_.find(d.path);
    // A new row is not in the layout yet. Its path is missing from order_, so the comparison at
    // the end differs and places it.
    if (it == rows_.end()) it = rows_.emplace(d.path, MakeRow(d.path)).first;
    Row& r = it->second;
    SetSymbol(r.open, d.icon());
    r.name->setFullText(QString::fromStdString(d.name));
    r.status->setFullText(QString::fromStdString(d.status));
    r.groupID = d.groupID;
    // Adding 0.5 rounds to the nearest step: a fraction of 0.3337 gives 334.2, cut to 334 of 1000.
    r.bar->setValue(static_cast<int>(BarFractionForStatus(d.status) * 1000 + 0.5));
    const bool attention = d.needsAttention();
    if (attention) {
      // The agent's error, when it gives one besides the status text.
      QString text = QString::fromStdString(d.status);
      if (d.error && !d.error->empty() && *d.error != d.status)
        text += (text.isEmpty() ? "" : "\n") + QString::fromStdString(*d.error);
      // An unchanged text is left alone, so that frequent answers do not disturb what the user has
      // selected in it.
      if (r.problem->text() != text) r.problem->setText(text);
    }
    r.status->setVisible(!attention);
    r.bar->setVisible(!attention);
    r.problem->setVisible(attention);
    order.push_back(d.path);
  }
  // Folders gone from the model lose their rows.
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (std::find(order.begin(), order.end(), it->first) == order.end()) {
      // Deleting the widget also takes it out of its layout.
      delete it->second.widget;
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
  if (order == order_) return;
  // Placed anew only when the order changed: after the divider.
  std::vector<QWidget*> widgets;
  // The loop above made a row for each path in order, so at() finds them all.
  for (const auto& path : order) widgets.push_back(rows_.at(path).widget);
  PlaceInOrder(list_, 1, widgets);
  order_ = std::move(order);
}

}  // namespace tarnwick
