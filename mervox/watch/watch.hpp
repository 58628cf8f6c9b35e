// mervox/watch: the sync engine's client of the folder watcher.
//
// Start watches a folder's whole subtree (a folder given as a link: the one
// it names) and forwards its events, except those of names that are never
// synced and of the agent's own files, to a queue that keeps only the newest
// event:
// the idle loop of the folder's cycle waits on Events(), and any change below
// the folder wakes it. When an event arrives after the folder itself has
// gone (or was replaced by a file), the whole agent ends with status 1 so that
// the tray app starts it afresh.
//
// Thread-safety: a Client is started and stopped by the engine's task; the
// watcher writes the client's internal queue without waiting, one forwarding
// task moves events on, and Events() may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "notify/event.hpp"

namespace mervox::watch {

class Client {
 public:
  // fullPath: the watched folder (made absolute).
  static base::Result<std::unique_ptr<Client>> Start(const std::string& fullPath);
  // Stops the client when the engine did not.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The newest event not yet taken.
  const notify::EventChan& Events() const { return notifyCh; }
  // Ends the forwarding and unregisters from the watcher; once only.
  void Stop();

 private:
  Client() = default;

  base::CancelFunc cancel;
  std::string path;  // the folder's absolute path joined with "..."
  notify::EventChan notifyCh{1};
  notify::EventChan notifyStoreCh{1000};  // the latest 1000 events; nothing reads it
  notify::EventChan internal{10};         // the queue registered with the watcher
  std::atomic<bool> stopped{false};
};

}  // namespace mervox::watch
