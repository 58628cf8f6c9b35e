// The updater's parts without a display: the feed reader, the download
// checks, the careful unpacker and the install into a real folder layout.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "mervox/network/scripted_server_testing.hpp"
#include "tarnwick/unpack.hpp"
#include "tarnwick/update_feed.hpp"
#include "tarnwick/update_fetch.hpp"
#include "tarnwick/update_install.hpp"
#include "tarnwick/update_testing.hpp"
#include "tarnwick/update_verify.hpp"
#include "tests/support/child.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TarWriter;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent folders as well, so a test can name a deep path in an empty folder. The mode is
// set by a chmod after the write, because the mode ofstream gives a new file is fixed and cut by
// the umask; an agent or app written here has to be executable exactly as asked.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Every path below dir, "/"-separated and sorted, folders with a "/".
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    out.push_back(rel + (it->is_directory() && !it->is_symlink() ? "/" : ""));
  }
  // The order in which a folder is read depends on the file system; without the sort, two equal
  // trees could compare as different.
  std::sort(out.begin(), out.end());
  return out;
}

// Aborts the run when no folder can be made: gtest's ASSERT macros return without a value and so
// cannot be used in a function that returns one.
testsupport::TempDir Temp() {
  auto d = testsupport::TempDir::Make("tw-update-");
  if (!d.ok()) std::abort();
  return std::move(*d);
}

// ---- the feed ----------------------------------------------------------------

base::Json GoodFeed() {
  // The baseline that the feed tests change one key at a time. It has to parse as it stands, or a
  // refusal in RefusesEveryBadValue could come from some other key. The signature only has the
  // right form, 64 bytes in base64: parsing does not verify it, as ReadsEveryKey shows by
  // accepting it.
  return {{"version", "2.1"},
          {"build", 42},
          {"url", "https://updates.example/tarnwick-42.tar.gz"},
          {"length", 1234},
          {"sha256", std::string(64, 'a')},
          {"signature", base::Base64Encode(std::string(64, 's'))},
          {"notes", "Better."},
          {"page", "https://updates.example/42.html"}};
}

TEST(UpdateFeed, ReadsEveryKey) {
  base::Json j = GoodFeed();
  j["unknown"] = {1, 2};  // ignored
  auto e = ParseUpdateFeed(j.dump());
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->version, "2.1");
  EXPECT_EQ(e->build, 42);
  EXPECT_EQ(e->url, "https://updates.example/tarnwick-42.tar.gz");
  EXPECT_EQ(e->length, 1234);
  EXPECT_EQ(e->sha256, std::string(64, 'a'));
  // The record holds the decoded 64 bytes, while the feed carries them as base64 text.
  EXPECT_EQ(e->signature, std::string(64, 's'));
  EXPECT_EQ(e->notes, "Better.");
  EXPECT_EQ(e->page, "https://updates.example/42.html");
}

TEST(UpdateFeed, RefusesEveryBadValue) {
  std::vector<std::pair<std::string, base::Json>> cases;
  // One case for each key, with just that key taken out, so no key can become optional unnoticed.
  for (const char* key :
       {"version", "build", "url", "length", "sha256", "signature", "notes", "page"}) {
    base::Json j = GoodFeed();
    j.erase(key);
    cases.emplace_back(std::string("without ") + key, j);
  }
  // Each value replaces one key of a good feed. The numbers probe types and ranges: 42.5 is no
  // integer, 18446744073709551615 fits a uint64_t but not an int64_t, and a length of 1 << 40 is
  // 2048 times kMaxArchiveBytes. The hashes fail by a capital letter, by one digit too few and by
  // a letter that is no hex digit.
  const std::vector<std::pair<const char*, base::Json>> values = {
      {"version", ""},
      {"version", 2},
      {"build", 0},
      {"build", -1},
      {"build", "42"},
      {"build", 42.5},
      {"build", 18446744073709551615ull},
      {"length", 0},
      {"length", int64_t{1} << 40},
      {"sha256", std::string(64, 'A')},
      {"sha256", std::string(63, 'a')},
      {"sha256", std::string(64, 'g')},
      {"signature", base::Base64Encode(std::string(63, 's'))},
      {"signature", "not base64!"},
      {"notes", nullptr},
      {"url", "http://updates.example/a.tar.gz"},
      {"url", "ftp://127.0.0.1/a.tar.gz"},
      {"url", "https://user@updates.example/a"},
      {"url", "https:///a"},
      {"url", "https://updates.example/a b"},
      {"url", "/relative.tar.gz"},
      {"page", "javascript:alert(1)"},
      {"page", "file:///etc/passwd"},
      {"page", "http://updates.example/"},
  };
  for (const auto& [key, value] : values) {
    base::Json j = GoodFeed();
    j[key] = value;
    cases.emplace_back(std::string(key) + " = " + value.dump(), j);
  }
  // A good record inside a list: the top level itself has to be the object.
  cases.emplace_back("a list", base::Json::array({GoodFeed()}));
  for (const auto& [what, j] : cases) {
    auto e = ParseUpdateFeed(j.dump());
    EXPECT_FALSE(e.ok()) << what;
  }
  EXPECT_FALSE(ParseUpdateFeed("{").ok());
  EXPECT_FALSE(ParseUpdateFeed(std::string(kMaxFeedBytes + 1, ' ')).ok());
}

TEST(UpdateFeed, PlainHttpOnlyOnThisMachine) {
  for (const char* ok :
       {"https://updates.example/x", "https://[2001:db8::1]:8443/x", "http://127.0.0.1:8080/x",
        "http://localhost/x", "http://[::1]:99/x", "http://127.9.9.9/x"})
    EXPECT_FALSE(CheckUpdateURL(ok)) << ok;
  for (const char* bad : {"http://10.0.0.1/x", "http://127.0.0.1.example/x",
                          "http://localhost.example/x", "http://127.0.0.1@evil.example/x",
                          "http://[::2]/x", "https://", "HTTPS://x/", "http://127.0.0.1/\n"})
    EXPECT_TRUE(CheckUpdateURL(bad)) << bad;
}

