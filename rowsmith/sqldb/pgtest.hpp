// rowsmith/sqldb/pgtest: a real PostgreSQL server for tests.
//
// The first call of Server() starts a server on a fresh temporary data folder
// (initdb, then postgres listening only on a unix socket inside that folder;
// run as the unprivileged user 65534 when the test runs as root, and killed
// with the test program if that dies first); the end of the test program
// stops it and removes the folder. A server that cannot start gives an error
// naming the step and the tail of its log: tests assert on it and fail, they
// never skip. The binaries are taken from $TIDEWELL_PG_BINDIR or the newest
// /usr/lib/postgresql/*/bin. Thread-safe.
#pragma once

#include <string>

#include "base/error.hpp"

namespace rowsmith::sqldb::pgtest {

// The connection string of the server's "postgres" database.
base::Result<std::string> Server();

// A connection string whose session works in a new, empty schema of its own,
// so that each test starts from nothing.
base::Result<std::string> FreshSchema();

// A new folder from mkdtemp (owner only), removed with everything in it at the
// end of the test program; "" when it cannot be made.
std::string TempDir();

}  // namespace rowsmith::sqldb::pgtest
