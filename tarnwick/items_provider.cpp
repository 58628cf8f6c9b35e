#include "tarnwick/items_provider.hpp"

#include <QMetaObject>
#include <algorithm>

#include "base/json.hpp"
#include "base/output.hpp"
#include "base/strings.hpp"
#include "sealwright/aead.hpp"
#include "sealwright/decode.hpp"

namespace tarnwick {

void MainQueue::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (target_ == nullptr) return;
  QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
}

void MainQueue::Detach() {
  std::lock_guard lock(mu_);
  target_ = nullptr;
}

std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Keep whole valid UTF-8 sequences, escape every other byte.
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len > 1 && i + len <= s.size() && base::ValidUTF8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

base::Result<std::unique_ptr<ItemsProvider>> ItemsProvider::Make(ItemsProviderOptions options) {
  pulsegate::PollManagerOptions pmo;
  pmo.process = options.process;
  pmo.clock = options.stampClock;
  pmo.staleStampResends = options.staleStampResends;
  auto pm = std::make_unique<pulsegate::PollManager>(
      pulsegate::KeyExchange_Curve25519_SHA256_HKDF_AESGCM, pmo);
  if (options.port <= 0) {
    auto port = pm->randomOpenPort(8001, 9000);
    if (!port.ok()) return port.error();
    options.port = *port;
  }
  return std::unique_ptr<ItemsProvider>(new ItemsProvider(std::move(pm), std::move(options)));
}

ItemsProvider::ItemsProvider(std::unique_ptr<pulsegate::PollManager> pm,
                             ItemsProviderOptions options)
    : pm_(std::move(pm)),
      clock_(options.clock ? *options.clock : base::RealClock()),
      port_(options.port),
      loginURL_(std::move(options.loginURL)),
      serviceHost_(std::move(options.serviceHost)),
      pingTimeLimit_(options.pingTimeLimit),
      requestTimeLimit_(options.requestTimeLimit),
      main_(std::make_shared<MainQueue>(this)) {
  // The poll has one "ping" out at a time; the second worker covers the
  // moment one ends while the next is already on its way.
  pingWorkers_.setMaxThreadCount(2);
  workers_.setMaxThreadCount(16);
}

ItemsProvider::~ItemsProvider() {
  main_->Detach();
  // The agent's runs end first (their callbacks report here), then the
  // exchanges in flight.
  pm_->processManager().cancel();
  pingWorkers_.waitForDone();
  workers_.waitForDone();
  pm_.reset();
}

void ItemsProvider::setUserName(std::string name) {
  notify();
  userName_ = std::move(name);
}

void ItemsProvider::setLoggedIn(bool v) {
  notify();
  isLoggedIn_ = v;
}

void ItemsProvider::After(base::Duration d, std::function<void()> fn) {
  auto main = main_;
  clock_.AfterFunc(d, [main, fn = std::move(fn)]() mutable { main->Post(std::move(fn)); });
}

void ItemsProvider::publish(const std::string& type, const std::string& id,
                            const std::string& data) {
  // A stop counts as pending from now on, so a deleteItem made right after
  // it keeps the path out until the request has ended.
  const bool stop = type == "stopWatching";
  if (stop) ++stopsPending_[id];
  // A separate task: the caller returns before anything is sealed or sent.
  main_->Post([this, type, id, data, stop] {
    publishAndWait(type, id, data);
    if (stop) stopEnded(id);
  });
}

void ItemsProvider::publishAndWait(const std::string& type, const std::string& id,
                                   const std::string& data, std::function<void()> done) {
  const bool askingGroups = type == "getGroups";
  if (askingGroups && groupsInFlight_) {
    // Only refreshed: one asked for meanwhile goes once this one has ended.
    groupsAgain_ = true;
    if (done) groupsDone_.push_back(std::move(done));
    return;
  }
  exchange(type, id, data, [done = std::move(done)](const base::Error&) {
    if (done) done();
  });
}

