// The one translation unit of the agent that uses Beast.
#include "mervox/cmd/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/conn_slots.hpp"
#include "base/output.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"

namespace mervox::cmd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

void SetCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::chrono::steady_clock::duration Steady(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return fmt::format("{}:{}", a.to_string(), ep.port());
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return fmt::format("{}:{}", net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string(),
                       ep.port());
  return fmt::format("[{}]:{}", a.to_string(), ep.port());
}

base::Error SocketError(const beast::error_code& ec, std::string_view op, std::string_view where) {
  base::Error e = ec.category() == boost::system::system_category()
                      ? base::Error::Errno(ec.value(), op)
                      : base::Error::Format("{}: {}", op, ec.message());
  return e.Prefix(fmt::format("listen tcp {}", where));
}

}  // namespace

struct Conn;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(const ServerLimits& l)
      : limits(l), slots(l.maxConnections, l.untrustedConnections) {}

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  HttpHandler handler;
  HttpScreen screen;
  ServerLimits limits;
  base::Context root = base::Context::Background();
  base::CancelFunc cancelRoot;
  int port = 0;

  // I/O thread only.
  std::map<base::ConnSlots::Id, std::shared_ptr<Conn>> conns;
  base::ConnSlots slots;
  bool acceptPaused = false;
  bool stopped = false;
  base::Error acceptError;

  // Running handlers, for Shutdown's wait.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  // Whether Serve runs the io_context, and whether Shutdown was asked for:
  // both under stateMu, so that a Shutdown before Serve leaves nothing queued.
  std::mutex stateMu;
  bool serving = false;
  bool shutdownRequested = false;

  void DoAccept();
  void AcceptLater(std::chrono::milliseconds after = std::chrono::milliseconds(100));
  void OnAcceptable(beast::error_code ec);
  bool CloseVictim();
  void CloseConn(base::ConnSlots::Id id);
  void MaybeResumeAccept();
  void OnClosed(base::ConnSlots::Id id);
  void StopOnIOThread();
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(const std::shared_ptr<HttpServer::Impl>& s, tcp::socket socket)
      : srv(s.get()),
        weakSrv(s),
        stream(std::move(socket)),
        buffer(std::min<size_t>(std::max<size_t>(s->limits.headerLimit, 1024), 60000)) {}

  // On the I/O thread the server is alive (the thread runs its io_context);
  // handler tasks hold it through weakSrv, so queued work never keeps the
  // server alive in a cycle.
  HttpServer::Impl* srv;
  std::weak_ptr<HttpServer::Impl> weakSrv;
  base::ConnSlots::Id id = 0;
  beast::tcp_stream stream;
  // Holds what the parser has not taken yet: at most one head, one chunk
  // line or one trailer section, so its limit bounds all of them.
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  size_t headFields = 0;
  bool fresh = true;         // no request yet: the head time limit runs from the start
  bool headStarted = false;  // a byte of the current request's head was read
  bool headDone = false;
  base::CancelFunc cancelRequest;
  bool handling = false;
  bool closed = false;
  bool untrusted = false;  // answering a request the screen refused

  // Runs one step of the connection's handling: nothing it throws goes
  // further than this connection.
  template <class F>
  void Guarded(F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      Fail(e.what());
    } catch (...) {
      Fail("unknown exception");
    }
  }

  void Fail(std::string_view what) {
    base::Println("http connection error:", base::Quote(what));
    Close();
  }

  void Start() { StartRequest(); }

  void StartRequest() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(srv->limits.headerLimit));
    parser->body_limit(srv->limits.bodyLimit);
    headStarted = headDone = false;
    headFields = 0;
    srv->slots.Set(id, base::ConnSlots::Phase::kWaiting);
    stream.expires_after(Steady(fresh ? srv->limits.headTimeout : srv->limits.idleTimeout));
    srv->MaybeResumeAccept();
    Parse();
  }

  void Read() {
    const size_t room = buffer.max_size() - buffer.size();
    if (room == 0) return WriteAndClose(431, "431 Request Header Fields Too Large");
    stream.async_read_some(buffer.prepare(std::min<size_t>(room, 16384)),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->Guarded([&] { self->OnRead(ec, n); });
                           });
  }

  void OnRead(beast::error_code ec, std::size_t n) {
    if (closed) return;
    if (ec) return Close();  // end of stream, time-out, reset
    buffer.commit(n);
    Parse();
  }

  // Feeds the parser what the buffer holds, and reads more while it needs it.
  void Parse() {
    for (;;) {
      if (headDone && parser->is_done()) return OnComplete();
      if (buffer.size() == 0) return Read();
      if (!headStarted) {
        headStarted = true;
        // A kept connection's next request: from its first byte, the head
        // has the short limit.
        if (!fresh) stream.expires_after(Steady(srv->limits.headTimeout));
      }
      beast::error_code ec;
      const size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) return Read();
      if (ec) return OnParseError(ec);
      if (!headDone && parser->is_header_done()) return OnHeader();
    }
  }

  void OnParseError(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The handler reports it after its own checks of the caller.
      return OnRequest(base::Error(base::ErrorKind::Invalid, "http: request body too large"));
    }
    if (ec == http::error::header_limit) {
      return WriteAndClose(431, "431 Request Header Fields Too Large");
    }
    WriteAndClose(400, "400 Bad Request");
  }

  void OnHeader() {
    headDone = true;
    fresh = false;
    auto& msg = parser->get();
    headFields = static_cast<size_t>(std::distance(msg.begin(), msg.end()));
    if (srv->screen) {
      HttpRequest head;
      beast::error_code ec;
      auto remote = stream.socket().remote_endpoint(ec);
      if (!ec) head.remoteAddr = FormatEndpoint(remote);
      head.method = std::string(msg.method_string());
      head.target = std::string(msg.target());
      head.authorization = std::string(msg[http::field::authorization]);
      if (auto refused = srv->screen(head)) return Refuse(std::move(*refused));
    }
    parser->eager(true);
    srv->slots.Set(id, base::ConnSlots::Phase::kBody);
    srv->MaybeResumeAccept();
    stream.expires_after(Steady(srv->limits.readTimeout));
    if (!parser->is_done() && beast::iequals(msg[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code wec, std::size_t) {
                         self->Guarded([&] {
                           if (self->closed) return;
                           if (wec) return self->Close();
                           self->Parse();
                         });
                       });
      return;
    }
    Parse();
  }

  // Answers a request refused on its head and closes: the body stays
  // unread, the slot comes from the untrusted callers' budget (its oldest
  // other holder is closed when the budget is full), the write has the short
  // limit.
  void Refuse(HttpResponse resp) {
    untrusted = true;
    parser.reset();
    if (auto over = srv->slots.Set(id, base::ConnSlots::Phase::kUntrusted)) srv->CloseConn(*over);
    srv->MaybeResumeAccept();
    Write(std::move(resp), false);
  }

  void OnComplete() {
    // The channel has no use for trailer fields, and the parser would add
    // them to the head's fields, where they could pass for the caller's own.
    auto& msg = parser->get();
    if (static_cast<size_t>(std::distance(msg.begin(), msg.end())) != headFields)
      return WriteAndClose(400, "400 Bad Request: trailer fields are not accepted");
    OnRequest({});
  }

  void OnRequest(base::Error bodyError) {
    stream.expires_never();
    srv->slots.Set(id, base::ConnSlots::Phase::kBusy);
    auto& msg = parser->get();
    HttpRequest req;
    beast::error_code ec;
    auto remote = stream.socket().remote_endpoint(ec);
    if (!ec) req.remoteAddr = FormatEndpoint(remote);
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.authorization = std::string(msg[http::field::authorization]);
    const bool mustClose = static_cast<bool>(bodyError);
    req.bodyError = std::move(bodyError);
    if (!mustClose) req.body = std::move(msg.body());
    const bool keepAlive = msg.keep_alive() && !mustClose;
    parser.reset();
    auto [ctx, cancel] = base::WithCancel(srv->root);
    req.ctx = ctx;
    cancelRequest = cancel;
    handling = true;
    WatchPeer();
    {
      std::lock_guard lk(srv->mu);
      ++srv->running;
    }
    base::Go("request", [conn = shared_from_this(), req = std::move(req), keepAlive]() mutable {
      // srv is declared first so that it is released last: the connection
      // (and its socket) must go before the io_context it belongs to.
      auto srv = conn->weakSrv.lock();
      auto self = std::move(conn);
      if (!srv) return;
      HttpResponse resp;
      try {
        resp = srv->handler(req);
      } catch (const std::exception& e) {
        base::Println("request handler failed:", base::Quote(e.what()));
        resp = ErrorReply(500, "internal error");
      }
      req = HttpRequest{};  // drop the body and the context before the reply goes out
      net::post(self->stream.get_executor(), [self, resp = std::move(resp), keepAlive]() mutable {
        self->Guarded([&] { self->OnHandled(std::move(resp), keepAlive); });
      });
      std::lock_guard lk(srv->mu);
      --srv->running;
      srv->cv.notify_all();
    });
  }

  // While the handler runs, a closed or reset connection ends its context.
  // Bytes of a following request stop the watch (the caller is still there).
  void WatchPeer() {
    stream.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec || !self->handling || self->closed) return;
          char b;
          ssize_t n = ::recv(self->stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return self->WatchPeer();
          self->cancelRequest();
        });
  }

  void OnHandled(HttpResponse resp, bool keepAlive) {
    handling = false;
    if (cancelRequest) cancelRequest();
    cancelRequest = nullptr;
    if (closed) return;
    beast::error_code ec;
    stream.socket().cancel(ec);  // ends the peer watch
    Write(Finished(std::move(resp)), keepAlive);
  }

  void Write(HttpResponse resp, bool keepAlive) {
    if (!untrusted) srv->slots.Set(id, base::ConnSlots::Phase::kBusy);
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(resp.status));
    for (auto& [k, v] : resp.headers) res.set(k, v);
    res.keep_alive(keepAlive);
    res.body() = std::move(resp.body);
    res.prepare_payload();
    // Serialised here, inside this connection's guard.
    std::ostringstream os;
    os << res;
    auto out = std::make_shared<std::string>(std::move(os).str());
    stream.expires_after(
        Steady(untrusted ? srv->limits.untrustedWriteTimeout : srv->limits.writeTimeout));
    net::async_write(
        stream, net::buffer(*out),
        [self = shared_from_this(), out, keepAlive](beast::error_code ec, std::size_t) {
          self->Guarded([&] {
            if (self->closed) return;
            if (ec || self->srv->stopped) return self->Close();
            if (!keepAlive) return self->GracefulClose();
            self->StartRequest();
          });
        });
  }

  // Closes after a last reply: the caller may still be sending (a body that
  // was refused), and closing with unread bytes would reset the connection
  // before it read the reply. So stop sending, read and drop what still comes
  // for a moment, then close.
  void GracefulClose() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(1));
    buffer.clear();
    Drain(untrusted ? srv->limits.untrustedDrain : srv->limits.bodyLimit + 65536);
  }

  void Drain(size_t budget) {
    auto buf = std::make_shared<std::array<char, 16384>>();
    stream.async_read_some(net::buffer(*buf), [self = shared_from_this(), buf, budget](
                                                  beast::error_code ec, std::size_t n) {
      self->Guarded([&] {
        if (ec || self->closed || self->srv->stopped || n >= budget) return self->Close();
        self->Drain(budget - n);
      });
    });
  }

  void WriteAndClose(int status, std::string_view text) {
    HttpResponse r = ErrorReply(status, text);
    Write(std::move(r), false);
  }

  void Close() {
    if (closed) return;
    closed = true;
    if (cancelRequest) cancelRequest();
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    srv->OnClosed(id);
  }
};

