/*
 * Talks to an agent over HTTP: seals a request with a key exchange store, posts it with curl and
 * opens the sealed reply. Sealing and opening share store_, which receives the agent's public key
 * through LearnAgentKey or SetAgentPublicKey. Ask calls Send and then Open; Send repeats PostMade
 * while the reply says that the stamp was refused, sealing the request anew for each attempt. Post
 * sends a ready body as it stands and leaves the reply unopened.
 */
#include "tests/support/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/base64.hpp"

namespace testsupport {

namespace kx = mervox::keyexchange;

namespace {

// The line feeds belong to the markers, so the body found between them has none at either end.
constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----\n";
constexpr std::string_view kEnd = "\n-----END PUBLIC KEY-----";

// Runs once for the process, even when the first posts start on several threads together.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A reply may come in several pieces, hence the append. Returning less than the full count would
// make curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The body of a post, made again when curl first asks for it.
struct LateBody {
  // Borrowed from PostMade's caller, whose function outlives the transfer.
  const std::function<base::Result<std::string>()>* make;
  std::string body;
  size_t sent = 0;
  bool remade = false;
  std::optional<base::Error> error{};

  static size_t Read(char* buffer, size_t size, size_t n, void* user) {
    auto* self = static_cast<LateBody*>(user);
    // curl calls this repeatedly for one body. Making it anew only on the first call keeps `sent`
    // an offset into a single text.
    if (!self->remade) {
      self->remade = true;
      auto again = (*self->make)();
      if (!again.ok()) {
        self->error = again.error();
        return CURL_READFUNC_ABORT;
      }
      if (again->size() == self->body.size()) self->body = std::move(*again);
    }
    // With 100 bytes left and room for 64, the calls give 64, then 36, then 0.
    size_t k = std::min(size * n, self->body.size() - self->sent);
    std::memcpy(buffer, self->body.data() + self->sent, k);
    self->sent += k;
    return k;
  }
};

}  // namespace

std::string WSRequest::ToJSON() const {
  return R"({"Type":)" + base::DumpJSON(Type) + R"(,"ID":)" + base::DumpJSON(ID) + R"(,"Data":)" +
         base::DumpJSON(Data) + "}";
}

// Type is required and must be text. A missing ID or Data is no error and becomes a default Json
// value.
base::Result<WSRequest> ParseWSRequest(std::string_view json) {
  auto j = base::ParseJSON(json);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error::New("WSRequest: not an object");
  auto type = j->find("Type");
  if (type == j->end() || !type->is_string()) return base::Error::New("WSRequest: Type not text");
  WSRequest r;
  r.Type = type->get<std::string>();
  r.ID = j->contains("ID") ? (*j)["ID"] : base::Json();
  r.Data = j->contains("Data") ? (*j)["Data"] : base::Json();
  return r;
}

std::optional<std::string> FindPEMBody(std::string_view text) {
  size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(begin + kBegin.size());
  // Cutting at the next begin line keeps an unfinished first block from running into the second.
  // Without an end line the body reaches to that cut or to the end of the text; an empty body
  // counts as not found.
  size_t next = rest.find(kBegin);
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  size_t end = rest.find(kEnd);
  std::string_view body = rest.substr(0, end);
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

base::Result<AgentClient> AgentClient::New() { return WithPrivateKey(""); }

base::Result<AgentClient> AgentClient::WithPrivateKey(std::string_view privateKeyBase64) {
  auto s = kx::Store::NewWithPrivateKey(kx::Curve::X25519, kx::Hash::SHA256,
                                        std::make_shared<kx::HKDF>(),
                                        std::make_shared<kx::AESGCM>(), privateKeyBase64, "");
  if (!s.ok()) return s.error();
  return AgentClient(std::move(s).value());
}

base::Error AgentClient::LearnAgentKey(std::string_view agentOutput) {
  auto body = FindPEMBody(agentOutput);
  if (!body) return base::Error::New("no public key block in the agent's output");
  return SetAgentPublicKey(*body);
}

base::Error AgentClient::SetAgentPublicKey(std::string_view base64Key) {
  return store_.SetExternalPublicKey(base64Key);
}

// The stamp is passed as decimal text, the form Open expects in a reply.
base::Result<std::string> AgentClient::SealText(std::string_view plaintext, int64_t stamp) const {
  return store_.EncryptToJSON(plaintext, std::to_string(stamp));
}

base::Result<std::string> AgentClient::Seal(const WSRequest& r,
                                            std::optional<int64_t> stamp) const {
  // Without a given stamp the clock is read on each call, so sealing again yields a fresh one.
  // Send depends on this.
  return SealText(r.ToJSON(), stamp ? *stamp : kx::CurrentTimestamp(base::RealClock()));
}

base::Result<HttpReply> AgentClient::Post(int port, std::string_view body,
                                          const PostOptions& o) const {
  // PostMade asks for the body twice, so each call copies it. The viewed text must stay valid
  // until the post returns.
  return PostMade(
      port, [body]() -> base::Result<std::string> { return std::string(body); }, o);
}

base::Result<HttpReply> AgentClient::PostMade(
    int port, const std::function<base::Result<std::string>()>& makeBody,
    const PostOptions& o) const {
  CurlGlobalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return base::Error::New("curl_easy_init failed");
  std::string url = "http://" + o.host + ":" + std::to_string(port) + o.path;
  // An unset authorization means the client's own token; one set to empty text leaves the header
  // out altogether.
  std::string auth = o.authorization ? *o.authorization : "Bearer " + Token();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!auth.empty()) headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
  // An empty Expect keeps curl from waiting for "100 Continue" on larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  // curl keeps only a pointer to the list, so it must live until the transfer is over. This owner
  // also frees it on the early returns.
  std::unique_ptr<curl_slist, SlistFree> headerList(headers);
  std::string reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps proxy settings in the environment from diverting the post.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its time-outs, which would disturb other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<base::milliseconds>(o.timeout).count()));
  if (!o.sourceAddress.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, o.sourceAddress.c_str());
  // The body's length goes in the head, so it is made once here; curl asks
  // for the body only once connected, and it is made again then, so that a
  // sealed body's stamp is as fresh as it can be. A body made again with
  // another length (never for a sealed request: its stamp has a fixed
  // number of digits) is not used; the first one goes.
  auto first = makeBody();
  if (!first.ok()) return first.error();
  LateBody late{&makeBody, std::move(*first)};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, LateBody::Read);
  curl_easy_setopt(c, CURLOPT_READDATA, &late);
  // A size without CURLOPT_POSTFIELDS makes curl fetch the body through the read function.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(late.body.size()));
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return base::Error(
        rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::Deadline : base::ErrorKind::Transport,
        std::string("post ") + url + ": " + curl_easy_strerror(rc));
  }
  if (late.error) return *late.error;
  HttpReply r;
  // This is the text that went out, whether the one made again or the first.
  r.sentBody = std::move(late.body);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  // ct points into memory owned by the handle, so it is copied before the handle goes. It is null
  // when the reply had no such header.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.contentType = ct;
  r.body = std::move(reply);
  return r;
}