// ---- the checks ----------------------------------------------------------------

TEST(UpdateChecks, TheSignedMessageNamesPlatformBuildAndHash) {
  // The message is spelled out in full, so a changed field name, order or line end fails here;
  // signatures made over the former text would no longer verify. The last hash is the SHA-256 of
  // the notes "abc". The archive's hash is passed as an argument and not read from e, whose sha256
  // is left empty.
  const std::string hex(64, 'c');
  UpdateFeedEntry e;
  e.build = 42;
  e.version = "2.42";
  e.page = "https://files.example/releases/42";
  e.notes = "abc";
  EXPECT_EQ(SignedUpdateMessage("linux-arm64", e, hex),
            "tarnwick-update\nplatform=linux-arm64\nbuild=42\nsha256=" + hex +
                "\nversion=2.42\npage=https://files.example/releases/42\nnotes-sha256="
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
#if defined(__aarch64__)
  EXPECT_EQ(UpdatePlatform(), "linux-arm64");
#elif defined(__x86_64__)
  EXPECT_EQ(UpdatePlatform(), "linux-amd64");
#endif
}

// Starts from a feed that passes and changes one thing for each case, so that a refusal can be
// traced to one check: build number, length, hash or signature.
TEST(UpdateChecks, BuildLengthHashAndSignatureEachRefuse) {
  auto key = UpdateKey::FromBase64(testing::TestPublicKey());
  ASSERT_TRUE(key.ok()) << key.error().Text();
  const std::string archive = "the archive's bytes";
  constexpr int64_t kRunning = 41;
  UpdateFeedEntry good;
  good.build = 42;
  good.length = static_cast<int64_t>(archive.size());
  good.sha256 = Sha256Hex(archive);
  good.signature = testing::SignBuild(42, archive);
  // The unchanged feed must pass first; otherwise the cases below could all fail for one shared
  // reason.
  EXPECT_FALSE(CheckArchive(archive, good, *key, kRunning));

  std::string flipped = good.signature;
  // Flips a single bit and keeps the length at 64, so it is the signature's content that is judged
  // and not its size.
  flipped[10] ^= 1;
  const std::string otherPlatform =
      UpdatePlatform() == "linux-amd64" ? "linux-arm64" : "linux-amd64";
  // error is a part of the expected text. Finding it shows that the case was stopped by the check
  // it is meant for and not by an earlier one.
  struct Case {
    const char* what;
    std::string bytes;
    UpdateFeedEntry feed;
    int64_t running;
    const char* error;
  };
  // Hands back a changed copy, so no case can alter good or affect another case.
  auto with = [&](auto change) {
    UpdateFeedEntry e = good;
    change(e);
    return e;
  };
  // With the length equal, the length check lets these bytes through and only the hash can tell
  // them from archive.
  const std::string other = "the archive's bytez";  // same length
  const Case cases[] = {
      {"the running build", archive, good, 42, "is not newer than the running build 42"},
      {"an older build", archive, good, 50, "is not newer than the running build 50"},
      {"an older build, signed as such", archive, with([&](auto& e) {
         // This signature is valid for build 40. The feed is refused all the same, as 40 is not
         // above kRunning, 41: a genuine older build must not replace a newer one.
         e.build = 40;
         e.signature = testing::SignBuild(40, archive);
       }),
       kRunning, "build 40 is not newer"},
      {"shorter", archive.substr(1), good, kRunning, "bytes, the feed announced"},
      {"longer", archive + "!", good, kRunning, "bytes, the feed announced"},
      {"other bytes", other, good, kRunning, "SHA-256 differs"},
      {"a hash of other bytes", archive, with([&](auto& e) { e.sha256 = Sha256Hex(other); }),
       kRunning, "SHA-256 differs"},
      {"a changed signature", archive, with([&](auto& e) { e.signature = flipped; }), kRunning,
       "signature is not"},
      {"a signature over the archive alone", archive,
       with([&](auto& e) { e.signature = testing::SignWithTestKey(archive); }), kRunning,
       "signature is not"},
      {"a signature over an older build number", archive,
       with([&](auto& e) { e.signature = testing::SignBuild(40, archive); }), kRunning,
       "signature is not one of the app's signing key over build 42"},
      {"a signature over another platform", archive,
       with([&](auto& e) { e.signature = testing::SignBuild(42, archive, otherPlatform); }),
       kRunning, "signature is not"},
      {"a signature over other bytes", archive,
       with([&](auto& e) { e.signature = testing::SignBuild(42, other); }), kRunning,
       "signature is not"},
      {"another key's signature", archive, with([&](auto& e) {
         // The message is the right one for this build, platform and hash, so the key is the only
         // thing wrong.
         e.signature =
             testing::SignWithOtherKey(SignedUpdateMessage(UpdatePlatform(), good, Sha256Hex(archive)));
       }),
       kRunning, "signature is not"},
      {"a short signature", archive, with([&](auto& e) { e.signature.resize(63); }), kRunning,
       "signature is not"},
  };
  for (const Case& c : cases) {
    base::Error err = CheckArchive(c.bytes, c.feed, *key, c.running);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.what << ": " << err.Text();
  }
  // The well-known test value for "abc" pins Sha256Hex itself, as the cases above use that
  // function to make the feed's hashes.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The feed's signature covers everything the updater shows of it: a feed
// whose version, page or notes differ from what was signed is refused
// before anything of it is shown, as are other keys, builds and hashes.
TEST(UpdateChecks, TheFeedsSignatureCoversWhatIsShown) {
  auto key = UpdateKey::FromBase64(testing::TestPublicKey());
  ASSERT_TRUE(key.ok());
  const std::string archive = "the archive's bytes";
  const testing::ShownFields shown{"2.42", "https://files.example/releases/42", "What is new"};
  UpdateFeedEntry good;
  good.build = 42;
  good.version = shown.version;
  good.page = shown.page;
  good.notes = shown.notes;
  good.length = static_cast<int64_t>(archive.size());
  good.sha256 = Sha256Hex(archive);
  // The shown fields are signed together with build and hash. The third argument is the platform,
  // which the test above sets to another one; left empty, it must yield a signature for the
  // running platform, or the next two checks would fail.
  good.signature = testing::SignBuild(42, archive, {}, shown);
  // One signature serves both checks: CheckFeedSignature needs the feed alone and can run before a
  // download, CheckArchive needs the bytes as well.
  EXPECT_FALSE(CheckFeedSignature(good, *key));
  EXPECT_FALSE(CheckArchive(archive, good, *key, 41));
  auto with = [&](auto change) {
    UpdateFeedEntry e = good;
    change(e);
    return e;
  };
  // Unless a case signs anew, it keeps good's signature, so "another build" is 43 under a
  // signature made for 42. In "signed without what is shown" the build and the hash are right, but
  // the message was made without this feed's version, page and notes.
  const struct {
    const char* what;
    UpdateFeedEntry feed;
  } cases[] = {
      {"another page", with([](auto& e) { e.page = "https://evil.example/get-it-here"; })},
      {"other notes", with([](auto& e) { e.notes = "Call this number to update"; })},
      {"another version text", with([](auto& e) { e.version = "2.42 (urgent)"; })},
      {"another build", with([](auto& e) { e.build = 43; })},
      {"another hash", with([](auto& e) { e.sha256 = Sha256Hex("other"); })},
      {"a random signature", with([](auto& e) { e.signature = std::string(64, '\x5a'); })},
      {"no signature", with([](auto& e) { e.signature.clear(); })},
      {"another key", with([&](auto& e) {
         e.signature = testing::SignWithOtherKey(SignedUpdateMessage(UpdatePlatform(), good, good.sha256));
       })},
      {"signed without what is shown", with([&](auto& e) {
         e.signature = testing::SignBuild(42, archive);
       })},
      {"a version of two lines", with([&](auto& e) {
         // The signed message has one field on each line. Put in as it is, this text would give
         // the line "version=2.42" followed by a second line that reads like the page field.
         e.version = "2.42\npage=https://evil.example/";
       })},
  };
  for (const auto& c : cases) {
    base::Error err = CheckFeedSignature(c.feed, *key);
    EXPECT_TRUE(err) << c.what;
  }
  // The wording is checked for one case, the changed page, which has to stay at index 0 for this
  // to hold.
  EXPECT_NE(CheckFeedSignature(cases[0].feed, *key).Text().find(
                "the update feed's signature is not one of the app's signing key over build 42"),
            std::string::npos);
}

// The peak of this process's resident memory since the last reset, in bytes.
int64_t PeakResident() {
  // VmHWM is the kernel's high-water mark of resident memory, given in kB. stoll skips the blanks
  // after the six characters of "VmHWM:" and stops at the unit, so "VmHWM:   20480 kB" gives 20480
  // * 1024 = 20971520. Without such a line the answer is -1.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// Serves `length` bytes of a pattern, stating `stated` as Content-Length
// (none when negative); counts what the sockets took.
class ArchiveServer {
 public:
  ArchiveServer(int64_t length, int64_t stated)
      : server_([this, length, stated](mervox::network::testing::Conn& c) {
          mervox::network::testing::HttpRequest req;
          if (!c.ReadRequest(req)) return;
          // Closing the connection is what ends the body when no Content-Length is stated.
          std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
          if (stated >= 0) head += "Content-Length: " + std::to_string(stated) + "\r\n";
          if (!c.Write(head + "\r\n")) return;
          const std::string chunk = Chunk();
          for (int64_t at = 0; at < length; at += static_cast<int64_t>(chunk.size())) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(length - at, chunk.size()));
            // A failed write means the client has gone; the handler then ends, and sent_ keeps the
            // count of the pieces written in full until then.
            if (!c.Write(std::string_view(chunk).substr(0, n))) return;
            sent_ += static_cast<int64_t>(n);
          }
        }) {}
  static std::string Chunk() {
    std::string s(64 << 10, '\0');
    // i * 31 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern as it goes, so
    // bytes lost or moved within a chunk change the content. Every call gives the same chunk,
    // which lets a test rebuild the served body.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + i / 251);
    return s;
  }
  std::string URL() const { return server_.URL() + "/tarnwick-99.tar.gz"; }
  int64_t sent() const { return sent_.load(); }

 private:
  // Atomic, because a test reads it while the handler may still be writing. It is declared before
  // server_, so it exists before the handler can run and is destroyed only after the server.
  std::atomic<int64_t> sent_{0};
  mervox::network::testing::ScriptedServer server_;
};

// A 128 MiB archive goes to a file as it comes: the process's resident peak
// grows by a fraction of it, the hash is taken from the file, and an archive
// the feed does not sign is refused at its hash.
TEST(UpdateFetch, AnArchiveIsStreamedToAFileNotHeldInMemory) {
  constexpr int64_t kLength = int64_t{128} << 20;
  ArchiveServer srv(kLength, kLength);
  UpdateFeedEntry feed;
  feed.build = 99;
  feed.url = srv.URL();
  feed.length = kLength;
  // A well-formed hash, but not that of the body. FetchArchive does not compare it and succeeds;
  // CheckArchiveDigest is the one that refuses below.
  feed.sha256 = std::string(64, '0');
  // The peak is counted from here (writing 5 resets it to what is resident).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const int64_t before = PeakResident();
  auto file = FetchArchive(base::Context::Background(), feed);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ((*file)->size(), kLength);
  auto sha = (*file)->Sha256Hex();
  ASSERT_TRUE(sha.ok()) << sha.error().Text();
  // Has to be read before whole is built, since that string holds all 128 MiB in this process and
  // would raise the peak itself.
  const int64_t grew = PeakResident() - before;
  // The bound is 32 MiB. The 64 KiB pieces and the server's own chunk, which lives in this process
  // too, fit well below it; a body held in memory would not.
  EXPECT_LT(grew, kLength / 4) << "resident peak grew by " << grew << " bytes";
  std::string whole;
  // 2048 rounds of 64 KiB rebuild the 128 MiB the server sent.
  for (int64_t at = 0; at < kLength; at += 64 << 10) whole += ArchiveServer::Chunk();
  EXPECT_EQ(*sha, Sha256Hex(whole));
  auto key = UpdateKey::FromBase64(testing::TestPublicKey());
  ASSERT_TRUE(key.ok());
  // The hash is handed over as a function, so the check needs the size and the digest but never
  // the bytes. Build 99 is above the running 41 and the length matches, which leaves the hash as
  // the reason to refuse.
  base::Error bad =
      CheckArchiveDigest((*file)->size(), [&] { return (*file)->Sha256Hex(); }, feed, *key, 41);
  EXPECT_EQ(bad.Text(), "the download's SHA-256 differs from the feed's");
  auto view = (*file)->Map();
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->size(), static_cast<size_t>(kLength));
  EXPECT_EQ(view->substr(0, 1000), whole.substr(0, 1000));
}