// Waits until a caller is in the listen queue, and takes it only when it has
// a slot (after closing a connection that waits without a request, if that
// is what it takes). When every connection is busy, callers stay in the
// listen queue until one ends or waits again.
void HttpServer::Impl::DoAccept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
    try {
      self->OnAcceptable(ec);
    } catch (const std::exception& e) {
      base::Println("http accept error:", base::Quote(e.what()));
      self->AcceptLater();
    }
  });
}

void HttpServer::Impl::AcceptLater(std::chrono::milliseconds after) {
  auto t = std::make_shared<net::steady_timer>(ioc, after);
  t->async_wait([self = shared_from_this(), t](beast::error_code) {
    if (!self->stopped) self->DoAccept();
  });
}

void HttpServer::Impl::OnAcceptable(beast::error_code ec) {
  if (stopped) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    return AcceptLater();
  }
  if (slots.Size() >= slots.Cap()) {
    if (!slots.Victim()) {
      acceptPaused = true;
      return;
    }
    CloseVictim();
  }
  tcp::socket socket(ioc);
  acceptor.accept(socket, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) return DoAccept();
  if (ec) {
    // Out of descriptors and the like: make room if a waiting connection
    // can go, and try again a little later (never at once, which would spin:
    // the caller is still in the queue).
    const bool room = (ec == net::error::no_descriptors || ec.value() == ENFILE) && CloseVictim();
    return AcceptLater(room ? std::chrono::milliseconds(2) : std::chrono::milliseconds(100));
  }
  SetCloexec(socket.native_handle());
  const int fd = socket.native_handle();
  auto c = std::make_shared<Conn>(shared_from_this(), std::move(socket));
  c->id = slots.Add(fd);
  conns[c->id] = c;
  c->Guarded([&] { c->Start(); });
  DoAccept();
}

