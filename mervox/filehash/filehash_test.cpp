/*
 * Checks the hash text against known values, the system's digest tools and files that change
 * during hashing. Each file test works in a temporary directory of its own, which Dir removes at
 * the end. Small contents pin the exact text and the extension rules, and files of 2 MiB and more
 * reach the two-thread path where the machine has more than one processor. For the change tests,
 * Changer keeps altering the file from another thread for the whole time that FileHash runs.
 */
#include "mervox/filehash/filehash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace mervox::filehash {
namespace {

// The well-known SHA-256 and MD5 values of "abc", then its size of 3, the media type and the
// extension.
constexpr const char* kAbc =
    "v1_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
    "900150983cd24fb0d6963f7d28e17f72_3_text_plain_charset_utf-8.txt";

class Dir {
 public:
  Dir() {
    std::string t = (std::filesystem::temp_directory_path() / "filehash-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so path_ is taken from t afterwards.
    if (!::mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A failure is recorded and gives the empty text, so the calling test goes on to its own
// comparison.
std::string HashOf(const std::string& path, std::string_view name) {
  auto h = FileHash(path, name);
  EXPECT_TRUE(h) << h.error().Text();
  return h ? h->fileHash : std::string();
}

// The first word that a command prints about a file: an independent digest.
std::string Tool(const std::string& cmd, const std::string& path) {
  // The single quotes keep spaces in the path together; the path itself must not hold a single
  // quote.
  std::string line = cmd + " '" + path + "'";
  FILE* f = ::popen(line.c_str(), "r");
  if (!f) return {};
  char buf[256] = {};
  std::string out = fgets(buf, sizeof buf, f) ? buf : "";
  ::pclose(f);
  // The tools print the digest, then spaces and the path; only the part before the first space is
  // kept.
  return out.substr(0, out.find(' '));
}

TEST(FileHash, WorkedExample) {
  Dir d;
  std::string p = d.Write("a.txt", "abc");
  auto h = FileHash(p, "a.txt");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->fileHash, kAbc);
  EXPECT_EQ(h->size, 3);
  EXPECT_EQ(HashOfBytes("abc", "a.txt"), kAbc);
}

TEST(FileHash, AnOpenDescriptorHashesAsItsPath) {
  Dir d;
  // 3 MiB is above the 2 MiB from which two threads are used.
  std::string big(3 << 20, 'x');  // two reader threads
  for (const auto& [name, content] :
       std::vector<std::pair<std::string, std::string>>{{"a.txt", "abc"}, {"b.bin", big}}) {
    const std::string p = d.Write(name, content);
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char skip[2];
    ASSERT_EQ(::read(fd, skip, 2), 2) << "read from the start, wherever the offset is";
    auto h = FileHashFd(fd, p, name);
    ::close(fd);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->fileHash, HashOf(p, name));
    EXPECT_EQ(h->size, int64_t(content.size()));
  }
  EXPECT_EQ(HashOf(d.Write("a.txt", "abc"), "a.txt"), kAbc);
  // Opening a directory for reading succeeds, so the refusal has to come from FileHashFd's check
  // of the file type.
  int dirFd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
  auto dir = FileHashFd(dirFd, d.path(), "x");
  ::close(dirFd);
  EXPECT_FALSE(dir) << "only a regular file has content";
}

TEST(FileHash, EmptyFile) {
  Dir d;
  auto h = FileHash(d.Write("e.txt", ""), "e.txt");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->fileHash, "");
  EXPECT_EQ(h->size, 0);
}

TEST(FileHash, ExtensionRules) {
  Dir d;
  std::string p = d.Write("content", "abc");
  const std::string prefix =
      "v1_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
      "900150983cd24fb0d6963f7d28e17f72_3_text_plain_charset_utf-8";
  // The content stays "abc" while the names vary, so just the ending may differ: purely numeric
  // extensions vanish, ".mp4" stays because a letter precedes the digit, and "notes." keeps its
  // dot.
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"a.TXT", prefix + ".txt"},
      {"b.txt", prefix + ".txt"},
      {"a.md", prefix + ".md"},
      {"log.1", prefix},
      {"archive.001", prefix},
      {"video.mp4", prefix + ".mp4"},
      {"README", prefix},
      {"dir.x/file", prefix},
      {"x/.bashrc", prefix + ".bashrc"},
      {"a.Tar.GZ", prefix + ".gz"},
      {"v2.10", prefix},
      {"notes.", prefix + "."},
  };
  for (const auto& c : cases) EXPECT_EQ(HashOf(p, c.name), c.want) << c.name;
  EXPECT_EQ(HashOf(p, "a.TXT"), HashOf(p, "b.txt"));
  EXPECT_NE(HashOf(p, "a.txt"), HashOf(p, "a.md"));
}