void ItemsProvider::exchange(const std::string& type, const std::string& id,
                             const std::string& data,
                             std::function<void(const base::Error&)> done) {
  const bool askingGroups = type == "getGroups";
  if (askingGroups) groupsInFlight_ = true;
  const bool stop = type == "stopWatching";
  if (stop) ++stopsPending_[id];
  ++inFlight_;
  Sent sent{type, id, ++sent_};
  auto main = main_;
  pulsegate::PollManager* pm = pm_.get();
  int port = port_;
  const bool ping = type == "ping";
  const base::Duration limit = ping ? pingTimeLimit_ : requestTimeLimit_;
  auto record = TypeIDAndData{type, id, data}.ToJSON();
  auto job = [this, pm, main, port, limit, sent = std::move(sent), record = std::move(record),
              done = std::move(done)]() mutable {
    // Sealed right before it goes: the stamp is as fresh as it can be.
    // A port the poll manager manages is the one its agent listens on now.
    auto answer = pm->publishSealed(record, pm->agentPort() > 0 ? 0 : port, "/request", limit);
    std::optional<Answer> recognised;
    if (answer.ok()) recognised = recognise(*answer);
    // The pool's threads are joined when the model ends, but may still be
    // ending when the process does: their random generators go now.
    sealwright::ReleaseThreadCryptoState();
    main->Post([this, sent = std::move(sent), answer = std::move(answer),
                recognised = std::move(recognised), done = std::move(done)]() mutable {
      --inFlight_;
      bool lost = !answer.ok() || recognised->kind == Answer::Kind::none;
      base::Error outcome;
      if (!answer.ok()) {
        base::Stdout().Write(OneLine(answer.error().Text()));
        outcome = answer.error();
      } else {
        if (recognised->kind == Answer::Kind::none)
          outcome = base::Error(base::ErrorKind::Data, "cannot decode message");
        apply(sent, std::move(*recognised));
      }
      if (sent.type == "stopWatching") stopEnded(sent.id);
      if (done) done(outcome);
      if (sent.type == "getGroups") {
        groupsInFlight_ = false;
        // A group request the agent never answered (it was restarting, or
        // could not read a request sealed for its previous run) is asked
        // again once the agent answers a status request.
        groupsWanted_ = lost;
        if (groupsAgain_) {
          groupsAgain_ = false;
          groupsWanted_ = false;
          auto waiting = std::move(groupsDone_);
          groupsDone_.clear();
          publishAndWait("getGroups", "", "", [waiting = std::move(waiting)] {
            for (const auto& d : waiting) d();
          });
        }
      }
    });
  };
  (ping ? pingWorkers_ : workers_).start(std::move(job));
}

ItemsProvider::Answer ItemsProvider::recognise(const std::string& body) const {
  const sealwright::AuthCheck auth = pm_->authCheck();
  auto store = pm_->kes();
  const auto& kes = *store;
  // Opened once and its stamp checked once, whichever form the plaintext
  // has: opening it again for each form tried made a list of groups (the
  // second form) older at its check than a list of folders, so that on a
  // busy machine its stamp was refused far more often.
  Answer a;
  base::Error err = sealwright::DecryptAndDecode(
      body, kes,
      [&a](std::string_view plaintext) -> base::Error {
        auto j = base::ParseJSON(plaintext);
        if (!j.ok()) return j.error();
        auto dirs = ListOf<DirItem>::FromJSON(*j);
        if (dirs.ok()) {
          a.kind = Answer::Kind::folders;
          a.folders = std::move(dirs->items);
          return {};
        }
        if (auto groups = ListOf<GroupItem>::FromJSON(*j); groups.ok()) {
          a.kind = Answer::Kind::groups;
          a.groups = std::move(groups->items);
          return {};
        }
        auto notice = TypeIDAndData::FromJSON(*j);
        if (!notice.ok()) return notice.error();
        a.kind = Answer::Kind::notice;
        a.notice = std::move(*notice);
        return {};
      },
      auth);
  if (err) return Answer{};
  return a;
}

void ItemsProvider::applyUnrequested(Answer answer) { apply(Sent{}, std::move(answer)); }

void ItemsProvider::apply(const Sent& sent, Answer answer) {
  switch (answer.kind) {
    case Answer::Kind::folders: {
      if (!isLoggedIn_) main_->Post([this] { setLoggedIn(true); });
      std::optional<uint64_t> ping;
      if (sent.type == "ping") {
        ping = sent.seq;
        ++statusAnswers_;
      }
      main_->Post([this, received = std::move(answer.folders), ping]() mutable {
        merge(std::move(received), ping);
      });
      if (groupsWanted_ && !groupsInFlight_) {
        groupsWanted_ = false;  // set again if this one is lost too
        publish("getGroups", "", "");
      }
      return;
    }
    case Answer::Kind::groups:
      if (!isLoggedIn_) main_->Post([this] { setLoggedIn(true); });
      main_->Post([this, items = std::move(answer.groups), seq = sent.seq]() mutable {
        // A stopped folder the agent still lists (its stop work takes a few
        // seconds) stays out of the groups as it stays out of the folders.
        for (auto& g : items) {
          std::erase_if(g.walkPaths, [&](const std::string& p) { return keptOut(p, seq); });
        }
        notify();
        groups_ = std::move(items);
        groupsCame(groups_, seq);
      });
      return;
    case Answer::Kind::notice:
      if (sent.type == "ping") ++statusAnswers_;
      if (answer.notice.type == "auth request") {
        main_->Post([this] { setLoggedIn(false); });
      } else {
        base::Stdout().Write("unknown request type");
      }
      return;
    case Answer::Kind::none:
      base::Stdout().Write("cannot decode message");
      return;
  }
}

