// The agent's start-up as the tray app sees it: its command line, its first
// output lines, its exit statuses and its parent watch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/agent_process.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildOptions;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the agent with the given arguments and a fresh HOME (or the given
// environment) until it exits.
struct AgentRun {
  // Empty when the agent was still running at the end of the wait, so callers check has_value()
  // before they read it.
  std::optional<testsupport::ExitStatus> status;
  std::string out, err;
};
AgentRun RunAgent(std::vector<std::string> args, std::vector<std::string> env = {},
                  std::optional<std::string> home = std::nullopt) {
  // The folder lives until this function returns, by which time the wait for the agent is over. It
  // is made even when the caller names a home of its own.
  auto dir = testsupport::TempDir::Make("e2e-startup-");
  ChildOptions o;
  o.args = {MervoxBinary()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {"HOME=" + (home ? *home : dir->path()), "XDG_CONFIG_HOME", "TIDEWELL_SERVICE_URL"};
  // The caller's entries follow the defaults, which is how a case replaces HOME.
  o.env.insert(o.env.end(), env.begin(), env.end());
  auto c = Child::Start(o);
  // ASSERT_TRUE works only in functions returning void, so the failure is recorded here and an
  // empty run is returned below.
  EXPECT_TRUE(c.ok());
  AgentRun r;
  if (!c.ok()) return r;
  // A sanitized agent that starts and ends at once can take seconds on a
  // busy machine: the bound is for one that never ends.
  r.status = (*c)->Wait(60s);
  r.out = (*c)->Stdout();
  r.err = (*c)->Stderr();
  return r;
}

// Runs the agent in a child whose getrandom(2) fails with ENOSYS (a seccomp
// filter installed between fork and exec); gives its standard error and how
// it ended.
std::pair<std::string, int> RunWithoutRandomSource() {
  int errPipe[2];
  if (::pipe(errPipe) != 0) return {"pipe failed", -1};
  auto dir = testsupport::TempDir::Make("e2e-random-");
  const std::string home = "HOME=" + dir->path();
  pid_t pid = ::fork();
  // The child leaves only through execve or _exit. Returning or calling exit would run destructors
  // or exit handlers copied from the test process, and the folder behind dir could be removed
  // while the parent still needs it.
  if (pid == 0) {
    ::dup2(errPipe[1], 2);
    ::close(errPipe[0]);
    // The first instruction loads the system call number. If it is getrandom, the jump skips 0
    // instructions and lands on the one returning ENOSYS; otherwise it skips 1 and lands on the
    // one that allows the call. Everything but getrandom, execve included, thus works as usual.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs, the kernel lets only a privileged process install a filter. Status 120
    // reports that this setup failed, and 127 further down that the program could not be executed.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(120);
    const std::string bin = MervoxBinary();
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    // HOME is the whole environment the agent gets here; nothing is inherited from the test.
    char* envp[] = {const_cast<char*>(home.c_str()), nullptr};
    ::execve(bin.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  // Reading to the end comes before waitpid, so a child with much to say cannot block on a full
  // pipe while the parent waits for it. The end is seen only because the parent has closed its own
  // write end.
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(errPipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status, to be taken apart with the WIFEXITED and WIFSIGNALED macros.
  return {err, status};
}

// The agent checks its secure random source before anything else and does
// not start without one.
TEST(AgentStartup, RefusesToStartWithoutASecureRandomSource) {
  auto [err, status] = RunWithoutRandomSource();
  // Where the filter cannot be installed the agent never ran, so the test stops here with a reason
  // and does not go on to blame the agent.
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 120) << "no seccomp here";
  EXPECT_NE(err.find("secure random source unavailable: getrandom: function not implemented"),
            std::string::npos)
      << err;
  // The agent ends by abort, unlike the start-up failures further down, which exit with status 2.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
}

TEST(AgentStartup, OutputLinesInOrderAndTheKeyBlockInOneWrite) {
  // The watched pid is that of the test itself, which outlives the agent, so the parent watch does
  // not end the run early.
  AgentProcess agent(AgentOptions{.withPid = true});
  ASSERT_TRUE(agent.ok()) << agent.error();
  const std::string out = agent.child().Stdout();
  const std::string token = agent.client().Token();
  std::smatch m;
  // The key is 32 bytes in base64: 30 bytes give 40 characters and the last 2 give 3 more and one
  // '=', hence 43 characters and the sign. The group captures it for the comparison with the
  // token.
  const std::regex expected(
      "Exit when the following process id \\(pid\\) exits: " + std::to_string(::getpid()) +
      "\nauth token:\n"
      "-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/]{43}=)\n-----END PUBLIC KEY-----\n\n"
      "linux [0-9]+\n");
  ASSERT_TRUE(std::regex_search(out, m, expected)) << out;
  // regex_search would accept a match further in; position 0 shows that nothing is printed before
  // these lines.
  EXPECT_EQ(m.position(0), 0) << out;
  // The block must carry a key of the agent's own, not the client's public key handed back.
  EXPECT_NE(m[1].str(), token);

  // The block and its empty line came in one read.
  bool whole = false;
  for (const auto& chunk : agent.child().StdoutChunks()) {
    auto begin = chunk.find("-----BEGIN PUBLIC KEY-----\n");
    if (begin == std::string::npos) continue;
    // The end marker is searched from the begin marker within the same chunk, so a block spread
    // over two chunks leaves this false.
    whole = chunk.find("-----END PUBLIC KEY-----\n\n", begin) != std::string::npos;
  }
  EXPECT_TRUE(whole) << "the key block was split across writes";

  // The configuration folder is the owner's only.
  struct stat st;
  ASSERT_EQ(::stat(agent.confDir().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A request, so that the token has every chance to be printed; it never is.
  auto r = agent.client().Send(agent.port(), {"ping", "", "[]"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(agent.child().Stdout().find(token), std::string::npos);
  EXPECT_EQ(agent.child().Stderr().find(token), std::string::npos);
}

TEST(AgentStartup, WithoutPidNoParentLine) {
  AgentProcess agent;
  ASSERT_TRUE(agent.ok()) << agent.error();
  // Without -pid the output begins directly with the token line, with no line about a process to
  // follow.
  EXPECT_TRUE(agent.child().Stdout().starts_with("auth token:\n-----BEGIN PUBLIC KEY-----\n"))
      << agent.child().Stdout();
}

TEST(AgentStartup, FailuresEndWithStatusTwo) {
  auto port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  // Hold the port as another server would.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a listener on the port, the agent's bind to the same address fails even if it sets
  // SO_REUSEADDR too.
  ASSERT_EQ(::listen(fd, 1), 0);
  auto key = testsupport::AgentClient::New();
  ASSERT_TRUE(key.ok());
  const std::string token = "-token=" + key->Token();

  // One way for start-up to fail. pemPrinted tells how far it got: bad flags and tokens end the
  // agent before the key block is printed, while a taken port, an unusable home or a refused
  // service address end it afterwards.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string errPart;
    bool pemPrinted;
  } cases[] = {
      {"port in use",
       {token, "-port=" + std::to_string(*port)},
       {},
       "listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: address already in use\n",
       true},
      {"port not a number",
       {token, "-port=abc"},
       {},
       "invalid value \"abc\" for flag -port: parse error\nUsage of ",
       false},
      {"unknown flag", {token, "-verbose"}, {}, "flag provided but not defined: -verbose\n", false},
      {"token not base64", {"-token=abc"}, {}, "", false},
      {"token too short", {"-token=AAAA"}, {}, "", false},
      {"no usable HOME", {token}, {"HOME="}, "no usable configuration folder", true},
      {"relative HOME", {token}, {"HOME=relative/home"}, "no usable configuration folder", true},
      {"service override off loopback",
       {token},
       {"TIDEWELL_SERVICE_URL=http://files.example.com"},
       "TIDEWELL_SERVICE_URL: ",
       true},
  };
  // The runs go one after another, each in its own home folder, so no case can meet another's
  // files or lock.
  for (const auto& c : cases) {
    AgentRun r = RunAgent(c.args, c.env);
    // Fatal, because the next line dereferences the status.
    ASSERT_TRUE(r.status.has_value()) << c.name << ": still running";
    EXPECT_TRUE(r.status->Exited(2)) << c.name << ": " << testsupport::Describe(*r.status);
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(r.err.empty()) << c.name;
    // Compares two truth values, so a block that appears when it should not fails as well as one
    // that is absent.
    EXPECT_EQ(r.out.find("-----BEGIN PUBLIC KEY-----") != std::string::npos, c.pemPrinted)
        << c.name << ": " << r.out;
    // The token must stay out of both streams even when the agent is reporting an error about its
    // command line or environment.
    EXPECT_EQ(r.out.find(key->Token()), std::string::npos) << c.name;
    EXPECT_EQ(r.err.find(key->Token()), std::string::npos) << c.name;
  }
  ::close(fd);

  // The configuration folder's place taken by a file.
  auto home = testsupport::TempDir::Make("e2e-startup-");
  ASSERT_TRUE(home.ok());
  ::mkdir((home->path() + "/.config").c_str(), 0700);
  // A plain file now sits where the configuration folder belongs, so the agent can neither use nor
  // create it.
  std::ofstream(home->path() + "/.config/tidewell") << "not a folder";
  AgentRun taken = RunAgent({token}, {}, home->path());
  ASSERT_TRUE(taken.status.has_value());
  EXPECT_TRUE(taken.status->Exited(2));
  // The whole error stream is compared, so this one line must be all the agent prints there.
  EXPECT_EQ(taken.err, "mkdir " + home->path() + "/.config/tidewell: not a directory\n");
}

TEST(AgentStartup, HelpEndsWithStatusZero) {
  AgentRun r = RunAgent({"-h"});
  ASSERT_TRUE(r.status.has_value());
  // Asking for help is not a failure: the usage text goes to standard error as with a bad flag,
  // but the status is 0 and not 2.
  EXPECT_TRUE(r.status->Exited(0));
  EXPECT_NE(r.err.find("  -token string\n    \tauthentication token (token)\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(AgentStartup, EmptyTokenStartsAndRefusesRequests) {
  auto dir = testsupport::TempDir::Make("e2e-startup-");
  auto port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(dir.ok() && port.ok());
  ChildOptions o;
  // No -token is given, so the agent has neither a bearer value to compare with nor a client key
  // to seal answers to.
  o.args = {MervoxBinary(), "-port=" + std::to_string(*port)};
  o.env = {"HOME=" + dir->path(), "XDG_CONFIG_HOME"};
  auto c = Child::Start(o);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(WaitListening(*port, 60s)) << (*c)->Stdout() << (*c)->Stderr();
  // The listening socket may be there before this side has read the key
  // block from the agent's output.
  ASSERT_TRUE((*c)->WaitStdout("-----END PUBLIC KEY-----\n\n", base::seconds(60)))
      << (*c)->Stdout();
  auto app = testsupport::AgentClient::New();
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app->LearnAgentKey((*c)->Stdout()).ok());
  // This client sends its own token by default, which does not match the agent's empty one: 403.
  auto withBearer = app->Send(*port, {"ping", "", "[]"});
  ASSERT_TRUE(withBearer.ok());
  EXPECT_EQ(withBearer->status, 403);
  testsupport::PostOptions none;
  // An empty authorization does match the empty token, so the request passes that check. It then
  // fails with 400, because no client key was ever set and the envelope cannot be opened.
  none.authorization = "";
  auto without = app->Send(*port, {"ping", "", "[]"}, none);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->status, 400);
  EXPECT_EQ(without->body, "external public key not set\n");
}

TEST(AgentStartup, ParentWatchEndsTheAgentWithStatusZero) {
  ChildOptions sleeper;
  // Stands in for the tray app: a process that does nothing and can be killed at will.
  sleeper.args = {"sleep", "60"};
  auto parent = Child::Start(sleeper);
  ASSERT_TRUE(parent.ok());
  auto home = testsupport::TempDir::Make("e2e-startup-");
  auto port = testsupport::FreeLoopbackPort();
  auto app = testsupport::AgentClient::New();
  ASSERT_TRUE(home.ok() && port.ok() && app.ok());
  ChildOptions o;
  o.args = {MervoxBinary(), "-pid=" + std::to_string((*parent)->Pid()), "-token=" + app->Token(),
            "-port=" + std::to_string(*port)};
  o.env = {"HOME=" + home->path(), "XDG_CONFIG_HOME"};
  auto agent = Child::Start(o);
  ASSERT_TRUE(agent.ok());
  ASSERT_TRUE(WaitListening(*port, 60s));
  // No status after 200 ms means the agent is still running, so the later exit can be put down to
  // the parent's death and not to a start-up failure.
  EXPECT_FALSE((*agent)->Wait(200ms).has_value()) << "ended while its parent lives";

  (*parent)->Signal(SIGKILL);
  // Waiting also reaps the killed process. Until then it stays as a zombie whose pid still exists,
  // and a watch that looks for the pid could take it for alive.
  ASSERT_TRUE((*parent)->Wait(30s).has_value());
  // It looks every few seconds (the interval is appexit_test's); a generous
  // bound for a busy machine.
  auto status = (*agent)->Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the agent outlived its parent";
  EXPECT_TRUE(status->Exited(0)) << testsupport::Describe(*status);
}

// One agent per configuration folder: a second one on the same folder (also
// when it names the folder through XDG_CONFIG_HOME) ends at start with one
// line naming the first, before it touches anything there; once the first
// has ended, the folder is free again.
TEST(AgentStartup, ASecondAgentOnTheSameConfigurationFolderIsRefused) {
  // The log file exists from the start, so its content can be checked after the refused runs.
  // Waiting for the override line makes sure the first agent has got past the point where it
  // writes to it.
  AgentProcess first(AgentOptions{.env = {"TIDEWELL_SERVICE_URL=http://127.0.0.1:9"},
                                  .confFiles = {{"mervox.log", ""}}});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first.WaitOutput("service override: http://127.0.0.1:9\n"));
  // No wrapper is used, so the child's pid is the agent's own and can be expected in the message.
  const std::string line = "another mervox (pid " + std::to_string(first.child().Pid()) +
                           ") already runs on the configuration folder " + first.confDir() + "\n";
  auto key = testsupport::AgentClient::New();
  ASSERT_TRUE(key.ok());
  struct Case {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"the same HOME", {}},
      {"the folder through XDG_CONFIG_HOME",
       {"HOME=/nonexistent", "XDG_CONFIG_HOME=" + first.home() + "/.config"}},
  };
  for (const auto& c : cases) {
    // The first agent's home is the default for each run. The second case then replaces HOME with
    // a path that does not exist and reaches the same folder through XDG_CONFIG_HOME alone.
    AgentRun second = RunAgent({"-token=" + key->Token()}, c.env, first.home());
    ASSERT_TRUE(second.status.has_value()) << c.name << ": still running";
    EXPECT_TRUE(second.status->Exited(2))
        << c.name << ": " << testsupport::Describe(*second.status);
    // An exact comparison: the refused agent says nothing else on standard error.
    EXPECT_EQ(second.err, line) << c.name;
  }
  // The first one runs on, its log copy untouched by the refused ones.
  EXPECT_TRUE(first.child().Running());
  EXPECT_TRUE(ReadFile(first.confDir() + "/mervox.log").starts_with("service override:"));
  auto answer = first.client().Send(first.port(), {"hello", "", ""});
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);

  const std::string home = first.home();
  // SIGKILL leaves the agent no chance to tidy up, so the folder has to become free through the
  // end of the process itself, even with the lock file still there.
  first.child().Signal(SIGKILL);
  ASSERT_TRUE(first.child().Wait(30s).has_value());
  // Only the home folder is carried over; key pair and port are new. The first AgentProcess stays
  // in scope and owns that folder, and it is destroyed after this one, so the folder outlasts both
  // agents.
  AgentProcess again(
      AgentOptions{.env = {"TIDEWELL_SERVICE_URL=http://127.0.0.1:9"}, .home = home});
  ASSERT_TRUE(again.ok()) << again.error();
  // The file holds the new pid and a newline and nothing more, so the first agent's entry was
  // replaced, not added to.
  EXPECT_EQ(ReadFile(again.confDir() + "/mervox.agent.lock"),
            std::to_string(again.child().Pid()) + "\n");
}

TEST(AgentStartup, LogCopyHoldsOnlyThisRun) {
  const std::string old = "a line of an earlier run\n";
  // The old line is written before the agent starts, so it can only vanish if the agent empties or
  // replaces the file.
  AgentProcess agent(AgentOptions{.env = {"TIDEWELL_SERVICE_URL=http://127.0.0.1:9"},
                                  .confFiles = {{"mervox.log", old}}});
  ASSERT_TRUE(agent.ok()) << agent.error();
  ASSERT_TRUE(agent.WaitOutput("service override: http://127.0.0.1:9\n"));
  auto r = agent.client().Send(agent.port(), {"hello", "", ""});
  ASSERT_TRUE(r.ok());
  // The log is read once this message is on standard output; reading straight after the answer
  // could come too early.
  ASSERT_TRUE(agent.WaitOutput("unrecognised inbound ws message"));
  const std::string log = ReadFile(agent.confDir() + "/mervox.log");
  EXPECT_EQ(log.find(old), std::string::npos);
  // Together with the check above, this shows that the override line opens the file and was not
  // appended to older text.
  EXPECT_TRUE(log.starts_with("service override: http://127.0.0.1:9\n")) << log;
  EXPECT_NE(log.find("unrecognised inbound ws message: cmd.WSRequest{Type:\"hello\""),
            std::string::npos)
      << log;
  struct stat st;
  ASSERT_EQ(::stat((agent.confDir() + "/mervox.log").c_str(), &st), 0);
  // The test wrote the file with the default mode, which the umask often leaves readable by
  // others, so the agent has to bring it to 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace e2e
