/*
 * Brings the service up in order of dependence and takes it down in reverse. Start prepares the
 * folder, opens the store, applies users before the groups that name them, creates the service on
 * the store, publishes the executables and only then starts the server. A failed step returns its
 * error, and the half-built Instance cleans up whatever it already holds.
 */
#include "devservice/devservice.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "devservice/http_server.hpp"
#include "devservice/service.hpp"
#include "devservice/store.hpp"

namespace devservice {

namespace {

// Makes each parent in turn: "/a/b" tries "/a", then "/a/b" at the end of the string, and skips
// the empty piece before the first slash.
base::Error MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    cur = path.substr(0, i);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Error::Errno(errno, "mkdir", cur);
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked to be a
  // folder.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Error::Errno(errno, "stat", path);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("mkdir " + path + ": not a directory");
  return {};
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

base::Result<std::unique_ptr<Instance>> Instance::Start(const Options& o) {
  if (auto err = MakeDirs(o.dataDir)) return err;
  std::unique_ptr<Instance> in(new Instance());
  auto store = Store::Open(o.dataDir);
  if (!store.ok()) return store.error();
  in->store_ = std::move(*store);
  for (const UserSpec& u : o.users)
    if (auto err = in->store_->SetUser(u.email, u.password)) return err;
  for (const GroupSpec& g : o.groups) {
    // All members are checked before SetGroup is called, so an unknown name stops the start
    // without this group being set.
    for (const std::string& m : g.members) {
      auto known = in->store_->UserExists(m);
      if (!known.ok()) return known.error();
      if (!*known)
        return base::Error(base::ErrorKind::Invalid,
                           "--group " + std::to_string(g.id) + ": no user " + m);
    }
    if (auto err = in->store_->SetGroup(g.id, g.name, g.members)) return err;
  }
  auto service = Service::Create(*in->store_, Service::Config{o.dataDir, o.testControls});
  if (!service.ok()) return service.error();
  in->service_ = std::move(*service);
  for (const BinarySpec& b : o.agentBinaries) {
    auto hash = in->service_->PublishFile(b.platform, Absolute(b.file));
    if (!hash.ok()) return hash.error().Prefix("--agent-binary " + b.platform);
  }
  auto server = HttpServer::Start(*in->service_, o.host, o.port, o.threads, o.limits);
  if (!server.ok()) return server.error();
  in->server_ = std::move(*server);
  // The address comes from the running server, so it can be passed on only now.
  in->service_->SetPublicAddress(in->server_->Address());
  return in;
}

Instance::~Instance() {
  // Also runs after a failed Start, when server_ may still be null; Stop allows for that.
  Stop();
  server_.reset();  // before the service its connections use
  service_.reset();
  store_.reset();
}

std::string Instance::Address() const { return server_->Address(); }
uint16_t Instance::Port() const { return server_->Port(); }

void Instance::Stop() {
  if (server_) server_->Stop();
}

}  // namespace devservice
