/*
 * Checks the file record against real files, folders, links, pipes and sockets made in a temporary
 * folder, then its hashing, comparison, merging, JSON form and field table. Tests that may have to
 * wait run on a hand-driven clock through Clocked, while the others use one shared background
 * context. The comparison, merge and text tests start from the record Sample builds, so a changed
 * value there alters the texts they expect. Results are told apart by the combination of ok, file,
 * err and notReady, which is why many tests check several of them.
 */
#include "mervox/fileinfo/fileinfo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <filesystem>
#include <fstream>

#include "mervox/fileinfo/testutil.hpp"
#include "rowsmith/structs/structs.hpp"

namespace mervox::fileinfo {
namespace {

using testutil::TempDir;

// The file's times are an hour before the test clock: quiet long enough.
struct Clocked {
  base::ManualClock clock{base::Time::SystemNow().Add(base::hours(1))};
  base::Context ctx = testutil::ClockContext(clock);
  template <typename Fn>
  auto Run(Fn fn) {
    return testutil::Drive(clock, fn);
  }
};

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The false rows mark the limits of the rule: "a.DS_Store" merely ends in the name, ".DS_Store/x"
// has it as a parent, "swp" lacks the dot, and the upper-case endings do not match.
TEST(CheckSkipFile, Names) {
  struct Case {
    const char* path;
    bool skip;
  } cases[] = {
      {"a/.DS_Store", true}, {".DS_Store", true},  {"notes.swp", true},    {"x.swx", true},
      {"old~", true},        {"a/b/c.txt~", true}, {"a.DS_Store", false},  {"NOTES.SWP", false},
      {"x.SWX", false},      {"a.txt", false},     {".DS_Store/x", false}, {"swp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckSkipFile(c.path), c.skip) << c.path;
}

TEST(New, PathsFromParentFolder) {
  TempDir d;
  std::string p = d.Write("a.txt", "hello");
  testutil::SetModTime(p, base::Time::FromUnix(1600000000));
  // The empty text and "." both stand for the top folder and must produce identical paths.
  for (const char* dir : {"", "."}) {
    NewResult r = New(Bg(), p, dir, nullptr, false);
    ASSERT_TRUE(r.ok) << r.err.Text();
    ASSERT_TRUE(r.file);
    EXPECT_EQ(r.file->Path, "a.txt");
    EXPECT_EQ(r.file->Dir, "");
    EXPECT_EQ(r.file->Name, "a.txt");
    EXPECT_EQ(r.file->Size, 5);
    EXPECT_FALSE(r.file->IsDir);
    EXPECT_EQ(r.file->Mode & kModeType, 0u);
    // New does not hash; that is left to a later AddHash.
    EXPECT_TRUE(r.file->Hash.empty());
    EXPECT_EQ(r.file->ModTime, base::Time::FromUnix(1600000000));
    EXPECT_FALSE(r.file->ChangeTime.IsZero());
    EXPECT_FALSE(r.file->LocalUpdatedAt.IsZero());
    EXPECT_EQ(r.file->ID, 0);
    EXPECT_FALSE(r.file->Current);
    EXPECT_TRUE(r.file->ServerUpdatedAt.IsZero());
  }
  NewResult r = New(Bg(), p, "x/y", nullptr, false);
  ASSERT_TRUE(r.file);
  EXPECT_EQ(r.file->Path, "x/y/a.txt");
  EXPECT_EQ(r.file->Dir, "x/y");
}

TEST(New, FolderHasNoSizeAndTheFolderBit) {
  TempDir d;
  std::string sub = d.path() + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // mkdir's mode is reduced by the process umask, so chmod sets the exact bits that the Mode
  // comparison below relies on.
  ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
  NewResult r = New(Bg(), sub, "", nullptr, true);
  ASSERT_TRUE(r.ok && r.file) << r.err.Text();
  EXPECT_TRUE(r.file->IsDir);
  EXPECT_EQ(r.file->Size, 0);
  EXPECT_EQ(r.file->Mode, kModeDir | 0755);
  EXPECT_TRUE(r.file->Hash.empty());
}

// The record's times are the item's own to the nanosecond, for a file and a
// folder: an unchanged item compares equal to its stored row only so, and a
// lost fraction would make every row look changed at every cycle.
TEST(New, TimesAreTheItemsOwnToTheNanosecond) {
  TempDir d;
  const std::string file = d.Write("f.txt", "hello");
  const std::string dir = d.path() + "/sub";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The fraction has nine significant digits, so rounding to microseconds or milliseconds would
  // show as a difference.
  const base::Time mod = base::Time::Date(2021, 6, 7, 8, 9, 10, 123456789);
  for (const std::string& p : {file, dir}) {
    testutil::SetModTime(p, mod);
    struct stat st {};
    // The change time cannot be set by a program, and setting the modification time updates it.
    // The expected value is therefore read back after SetModTime.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    NewResult r = New(Bg(), p, "", nullptr, false);
    ASSERT_TRUE(r.ok && r.file) << p << " " << r.err.Text();
    EXPECT_EQ(r.file->ModTime, mod) << p;
    EXPECT_EQ(r.file->ModTime, base::Time::FromTimespec(st.st_mtim)) << p;
    EXPECT_EQ(r.file->ChangeTime, base::Time::FromTimespec(st.st_ctim)) << p;
  }
}

TEST(New, SpecialItemsAreRefused) {
  TempDir d;
  std::string target = d.Write("t.txt", "x");
  std::string link = d.path() + "/link";
  // The target is an ordinary file, so following the link by mistake would yield a record instead
  // of ErrSymlink.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string fifo = d.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  NewResult l = New(Bg(), link, "", nullptr, true);
  EXPECT_TRUE(l.ok);
  EXPECT_FALSE(l.file);
  EXPECT_TRUE(l.err.Is(ErrSymlink()));
  EXPECT_TRUE(IsTypeError(l.err));
  // Callers may add context to an error on its way up, so the test must see through a prefix.
  EXPECT_TRUE(IsTypeError(l.err.Prefix("wrapped")));

  NewResult p = New(Bg(), fifo, "", nullptr, true);
  EXPECT_TRUE(p.ok);
  EXPECT_FALSE(p.file);
  EXPECT_TRUE(p.err.Is(ErrNamedPipe()));

  // A permissions error also comes with ok true, yet it is not about the item's type and must stay
  // distinguishable.
  EXPECT_FALSE(IsTypeError(ErrPermissions()));
  EXPECT_FALSE(IsTypeError(base::Error()));
  EXPECT_EQ(ErrPermissions().Text(), "permissions error");
  EXPECT_EQ(ErrSymlink().Text(), "symlink found");
  EXPECT_EQ(ErrNamedPipe().Text(), "named pipe found");
  EXPECT_EQ(ErrUnknownType().Text(), "unknown file type found");
}

// A Unix socket, a named pipe and a device in a folder: each is reported
// with a type error that callers skip, never with a hard error.
TEST(New, SocketsPipesAndDevicesGiveATypeError) {
  TempDir d;
  std::string sock = d.path() + "/agent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero,
  // which the copy below includes through size() + 1.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // Binding is what creates the socket's entry in the folder; nothing needs to listen on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string fifo = d.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    std::string path;
    const base::Error& want;
  } cases[] = {
      {sock, ErrUnknownType()},
      {fifo, ErrNamedPipe()},
      {"/dev/null", ErrUnknownType()},  // a character device
  };
  // The device and the socket share ErrUnknownType because New names just links and pipes
  // separately. Each case expects ok true, since the item does exist.
  for (const auto& c : cases) {
    NewResult r = New(Bg(), c.path, "", nullptr, true);
    EXPECT_TRUE(r.ok) << c.path;
    EXPECT_FALSE(r.file) << c.path;
    EXPECT_TRUE(r.err.Is(c.want)) << c.path << ": " << r.err.Text();
    EXPECT_TRUE(IsTypeError(r.err)) << c.path;
  }
  ::close(fd);
}

TEST(New, MissingItemIsNotAnError) {
  TempDir d;
  Clocked c;
  // The clock is driven although the stability check is off, because a missing item can still lead
  // to a wait, as the cancelled case below shows.
  NewResult r = c.Run([&] { return New(c.ctx, d.path() + "/nothing", "", nullptr, false); });
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.file);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.notReady);
}

TEST(New, CancelledWaitIsACancellationNotAMissingItem) {
  TempDir d;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call makes the outcome independent of timing.
  cancel();
  NewResult r = New(ctx, d.path() + "/nothing", "", nullptr, false);
  EXPECT_FALSE(r.ok);
  // Without this error the result would read as a missing item, and a caller could take an
  // interrupted look for a deletion.
  EXPECT_TRUE(r.err.Is(base::Canceled())) << r.err.Text();
}

TEST(AddHash, EmptyFileGetsEmptyHash) {
  TempDir d;
  std::string p = d.Write("empty.txt", "");
  File f;
  f.Name = "empty.txt";
  // The stale value shows that success overwrites Hash even when the new hash is empty. Size stays
  // at its default 0, which matches the empty file.
  f.Hash = "old";
  EXPECT_FALSE(f.AddHash(p));
  EXPECT_EQ(f.Hash, "");
}

TEST(AddHash, SizeChangeIsRefusedAndKeepsTheOldHash) {
  TempDir d;
  std::string p = d.Write("a.txt", "abc");
  File f;
  f.Name = "a.txt";
  f.Size = 2;  // what the record saw before the file grew
  f.Hash = "old";
  base::Error err = f.AddHash(p);
  EXPECT_EQ(err.Text(), "filehash size change error: " + p);
  EXPECT_EQ(f.Hash, "old");
  // With the true size of "abc", 3 bytes, the same record is accepted and the old hash replaced.
  f.Size = 3;
  EXPECT_FALSE(f.AddHash(p));
  // After the two digests the text carries the size 3, the content type and the extension, so a
  // change in any of these changes the hash as well.
  EXPECT_EQ(f.Hash,
            "v1_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
            "900150983cd24fb0d6963f7d28e17f72_3_text_plain_charset_utf-8.txt");
}

TEST(AddHash, UnreadableFileIsAPermissionsError) {
  if (::geteuid() == 0) {
    // Root reads everything: inject the failure through the child that drops
    // its privileges instead.
    TempDir d;
    std::string p = d.Write("secret.txt", "abc");
    ASSERT_EQ(::chmod(p.c_str(), 0000), 0);
    // The child must be able to pass through the folder, so that the refusal comes from the file's
    // own mode.
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group has to go first: once the user id is dropped, the process no longer has the
      // right to change its group. Exit code 3 keeps a failed drop apart from a wrong error, which
      // gives 1. Leaving with _exit skips the exit handlers and buffered output inherited from the
      // parent.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      File f;
      f.Name = "secret.txt";
      f.Size = 3;
      base::Error err = f.AddHash(p);
      ::_exit(err.Is(ErrPermissions()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  TempDir d;
  std::string p = d.Write("secret.txt", "abc");
  ASSERT_EQ(::chmod(p.c_str(), 0000), 0);
  File f;
  f.Name = "secret.txt";
  f.Size = 3;
  EXPECT_TRUE(f.AddHash(p).Is(ErrPermissions()));
}

TEST(FileHash, OfAFileOnDisk) {
  TempDir d;
  std::string p = d.Write("a.txt", "abc");
  testutil::SetModTime(p, base::Time::FromUnix(1600000000));
  Clocked c;
  // FileHash applies the stability check, so the old modification time and the driven clock let
  // the file count as settled.
  FileHashResult r = c.Run([&] { return FileHash(c.ctx, p); });
  ASSERT_TRUE(r.ok) << r.err.Text();
  EXPECT_EQ(r.hash,
            "v1_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
            "900150983cd24fb0d6963f7d28e17f72_3_text_plain_charset_utf-8.txt");
  // A missing file gives neither a hash nor an error, just as New reports it.
  FileHashResult gone = c.Run([&] { return FileHash(c.ctx, d.path() + "/gone"); });
  EXPECT_FALSE(gone.ok);
  EXPECT_FALSE(gone.err);
}

// ModTime has half a second and ChangeTime none, so the JSON test covers times with and without a
// fraction.
File Sample() {
  File f;
  f.ID = 7;
  f.FileID = 3;
  f.Current = true;
  f.GroupID = 12;
  f.Path = "docs/a.txt";
  f.Name = "a.txt";
  f.Dir = "docs";
  f.Hash = "h1";
  f.Size = 10;
  f.Mode = 0644;
  f.ModTime = base::Time::Date(2024, 3, 5, 4, 7, 9, 500000000);
  f.ChangeTime = base::Time::Date(2024, 3, 5, 4, 7, 10);
  return f;
}

TEST(Compare, Table) {
  const File a = Sample();
  struct Case {
    const char* name;
    void (*change)(File&);
    // The expected columns follow the order of the calls in the loop below; the Hash suffix means
    // withHash is true.
    bool equal, equalHash, ignoreTimes, ignoreTimesHash, oldSource;
  } cases[] = {
      {"same", [](File&) {}, true, true, true, true, true},
      {"hash", [](File& f) { f.Hash = "h2"; }, true, false, true, false, true},
      {"size", [](File& f) { f.Size = 11; }, false, false, false, false, false},
      {"path", [](File& f) { f.Path = "b"; }, false, false, false, false, false},
      {"deleted", [](File& f) { f.Deleted = true; }, false, false, false, false, false},
      {"mode", [](File& f) { f.Mode = 0600; }, false, false, false, false, true},
      {"modtime newer", [](File& f) { f.ModTime = f.ModTime.Add(base::seconds(1)); }, false, false,
       true, true, true},
      {"both times newer",
       [](File& f) {
         f.ModTime = f.ModTime.Add(base::seconds(1));
         f.ChangeTime = f.ChangeTime.Add(base::seconds(1));
       },
       false, false, true, true, false},
      {"both times older",
       [](File& f) {
         f.ModTime = f.ModTime.Add(-base::seconds(1));
         f.ChangeTime = f.ChangeTime.Add(-base::seconds(1));
       },
       false, false, true, true, true},
      {"ids differ",
       [](File& f) {
         f.ID = 99;
         f.GroupID = 1;
       },
       true, true, true, true, true},
  };
  for (const auto& c : cases) {
    // The changed copy is the left side, which matters for the last comparison. In "both times
    // newer" b has 04:07:10.5 and 04:07:11 against 04:07:09.5 and 04:07:10, so it fails; with both
    // times older it passes.
    File b = a;
    c.change(b);
    EXPECT_EQ(b.Equal(a, false), c.equal) << c.name;
    EXPECT_EQ(b.Equal(a, true), c.equalHash) << c.name;
    EXPECT_EQ(b.EqualIgnoreTimes(a, false), c.ignoreTimes) << c.name;
    EXPECT_EQ(b.EqualIgnoreTimes(a, true), c.ignoreTimesHash) << c.name;
    EXPECT_EQ(b.EqualIgnoreModeAndOldSource(a, false), c.oldSource) << c.name;
  }
}

TEST(Merge, IDFieldsAndTimes) {
  File src = Sample();
  File f;
  f.AddIDFields(src);
  EXPECT_EQ(f.ID, 7);
  EXPECT_EQ(f.FileID, 3);
  EXPECT_TRUE(f.Current);
  EXPECT_EQ(f.GroupID, 12);
  // Each merge must leave the other's fields alone: no times after the first, and still no Path
  // after the second.
  EXPECT_TRUE(f.ModTime.IsZero());
  f.AddTimesAndMode(src);
  EXPECT_EQ(f.ModTime, src.ModTime);
  EXPECT_EQ(f.ChangeTime, src.ChangeTime);
  EXPECT_EQ(f.Mode, 0644u);
  EXPECT_TRUE(f.Path.empty());
}

TEST(Json, KeysInOrderAndRoundTrip) {
  File f = Sample();
  // Metadata is a string that holds JSON, so it is written as escaped text and not as a nested
  // object.
  f.Metadata = R"({"k":1})";
  auto text = ToJSON(f);
  ASSERT_TRUE(text) << text.error().Text();
  // Mode is written in decimal: octal 0644 is 6*64 + 4*8 + 4 = 420. Unset times appear as the
  // first day of year 1.
  EXPECT_EQ(*text,
            R"({"ID":7,"FileID":3,"Current":true,"GroupID":12,"IsDir":false,"Path":"docs/a.txt",)"
            R"("Hash":"h1","Name":"a.txt","Dir":"docs","Size":10,"MetadataVersion":0,)"
            R"("Metadata":"{\"k\":1}","ModTime":"2024-03-05T04:07:09.5Z",)"
            R"("ChangeTime":"2024-03-05T04:07:10Z","Mode":420,"Deleted":false,)"
            R"("LocalUpdated":false,"ServerUpdatedAt":"0001-01-01T00:00:00Z",)"
            R"("LocalUpdatedAt":"0001-01-01T00:00:00Z","CreatedAt":"0001-01-01T00:00:00Z",)"
            R"("UpdatedAt":"0001-01-01T00:00:00Z"})");
  auto back = FromJSON(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, f);
}

TEST(Json, Reading) {
  // Covers keys in another letter case, a null, an unknown key that is ignored, and an offset:
  // 05:07:09 at +01:00 is 04:07:09 in UTC.
  auto f = FromJSON(R"({"path":"x","SIZE":4,"ModTime":"2024-03-05T05:07:09+01:00",)"
                    R"("Hash":null,"Unknown":[1]})");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Path, "x");
  EXPECT_EQ(f->Size, 4);
  EXPECT_EQ(f->ModTime, base::Time::Date(2024, 3, 5, 4, 7, 9));
  EXPECT_EQ(f->Hash, "");

  // Signed fields hold every value of their range, negative ones too.
  for (const auto& [text, size] : {std::pair{R"({"Size":-5})", int64_t{-5}},
                                   std::pair{R"({"Size":-9223372036854775808})", INT64_MIN},
                                   std::pair{R"({"Size":9223372036854775807})", INT64_MAX}}) {
    auto g = FromJSON(text);
    ASSERT_TRUE(g) << text << ": " << g.error().Text();
    EXPECT_EQ(g->Size, size) << text;
  }
  auto id = FromJSON(R"({"FileID":-1})");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->FileID, -1);

  // 4294967296 is one above the largest uint32_t and 9223372036854775808 one above INT64_MAX. Both
  // must be refused, not wrapped; the others have a wrong type, sign, date or outer form, or are
  // cut short.
  for (const char* bad : {R"({"Size":"4"})", R"({"Mode":-1})", R"({"ModTime":"yesterday"})",
                          R"({"Mode":4294967296})", R"({"Size":9223372036854775808})",
                          R"([1])", R"({"Current":1})", "{"}) {
    EXPECT_FALSE(FromJSON(bad)) << bad;
  }
}

TEST(Json, NamesThatAreNotUtf8CannotBeWritten) {
  File f = Sample();
  // The byte 0xff cannot occur in UTF-8, yet a file name on Linux may contain it.
  f.Path = "bad\xff.txt";
  auto text = ToJSON(f);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Kind(), base::ErrorKind::Invalid);
}

TEST(FieldTable, ListsEveryMemberInOrderWithItsColumn) {
  // A false value here means no error, so the table agrees with the struct before its columns are
  // compared.
  EXPECT_FALSE(rowsmith::structs::CheckFieldTable<File>());
  const auto& table = rowsmith::structs::TableOf<File>();
  std::vector<std::string> columns;
  for (const auto& f : table.Fields()) columns.push_back(rowsmith::structs::DBNameFromField(f));
  EXPECT_EQ(columns, (std::vector<std::string>{"id",
                                               "file_id",
                                               "current",
                                               "group_id",
                                               "is_dir",
                                               "path",
                                               "hash",
                                               "name",
                                               "dir",
                                               "size",
                                               "metadata_version",
                                               "metadata",
                                               "modtime",
                                               "changetime",
                                               "mode",
                                               "deleted",
                                               "local_updated",
                                               "server_updated_at",
                                               "local_updated_at",
                                               "created_at",
                                               "updated_at"}));
  // The JSON form writes the same fields in the same order.
  auto j = ToJSONValue(File{});
  ASSERT_TRUE(j);
  std::vector<std::string> keys, names;
  // The ordered JSON type iterates in insertion order, so this compares the order as well as the
  // names.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  for (const auto& f : table.Fields()) names.push_back(f.name);
  EXPECT_EQ(keys, names);
}

TEST(GoString, NamesTypeFieldsAndValues) {
  File f = Sample();
  std::string s = GoString(f);
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  EXPECT_EQ(s.rfind("fileinfo.File{ID:7, FileID:3, Current:true, GroupID:12, ", 0), 0u) << s;
  EXPECT_NE(s.find(R"(Path:"docs/a.txt")"), std::string::npos) << s;
  EXPECT_NE(s.find("ModTime:time.Date(2024, time.March, 5, 4, 7, 9, 500000000, time.UTC)"),
            std::string::npos)
      << s;
}

}  // namespace
}  // namespace mervox::fileinfo
