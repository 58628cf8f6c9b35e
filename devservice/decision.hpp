// devservice/decision: what the service answers to an uploaded record.
//
// Each service token is one device. E is "unseen" by the uploading device
// when E's content was last changed through another token at a service time
// after R.ServerUpdatedAt, the version the device's change was made on (zero:
// it had none): the device did not have E when it made its change. Having
// been served a list that named E is not having E (its download may not have
// been applied), and a change of times or mode alone does not make an entry
// new to anyone. The rules, given the record R and the current entry E at
// its path, in the order they are tried:
//   - a forced conflict (test control): "conflict";
//   - a deleted record: keep E when it is live and unseen, and keep a folder
//     under which an unseen live entry stands ("uploaded": the other device's
//     version wins); otherwise store the deletion, with or without an entry
//     ("uploaded");
//   - a folder where E is a live file and unseen: "conflict" (the file's
//     content would be gone from the service, and the devices holding it
//     would remove it as the version the folder replaced);
//   - a folder: create or update the entry ("uploaded");
//   - a file whose hash equals live E's: store R when its mode or times
//     differ ("uploaded");
//   - a file where E is live with other content and unseen: "conflict";
//   - a file whose content the service holds: record it ("uploaded");
//   - otherwise ask for the content ("upload").
// Checks of the record itself (path, group, hash) come before, in
// CheckUploadRecord and the service. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "devservice/record.hpp"

namespace devservice {

enum class UploadAction {
  kKeep,         // answer "uploaded", store nothing
  kStore,        // store the record, answer "uploaded"
  kConflict,     // answer "conflict"
  kNeedContent,  // answer "upload" (or, with the content at hand, store it)
};

const char* UploadActionName(UploadAction a);

// What the uploading device has not seen: the entry itself, and (for a
// folder) a live entry below it.
struct Unseen {
  bool entry = false;
  bool below = false;
};

UploadAction DecideUpload(const FileRecord& r, const std::optional<FileRecord>& existing,
                          bool contentStored, bool forcedConflict, Unseen unseen);

// Empty when the record can be taken in: a clean path that agrees with Name
// and Dir, a size that is not negative and, for a live file, a hash text whose
// size is the record's (the empty text only for an empty file).
std::string CheckUploadRecord(const FileRecord& r);

// The content the service must hold for a live file record: the SHA-256 of a
// non-empty file, empty for an empty one.
std::string ContentKey(const FileRecord& r);

}  // namespace devservice
