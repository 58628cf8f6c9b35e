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
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/conn_slots.hpp"
#include "base/output.hpp"
#include "base/strings.hpp"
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
  PushSession(tcp::socket socket, Service& svc, int64_t groupID, std::shared_ptr<void> slot)
      : ws_(std::move(socket)), svc_(svc), groupID_(groupID), slot_(std::move(slot)) {}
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
  std::shared_ptr<void> slot_;  // the connection's place under the server's cap
  uint64_t hubID_ = 0;
  http::request<http::buffer_body> req_;
  beast::flat_buffer rbuf_;
  std::deque<std::string> queue_;
  bool accepted_ = false, writing_ = false, closing_ = false, closeStarted_ = false, dead_ = false;
};

// Runs one step of a connection: nothing it throws goes further.
template <class Close, class F>
void Guarded(Close&& close, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    base::Println("http connection error:", base::Quote(e.what()));
    close();
  } catch (...) {
    base::Println("http connection error:", "unknown exception");
    close();
  }
}

}  // namespace

// The open connections under the cap, shared by the acceptor and the
// connections' strands.
class Slots {
 public:
  explicit Slots(size_t cap) : slots_(cap) {}

  // Holds a connection's place; given up when the last holder goes.
  struct Lease {
    Slots* owner;
    base::ConnSlots::Id id;
    ~Lease() { owner->Forget(id); }
  };

  std::shared_ptr<Lease> Add(int fd, std::function<void()> close) {
    auto id = slots_.Add(fd);
    std::lock_guard lk(mu_);
    closers_[id] = std::move(close);
    return std::shared_ptr<Lease>(new Lease{this, id});
  }
  void Set(base::ConnSlots::Id id, base::ConnSlots::Phase p) {
    slots_.Set(id, p);
    if (p != base::ConnSlots::Phase::kBusy) Changed();
  }
  void Forget(base::ConnSlots::Id id) {
    slots_.Remove(id);
    {
      std::lock_guard lk(mu_);
      closers_.erase(id);
    }
    Changed();
  }
  // Closes the connection that has waited longest without a request, if
  // any; true when one went.
  bool CloseVictim() {
    auto v = slots_.Victim();
    if (!v) return false;
    slots_.Remove(*v);  // counted out now; its close runs on its own strand
    std::function<void()> close;
    {
      std::lock_guard lk(mu_);
      auto it = closers_.find(*v);
      if (it != closers_.end()) {
        close = std::move(it->second);
        closers_.erase(it);
      }
    }
    if (close) close();
    return true;
  }
  // Makes room for one more; false when every connection is busy.
  bool MakeRoom() {
    while (slots_.Size() >= slots_.Cap())
      if (!CloseVictim()) return false;
    return true;
  }
  bool Room() const { return slots_.Room(); }
  // Called when the cap may have room again.
  void OnRoom(std::function<void()> f) {
    std::lock_guard lk(mu_);
    onRoom_ = std::move(f);
  }

 private:
  void Changed() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      f = onRoom_;
    }
    if (f) f();
  }

  base::ConnSlots slots_;
  std::mutex mu_;
  std::map<base::ConnSlots::Id, std::function<void()>> closers_;
  std::function<void()> onRoom_;
};

