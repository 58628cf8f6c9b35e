// mervox/cmd/startup: the agent's start-up, from the command line to serving.
//
// Main runs the start-up steps in their fixed order: command line, parent
// watch, "auth token:", key store and public-key block, version, configuration
// folder, its single-instance lock (a second agent on the same folder is
// refused), output log copy, route table, Store, listening on 127.0.0.1, the
// start of the watched folders, and serving "/request" until the process
// ends. It never returns: the process ends through base::Exit, with status 0
// for the help flag and when the parent is gone, and with status 2 (after the
// error on standard error) when a step fails.
#pragma once

#include "mervox/cmd/handlers.hpp"

namespace mervox::cmd {

[[noreturn]] void Main(int argc, char** argv, Handlers handlers);

}  // namespace mervox::cmd
