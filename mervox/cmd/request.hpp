// mervox/cmd/request: the handler of "/request" and the dispatch of requests.
//
// The tray app posts every order as a sealed envelope. RequestHandler checks
// the caller's address (only 127.0.0.1) and the bearer token (compared in
// constant time, never printed), opens the envelope with the stamp check,
// counts envelopes that fail to decrypt, and hands the opened WSRequest to
// WsHandleInput, which dispatches on its type. No handler runs before the
// envelope was opened and its stamp accepted. Route adds the router's rules
// around it ("/request/" is redirected, other paths are not found).
//
// These functions know nothing of sockets: the HTTP server (server.hpp)
// gives them the request, including a context that ends when the caller goes
// away, and writes what they answer. They are called from many connection
// tasks at once; the Store carries the shared state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mervox/cmd/store.hpp"
#include "mervox/cmd/wire.hpp"

namespace mervox::cmd {

struct HttpRequest {
  std::string remoteAddr;  // "host:port" as the server saw the caller
  std::string method;
  std::string target;         // path and query
  std::string authorization;  // the "Authorization" header, empty when missing
  std::string body;
  // Set when the body could not be read whole (too large, broken off).
  base::Error bodyError;
  base::Context ctx = base::Context::Background();
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, makes the body at the last moment, right before the reply is
  // written (Finished). A sealed reply carries the current millisecond, and
  // the app allows only 10 ms between that stamp and its check: the hand-over
  // from the handler's task to the connection's writer, on a busy machine
  // several milliseconds, then falls before the stamp and not inside the 10 ms.
  std::function<base::Result<std::string>()> makeBody;
};

// The reply as it goes out: makeBody run into the body; when it fails, the
// error reply 400 with its text (and the text on the agent's output).
HttpResponse Finished(HttpResponse r);

// What a handler answers: nothing yet (an empty 200), a sealed record, or an
// error reply written by the handler itself.
class ReplyWriter {
 public:
  bool written() const { return written_; }
  // Status 200, "Content-Type: application/json", the envelope of plaintext
  // sealed with fresh nonces and the current millisecond when the reply is
  // written (HttpResponse::makeBody; the store must outlive the reply).
  base::Error WriteSealed(const Store& s, const std::string& plaintext);
  HttpResponse Take();

 private:
  bool written_ = false;
  HttpResponse r_;
};

// The router: "/request" (any method) → RequestHandler; "/request/" → 301 to
// "/request"; anything else → 404 "404 page not found".
HttpResponse Route(Store& s, const HttpRequest& r);

// What the router and RequestHandler refuse on the request's head alone (a
// path that is not "/request", another caller address, a bearer token that
// does not match): the reply, short and the same whatever the request
// carried (neither the query nor any header comes back, also not in the
// redirect's Location); nullopt for a request that goes on to its body.
// The server answers such requests without reading their bodies. Lines about
// refused callers are printed at a bounded rate (Store::refusals).
std::optional<HttpResponse> Screen(Store& s, const HttpRequest& r);

HttpResponse RequestHandler(Store& s, const HttpRequest& r);

// The dispatch on the request's type. An error becomes a 400 reply.
base::Error WsHandleInput(Store& s, const base::Context& ctx, const WSRequest& r, ReplyWriter& w);

// The login notice, sealed.
base::Error PubLoginRequest(Store& s, ReplyWriter& w);

// The status long poll of "ping" (with or without a stored login).
base::Error Ping(Store& s, const base::Context& ctx, const WSRequest& r, ReplyWriter& w);

// The helpers of the replies, as the tray app sees them.
HttpResponse ErrorReply(int status, std::string_view text);  // text + "\n", plain text
HttpResponse BareReply(int status);

// Constant-time comparison of two texts (time depends only on their lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace mervox::cmd
