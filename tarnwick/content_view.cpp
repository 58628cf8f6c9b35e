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
  connect(&ip_, &ItemsProvider::changed, this, [this] {
    // Many writes in one turn make one rebuild.
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
      pending_ = false;
      Rebuild();
    });
  });
  Rebuild();
}

ContentView::~ContentView() { *alive_ = false; }

QString ContentView::placeholderText() const { return placeholder_->text(); }

void ContentView::Rebuild() {
  Shape next = !ip_.dirItems().empty() ? Shape::rows
               : ip_.isLoading()       ? Shape::busy
                                       : Shape::placeholder;
  if (next == Shape::placeholder) {
    placeholder_->setText(hasTimeElapsed_
                              ? tr("Please select a folder to sync from the Settings tab")
                              : tr("Loading ..."));
    if (shape_ != Shape::placeholder) {
      // The text appeared: 5 seconds later the help sentence takes its place.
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
  if (next == Shape::rows) BuildRows();
}

void ContentView::BuildRows() {
  auto* list = new QWidget;
  auto* v = new QVBoxLayout(list);
  v->setContentsMargins(2 * kPad, 0, 2 * kPad, 0);
  v->addWidget(Divider());
  for (const DirItem& d : SortedByName(ip_.dirItems())) {
    auto* row = new QWidget;
    row->setObjectName(QString::fromStdString("row:" + d.path));
    auto* h = new QHBoxLayout(row);
    h->setSpacing(0);
    h->setContentsMargins(0, 0, 0, 0);
    std::string path = d.path;
    auto* open = SymbolButton(d.icon(), 32, tr("Open"));
    open->setObjectName(QString::fromStdString("openFolder:" + d.path));
    connect(open, &QToolButton::clicked, this, [this, path] { ip_.publish("openDirPath", path, ""); });
    auto* openBox = new QVBoxLayout;
    openBox->setContentsMargins(0, 0, 0, kPad);
    openBox->addWidget(open);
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
    auto* name = new QLabel(QString::fromStdString(d.name));
    name->setObjectName("name");
    name->setFont(TitleFont(name->font()));
    auto* pathLabel = new QLabel(QString::fromStdString(d.path));
    pathLabel->setObjectName("path");
    titleLine->addWidget(name);
    titleLine->addWidget(pathLabel);
    titleLine->addStretch();
    texts->addLayout(titleLine);
    auto* status = new QLabel(QString::fromStdString(d.status));
    status->setObjectName("status");
    texts->addWidget(status);
    top->addLayout(texts);
    top->addStretch();
    int64_t gid = d.groupID;
    auto* web = SymbolButton("network", 32,
                             tr("Open in ") + QString::fromStdString(ip_.serviceHost()));
    web->setObjectName(QString::fromStdString("openWeb:" + d.path));
    connect(web, &QToolButton::clicked, this,
            [this, gid] { ip_.publish("openWeb", std::to_string(gid), ""); });
    top->addWidget(web);
    details->addLayout(top);
    auto* bar = new QProgressBar;
    bar->setObjectName("progress");
    bar->setRange(0, 1000);
    bar->setValue(static_cast<int>(d.progress() * 1000 + 0.5));
    bar->setTextVisible(false);
    bar->setContentsMargins(0, 10, 0, 0);
    details->addSpacing(10);
    details->addWidget(bar);
    h->addLayout(details, 1);
    v->addWidget(row);
  }
  v->addStretch();
  scroll_->setWidget(list);  // deletes the old list
  rows_ = list;
}

}  // namespace tarnwick