bool HttpServer::Impl::CloseVictim() {
  auto victim = slots.Victim();
  if (!victim) return false;
  CloseConn(*victim);
  return true;
}

void HttpServer::Impl::CloseConn(base::ConnSlots::Id id) {
  auto it = conns.find(id);
  if (it == conns.end()) {
    slots.Remove(id);
    return;
  }
  auto c = it->second;
  c->Close();
}

void HttpServer::Impl::MaybeResumeAccept() {
  if (acceptPaused && !stopped && slots.Room()) {
    acceptPaused = false;
    DoAccept();
  }
}

void HttpServer::Impl::OnClosed(base::ConnSlots::Id id) {
  slots.Remove(id);
  conns.erase(id);
  MaybeResumeAccept();
}

void HttpServer::Impl::StopOnIOThread() {
  if (stopped) return;
  stopped = true;
  beast::error_code ec;
  acceptor.close(ec);
  auto all = conns;
  for (auto& [id, c] : all) c->Close();
  cancelRoot();
  work.reset();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, int64_t port,
                                                             HttpHandler handler,
                                                             ServerLimits limits,
                                                             HttpScreen screen) {
  const std::string where = fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535)
    return base::Error(base::ErrorKind::Invalid,
                       fmt::format("listen tcp: address {}: invalid port", where));
  beast::error_code ec;
  auto addr = net::ip::make_address_v4(host, ec);
  if (ec) return base::Error(base::ErrorKind::Invalid, "listen tcp: bad address " + host);
  auto impl = std::make_shared<Impl>(limits);
  impl->handler = std::move(handler);
  impl->screen = std::move(screen);
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  impl->root = root;
  impl->cancelRoot = cancel;
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return SocketError(ec, "socket", where);
  SetCloexec(impl->acceptor.native_handle());
  // SO_REUSEADDR lets a restarted agent bind while old connections linger in
  // TIME_WAIT; without SO_REUSEPORT a second live server on the port fails.
  impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return SocketError(ec, "setsockopt", where);
  impl->acceptor.bind(ep, ec);
  if (ec) return SocketError(ec, "bind", where);
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return SocketError(ec, "listen", where);
  impl->acceptor.non_blocking(true, ec);
  if (ec) return SocketError(ec, "listen", where);
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<HttpServer>(new HttpServer(impl));
}

