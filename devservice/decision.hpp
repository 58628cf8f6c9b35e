// devservice/decision: what the service answers to an uploaded record.
//
// The rules, given the record R and the current entry E at its path, in the
// order they are tried:
//   - a forced conflict (test control): "conflict";
//   - a deleted record: keep E when it is live and E's service time is after
//     R's local change ("uploaded", the other device's newer version wins);
//     otherwise store the deletion, with or without an entry ("uploaded");
//   - a folder: create or update the entry ("uploaded");
//   - a file whose hash equals live E's: store R when its mode or times
//     differ ("uploaded");
//   - a file where E is live with other content and E's service time is after
//     R's local change: "conflict";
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

UploadAction DecideUpload(const FileRecord& r, const std::optional<FileRecord>& existing,
                          bool contentStored, bool forcedConflict);

// Empty when the record can be taken in: a clean path that agrees with Name
// and Dir, a size that is not negative and, for a live file, a hash text whose
// size is the record's (the empty text only for an empty file).
std::string CheckUploadRecord(const FileRecord& r);

// The content the service must hold for a live file record: the SHA-256 of a
// non-empty file, empty for an empty one.
std::string ContentKey(const FileRecord& r);

}  // namespace devservice
