/*
 * Converts file records and list requests from JSON text to typed values, writes records back, and
 * reads single keys from other bodies. Text goes through Parse first, then each value through a
 * Read helper. These helpers share one convention: null leaves the target as it was, a wrong type
 * gives a Data error, and an empty Error means success. Keys match without regard to case.
 */
#include "devservice/record.hpp"

#include <limits>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "devservice/paths.hpp"

namespace devservice {

namespace {

// The key is named as this code spells it, not as the body did: "id": true gives: value of "ID" is
// not a 64-bit integer.
base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Error(base::ErrorKind::Data,
                     "value of \"" + std::string(key) + "\" is not " + std::string(want));
}

base::Error ReadInt(const OJson& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  // is_number_integer also holds for unsigned values, hence the second test. Numbers with a
  // fraction or exponent are stored as floating point and are refused, even 1.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  // The range is checked before the cast: 9223372036854775808 is one too many and would otherwise
  // turn negative.
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return TypeError(key, "a 64-bit integer");
}

// Takes signed and unsigned storage alike, as a value built in code may be signed though it is not
// negative. 4294967295 passes; 4294967296 and -1 are refused.
base::Error ReadUint32(const OJson& v, std::string_view key, uint32_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFull) {
    out = static_cast<uint32_t>(v.get<uint64_t>());
    return {};
  }
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0 &&
      v.get<int64_t>() <= 0xFFFFFFFFll) {
    out = static_cast<uint32_t>(v.get<int64_t>());
    return {};
  }
  return TypeError(key, "an unsigned 32-bit integer");
}

base::Error ReadBool(const OJson& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(key, "true or false");
  out = v.get<bool>();
  return {};
}

base::Error ReadString(const OJson& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(key, "a string");
  out = v.get<std::string>();
  return {};
}

// A string that does not parse gives the same error as a wrong type, so the message names the key
// and the parser's own error is dropped.
base::Error ReadTime(const OJson& v, std::string_view key, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(key, "an RFC 3339 time");
  auto t = base::Time::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t.ok()) return TypeError(key, "an RFC 3339 time");
  out = *t;
  return {};
}

// Bodies come from outside: the bounded reader of base (nesting depth, value
// and member counts). None of our bodies nests deeper than 3.
base::Result<OJson> Parse(std::string_view text) { return base::ParseOrderedJSON(text); }

}  // namespace

std::string FormatTime(base::Time t) { return t.FormatRFC3339Nano(); }

// Each key written here needs a lower-case branch in RecordFromJSON. Without one the field would
// be lost without an error on the way back, since unknown keys are ignored there.
OJson RecordToJSON(const FileRecord& r) {
  OJson j = OJson::object();
  j["ID"] = r.ID;
  j["FileID"] = r.FileID;
  j["Current"] = r.Current;
  j["GroupID"] = r.GroupID;
  j["IsDir"] = r.IsDir;
  j["Path"] = r.Path;
  j["Hash"] = r.Hash;
  j["Name"] = r.Name;
  j["Dir"] = r.Dir;
  j["Size"] = r.Size;
  j["MetadataVersion"] = r.MetadataVersion;
  j["Metadata"] = r.Metadata;
  j["ModTime"] = FormatTime(r.ModTime);
  j["ChangeTime"] = FormatTime(r.ChangeTime);
  j["Mode"] = r.Mode;
  j["Deleted"] = r.Deleted;
  j["LocalUpdated"] = r.LocalUpdated;
  j["ServerUpdatedAt"] = FormatTime(r.ServerUpdatedAt);
  j["LocalUpdatedAt"] = FormatTime(r.LocalUpdatedAt);
  j["CreatedAt"] = FormatTime(r.CreatedAt);
  j["UpdatedAt"] = FormatTime(r.UpdatedAt);
  return j;
}

std::string RecordToText(const FileRecord& r) {
  // Our texts came from JSON or from our own code, so they are valid UTF-8;
  // replace rather than throw should that ever not hold.
  return RecordToJSON(r).dump(-1, ' ', false, OJson::error_handler_t::replace);
}

base::Result<FileRecord> RecordFromText(std::string_view text) {
  auto j = Parse(text);
  if (!j.ok()) return j.error();
  return RecordFromJSON(*j);
}

