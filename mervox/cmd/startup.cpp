#include "mervox/cmd/startup.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/appexit.hpp"
#include "base/context.hpp"
#include "base/output.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "mervox/appexit/appexit.hpp"
#include "mervox/confdir/confdir.hpp"
#include "mervox/confdir/own.hpp"
#include "mervox/cmd/flags.hpp"
#include "mervox/cmd/instance_lock.hpp"
#include "mervox/cmd/request.hpp"
#include "mervox/cmd/server.hpp"
#include "mervox/cmd/store.hpp"
#include "mervox/keyexchange/keyexchange.hpp"
#include "mervox/launchatlogin/launchatlogin.hpp"
#include "mervox/logoutput/logoutput.hpp"
#include "mervox/osdetails/osdetails.hpp"
#include "mervox/routes/routes.hpp"

namespace mervox::cmd {
namespace {

[[noreturn]] void Fail(const base::Error& err) {
  base::Stderr().Write(err.Text());
  base::Exit(2);
}

bool BeforeThirteen(const osdetails::NameAndVersion& os) {
  return os.name == "darwin" && os.major < 13;
}

}  // namespace

void Main(int argc, char** argv, Handlers handlers) {
  // A reader of our output that went away must not end the agent: the parent
  // watch decides when it ends.
  ::signal(SIGPIPE, SIG_IGN);

  // 1. The root context; it ends only on the parent watch's way out.
  auto [root, cancelRoot] = base::WithCancel(base::Context::Background());

  // 2. The command line.
  const std::string program = argc > 0 && argv[0] ? argv[0] : "mervox";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagsOutcome parsed = ParseFlags(args);
  if (parsed.kind == FlagsOutcome::Kind::kHelp) {
    base::Stderr().WriteRaw(Usage(program));
    base::Exit(0);
  }
  if (parsed.kind == FlagsOutcome::Kind::kError) {
    // The error quotes the command line: one escaped line, then our usage text.
    base::Stderr().WriteRaw(base::EscapeLine(parsed.error) + "\n" + Usage(program));
    base::Exit(2);
  }
  const Flags flags = parsed.flags;

  // 3. Parent watch.
  appexit::PID(root, cancelRoot, &flags.pid);

  // 4-6. The key store from the app's key, and our own public key.
  base::Println("auth token:");
  auto store = keyexchange::New_Curve25519_SHA256_HKDF_AESGCM(flags.token);
  if (!store.ok()) Fail(store.error());
  auto pem = store->PublicKeyPEM();
  if (!pem.ok()) Fail(pem.error());
  base::Stdout().WriteRaw(*pem + "\n");  // the block and an empty line, in one write

  // 7-8. Version; the launch agent before macOS 13.
  auto os = osdetails::GetNameAndMainVersion();
  if (!os.ok()) Fail(os.error());
  if (BeforeThirteen(*os)) {
    if (auto err = launchatlogin::Create(root)) Fail(err);
  }

  // 9. The configuration folder.
  auto confDir = confdir::ConfDirPath();
  if (!confDir.ok()) Fail(confDir.error());
  if (auto err = confdir::MakeDirs(*confDir)) Fail(err);
  // Owner-only again at every start, whatever made it wider meanwhile.
  if (auto err = confdir::MakePrivate(*confDir)) base::Println("configuration folder:", err.Text());
  // Never synced, whichever watched folder holds it.
  confdir::AddOwn(*confDir);

  // 10. The single-instance hand-over before macOS 13.
  if (BeforeThirteen(*os)) {
    if (auto err = appexit::CloneWithLockFile(root, *confDir + "/mervox.lock")) Fail(err);
  }
  // One agent per configuration folder, for the life of the process: two
  // would run two engines on the same databases and folders.
  auto lock = HoldInstanceLock(*confDir, kAgentLockName);
  if (!lock.ok()) Fail(lock.error());
  if (!lock->held) Fail(base::Error::New(AgentAlreadyRunsText(lock->holder, *confDir)));

  // 11. The output log copy, when "mervox.log" exists; failures are ignored.
  const std::string logPath = *confDir + "/" + logoutput::kLogFileName;
  struct stat st;
  if (::lstat(logPath.c_str(), &st) == 0) {
    if (::unlink(logPath.c_str()) == 0) (void)logoutput::Log(logPath);
  }

  // 12. The route table of the service's addresses.
  auto service = routes::ServiceAddressFromEnvironment();
  if (!service.ok()) Fail(service.error());
  if (service->overridden) base::Println("service override:", service->url);
  auto table = routes::NewV1(service->host, service->secure, std::string(routes::kWSPath));

  // 13-15, 17. The Store and the server on 127.0.0.1 (never the name
  // "localhost", which may resolve to ::1 first). Listening comes before the
  // folders start, so a port in use ends start-up before anything else runs.
  const std::string host = "127.0.0.1";
  Store::Settings settings;
  settings.confDir = *confDir;
  settings.localAuthToken = flags.token;
  settings.routes = table;
  settings.handlers = std::move(handlers);
  std::shared_ptr<Store> agent;
  auto server = HttpServer::Listen(
      host, flags.port, [&agent](const HttpRequest& r) { return Route(*agent, r); }, {},
      [&agent](const HttpRequest& r) { return Screen(*agent, r); });
  if (!server.ok()) Fail(server.error());
  settings.localHost = fmt::format("{}:{}", host, (*server)->Port());
  // The app sends nothing before it has read this from its own child: a
  // port another program took meanwhile never gets a request.
  base::Println("listening:", settings.localHost);
  agent = std::make_shared<Store>(std::move(settings), std::move(*store));

  // 16. The start of the watched folders, then the keep-awake loop.
  if (agent->HasAddWatchDirs()) {
    base::Go("addwatchdirs", [agent, ctx = root] {
      if (auto err = agent->AddWatchDirs(ctx)) {
        base::Println("addWatchDirs error:", err.Text());
        base::Exit(2);
      }
      agent->KeepAwake(ctx);
    });
  }

  // 17. Serve until the process ends; a return is a failure.
  base::Error err = (*server)->Serve();
  Fail(err ? err : base::Error::New("server stopped"));
}

}  // namespace mervox::cmd