// A stated length other than the feed's is refused before the body is
// read; a body without a length is cut at the feed's length.
TEST(UpdateFetch, TheLengthIsCheckedAgainstTheFeedsFirst) {
  // The server offers 64 MiB, 67108864 bytes, against the 1000 the feed announces; the gap is wide
  // enough to tell a transfer that was cut from one that ran to its end.
  constexpr int64_t kLength = int64_t{64} << 20;
  struct Case {
    const char* what;
    int64_t stated;
    const char* error;
  } cases[] = {
      {"a longer stated length", kLength,
       "the download is 67108864 bytes, the feed announced 1000"},
      {"no stated length", -1, "the download is longer than 1000 bytes"},
  };
  for (const Case& c : cases) {
    ArchiveServer srv(kLength, c.stated);
    UpdateFeedEntry feed;
    feed.build = 99;
    feed.url = srv.URL();
    feed.length = 1000;
    auto file = FetchArchive(base::Context::Background(), feed);
    ASSERT_FALSE(file.ok()) << c.what;
    EXPECT_EQ(file.error().Text(), c.error) << c.what;
    // sent counts what the socket took, not what the client read, and socket buffers may take far
    // more than 1000 bytes. Staying below 16 MiB is enough to show that the transfer was broken
    // off.
    EXPECT_LT(srv.sent(), kLength / 4) << c.what << ": the rest was never taken";
  }
}

