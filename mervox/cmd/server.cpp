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
#include <mutex>
#include <optional>
#include <set>

#include "base/output.hpp"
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
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  HttpHandler handler;
  ServerLimits limits;
  base::Context root = base::Context::Background();
  base::CancelFunc cancelRoot;
  int port = 0;

  // I/O thread only.
  std::set<std::shared_ptr<Conn>> conns;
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
  void OnClosed(const std::shared_ptr<Conn>& c);
  void StopOnIOThread();
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(const std::shared_ptr<HttpServer::Impl>& s, tcp::socket socket)
      : srv(s.get()), weakSrv(s), stream(std::move(socket)) {}

  // On the I/O thread the server is alive (the thread runs its io_context);
  // handler tasks hold it through weakSrv, so queued work never keeps the
  // server alive in a cycle.
  HttpServer::Impl* srv;
  std::weak_ptr<HttpServer::Impl> weakSrv;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  base::CancelFunc cancelRequest;
  bool handling = false;
  bool closed = false;

  void DoRead() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(srv->limits.headerLimit));
    parser->body_limit(srv->limits.bodyLimit);
    stream.expires_after(Steady(srv->limits.readTimeout));
    http::async_read_header(
        stream, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    auto& msg = parser->get();
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream.expires_after(Steady(srv->limits.readTimeout));
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->OnRequest({});
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The handler reports it after its own checks of the caller.
      return OnRequest(base::Error(base::ErrorKind::Invalid, "http: request body too large"));
    }
    if (ec == http::error::header_limit) {
      return WriteAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return WriteAndClose(400, "400 Bad Request");
    }
    Close();  // end of stream, time-out, reset
  }

  void OnRequest(base::Error bodyError) {
    stream.expires_never();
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
        base::Println("request handler failed:", e.what());
        resp = ErrorReply(500, "internal error");
      }
      req = HttpRequest{};  // drop the body and the context before the reply goes out
      net::post(self->stream.get_executor(), [self, resp = std::move(resp), keepAlive]() mutable {
        self->OnHandled(std::move(resp), keepAlive);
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
    Write(std::move(resp), keepAlive);
  }

  void Write(HttpResponse resp, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(resp.status));
    for (auto& [k, v] : resp.headers) res->set(k, v);
    res->keep_alive(keepAlive);
    res->body() = std::move(resp.body);
    res->prepare_payload();
    stream.expires_after(Steady(srv->limits.writeTimeout));
    http::async_write(
        stream, *res,
        [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
          if (ec || self->srv->stopped) return self->Close();
          if (!keepAlive) return self->GracefulClose();
          self->DoRead();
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
    Drain(srv->limits.bodyLimit + 65536);
  }

  void Drain(size_t budget) {
    auto buf = std::make_shared<std::array<char, 16384>>();
    stream.async_read_some(net::buffer(*buf), [self = shared_from_this(), buf, budget](
                                                  beast::error_code ec, std::size_t n) {
      if (ec || self->srv->stopped || n >= budget) return self->Close();
      self->Drain(budget - n);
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
    srv->OnClosed(shared_from_this());
  }
};

void HttpServer::Impl::DoAccept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopped) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // Out of descriptors and the like: try again a little later.
      auto t = std::make_shared<net::steady_timer>(self->ioc, std::chrono::milliseconds(100));
      t->async_wait([self, t](beast::error_code) {
        if (!self->stopped) self->DoAccept();
      });
      return;
    }
    SetCloexec(socket.native_handle());
    auto c = std::make_shared<Conn>(self, std::move(socket));
    self->conns.insert(c);
    c->DoRead();
    if (self->conns.size() >= self->limits.maxConnections) {
      self->acceptPaused = true;
      return;
    }
    self->DoAccept();
  });
}

void HttpServer::Impl::OnClosed(const std::shared_ptr<Conn>& c) {
  conns.erase(c);
  if (acceptPaused && !stopped && conns.size() < limits.maxConnections) {
    acceptPaused = false;
    DoAccept();
  }
}

void HttpServer::Impl::StopOnIOThread() {
  if (stopped) return;
  stopped = true;
  beast::error_code ec;
  acceptor.close(ec);
  auto all = conns;
  for (auto& c : all) c->Close();
  cancelRoot();
  work.reset();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, int64_t port,
                                                             HttpHandler handler,
                                                             ServerLimits limits) {
  const std::string where = fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535)
    return base::Error(base::ErrorKind::Invalid,
                       fmt::format("listen tcp: address {}: invalid port", where));
  beast::error_code ec;
  auto addr = net::ip::make_address_v4(host, ec);
  if (ec) return base::Error(base::ErrorKind::Invalid, "listen tcp: bad address " + host);
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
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
  self->ioc.run();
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
