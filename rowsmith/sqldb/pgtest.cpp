/*
 * Runs one private PostgreSQL server for the test process and hands out connection strings to it.
 * The first Server() or FreshSchema() call finds the binaries, runs initdb in a new folder under
 * /tmp, starts postgres and waits until it answers; later calls get the stored result.
 * FreshSchema() gives its caller a separate schema on that shared server. A global test
 * environment stops the server and removes the folders when the tests have ended.
 */
#include "rowsmith/sqldb/pgtest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <ftw.h>
#include <glob.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace rowsmith::sqldb::pgtest {

namespace {

using base::Error;

// PostgreSQL refuses to run as root, so under root the folder, the logs and the child processes
// are handed to this id.
constexpr uid_t kNobody = 65534;

// A non-empty environment variable wins over the search. Without it the highest installed version
// is taken, and no match gives an empty string, which Start() reports as not installed.
std::string BinDir() {
  if (const char* d = std::getenv("TIDEWELL_PG_BINDIR"); d && *d) return d;
  glob_t g{};
  std::string best;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) {
      std::string p = g.gl_pathv[i];
      std::string dir = p.substr(0, p.size() - std::string("/initdb").size());
      // Versions compare by number: 9 < 15.
      auto ver = [](const std::string& d) {
        // The 11 skips "postgresql/", and atoi stops at the next slash, so
        // "/usr/lib/postgresql/15/bin" gives 15.
        auto b = d.find("postgresql/") + 11;
        return std::atoi(d.c_str() + b);
      };
      if (best.empty() || ver(dir) > ver(best)) best = dir;
    }
  }
  globfree(&g);
  return best;
}

// Keeps the last 1500 bytes, so that an error message shows how the log ended. A file that can't
// be opened gives an empty string.
std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.size() > 1500) s = "..." + s.substr(s.size() - 1500);
  return s;
}