TEST(UpdateChecks, KeyMustBe32BytesOfBase64) {
  // An Ed25519 public key has 32 bytes, so 31 and 33 test both sides of that length. "AAAA" is
  // correct base64 but holds just three bytes.
  for (const std::string& bad :
       {std::string(), std::string("AAAA"), base::Base64Encode(std::string(31, 'k')),
        base::Base64Encode(std::string(33, 'k')), std::string("not base64 at all!!")})
    EXPECT_FALSE(UpdateKey::FromBase64(bad).ok()) << bad;
  EXPECT_TRUE(UpdateKey::FromBase64(testing::TestPublicKey()).ok());
}

// ---- the unpacker ----------------------------------------------------------------

TEST(Unpack, NamesAndLinkTargets) {
  using V = std::vector<std::string>;
  // "." parts and doubled slashes drop out. "./" names the target folder itself and gives an empty
  // list, whereas an empty name is an error.
  EXPECT_EQ(*CleanMemberPath("./bin//tarnwick"), (V{"bin", "tarnwick"}));
  EXPECT_EQ(*CleanMemberPath("./"), V{});
  // A ".." is refused wherever it stands, even in "a/..", which would not leave the folder.
  for (const char* bad : {"/etc/passwd", "../x", "a/../../x", "a/..", ""})
    EXPECT_FALSE(CleanMemberPath(bad).ok()) << bad;

  // The link lies two folders deep, so two steps up reach the top and a third leaves it:
  // "../../bin/tarnwick" stays inside, "../../../x" does not. A ".." after a name, as in "a/../x",
  // is refused as well, because a may itself be a link and the step up would then start somewhere
  // else.
  const V link = {"lib", "tidewell", "l"};
  for (const char* ok : {"x", "./x", "../x", "../../bin/tarnwick", "sub/dir/x"})
    EXPECT_TRUE(LinkStaysInside(link, ok)) << ok;
  for (const char* bad : {"/x", "../../../x", "", "a/../x", "a/../../x", "../a/../x"})
    EXPECT_FALSE(LinkStaysInside(link, bad)) << bad;
  EXPECT_FALSE(LinkStaysInside({"top"}, "..")) << "a link at the top cannot climb";
}

