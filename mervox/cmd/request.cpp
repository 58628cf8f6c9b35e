/*
 * Answers the HTTP requests of a local app. Route first runs Screen, which settles wrong paths and
 * refused callers from the request's head, and then RequestHandler, which opens the sealed body
 * into a WSRequest and passes it to WsHandleInput. The handlers there either fill a ReplyWriter or
 * leave it untouched, and RequestHandler turns the outcome into an HttpResponse. A sealed reply
 * leaves here without its body: Finished has to run on it before it is sent. Folder state, login
 * state and the decrypt error count live in the Store that is passed through.
 */
#include "mervox/cmd/request.hpp"

#include <optional>

#include "base/output.hpp"
#include "base/parse_int.hpp"
#include "base/select.hpp"
#include "mervox/cmd/open.hpp"

namespace mervox::cmd {
namespace {

namespace kx = mervox::keyexchange;

// net.SplitHostPort: "host:port" or "[v6]:port"; nullopt when it has no port.
std::optional<std::string> SplitHost(std::string_view addr) {
  if (addr.empty()) return std::nullopt;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    // The bracket must be followed directly by a colon. "[::1]:80" has its bracket at index 4, so
    // the three characters from index 1, "::1", are the host; "[::1]" alone has no port and gives
    // nullopt.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // v6 without brackets
  return std::string(host);
}

// The text of a value where the dispatch expects text; anything else is
// reported and read as the empty text.
std::string TextExpected(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // The caller goes on with the empty text, so a wrong value type does not end the request here.
  base::Println("request identifier is not a string:", GoValue(v));
  return {};
}

// Treats "Up to date" and "Server status check ..." as one status in both directions, so a folder
// that merely moves between the two does not end the wait in Ping. Other texts must match exactly.
bool SameStatus(std::string_view app, std::string_view agent) {
  constexpr std::string_view kUpToDate = "Up to date";
  constexpr std::string_view kCheck = "Server status check ...";
  return app == agent || (app == kUpToDate && agent == kCheck) ||
         (app == kCheck && agent == kUpToDate);
}

// The folders whose status differs from what the app shows (all folders the
// app's list lacks included). Store's lock first, then each folder's.
std::vector<WDStatus> ChangedFolders(Store& s, const std::vector<WDStatus>& app) {
  std::vector<WDStatus> out;
  std::lock_guard storeLock(s.mu);
  // Walks the store's folders, not the app's rows: a row whose path the store does not hold adds
  // nothing to the result. With an empty app list each non-null folder is returned.
  for (const auto& [key, wd] : s.m) {
    if (!wd) continue;
    WDStatus cur;
    {
      // The fields are copied together under the folder's lock, so the row is consistent; the
      // comparison below works on the copy and does not hold that lock.
      std::lock_guard folderLock(wd->mu);
      cur = WDStatus{wd->enabled, wd->groupID, wd->name, wd->path, wd->status};
    }
    bool unchanged = false;
    for (const auto& row : app) {
      if (row.Path == cur.Path && SameStatus(row.Status, cur.Status)) {
        unchanged = true;
        break;
      }
    }
    if (!unchanged) out.push_back(std::move(cur));
  }
  return out;
}

const std::pair<std::string, std::string> kPlainText{"Content-Type", "text/plain; charset=utf-8"};
const std::pair<std::string, std::string> kNoSniff{"X-Content-Type-Options", "nosniff"};

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  // Starting at 1 for unequal lengths matters because the shorter text is read as padded with zero
  // bytes: without it "a" would equal "a" followed by a NUL. The loop has no early exit, and
  // volatile makes the compiler keep each update.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

HttpResponse ErrorReply(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.headers = {kPlainText, kNoSniff};
  r.body = std::string(text) + "\n";
  return r;
}

HttpResponse BareReply(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

base::Error ReplyWriter::WriteSealed(const Store& s, const std::string& plaintext) {
  // Starts from a fresh response, so a second call replaces what the first one wrote.
  r_ = HttpResponse{};
  r_.status = 200;
  r_.headers = {{"Content-Type", "application/json"}};
  // The plaintext is captured by copy because the caller's string may be gone when this runs; the
  // store is held by reference. The clock is read inside, at sealing time. A sealing error
  // therefore can't be returned from here and only shows up in Finished.
  r_.makeBody = [&s, plaintext]() -> base::Result<std::string> {
    return s.keyexchangeStore.EncryptToJSON(plaintext, kx::CurrentTimestampBytes(s.clock()));
  };
  written_ = true;
  return {};
}

HttpResponse Finished(HttpResponse r) {
  if (!r.makeBody) return r;
  auto body = r.makeBody();
  // Dropping the function frees the captured plaintext and makes a second Finished on this
  // response a plain pass-through.
  r.makeBody = nullptr;
  if (!body.ok()) {
    base::Println(body.error().Text());
    // Replaces the whole response, so the prepared status 200 and the JSON content type do not go
    // out with the error text.
    return ErrorReply(400, body.error().Text());
  }
  r.body = std::move(*body);
  return r;
}

HttpResponse ReplyWriter::Take() { return std::move(r_); }

namespace {

// The caller's address and bearer token: a reply when the caller is refused.
std::optional<HttpResponse> CheckCaller(Store& s, const HttpRequest& r) {
  auto host = SplitHost(r.remoteAddr);
  // An address that can't be split is answered with 500, unlike a well-formed but foreign one,
  // which gets 403.
  if (!host) return BareReply(500);
  if (*host != "127.0.0.1") {
    s.refusals.Say("remote access forbidden:", *host);
    return BareReply(403);
  }
  std::string_view token = r.authorization;
  // The prefix is optional: "Bearer abc" and "abc" both compare as "abc".
  if (token.size() > 6 && token.starts_with("Bearer ")) token.remove_prefix(7);
  if (!ConstantTimeEqual(token, s.localAuthToken)) {
    s.refusals.Say("authorization failed:", "the bearer token does not match");
    return ErrorReply(403, "id error");
  }
  return std::nullopt;
}

}  // namespace

std::optional<HttpResponse> Screen(Store& s, const HttpRequest& r) {
  std::string_view target = r.target;
  // Without a '?' find gives npos and substr keeps the whole target; "/request?x=1" is matched as
  // "/request".
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/request") return CheckCaller(s, r);
  if (path == "/request/") {
    // Nothing of the request comes back: a caller who leaves its replies
    // unread must not make them large.
    HttpResponse resp;
    resp.status = 301;
    resp.headers = {{"Location", "/request"}};
    if (r.method == "GET" || r.method == "HEAD") {
      resp.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      resp.body = "<a href=\"/request\">Moved Permanently</a>.\n\n";
    }
    return resp;
  }
  return ErrorReply(404, "404 page not found");
}

HttpResponse Route(Store& s, const HttpRequest& r) {
  if (auto refused = Screen(s, r)) return std::move(*refused);
  return RequestHandler(s, r);
}

HttpResponse RequestHandler(Store& s, const HttpRequest& r) {
  // Repeated here although Screen has done it under Route, so the check also holds when this
  // function is called directly. It comes before bodyError is looked at.
  if (auto refused = CheckCaller(s, r)) return std::move(*refused);

  if (r.bodyError) {
    base::Println(r.bodyError.Text());
    return ErrorReply(400, r.bodyError.Text());
  }

  WSRequest req;
  // Tells two failures apart for the decryption call: a stamp that can't be checked gives an
  // error, one that was checked and not accepted gives false.
  kx::AuthFunc authFunc = [&s](std::string_view ad) -> base::Result<bool> {
    auto a = s.additionalDataTimestamp.Check(ad);
    if (!a.ok()) {
      base::Println(a.error().Text());
      return a.error();
    }
    if (!a->ok) {
      base::Println("auth timestamp failure");
      return false;
    }
    return true;
  };
  base::Error err = s.keyexchangeStore.UnmarshalJSONAndDecryptFromJSONWithADCheck(
      r.body, kx::PlaintextReader([&req](std::string_view p) { return ReadWSRequest(p, req); }),
      authFunc);

  if (err.ok()) {
    // An envelope that opens ends the run of failures, so only consecutive ones add up in
    // CountDecryptError.
    s.ResetDecryptErrors();
    ReplyWriter w;
    if (auto herr = WsHandleInput(s, r.ctx, req, w)) {
      base::Println(herr.Text());
      return ErrorReply(400, herr.Text());
    }
    // A handler that succeeds without writing, such as "stopWatching", is answered with an empty
    // 200.
    return w.written() ? w.Take() : BareReply(200);
  }
  if (err.Is(kx::ErrUnmarsal())) {
    base::Println("unmarshal error:", err.Text());
    return BareReply(200);
  }
  if (err.Is(kx::ErrDecrypt())) {
    // Until the store reports that the limit is reached, a failed decryption looks to the app like
    // an empty 200; then it becomes a 400 with the error text.
    if (!s.CountDecryptError()) {
      base::Println("decrypt error:", err.Text());
      return BareReply(200);
    }
    base::Println(
        "reset - UnmarshalJSONAndDecryptFromJSONWithADCheck has failed 20 times in a row");
    base::Println(err.Text());
    return ErrorReply(400, err.Text());
  }
  base::Println(err.Text());
  return ErrorReply(400, err.Text());
}

base::Error PubLoginRequest(Store& s, ReplyWriter& w) {
  return w.WriteSealed(s, Dump(WSRequestToJson(LoginNotice())));
}

base::Error Ping(Store& s, const base::Context& ctx, const WSRequest& r, ReplyWriter& w) {
  auto has = s.LocalConfHasCredentials();
  if (!has.ok()) return has.error();
  if (!*has) return PubLoginRequest(s, w);

  if (!r.Data.is_string())
    return base::Error(base::ErrorKind::Invalid,
                       "request identifier is not a string: " + GoValue(r.Data));
  auto app = ParseWDStatusList(r.Data.get<std::string>());
  if (!app.ok()) return app.error();

  std::vector<WDStatus> reply;
  for (;;) {
    if (auto err = ctx.Err()) return err;  // the caller is gone
    reply = ChangedFolders(s, *app);
    // An empty app list is answered at once with whatever the store has; otherwise the loop goes
    // on until at least one folder differs. A wake-up alone is not enough, since the change may be
    // one SameStatus ignores.
    if (app->empty() || !reply.empty()) break;
    // Wait for a status change (one wake-up value) or the caller's end.
    bool woke = false, closed = false;
    // ChangedFolders has released its locks by now, so other tasks can change folders during the
    // wait.
    base::Select()
        .Recv<bool>(s.updateCh,
                    [&](std::optional<bool> v) {
                      woke = true;
                      closed = !v.has_value();
                    })
        .Done(ctx)
        .Wait();
    if (!woke) return ctx.Err();
    if (closed) return base::Error::New("status wake-up queue closed");
  }

  // With no folders on either side, an empty list would not tell the app whether the login still
  // holds, so the configuration is fetched and a missing login is answered with the notice.
  if (app->empty() && reply.empty()) {
    auto c = s.GetConf(ctx, "", "");
    if (!c.ok()) return c.error();
    if (!c->loggedIn) return PubLoginRequest(s, w);
  }
  return w.WriteSealed(s, Dump(WDStatusListToJson(reply)));
}

base::Error WsHandleInput(Store& s, const base::Context& ctx, const WSRequest& r, ReplyWriter& w) {
  const std::string& type = r.Type;
  if (type == "auth") {
    if (!r.ID.is_string())
      return base::Error(base::ErrorKind::Invalid,
                         "request identifier is not a string: " + GoValue(r.ID));
    if (!r.Data.is_string())
      return base::Error(base::ErrorKind::Invalid,
                         "request identifier is not a string: " + GoValue(r.Data));
    const std::string email = r.ID.get<std::string>();
    const std::string requestToken = r.Data.get<std::string>();
    base::Println("auth request received");
    if (email.empty() || requestToken.empty()) return PubLoginRequest(s, w);
    auto c = s.GetConf(ctx, email, requestToken);
    if (!c.ok()) {
      base::Println("auth conf error:", c.error().Text());
      return c.error();
    }
    if (!c->loggedIn) return PubLoginRequest(s, w);
    // A successful login writes nothing, so the app gets the empty 200.
    return {};
  }
  if (type == "ping") return Ping(s, ctx, r, w);
  if (type == "openWeb") {
    std::optional<int64_t> id;
    if (r.ID.is_string()) {
      const base::IntValue n = base::ReadInt(r.ID.get<std::string>());
      // Only text is accepted: "42" gives 42, while the JSON number 42 or the text "x" is reported
      // and opens with id 0.
      if (n.fault == base::IntFault::None) id = n.value;
    }
    if (!id) {
      base::Println("request identifier is not an int64:", GoValue(r.ID));
      id = 0;
    }
    base::Println("open web:", *id);
    OpenWeb(s.routes->Get("listBaseURL"), *id);
    return {};
  }
  if (type == "getGroups") {
    auto c = s.GetConfAndMonitorAuthRequest(ctx);
    if (!c.ok()) return c.error();
    // The result has two layers: an error becomes a 400, while an empty optional ends quietly with
    // nothing written.
    if (!c->has_value()) return {};  // the caller is gone
    return w.WriteSealed(s, Dump(GroupsToJson((*c)->Groups)));
  }
  if (type == "addWatchDir") {
    base::Println("add new watchDir");
    std::string group = TextExpected(r.ID);
    std::string path = TextExpected(r.Data);
    return s.AddWatchDir(ctx, group, path);
  }
  if (type == "openDirPath") {
    std::string path = TextExpected(r.ID);
    base::Println("open dir path:", path);
    OpenDirPath(path);
    return {};
  }
  if (type == "stopWatching") {
    std::string path = TextExpected(r.ID);
    base::Println("stop watching:", path);
    return s.StopWatching(ctx, path);
  }
  if (type == "logoutAndExit") {
    base::Println("logout And Exit");
    return s.LogoutAndExit(ctx);
  }
  // An unknown type is logged but is not an error, so the app sees an empty 200.
  base::Stdout().Write("unrecognised inbound ws message: " + GoRecord(r));
  return {};
}

}  // namespace mervox::cmd