TEST(FileHash, Pieces) {
  EXPECT_EQ(EscapeMediaType("text/plain; charset=utf-8"), "text_plain_charset_utf-8");
  EXPECT_EQ(EscapeMediaType("application/octet-stream"), "application_octet-stream");
  EXPECT_EQ(deleteDotNumSuffix("x.1"), "x");
  EXPECT_EQ(deleteDotNumSuffix("x.mp4"), "x.mp4");
  // A digit without a dot before it is no suffix; this protects the "utf-8" at the end of a text
  // that has no extension.
  EXPECT_EQ(deleteDotNumSuffix("utf-8"), "utf-8");
  EXPECT_EQ(deleteDotNumSuffix("12"), "12");
  EXPECT_EQ(deleteDotNumSuffix(".5"), "");
  EXPECT_EQ(Extension("A.B.C"), ".c");
  EXPECT_EQ(Extension("noext"), "");
}

TEST(FileHash, MissingFile) {
  Dir d;
  std::string p = d.path() + "/gone.txt";
  auto h = FileHash(p, "gone.txt");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "FileHash error: file does not exist: " + p);
}

TEST(FileHash, NotARegularFile) {
  Dir d;
  std::string fifo = d.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO has size 0, so it hashes to the empty text without being opened.
  auto h = FileHash(fifo, "fifo");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->fileHash, "");
  auto dir = FileHash(d.path(), "x");
  EXPECT_FALSE(dir);
}

// Large enough for the two-thread path; the digests are checked against the
// system's own tools.
TEST(FileHash, LargeFileMatchesIndependentDigests) {
  Dir d;
  // 5 MiB are 20 full blocks of 256 KiB, and the extra 12345 bytes make a short 21st. The ring of
  // 8 slots is therefore reused more than once and ends on a partial block.
  std::string content(5 * 1024 * 1024 + 12345, '\0');
  // The fixed seed gives the same bytes on every run.
  std::mt19937_64 rng(42);
  for (auto& c : content) c = static_cast<char>(rng());
  std::string p = d.Write("big.bin", content);
  auto h = FileHash(p, "big.bin");
  ASSERT_TRUE(h) << h.error().Text();
  const std::string want = "v1_sha256_" + Tool("sha256sum", p) + "_md5_" + Tool("md5sum", p) + "_" +
                           std::to_string(content.size()) + "_application_octet-stream.bin";
  EXPECT_EQ(h->fileHash, want);
  // The in-memory route must agree with the file route for large content too.
  EXPECT_EQ(HashOfBytes(content, "big.bin"), want);
}

// Changes a file on a thread of its own, again and again until it is
// stopped; the constructor returns once the first change is made, so the
// hash that follows overlaps changes however the threads are scheduled.
class Changer {
 public:
  explicit Changer(std::function<void()> change) : change_(std::move(change)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        change_();
        // exchange returns the old value, so the waiting constructor is notified once, after the
        // first change.
        if (!started_.exchange(true)) started_.notify_all();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // Blocks for as long as the flag is false, which is until the first change is made.
    started_.wait(false);
  }
  ~Changer() {
    // The thread is stopped and joined here, so no change runs after the enclosing block ends.
    stop_ = true;
    thread_.join();
  }

 private:
  std::function<void()> change_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  // Started in the constructor's body, when the function and both flags are already initialised.
  std::thread thread_;
};

TEST(FileHash, FileThatChangesWhileHashedIsRefused) {
  Dir d;
  // 32 MiB take far longer to hash than the 200 microseconds between two changes, so some fall
  // within the read.
  std::string p = d.Write("grow.bin", std::string(32 << 20, 'x'));
  std::ofstream out(p, std::ios::binary | std::ios::app);
  // Holds an error until the real result is assigned inside the block below.
  base::Result<Hashed> h = base::Error::New("not hashed");
  {
    // The flush sends each byte to the file at once. The reader still finds all the bytes it
    // expects, so the comparison after the hash is what refuses the file.
    Changer grows([&] { out << 'y' << std::flush; });
    h = FileHash(p, "grow.bin");
  }
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "filehash size change error: " + p);
}

TEST(FileHash, FileThatShrinksWhileHashedIsRefused) {
  Dir d;
  std::string p = d.Write("shrink.bin", std::string(32 << 20, 'x'));
  // Shrinks by a page at a time, down to half and back to the whole.
  constexpr off_t kWhole = 32 << 20;
  // Once the Changer runs, only its thread touches this.
  off_t len = kWhole;
  base::Result<Hashed> h = base::Error::New("not hashed");
  {
    Changer shrinks([&] {
      // Goes from 32 MiB down to 16 MiB in 4096 steps of 4096 bytes and then back to the whole.
      // The reader may meet an early end of file or finish and see a new size or change time; both
      // give the same error.
      len = len <= kWhole / 2 ? kWhole : len - 4096;
      ASSERT_EQ(::truncate(p.c_str(), len), 0);
    });
    h = FileHash(p, "shrink.bin");
  }
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "filehash size change error: " + p);
}

}  // namespace
}  // namespace mervox::filehash