TEST(Unpack, WritesFoldersFilesAndInsideLinks) {
  auto dir = Temp();
  // This name has 129 characters and paxName 120. Both exceed the 100 bytes of a tar header's name
  // field, so they have to travel in the GNU and pax extension records.
  const std::string longName = "lib/" + std::string(120, 'n') + "/file";
  const std::string paxName = "share/" + std::string(110, 'p') + ".txt";
  // 300000 bytes are 585 tar blocks of 512 bytes and 480 more, so the padding of the last block
  // has to be skipped correctly for the next member to be found.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  TarWriter t;
  t.Dir("./")
      .Dir("bin/", 0775)
      .File("bin/tarnwick", "#!/bin/sh\n", 06777)
      .File("lib/tidewell/mervox-linux-amd64", big, 0755)
      .Symlink("lib/tidewell/current", "mervox-linux-amd64")
      .Symlink("lib/app", "../bin/tarnwick")
      .GnuLongFile(longName, "long")
      .PaxFile(paxName, "pax");
  auto got = UnpackTarGz(t.Gz(), dir.path());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Eight members went in. "./" is the target folder itself and gets no entry, which leaves seven
  // and puts bin/tarnwick at index 1, after bin.
  ASSERT_EQ(got->size(), 7u);
  const std::string d = dir.path();
  EXPECT_EQ(Read(d + "/bin/tarnwick"), "#!/bin/sh\n");
  EXPECT_EQ(Read(d + "/lib/tidewell/mervox-linux-amd64"), big);
  EXPECT_EQ(Read(d + "/" + longName), "long");
  EXPECT_EQ(Read(d + "/" + paxName), "pax");
  EXPECT_EQ(fs::read_symlink(d + "/lib/tidewell/current"), "mervox-linux-amd64");
  EXPECT_EQ(fs::read_symlink(d + "/lib/app"), "../bin/tarnwick");
  struct stat st;
  // bin/tarnwick was packed with mode 06777 and bin/ with 0775; both must arrive as 0755.
  ASSERT_EQ(::stat((d + "/bin/tarnwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-id, sticky or group/other write bits";
  ASSERT_EQ(::stat((d + "/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ((*got)[1].path, "bin/tarnwick");
  EXPECT_EQ((*got)[1].kind, UnpackedEntry::kFile);
}

// Archives made by the system's tar program, in its three formats, unpack
// to the tree they were made from.
TEST(Unpack, ReadsWhatTarWrites) {
  auto src = Temp();
  const std::string s = src.path();
  // With tar's leading "./" this name has 179 characters. ustar can store it only split at a
  // slash, here as 86 characters of prefix and 92 of name, while the other two formats have their
  // own means for long names.
  const std::string deep = "lib/" + std::string(80, 'd') + "/" + std::string(90, 'e') + "/x";
  Write(s + "/bin/tarnwick", "#!/bin/sh\n", 0755);
  Write(s + "/lib/tidewell/mervox-linux-amd64", std::string(70000, 'm'), 0755);
  Write(s + "/" + deep, "deep");
  fs::create_symlink("mervox-linux-amd64", s + "/lib/tidewell/current");
  // An empty folder shows up in the result only if folder members are unpacked for their own sake
  // and not just as parents of files.
  fs::create_directories(s + "/share/empty");
  for (const char* format : {"gnu", "ustar", "posix"}) {
    auto out = Temp();
    // The archive lies outside the packed folder, so tar does not meet its own output while it
    // reads.
    const std::string archive = out.path() + "/build.tar.gz";
    testsupport::ChildOptions o;
    o.args = {"tar", "--format", format, "-czf", archive, "-C", s, "."};
    auto tar = testsupport::Child::Start(o);
    ASSERT_TRUE(tar.ok()) << tar.error().Text();
    auto st = (*tar)->Wait(base::seconds(60));
    ASSERT_TRUE(st && st->Exited(0)) << format << ": " << (*tar)->Stderr();
    auto into = Temp();
    auto got = UnpackTarGz(Read(archive), into.path());
    ASSERT_TRUE(got.ok()) << format << ": " << got.error().Text();
    EXPECT_EQ(Tree(into.path()), Tree(s)) << format;
    EXPECT_EQ(Read(into.path() + "/" + deep), "deep") << format;
    EXPECT_EQ(Read(into.path() + "/lib/tidewell/mervox-linux-amd64"), std::string(70000, 'm'));
    EXPECT_EQ(fs::read_symlink(into.path() + "/lib/tidewell/current"), "mervox-linux-amd64");
  }
}

// Each hostile archive is refused, and nothing lands beside the folder.
TEST(Unpack, RefusesHostileArchives) {
  // build fills a fresh TarWriter, and error is a part of the refusal's text, which ties each case
  // to the rule it is meant to break.
  struct Case {
    const char* what;
    std::function<void(TarWriter&)> build;
    const char* error;
  };
  // Some cases need two members, as the first sets up what makes the second dangerous. p/q/up
  // leads to "../..", the top folder; read as text, "up/../outside" stays in p/q, but followed on
  // disk it goes to the top and then one step above it. Likewise d leads to inner, so d/evil would
  // be written through the link.
  const std::vector<Case> cases = {
      {"absolute name", [](TarWriter& t) { t.File("/tmp/tw-evil", "x"); }, "absolute"},
      {"climbing name", [](TarWriter& t) { t.File("../outside/evil", "x"); }, "\"..\""},
      {"climbing inner name", [](TarWriter& t) { t.File("bin/../../outside/evil", "x"); },
       "\"..\""},
      {"long climbing name",
       [](TarWriter& t) { t.GnuLongFile("../outside/" + std::string(120, 'e'), "x"); }, "\"..\""},
      {"pax climbing name",
       [](TarWriter& t) { t.PaxFile("../outside/" + std::string(120, 'e'), "x"); }, "\"..\""},
      {"absolute link", [](TarWriter& t) { t.Symlink("bin/l", "/etc/passwd"); }, "leads outside"},
      {"climbing link", [](TarWriter& t) { t.Symlink("bin/l", "../../outside"); }, "leads outside"},
      {"link climbing through a link",
       [](TarWriter& t) { t.Symlink("p/q/up", "../..").Symlink("p/q/l2", "up/../outside"); },
       "leads outside"},
      {"write through a link",
       [](TarWriter& t) { t.Dir("inner/").Symlink("d", "inner").File("d/evil", "x"); },
       "through a link"},
      {"write through a link to a file",
       [](TarWriter& t) { t.File("f", "x").Symlink("l", "f").File("l", "y"); }, "twice"},
      {"file below a file", [](TarWriter& t) { t.File("f", "x").File("f/g", "y"); },
       "through a link or a file"},
      {"same name twice", [](TarWriter& t) { t.File("f", "x").File("f", "y"); }, "twice"},
      {"hard link", [](TarWriter& t) { t.File("f", "x").HardLink("h", "f"); }, "hard link"},
      {"character device", [](TarWriter& t) { t.Special("dev", '3'); }, "device"},
      {"block device", [](TarWriter& t) { t.Special("dev", '4'); }, "device"},
      {"pipe", [](TarWriter& t) { t.Special("fifo", '6'); }, "pipe"},
      {"unknown type", [](TarWriter& t) { t.Special("what", 'Z'); }, "unknown type"},
      {"file without a name", [](TarWriter& t) { t.File("./", "x"); }, "without a name"},
  };
  for (const Case& c : cases) {
    auto top = Temp();
    // outside is a real folder beside into, so a name such as "../outside/evil" would succeed if
    // it were followed; a refusal cannot be mistaken for a missing folder.
    const std::string into = top.path() + "/into", outside = top.path() + "/outside";
    fs::create_directories(into);
    fs::create_directories(outside);
    TarWriter t;
    c.build(t);
    auto got = UnpackTarGz(t.Gz(), into);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << got.error().Text();
    EXPECT_TRUE(Tree(outside).empty()) << c.what;
    // The 2 stands for into/ and outside/ themselves. Members unpacked before the refused one may
    // remain in into, and they count on both sides.
    EXPECT_EQ(Tree(top.path()).size(), Tree(into).size() + 2) << c.what << ": only into/ changed";
  }
  EXPECT_FALSE(fs::exists("/tmp/tw-evil"));
}

TEST(Unpack, RefusesBrokenAndOversizedArchives) {
  TarWriter t;
  t.File("a", std::string(5000, 'a')).File("b", "b").File("c", "c");
  const std::string good = t.Gz();
  // Two zero blocks of 512 bytes end a tar archive. Tar() leaves them out, so they are added here;
  // the "no end blocks" case relies on their absence.
  std::string badSum = t.Tar() + std::string(1024, '\0');
  badSum[0] ^= 1;  // the first name byte: the checksum no longer holds
  // Member a has a 512-byte header and 5000 bytes of content, so this cut keeps the header and
  // only the first 512 bytes of content.
  std::string midMember = t.Tar().substr(0, 1024);
  struct Case {
    const char* what;
    std::string bytes;
    UnpackLimits limits;
    const char* error;
  };
  // Limits are given as bytes, then members. {1 << 30, 2} has room for the bytes but not for the
  // third member; {4096, 100} has room for the members but not for a's 5000 bytes.
  const Case cases[] = {
      {"not gzip", "plain bytes", {}, "not valid gzip"},
      {"gzip cut short", good.substr(0, good.size() / 2), {}, "cut short"},
      {"no end blocks", testing::Gzip(t.Tar()), {}, "ends in the middle"},
      {"member cut short", testing::Gzip(midMember), {}, "ends in the middle"},
      {"bad checksum", testing::Gzip(badSum), {}, "checksum"},
      {"not tar", testing::Gzip(std::string(2048, 'x')), {}, "checksum"},
      {"too many members", good, {int64_t{1} << 30, 2}, "too many members"},
      {"too many bytes", good, {4096, 100}, "more than the allowed size"},
  };
  for (const Case& c : cases) {
    auto dir = Temp();
    auto got = UnpackTarGz(c.bytes, dir.path(), c.limits);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << got.error().Text();
  }
  auto dir = Temp();
  // The archive that was cut and limited above unpacks whole under the default limits, so those
  // refusals came from the change alone.
  EXPECT_TRUE(UnpackTarGz(good, dir.path()).ok());
}

// ---- the install ----------------------------------------------------------------

class Install : public ::testing::Test {
 protected:
  // Lays out an installed app with one agent, and a file in share/ that is not the app's and has
  // to survive every install.
  void SetUp() override {
    root_ = dir_.path() + "/opt/tidewell";
    Write(root_ + "/bin/tarnwick", "old app", 0755);
    Write(root_ + "/lib/tidewell/mervox-linux-amd64", "old agent", 0755);
    Write(root_ + "/share/notes.txt", "the user's own file");
  }
  // The amd64 agent has an installed counterpart and the arm64 one has none, so the tests see an
  // agent replaced and another added.
  std::string Build(const std::string& app = "new app") {
    return TarWriter()
        .Dir("./")
        .Dir("bin/")
        .File("bin/tarnwick", app, 0755)
        .Dir("lib/")
        .Dir("lib/tidewell/")
        .File("lib/tidewell/mervox-linux-amd64", "new agent", 0755)
        .File("lib/tidewell/mervox-linux-arm64", "new arm agent", 0755)
        .Gz();
  }
  testsupport::TempDir dir_ = Temp();
  std::string root_;
};

// The app is renamed into place at once; the agents wait for the new app's
// start, as the running app keeps starting its own agent after every exit.
TEST_F(Install, RenamesTheAppAndSetsTheAgentsWaitingForItsStart) {
  // A program that runs the old file keeps it: the new one is a new file.
  int running = ::open((root_ + "/bin/tarnwick").c_str(), O_RDONLY);
  ASSERT_GE(running, 0);
  auto placed = InstallArchive(Build(), root_, 42);
  ASSERT_TRUE(placed.ok()) << placed.error().Text();
  // The agents come first because InstallArchive sets them waiting before it renames the app. The
  // folder lib/tidewell is not listed: its path lacks the final slash of the agents' prefix.
  EXPECT_EQ(*placed, (std::vector<std::string>{"lib/tidewell/.pending-build-42/mervox-linux-amd64",
                                               "lib/tidewell/.pending-build-42/mervox-linux-arm64",
                                               "bin/tarnwick"}));
  EXPECT_EQ(Read(root_ + "/bin/tarnwick"), "new app");
  EXPECT_EQ(Read(root_ + "/lib/tidewell/mervox-linux-amd64"), "old agent")
      << "the running app's restarts run its own agent";
  EXPECT_EQ(Read(root_ + "/share/notes.txt"), "the user's own file");
  char buf[16] = {};
  // rename gives the name to another file and leaves the old one to whoever has it open, so this
  // descriptor still reads the 7 bytes of "old app".
  EXPECT_EQ(::pread(running, buf, sizeof buf, 0), 7);
  EXPECT_STREQ(buf, "old app");
  ::close(running);
  EXPECT_EQ(Tree(root_),
            (std::vector<std::string>{
                "bin/", "bin/tarnwick", "lib/", "lib/tidewell/", "lib/tidewell/.pending-build-42/",
                "lib/tidewell/.pending-build-42/mervox-linux-amd64",
                "lib/tidewell/.pending-build-42/mervox-linux-arm64",
                "lib/tidewell/mervox-linux-amd64", "share/", "share/notes.txt"}))
      << "the unpacking folder is gone";
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/bin/tarnwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(InstallRootOf(root_ + "/bin/tarnwick"), root_);

  // The app of build 42 starts: its agents go in place before it runs one.
  auto finished = FinishInstall(root_ + "/lib/tidewell", 42);
  ASSERT_TRUE(finished.ok()) << finished.error().Text();
  // These names are relative to the agents folder, unlike the paths from InstallArchive, and come
  // sorted because MoveInto sorts each folder it reads.
  EXPECT_EQ(*finished, (std::vector<std::string>{"mervox-linux-amd64", "mervox-linux-arm64"}));
  EXPECT_EQ(Read(root_ + "/lib/tidewell/mervox-linux-amd64"), "new agent");
  EXPECT_EQ(Read(root_ + "/lib/tidewell/mervox-linux-arm64"), "new arm agent");
  ASSERT_EQ(::stat((root_ + "/lib/tidewell/mervox-linux-amd64").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Tree(root_),
            (std::vector<std::string>{
                "bin/", "bin/tarnwick", "lib/", "lib/tidewell/", "lib/tidewell/mervox-linux-amd64",
                "lib/tidewell/mervox-linux-arm64", "share/", "share/notes.txt"}));
  // A second start finds nothing waiting.
  finished = FinishInstall(root_ + "/lib/tidewell", 42);
  ASSERT_TRUE(finished.ok());
  EXPECT_TRUE(finished->empty());
}

// What a start finds waiting, whatever came between the install and it.
TEST_F(Install, AStartTakesOnlyTheAgentsOfItsOwnBuild) {
  const std::string agents = root_ + "/lib/tidewell";
  // before sets the scene, startingBuild is the build whose app starts, and placed is what
  // FinishInstall has to report.
  struct Case {
    const char* what;
    std::function<void()> before;
    int64_t startingBuild;
    const char* amd64;  // the agent in place after the start
    std::vector<std::string> placed;
  };
  // In the first two cases the starting build, 41 or 40, is not the 42 that waits, so the waiting
  // agents are removed and the installed agent stays as it was.
  const Case cases[] = {
      {"an install that stopped before the app was renamed",
       [&] { Write(agents + "/.pending-build-42/mervox-linux-amd64", "agent 42", 0755); },
       41,
       "old agent",
       {}},
      {"an app replaced by an older build since",
       [&] { ASSERT_TRUE(InstallArchive(Build(), root_, 42).ok()); },
       40,
       "old agent",
       {}},
      {"two installs of one build, the second with other agents",
       [&] {
         ASSERT_TRUE(InstallArchive(Build(), root_, 42).ok());
         // .pending-build-42 exists by now, so the two folders trade places: the first install's
         // agents end up in the unpacking folder and vanish with it. The arm64 agent is therefore
         // missing from placed.
         ASSERT_TRUE(
             InstallArchive(TarWriter()
                                .File("bin/tarnwick", "app 42 again", 0755)
                                .File("lib/tidewell/mervox-linux-amd64", "agent again", 0755)
                                .Gz(),
                            root_, 42)
                 .ok());
       },
       42,
       "agent again",
       {"mervox-linux-amd64"}},
      {"two builds installed, the app is the later one",
       [&] {
         ASSERT_TRUE(InstallArchive(Build(), root_, 42).ok());
         // Build 42's folder still waits when 43 arrives beside it, and the start of 43 has to
         // drop it. plugins is not yet in place, so it moves whole and is reported as one name
         // instead of as plugins/p.
         ASSERT_TRUE(InstallArchive(TarWriter()
                                        .File("bin/tarnwick", "app 43", 0755)
                                        .File("lib/tidewell/mervox-linux-amd64", "agent 43", 0755)
                                        .Dir("lib/tidewell/plugins/")
                                        .File("lib/tidewell/plugins/p", "plug-in 43")
                                        .Gz(),
                                    root_, 43)
                         .ok());
       },
       43,
       "agent 43",
       {"mervox-linux-amd64", "plugins"}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh tree; agents put in place by one case would otherwise be found by the
    // next.
    fs::remove_all(root_);
    Write(root_ + "/bin/tarnwick", "old app", 0755);
    Write(agents + "/mervox-linux-amd64", "old agent", 0755);
    // A failed ASSERT inside before leaves only the lambda, not the test, so the checks below
    // still run and report as well.
    c.before();
    auto got = FinishInstall(agents, c.startingBuild);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.placed) << c.what;
    EXPECT_EQ(Read(agents + "/mervox-linux-amd64"), c.amd64) << c.what;
    for (const std::string& p : Tree(agents))
      EXPECT_NE(p.rfind(".pending-build-", 0), 0u) << c.what << ": " << p << " is left";
  }
  // These lines look at the tree the last case left behind, so the build 43 case has to stay last
  // in the table.
  EXPECT_EQ(Read(agents + "/plugins/p"), "plug-in 43");
  EXPECT_FALSE(fs::exists(agents + "/mervox-linux-arm64")) << "build 42's agents were dropped";
  // No agents folder at all: nothing to do.
  auto none = FinishInstall(root_ + "/missing", 1);
  // A missing folder is the one error of opening agentsDir that FinishInstall takes as nothing
  // waiting; others are returned.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(Install, RefusedArchivesChangeNothing) {
  // Taken before the plugins folder is added. The cases are compared with now, taken after it, and
  // the + 1 near the end accounts for that folder.
  const std::vector<std::string> before = Tree(root_);
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  };
  fs::create_directories(root_ + "/lib/tidewell/plugins");  // a folder where a build has a file
  // Where a case is about another member, its archive also holds an executable bin/tarnwick, so it
  // cannot be refused for the lack of an app.
  const Case cases[] = {
      {"no app", TarWriter().File("lib/tidewell/mervox-linux-amd64", "x", 0755).Gz(),
       "no executable"},
      {"app not executable", TarWriter().File("bin/tarnwick", "x", 0644).Gz(), "no executable"},
      {"escaping", TarWriter().File("bin/tarnwick", "x", 0755).File("../../evil", "x").Gz(),
       "\"..\""},
      {"link escaping",
       TarWriter().File("bin/tarnwick", "x", 0755).Symlink("lib/l", "../../../etc").Gz(),
       "leads outside"},
      {"file over a folder",
       TarWriter().File("bin/tarnwick", "x", 0755).File("lib/tidewell/plugins", "x").Gz(),
       "is a folder"},
      {"not an archive", "garbage", "gzip"},
      {"another program's file",
       TarWriter().File("bin/tarnwick", "x", 0755).File("bin/other-tool", "x", 0755).Gz(),
       "none of the app's files"},
      {"a file of the shared folder",
       TarWriter().File("bin/tarnwick", "x", 0755).File("share/notes.txt", "x").Gz(),
       "none of the app's files"},
  };
  const std::vector<std::string> now = Tree(root_);
  for (const Case& c : cases) {
    auto placed = InstallArchive(c.archive, root_, 42);
    ASSERT_FALSE(placed.ok()) << c.what;
    EXPECT_NE(placed.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << placed.error().Text();
    // An equal tree also shows that the unpacking folder is gone: InstallArchive makes it in root
    // before it reads the archive, and its Staging object removes it on every return.
    EXPECT_EQ(Tree(root_), now) << c.what;
    EXPECT_EQ(Read(root_ + "/bin/tarnwick"), "old app") << c.what;
  }
  // The unpacking folder lies directly in root_, so "../../evil" would land in opt/, beside
  // tidewell. The next line looks one folder further up.
  EXPECT_FALSE(fs::exists(dir_.path() + "/opt/evil"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/evil"));
  EXPECT_EQ(now.size(), before.size() + 1);
  EXPECT_EQ(Read(root_ + "/share/notes.txt"), "the user's own file");
}

// The real permission answer, asked by a user who owns nothing here (the
// suite runs as root, so a child drops to nobody first).
TEST_F(Install, WritableLayout) {
  EXPECT_TRUE(InstallWritable(root_));
  // A root that does not exist counts as not writable, whereas a missing bin or lib/tidewell
  // beneath it is passed over.
  EXPECT_FALSE(InstallWritable(root_ + "/missing"));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // Runs probe in a forked child and brings its answer back as the exit code: 0 for true, 1 for
  // false, 2 when the rights could not be dropped, and -1 when the child did not exit by itself. A
  // failed drop can thus not pass for an answer. _exit ends the child without running the
  // destructors of the copied test.
  auto asNobody = [](const std::function<bool()>& probe) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The order matters: groups and group ids have to change while the process is still root, as
      // it may no longer change them after setresuid. Setting the real, effective and saved ids
      // together leaves no way back to root.
      bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                ::setresuid(65534, 65534, 65534) == 0;
      ::_exit(!ok ? 2 : probe() ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  ::chmod(dir_.path().c_str(), 0755);  // reachable by nobody
  // Every folder on the way needs its search bit for others; otherwise the probe would fail
  // because it cannot reach root_ and not because it may not write there.
  for (const char* p : {"/opt", "/opt/tidewell"}) ::chmod((dir_.path() + p).c_str(), 0755);
  EXPECT_EQ(asNobody([&] { return InstallWritable(root_); }), 1) << "root's folders";
  // The probe is negated, so 0 means that the install failed. It stops at mkdtemp, which may not
  // make a folder in root_, before anything is unpacked.
  EXPECT_EQ(asNobody([&] { return !InstallArchive(Build(), root_, 42).ok(); }), 0)
      << "the install itself is refused by the system";
  EXPECT_EQ(Read(root_ + "/bin/tarnwick"), "old app");
  // Writable folders, but one of the installed ones is not.
  for (const char* p : {"", "/bin"}) ::chmod((root_ + p).c_str(), 0777);
  // root_ and bin are open to everyone by now, but lib/tidewell still has mode 0755 and belongs to
  // root. One folder that cannot be written is enough for a false.
  EXPECT_EQ(asNobody([&] { return InstallWritable(root_); }), 1) << "lib/tidewell is root's";
  for (const char* p : {"/lib", "/lib/tidewell"}) ::chmod((root_ + p).c_str(), 0777);
  EXPECT_EQ(asNobody([&] { return InstallWritable(root_); }), 0);
}

}  // namespace
}  // namespace tarnwick
