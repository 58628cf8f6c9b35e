/*
 * Keeps a page of groups and their folders in step with the provider's data. Each change signal
 * leads, through a zero timer, to one Rebuild, which picks the page to show and, when there are
 * groups, lets SyncGroups add, update, reorder or delete just the widgets that differ. Button
 * clicks go the other way: they send requests and edit the provider, and the result comes back
 * through the same signal. Delayed calls run on the provider, so they must not count on the view
 * still being there.
 */
#include "tarnwick/settings_view.hpp"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "base/output.hpp"
#include "tarnwick/view_parts.hpp"

namespace tarnwick {

// A relative location is resolved against the current directory, and cleanPath then works on the
// text alone, without following links: "/a/b/../c/" becomes "/a/c". A leading "~" is not expanded.
std::string AbsolutePath(const std::string& location) {
  QString p = QDir::cleanPath(QFileInfo(QString::fromStdString(location)).absoluteFilePath());
  return p.toStdString();
}

std::string OriginalsFolder(const std::string& library) {
  return AbsolutePath(AbsolutePath(library) + "/originals");
}

// The provider and env are kept by reference and must outlive the view. The message and the
// divider take places 0 and 1 of list_ and the stretch comes last; SyncGroups relies on this when
// it inserts the groups at place 2.
SettingsView::SettingsView(ItemsProvider& ip, const ViewEnv& env, QWidget* parent)
    : QWidget(parent), ip_(ip), env_(env), alive_(std::make_shared<bool>(true)) {
  setObjectName("SettingsView");
  setMinimumWidth(650);
  setFixedHeight(450);
  const ListPages pages = MakeListPages(this);
  stack_ = pages.stack;
  placeholder_ = pages.placeholder;
  scroll_ = pages.scroll;
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* list = new QWidget;
  list_ = new QVBoxLayout(list);
  message_ = new QLabel;
  message_->setObjectName("addMessage");
  message_->setWordWrap(true);
  // Plain text shows characters such as "<" in a folder's name as they are, where QLabel might
  // otherwise read them as markup.
  message_->setTextFormat(Qt::PlainText);
  message_->setContentsMargins(2 * kPad, kPad, 2 * kPad, 0);
  message_->hide();
  list_->addWidget(message_);
  list_->addWidget(Divider());
  list_->addStretch();
  scroll_->setWidget(list);
  // A burst of signals gives one Rebuild, run from the event loop. The delay also matters for
  // clicks: if a handler's call to the provider signals a change, the row whose button is being
  // handled is not deleted under it. pending_ is cleared first, so a change during Rebuild
  // schedules another.
  connect(&ip_, &ItemsProvider::changed, this, [this] {
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
      pending_ = false;
      Rebuild();
    });
  });
  Rebuild();
}

SettingsView::~SettingsView() { *alive_ = false; }

QString SettingsView::placeholderText() const { return placeholder_->text(); }

void SettingsView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  ip_.publish("getGroups", "", "");
  // The delayed call captures the provider and not this, so it touches nothing of a view that may
  // be gone by then.
  ItemsProvider* ip = &ip_;
  ip_.After(base::seconds(5), [ip] { ip->publish("getGroups", "", ""); });
}

void SettingsView::Rebuild() {
  // Groups win over everything else. Folders without groups count as busy, because the groups are
  // still to come; the placeholder is left for when nothing is loading and nothing is known.
  Shape next = !ip_.groups().empty()                          ? Shape::groups
               : (ip_.isLoading() || !ip_.dirItems().empty()) ? Shape::busy
                                                              : Shape::placeholder;
  if (next == Shape::placeholder) {
    placeholder_->setText(hasTimeElapsed_
                              ? tr("Please login to ") + QString::fromStdString(ip_.serviceHost()) +
                                    tr(" and create a group")
                              : tr("Loading ..."));
    // The timer starts on entering the placeholder page, not on each Rebuild within it, so shape_
    // must still hold the previous page here. After 5 seconds the text changes from "Loading ..."
    // to the login hint, and hasTimeElapsed_ then stays set.
    if (shape_ != Shape::placeholder) {
      // alive_ is the only strong reference, so the weak one expires when the view is destroyed,
      // and the callback returns before using this.
      std::weak_ptr<bool> alive = alive_;
      ip_.After(base::seconds(5), [this, alive] {
        if (alive.expired()) return;
        hasTimeElapsed_ = true;
        Rebuild();
      });
    }
  }
  shape_ = next;
  // The enumerator's value is the page index, so Shape and the pages made by MakeListPages must
  // keep the same order: busy 0, placeholder 1, groups 2.
  stack_->setCurrentIndex(static_cast<int>(next));
  if (next == Shape::groups) SyncGroups();
}

