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

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mervox/cmd/conf.hpp"

namespace mervox::cmd {

class Store;

// What getConf answers: whether a login is stored (and, with a stored login,
// accepted by the service), and the configuration read.
struct ConfResult {
  bool loggedIn = false;
  Conf conf;
};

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
};

// The table of this build.
Handlers DefaultHandlers();

// The error of an operation that this build does not provide:
// "<name>: not available in this build".
base::Error NotAvailable(std::string_view name);

}  // namespace mervox::cmd
