// tarnwick/items_provider: the app's one model object.
//
// ItemsProvider holds the link to the agent and what the views show: the
// login flag, the e-mail address being typed, the watched folders with their
// statuses, the groups, the loading flag, the service's web address and the
// tray symbol. Every write of an observable field emits changed() once, also
// when the value stays the same; views re-read the model then.
//
// Requests: publish() is fire-and-forget; publishAndWait() hands the request
// to one of the model's worker threads, which seals it right before it goes
// out, posts it and recognises the answer (a folder-status list, else a group
// list, else a notice); the answer is then applied on the main thread.
// Changes that answers make are queued to the main thread and happen in
// later turns, in order.
//
// Every post has a time limit (60 s for "ping", which the agent holds until a
// status changes, 30 s for the others) after which it is dropped; dropping
// closes the connection, which ends the agent's wait for it. "ping" runs on
// two workers of its own, so requests the agent holds (without a network it
// holds "getGroups", "auth", "addWatchDir" ... in its retry) can never keep
// the status poll from getting through. At most one "getGroups" is out at a
// time: one asked for meanwhile is sent once the outstanding one has ended.
//
// The link is pulsegate's PollManager: it runs the agent, learns its key
// from its output, seals and posts the requests.
//
// The status poll: from the agent's first output chunk on, the model waits
// 0.1 s, sends "ping" with its folder list, waits for the answer and repeats.
// All delays run on the injected clock and come back to the main thread.
//
// A folder stopped with deleteItem is kept out of later status merges and
// group lists, so a stopped folder never comes back with its last status. A
// "ping" answer lists only the folders whose status differs from what the
// app sent, and every folder the app did not send: so the path is forgotten
// once the agent has answered a "ping" sent after the stop without it (the
// app no longer sends the path, so the agent would have listed it), or once
// the stop's request has ended, from when on answers to later requests are
// taken as they come (a stop that failed leaves the folder watched).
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
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // How long a post may take before it is dropped: "ping", held by the agent
  // until a status changes, and every other request.
  base::Duration pingTimeLimit = base::seconds(60);
  base::Duration requestTimeLimit = base::seconds(30);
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
  // The tray symbol: the attention symbol while a folder needs the user,
  // else busy while loading, else done.
  const std::string& menuBarString() const { return menuBarString_; }
  // Whether any folder needs the user (it cannot be read, or has an error).
  bool needsAttention() const;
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
  // Applies an answer as one to no request of this model (tests).
  void applyUnrequested(Answer answer);

  // Adding a folder. The request is kept until the agent's group list shows
  // the folder: a request that could not be carried out because the agent
  // or the service could not be reached (a time limit, a refused
  // connection, the agent restarting) is sent again once a group list
  // fetched after it still lacks the folder. A request the agent refused
  // for the folder itself (not there, a file, no such group) ends with the
  // refusal's text in addRefusal(). Never dropped without one or the other.
  struct AddingFolder {
    int64_t groupID = 0;
    std::string group;  // the group's name, as the request names it
    std::string path;
  };
  void addWatchDir(const GroupItem& group, const std::string& path);
  std::vector<AddingFolder> addingFolders() const;
  // "Could not watch <path>: <why>", or empty.
  const std::string& addRefusal() const { return addRefusal_; }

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
  // How many answers to "ping" the model could read (tests).
  int64_t statusAnswers() const { return statusAnswers_; }
  // Whether a stopped path is still kept out of the lists (tests).
  bool keepsOut(const std::string& path) const { return stopped_.count(path) > 0; }

 signals:
  void changed();

 private:
  ItemsProvider(std::unique_ptr<pulsegate::PollManager> pm, ItemsProviderOptions options);
  void notify() { emit changed(); }
  std::string MenuBarSymbol() const;
  void setLoggedIn(bool v);
  void pollOnce();
  // What the answer belongs to: the request's type and id and its number.
  struct Sent {
    std::string type;
    std::string id;
    uint64_t seq = 0;
  };
  // Applies a recognised answer (main thread).
  void apply(const Sent& sent, Answer answer);
  // publishAndWait with the exchange's outcome: empty when an answer came
  // that the model could read.
  void exchange(const std::string& type, const std::string& id, const std::string& data,
                std::function<void(const base::Error&)> ended);
  void sendAdd(const std::string& path);
  void addEnded(const std::string& path, const base::Error& err);
  void scheduleAddCheck();
  // A group list fetched by request `seq` has come.
  void groupsCame(const std::vector<GroupItem>& groups, uint64_t seq);
  // The merge of updateItem; `ping` is the number of the "ping" whose answer
  // it is, if it is one.
  void merge(std::vector<DirItem> received, std::optional<uint64_t> ping);
  // A request for a stopped path has ended (main thread).
  void stopEnded(const std::string& path);
  // Whether an answer to request `seq` (none: of no known request) must not
  // bring the path back.
  bool keptOut(const std::string& path, std::optional<uint64_t> seq) const;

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
  base::Duration pingTimeLimit_;
  base::Duration requestTimeLimit_;
  // A path taken out by deleteItem. `since`: the number of the last request
  // made before it; `ended`: its stop's request has ended (or none was
  // pending), once the request numbered `endedAt` had been made.
  struct Stopped {
    uint64_t since = 0;
    bool ended = false;
    uint64_t endedAt = 0;
  };
  std::map<std::string, Stopped> stopped_;
  std::map<std::string, int> stopsPending_;  // "stopWatching" requests not yet ended, by path
  uint64_t sent_ = 0;                        // requests made so far; each has the next number
  int inFlight_ = 0;
  int64_t statusAnswers_ = 0;
  bool groupsInFlight_ = false;  // a "getGroups" is out
  bool groupsAgain_ = false;     // one more was asked for while it was out
  std::vector<std::function<void()>> groupsDone_;  // the callers waiting for that one
  bool groupsWanted_ = false;  // the last "getGroups" got no readable answer
  struct Adding {
    AddingFolder folder;
    bool out = false;      // its request is on its way, or about to be sent again
    uint64_t endedAt = 0;  // requests made when its last request ended
  };
  std::vector<Adding> adding_;
  std::string addRefusal_;
  bool addCheckScheduled_ = false;
  std::shared_ptr<MainQueue> main_;
  QThreadPool pingWorkers_;  // the status poll's own
  QThreadPool workers_;      // every other request
};

// Makes a text safe for one output line: line breaks, control characters and
// invalid UTF-8 are escaped, so a name can never forge another line.
std::string OneLine(std::string_view s);

}  // namespace tarnwick