// Null when the group is gone. The click handlers copy the group at once, since the provider's
// list may change while the user is choosing a folder.
const GroupItem* SettingsView::Group(int64_t groupID) const {
  for (const auto& g : ip_.groups()) {
    if (g.groupID == groupID) return &g;
  }
  return nullptr;
}

// Builds the fixed parts only; SyncGroups sets the title and adds the rows. The header is item 0
// of the layout and the divider item 1, so rows inserted at 1 land between them.
SettingsView::Block SettingsView::MakeBlock(int64_t groupID) {
  Block b;
  b.widget = new QWidget;
  b.layout = new QVBoxLayout(b.widget);
  b.layout->setContentsMargins(0, 0, 0, 0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(2 * kPad, kPad, 2 * kPad, kPad);
  b.title = new ElidedLabel(Qt::ElideRight);
  b.title->setObjectName(QString("group:%1").arg(groupID));
  b.title->setFont(TitleFont(b.title->font()));
  header->addWidget(b.title, 1);
  // The actions look the group up when clicked: its name may have changed.
  if (env_.isMacOS13 && env_.photoLibraries) {
    auto* photos =
        SymbolButton("person.crop.rectangle.badge.plus", 16, tr("Watch a new photos library"));
    photos->setObjectName(QString("addPhotos:%1").arg(groupID));
    connect(photos, &QToolButton::clicked, this, [this, groupID] {
      if (const GroupItem* g = Group(groupID)) addPhotoLibrary(GroupItem(*g));
    });
    header->addWidget(photos);
  }
  auto* add = SymbolButton("folder.badge.plus", 16, tr("Watch a new folder"));
  add->setObjectName(QString("addFolder:%1").arg(groupID));
  connect(add, &QToolButton::clicked, this, [this, groupID] {
    if (const GroupItem* g = Group(groupID)) addFolder(GroupItem(*g));
  });
  header->addWidget(add);
  b.layout->addLayout(header);
  b.layout->addWidget(Divider());
  return b;
}

// A row belongs to one path for its whole life, so the label is set once and the handlers keep
// their own copy of the path. The icon and the note change and are set by SyncGroups.
SettingsView::PathRow SettingsView::MakeRow(const std::string& path) {
  PathRow r;
  r.widget = new QWidget;
  auto* row = new QHBoxLayout(r.widget);
  row->setContentsMargins(20 + 2 * kPad, 0, 2 * kPad, kPad);
  r.open = SymbolButton(kSymbolDone, 16, tr("Open"));
  r.open->setObjectName(QString::fromStdString("open:" + path));
  connect(r.open, &QToolButton::clicked, this, [this, path] { ip_.publish("openDirPath", path, ""); });
  row->addWidget(r.open);
  r.label = new ElidedLabel(Qt::ElideMiddle);
  r.label->setObjectName(QString::fromStdString("path:" + path));
  r.label->setFullText(QString::fromStdString(path));
  row->addWidget(r.label, 1);
  r.note = new QLabel(tr("Adding ..."));
  r.note->setObjectName(QString::fromStdString("adding:" + path));
  r.note->hide();
  row->addWidget(r.note);
  auto* stop = SymbolButton(
      "trash", 16, tr("Stop watching this folder.  The files and folders will not be deleted."));
  stop->setObjectName(QString::fromStdString("stop:" + path));
  connect(stop, &QToolButton::clicked, this, [this, path] { stopWatching(path); });
  row->addWidget(stop);
  return r;
}

void SettingsView::SyncGroups() {
  const QString refusal = QString::fromStdString(ip_.addRefusal());
  if (message_->text() != refusal) message_->setText(refusal);
  message_->setVisible(!refusal.isEmpty());
  const auto adding = ip_.addingFolders();
  // Sorts a copy. The sort is stable, so of two groups with the same id the one the provider lists
  // first is shown.
  auto groups = ip_.groups();
  std::stable_sort(groups.begin(), groups.end(),
                   [](const GroupItem& a, const GroupItem& b) { return a.groupID < b.groupID; });
  std::vector<int64_t> order;
  for (const GroupItem& g : groups) {
    // Ids are unique; a repeated one shows once.
    if (std::find(order.begin(), order.end(), g.groupID) != order.end()) continue;
    order.push_back(g.groupID);
    auto it = blocks_.find(g.groupID);
    if (it == blocks_.end()) it = blocks_.emplace(g.groupID, MakeBlock(g.groupID)).first;
    Block& b = it->second;
    b.title->setFullText(QString::fromStdString(g.name) + " (#" + QString::number(g.groupID) + ")");

    auto paths = g.walkPaths;
    std::vector<std::string> pending;
    // A folder being added is pending only until its group lists it. With walkPaths "/b", "/a" and
    // "/c" being added, the rows are "/a", "/b", "/c" and only "/c" is marked.
    for (const auto& a : adding) {
      if (a.groupID == g.groupID &&
          std::find(g.walkPaths.begin(), g.walkPaths.end(), a.path) == g.walkPaths.end())
        pending.push_back(a.path);
    }
    paths.insert(paths.end(), pending.begin(), pending.end());
    std::sort(paths.begin(), paths.end());
    // unique needs the sorted order, as does the binary_search below. A path left in twice would
    // put the same row widget into the layout twice.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    for (const std::string& path : paths) {
      auto r = b.rows.find(path);
      if (r == b.rows.end()) r = b.rows.emplace(path, MakeRow(path)).first;
      const bool isPending = std::find(pending.begin(), pending.end(), path) != pending.end();
      SetSymbol(r->second.open, isPending ? std::string(kSymbolBusy) : ip_.walkDirIcon(path));
      r->second.note->setVisible(isPending);
    }
    for (auto r = b.rows.begin(); r != b.rows.end();) {
      if (std::binary_search(paths.begin(), paths.end(), r->first)) {
        ++r;
      } else {
        // Deleting the row's widget deletes its children and takes it out of the layout; erase
        // returns the next row, so the loop goes on from there.
        delete r->second.widget;
        r = b.rows.erase(r);
      }
    }
    // An unchanged order leaves the layout alone. Each path has a row by now, so at() finds it.
    if (paths != b.order) {
      std::vector<QWidget*> widgets;
      for (const auto& path : paths) widgets.push_back(b.rows.at(path).widget);
      PlaceInOrder(b.layout, 1, widgets);  // below the header
      b.order = std::move(paths);
    }
  }
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (std::find(order.begin(), order.end(), it->first) != order.end()) {
      ++it;
    } else {
      delete it->second.widget;
      it = blocks_.erase(it);
    }
  }
  // Adding or removing a group changes the order too, so equal orders mean that the layout already
  // stands right.
  if (order == order_) return;
  std::vector<QWidget*> widgets;
  for (int64_t id : order) widgets.push_back(blocks_.at(id).widget);
  PlaceInOrder(list_, 2, widgets);  // below the message and the top divider
  order_ = std::move(order);
}

