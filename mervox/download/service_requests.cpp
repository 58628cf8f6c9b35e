/*
 * Asks the service for a login token, the groups of an email, a group's statistics and its
 * download list. Token, groups and statistics are read whole into memory under a size limit,
 * parsed, and returned to the caller. The list can be long, so a task of its own requests it and
 * hands the open body over unread through a queue, trying again while the connection fails. The
 * token and group answers are decoded by Go's rules: letter case of keys is ignored, null counts
 * as absent, and a wrong type is a Data error in Go's words.
 */
#include "mervox/download/service_requests.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/json.hpp"
#include "base/output.hpp"
#include "base/select.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "mervox/download/deliver.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/multipart/multipart.hpp"
#include "mervox/network/connection_error.hpp"
#include "mervox/network/errors.hpp"
#include "mervox/network/http_client.hpp"

namespace mervox::download {

namespace {

// 4 MiB, for the token and statistics answers.
constexpr size_t kSmallBodyLimit = 4 << 20;
// 32 MiB, since this answer grows with the number of groups.
constexpr size_t kGroupsBodyLimit = 32 << 20;

// The JSON type words of Go's decoder errors.
std::string_view TypeWord(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// where is "value" for a whole value, or "struct field" with its name. A GroupID sent as text
// gives "json: cannot unmarshal string into Go struct field ServerGroup.GroupID of type int64".
base::Error Unmarshal(const nlohmann::json& v, std::string_view where, std::string_view type) {
  return base::Error(
      base::ErrorKind::Data,
      fmt::format("json: cannot unmarshal {} into Go {} of type {}", TypeWord(v), where, type));
}

// The member whose key equals name, else one that equals it without regard
// to letter case (the service's keys are read like that).
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  // obj must be an object. The pointer returned points into it and is good only while obj lives
  // unchanged.
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  // Keys are held sorted, so among several spellings the first in byte order wins: for "token",
  // "TOKEN" comes before "Token".
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), name)) return &*it;
  return nullptr;
}

base::Result<std::string> ReadBody(network::Response& r, size_t limit) {
  // The result is kept before the close, so a failed read still closes the body, and a failed
  // close does not spoil a good read.
  auto body = network::ReadAll(r, limit);
  (void)r.Close();
  return body;
}

// GETs req and reads the whole body of a 200 (at most limit bytes); any other
// status is "bad status: ...". The body is closed in every case.
base::Result<std::string> GetBody(const base::Context& ctx, network::Request req, size_t limit) {
  auto resp = network::Do(ctx, std::move(req));
  if (!resp) return resp.error();
  // Other 2xx answers, such as 204, fail here too.
  if ((*resp)->StatusCode() != 200) {
    (void)(*resp)->Close();
    return network::BadStatus((*resp)->StatusCode());
  }
  return ReadBody(**resp, limit);
}

}  // namespace

std::string DownloadPostRequest::ToJSON() const {
  // The ordered type keeps GroupID first; the plain one would sort the keys and put it last.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["GroupID"] = GroupID;
  j["DirsTS"] = DirsTS.FormatRFC3339Nano();
  j["FilesTS"] = FilesTS.FormatRFC3339Nano();
  return j.dump();
}

base::Result<std::string> AuthToken(const base::Context& ctx,
                                    const std::string& downloadTokenBaseURL,
                                    const std::string& requestAuthToken) {
  network::Request req;
  req.url = downloadTokenBaseURL + "/" + network::PathSegmentEscape(requestAuthToken);
  // The request token is the user's password: error texts show the route only.
  req.shownURL = downloadTokenBaseURL + "/...";
  req.timeout = kLoginRequestTimeout;
  auto body = GetBody(ctx, std::move(req), kSmallBodyLimit);
  if (!body) return body.error();
  auto j = base::ParseJSON(*body);
  // The parser quotes what it last read, which may be part of a token.
  if (!j) return base::Error(base::ErrorKind::Data, "login token exchange: the answer is not JSON");
  const char* kType = "download.AuthResponseToken";
  // A null answer goes on as an empty object and so ends as "holds no token", not as a type error.
  if (j->is_null()) j = nlohmann::json::object();
  if (!j->is_object()) return Unmarshal(*j, "value", kType);
  // Whatever "error" holds besides null fails the exchange, even next to a token. The message
  // names only its JSON type, not its content.
  if (const auto* e = Member(*j, "error"); e && !e->is_null())
    return Unmarshal(*e, "struct field AuthResponseToken.error", "error");
  const auto* t = Member(*j, "token");
  if (t && !t->is_null() && !t->is_string())
    return Unmarshal(*t, "struct field AuthResponseToken.token", "string");
  // get_ref throws on a value that is not text, so the type check above has to come first.
  if (!t || t->is_null() || t->get_ref<const std::string&>().empty())
    return base::Error(base::ErrorKind::Data, "login token exchange: the answer holds no token");
  return t->get<std::string>();
}