namespace {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Service& svc, Slots& slots, const ServerLimits& limits)
      : stream_(std::move(socket)),
        svc_(svc),
        slots_(slots),
        limits_(limits),
        buffer_(std::min<size_t>(std::max<size_t>(limits.headerLimit, 1024), 60000)),
        chunk_(kChunk) {}

  void Start() {
    std::weak_ptr<HttpSession> weak = weak_from_this();
    auto ex = stream_.get_executor();
    // Counted at once (the acceptor decides on the count); everything else
    // happens on the connection's strand, a close for room included.
    auto lease = slots_.Add(stream_.socket().native_handle(), [weak, ex] {
      net::post(ex, [weak] {
        if (auto self = weak.lock()) self->Close();
      });
    });
    net::dispatch(ex, [self = shared_from_this(), lease = std::move(lease)]() mutable {
      if (self->closed_) return;
      self->slot_ = std::move(lease);
      self->Step([&] { self->StartRequest(); });
    });
  }

 private:
  template <class F>
  void Step(F&& f) {
    Guarded([this] { Close(); }, std::forward<F>(f));
  }

  void SetPhase(base::ConnSlots::Phase p) {
    if (slot_) slots_.Set(slot_->id, p);
  }

  void StartRequest() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerLimit));
    headStarted_ = headDone_ = false;
    headFields_ = 0;
    stream_.expires_after(Steady(fresh_ ? limits_.headTimeout : limits_.idleTimeout));
    SetPhase(base::ConnSlots::Phase::kWaiting);
    Parse();
  }

  void Read() {
    const size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return Refuse(431);
    // A body may pause, but not for long; the head has one limit for all of it.
    if (headDone_) stream_.expires_after(Steady(limits_.bodyTimeout));
    stream_.async_read_some(buffer_.prepare(std::min<size_t>(room, kChunk)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->Step([&] {
                                if (self->closed_) return;
                                if (ec) return self->Close();
                                self->buffer_.commit(n);
                                self->Parse();
                              });
                            });
  }

  // Feeds the parser what the buffer holds, hands body bytes to the exchange
  // as they come and reads more while the parser needs it.
  void Parse() {
    for (;;) {
      if (headDone_ && parser_->is_done()) return OnComplete();
      if (buffer_.size() == 0) return Read();
      if (!headStarted_) {
        headStarted_ = true;
        if (!fresh_) stream_.expires_after(Steady(limits_.headTimeout));
      }
      if (headDone_) {
        parser_->get().body().data = chunk_.data();
        parser_->get().body().size = chunk_.size();
        parser_->get().body().more = true;
      }
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (headDone_) {
        const size_t got = chunk_.size() - parser_->get().body().size;
        if (got > 0) {
          exchange_->OnBody(std::string_view(chunk_.data(), got));
          // The exchange has failed and needs none of the rest: answer now,
          // read no further.
          if (exchange_->Done()) {
            keepAlive_ = false;
            return Finish();
          }
        }
      }
      if (ec == http::error::need_buffer) continue;
      if (ec == http::error::need_more || (!ec && used == 0)) return Read();
      if (ec) return Refuse(ec == http::error::header_limit ? 431 : 400);
      if (!headDone_ && parser_->is_header_done()) return OnHeader();
    }
  }

  void OnHeader() {
    headDone_ = true;
    fresh_ = false;
    parser_->eager(true);
    auto& req = parser_->get();
    headFields_ = static_cast<size_t>(std::distance(req.begin(), req.end()));
    RequestHead head = MakeHead(req);
    keepAlive_ = req.keep_alive();
    if (websocket::is_upgrade(req) && Service::IsPushTarget(head.target)) {
      PushAdmission a = svc_.AdmitPush(head);
      if (a.ok) {
        SetPhase(base::ConnSlots::Phase::kBusy);
        closed_ = true;  // the push connection owns the socket from here
        stream_.expires_never();
        std::make_shared<PushSession>(stream_.release_socket(), svc_, a.groupID, std::move(slot_))
            ->Accept(parser_->release());
        return;
      }
      keepAlive_ = false;
      reply_ = std::move(a.refusal);
      return SendReply();
    }
    SetPhase(base::ConnSlots::Phase::kBody);
    exchange_ = svc_.Begin(head);
    if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         self->Step([&] {
                           if (self->closed_) return;
                           if (ec) return self->Close();
                           self->Parse();
                         });
                       });
      return;
    }
    Parse();
  }

  void OnComplete() {
    // No request of the service has trailer fields, and the parser would
    // add them to the head's fields, where they could pass for headers.
    auto& req = parser_->get();
    if (static_cast<size_t>(std::distance(req.begin(), req.end())) != headFields_)
      return Refuse(400, "trailer fields are not accepted");
    Finish();
  }

  void Finish() {
    reply_ = exchange_->Finish();
    exchange_.reset();
    SendReply();
  }

  // A request that cannot be read: an error reply, then the connection closes.
  void Refuse(int status, std::string text = {}) {
    exchange_.reset();  // drops temporary files of an unfinished upload
    reply_ = Reply();
    reply_.status = status;
    reply_.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    reply_.body = text.empty() ? std::string(ReasonPhrase(status)) : text;
    reply_.body += "\n";
    keepAlive_ = false;
    SendReply();
  }

  void SendReply() {
    SetPhase(base::ConnSlots::Phase::kBusy);
    stream_.expires_never();
    http::response<http::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply_.status));
    res.reason(ReasonPhrase(reply_.status));
    res.set(http::field::server, "devservice");
    for (const Header& h : reply_.headers) res.set(h.name, h.value);
    res.content_length(static_cast<uint64_t>(reply_.BodySize()));
    res.keep_alive(keepAlive_);
    std::ostringstream os;
    os << res.base();
    head_ = std::move(os).str();
    sent_ = 0;
    net::async_write(stream_, net::buffer(head_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->Step([&] {
                         if (self->closed_) return;
                         if (ec) return self->Close();
                         self->WriteBody();
                       });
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
    net::async_write(stream_, net::buffer(chunk_.data(), n),
                     [self = shared_from_this()](beast::error_code ec, size_t written) {
                       self->Step([&] {
                         if (self->closed_) return;
                         if (ec) return self->Close();
                         self->sent_ += static_cast<int64_t>(written);
                         self->WriteBody();
                       });
                     });
  }

  void Done() {
    reply_ = Reply();
    head_.clear();
    if (keepAlive_) return StartRequest();
    GracefulClose();
  }

  // Closes after a last reply: the caller may still be sending (a body that
  // was refused), and closing with unread bytes would reset the connection
  // before it read the reply. So stop sending, drop what still comes for a
  // moment (a bounded amount), then close.
  void GracefulClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(1));
    buffer_.clear();
    Drain(256 * 1024);
  }

  void Drain(size_t budget) {
    stream_.async_read_some(net::buffer(hold_),
                            [self = shared_from_this(), budget](beast::error_code ec, size_t n) {
                              self->Step([&] {
                                if (ec || self->closed_ || n >= budget) return self->Close();
                                self->Drain(budget - n);
                              });
                            });
  }

  // A stalled reply: the connection stays open, sending nothing, until the
  // client gives up (or the server stops).
  void Hold() {
    stream_.expires_never();
    stream_.async_read_some(net::buffer(hold_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->Step([&] {
                                if (ec || self->closed_) return self->Close();
                                self->Hold();
                              });
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    exchange_.reset();  // drops temporary files of an unfinished upload
    slot_.reset();      // before the descriptor can be taken by another connection
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  static std::chrono::steady_clock::duration Steady(base::Duration d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  beast::tcp_stream stream_;
  Service& svc_;
  Slots& slots_;
  const ServerLimits& limits_;
  std::shared_ptr<Slots::Lease> slot_;
  // Holds what the parser has not taken yet: at most one head, one chunk
  // line or one trailer section, so its limit bounds all of them.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  size_t headFields_ = 0;
  bool fresh_ = true;
  bool headStarted_ = false;
  bool headDone_ = false;
  bool closed_ = false;
  std::unique_ptr<Exchange> exchange_;
  Reply reply_;
  std::string head_;
  std::vector<char> chunk_;
  char hold_[4096];
  int64_t sent_ = 0;
  bool keepAlive_ = true;
};

}  // namespace

struct HttpServer::Impl {
  Impl(Service& s, int threads, const ServerLimits& l)
      : svc(s),
        limits(l),
        slots(l.maxConnections),
        ioc(threads),
        acceptor(ioc),
        retry(ioc),
        threadCount(threads) {}

  // Waits until a caller is in the listen queue, and takes it only when it
  // has a slot (after closing a connection that waits without a request, if
  // that is what it takes). When every connection is busy, callers stay in
  // the listen queue until one ends or waits again.
  void Accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      try {
        OnAcceptable(ec);
      } catch (const std::exception& e) {
        base::Println("http accept error:", base::Quote(e.what()));
        AcceptLater();
      }
    });
  }

  void OnAcceptable(beast::error_code ec) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) return AcceptLater();
    if (!slots.MakeRoom()) {
      {
        std::lock_guard lk(pauseMu);
        paused = true;
      }
      MaybeResume();  // a slot may have come free meanwhile
      return;
    }
    tcp::socket socket(net::make_strand(ioc));
    acceptor.accept(socket, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return Accept();
    if (ec) {
      // Out of descriptors: a waiting connection makes room. Either way,
      // wait a moment: the caller is still in the queue, and accepting
      // again at once would spin.
      const bool room =
          (ec == net::error::no_descriptors || ec.value() == ENFILE) && slots.CloseVictim();
      return AcceptLater(room ? std::chrono::milliseconds(2) : std::chrono::milliseconds(100));
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(socket), svc, slots, limits)->Start();
    Accept();
  }

  void AcceptLater(std::chrono::milliseconds after = std::chrono::milliseconds(100)) {
    retry.expires_after(after);
    retry.async_wait([this](beast::error_code ec) {
      if (!ec && acceptor.is_open()) Accept();
    });
  }

  void MaybeResume() {
    {
      std::lock_guard lk(pauseMu);
      if (!paused || !slots.Room()) return;
      paused = false;
    }
    net::post(acceptor.get_executor(), [this] {
      if (acceptor.is_open()) Accept();
    });
  }

  Service& svc;
  ServerLimits limits;
  // Outlive the io_context: connections destroyed with it give up their slots.
  Slots slots;
  std::mutex pauseMu;
  bool paused = false;
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  int threadCount;
  std::vector<std::thread> threads;
  HttpServer::Endpoint endpoint;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl)
    : endpoint_(std::move(impl->endpoint)), impl_(std::move(impl)) {}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Service& service,
                                                            const std::string& host, uint16_t port,
                                                            int threads, ServerLimits limits) {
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
  auto impl = std::make_unique<Impl>(service, std::max(1, threads), limits);
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) impl->acceptor.non_blocking(true, ec);
  if (ec)
    return base::Error(base::ErrorKind::Transport,
                       "listen " + host + ":" + std::to_string(port) + ": " + ec.message());
  tcp::endpoint bound = impl->acceptor.local_endpoint();
  impl->endpoint = Endpoint{bound.address().to_string(), bound.port()};
  Impl* raw = impl.get();
  // A slot given up while accepting is paused (and only then) resumes it.
  impl->slots.OnRoom([raw] { raw->MaybeResume(); });
  impl->Accept();
  for (int i = 0; i < impl->threadCount; ++i)
    impl->threads.emplace_back([io = &impl->ioc] {
      // Every connection guards its own steps; this is the last line of
      // defence, so that nothing a caller sends can end the process.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          base::Println("http server error:", base::Quote(e.what()));
        } catch (...) {
          base::Println("http server error:", "unknown exception");
        }
      }
    });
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
  impl_->slots.OnRoom(nullptr);  // connections that go from here on resume nothing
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