// Starts argv[0] with output into logPath, as user 65534 when we are root.
// Only async-signal-safe calls between fork and exec.
base::Result<pid_t> Spawn(const std::vector<std::string>& args, const std::string& dir,
                          const std::string& logPath, bool dieWithUs) {
  // Built before the fork, because allocating in the child could hang on a lock that another
  // thread held. The pointers borrow from args.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return Error::Errno(errno, "open", logPath);
  if (geteuid() == 0 && fchown(log, kNobody, kNobody) != 0) {
    close(log);
    return Error::Errno(errno, "chown", logPath);
  }
  bool root = geteuid() == 0;
  pid_t pid = fork();
  if (pid < 0) {
    close(log);
    return Error::Errno(errno, "fork");
  }
  if (pid == 0) {
    if (root) {
      // Groups go first and the user last: after setuid the process no longer has the right to
      // change its groups.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    }
    // Set after the change of user, which clears it.
    if (dieWithUs) prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test's own folder may be gone or closed to user 65534.
    if (chdir(dir.c_str()) != 0) _exit(125);
    int nul = open("/dev/null", O_RDONLY);
    dup2(nul, 0);
    // The copies on 1 and 2 survive exec, while the log descriptor itself is closed there by
    // O_CLOEXEC.
    dup2(log, 1);
    dup2(log, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
    // from the test process.
    _exit(127);
  }
  close(log);
  return pid;
}

// remove() takes files and empty folders alike, so the walk must use FTW_DEPTH to visit a folder
// after its contents. FTW_PHYS keeps it from following symbolic links.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class PgServer {
 public:
  base::Result<std::string> Get() {
    std::lock_guard lk(mu_);
    // Set before the attempt, so a failed start is not tried again; later callers get the same
    // error at once.
    if (!started_) {
      started_ = true;
      startErr_ = Start();
    }
    if (startErr_) return startErr_;
    return dsn_;
  }

  void Stop() {
    std::lock_guard lk(mu_);
    if (pid_ > 0) {
      kill(pid_, SIGINT);  // fast shutdown
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int status = 0;
      // waitpid gives 0 while the server still runs and reaps it once it has ended. After 10
      // seconds it is killed and reaped without a time limit.
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    // Also needed when no server is running, since a failed Start() leaves its folder behind with
    // the logs in it.
    if (!dir_.empty()) {
      nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
      dir_.clear();
    }
  }

 private:
  Error Start() {
    std::string bin = BinDir();
    if (bin.empty() || access((bin + "/postgres").c_str(), X_OK) != 0)
      return Error::New(
          "PostgreSQL is not installed: no /usr/lib/postgresql/*/bin/postgres (install the "
          "postgresql package, scripts/setup does)");
    char tmpl[] = "/tmp/rowsmith-pg-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return Error::Errno(errno, "mkdtemp");
    dir_ = tmpl;
    if (geteuid() == 0 && chown(dir_.c_str(), kNobody, kNobody) != 0)
      return Error::Errno(errno, "chown", dir_);
    std::string data = dir_ + "/data";
    std::string initLog = dir_ + "/initdb.log";
    auto init = Spawn({bin + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                       "--locale=C", "--no-sync"},
                      dir_, initLog, true);
    if (!init.ok()) return init.error().Prefix("start PostgreSQL: initdb");
    int status = 0;
    // postgres needs the complete data folder, so initdb must have ended with status 0 before the
    // server starts.
    waitpid(*init, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return Error::New(
          fmt::format("start PostgreSQL: initdb failed (status {}):\n{}", status, Tail(initLog)));
    std::string serverLog = dir_ + "/server.log";
    // The data is thrown away after the run, so the settings give up crash safety for speed. -k
    // puts the Unix socket into dir_.
    auto server = Spawn({bin + "/postgres",
                         "-D",
                         data,
                         "-k",
                         dir_,
                         "-p",
                         "5432",
                         "-c",
                         "listen_addresses=",
                         "-c",
                         "fsync=off",
                         "-c",
                         "synchronous_commit=off",
                         "-c",
                         "full_page_writes=off",
                         "-c",
                         "shared_buffers=16MB",
                         "-c",
                         "max_connections=60",
                         "-c",
                         "TimeZone=UTC",
                         "-c",
                         "dynamic_shared_memory_type=mmap"},
                        dir_, serverLog, true);
    if (!server.ok()) return server.error().Prefix("start PostgreSQL: postgres");
    // Stored before the wait below, so that Stop() can still end a server that never became ready.
    pid_ = *server;
    // libpq takes a host that begins with a slash as a socket folder. The port only selects the
    // socket file in it, so servers of parallel test runs don't collide.
    dsn_ = fmt::format("host={} port=5432 user=postgres dbname=postgres", dir_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (PQping(dsn_.c_str()) != PQPING_OK) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped here, and the system may reuse its id; clearing it keeps
        // Stop() from signalling a stranger.
        pid_ = -1;
        return Error::New(
            fmt::format("start PostgreSQL: the server ended at start:\n{}", Tail(serverLog)));
      }
      if (std::chrono::steady_clock::now() > until)
        return Error::New(
            fmt::format("start PostgreSQL: the server did not accept connections within 30 s:\n{}",
                        Tail(serverLog)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  std::mutex mu_;
  bool started_ = false;
  Error startErr_;
  std::string dir_;
  std::string dsn_;
  pid_t pid_ = -1;
};

// Never deleted, so no destructor runs at exit; StopAtEnd does the cleaning up.
PgServer& Instance() {
  static auto* s = new PgServer();
  return *s;
}

std::mutex dirsMu;
std::vector<std::string>* dirs = new std::vector<std::string>();

class StopAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    Instance().Stop();
    std::lock_guard lk(dirsMu);
    for (const auto& d : *dirs) nftw(d.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    dirs->clear();
  }
};

// The initializer registers the environment before main() runs, and googletest takes ownership of
// it.
[[maybe_unused]] const auto* kRegistered = ::testing::AddGlobalTestEnvironment(new StopAtEnd());

}  // namespace

base::Result<std::string> Server() { return Instance().Get(); }

// Gives an empty string when the folder can't be made. Otherwise the folder is noted for removal
// at the end, so callers need not delete it.
std::string TempDir() {
  char tmpl[] = "/tmp/rowsmith-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  std::lock_guard lk(dirsMu);
  dirs->push_back(tmpl);
  return tmpl;
}

base::Result<std::string> FreshSchema() {
  auto dsn = Server();
  if (!dsn.ok()) return dsn;
  static std::atomic<int> seq{0};
  // Process id and counter keep names apart: process 1234 gets t1234_1, then t1234_2.
  std::string schema = fmt::format("t{}_{}", getpid(), ++seq);
  PGconn* c = PQconnectdb(dsn->c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    Error e = Error::New(std::string("connect to the test server: ") + PQerrorMessage(c));
    PQfinish(c);
    return e;
  }
  PGresult* r = PQexec(c, ("CREATE SCHEMA " + schema).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // Copied now, because PQclear frees the result.
  std::string msg = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!ok) return Error::New("create a test schema: " + msg);
  // The option travels in the connection string, so every connection opened with it resolves
  // unqualified table names in the new schema.
  return fmt::format("{} options='-c search_path={}'", *dsn, schema);
}

}  // namespace rowsmith::sqldb::pgtest