// Keys that are absent or null keep the defaults of FileRecord, and the first bad value ends the
// reading. Only types are checked: whether path, name and dir agree is for CheckRecordPath.
base::Result<FileRecord> RecordFromJSON(const OJson& j) {
  if (!j.is_object()) return base::Error(base::ErrorKind::Data, "record is not a JSON object");
  FileRecord r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // "GroupID", "groupid" and "GROUPID" all become "groupid", so the names compared below must be
    // in lower case. If several spellings appear, a later value overwrites an earlier one unless
    // it is null.
    const std::string k = base::ToLower(it.key());
    const OJson& v = it.value();
    base::Error err;
    if (k == "id")
      err = ReadInt(v, "ID", r.ID);
    else if (k == "fileid")
      err = ReadInt(v, "FileID", r.FileID);
    else if (k == "current")
      err = ReadBool(v, "Current", r.Current);
    else if (k == "groupid")
      err = ReadInt(v, "GroupID", r.GroupID);
    else if (k == "isdir")
      err = ReadBool(v, "IsDir", r.IsDir);
    else if (k == "path")
      err = ReadString(v, "Path", r.Path);
    else if (k == "hash")
      err = ReadString(v, "Hash", r.Hash);
    else if (k == "name")
      err = ReadString(v, "Name", r.Name);
    else if (k == "dir")
      err = ReadString(v, "Dir", r.Dir);
    else if (k == "size")
      err = ReadInt(v, "Size", r.Size);
    else if (k == "metadataversion")
      err = ReadInt(v, "MetadataVersion", r.MetadataVersion);
    else if (k == "metadata")
      err = ReadString(v, "Metadata", r.Metadata);
    else if (k == "modtime")
      err = ReadTime(v, "ModTime", r.ModTime);
    else if (k == "changetime")
      err = ReadTime(v, "ChangeTime", r.ChangeTime);
    else if (k == "mode")
      err = ReadUint32(v, "Mode", r.Mode);
    else if (k == "deleted")
      err = ReadBool(v, "Deleted", r.Deleted);
    else if (k == "localupdated")
      err = ReadBool(v, "LocalUpdated", r.LocalUpdated);
    else if (k == "serverupdatedat")
      err = ReadTime(v, "ServerUpdatedAt", r.ServerUpdatedAt);
    else if (k == "localupdatedat")
      err = ReadTime(v, "LocalUpdatedAt", r.LocalUpdatedAt);
    else if (k == "createdat")
      err = ReadTime(v, "CreatedAt", r.CreatedAt);
    else if (k == "updatedat")
      err = ReadTime(v, "UpdatedAt", r.UpdatedAt);
    // Unknown keys are ignored, as the agent ignores ours.
    if (err) return err;
  }
  return r;
}

// Returns the reason for a refusal, or an empty string. The path is checked first because BaseName
// and DirName expect a clean one. For "a/b.txt" the name must be "b.txt" and the dir "a"; for
// "b.txt" the dir must be empty.
std::string CheckRecordPath(const FileRecord& r) {
  std::string why = CheckRelativePath(r.Path);
  if (!why.empty()) return why;
  if (r.Name != BaseName(r.Path)) return "name does not match the path";
  if (r.Dir != DirName(r.Path)) return "dir does not match the path";
  return {};
}

// An absent or null key keeps its default in ListRequest, so even "{}" is accepted; a caller that
// needs a group has to check for it.
base::Result<ListRequest> ListRequestFromText(std::string_view text) {
  auto j = Parse(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error(base::ErrorKind::Data, "request is not a JSON object");
  ListRequest req;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string k = base::ToLower(it.key());
    base::Error err;
    if (k == "groupid")
      err = ReadInt(it.value(), "GroupID", req.GroupID);
    else if (k == "dirsts")
      err = ReadTime(it.value(), "DirsTS", req.DirsTS);
    else if (k == "filests")
      err = ReadTime(it.value(), "FilesTS", req.FilesTS);
    if (err) return err;
  }
  return req;
}

base::Result<OJson> ParseObject(std::string_view text) {
  auto j = Parse(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error(base::ErrorKind::Data, "body is not a JSON object");
  return j;
}

// The result points into obj, so it is valid only while obj lives unchanged; it is null when no
// key matches.
const OJson* FindKey(const OJson& obj, std::string_view key) {
  const OJson* found = nullptr;
  // The last of several keys that differ only in case wins, as in the record.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) found = &it.value();
  return found;
}

// The fallback stands in for a missing key and for null, as ReadInt then leaves out untouched. A
// value of the wrong type is an error and never becomes the fallback. The other getters work the
// same way.
base::Result<int64_t> GetInt(const OJson& obj, std::string_view key, int64_t fallback) {
  const OJson* v = FindKey(obj, key);
  if (!v) return fallback;
  int64_t out = fallback;
  if (auto err = ReadInt(*v, key, out)) return err;
  return out;
}

base::Result<std::string> GetString(const OJson& obj, std::string_view key, std::string fallback) {
  const OJson* v = FindKey(obj, key);
  if (!v) return fallback;
  std::string out = std::move(fallback);
  if (auto err = ReadString(*v, key, out)) return err;
  return out;
}

// Only JSON true and false count; 0, 1 and "true" are errors.
base::Result<bool> GetBool(const OJson& obj, std::string_view key, bool fallback) {
  const OJson* v = FindKey(obj, key);
  if (!v) return fallback;
  bool out = fallback;
  if (auto err = ReadBool(*v, key, out)) return err;
  return out;
}

// A string that is no RFC 3339 time, the empty string included, is an error and does not give the
// fallback.
base::Result<base::Time> GetTime(const OJson& obj, std::string_view key, base::Time fallback) {
  const OJson* v = FindKey(obj, key);
  if (!v) return fallback;
  base::Time out = fallback;
  if (auto err = ReadTime(*v, key, out)) return err;
  return out;
}

}  // namespace devservice
