// mervox/cmd/handlers: the operations that request handling and start-up call
// but that live in their own files: the login and the configuration writes,
// the folder handlers, the start of the watched folders and the keep-awake
// loop.
//
// Handlers is a table of functions. The request dispatch and start-up reach
// each entry through the Store's method of the same name (store.hpp), which
// answers NotAvailable(name) while the entry is empty, so a build without an
// operation fails that request with a clear error and never fakes a success.
// DefaultHandlers() (handlers.cpp) fills the table of this build: code that
// provides an operation sets its entry there. Tests build tables of their own.
//
// The table is filled before the Store is built and never changed afterwards;
// the entries themselves are called from many request tasks at once and must
// be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/chan.hpp"
#include "mervox/cmd/conf.hpp"
#include "platform/power/power.hpp"

namespace mervox::cmd {

class Store;

// What getConf answers: whether a login is stored (and, with a stored login,
// accepted by the service), and the configuration read.
struct ConfResult {
  bool loggedIn = false;
  Conf conf;
};

// The two queues of one engine run: its status texts (capacity 1, newest
// kept) and its one result, after which both are closed.
struct EngineQueues {
  base::Chan<std::string> statusCh;
  base::Chan<base::Error> errCh;
};

// Starts one engine run: (run context, sleep/wake queue, service token,
// service host, secure flag, push path, group id, database path, folder path).
using NewEngineFunc = std::function<EngineQueues(
    const base::Context&, const base::Chan<bool>&, const std::string& authToken,
    const std::string& host, bool useSSL, const std::string& wsPath, int64_t groupID,
    const std::string& dbPath, const std::string& walkPath)>;

struct Handlers {
  // Whether "conf.yaml" holds a stored login. No service request.
  std::function<base::Result<bool>(Store&)> localConfHasCredentials;

  // Reads "conf.yaml"; with a stored login refreshes the groups from the
  // service, without one and with both arguments non-empty logs in first.
  std::function<base::Result<ConfResult>(Store&, const base::Context&, const std::string& email,
                                         const std::string& requestToken)>
      getConf;

  // Waits (first look after 2 seconds) until getConf reports a login, and
  // gives the configuration; nullopt when the context ended first.
  std::function<base::Result<std::optional<Conf>>(Store&, const base::Context&)>
      getConfAndMonitorAuthRequest;

  // The folder handlers. addWatchDir and logoutAndExit end the process on
  // success; an error they return becomes the request's 400 reply.
  std::function<base::Error(Store&, const base::Context&, const std::string& groupName,
                            const std::string& path)>
      addWatchDir;
  std::function<base::Error(Store&, const base::Context&, const std::string& path)> stopWatching;
  std::function<base::Error(Store&, const base::Context&)> logoutAndExit;

  // Start-up's task: starts every configured folder once a login is stored
  // (may wait for the whole life of the process); then the keep-awake loop
  // runs until the context ends. While addWatchDirs is empty start-up starts
  // no such task (no folder is started, nothing pretends to be).
  std::function<base::Error(Store&, const base::Context&)> addWatchDirs;
  std::function<void(Store&, const base::Context&)> keepAwake;

  // The engine entry that the registry's restart loops call, and the source
  // of the machine's sleep and wake notices (an error: none).
  NewEngineFunc newEngine;
  std::function<base::Result<std::unique_ptr<platform::power::Notifier>>()> sleepNotifier;
};

// The table of this build.
Handlers DefaultHandlers();

// The error of an operation that this build does not provide:
// "<name>: not available in this build".
base::Error NotAvailable(std::string_view name);

}  // namespace mervox::cmd
