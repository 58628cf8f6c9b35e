/*
 * Feeds hand-built errors to IsConnectionError and compares the verdicts, without opening a
 * connection. The first table covers texts, statuses and wrapping, and puts listed phrases into
 * file names to show that just the part made by the network is searched. The errno test covers
 * failures whose local wording is not in the list and which therefore have to be recognised by
 * number.
 */
#include "mervox/network/connection_error.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "mervox/network/errors.hpp"

namespace mervox::network {
namespace {

using base::Error;
using base::ErrorKind;

// Carries a text and no errno, so the verdict rests on the text search.
Error Transport(const std::string& text) { return Error(ErrorKind::Transport, text); }

struct Case {
  const char* name;
  Error err;
  bool want;
};

TEST(IsConnectionErrorTest, Table) {
  // This row leaves the wording to TransportError, so it also checks that the message made for a
  // failed lookup still holds a listed text.
  FaultInfo lookup;
  lookup.fault = Fault::NoSuchHost;
  lookup.method = "GET";
  lookup.url = "http://x.invalid/listgroups/ann@example.com";
  lookup.host = "x.invalid";

  const Error stall(ErrorKind::Stall, "network transfer cancelled - stalled for 60 seconds: a.txt");
  // Wrapped rows follow the causes down to the innermost network error. For the 404 with "x:
  // EOF.txt no such host" in its prefix, that is the plain bad status 404, which holds no listed
  // text, so the answer is false.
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
  // EXPECT lets the loop go on after a mismatch, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(IsConnectionError(c.err), c.want) << c.name;
}

TEST(IsConnectionErrorTest, EveryListedTextCountsInATransportError) {
  // The padding on both sides shows that a text is found anywhere in the message, not just at its
  // start or end.
  for (std::string_view t : ConnectionErrorTexts())
    EXPECT_TRUE(IsConnectionError(Transport("x " + std::string(t) + " y"))) << t;
  // Pins the size of the list; adding or removing an entry means changing this number too.
  EXPECT_EQ(ConnectionErrorTexts().size(), 14u);
}

TEST(IsConnectionErrorTest, StallErrorMatchesByItsText) {
  // Entry "stalled for" also catches a stall error that reached us as a
  // transport text (for example from another layer).
  EXPECT_TRUE(
      IsConnectionError(Transport("network transfer cancelled - stalled for 60 seconds: u")));
}

// The table's errno texts are another system's words; here the same errnos
// read differently, so they are matched by number.
TEST(IsConnectionErrorTest, ErrnoKinds) {
  // Builds a failure to connect, where the errno is the only part that varies, so rows with
  // different verdicts differ by the number alone.
  auto connectFailed = [](int errnum) {
    FaultInfo info;
    info.fault = Fault::ConnectFailed;
    info.method = "POST";
    info.url = "https://files.example/api/v1/files/upload";
    info.host = "files.example";
    info.remote = "192.0.2.7:443";
    info.errnum = errnum;
    return TransportError(info);
  };
  // The same for a connection that was already open: ETIMEDOUT has to count whether it struck
  // while connecting or while sending.
  auto writeFailed = [](int errnum) {
    FaultInfo info;
    info.fault = Fault::Write;
    info.method = "POST";
    info.url = "https://files.example/x";
    info.local = "10.0.0.2:50000";
    info.remote = "192.0.2.7:443";
    info.errnum = errnum;
    return TransportError(info);
  };
  // Error::Errno takes no kind, yet ETIMEDOUT must come out as a network error here and ENOENT
  // must not. These rows therefore also check the kind it gives to each number.
  const Case cases[] = {
      {"connect timed out", connectFailed(ETIMEDOUT), true},
      {"local ports used up", connectFailed(EADDRNOTAVAIL), true},
      {"connect timed out under a wrapper", connectFailed(ETIMEDOUT).Prefix("upload a.txt"), true},
      {"write timed out", writeFailed(ETIMEDOUT), true},
      {"errno error of connect", Error::Errno(EADDRNOTAVAIL, "dial tcp 192.0.2.7:443: connect"),
       true},
      {"errno error timed out", Error::Errno(ETIMEDOUT, "connect"), true},
      // Other errnos keep their old classification.
      {"network unreachable", connectFailed(ENETUNREACH), false},
      {"host unreachable", connectFailed(EHOSTUNREACH), false},
      // The errno of a data error never counts, nor its words.
      {"file error with a timed-out errno",
       Error(ErrorKind::Data, "read /w/connection timed out.txt: bad", ETIMEDOUT), false},
      {"file whose name holds the text",
       Error::Errno(ENOENT, "open", "/w/cannot assign requested address"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConnectionError(c.err), c.want) << c.name;
  // The text says "connection timed out", while the list has "operation timed out". No entry
  // matches this message, so the ETIMEDOUT row for connect passes through the number.
  EXPECT_EQ(connectFailed(ETIMEDOUT).Text(),
            "Post \"https://files.example/api/v1/files/upload\": dial tcp 192.0.2.7:443: connect: "
            "connection timed out");
  // The errno has to survive TransportError, since IsConnectionError reads it from the finished
  // error.
  EXPECT_EQ(connectFailed(EADDRNOTAVAIL).Errnum(), EADDRNOTAVAIL);
  EXPECT_EQ(ConnectionErrnos().size(), 3u);
}

}  // namespace
}  // namespace mervox::network
