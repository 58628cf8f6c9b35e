#include "mervox/network/connection_error.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "mervox/network/errors.hpp"

namespace mervox::network {
namespace {

using base::Error;
using base::ErrorKind;

Error Transport(const std::string& text) { return Error(ErrorKind::Transport, text); }

struct Case {
  const char* name;
  Error err;
  bool want;
};

TEST(IsConnectionErrorTest, Table) {
  FaultInfo lookup;
  lookup.fault = Fault::NoSuchHost;
  lookup.method = "GET";
  lookup.url = "http://x.invalid/listgroups/ann@example.com";
  lookup.host = "x.invalid";

  const Error stall(ErrorKind::Stall, "network transfer cancelled - stalled for 60 seconds: a.txt");
  const Case cases[] = {
      {"no error", Error(), false},
      {"failed lookup", TransportError(lookup), true},
      {"reset", Transport("read tcp 1->2: read: connection reset by peer"), true},
      {"early close", Transport("Post \"u\": unexpected EOF"), true},
      {"closed before an answer", Transport("Get \"u\": EOF"), true},
      {"time-out", Transport("Get \"u\": read tcp 1->2: i/o timeout"), true},
      {"broken pipe", Transport("write tcp 1->2: write: broken pipe"), true},
      {"refused connection is not in the list",
       Transport("dial tcp 1: connect: connection refused"), false},
      {"stall", stall, true},
      {"wrapped stall", stall.Prefix("downloadFile"), true},
      {"429", BadStatus(429), true},
      {"502", BadStatus(502), true},
      {"400", BadStatus(400), true},
      {"404", BadStatus(404), false},
      {"401", BadStatus(401), false},
      {"500", BadStatus(500), false},
      {"wrapped 502", BadStatus(502).Prefix("upload a/b.txt"), true},
      {"cancelled", base::Canceled(), false},
      // A data error whose words hold a connection phrase: a file name.
      {"data error with a file called x: EOF.txt",
       Error(ErrorKind::Data, "open /w/x: EOF.txt: unexpected end"), false},
      {"generic error naming no such host", Error::New("folder no such host/x: invalid"), false},
      {"not found error with i/o timeout in its path",
       Error::Errno(ENOENT, "open", "/w/i/o timeout.txt"), false},
      // The file name sits in the wrapper; the network part is a plain 404.
      {"404 wrapped with a file name holding a phrase",
       BadStatus(404).Prefix("download x: EOF.txt no such host"), false},
      // A transport origin wrapped by a data step still classifies by the origin.
      {"transport origin under a data wrapper",
       Transport("read tcp 1->2: read: connection reset by peer")
           .Wrap("list reader: broken record", ErrorKind::Data),
       true},
      {"cancelled request wrapping", base::Canceled().Wrap("Get \"u\": context canceled"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConnectionError(c.err), c.want) << c.name;
}

TEST(IsConnectionErrorTest, EveryListedTextCountsInATransportError) {
  for (std::string_view t : ConnectionErrorTexts())
    EXPECT_TRUE(IsConnectionError(Transport("x " + std::string(t) + " y"))) << t;
  EXPECT_EQ(ConnectionErrorTexts().size(), 14u);
}

TEST(IsConnectionErrorTest, StallErrorMatchesByItsText) {
  // Entry "stalled for" also catches a stall error that reached us as a
  // transport text (for example from another layer).
  EXPECT_TRUE(
      IsConnectionError(Transport("network transfer cancelled - stalled for 60 seconds: u")));
}

}  // namespace
}  // namespace mervox::network
