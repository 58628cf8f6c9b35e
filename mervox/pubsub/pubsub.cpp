// The push channel over Beast's WebSocket client. Beast lives in this file
// alone. All stream operations run on one I/O thread per connection (so the
// one read and the one write in flight never race); callers wait for them.
#include "mervox/pubsub/pubsub.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "base/base64.hpp"
#include "base/chan.hpp"
#include "base/select.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "mervox/network/errors.hpp"
#include "mervox/network/http_client.hpp"

namespace mervox::pubsub {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits at the colon only if there is exactly one, or after a closing bracket; several colons
// without brackets are taken as a bare IPv6 address. "[::1]:8080" gives "::1" and "8080", "::1"
// gives "::1" and the default port, and "example.com" gives port 443 when secure, else 80.
HostPort SplitHost(std::string_view hp, bool secure) {
  HostPort out;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    out.host = std::string(hp.substr(1, end == std::string_view::npos ? hp.size() : end - 1));
    if (end != std::string_view::npos && end + 1 < hp.size() && hp[end + 1] == ':')
      out.port = std::string(hp.substr(end + 2));
  } else if (size_t colon = hp.rfind(':');
             colon != std::string_view::npos && hp.find(':') == colon) {
    out.host = std::string(hp.substr(0, colon));
    out.port = std::string(hp.substr(colon + 1));
  } else {
    out.host = std::string(hp);
  }
  if (out.port.empty()) out.port = secure ? "443" : "80";
  return out;
}

// A lower-case variable that is set but empty counts as unset, so the upper-case one is still
// consulted.
std::string Getenv2(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (v == nullptr || *v == '\0') v = std::getenv(upper);
  return v ? v : "";
}

// An entry covers the host itself and its subdomains, compared without case, with or without a
// leading point. An entry that names a port matches that port alone.
bool NoProxyMatch(std::string_view host, std::string_view port) {
  const std::string list = Getenv2("no_proxy", "NO_PROXY");
  for (std::string entry : base::Split(list, ",")) {
    std::string_view e = base::TrimSpace(entry);
    if (e.empty()) continue;
    if (e == "*") return true;
    std::string_view ePort;
    if (size_t c = e.rfind(':');
        c != std::string_view::npos && e.find(']') == std::string_view::npos) {
      ePort = e.substr(c + 1);
      e = e.substr(0, c);
    }
    if (!ePort.empty() && ePort != port) continue;
    if (!e.empty() && e.front() == '.') e.remove_prefix(1);
    const std::string h = base::ToLower(host), want = base::ToLower(e);
    if (h == want) return true;
    // The character before the suffix must be a point. For "api.example.com" and "example.com"
    // that is index 15 - 11 - 1 = 3, a point, so it matches; "badexample.com" has a "d" there and
    // does not.
    if (h.size() > want.size() && h.compare(h.size() - want.size(), want.size(), want) == 0 &&
        h[h.size() - want.size() - 1] == '.')
      return true;
  }
  return false;
}

// Go's wording of the common socket failures; Beast's own text otherwise.
std::string ErrText(const error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == websocket::error::closed) return "websocket: close sent";
  if (ec == websocket::error::message_too_big || ec == http::error::body_limit)
    return "websocket: read limit exceeded";
  if (ec == websocket::error::upgrade_declined) return "websocket: bad handshake";
  // In these two categories the value is an errno number, so it can be looked up as one.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return base::ErrnoText(ec.value());
  return base::ToLower(ec.message());
}

}  // namespace

std::optional<Proxy> ProxyFor(std::string_view hostPort, bool isSecure) {
  HostPort hp = SplitHost(hostPort, isSecure);
  if (network::IsLoopbackHost(hp.host)) return std::nullopt;
  std::string url =
      isSecure ? Getenv2("https_proxy", "HTTPS_PROXY") : Getenv2("http_proxy", "HTTP_PROXY");
  if (url.empty() || NoProxyMatch(hp.host, hp.port)) return std::nullopt;
  std::string_view u = url;
  if (size_t s = u.find("://"); s != std::string_view::npos) u.remove_prefix(s + 3);
  if (size_t slash = u.find('/'); slash != std::string_view::npos) u = u.substr(0, slash);
  Proxy p;
  // Searching from the right keeps an "@" inside the password with the user part.
  if (size_t at = u.rfind('@'); at != std::string_view::npos) {
    p.authorization = "Basic " + base::Base64Encode(std::string(u.substr(0, at)));
    u.remove_prefix(at + 1);
  }
  HostPort ph = SplitHost(u, false);
  if (ph.host.empty()) return std::nullopt;
  // Brackets go back around an IPv6 address, because Dial splits this text again.
  p.hostPort =
      (ph.host.find(':') != std::string::npos ? "[" + ph.host + "]" : ph.host) + ":" + ph.port;
  return p;
}

