/*
 * Checks the upload rules with two tables, one for DecideUpload and one for CheckUploadRecord.
 * Small builders make records that all stand at the same path, and wrappers then mark them as
 * stored, deleted or touched, so a row reads as "this record meets that entry". No store or server
 * is involved: whether the content is held and what the device has seen are given in the row. A
 * failing row prints its name and the loop goes on to the next.
 */
#include "devservice/decision.hpp"

#include <gtest/gtest.h>

namespace devservice {
namespace {

// Three moments 100 seconds apart, in rising order; rows use them to put a local change before or
// after the entry's service time.
const base::Time T1 = base::Time::FromUnix(1700000000);
const base::Time T2 = base::Time::FromUnix(1700000100);
const base::Time T3 = base::Time::FromUnix(1700000200);

// The number after the MD5 part is the content size, 3 here and 5 in the next text.
// CheckUploadRecord compares it with the record's Size.
const std::string kHashA =
    "v1_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
    "900150983cd24fb0d6963f7d28e17f72_3_text_plain_charset_utf-8.txt";
const std::string kHashB =
    "v1_sha256_2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824_md5_"
    "5d41402abc4b2a76b9719d911017c592_5_text_plain_charset_utf-8.txt";

// Builds a live file record that agrees with itself, with both file times fixed at T1. Two calls
// with the same hash and mode therefore differ in LocalUpdatedAt alone, which DecideUpload does
// not compare.
FileRecord File(std::string hash, base::Time localUpdated, uint32_t mode = 0644) {
  FileRecord r;
  r.GroupID = 7;
  r.Path = "a.txt";
  r.Name = "a.txt";
  r.Hash = std::move(hash);
  // The size follows the hash text: 0 for no hash, 3 for kHashA and 5 for anything else, so
  // another hash constant needs its own size here.
  r.Size = r.Hash.empty() ? 0 : (r.Hash == kHashA ? 3 : 5);
  r.Mode = mode;
  r.ModTime = r.ChangeTime = T1;
  r.LocalUpdatedAt = localUpdated;
  return r;
}

// Turns an uploaded record into the one the service holds. It sets Deleted either way, so a
// deleted record passed in comes out live unless the third argument says otherwise.
FileRecord Entry(FileRecord r, base::Time serverUpdated, bool deleted = false) {
  r.ServerUpdatedAt = serverUpdated;
  r.Deleted = deleted;
  return r;
}

FileRecord Deleted(FileRecord r) {
  r.Deleted = true;
  return r;
}

// Uses the file builder's path on purpose, so that a folder and a file can compete for one place.
// Its hash stays empty, like that of an empty file.
FileRecord Folder(base::Time localUpdated) {
  FileRecord r;
  r.GroupID = 7;
  r.IsDir = true;
  r.Path = r.Name = "a.txt";
  r.Mode = kModeDir | 0755;
  r.LocalUpdatedAt = localUpdated;
  return r;
}

// Moves ModTime alone, which is enough to make equal content worth storing again.
FileRecord Touched(FileRecord r) {
  r.ModTime = T2;
  return r;
}

// One row: the record r, the entry e at its path (nullopt for none), the inputs worked out by the
// caller, and the action wanted.
struct Case {
  const char* name;
  FileRecord r;
  std::optional<FileRecord> e;
  bool contentStored;
  bool forced;
  Unseen unseen;
  UploadAction want;
};

// The entry flag and the below flag are set apart, so a row shows which of the two decided.
// kUnseenBelow matters to a deleted folder only, which the deleted file row confirms by being
// stored.
constexpr Unseen kSeen{false, false};
constexpr Unseen kUnseen{true, false};
constexpr Unseen kUnseenBelow{false, true};

// The record's local times no longer decide anything: an entry is the other
// device's newer version only when this device was not told of it. The cases
// with R's local change after E's service time show that.
TEST(DecideUpload, Table) {
  // Several rows differ in one input to pin down one rule. With kHashA over a live kHashB entry,
  // unseen gives a conflict though the content is held, seen and held gives a store, and seen but
  // not held asks for the content. When that entry is deleted, the unseen flag no longer counts:
  // the record is treated as new and its content is asked for. The "noticed late" row has a local
  // change at T3 against a service time of T2 and still conflicts.
  const Case cases[] = {
      {"forced conflict wins over everything", File(kHashA, T2), std::nullopt, true, true, kSeen,
       UploadAction::kConflict},
      // Deletions.
      {"deletion without an entry is stored", Deleted(File(kHashA, T2)), std::nullopt, false, false,
       kSeen, UploadAction::kStore},
      {"deletion of an unseen live entry keeps it", Deleted(File(kHashA, T3)),
       Entry(File(kHashB, T1), T2), false, false, kUnseen, UploadAction::kKeep},
      {"deletion of a seen live entry is stored", Deleted(File(kHashA, T1)),
       Entry(File(kHashB, T1), T2), false, false, kSeen, UploadAction::kStore},
      {"deletion over a deleted entry is stored", Deleted(File(kHashA, T1)),
       Entry(File(kHashA, T1), T3, true), false, false, kUnseen, UploadAction::kStore},
      {"deleted folder over an unseen entry below stays", Deleted(Folder(T3)),
       Entry(Folder(T1), T1), false, false, kUnseenBelow, UploadAction::kKeep},
      {"deleted folder with everything below seen is stored", Deleted(Folder(T1)),
       Entry(Folder(T1), T1), false, false, kSeen, UploadAction::kStore},
      {"a deleted file is not kept for entries below its path", Deleted(File(kHashA, T1)),
       Entry(File(kHashA, T1), T1), false, false, kUnseenBelow, UploadAction::kStore},
      // Folders.
      {"new folder", Folder(T1), std::nullopt, false, false, kSeen, UploadAction::kStore},
      {"folder over an unseen folder entry", Folder(T1), Entry(Folder(T1), T3), false, false,
       kUnseen, UploadAction::kStore},
      {"folder over an unseen file entry", Folder(T1), Entry(File(kHashA, T1), T3), false, false,
       kUnseen, UploadAction::kConflict},
      {"folder over a seen file entry", Folder(T3), Entry(File(kHashA, T1), T2), false, false,
       kSeen, UploadAction::kStore},
      {"folder over a deleted unseen file entry", Folder(T1), Entry(File(kHashA, T1), T3, true),
       false, false, kUnseen, UploadAction::kStore},
      // Same content.
      {"same hash, same mode and times: nothing to store", File(kHashA, T3),
       Entry(File(kHashA, T1), T2), false, false, kSeen, UploadAction::kKeep},
      {"same hash, other times: stored", Touched(File(kHashA, T3)), Entry(File(kHashA, T1), T2),
       false, false, kSeen, UploadAction::kStore},
      {"same hash, other mode: stored", File(kHashA, T3, 0600), Entry(File(kHashA, T1), T2), false,
       false, kSeen, UploadAction::kStore},
      {"same hash even when the entry is unseen", Touched(File(kHashA, T1)),
       Entry(File(kHashA, T1), T3), false, false, kUnseen, UploadAction::kStore},
      {"same empty content", File("", T3), Entry(File("", T1), T2), false, false, kSeen,
       UploadAction::kKeep},
      // Conflicts.
      {"other content in an unseen entry", File(kHashA, T1), Entry(File(kHashB, T1), T2), true,
       false, kUnseen, UploadAction::kConflict},
      {"other content in an unseen entry, noticed late", File(kHashA, T3),
       Entry(File(kHashB, T1), T2), true, false, kUnseen, UploadAction::kConflict},
      {"an unseen folder at the path of a file", File(kHashA, T1), Entry(Folder(T1), T2), true,
       false, kUnseen, UploadAction::kConflict},
      {"other content in a seen entry, content held", File(kHashA, T1),
       Entry(File(kHashB, T1), T2), true, false, kSeen, UploadAction::kStore},
      {"other content in a seen entry, content wanted", File(kHashA, T3),
       Entry(File(kHashB, T1), T2), false, false, kSeen, UploadAction::kNeedContent},
      {"a deleted unseen entry is no conflict", File(kHashA, T1),
       Entry(File(kHashB, T1), T3, true), false, false, kUnseen, UploadAction::kNeedContent},
      {"the same hash in a deleted entry, content held", File(kHashA, T1),
       Entry(File(kHashA, T1), T3, true), true, false, kUnseen, UploadAction::kStore},
      // New files.
      {"new file, content held", File(kHashA, T1), std::nullopt, true, false, kSeen,
       UploadAction::kStore},
      {"new file, content wanted", File(kHashA, T1), std::nullopt, false, false, kSeen,
       UploadAction::kNeedContent},
      {"new empty file needs no content", File("", T1), std::nullopt, false, false, kSeen,
       UploadAction::kStore},
  };
  for (const Case& c : cases) {
    // Names are compared instead of enum values so that a failure prints words. One side is made a
    // std::string because two char pointers would be compared by address.
    EXPECT_EQ(UploadActionName(DecideUpload(c.r, c.e, c.contentStored, c.forced, c.unseen)),
              std::string(UploadActionName(c.want)))
        << c.name;
  }
}

TEST(CheckUploadRecord, Table) {
  // Starts from an accepted file in a subfolder and lets the row spoil it. Name stays "a.txt" from
  // the builder, so Path and Dir are all that must be moved to docs.
  auto with = [](auto change) {
    FileRecord r = File(kHashA, T1);
    r.Path = "docs/a.txt";
    r.Dir = "docs";
    change(r);
    return r;
  };
  // The expected text is compared whole, so these rows also fix the wording of the messages.
  struct {
    const char* name;
    FileRecord r;
    std::string want;  // empty: accepted
  } cases[] = {
      {"a good file", with([](FileRecord&) {}), ""},
      {"absolute path", with([](FileRecord& r) {
         // Dir is changed along with Path so that the two still agree and the leading slash is the
         // only thing wrong. The next rows do the same.
         r.Path = "/docs/a.txt";
         r.Dir = "/docs";
       }),
       "path is absolute"},
      {"empty element", with([](FileRecord& r) {
         // The parent of "docs//a.txt" is "docs/", what stands before the last slash.
         r.Path = "docs//a.txt";
         r.Dir = "docs/";
       }),
       "path has an empty element"},
      {"dot-dot element", with([](FileRecord& r) {
         // The dot-dot element is refused even at the front, where it would lead out of the
         // group's tree.
         r.Path = "../a.txt";
         r.Dir = "..";
       }),
       "path has a \".\" or \"..\" element"},
      {"dot element", with([](FileRecord& r) {
         // A single dot is refused too, although it would name the same file, so one file has one
         // spelling.
         r.Path = "./a.txt";
         r.Dir = ".";
       }),
       "path has a \".\" or \"..\" element"},
      {"empty path", with([](FileRecord& r) { r.Path = r.Dir = r.Name = ""; }), "path is empty"},
      {"trailing slash", with([](FileRecord& r) { r.Path = "docs/a.txt/"; }),
       "path has an empty element"},
      {"name disagrees", with([](FileRecord& r) { r.Name = "b.txt"; }),
       "name does not match the path"},
      {"dir disagrees", with([](FileRecord& r) { r.Dir = ""; }), "dir does not match the path"},
      {"negative size", with([](FileRecord& r) { r.Size = -1; }), "size is negative"},
      {"size disagrees with the hash", with([](FileRecord& r) { r.Size = 4; }),
       "hash does not match the size"},
      {"no hash for content", with([](FileRecord& r) { r.Hash = ""; }),
       "a non-empty file has no hash"},
      {"not a hash", with([](FileRecord& r) { r.Hash = "md5:abc"; }), "hash is not a content hash"},
      {"empty file", with([](FileRecord& r) {
         // An empty hash goes with size 0 only; the "no hash for content" row keeps size 3 and is
         // refused.
         r.Hash = "";
         r.Size = 0;
       }),
       ""},
      {"deleted record needs no hash", with([](FileRecord& r) {
         // "x" could not be parsed as a hash, so acceptance shows that a deletion returns before
         // the hash is read.
         r.Hash = "x";
         r.Deleted = true;
       }),
       ""},
      {"folder needs no hash", with([](FileRecord& r) {
         // Size is still 3 from the builder: a folder's size is checked for its sign but not
         // against a hash.
         r.Hash = "";
         r.IsDir = true;
       }),
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckUploadRecord(c.r), c.want) << c.name;
}

}  // namespace
}  // namespace devservice