namespace {

// Answers of the agent that mean the request could not be carried out for
// now (the service or the network is away, the login is being renewed, a
// stamp came too late), as against a refusal of the folder itself.
bool TriedTooSoon(std::string_view reply) {
  static constexpr std::string_view kTexts[] = {
      "connection refused", "no such host", "timeout", "timed out", "EOF",
      "connection reset", "broken pipe", "network is unreachable", "Bad Gateway",
      "Service Unavailable", "Gateway Timeout", "Too Many Requests", "stalled",
      "context canceled", "context deadline exceeded", "Unauthorized", "Forbidden",
      "Internal Server Error", "additional data authentication error",
  };
  for (std::string_view t : kTexts)
    if (reply.find(t) != std::string_view::npos) return true;
  return false;
}

}  // namespace

void ItemsProvider::addWatchDir(const GroupItem& group, const std::string& path) {
  notify();
  addRefusal_.clear();
  for (const auto& a : adding_) {
    if (a.folder.path == path) return;  // already on its way
  }
  adding_.push_back(Adding{AddingFolder{group.groupID, group.name, path}});
  sendAdd(path);
}

std::vector<ItemsProvider::AddingFolder> ItemsProvider::addingFolders() const {
  std::vector<AddingFolder> out;
  for (const auto& a : adding_) out.push_back(a.folder);
  return out;
}

void ItemsProvider::sendAdd(const std::string& path) {
  auto it = std::find_if(adding_.begin(), adding_.end(),
                         [&](const Adding& a) { return a.folder.path == path; });
  if (it == adding_.end()) return;
  it->out = true;
  exchange("addWatchDir", it->folder.group, path,
           [this, path](const base::Error& err) { addEnded(path, err); });
}

void ItemsProvider::addEnded(const std::string& path, const base::Error& err) {
  auto it = std::find_if(adding_.begin(), adding_.end(),
                         [&](const Adding& a) { return a.folder.path == path; });
  if (it == adding_.end()) return;  // a group list has shown it meanwhile
  const std::string reply = pulsegate::PublishFailureReply(err);
  if (!reply.empty() && !TriedTooSoon(reply)) {
    // The agent refused the folder itself: say so, in the agent's words.
    notify();
    addRefusal_ = "Could not watch " + path + ": " + reply;
    base::Stdout().Write(OneLine(addRefusal_));
    adding_.erase(it);
    return;
  }
  // Done (the agent restarts after an add, so the request never gets its
  // answer) or not done: the next group list tells.
  it->out = false;
  it->endedAt = sent_;
  publish("getGroups", "", "");
  scheduleAddCheck();
}

void ItemsProvider::scheduleAddCheck() {
  // Every 5 seconds while an add waits for a group list that shows it: the
  // service may come back at any time, and nothing else may ask for one.
  if (addCheckScheduled_ || adding_.empty()) return;
  addCheckScheduled_ = true;
  After(base::seconds(5), [this] {
    addCheckScheduled_ = false;
    if (std::any_of(adding_.begin(), adding_.end(), [](const Adding& a) { return !a.out; }))
      publish("getGroups", "", "");
    scheduleAddCheck();
  });
}

void ItemsProvider::groupsCame(const std::vector<GroupItem>& groups, uint64_t seq) {
  for (auto it = adding_.begin(); it != adding_.end();) {
    const std::string& path = it->folder.path;
    const bool listed = std::any_of(groups.begin(), groups.end(), [&](const GroupItem& g) {
      return std::find(g.walkPaths.begin(), g.walkPaths.end(), path) != g.walkPaths.end();
    });
    if (listed) {
      notify();
      it = adding_.erase(it);
      continue;
    }
    if (!it->out && seq > it->endedAt) {
      // Asked for after the request had ended, and still not there: the
      // request was not carried out. Sent again, a moment later.
      it->out = true;
      After(base::seconds(2), [this, path] { sendAdd(path); });
    }
    ++it;
  }
}

void ItemsProvider::updateItem(std::vector<DirItem> updateDirItems) {
  main_->Post([this, received = std::move(updateDirItems)]() mutable {
    merge(std::move(received), std::nullopt);
  });
}

