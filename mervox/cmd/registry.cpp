#include "mervox/cmd/registry.hpp"

#include <unistd.h>

#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/output.hpp"
#include "base/path.hpp"
#include "base/select.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "mervox/cmd/store.hpp"
#include "mervox/cmd/conf_write.hpp"
#include "mervox/network/connection_error.hpp"
#include "mervox/network/status_queue.hpp"
#include "rowsmith/sqldb/sqldb.hpp"

namespace mervox::cmd {
namespace {

// Accented letters and their ASCII spelling.
const std::vector<std::pair<std::string_view, std::string_view>>& Translit() {
  static const auto* t = new std::vector<std::pair<std::string_view, std::string_view>>{
      {"À", "A"},  {"Á", "A"},  {"Â", "A"},  {"Ã", "A"},  {"Ä", "A"},  {"Å", "AA"}, {"Æ", "AE"},
      {"Ç", "C"},  {"È", "E"},  {"É", "E"},  {"Ê", "E"},  {"Ë", "E"},  {"Ì", "I"},  {"Í", "I"},
      {"Î", "I"},  {"Ï", "I"},  {"Ð", "D"},  {"Ł", "L"},  {"Ñ", "N"},  {"Ò", "O"},  {"Ó", "O"},
      {"Ô", "O"},  {"Õ", "O"},  {"Ö", "OE"}, {"Ø", "OE"}, {"Œ", "OE"}, {"Ù", "U"},  {"Ú", "U"},
      {"Ü", "UE"}, {"Û", "U"},  {"Ý", "Y"},  {"Þ", "TH"}, {"ẞ", "SS"}, {"à", "a"},  {"á", "a"},
      {"â", "a"},  {"ã", "a"},  {"ä", "ae"}, {"å", "aa"}, {"æ", "ae"}, {"ç", "c"},  {"è", "e"},
      {"é", "e"},  {"ê", "e"},  {"ë", "e"},  {"ì", "i"},  {"í", "i"},  {"î", "i"},  {"ï", "i"},
      {"ð", "d"},  {"ł", "l"},  {"ñ", "n"},  {"ń", "n"},  {"ò", "o"},  {"ó", "o"},  {"ô", "o"},
      {"õ", "o"},  {"ō", "o"},  {"ö", "oe"}, {"ø", "oe"}, {"œ", "oe"}, {"ś", "s"},  {"ù", "u"},
      {"ú", "u"},  {"û", "u"},  {"ū", "u"},  {"ü", "ue"}, {"ý", "y"},  {"ÿ", "y"},  {"ż", "z"},
      {"þ", "th"}, {"ß", "ss"},
  };
  return *t;
}

std::string Transliterate(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      for (const auto& [from, to] : Translit()) {
        if (s.substr(i, from.size()) == from) {
          out += to;
          i += from.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

// A wait that nothing cancels (the record's waits while it holds its lock).
void Pause(Store& s, base::Duration d) {
  (void)base::Sleep(base::WithClock(base::Context::Background(), s.clock()), d);
}

// The sleep/wake queues of every folder, shared by all forwarding tasks.
struct SleepWakeList {
  std::mutex mu;
  std::vector<base::Chan<bool>> queues;
  std::once_flag closed;
};

void SleepWakeFanOut(const base::Context& root, base::Chan<bool> master,
                     std::shared_ptr<SleepWakeList> list) {
  while (true) {
    auto v = base::RecvCtx(root, master);
    if (!v) break;
    std::lock_guard lk(list->mu);
    for (const auto& q : list->queues) q.TrySend(true);
  }
  std::call_once(list->closed, [&] {
    master.Close();
    std::lock_guard lk(list->mu);
    for (const auto& q : list->queues) q.Close();
  });
}

void SleepWakeListener(const base::Context& root, platform::power::Notifier& notifier,
                       base::Chan<bool> master) {
  auto activities = notifier.Activities();
  while (true) {
    auto a = base::RecvCtx(root, activities);
    if (!a) break;
    base::Println(*a == platform::power::Activity::kAwake ? "machine awake" : "machine sleeping");
    master.TrySend(true);
  }
  notifier.Quit();
}

void WatchDirEngineWaiter(base::CancelFunc cancelRun, std::shared_ptr<WatchDir> wd,
                          base::Chan<base::Error> errCh) {
  base::Println("start:", wd->name, wd->path);
  auto result = errCh.Recv();
  base::Println("done:", wd->name, wd->path);
  if (result && *result) base::Println("tidewell error:", result->Text());
  cancelRun();
}

void WatchDirRestartLoop(Store& s, base::Context folderCtx, std::shared_ptr<WatchDir> wd,
                         std::string authToken, std::string dbPath) {
  const std::string host = s.routes->Get("host");
  const std::string wsPath = s.routes->Get("wsPath");
  const bool secure = s.routes->UsesSSL();
  while (!folderCtx.Err()) {
    // Named variables, not a structured binding: the lambda below captures
    // the cancel function, and clang 14 cannot capture a structured binding.
    auto run = base::WithCancel(folderCtx);
    const base::Context runCtx = run.first;
    const base::CancelFunc cancelRun = run.second;
    EngineQueues q = s.NewEngine(runCtx, wd->sleepWakeCh, authToken, host, secure, wsPath,
                                 wd->groupID, dbPath, wd->path);
    base::Go("enginewaiter", [cancelRun, wd, errCh = q.errCh] {
      WatchDirEngineWaiter(cancelRun, wd, errCh);
    });
    // The engine's texts go into the folder's queue as they are sent, on the
    // engine's own thread: each one wakes only the collector, not this task
    // in between. Until the run's context ends; a closed engine queue ends
    // the relay by itself and its run soon after.
    q.statusCh.RelayTo(wd->statusCh);
    base::RecvCtx(runCtx, runCtx.Done());
    q.statusCh.StopRelay();
    // The run's context ends when the engine gave its result; a folder that
    // is stopped ends it too.
    cancelRun();
    (void)base::Sleep(folderCtx, kRestartWait);
    if (folderCtx.Err()) break;
    network::SetStringCh(wd->statusCh, "Connecting...");
    auto conf = s.GetConfAndMonitorAuthRequest(folderCtx);
    if (!conf.ok()) {
      base::Println("getConfAndMonitorAuthRequest error:", conf.error().Text());
      continue;
    }
    if (!conf->has_value()) break;  // the folder's context ended
    // A login stored anew since the folder started has a new token: the
    // next run uses the one in the file.
    if (!(*conf)->Token.empty()) authToken = (*conf)->Token;
    network::SetStringCh(wd->statusCh, "Starting...");
  }
}

void StartWatchDir(Store& s, const base::Context& folderCtx, std::shared_ptr<WatchDir> wd,
                   const std::string& authToken) {
  if (wd->path.empty()) return;
  std::string dbPath = base::JoinPath(s.confDir, GetDBName(wd->groupID, wd->path, 1));
  base::Go("restartloop", [&s, folderCtx, wd, authToken, dbPath] {
    WatchDirRestartLoop(s, folderCtx, wd, authToken, dbPath);
  });
}

void StartWatchDirAndStatusUpdates(Store& s, const base::Context& folderCtx,
                                   std::shared_ptr<WatchDir> wd, const std::string& authToken) {
  StartWatchDir(s, folderCtx, wd, authToken);
  base::Go("statuscollect", [&s, folderCtx, wd] { WatchDirStatusCollector(s, folderCtx, wd); });
}

}  // namespace

void WatchDirStatusCollector(Store& s, base::Context folderCtx, std::shared_ptr<WatchDir> wd) {
  {
    std::lock_guard lk(wd->mu);
    wd->status = "Starting...";
  }
  std::string last;
  while (true) {
    auto t = base::RecvCtx(folderCtx, wd->statusCh);
    if (!t) return;
    if (*t == last) continue;
    {
      std::lock_guard lk(wd->mu);
      if (*t != wd->status) {
        wd->status = *t;
        s.updateCh.TrySend(true);
      }
    }
    last = std::move(*t);
    // A cycle's progress can bring a text for every row, tens of thousands
    // a second, each of which would wake this task. Taking at most one text
    // a millisecond shows the same, a millisecond late at most: the queue
    // keeps the newest text meanwhile, and the next take gets it.
    std::this_thread::sleep_for(kCollectorPause);
  }
}

std::string NameSafe(const std::string& path) {
  std::string a;
  for (char c : path) a += (c == '.' || c == '/') ? '-' : c;
  std::string b = Transliterate(base::TrimSpace(a));
  std::string c;
  for (char ch : b) {
    if (ch == ' ' || ch == '&' || ch == '_' || ch == '=' || ch == '+' || ch == ':') ch = '-';
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '-' || ch == '.';
    if (keep) c += ch;
  }
  std::string out;
  for (char ch : c) {
    if (ch == '-' && !out.empty() && out.back() == '-') continue;
    out += ch;
  }
  return out;
}

std::string GetDBName(int64_t groupID, const std::string& path, int version) {
  (void)version;  // every caller passes 1; there is no other form
  return fmt::format("systray-{}{}.db", groupID, NameSafe(path));
}

bool AddNewWatchDir(Store& s, const base::Context& parent, const base::Chan<bool>& sleepWakeCh,
                    const std::string& authToken, int64_t groupID, const std::string& name,
                    const std::string& path) {
  if (path.empty()) return false;
  std::shared_ptr<WatchDir> wd;
  base::Context folderCtx = parent;
  {
    // Looked up and inserted under one holding of the lock, so two callers
    // never both register one path.
    std::lock_guard lk(s.mu);
    if (s.m.count(path)) return false;
    base::CancelFunc cancel;
    std::tie(folderCtx, cancel) = base::WithCancel(OnClock(s, parent));
    wd = std::make_shared<WatchDir>();
    wd->cancel = cancel;
    wd->enabled = true;
    wd->authToken = authToken;
    wd->groupID = groupID;
    wd->name = name;
    wd->path = path;
    wd->sleepWakeCh = sleepWakeCh;
    wd->keyexchangeStore = &s.keyexchangeStore;
    s.m[path] = wd;
  }
  StartWatchDirAndStatusUpdates(s, folderCtx, wd, authToken);
  return true;
}

namespace {

// The service could not be reached (refused, reset, a gateway's answer ...):
// worth waiting for, unlike a refused login.
bool ServiceUnreachable(const base::Error& err) {
  return err.IsKind(base::ErrorKind::Transport) || network::IsConnectionError(err);
}

// Lists the folders of the configuration file as waiting for the service:
// records with "Connecting..." and no engine yet, so a status request shows
// them. They make way for the real records once the service answers.
void ListWaitingFolders(Store& s) {
  Conf c;
  {
    std::lock_guard lk(s.confMu);
    auto r = ReadOrCreateConf(s.confFile);
    if (!r) return;
    c = std::move(*r);
  }
  std::lock_guard lk(s.mu);
  for (const auto& g : c.Groups) {
    if (!g.WalkPaths) continue;
    for (const auto& path : *g.WalkPaths) {
      if (path.empty() || s.m.count(path)) continue;
      auto wd = std::make_shared<WatchDir>();
      wd->groupID = g.GroupID;
      wd->name = g.Name;
      wd->path = path;
      wd->status = "Connecting...";
      s.m[path] = wd;
    }
  }
  s.updateCh.TrySend(true);
}

// Takes out the records ListWaitingFolders made (those without an engine).
void DropWaitingFolders(Store& s) {
  std::lock_guard lk(s.mu);
  std::erase_if(s.m, [](const auto& e) { return e.second && !e.second->cancel; });
}

}  // namespace

base::Error AddWatchDirs(Store& s, const base::Context& ctx0) {
  const base::Context root = OnClock(s, ctx0);
  bool listed = false;
  base::Result<std::optional<Conf>> conf = std::optional<Conf>();
  // While the service cannot be reached the folders are listed as waiting
  // and the login check is tried again every 2 seconds, for as long as it
  // takes: ending here would only restart the agent into the same wait.
  while (true) {
    conf = s.GetConfAndMonitorAuthRequest(root);
    if (conf.ok() || !ServiceUnreachable(conf.error())) break;
    base::Println("addWatchDirs: the service cannot be reached, retrying:", conf.error().Text());
    if (!listed) ListWaitingFolders(s);
    listed = true;
  }
  if (listed) DropWaitingFolders(s);
  if (!conf.ok()) return conf.error();
  if (!conf->has_value()) return {};
  const Conf& c = **conf;

  base::Chan<bool> master(1);
  auto notifier = s.StartSleepNotifier();
  if (notifier.ok()) {
    std::shared_ptr<platform::power::Notifier> n(std::move(*notifier));
    base::Go("sleepwake", [root, n, master] { SleepWakeListener(root, *n, master); });
  } else {
    base::Println("sleep and wake notices unavailable:", notifier.error().Text());
  }

  auto list = std::make_shared<SleepWakeList>();
  for (const auto& g : c.Groups) {
    if (!g.WalkPaths || g.WalkPaths->empty()) continue;
    for (const auto& path : *g.WalkPaths) {
      base::Chan<bool> q(1);
      {
        std::lock_guard lk(list->mu);
        list->queues.push_back(q);
      }
      AddNewWatchDir(s, root, q, c.Token, g.GroupID, g.Name, path);
    }
    base::Go("sleepwakefan", [root, master, list] { SleepWakeFanOut(root, master, list); });
  }
  return {};
}

void Cancel(Store& s, WatchDir& wd) {
  std::lock_guard lk(wd.mu);
  wd.enabled = false;
  if (wd.cancel) wd.cancel();
  Pause(s, kCancelWait);
}

void DeleteDB(Store& s, WatchDir& wd, const std::string& confDir) {
  Cancel(s, wd);
  std::lock_guard lk(wd.mu);
  Pause(s, kCancelWait);
  const std::string db = base::JoinPath(confDir, GetDBName(wd.groupID, wd.path, 1));
  // With its -wal, -shm and -journal files; a file that is not there is no error.
  if (auto err = rowsmith::sqldb::RemoveSQLiteFiles(db)) base::Println("DeleteDB error:", err.Text());
}

}  // namespace mervox::cmd