HttpServer::~HttpServer() { Shutdown(); }

int HttpServer::Port() const { return impl_->port; }

base::Error HttpServer::Serve() {
  auto self = impl_;
  {
    std::lock_guard lk(self->stateMu);
    if (self->shutdownRequested) return {};
    self->serving = true;
  }
  net::post(self->ioc, [self] { self->DoAccept(); });
  // Every connection guards its own steps; this is the last line of defence,
  // so that nothing a caller sends can end the process.
  for (;;) {
    try {
      self->ioc.run();
      break;
    } catch (const std::exception& e) {
      base::Println("http server error:", base::Quote(e.what()));
    } catch (...) {
      base::Println("http server error:", "unknown exception");
    }
  }
  std::lock_guard lk(self->stateMu);
  self->serving = false;
  return self->acceptError;
}

void HttpServer::Shutdown() {
  auto self = impl_;
  {
    std::lock_guard lk(self->stateMu);
    if (!self->shutdownRequested) {
      self->shutdownRequested = true;
      if (self->serving) {
        net::post(self->ioc, [self] { self->StopOnIOThread(); });
      } else {
        // No I/O thread runs, and none will start.
        self->StopOnIOThread();
      }
    }
  }
  std::unique_lock lk(self->mu);
  self->cv.wait_for(lk, std::chrono::seconds(5), [&] { return self->running == 0; });
}

}  // namespace mervox::cmd
