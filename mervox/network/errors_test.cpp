/*
 * Pins the exact wording and kind of the network errors. Tables pair an input with its whole
 * expected string, so even a changed space or quote fails a case. The functions are called
 * directly and no network is needed.
 */
#include "mervox/network/errors.hpp"

#include <gtest/gtest.h>

namespace mervox::network {
namespace {

TEST(StatusTest, LinesFromTheFixedTable) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {201, "201 Created"},
      {206, "206 Partial Content"},
      {301, "301 Moved Permanently"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {416, "416 Requested Range Not Satisfiable"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {599, "599 status code 599"},
  };
  // The code is streamed into the failure message, since all the cases share this one line.
  for (auto [code, want] : cases) EXPECT_EQ(StatusLine(code), want) << code;
}

TEST(StatusTest, BadStatusHasStatusKind) {
  base::Error e = BadStatus(401);
  EXPECT_EQ(e.Text(), "bad status: 401 Unauthorized");
  EXPECT_EQ(e.Kind(), base::ErrorKind::Status);
}

TEST(TransportErrorTest, GoWording) {
  // Every case copies this filled-in base, so the expected texts also show which fields a fault
  // leaves out: NoSuchHost prints the host and ignores both addresses.
  FaultInfo base;
  base.method = "GET";
  base.url = "http://h:1/x";
  base.host = "h";
  base.local = "127.0.0.1:5000";
  base.remote = "127.0.0.1:1";
  struct Case {
    Fault f;
    int errnum;
    const char* want;
  };
  const Case cases[] = {
      {Fault::NoSuchHost, 0, "Get \"http://h:1/x\": dial tcp: lookup h: no such host"},
      {Fault::ConnectRefused, 0,
       "Get \"http://h:1/x\": dial tcp 127.0.0.1:1: connect: connection refused"},
      {Fault::Read, ECONNRESET,
       "Get \"http://h:1/x\": read tcp 127.0.0.1:5000->127.0.0.1:1: read: connection reset by "
       "peer"},
      {Fault::Write, EPIPE,
       "Get \"http://h:1/x\": write tcp 127.0.0.1:5000->127.0.0.1:1: write: broken pipe"},
      {Fault::UnexpectedEOF, 0, "Get \"http://h:1/x\": unexpected EOF"},
      {Fault::EmptyReply, 0, "Get \"http://h:1/x\": EOF"},
      {Fault::Timeout, 0,
       "Get \"http://h:1/x\": read tcp 127.0.0.1:5000->127.0.0.1:1: i/o timeout"},
  };
  for (const auto& c : cases) {
    FaultInfo info = base;
    info.fault = c.f;
    info.errnum = c.errnum;
    base::Error e = TransportError(info);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_EQ(e.Kind(), base::ErrorKind::Transport);
  }
  FaultInfo post = base;
  post.method = "POST";
  post.fault = Fault::Timeout;
  // Without addresses the same fault is worded as a failed dial and names the host instead of the
  // connection.
  post.local.clear();
  post.remote.clear();
  EXPECT_EQ(TransportError(post).Text(), "Post \"http://h:1/x\": dial tcp h: i/o timeout");
}

TEST(ErrConnectionTest, FixedValue) {
  EXPECT_EQ(ErrConnection().Text(), "network error");
  EXPECT_TRUE(ErrConnection().Prefix("walk").Is(ErrConnection()));
  // Equal words are not enough for Is: a new error with the same text does not match, while the
  // prefixed one above does.
  EXPECT_FALSE(base::Error::New("network error").Is(ErrConnection()));
}

}  // namespace
}  // namespace mervox::network
