/*
 * Checks how raw facts about an operating system become a name and a major version. The parsers
 * get literal text, the file lookup gets files in a scratch directory, and the command lookup runs
 * with a PATH cut down to such a directory, so these results do not depend on the host. The test
 * at the end uses the machine's real data instead and compares the printed line with the returned
 * value.
 */
#include "mervox/osdetails/osdetails.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/output.hpp"

namespace mervox::osdetails {
namespace {

// Owns a fresh directory under /tmp for one test and removes it, with its contents, when the
// test's scope ends.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/osdetails_test.XXXXXX";
    // mkdtemp writes the generated name over the six X in place, so the template has to be a
    // writable array and not a pointer to a literal.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = path_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes and before a test reads or runs it.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The major version is the text before the first point: "12." still gives 12, while ".1" leaves an
// empty text that fails to parse. The twenty nines do not fit into an int64_t and give the range
// error.
TEST(MainVersion, Table) {
  struct Case {
    const char* version;
    int64_t major;
    const char* err;
  } cases[] = {
      {"14.4.1", 14, nullptr},
      {"12.7", 12, nullptr},
      {"15", 15, nullptr},
      {"12.", 12, nullptr},
      {"", 0, "no vaersion found"},
      {"unknown", 0, "no vaersion found"},
      {"abc.1", 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {".1", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"99999999999999999999", 0,
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    Store s;
    s.ProductVersion = c.version;
    auto v = s.MainVersion();
    if (c.err) {
      // An ASSERT, because the next line reads the error, which needs a failed result.
      ASSERT_FALSE(v.ok()) << c.version;
      EXPECT_EQ(v.error().Text(), c.err);
    } else {
      ASSERT_TRUE(v.ok()) << c.version << ": " << v.error().Text();
      EXPECT_EQ(*v, c.major);
    }
  }
}

TEST(ParseOSRelease, Forms) {
  auto p = ParseOSRelease(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n");
  EXPECT_EQ(p.name, "debian");
  EXPECT_EQ(p.version, "12");
  p = ParseOSRelease("ID=\"ubuntu\"\nVERSION_ID=22.04\n");
  EXPECT_EQ(p.name, "ubuntu");
  EXPECT_EQ(p.version, "22.04");
  // No VERSION_ID (a rolling release), and one that is not digits and points.
  p = ParseOSRelease("ID=arch\nBUILD_ID=rolling\n");
  EXPECT_EQ(p.name, "arch");
  EXPECT_EQ(p.version, "");
  p = ParseOSRelease("ID=x\nVERSION_ID=\"12 (bookworm)\"\n");
  EXPECT_EQ(p.version, "");
  // ID_LIKE is not ID.
  p = ParseOSRelease("ID_LIKE=debian\n");
  EXPECT_EQ(p.name, "");
}

TEST(GetLinuxVersion, FirstExistingFileAndMissingFiles) {
  TempDir d;
  std::string second = d.Write("os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  auto [p, err] = GetLinuxVersion({d.path() + "/missing", second});
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(p.name, "debian");
  EXPECT_EQ(p.version, "12");

  // When no file opens, the error names the last path tried, and both fields are "unknown" rather
  // than empty.
  auto [none, noneErr] = GetLinuxVersion({d.path() + "/a", d.path() + "/b"});
  ASSERT_FALSE(noneErr.ok());
  EXPECT_EQ(noneErr.Text(), "open " + d.path() + "/b: no such file or directory");
  EXPECT_EQ(none.name, "unknown");
  EXPECT_EQ(none.version, "unknown");
}

TEST(NameAndMainVersion, Decisions) {
  // The resulting name is the system, "linux", and not the distribution, while the number comes
  // from the distribution's version.
  Store linux{"linux", "debian", "12", "amd64"};
  auto v = NameAndMainVersion(linux, {});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->name, "linux");
  EXPECT_EQ(v->major, 12);

  // Linux without a version, or without os-release at all: version 0, no error.
  Store rolling{"linux", "arch", "", "amd64"};
  v = NameAndMainVersion(rolling, {});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0);
  v = NameAndMainVersion(Store{"linux", "unknown", "unknown", "amd64"}, base::Error::New("open"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0);

  // Elsewhere the version is needed.
  v = NameAndMainVersion(Store{"darwin", "macOS", "12.7", "arm64"}, {});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->name, "darwin");
  EXPECT_EQ(v->major, 12);
  EXPECT_FALSE(NameAndMainVersion(Store{"darwin", "macOS", "", "arm64"}, {}).ok());
  EXPECT_EQ(NameAndMainVersion(Store{"darwin", "macOS", "x", "arm64"}, {}).error().Text(),
            "strconv.ParseInt: parsing \"x\": invalid syntax");
  // An error handed in wins over the one the empty version would cause.
  EXPECT_EQ(
      NameAndMainVersion(Store{"darwin", "", "", ""}, base::Error::New("boom")).error().Text(),
      "boom");
}

TEST(GetFor, UnknownSystem) {
  auto [s, err] = GetFor("plan9");
  EXPECT_EQ(err.Text(), "unknown operating system: plan9");
}

// A PATH holding one fake command for the duration of a test.
class FakePath {
 public:
  // The old value is copied into a string before setenv runs, since setenv may invalidate the
  // pointer that getenv returned.
  explicit FakePath(const TempDir& d) : old_(getenv("PATH") ? getenv("PATH") : "") {
    ::setenv("PATH", d.path().c_str(), 1);
  }
  ~FakePath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(GetDarwinVersion, RunsSwVers) {
  TempDir d;
  // The padded name and the trailing newline show that the output is trimmed. Another argument
  // exits with 3, so a wrong call fails the test.
  d.Write("sw_vers",
          "#!/bin/sh\ncase \"$1\" in -productName) echo '  macOS ';; "
          "-productVersion) printf '14.4.1\\n';; *) exit 3;; esac\n",
          0755);
  // Declared after the directory, so PATH is restored first; the directory's destructor needs it
  // to find rm.
  FakePath path(d);
  auto [p, err] = GetDarwinVersion();
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(p.name, "macOS");
  EXPECT_EQ(p.version, "14.4.1");
}

TEST(GetDarwinVersion, MissingCommand) {
  TempDir d;
  FakePath path(d);
  auto [p, err] = GetDarwinVersion();
  EXPECT_EQ(err.Text(), "exec: \"sw_vers\": executable file not found in $PATH");
  EXPECT_EQ(p.version, "unknown");
}

TEST(CommandOutput, FailingCommand) {
  // The text printed before the failure does not turn the result into a success; the error carries
  // the exit status.
  auto out = CommandOutput({"/bin/sh", "-c", "echo partial; exit 4"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "exit status 4");
}

// For 10.0 the build number decides: 14393 is Server 2016 and 17763 is Server 2019, with or
// without a further part after it.
TEST(WindowsVersionFromBanner, Table) {
  struct Case {
    const char* banner;
    const char* version;
  } cases[] = {
      {"Microsoft Windows XP [Version 5.1.2600]", "XP"},
      {"Microsoft Windows [Version 6.1.7601]\r\nCopyright", "Server 2008 R2"},
      {"Microsoft Windows [Version 6.3.9600]", "Server 2012 R2"},
      {"Microsoft Windows [Version 10.0.14393]", "Server 2016"},
      {"Microsoft Windows [Version 10.0.17763.1]", "Server 2019"},
      {"Microsoft Windows [Version 11.0.1]", "unknown"},
      {"no banner", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsVersionFromBanner(c.banner), c.version) << c.banner;
}

TEST(GetNameAndMainVersion, PrintsOneLineOnThisMachine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int old = base::Stdout().Fd();
  base::Stdout().SetFd(fds[1]);
  auto v = GetNameAndMainVersion();
  // Restored before the first assertion that could leave the test, so later output does not go to
  // the closed pipe.
  base::Stdout().SetFd(old);
  ::close(fds[1]);
  char buf[256];
  // The write end is closed by now, so if nothing was printed this returns 0 instead of blocking.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->name, BuildName());
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), fmt::format("{} {}\n", v->name, v->major));
}

}  // namespace
}  // namespace mervox::osdetails
