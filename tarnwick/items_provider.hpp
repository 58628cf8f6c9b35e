// tarnwick/items_provider: the app's one model object.
//
// ItemsProvider holds the link to the agent and what the views show: the
// login flag, the e-mail address being typed, the watched folders with their
// statuses, the groups, the loading flag, the service's web address and the
// tray symbol. Every write of an observable field emits changed() once, also
// when the value stays the same; views re-read the model then.
//
// Requests: publish() is fire-and-forget; publishAndWait() seals the request
// on the main thread, posts it on one of the model's worker threads and
// handles the answer back on the main thread, where it is recognised as a
// folder-status list, else a group list, else a notice. Changes that answers
// make are queued to the main thread and happen in later turns, in order.
//
// The link is pulsegate's PollManager: it runs the agent, learns its key
// from its output, seals and posts the requests.
//
// The status poll: from the agent's first output chunk on, the model waits
// 0.1 s, sends "ping" with its folder list, waits for the answer and repeats.
// All delays run on the injected clock and come back to the main thread.
//
// A folder stopped with deleteItem is kept out of later status merges and
// group lists until a status answer no longer lists it (the agent answers
// every "ping" with a folder it still watches but the app no longer sends),
// so a stopped folder never comes back with its last status.
//
// A "getGroups" request that got no answer the model could read (the agent
// was restarting after "addWatchDir", or it could not open a request sealed
// for its previous run) is sent again when the agent next answers a status
// request, so the groups and their folders show once the agent is back.
//
// Thread-safety: everything but onAgentOutput() and onTaskExit() belongs to
// the thread that owns the object (the app's main thread).
#pragma once

#include <QObject>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "korvel/process_manager.hpp"
#include "pulsegate/poll_manager.hpp"
#include "tarnwick/models.hpp"

namespace tarnwick {

// Runs a function on the model's thread later, from any thread, unless the
// target is gone by then.
class MainQueue {
 public:
  explicit MainQueue(QObject* target) : target_(target) {}
  void Post(std::function<void()> fn);
  void Detach();

 private:
  std::mutex mu_;
  QObject* target_;
};

struct ItemsProviderOptions {
  base::Clock* clock = nullptr;  // delays and the poll's pace; nullptr: the real clock
  // The agent's local port; 0: a random free one in 8001-8999.
  int port = 0;
  // The service's web site, the address behind "Get password".
  std::string loginURL;
  // The service's host name as the texts show it.
  std::string serviceHost;
  // The agent's runs and restart pauses.
  korvel::ProcessManagerOptions process{};
  // The stamps of requests and the age check of answers; nullptr: the real
  // clock. Tests give a clock that every reading moves on by one
  // millisecond, so an answer's age does not depend on the machine's load.
  base::Clock* stampClock = nullptr;
  // How often a request whose stamp the agent refused is sealed and sent
  // again (the poll manager's; tests against a real agent on a loaded
  // machine give more).
  int staleStampResends = pulsegate::PollManagerOptions{}.staleStampResends;
};

class ItemsProvider : public QObject {
  Q_OBJECT

 public:
  static base::Result<std::unique_ptr<ItemsProvider>> Make(ItemsProviderOptions options = {});
  ~ItemsProvider() override;

  // Observable state (main thread).
  bool isLoggedIn() const { return isLoggedIn_; }
  const std::string& userName() const { return userName_; }
  void setUserName(std::string name);
  const std::vector<DirItem>& dirItems() const { return dirItems_; }
  const std::vector<GroupItem>& groups() const { return groups_; }
  bool isLoading() const { return isLoading_; }
  const std::string& loginURL() const { return loginURL_; }
  const std::string& menuBarString() const { return menuBarString_; }
  const std::string& serviceHost() const { return serviceHost_; }

  pulsegate::PollManager& pm() { return *pm_; }
  int port() const { return port_; }
  base::Clock& clock() { return clock_; }

  // Requests.
  void publish(const std::string& type, const std::string& id, const std::string& data);
  void publishAndWait(const std::string& type, const std::string& id, const std::string& data,
                      std::function<void()> done = {});
  // What an answer was recognised as.
  struct Answer {
    enum class Kind { folders, groups, notice, none } kind = Kind::none;
    std::vector<DirItem> folders;
    std::vector<GroupItem> groups;
    TypeIDAndData notice;
  };
  // Recognises an answer body: a folder list, else a group list, else a
  // notice. Any thread: it runs where the answer arrives, so the freshness
  // check of its stamp measures the answer's age and not the main thread's
  // other work.
  Answer recognise(const std::string& body) const;
  // Applies a recognised answer (main thread).
  void apply(Answer answer);
  void handleAnswer(const std::string& body) { apply(recognise(body)); }

  // The lists.
  void updateItem(std::vector<DirItem> updateDirItems);
  void deleteItem(const std::string& path);
  std::string walkDirIcon(const std::string& path) const;
  void setMenuBarString();

  // Runs fn on the main thread after d on the model's clock.
  void After(base::Duration d, std::function<void()> fn);

  // The agent's output callback (any thread): relays the chunk after "o:",
  // learns the agent's key and starts the status poll on the first chunk.
  void onAgentOutput(const std::string& chunk);
  // The agent ended (any thread).
  void onTaskExit(const base::Error& err);
  bool pollStarted() const { return !isFirstRun_.load(); }

  // How many exchanges are in flight (tests).
  int inFlight() const { return inFlight_; }

 signals:
  void changed();

 private:
  ItemsProvider(std::unique_ptr<pulsegate::PollManager> pm, ItemsProviderOptions options);
  void notify() { emit changed(); }
  void setLoggedIn(bool v);
  void pollOnce();

  std::unique_ptr<pulsegate::PollManager> pm_;
  base::Clock& clock_;
  std::atomic<bool> isFirstRun_{true};
  int port_ = 0;
  bool isLoggedIn_ = true;
  std::string userName_;
  std::vector<DirItem> dirItems_;
  std::vector<GroupItem> groups_;
  bool isLoading_ = true;
  std::string loginURL_;
  std::string menuBarString_{kSymbolBusy};
  std::string serviceHost_;
  std::set<std::string> stopped_;  // deleted paths still reported by the agent
  int inFlight_ = 0;
  int groupsAsked_ = 0;        // "getGroups" exchanges in flight
  bool groupsWanted_ = false;  // the last "getGroups" got no readable answer
  std::shared_ptr<MainQueue> main_;
  QThreadPool workers_;
};

// Makes a text safe for one output line: line breaks, control characters and
// invalid UTF-8 are escaped, so a name can never forge another line.
std::string OneLine(std::string_view s);

}  // namespace tarnwick