// One connection: its socket, TLS and WebSocket layers and its I/O thread.
class Client::Conn {
 public:
  // The work guard keeps run() from returning while no operation is pending; without it the I/O
  // thread could end before the first post. A certificate file that fails to load is remembered in
  // caErr_ and reported by Dial. The thread starts last, when the stream its handlers use exists.
  explicit Conn(bool secure)
      : secure_(secure), work_(net::make_work_guard(ioc_)), tls_(ssl::context::tls_client) {
    if (secure_) {
      tls_.set_verify_mode(ssl::verify_peer);
      error_code ec;
      tls_.set_default_verify_paths(ec);
      if (const char* ca = std::getenv("TIDEWELL_SERVICE_CA"); ca && *ca)
        tls_.load_verify_file(ca, caErr_);
      wss_.emplace(ioc_, tls_);
    } else {
      ws_.emplace(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Close comes first because it waits for a handler, which needs the I/O thread still running.
  // Only then is the loop stopped and the thread joined.
  ~Conn() {
    Close();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Exactly one of the two streams is set, chosen by the constructor. The callable is compiled for
  // both types and must return the same type for each.
  template <typename F>
  decltype(auto) Visit(F&& f) {
    if (ws_) return f(*ws_);
    return f(*wss_);
  }
  tcp::socket& Socket() {
    return Visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s); });
  }

  // Runs an asynchronous operation on the I/O thread and waits for it.
  template <typename Start>
  error_code Run(Start start) {
    // The promise and the start function live on this frame and are used by reference, which holds
    // because the wait below outlasts the handler. Calling this on the I/O thread would deadlock,
    // as the thread would wait for its own work. Values after the error code are dropped.
    std::promise<error_code> p;
    auto f = p.get_future();
    net::post(ioc_, [&] { start([&p](error_code ec, auto&&...) { p.set_value(ec); }); });
    return f.get();
  }

  // Ends every operation in flight at once; safe from any thread.
  void Shutdown() {
    // The number is -1 until Dial has connected; before that, the posted cancel is what ends a
    // pending connect.
    int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    // The handler must not own the connection: were it the last owner, the
    // destructor would run on the I/O thread and join that thread itself.
    // Capturing this is safe, since handlers run only on the I/O thread and
    // the destructor stops and joins it before any member goes away.
    net::post(ioc_, [this] {
      error_code ec;
      Socket().cancel(ec);
    });
  }
  void Close() {
    // The first caller does the work; a later one returns at once, even if the first has not
    // finished.
    if (closed_.exchange(true)) return;
    // Taking the number out keeps a later Shutdown from acting on a descriptor that the system may
    // have given to something else.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    std::promise<void> done;
    auto f = done.get_future();
    net::post(ioc_, [this, &done] {
      error_code ec;
      Socket().close(ec);
      done.set_value();
    });
    // The handler refers to the local promise, so this frame has to stay until it has run. The
    // socket is closed on return.
    f.wait();
  }

  std::string Dial(const std::string& hostPort, const Header& header, const std::string& target,
                   const std::atomic<bool>& timedOut);

  error_code Read(std::string& out, MessageType& type) {
    error_code ec =
        Run([&](auto h) { Visit([&](auto& s) { s.async_read(buffer_, std::move(h)); }); });
    if (ec) return ec;
    out = beast::buffers_to_string(buffer_.data());
    // async_read appends to the buffer, so a message left in it would become the front of the next
    // one.
    buffer_.consume(buffer_.size());
    type = Visit([](auto& s) { return s.got_text(); }) ? MessageType::Text : MessageType::Binary;
    return ec;
  }
  error_code Write(MessageType type, std::string_view data) {
    return Run([&](auto h) {
      Visit([&](auto& s) {
        // A control frame holds at most 125 bytes, so a longer ping or pong payload is cut here.
        // Text and Binary send the data in full, and Close ignores it.
        const std::string_view head = data.substr(0, 125);
        websocket::ping_data payload(head.data(), head.size());
        if (type == MessageType::Ping) {
          s.async_ping(payload, std::move(h));
        } else if (type == MessageType::Pong) {
          s.async_pong(payload, std::move(h));
        } else if (type == MessageType::Close) {
          s.async_close(websocket::close_code::normal, std::move(h));
        } else {
          // Sets the kind of the message about to be sent, so it has to precede the write.
          s.text(type == MessageType::Text);
          s.async_write(net::buffer(data.data(), data.size()),
                        [h = std::move(h)](error_code ec, size_t) mutable { h(ec); });
        }
      });
    });
  }
  void SetReadLimit(int64_t n) {
    Run([&](auto h) {
      // Runs on the I/O thread so as not to race with a read or write. Nothing asynchronous is
      // started, so the handler is called directly to release Run.
      Visit([&](auto& s) { s.read_message_max(static_cast<std::uint64_t>(n)); });
      h(error_code());
    });
  }
  void OnPong(std::function<void()> fn) {
    Run([&](auto h) {
      Visit([&](auto& s) {
        // Beast calls this on the I/O thread while a read is in progress. The function must
        // therefore not call Run or block for long, and pongs go unnoticed while nobody reads.
        s.control_callback([fn](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::pong) fn();
        });
      });
      h(error_code());
    });
  }

