/*
 * Seals requests, posts them over local HTTP and judges how fresh the answers are. A request takes
 * the next outgoing stamp, is encrypted by the key store and then goes out as the body of a post,
 * which needs the agent's key to have been set from its output first. Outgoing stamps come from a
 * sequence with its own lock, while the newest accepted answer stamp is kept apart from them under
 * the link's mutex.
 */
#include "tarnwick/agent_link.hpp"

#include <cstring>

#include "base/output.hpp"
#include "mervox/network/http_client.hpp"
#include "mervox/network/io.hpp"
#include "sealwright/pem.hpp"

namespace tarnwick {
namespace {

class TextReader : public mervox::network::Reader {
 public:
  explicit TextReader(std::string s) : s_(std::move(s)) {}
  // Hands out the next part of the text, at most what the buffer holds; once all is read, it
  // returns 0. off_ never passes the size, so the subtraction cannot wrap.
  base::Result<size_t> Read(std::span<char> p) override {
    size_t n = std::min(p.size(), s_.size() - off_);
    std::memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// Answers of the agent are small; a status list of thousands of folders
// still fits.
constexpr size_t kAnswerLimit = 64 << 20;

}  // namespace

const base::Error& ErrPublishFailure() {
  static const base::Error e(base::ErrorKind::Status, "publish failure");
  return e;
}

base::Result<std::shared_ptr<AgentLink>> AgentLink::Make(base::Clock* clock) {
  auto kes = sealwright::KeyExchange_Curve25519_SHA256_HKDF_AESGCM_Store("");
  if (!kes.ok()) return kes.error();
  return std::shared_ptr<AgentLink>(
      new AgentLink(std::move(*kes), clock ? *clock : base::RealClock()));
}

// kes_ is declared before bearerToken_ and so is ready when the public key is read from it.
// timestamp_ starts at the current time, so answers stamped at or before the link's creation are
// refused.
AgentLink::AgentLink(std::shared_ptr<sealwright::KeyExchangeStore> kes, base::Clock& clock)
    : kes_(std::move(kes)),
      bearerToken_(kes_->LocalPublicKey()),
      clock_(clock),
      stamps_(clock),
      timestamp_(sealwright::KeyExchangeCurrentTimestamp(clock)),
      ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

AgentLink::~AgentLink() { cancel_(); }

void AgentLink::Cancel() { cancel_(); }

base::Result<std::string> AgentLink::Seal(const TypeIDAndData& request) {
  auto sealed = kes_->encodeJSONAndEncrypt(request.ToJSON(), stamps_.NextData());
  if (!sealed.ok()) return sealed.error();
  return sealed->ToJSON();
}

base::Result<std::string> AgentLink::Post(const std::string& body, int port,
                                          std::string_view path) {
  mervox::network::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  if (!bearerToken_.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearerToken_);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::make_shared<TextReader>(body);
  req.contentLength = static_cast<int64_t>(body.size());
  req.timeout = timeout;
  auto resp = mervox::network::Do(ctx_, std::move(req));
  if (!resp.ok()) return resp.error();
  auto& r = **resp;
  // The body is read before the status is looked at, but a status other than 200 takes precedence
  // over a read error.
  auto text = mervox::network::ReadAll(r, kAnswerLimit);
  (void)r.Close();
  if (r.StatusCode() != 200) {
    base::Stdout().Write("publish failure");
    return ErrPublishFailure();
  }
  if (!text.ok()) return text.error();
  return std::move(*text);
}

std::optional<base::Error> AgentLink::SetAgentKeyFrom(std::string_view chunk) {
  auto key = sealwright::PEMSearchString(chunk);
  if (!key) return std::nullopt;
  return kes_->setExternalPublicKey(*key);
}

bool AgentLink::AuthTimestamp(const std::string& additionalData) {
  auto stamp = sealwright::KeyExchangeTimestamp(additionalData);
  if (!stamp) return false;
  std::lock_guard lock(mu_);
  // Old stamps go first, so the subtraction below never meets a hugely negative one. With
  // timestamp_ at 1000 and the clock at 1012, stamp 1005 (age 7) passes, while 1001 (age 11) and
  // 1013 (age -1) fail. A refused stamp leaves timestamp_ unchanged.
  if (*stamp <= timestamp_) return false;
  int64_t age = sealwright::KeyExchangeCurrentTimestamp(clock_) - *stamp;
  if (age < 0 || age > 10) return false;
  timestamp_ = *stamp;
  return true;
}

}  // namespace tarnwick