bool IsRefusedStamp(const HttpReply& r) {
  // The whole body must match, line feed included, so a 400 for another reason is not tried again.
  return r.status == 400 && r.body == kx::ErrAdditionalData().Text() + "\n";
}

base::Result<HttpReply> AgentClient::Send(int port, const WSRequest& r, const PostOptions& o,
                                          std::string* sentBody) const {
  auto reply = AskWhileStampRefused(
      [&] { return PostMade(port, [&] { return Seal(r); }, o); },
      [](const base::Result<HttpReply>& reply) { return reply.ok() && IsRefusedStamp(*reply); },
      o.staleStampTime, o.staleStampRetries);
  // After retries this is the body of the last attempt, the one that the reply answers.
  if (reply.ok() && sentBody) *sentBody = reply->sentBody;
  return reply;
}

base::Duration StampRetryPause(int n) {
  // Doubles from 1 ms: n = 0 gives 1, n = 3 gives 8, and from n = 4 on it stays at 16. A negative
  // n counts as 0.
  return base::milliseconds(1 << std::clamp(n, 0, 4));
}

base::Result<Answer> AgentClient::Ask(int port, const WSRequest& r, const PostOptions& o) const {
  auto reply = Send(port, r, o);
  if (!reply.ok()) return reply.error();
  // An error status or an empty body is handed on as it came, without an attempt to open it.
  if (reply->status != 200 || reply->body.empty()) return Answer{reply->status, reply->body};
  auto opened = Open(reply->body);
  if (!opened.ok()) return opened.error();
  return Answer{reply->status, std::move(opened->plaintext)};
}

base::Result<OpenedReply> AgentClient::Open(std::string_view body) const {
  auto env = kx::UnmarshalAEADStore(body);
  if (!env.ok()) return env.error();
  // Guarantees a full nonce for the substr below, which would otherwise just come out shorter.
  if (env->Ciphertext.size() < kx::kAEADNonceSize) return kx::ErrDecrypt();
  // The app takes the nonce from the head of Ciphertext, not from AEADNonce.
  auto plain = store_.Decrypt(env->KDFNonce, env->Ciphertext,
                              std::string_view(env->Ciphertext).substr(0, kx::kAEADNonceSize),
                              env->AdditionalData);
  if (!plain.ok()) return plain.error();
  OpenedReply out;
  const std::string& ad = env->AdditionalData;
  auto [ptr, ec] = std::from_chars(ad.data(), ad.data() + ad.size(), out.stamp);
  // The number must fill the whole text: "12x" is refused although from_chars reads 12 from it,
  // and so are empty and overflowing stamps.
  if (ec != std::errc() || ptr != ad.data() + ad.size()) {
    return base::Error::New("reply stamp is not a number: " + ad);
  }
  out.plaintext = std::move(plain).value();
  // `ad` refers into env, so the envelope is moved out only after its last use.
  out.envelope = std::move(env).value();
  return out;
}

// Goes through the same opening as a reply, so the stamp must be a number here too, though it is
// then dropped.
base::Result<WSRequest> AgentClient::OpenRequest(std::string_view body) const {
  auto opened = Open(body);
  if (!opened.ok()) return opened.error();
  return ParseWSRequest(opened->plaintext);
}

}  // namespace testsupport