 private:
  bool secure_;
  // Declared before the TLS context and the streams, so it is destroyed after them; the streams
  // refer to it.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  ssl::context tls_;
  error_code caErr_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::optional<websocket::stream<ssl::stream<tcp::socket>>> wss_;
  std::thread thread_;
  // Atomic because Shutdown reads it from other threads while Dial or Close sets it.
  std::atomic<int> fd_{-1};
  std::atomic<bool> closed_{false};
  beast::flat_buffer buffer_;
};

// Connects (through the proxy when there is one), makes TLS and the
// WebSocket handshake; "" on success, else the failure's text.
std::string Client::Conn::Dial(const std::string& hostPort, const Header& header,
                               const std::string& target, const std::atomic<bool>& timedOut) {
  const HostPort hp = SplitHost(hostPort, secure_);
  const std::optional<Proxy> proxy = ProxyFor(hostPort, secure_);
  const HostPort dialTo = proxy ? SplitHost(proxy->hostPort, false) : hp;
  // When the handshake limit shuts the socket down, the pending step fails with a secondary error;
  // the flag lets the real reason be reported instead.
  auto failed = [&](const std::string& what) {
    return timedOut ? std::string("i/o timeout") : what;
  };
  if (caErr_) return "tls: cannot read TIDEWELL_SERVICE_CA: " + ErrText(caErr_);

  std::string lowerHost = base::ToLower(dialTo.host);
  // The top-level name "invalid" is reserved and does not resolve, so the answer is given without
  // a lookup. ".invalid" has 8 characters, so the size test demands a name in front of it.
  if (lowerHost == "invalid" || (lowerHost.size() > 8 && lowerHost.ends_with(".invalid")))
    return "dial tcp: lookup " + dialTo.host + ": no such host";
  tcp::resolver resolver(ioc_);
  error_code ec;
  auto endpoints = resolver.resolve(dialTo.host, dialTo.port, ec);
  if (ec) return "dial tcp: lookup " + dialTo.host + ": no such host";
  tcp::endpoint connected;
  ec = Run([&](auto h) {
    net::async_connect(Socket(), endpoints,
                       [&connected, h = std::move(h)](error_code e, tcp::endpoint ep) mutable {
                         connected = ep;
                         h(e);
                       });
  });
  if (ec) {
    std::string where = dialTo.host + ":" + dialTo.port;
    // The addresses are tried in turn, but the message names the first one.
    for (const auto& e : endpoints) {
      where = e.endpoint().address().to_string() + ":" + dialTo.port;
      break;
    }
    return failed("dial tcp " + where + ": connect: " + ErrText(ec));
  }
  // The descriptor is published before closed_ is checked, while Close sets closed_ before it
  // takes the descriptor. Whichever runs first, one of the two sees the other.
  fd_ = Socket().native_handle();
  if (closed_) return "use of closed network connection";

  if (proxy) {
    // The tunnel request names the real target with its port, not the proxy, and an IPv6 address
    // needs its brackets again.
    const std::string authority =
        (hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host) + ":" + hp.port;
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy->authorization.empty())
      req += "Proxy-Authorization: " + proxy->authorization + "\r\n";
    req += "\r\n";
    ec = Run([&](auto h) {
      net::async_write(Socket(), net::buffer(req),
                       [h = std::move(h)](error_code e, size_t) mutable { h(e); });
    });
    if (ec) return failed("proxy: " + ErrText(ec));
    // Read the answer's head byte by byte, so nothing after it is taken.
    std::string head;
    // The limit bounds a head that does not end; the status line is then judged from what has
    // arrived.
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
      char c = 0;
      ec = Run([&](auto h) {
        Socket().async_read_some(net::buffer(&c, 1),
                                 [h = std::move(h)](error_code e, size_t) mutable { h(e); });
      });
      if (ec) return failed("proxy: " + ErrText(ec));
      head += c;
    }
    const std::string status = head.substr(0, head.find("\r\n"));
    // "HTTP/1.1 200" has 12 characters, the least that can hold a status. The code is the three
    // characters after the first space.
    if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0 ||
        status.substr(status.find(' ') + 1, 3) != "200")
      return "proxy refused the tunnel: " + network::PathSegmentEscape(status);
  }

  if (secure_) {
    auto& stream = wss_->next_layer();
    // The server name and the certificate check use the target host even through a proxy, since
    // the TLS session runs inside the tunnel to the target.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), hp.host.c_str()))
      return "tls: cannot set the server name";
    stream.set_verify_callback(ssl::host_name_verification(hp.host));
    ec = Run([&](auto h) { stream.async_handshake(ssl::stream_base::client, std::move(h)); });
    if (ec) return failed("tls: " + ErrText(ec));
  }

  const std::string& hostHeader = hostPort;
  http::response<http::string_body> res;
  ec = Run([&](auto h) {
    Visit([&](auto& s) {
      // set() replaces a field of the same name, so a User-Agent from the caller overrides the
      // default, and of two equal names the later one wins.
      s.set_option(websocket::stream_base::decorator([&header](websocket::request_type& r) {
        r.set(http::field::user_agent, "mervox");
        for (const auto& [k, v] : header) r.set(k, v);
      }));
      s.async_handshake(res, hostHeader, target, std::move(h));
    });
  });
  if (ec) {
    std::string text = ErrText(ec);
    // A refused upgrade leaves the server's answer in res, so its status can be added to the text.
    if (ec == websocket::error::upgrade_declined)
      text += " (" + network::StatusLine(static_cast<int>(res.result_int())) + ")";
    return failed(text);
  }
  return "";
}

