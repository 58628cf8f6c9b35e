/*
 * Decides by plain comparison what becomes of an uploaded record; nothing here reads or writes the
 * store. CheckUploadRecord rejects malformed records, DecideUpload picks the action from the
 * record, the current entry and flags its caller has worked out, and ContentKey names the blob a
 * record needs. The order of the tests in DecideUpload is the rule itself.
 */
#include "devservice/decision.hpp"

#include "devservice/digest.hpp"

namespace devservice {

const char* UploadActionName(UploadAction a) {
  switch (a) {
    case UploadAction::kKeep:
      return "keep";
    case UploadAction::kStore:
      return "store";
    case UploadAction::kConflict:
      return "conflict";
    case UploadAction::kNeedContent:
      return "need content";
  }
  return "?";
}

static bool Live(const std::optional<FileRecord>& e) { return e && !e->Deleted; }

UploadAction DecideUpload(const FileRecord& r, const std::optional<FileRecord>& e,
                          bool contentStored, bool forcedConflict, Unseen unseen) {
  if (forcedConflict) return UploadAction::kConflict;
  if (r.Deleted) {
    if (Live(e) && unseen.entry) return UploadAction::kKeep;
    if (r.IsDir && unseen.below) return UploadAction::kKeep;
    return UploadAction::kStore;
  }
  // A folder never takes the place of a file its device has not had: that
  // file's content would be gone from the service, and the devices that
  // hold it would remove it as the version the folder replaced.
  if (r.IsDir) return Live(e) && !e->IsDir && unseen.entry ? UploadAction::kConflict
                                                            : UploadAction::kStore;
  // Folders are left out because a folder with an empty hash would otherwise equal an empty file.
  // This test comes before the unseen one, so equal content is no conflict.
  if (Live(e) && !e->IsDir && e->Hash == r.Hash) {
    bool same = e->Mode == r.Mode && e->ModTime == r.ModTime && e->ChangeTime == r.ChangeTime;
    return same ? UploadAction::kKeep : UploadAction::kStore;
  }
  if (Live(e) && unseen.entry) return UploadAction::kConflict;
  if (r.Hash.empty() || contentStored) return UploadAction::kStore;
  return UploadAction::kNeedContent;
}

std::string CheckUploadRecord(const FileRecord& r) {
  std::string why = CheckRecordPath(r);
  if (!why.empty()) return why;
  if (r.Size < 0) return "size is negative";
  // Folders and deletions carry no content, so their hash is not looked at.
  if (r.IsDir || r.Deleted) return {};
  if (r.Hash.empty()) return r.Size == 0 ? std::string() : "a non-empty file has no hash";
  auto h = ParseHashText(r.Hash);
  if (!h.ok()) return "hash is not a content hash";
  if (h->size != r.Size) return "hash does not match the size";
  return {};
}

// A malformed hash also gives an empty key, so only a record that passed CheckUploadRecord can be
// read as "needs no content".
std::string ContentKey(const FileRecord& r) {
  if (r.Hash.empty()) return {};
  auto h = ParseHashText(r.Hash);
  return h.ok() ? h->sha256 : std::string();
}

}  // namespace devservice
