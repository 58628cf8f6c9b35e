// mervox/pubsub: the client of the service's push channel.
//
// One Client per sync cycle: a WebSocket to host + path + "/" + id that only
// listens. Start connects (45 seconds at most for the whole handshake), then
// hands every message, in order, to the callback on one task, reading the
// next message only after the callback has returned; a second task sends a
// ping every PingPeriod. The read deadline is PongWait, renewed at every
// pong; a message above MaxMessageSize ends the channel. Start returns once,
// when the channel has ended: "DialContext dial: ..." when it could not be
// made, "c.ReadMessage: ...", "messageFunc: ..." or "websocket.PingMessage:
// ..." when it failed, nothing when its context ended. Cancelling the
// context shuts the connection down at once.
//
// "ws" is plain, "wss" is TLS with verified certificates and host name
// (the system's roots, plus TIDEWELL_SERVICE_CA when set). A proxy comes
// from the environment (https_proxy for wss, http_proxy for ws, either case;
// no_proxy honoured) through an HTTP CONNECT tunnel, never for a loopback
// host. Every wait runs on the context's clock.
//
// Thread-safety: Start is called once; ReadMessage and WriteMessage are
// serialised by their own locks and may be called from two threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace mervox::pubsub {

enum class MessageType { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

using Header = std::vector<std::pair<std::string, std::string>>;
using MessageFunc = std::function<base::Error(std::string_view message)>;

struct Message {
  MessageType type = MessageType::Text;
  std::string data;
};

class Client {
 public:
  // With a non-empty token the handshake carries "Authorization: Bearer <token>".
  static std::unique_ptr<Client> NewClientWithBearerToken(std::string host,
                                                          const std::string& token, bool isSecure,
                                                          std::string path, std::string id);
  static std::unique_ptr<Client> NewClientWithHeader(std::string host, Header header, bool isSecure,
                                                     std::string path, std::string id);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Error Start(const base::Context& ctx, MessageFunc messageFunc);

  // One read of the current connection.
  base::Result<Message> ReadMessage();
  // One write with the deadline now plus WriteWait.
  base::Error WriteMessage(MessageType type, std::string_view data);

  // "ws://host/path/id" or "wss://...".
  std::string URL() const;

  // Pongs received over every connection so far (each one renewed the read
  // deadline): lets a caller see that the channel answered its pings.
  uint64_t PongsReceived() const { return pongs_.load(); }

  base::Duration WriteWait = base::seconds(10);
  base::Duration PongWait = base::seconds(60);
  base::Duration PingPeriod = base::seconds(54);
  int64_t MaxMessageSize = 2097152;
  base::Duration CloseGracePeriod = base::milliseconds(100);
  base::Duration HandshakeTimeout = base::seconds(45);

  class Conn;

 private:
  Client(std::string host, Header header, bool isSecure, std::string path, std::string id);
  base::Error connect(const base::Context& ctx);

  std::mutex connectionLock_;
  std::mutex readLock_;
  std::mutex writeLock_;
  std::string host_;
  Header header_;
  bool isSecure_;
  std::string path_;
  std::string id_;
  std::shared_ptr<Conn> conn_;
  // Reads and writes wait until the first connection attempt has ended.
  void WaitFirstConnection();
  std::mutex firstMu_;
  bool isFirstConnectionDone_ = false;
  std::condition_variable firstDone_;
  base::Clock* clock_ = &base::DefaultClock();
  std::atomic<uint64_t> pongs_{0};
};

// The proxy for a host from the environment ("host:port" and the
// Proxy-Authorization value), none for loopback or a no_proxy match.
struct Proxy {
  std::string hostPort;
  std::string authorization;
};
std::optional<Proxy> ProxyFor(std::string_view host, bool isSecure);

}  // namespace mervox::pubsub