// ---- Client -------------------------------------------------------------------

std::unique_ptr<Client> Client::NewClientWithBearerToken(std::string host, const std::string& token,
                                                         bool isSecure, std::string path,
                                                         std::string id) {
  Header h;
  if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
  return NewClientWithHeader(std::move(host), std::move(h), isSecure, std::move(path),
                             std::move(id));
}

std::unique_ptr<Client> Client::NewClientWithHeader(std::string host, Header header, bool isSecure,
                                                    std::string path, std::string id) {
  return std::unique_ptr<Client>(
      new Client(std::move(host), std::move(header), isSecure, std::move(path), std::move(id)));
}

Client::Client(std::string host, Header header, bool isSecure, std::string path, std::string id)
    : host_(std::move(host)),
      header_(std::move(header)),
      isSecure_(isSecure),
      path_(std::move(path)),
      id_(std::move(id)) {}

Client::~Client() = default;

std::string Client::URL() const {
  std::string target = path_;
  // The id is escaped as one path segment, so a slash within it does not add a level to the path.
  if (!id_.empty()) target += "/" + network::PathSegmentEscape(id_);
  return std::string(isSecure_ ? "wss://" : "ws://") + host_ + target;
}

base::Error Client::connect(const base::Context& ctx) {
  std::lock_guard lk(connectionLock_);
  // Runs on success and on failure alike, so waiting readers and writers are released in both
  // cases. On success conn_ is set by then; after a failed first attempt they find it null and
  // return "no connection".
  struct MarkDone {
    Client& c;
    ~MarkDone() {
      std::lock_guard r(c.firstMu_);
      c.isFirstConnectionDone_ = true;
      c.firstDone_.notify_all();
    }
  } mark{*this};
  auto conn = std::make_shared<Conn>(isSecure_);
  std::string target = path_;
  if (!id_.empty()) target += "/" + network::PathSegmentEscape(id_);
  // Stop() does not wait for a call the clock is running right now, so the
  // call holds what it sets, never a local of this frame.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto limit = ctx.clock().AfterFunc(HandshakeTimeout, [conn, timedOut] {
    *timedOut = true;
    conn->Shutdown();
  });
  const uint64_t onCancel = ctx.OnCancel([conn] { conn->Shutdown(); });
  std::string err = conn->Dial(host_, header_, target, *timedOut);
  limit->Stop();
  ctx.Unregister(onCancel);
  // The context can end just as the handshake succeeds; its error then wins and the connection is
  // not published.
  if (err.empty() && ctx.Err()) err = ctx.Err().Text();
  if (!err.empty()) return base::Error(base::ErrorKind::Transport, "DialContext dial: " + err);
  conn_ = conn;
  return {};
}