bool ItemsProvider::keptOut(const std::string& path, std::optional<uint64_t> seq) const {
  auto it = stopped_.find(path);
  if (it == stopped_.end()) return false;
  // After the stop's end, answers to later requests tell the truth.
  return !it->second.ended || !seq || *seq <= it->second.endedAt;
}

void ItemsProvider::merge(std::vector<DirItem> received, std::optional<uint64_t> ping) {
  if (ping) {
    for (auto it = stopped_.begin(); it != stopped_.end();) {
      const Stopped& st = it->second;
      bool forget = st.ended && *ping > st.endedAt;
      if (!forget && *ping > st.since) {
        // Sent after the stop without the path: the agent lists it while it
        // still watches it.
        forget = std::none_of(received.begin(), received.end(),
                              [&](const DirItem& d) { return d.path == it->first; });
      }
      it = forget ? stopped_.erase(it) : std::next(it);
    }
  }
  for (auto& d : received) {
    if (keptOut(d.path, ping)) continue;
    auto it = std::find_if(dirItems_.begin(), dirItems_.end(),
                           [&](const DirItem& x) { return x.path == d.path; });
    notify();
    if (it != dirItems_.end()) {
      *it = std::move(d);
    } else {
      dirItems_.push_back(std::move(d));
    }
  }
  bool loading = std::any_of(dirItems_.begin(), dirItems_.end(),
                             [](const DirItem& d) { return d.progress() != 1.0; });
  if (loading != isLoading_) {
    notify();
    isLoading_ = loading;
    setMenuBarString();
  } else if (menuBarString_ != MenuBarSymbol()) {
    setMenuBarString();
  }
}

bool ItemsProvider::needsAttention() const {
  return std::any_of(dirItems_.begin(), dirItems_.end(),
                     [](const DirItem& d) { return d.needsAttention(); });
}

std::string ItemsProvider::MenuBarSymbol() const {
  if (needsAttention()) return std::string(kSymbolAttention);
  return std::string(isLoading_ ? kSymbolBusy : kSymbolDone);
}

void ItemsProvider::stopEnded(const std::string& path) {
  auto pending = stopsPending_.find(path);
  if (pending == stopsPending_.end()) return;
  if (--pending->second > 0) return;
  stopsPending_.erase(pending);
  if (auto it = stopped_.find(path); it != stopped_.end() && !it->second.ended) {
    it->second.ended = true;
    it->second.endedAt = sent_;
  }
}

void ItemsProvider::deleteItem(const std::string& path) {
  // A folder stopped while it was being added is no longer wanted.
  std::erase_if(adding_, [&](const Adding& a) { return a.folder.path == path; });
  if (!stopped_.count(path)) {
    // With no stop pending (called without one, or after it ended) only the
    // answers to requests already made are kept from bringing it back.
    const bool pending = stopsPending_.count(path) > 0;
    stopped_[path] = Stopped{sent_, !pending, sent_};
  }
  for (auto& g : groups_) {
    notify();
    std::erase(g.walkPaths, path);
  }
  auto drop = [this, path] {
    notify();
    std::erase_if(dirItems_, [&](const DirItem& d) { return d.path == path; });
    // A stopped folder that needed attention no longer does.
    if (menuBarString_ != MenuBarSymbol()) setMenuBarString();
  };
  drop();
  After(base::milliseconds(500), drop);
}

std::string ItemsProvider::walkDirIcon(const std::string& path) const {
  for (const auto& d : dirItems_) {
    if (d.path == path) return d.icon();
  }
  return std::string(kSymbolDone);
}

void ItemsProvider::setMenuBarString() {
  notify();
  menuBarString_ = MenuBarSymbol();
}

void ItemsProvider::onAgentOutput(const std::string& chunk) {
  // The chunk is relayed as it came: it holds the agent's own lines, each
  // already one line, and possibly a line cut by the chunk's end, which is
  // ended here so that the next relay starts a line of its own.
  std::string relay = "o: " + chunk;
  if (relay.back() != '\n') relay += '\n';
  base::Stdout().WriteRaw(relay);
  if (isFirstRun_.exchange(false)) {
    main_->Post([this] { pollOnce(); });
  }
}

void ItemsProvider::onTaskExit(const base::Error& err) {
  base::Stdout().Write("task exited");
  if (err) base::Stdout().Write(OneLine(err.Text()));
}

void ItemsProvider::pollOnce() {
  After(base::milliseconds(100), [this] {
    auto data = DirItemsJSON(dirItems_);
    if (!data.ok()) {
      base::Stdout().Write(data.error().Text());
      return;
    }
    publishAndWait("ping", "", *data, [this] { pollOnce(); });
  });
}

}  // namespace tarnwick