void SettingsView::Added(const GroupItem& group, const std::string& path) {
  base::Stdout().Write(OneLine(path));
  // The folder is handed over before the groups are requested, so that the answer can include it;
  // the later request covers an agent that needed a moment.
  ip_.addWatchDir(group, path);
  ip_.publish("getGroups", "", "");
  ItemsProvider* ip = &ip_;
  ip_.After(base::milliseconds(500), [ip] { ip->publish("getGroups", "", ""); });
}

void SettingsView::addFolder(const GroupItem& group) {
  if (!env_.selectDir) return;
  auto chosen = env_.selectDir(std::nullopt);
  if (!chosen) return;
  Added(group, AbsolutePath(*chosen));
}

void SettingsView::addPhotoLibrary(const GroupItem& group) {
  if (!env_.selectPhotoLibrary) return;
  auto chosen = env_.selectPhotoLibrary(std::string("~/Pictures"));
  if (!chosen) return;
  Added(group, OriginalsFolder(*chosen));
}

void SettingsView::stopWatching(const std::string& path) {
  ip_.publish("stopWatching", path, "");
  ip_.deleteItem(path);
  ip_.publish("getGroups", "", "");
  ItemsProvider* ip = &ip_;
  ip_.After(base::milliseconds(500), [ip, path] {
    ip->deleteItem(path);
    ip->publish("getGroups", "", "");
  });
}

}  // namespace tarnwick
