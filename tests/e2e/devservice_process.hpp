// tests/e2e/devservice_process: devservice as a child process on an
// ephemeral port, with its test controls, for the end-to-end tests.
//
// DEVSERVICE_BINARY names the built program (a compile definition). The
// destructor kills the service; its data folder is removed. Stop and Restart
// end it and start it again on the same data folder and port.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "mervox/network/http_client.hpp"
#include "tests/support/child.hpp"

namespace e2e {

class DevService {
 public:
  // extra: further arguments, e.g. {"--user", "a@b:pw", "--group", "7:Docs:a@b"}.
  // endWithParent: the service is killed when the thread that started it
  // ends (ChildOptions::endWithParent).
  explicit DevService(const std::vector<std::string>& extra, bool endWithParent = false)
      : extra_(extra), endWithParent_(endWithParent) {
    auto d = testsupport::TempDir::Make("e2e-devservice-");
    if (!d.ok()) return;
    dir_.emplace(std::move(*d));
    Launch(0);
  }
  // Ends the service (SIGTERM, or SIGKILL when `kill`) and waits for its end;
  // false when it did not end within a minute.
  bool Stop(bool kill = false) {
    if (!child_) return true;
    child_->Signal(kill ? SIGKILL : SIGTERM);
    bool ended = child_->Wait(base::seconds(60)).has_value();
    if (ended) child_.reset();
    return ended;
  }
  // Starts it again on the same data folder and port; true once it listens.
  bool Restart() {
    if (!Stop()) return false;
    const int port = listenPort_;
    port_ = 0;
    // The port can be held for a moment by the ended process's sockets.
    for (int i = 0; i < 5 && !ok(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      child_.reset();
      Launch(port);
    }
    return ok();
  }
  bool running() const { return child_ != nullptr; }
  const std::string& dataDir() const { return dir_->path(); }
  // The service's output so far (empty when it is not running).
  std::string Output() { return child_ ? child_->Stdout() + child_->Stderr() : ""; }
  bool ok() const { return port_ > 0; }
  // "127.0.0.1:PORT" and "http://127.0.0.1:PORT".
  std::string Host() const { return "127.0.0.1:" + std::to_string(listenPort_); }
  std::string URL() const { return "http://" + Host(); }

  // POST /_dev/<name> with a JSON body; true on 200.
  bool Control(const std::string& name, const std::string& json) {
    return ControlReply(name, json).has_value();
  }
  // The same, giving the JSON answer of a 200; nullopt for anything else.
  std::optional<base::Json> ControlReply(const std::string& name, const std::string& json) {
    mervox::network::Request r;
    r.method = "POST";
    r.url = URL() + "/_dev/" + name;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::make_shared<TextReader>(json);
    r.contentLength = static_cast<int64_t>(json.size());
    auto resp = mervox::network::Do(base::Context::Background(), r);
    if (!resp.ok()) return std::nullopt;
    auto text = mervox::network::ReadAll(**resp, 1 << 20);
    if ((*resp)->StatusCode() != 200 || !text.ok()) return std::nullopt;
    auto j = base::ParseJSON(*text);
    if (!j.ok()) return std::nullopt;
    return *j;
  }
  // GET /_dev/log: the request journal.
  base::Json Journal() { return GetDev("log"); }
  // GET /_dev/state: every entry of the service.
  base::Json State() { return GetDev("state"); }

 private:
  // Starts the program on port (0: an ephemeral one) and reads the port.
  void Launch(int port) {
    testsupport::ChildOptions o;
    o.args = {DEVSERVICE_BINARY, "--listen", "127.0.0.1:" + std::to_string(port),
              "--data",          dir_->path(), "--test-controls"};
    o.args.insert(o.args.end(), extra_.begin(), extra_.end());
    o.endWithParent = endWithParent_;
    auto c = testsupport::Child::Start(o);
    if (!c.ok()) return;
    child_ = std::move(*c);
    const std::string mark = "listening: 127.0.0.1:";
    if (!child_->WaitStdout(mark, base::seconds(60)) || !child_->WaitStdout("\n", base::seconds(30)))
      return;
    std::string out = child_->Stdout();
    size_t at = out.find(mark);
    if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + mark.size());
    if (listenPort_ == 0) listenPort_ = port_;
  }

  base::Json GetDev(const std::string& name) {
    mervox::network::Request r;
    r.url = URL() + "/_dev/" + name;
    auto resp = mervox::network::Do(base::Context::Background(), r);
    if (!resp.ok()) return base::Json::array();
    auto text = mervox::network::ReadAll(**resp, 64 << 20);
    auto j = base::ParseJSON(text.value_or("[]"));
    return j.ok() ? *j : base::Json::array();
  }

  class TextReader : public mervox::network::Reader {
   public:
    explicit TextReader(std::string s) : s_(std::move(s)) {}
    base::Result<size_t> Read(std::span<char> p) override {
      size_t n = std::min(p.size(), s_.size() - pos_);
      std::memcpy(p.data(), s_.data() + pos_, n);
      pos_ += n;
      return n;
    }

   private:
    std::string s_;
    size_t pos_ = 0;
  };
  std::vector<std::string> extra_;
  bool endWithParent_ = false;
  std::optional<testsupport::TempDir> dir_;
  std::unique_ptr<testsupport::Child> child_;
  int port_ = 0;        // 0 while not listening
  int listenPort_ = 0;  // the port of the first start, kept by every restart
};

}  // namespace e2e
