// korvel: child processes, a free port, one app copy and the machine name,
// for the app's link to the agent. No Qt, no display needed.
//
//   process_manager.hpp  ProcessManager: runs the agent, relays its output,
//                        restarts it with back-off, cancels and terminates
//   port.hpp             IsOpenPort, RandomOpenPort
//   single_instance.hpp  ExitAppIfAlreadyOpen (flock in the configuration folder)
//   system.hpp           SystemArchitecture (uname's machine)
//   resources.hpp        the resources folder with the agent executables
//   utf8_chunks.hpp      output reads to UTF-8 texts
//
// Thread-safety: ProcessManager may be used from any thread (its RunProces
// blocks its caller); the free functions keep no state but the lock that
// ExitAppIfAlreadyOpen holds for the life of the process.
#pragma once

#include "korvel/port.hpp"
#include "korvel/process_manager.hpp"
#include "korvel/resources.hpp"
#include "korvel/single_instance.hpp"
#include "korvel/system.hpp"
#include "korvel/utf8_chunks.hpp"
