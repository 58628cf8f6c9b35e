// mervox/cmd/wire: the records of the local channel and their JSON forms.
//
// WSRequest is the plaintext of every request envelope and of the agent's
// login notice; WDStatus is one folder's status in a "ping" exchange. Reading
// follows the tray app's encoder and the agent's historic decoder: keys match
// case-insensitively, unknown keys are ignored, null leaves a field as it is,
// the last of repeated keys wins. Writing keeps the records' field order.
// GoValue and GoRecord print values the way the agent's diagnostic lines
// always have ("%v" and "%#v"). Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mervox/cmd/conf.hpp"

namespace mervox::cmd {

struct WSRequest {
  std::string Type;
  base::Json ID;    // any JSON value; null when missing
  base::Json Data;  // any JSON value; null when missing
};

// Reads a plaintext into r: a JSON object (or null) whose "Type" is text or
// null; anything else is an error.
base::Error ReadWSRequest(std::string_view plaintext, WSRequest& r);
// {"Type":..,"ID":..,"Data":..}.
OrderedJson WSRequestToJson(const WSRequest& r);

// The login notice: {"Type":"auth request","ID":"","Data":""}.
WSRequest LoginNotice();

struct WDStatus {
  // "Error" is always null when the agent writes it; a row read with any
  // other value there is refused.
  bool Enabled = false;
  int64_t GroupID = 0;
  std::string Name;
  std::string Path;
  std::string Status;
};

// Reads the JSON list of a "ping" request's Data ("null" is the empty list).
base::Result<std::vector<WDStatus>> ParseWDStatusList(std::string_view text);
// [{"Error":null,"Enabled":..,"GroupID":..,"Name":..,"Path":..,"Status":..},...], "[]" when empty.
OrderedJson WDStatusListToJson(const std::vector<WDStatus>& list);

// The JSON text of a value; bytes that are not UTF-8 become U+FFFD.
std::string Dump(const OrderedJson& j);

// "%v" of a decoded JSON value: 42, 1.5, true, <nil>, text as it is,
// [a b], map[k:v].
std::string GoValue(const base::Json& v);
// "%#v" of a request: cmd.WSRequest{Type:"x", ID:"y", Data:interface {}(nil)}.
std::string GoRecord(const WSRequest& r);

}  // namespace mervox::cmd
