#include "devservice/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "devservice/status.hpp"

namespace devservice {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr size_t kChunk = 64 * 1024;

RequestHead MakeHead(const http::request<http::buffer_body>& req) {
  RequestHead h;
  h.method = std::string(req.method_string());
  h.target = std::string(req.target());
  for (const auto& f : req)
    h.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return h;
}

// A push connection: reads (so that pings are answered and a close is seen)
// and writes the hub's messages one at a time, all on its strand.
class PushSession : public PushSubscriber, public std::enable_shared_from_this<PushSession> {
 public:
  PushSession(tcp::socket socket, Service& svc, int64_t groupID)
      : ws_(std::move(socket)), svc_(svc), groupID_(groupID) {}
  ~PushSession() override {
    if (hubID_) svc_.hub().Remove(hubID_);
  }

  void Accept(http::request<http::buffer_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(1 << 20);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "devservice"); }));
    req_ = std::move(req);
    // Join the group before the handshake answer goes out: a client that has
    // its 101 must get every change made after it. Messages wait in the
    // queue until the handshake is done.
    hubID_ = svc_.hub().Add(groupID_, weak_from_this());
    ws_.async_accept(req_,
                     [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void Send(std::string message) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
      self->queue_.push_back(std::move(m));
      self->WriteNext();
    });
  }

  void Kick() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->WriteNext();
    });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) {
      dead_ = true;
      svc_.hub().Remove(hubID_);
      hubID_ = 0;
      return;
    }
    accepted_ = true;
    Read();
    WriteNext();
  }

  void Read() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->dead_ = true;
        return;
      }
      self->rbuf_.consume(self->rbuf_.size());
      self->Read();
    });
  }

  void WriteNext() {
    if (writing_ || dead_ || !accepted_) return;
    if (closing_) {
      if (closeStarted_) return;
      closeStarted_ = true;
      writing_ = true;
      ws_.async_close(
          websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {
            self->writing_ = false;
            self->dead_ = true;
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).close(ignored);
          });
      return;
    }
    if (queue_.empty()) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      self->queue_.pop_front();
                      if (ec) {
                        self->dead_ = true;
                        return;
                      }
                      self->WriteNext();
                    });
  }

  websocket::stream<tcp::socket> ws_;
  Service& svc_;
  int64_t groupID_;
  uint64_t hubID_ = 0;
  http::request<http::buffer_body> req_;
  beast::flat_buffer rbuf_;
  std::deque<std::string> queue_;
  bool accepted_ = false, writing_ = false, closing_ = false, closeStarted_ = false, dead_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Service& svc)
      : socket_(std::move(socket)), svc_(svc), chunk_(kChunk) {}

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(64 * 1024);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Close();
    auto& req = parser_->get();
    RequestHead head = MakeHead(req);
    keepAlive_ = req.keep_alive();
    if (websocket::is_upgrade(req) && Service::IsPushTarget(head.target)) {
      PushAdmission a = svc_.AdmitPush(head);
      if (a.ok) {
        std::make_shared<PushSession>(std::move(socket_), svc_, a.groupID)
            ->Accept(parser_->release());
        return;
      }
      keepAlive_ = false;
      reply_ = std::move(a.refusal);
      return SendReply();
    }
    exchange_ = svc_.Begin(head);
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      cont_.emplace(http::status::continue_, req.version());
      http::async_write(socket_, *cont_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Finish();
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_.size();
    parser_->get().body().more = true;
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Close();
    size_t got = chunk_.size() - parser_->get().body().size;
    if (got > 0) exchange_->OnBody(std::string_view(chunk_.data(), got));
    ReadBody();
  }

  void Finish() {
    reply_ = exchange_->Finish();
    exchange_.reset();
    SendReply();
  }

  void SendReply() {
    res_.emplace();
    res_->version(11);
    res_->result(static_cast<unsigned>(reply_.status));
    res_->reason(ReasonPhrase(reply_.status));
    res_->set(http::field::server, "devservice");
    for (const Header& h : reply_.headers) res_->set(h.name, h.value);
    res_->content_length(static_cast<uint64_t>(reply_.BodySize()));
    res_->keep_alive(keepAlive_);
    sent_ = 0;
    sr_.emplace(*res_);
    http::async_write(socket_, *sr_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->WriteBody();
    });
  }

  void WriteBody() {
    const int64_t total = reply_.BodySize();
    int64_t limit = total;
    if (reply_.fault.kind != ReplyFault::kNone) limit = std::min(total, reply_.fault.afterBytes);
    if (sent_ >= limit) {
      if (sent_ < total && reply_.fault.kind == ReplyFault::kStall) return Hold();
      if (sent_ < total && reply_.fault.kind == ReplyFault::kClose) return Close();
      return Done();
    }
    size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk_.size()), limit - sent_));
    if (reply_.file.valid()) {
      ssize_t got = ::pread(reply_.file.get(), chunk_.data(), n, reply_.offset + sent_);
      if (got <= 0) return Close();  // the file ended early: the length cannot be kept
      n = static_cast<size_t>(got);
    } else {
      std::memcpy(chunk_.data(), reply_.body.data() + sent_, n);
    }
    net::async_write(socket_, net::buffer(chunk_.data(), n),
                     [self = shared_from_this()](beast::error_code ec, size_t written) {
                       if (ec) return self->Close();
                       self->sent_ += static_cast<int64_t>(written);
                       self->WriteBody();
                     });
  }

  void Done() {
    reply_ = Reply();
    sr_.reset();
    res_.reset();
    if (keepAlive_) return ReadHeader();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  // A stalled reply: the connection stays open, sending nothing, until the
  // client gives up (or the server stops).
  void Hold() {
    socket_.async_read_some(net::buffer(hold_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Hold();
                            });
  }

  void Close() {
    exchange_.reset();  // drops temporary files of an unfinished upload
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  Service& svc_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<Exchange> exchange_;
  std::optional<http::response<http::empty_body>> cont_;
  Reply reply_;
  std::optional<http::response<http::empty_body>> res_;
  std::optional<http::response_serializer<http::empty_body>> sr_;
  std::vector<char> chunk_;
  char hold_[512];
  int64_t sent_ = 0;
  bool keepAlive_ = true;
};

}  // namespace