void Client::WaitFirstConnection() {
  // A read or write made before Start blocks here until the first attempt has ended. The flag is
  // not reset, so later calls pass straight through.
  std::unique_lock lk(firstMu_);
  firstDone_.wait(lk, [&] { return isFirstConnectionDone_; });
}

base::Result<Message> Client::ReadMessage() {
  WaitFirstConnection();
  std::lock_guard lk(readLock_);
  if (!conn_) return base::Error(base::ErrorKind::Closed, "no connection");
  Message m;
  if (error_code ec = conn_->Read(m.data, m.type))
    return base::Error(base::ErrorKind::Transport, ErrText(ec));
  return m;
}

base::Error Client::WriteMessage(MessageType type, std::string_view data) {
  WaitFirstConnection();
  std::lock_guard lk(writeLock_);
  if (!conn_) return base::Error(base::ErrorKind::Closed, "no connection");
  auto late = std::make_shared<std::atomic<bool>>(false);
  auto conn = conn_;
  auto deadline = clock_->AfterFunc(WriteWait, [conn, late] {
    *late = true;
    // A write that takes too long ends the whole connection, reads included, and not just this
    // message.
    conn->Shutdown();
  });
  error_code ec = conn_->Write(type, data);
  deadline->Stop();
  // Checked before the write's own error, which would be a consequence of the shutdown. Should the
  // deadline fire just as the write succeeds, the connection is lost as well, so a timeout is
  // still reported.
  if (*late) return base::Error(base::ErrorKind::Transport, "i/o timeout");
  if (ec) return base::Error(base::ErrorKind::Transport, ErrText(ec));
  return {};
}

