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

std::string AbsolutePath(const std::string& location) {
  QString p = QDir::cleanPath(QFileInfo(QString::fromStdString(location)).absoluteFilePath());
  return p.toStdString();
}

std::string OriginalsFolder(const std::string& library) {
  return AbsolutePath(AbsolutePath(library) + "/originals");
}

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
  ItemsProvider* ip = &ip_;
  ip_.After(base::seconds(5), [ip] { ip->publish("getGroups", "", ""); });
}

void SettingsView::Rebuild() {
  Shape next = !ip_.groups().empty()                          ? Shape::groups
               : (ip_.isLoading() || !ip_.dirItems().empty()) ? Shape::busy
                                                              : Shape::placeholder;
  if (next == Shape::placeholder) {
    placeholder_->setText(hasTimeElapsed_
                              ? tr("Please login to ") + QString::fromStdString(ip_.serviceHost()) +
                                    tr(" and create a group")
                              : tr("Loading ..."));
    if (shape_ != Shape::placeholder) {
      std::weak_ptr<bool> alive = alive_;
      ip_.After(base::seconds(5), [this, alive] {
        if (alive.expired()) return;
        hasTimeElapsed_ = true;
        Rebuild();
      });
    }
  }
  shape_ = next;
  stack_->setCurrentIndex(static_cast<int>(next));
  if (next == Shape::groups) BuildGroups();
}

void SettingsView::BuildGroups() {
  auto groups = ip_.groups();
  std::stable_sort(groups.begin(), groups.end(),
                   [](const GroupItem& a, const GroupItem& b) { return a.groupID < b.groupID; });
  auto* list = new QWidget;
  auto* v = new QVBoxLayout(list);
  v->addWidget(Divider());
  for (const GroupItem& g : groups) {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(2 * kPad, kPad, 2 * kPad, kPad);
    auto* title = new QLabel(QString::fromStdString(g.name) + " (#" + QString::number(g.groupID) + ")");
    title->setObjectName(QString("group:%1").arg(g.groupID));
    title->setFont(TitleFont(title->font()));
    header->addWidget(title);
    header->addStretch();
    if (env_.isMacOS13) {
      auto* photos = SymbolButton("person.crop.rectangle.badge.plus", 16,
                                  tr("Watch a new photos library"));
      photos->setObjectName(QString("addPhotos:%1").arg(g.groupID));
      connect(photos, &QToolButton::clicked, this, [this, g] { addPhotoLibrary(g); });
      header->addWidget(photos);
    }
    auto* add = SymbolButton("folder.badge.plus", 16, tr("Watch a new folder"));
    add->setObjectName(QString("addFolder:%1").arg(g.groupID));
    connect(add, &QToolButton::clicked, this, [this, g] { addFolder(g); });
    header->addWidget(add);
    v->addLayout(header);

    auto paths = g.walkPaths;
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
      auto* row = new QHBoxLayout;
      row->setContentsMargins(20 + 2 * kPad, 0, 2 * kPad, kPad);
      auto* open = SymbolButton(ip_.walkDirIcon(path), 16, tr("Open"));
      open->setObjectName(QString::fromStdString("open:" + path));
      connect(open, &QToolButton::clicked, this, [this, path] { ip_.publish("openDirPath", path, ""); });
      row->addWidget(open);
      auto* label = new QLabel(QString::fromStdString(path));
      label->setObjectName(QString::fromStdString("path:" + path));
      row->addWidget(label);
      row->addStretch();
      auto* stop = SymbolButton(
          "trash", 16, tr("Stop watching this folder.  The files and folders will not be deleted."));
      stop->setObjectName(QString::fromStdString("stop:" + path));
      connect(stop, &QToolButton::clicked, this, [this, path] { stopWatching(path); });
      row->addWidget(stop);
      v->addLayout(row);
    }
    v->addWidget(Divider());
  }
  v->addStretch();
  scroll_->setWidget(list);
}

void SettingsView::Added(const GroupItem& group, const std::string& path) {
  base::Stdout().Write(OneLine(path));
  ip_.publish("addWatchDir", group.name, path);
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