struct HttpServer::Impl {
  Impl(Service& s, int threads) : svc(s), ioc(threads), acceptor(ioc), threadCount(threads) {}

  void Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), svc)->Start();
      }
      Accept();
    });
  }

  Service& svc;
  net::io_context ioc;
  tcp::acceptor acceptor;
  int threadCount;
  std::vector<std::thread> threads;
  HttpServer::Endpoint endpoint;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl)
    : endpoint_(std::move(impl->endpoint)), impl_(std::move(impl)) {}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Service& service,
                                                            const std::string& host, uint16_t port,
                                                            int threads) {
  beast::error_code ec;
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto addr = net::ip::make_address(h, ec);
  if (ec)
    return base::Error(base::ErrorKind::Invalid, "listen address " + host + ": not an IP address");
  // Plain HTTP carries passwords and tokens: loopback only.
  if (!addr.is_loopback())
    return base::Error(base::ErrorKind::Invalid,
                       "listen address " + host + ": not a loopback address");
  auto impl = std::make_unique<Impl>(service, std::max(1, threads));
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return base::Error(base::ErrorKind::Transport,
                       "listen " + host + ":" + std::to_string(port) + ": " + ec.message());
  tcp::endpoint bound = impl->acceptor.local_endpoint();
  impl->endpoint = Endpoint{bound.address().to_string(), bound.port()};
  impl->Accept();
  for (int i = 0; i < impl->threadCount; ++i)
    impl->threads.emplace_back([io = &impl->ioc] { io->run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Address() const {
  std::string a = endpoint_.host;
  if (a.find(':') != std::string::npos) a = "[" + a + "]";
  return a + ":" + std::to_string(endpoint_.port);
}

uint16_t HttpServer::Port() const { return endpoint_.port; }

void HttpServer::Stop() {
  if (!impl_) return;
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // With no thread left in it, destroying the context destroys every
  // connection with its pending work: sockets close, temporary files go.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_.reset();
}

}  // namespace devservice