base::Error Client::Start(const base::Context& parent, MessageFunc messageFunc) {
  // Both tasks share this child context: whichever ends first cancels it and so ends the other,
  // while the parent stays untouched.
  auto [ctx, cancel] = base::WithCancel(parent);
  base::ScopedCancel endShared(cancel);
  clock_ = &ctx.clock();
  if (auto err = connect(ctx)) return err;
  std::shared_ptr<Conn> conn = conn_;
  // The guards in this function run in reverse order: the deadline stops, the cancel hook is
  // removed, the connection closes, and last the shared context is cancelled.
  struct CloseOnReturn {
    std::shared_ptr<Conn>& c;
    ~CloseOnReturn() { c->Close(); }
  } closeOnReturn{conn};
  // The end of the shared context (cancellation, or the ping task's end)
  // shuts the connection down, so that a blocked read returns at once.
  const uint64_t onCancel = ctx.OnCancel([conn] { conn->Shutdown(); });
  struct Unregister {
    const base::Context& ctx;
    uint64_t id;
    ~Unregister() { ctx.Unregister(id); }
  } unregister{ctx, onCancel};

  conn->SetReadLimit(MaxMessageSize);
  // The read deadline: PongWait from now, renewed at every pong.
  struct Deadline {
    std::mutex mu;
    base::Time at;
    bool stopped = false;
    bool passed = false;
    std::shared_ptr<base::TimerHandle> timer;
  };
  auto dl = std::make_shared<Deadline>();
  base::Clock& clock = ctx.clock();
  std::shared_ptr<std::function<void()>> checkFn = std::make_shared<std::function<void()>>();
  // The function holds itself weakly, since a strong reference inside its own closure would keep
  // it alive for good. A pending timer holds the strong one.
  std::weak_ptr<std::function<void()>> weakCheck = checkFn;
  *checkFn = [dl, conn, &clock, weakCheck] {
    std::lock_guard lk(dl->mu);
    // A check that was already firing when Start returned must not arm a new timer.
    if (dl->stopped) return;
    const base::Time now = clock.Now();
    if (now >= dl->at) {
      dl->passed = true;
      conn->Shutdown();
      return;
    }
    // With the default times, a pong at 54 seconds moves the deadline to 114. The timer set for 60
    // then finds 54 seconds left and is armed again for those.
    if (auto fn = weakCheck.lock()) dl->timer = clock.AfterFunc(dl->at.Sub(now), [fn] { (*fn)(); });
  };
  {
    std::lock_guard lk(dl->mu);
    dl->at = clock.Now().Add(PongWait);
    dl->timer = clock.AfterFunc(PongWait, [checkFn] { (*checkFn)(); });
  }
  const base::Duration pongWait = PongWait;
  conn->OnPong([this, dl, &clock, pongWait] {
    {
      std::lock_guard lk(dl->mu);
      dl->at = clock.Now().Add(pongWait);
    }
    ++pongs_;
  });
  struct StopDeadline {
    std::shared_ptr<Deadline> dl;
    ~StopDeadline() {
      std::lock_guard lk(dl->mu);
      dl->stopped = true;
      if (dl->timer) dl->timer->Stop();
    }
  } stopDeadline{dl};

  // Room for one value lets each task leave its result and finish without waiting for the
  // receiver.
  base::Chan<base::Error> readResult(1), pingResult(1);
  std::thread reader([&, ctx = ctx, cancel = cancel] {
    base::Error result;
    for (;;) {
      if (ctx.Err()) break;
      auto m = ReadMessage();
      if (!m) {
        // Asks the parent, not the shared context: silence is right when the caller ended the
        // channel, but a read broken by a failed ping still yields an error here.
        if (!parent.Err()) {
          std::string text = m.error().Text();
          {
            std::lock_guard lk(dl->mu);
            // The expired deadline shut the socket down, so the read's own text would hide the
            // cause.
            if (dl->passed) text = "i/o timeout";
          }
          result = m.error().Wrap("c.ReadMessage: " + text);
        }
        break;
      }
      if (messageFunc) {
        if (auto err = messageFunc(m->data)) {
          result = err.Wrap("messageFunc: " + err.Text());
          break;
        }
      }
    }
    readResult.Send(result);
    readResult.Close();
    cancel();
  });
  std::thread pinger([&, ctx = ctx, cancel = cancel] {
    base::Error result;
    // The first ping goes out after one full period. PingPeriod must stay below PongWait: the
    // defaults, 54 and 60 seconds, leave 6 seconds for the pong.
    base::Ticker ticker(PingPeriod, ctx.clock());
    for (bool done = false; !done;) {
      base::Select()
          .Recv<base::Time>(ticker.C(),
                            [&](std::optional<base::Time>) {
                              if (auto err = WriteMessage(MessageType::Ping, {})) {
                                // The shared context is asked here: once the reader has ended it,
                                // a failing ping is a consequence and not worth reporting.
                                if (!ctx.Err())
                                  result = err.Wrap("websocket.PingMessage: " + err.Text());
                                done = true;
                              }
                            })
          .Done(ctx, [&] { done = true; })
          .Wait();
    }
    pingResult.Send(result);
    pingResult.Close();
    ticker.Stop();
    cancel();
  });
  base::Error readErr = readResult.Recv().value_or(base::Error());
  base::Error pingErr = pingResult.Recv().value_or(base::Error());
  // Both threads use locals of this frame by reference, so they must have ended before it is left
  // and the guards run.
  reader.join();
  pinger.join();
  // A failed ping cancels the shared context and so breaks the read too; with two errors the
  // ping's is returned as the cause.
  if (readErr && pingErr) return pingErr;
  return readErr;
}

}  // namespace mervox::pubsub