base::Result<std::vector<ServerGroup>> ParseServerGroups(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return base::Error(base::ErrorKind::Data, j.error().Text());
  std::vector<ServerGroup> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return Unmarshal(*j, "value", "[]download.ServerGroup");
  for (const auto& g : *j) {
    ServerGroup sg;
    // A null element still yields a group with default fields, so the result is as long as the
    // array.
    if (g.is_null()) {
      out.push_back(sg);
      continue;
    }
    if (!g.is_object()) return Unmarshal(g, "value", "download.ServerGroup");
    if (const auto* id = Member(g, "GroupID"); id && !id->is_null()) {
      // The parser stores 7 as unsigned and -7 as signed. 9223372036854775808 is unsigned but one
      // above the int64 maximum, and is_number_integer holds for it too; without the second
      // branch's unsigned test it would wrap to a negative ID. 7.0 is a float and is refused.
      if (id->is_number_unsigned() &&
          id->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        sg.GroupID = static_cast<int64_t>(id->get<uint64_t>());
      else if (id->is_number_integer() && !id->is_number_unsigned())
        sg.GroupID = id->get<int64_t>();
      else
        return Unmarshal(*id, "struct field ServerGroup.GroupID", "int64");
    }
    if (const auto* name = Member(g, "Name"); name && !name->is_null()) {
      if (!name->is_string()) return Unmarshal(*name, "struct field ServerGroup.Name", "string");
      sg.Name = name->get<std::string>();
    }
    out.push_back(std::move(sg));
  }
  return out;
}

base::Result<std::vector<ServerGroup>> Groups(const base::Context& ctx, const std::string& groupURL,
                                              const std::string& email,
                                              const std::string& authToken) {
  network::Request req;
  req.url = groupURL + "/" + network::PathSegmentEscape(email);
  req.headers = {{"Authorization", "Bearer " + authToken}};
  req.timeout = kLoginRequestTimeout;
  auto body = GetBody(ctx, std::move(req), kGroupsBodyLimit);
  if (!body) return body.error();
  return ParseServerGroups(*body);
}

base::Result<fileinfo::StatsV2> StatsV2(const base::Context& ctx, const std::string& authToken,
                                        const std::string& statsURL, int64_t groupID) {
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  // Both times stay at their default, so the statistics are not asked for relative to a time of
  // the caller's.
  DownloadPostRequest body{groupID, base::Time(), base::Time()};
  std::map<std::string, std::string> form{{"json", body.ToJSON()}};
  if (base::Error e = ctx.Err(); !e.ok()) return e;
  auto resp = multipart::Post(ctx, authToken, statsURL, form, "", nullptr, kStatsRequestTimeout);
  if (!resp) return resp.error();
  auto text = ReadBody(**resp, kSmallBodyLimit);
  if (!text) return text.error();
  return fileinfo::StatsV2FromJSON(*text);
}

ItemListResult ItemList(const base::Context& ctx, network::NetworkDownCh networkDownCh,
                        const std::string& authToken, const std::string& itemURL, int64_t groupID,
                        base::Time dirsTS, base::Time filesTS, base::Duration retry) {
  ItemListResult out{base::Chan<std::shared_ptr<network::ReadCloser>>(0),
                     base::Chan<base::Error>(0)};
  // Everything is captured by value because the task outlives this call; the copy of out refers to
  // the same queues the caller receives from.
  base::Go("itemlist", [ctx, networkDownCh, authToken, itemURL, groupID, dirsTS, filesTS, retry,
                        out] {
    auto fail = [&](const base::Error& e) { Deliver(ctx, out.err, e); };
    // The inner lambda lets each return below end up at the two Close calls after it.
    [&] {
      if (base::Error e = ctx.Err(); !e.ok()) return fail(e);
      DownloadPostRequest body{groupID, dirsTS, filesTS};
      std::map<std::string, std::string> form{{"json", body.ToJSON()}};
      if (base::Error e = ctx.Err(); !e.ok()) return fail(e);
      // There is no limit on attempts: the loop ends with a delivered body, an error that is not a
      // connection error, or the end of ctx.
      while (true) {
        auto resp = multipart::Post(ctx, authToken, itemURL, form, "", nullptr);
        if (resp) {
          std::shared_ptr<network::ReadCloser> b = *resp;
          // Once delivered, the body is the receiver's to close; if nobody took it, it is closed
          // here.
          if (!Deliver(ctx, out.body, b)) (void)b->Close();
          return;
        }
        base::Error err = resp.error();
        if (!network::IsConnectionError(err)) {
          base::Println("DownloadItemList PostMultipart error:", err.Text());
          return fail(err);
        }
        base::Println("DownloadItemList PostMultipart network error - retry:", groupID, err.Text());
        // The empty File is only a signal. TrySend does not wait, so a receiver that is busy
        // cannot hold up the retry.
        if (!networkDownCh.TrySend(std::make_shared<fileinfo::File>()))
          base::Println("networkDownCh blocked");
        if (!base::Sleep(ctx, retry).ok()) {
          base::Println("DownloadItemList context cancelled");
          // Reports the last connection error, not the cancellation that ended the wait.
          return fail(err);
        }
      }
    }();
    // A receiver waiting on either queue wakes without a value once both are closed.
    out.body.Close();
    out.err.Close();
  });
  return out;
}

}  // namespace mervox::download
