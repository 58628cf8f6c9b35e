// tests/e2e/devservice_process: devservice as a child process on an
// ephemeral port, with its test controls, for the end-to-end tests.
//
// DEVSERVICE_BINARY names the built program (a compile definition). The
// destructor kills the service; its data folder is removed.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mervox/network/http_client.hpp"
#include "tests/support/child.hpp"

namespace e2e {

class DevService {
 public:
  // extra: further arguments, e.g. {"--user", "a@b:pw", "--group", "7:Docs:a@b"}.
  explicit DevService(const std::vector<std::string>& extra) {
    auto d = testsupport::TempDir::Make("e2e-devservice-");
    if (!d.ok()) return;
    dir_.emplace(std::move(*d));
    testsupport::ChildOptions o;
    o.args = {DEVSERVICE_BINARY, "--listen",   "127.0.0.1:0",
              "--data",          dir_->path(), "--test-controls"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    auto c = testsupport::Child::Start(o);
    if (!c.ok()) return;
    child_ = std::move(*c);
    const std::string mark = "listening: 127.0.0.1:";
    if (!child_->WaitStdout(mark, base::seconds(60)) || !child_->WaitStdout("\n", base::seconds(30)))
      return;
    std::string out = child_->Stdout();
    size_t at = out.find(mark);
    if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + mark.size());
  }
  bool ok() const { return port_ > 0; }
  // "127.0.0.1:PORT" and "http://127.0.0.1:PORT".
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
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
  std::optional<testsupport::TempDir> dir_;
  std::unique_ptr<testsupport::Child> child_;
  int port_ = 0;
};

}  // namespace e2e
