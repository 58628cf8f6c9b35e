/*
 * Answers the service's HTTP requests. Service::Begin settles route, method and user from the
 * request head and returns an exchange with the endpoint bound as its completion callback; OnBody
 * then takes the body, and Finish runs the callback, attaches a planned reply fault and journals
 * the request. The endpoints share the store (records, users, groups), the blob store (contents),
 * the faults set by the test controls and the hub that announces changed groups. Push channels
 * pass through AdmitPush instead, which does its own checks and journaling.
 */
#include "devservice/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <optional>
#include <stdexcept>
#include <variant>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "devservice/decision.hpp"
#include "devservice/digest.hpp"
#include "devservice/multipart.hpp"
#include "devservice/paths.hpp"
#include "devservice/record.hpp"
#include "devservice/status.hpp"

namespace devservice {

// The first header of that name wins, compared without regard to letter case. An absent header and
// an empty one both give an empty view. The view points into the head, so it must not outlive it.
std::string_view RequestHead::Get(std::string_view name) const {
  for (const Header& h : headers)
    if (base::EqualFold(h.name, name)) return h.value;
  return {};
}

namespace {

// ---- routes ---------------------------------------------------------------

constexpr std::string_view kVerify = "/api/v1/users/verifylong";
constexpr std::string_view kListGroups = "/listgroups";
constexpr std::string_view kStatsMeta = "/api/v1/files/statsmetadata";
constexpr std::string_view kStats = "/api/v1/files/stats";
constexpr std::string_view kDownloadList = "/api/v1/files/downloadlist";
constexpr std::string_view kUpload = "/api/v1/files/upload";
constexpr std::string_view kDownload = "/api/v1/files/download";
// The agent's executables ("mervox-<platform>") on both channels, and the
// app's update feed and archives beside the released executables.
constexpr std::string_view kReleases = "/assets/releases/linux";
constexpr std::string_view kBetas = "/assets/betas/linux";
constexpr std::string_view kPush = "/wswithtoken";
constexpr std::string_view kList = "/list";
constexpr std::string_view kLogout = "/logout";
constexpr std::string_view kDev = "/_dev";

// One row of the route table. An empty method means that the table does not decide it: Begin works
// it out for the control routes from the rest of the path.
struct RouteDef {
  std::string_view name;
  bool exact;  // else the name is followed by "/" and the rest
  std::string_view method;
};

// The first match wins, but the order of the rows does not matter: a prefix route needs a "/"
// right after its name, so "/listgroups/x" cannot be taken by "/list", and
// "/api/v1/files/statsmetadata" is not equal to "/api/v1/files/stats".
constexpr RouteDef kRoutes[] = {
    {kStatsMeta, true, "POST"},  {kStats, true, "POST"},    {kDownloadList, true, "POST"},
    {kUpload, true, "POST"},     {kLogout, true, "GET"},    {kVerify, false, "GET"},
    {kListGroups, false, "GET"}, {kDownload, false, "GET"}, {kReleases, false, "GET"},
    {kBetas, false, "GET"},      {kPush, false, "GET"},     {kList, false, "GET"},
    {kDev, false, ""},
};

struct RouteMatch {
  // Points into the constant route table, so it stays valid after the match is copied or gone.
  // Null means that no route fits, and Begin also sets it to null to hide the controls.
  const RouteDef* def = nullptr;
  std::string path;  // the target's path, without the query
  std::string rest;  // after the route's name and its "/"
};

// Cuts the target at the first "?" or "#", then compares it with the table. "/list/7?x=1" gives
// path "/list/7" and rest "7"; "/list/" matches with an empty rest, while "/list" alone matches
// nothing. The rest is still percent-encoded, and each endpoint that needs it plain decodes it
// itself.
RouteMatch MatchRoute(std::string_view target) {
  RouteMatch m;
  size_t q = target.find_first_of("?#");
  m.path = std::string(target.substr(0, q));
  std::string_view path = m.path;
  for (const RouteDef& r : kRoutes) {
    if (r.exact) {
      if (path == r.name) {
        m.def = &r;
        return m;
      }
    } else if (path.size() > r.name.size() && path.substr(0, r.name.size()) == r.name &&
               path[r.name.size()] == '/') {
      m.def = &r;
      m.rest = std::string(path.substr(r.name.size() + 1));
      return m;
    }
  }
  return m;
}

// A route named in a test control: its path or the agent's route key.
std::optional<std::string_view> NormalizeRoute(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kKeys[] = {
      {"downloadTokenBaseURL", kVerify},
      {"listGroupsBaseURL", kListGroups},
      {"statsMetadataURL", kStatsMeta},
      {"statsURLV2", kStats},
      {"downloadListURL", kDownloadList},
      {"uploadURL", kUpload},
      {"downloadFileBaseURL", kDownload},
      {"binBaseURL", kReleases},
      {"binBaseURL-beta", kBetas},
      {"wsPath", kPush},
      {"listBaseURL", kList},
      {"logoutURL", kLogout},
  };
  for (const auto& [key, route] : kKeys)
    if (s == key) return route;
  // The control route is left out, so a control cannot set a failure or a reply fault on the
  // controls themselves and lock the tests out. The returned views refer to constants and outlive
  // the argument.
  for (const RouteDef& r : kRoutes)
    if (r.name != kDev && s == r.name) return r.name;
  return std::nullopt;
}

// ---- replies ----------------------------------------------------------------

Reply TextReply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(text);
  r.body += '\n';
  return r;
}

// Builds a text such as "404 <reason phrase>: no such file" from the code and the optional
// explanation; TextReply adds the final line break.
Reply StatusReply(int status, std::string_view why = {}) {
  std::string text = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  if (!why.empty()) {
    text += ": ";
    text += why;
  }
  return TextReply(status, std::move(text));
}

// Compact output on one line. With the replace handler, bytes that are not valid UTF-8 become the
// replacement character; the default handler would throw, and several callers, the endpoints among
// them, have no try block around this.
std::string Dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

Reply JsonReply(const OJson& j, int status = 200) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = Dump(j);
  return r;
}

Reply ControlError(std::string why) {
  OJson j = OJson::object();
  j["error"] = std::move(why);
  return JsonReply(j, 422);
}

// The extra keys are copied after "ok", so an extra key with that same name would overwrite it.
Reply ControlOK(OJson extra = OJson::object()) {
  OJson j = OJson::object();
  j["ok"] = true;
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  return JsonReply(j);
}

Reply Unauthorized() {
  Reply r = StatusReply(401, "missing or unknown service token");
  r.headers.push_back({"WWW-Authenticate", "Bearer"});
  return r;
}

Reply ServerError(const base::Error& e) { return StatusReply(500, e.Text()); }

// Escapes both kinds of quote too, so the result fits in attribute values as well as in text. Each
// input character is looked at once, so the "&" of an entity written here is not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only the title is escaped here. bodyHtml goes in as it is, so callers must pass names, paths and
// notes through HtmlEscape first, as ListPage and AppAsset do.
Reply HtmlReply(std::string_view title, std::string_view bodyHtml) {
  Reply r;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  r.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
           "</title></head>\n<body>\n<h1>" + HtmlEscape(title) + "</h1>\n" + std::string(bodyHtml) +
           "</body></html>\n";
  return r;
}

// A Range header of one range; nullopt when absent, malformed or of several
// ranges (then the whole content is sent, as a server may).
struct ByteRange {
  // False for a well-formed range that covers no byte of the content. ServeContent answers 416
  // then, and first and last have no meaning.
  bool satisfiable = true;
  int64_t first = 0, last = 0;
};

// With total 100, "bytes=90-200" gives 90 to 99, "bytes=-30" gives 70 to 99, and "bytes=100-" is
// unsatisfiable. "bytes=5-3" counts as malformed, so the whole content is sent. Both ends are
// inclusive.
std::optional<ByteRange> ParseRange(std::string_view h, int64_t total) {
  h = base::TrimSpace(h);
  if (h.substr(0, 6) != "bytes=") return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = base::TrimSpace(h.substr(0, dash)), b = base::TrimSpace(h.substr(dash + 1));
  ByteRange r;
  if (a.empty()) {  // the last b bytes
    auto n = ParseInt64(b);
    if (!n || *n < 0) return std::nullopt;
    if (*n == 0 || total == 0) return ByteRange{false, 0, 0};
    // Asking for more trailing bytes than there are gives the whole content: 500 of 100 would
    // start at -400 and is raised to 0.
    r.first = std::max<int64_t>(0, total - *n);
    r.last = total - 1;
    return r;
  }
  auto first = ParseInt64(a);
  if (!first || *first < 0) return std::nullopt;
  // For empty content this is -1, but it is never used: any first position is then at or past
  // total, and the check below returns before last is read.
  int64_t last = total - 1;
  if (!b.empty()) {
    auto l = ParseInt64(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, total - 1);
  }
  if (*first >= total) return ByteRange{false, 0, 0};
  r.first = *first;
  r.last = last;
  return r;
}

// The whole content, or the one range asked for.
Reply ServeContent(UniqueFd fd, int64_t total, std::string_view rangeHeader) {
  // total must be the number of bytes that fd can deliver, since offsets and lengths are worked
  // out from it alone. An empty content may come with an empty descriptor. On 416 the descriptor
  // is not handed on and closes with the parameter.
  Reply r;
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  r.headers.push_back({"Accept-Ranges", "bytes"});
  auto range = rangeHeader.empty() ? std::nullopt : ParseRange(rangeHeader, total);
  if (range && !range->satisfiable) {
    Reply bad = StatusReply(416, "range outside the content");
    bad.headers.push_back({"Content-Range", "bytes */" + std::to_string(total)});
    return bad;
  }
  r.file = std::move(fd);
  if (range) {
    r.status = 206;
    r.offset = range->first;
    // The ends are inclusive, hence the 1: "bytes=0-0" is a reply of one byte.
    r.length = range->last - range->first + 1;
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                              std::to_string(range->last) + "/" +
                                              std::to_string(total)});
  } else {
    r.offset = 0;
    r.length = total;
  }
  if (r.length == 0) r.file.Reset();  // nothing to read
  return r;
}

std::optional<std::string> BearerToken(const RequestHead& head) {
  // Trimming first means that a header holding only the scheme is six characters long and fails
  // the length test. The scheme may be in any letter case, and an empty token counts as none.
  std::string_view h = base::TrimSpace(head.Get("Authorization"));
  if (h.size() < 7 || !base::EqualFold(h.substr(0, 7), "Bearer ")) return std::nullopt;
  std::string_view token = base::TrimSpace(h.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace

// ---- the exchange -------------------------------------------------------------

struct Service::Impl {
  // One request: reads its body (a form, a JSON text or nothing), records it
  // in the journal and produces the reply through `complete`.
  class RequestExchange : public Exchange, private PartHandler {
   public:
    // The sink of a file part; a null sink discards the bytes.
    struct FileSink {
      // The exchange keeps only a plain pointer to a sink and never deletes it. Whoever supplies
      // one from the file hook must keep it alive until the exchange is done; Begin does so by
      // letting the callbacks share the Upload.
      virtual ~FileSink() = default;
      virtual base::Error Write(std::string_view bytes) = 0;
      virtual base::Error End() = 0;
    };
    using Complete = std::function<Reply(RequestExchange&)>;
    using FileHook = std::function<FileSink*(RequestExchange&, const PartHeader&)>;

    RequestExchange(Service& svc, const RequestHead& head, const RouteMatch& m, bool journaled)
        : svc_(svc),
          route_(m.def ? std::string(m.def->name) : std::string()),
          journaled_(journaled) {
      // The journal entry is begun here, from the head alone, so the time is that of the request's
      // arrival. Status and parts are filled in later.
      entry_.time = base::Time::SystemNow();
      entry_.method = head.method;
      // On this route the rest of the path is the credential itself, so the journal gets a fixed
      // text in its place.
      entry_.path = route_ == kVerify ? std::string(kVerify) + "/[hidden]" : m.path;
      entry_.route = route_;
      entry_.bearer = BearerToken(head).has_value();
      auto boundary = BoundaryFromContentType(head.Get("Content-Type"));
      // A multipart boundary in the Content-Type decides how the body is read. With one, the
      // reader splits it into parts and calls the On... methods below; without one, the bytes
      // collect in raw_.
      if (boundary.ok()) reader_.emplace(*boundary, static_cast<PartHandler&>(*this));
    }

    void SetComplete(Complete c) { complete_ = std::move(c); }
    void SetFileHook(FileHook h) { fileHook_ = std::move(h); }
    // A larger limit for a body that is not a form (the app archive's control).
    void SetRawLimit(size_t n) { maxRaw_ = n; }

    // Called with successive pieces of the body. After the first failure further bytes are
    // dropped, so a late piece can neither change the reason nor use more memory.
    void OnBody(std::string_view bytes) override {
      if (failed_) return;
      if (reader_) {
        if (auto err = reader_->Feed(bytes))
          Fail(err.IsKind(base::ErrorKind::Data) ? 422 : 500, err.Text());
        return;
      }
      // Tested before appending, so raw_ never grows past the limit. A body of exactly maxRaw_
      // bytes is still accepted.
      if (raw_.size() + bytes.size() > maxRaw_) {
        Fail(422, "body too large");
        return;
      }
      raw_.append(bytes);
    }

    // Tells the caller that reading more of the body is pointless. Finish still has to be called
    // to get the reply and the journal entry.
    bool Done() const override { return failed_; }

    // To be called once, after the body, since it moves the journal entry away. The callback runs
    // even when the body failed, so each one that depends on the body has to test failed() itself.
    Reply Finish() override {
      if (!failed_ && reader_)
        if (auto err = reader_->Finish()) Fail(422, err.Text());
      Reply reply = complete_ ? complete_(*this) : StatusReply(404);
      // Unknown and hidden routes have an empty name and are skipped. The fault is only attached
      // to the reply here; acting on it is left to whoever sends the reply.
      if (!route_.empty()) reply.fault = svc_.faults_.TakeReplyFault(route_);
      if (journaled_) {
        entry_.status = reply.status;
        svc_.journal_.Add(std::move(entry_));
      }
      return reply;
    }

    // What the body held.
    bool isForm() const { return reader_.has_value(); }
    bool failed() const { return failed_; }
    Reply FailureReply() const { return StatusReply(failStatus_, failText_); }
    // The first field of a name wins when it is sent twice. Null means that no such part came,
    // whereas a part without data gives an empty string. The pointer goes into fields_ and may
    // dangle once another part begins.
    const std::string* Field(std::string_view name) const {
      for (const auto& [n, v] : fields_)
        if (n == name) return &v;
      return nullptr;
    }
    const std::string& raw() const { return raw_; }

   private:
    static constexpr size_t kMaxField = 1 << 20;
    static constexpr size_t kMaxRawBody = 1 << 20;

    void Fail(int status, std::string text) {
      // The first failure wins. Later ones are usually a consequence of it, such as a reader that
      // was stopped halfway.
      if (failed_) return;
      failed_ = true;
      failStatus_ = status;
      failText_ = std::move(text);
    }

    base::Error OnPartBegin(const PartHeader& h) override {
      // Whether a part is the file is decided by its form name "file", not by the presence of a
      // file name. The field's entry is made here already, so that a part without data still
      // exists for Field().
      part_ = JournalPart{h.name, h.fileName, 0, {}};
      digests_.emplace();
      inFile_ = h.name == "file";
      sink_ = nullptr;
      if (inFile_ && fileHook_) sink_ = fileHook_(*this, h);
      if (!inFile_) fields_.emplace_back(h.name, std::string());
      return {};
    }

    base::Error OnPartData(std::string_view bytes) override {
      // Hashed before the sink sees the bytes, so that the journal describes what was sent even
      // when the content is discarded.
      digests_->Update(bytes);
      if (inFile_) {
        if (sink_)
          if (auto err = sink_->Write(bytes)) return err;
        return {};
      }
      // The current field is the last entry, because OnPartBegin has just added it; that also
      // keeps two fields of the same name apart.
      std::string& v = fields_.back().second;
      if (v.size() + bytes.size() > kMaxField)
        return base::Error(base::ErrorKind::Data, "form field " + part_.name + " too large");
      v.append(bytes);
      return {};
    }

    // The part goes into the journal entry before the sink is closed, so it is recorded even if
    // End fails. sink_ is cleared first, so End runs at most once for a part.
    base::Error OnPartEnd() override {
      digests_->Finish();
      part_.size = digests_->Size();
      part_.sha256 = digests_->Sha256();
      entry_.parts.push_back(std::move(part_));
      if (inFile_ && sink_) {
        FileSink* s = sink_;
        sink_ = nullptr;
        if (auto err = s->End()) return err;
      }
      return {};
    }

    Service& svc_;
    std::string route_;
    bool journaled_;
    JournalEntry entry_;
    std::optional<MultipartReader> reader_;
    Complete complete_;
    FileHook fileHook_;
    std::vector<std::pair<std::string, std::string>> fields_;
    std::string raw_;
    size_t maxRaw_ = kMaxRawBody;
    bool failed_ = false;
    int failStatus_ = 0;
    std::string failText_;
    // The part being read.
    JournalPart part_;
    // Made anew for each part, because the digests run over one part's bytes only.
    std::optional<Digests> digests_;
    bool inFile_ = false;
    FileSink* sink_ = nullptr;
  };

  using Ex = RequestExchange;

  // The authenticated user of a request, if any.
  static std::optional<std::string> User(Service& s, const RequestHead& head) {
    // A missing token, an unknown one and a failed lookup all end as "no user", which Begin and
    // AdmitPush answer with 401.
    auto token = BearerToken(head);
    if (!token) return std::nullopt;
    auto user = s.store_.UserForToken(*token);
    if (!user.ok()) return std::nullopt;
    return *user;
  }

  // 403 unless the user is in the group, as a reply; nullopt when allowed.
  static std::optional<Reply> CheckGroup(Service& s, const std::string& user, int64_t groupID) {
    auto member = s.store_.IsMember(user, groupID);
    if (!member.ok()) return ServerError(member.error());
    if (!*member)
      return StatusReply(403,
                         "group " + std::to_string(groupID) + " is not one of the user's groups");
    return std::nullopt;
  }

  static void Notify(Service& s, int64_t groupID) {
    s.hub_.Publish(groupID, PushHub::ChangedMessage(groupID));
  }

  // The form's json field, read as the list request; or the reply that refuses it.
  static std::variant<ListRequest, Reply> ReadListRequest(Service& s, Ex& ex,
                                                          const std::string& user) {
    // A body that failed while being read comes first, because its fields may be missing or cut
    // short and would give a misleading reason. A request without GroupID reads as group 0 and
    // still has to pass the membership check.
    if (ex.failed()) return ex.FailureReply();
    const std::string* json = ex.Field("json");
    if (!json) return StatusReply(422, "missing form field json");
    auto req = ListRequestFromText(*json);
    if (!req.ok()) return StatusReply(422, req.error().Text());
    if (auto refused = CheckGroup(s, user, req->GroupID)) return std::move(*refused);
    return *req;
  }

  // ---- endpoints ----

  static Reply Verify(Service& s, const std::string& rest) {
    // Trades the long-lived credential in the path for a new service token. A wrong or undecodable
    // credential is not an HTTP error: the reply is 200 with "error" set and an empty "token". On
    // success "error" is null. Only a failing store gives 500.
    OJson j = OJson::object();
    auto token = PercentDecode(rest);
    std::optional<std::string> user;
    if (token.ok() && !token->empty()) {
      auto u = s.store_.UserForPassword(*token);
      if (!u.ok()) return ServerError(u.error());
      user = *u;
    }
    if (!user) {
      j["error"] = "invalid token";
      j["token"] = "";
      return JsonReply(j);
    }
    auto issued = s.store_.IssueToken(*user);
    if (!issued.ok()) return ServerError(issued.error());
    j["error"] = nullptr;
    j["token"] = *issued;
    return JsonReply(j);
  }

  static Reply ListGroups(Service& s, const std::string& user, const std::string& rest) {
    auto email = PercentDecode(rest);
    if (!email.ok()) return StatusReply(422, "bad e-mail address in the path");
    // The address in the path may differ from the user's in letter case. The lookup below uses the
    // name that belongs to the token, so the path never selects whose groups are listed.
    if (!base::EqualFold(*email, user)) return StatusReply(403, "not the token's user");
    auto groups = s.store_.GroupsOf(user);
    if (!groups.ok()) return ServerError(groups.error());
    OJson arr = OJson::array();
    for (const Group& g : *groups) {
      OJson o = OJson::object();
      o["GroupID"] = g.GroupID;
      o["Name"] = g.Name;
      arr.push_back(std::move(o));
    }
    return JsonReply(arr);
  }

  static Reply Stats(Service& s, Ex& ex, const std::string& user) {
    auto req = ReadListRequest(s, ex, user);
    if (auto* refused = std::get_if<Reply>(&req)) return std::move(*refused);
    // Only the group of the request is used here; its two times matter to DownloadList alone.
    int64_t groupID = std::get<ListRequest>(req).GroupID;
    auto stats = s.store_.Stats(groupID);
    if (!stats.ok()) return ServerError(stats.error());
    auto meta = s.store_.Metadata();
    if (!meta.ok()) return ServerError(meta.error());
    OJson j = OJson::object();
    // The skew is added to this count only. With 10 items stored and a skew of 2 the reply says
    // 12, while DownloadList still sends the same records, so an agent sees totals that do not add
    // up.
    j["ItemsCount"] = stats->ItemsCount + s.faults_.Skew(groupID);
    j["DirsCount"] = stats->DirsCount;
    j["ItemsSizeSum"] = stats->ItemsSizeSum;
    j["ServerUpdatedAt"] = FormatTime(stats->ServerUpdatedAt);
    j["LastUpdated"] = FormatTime(base::Time::SystemNow());
    OJson m = OJson::object();
    for (const auto& [k, v] : *meta) m[k] = v;
    j["Metadata"] = std::move(m);
    return JsonReply(j);
  }

  static Reply DownloadList(Service& s, Ex& ex, const std::string& user) {
    auto req = ReadListRequest(s, ex, user);
    if (auto* refused = std::get_if<Reply>(&req)) return std::move(*refused);
    const ListRequest& lr = std::get<ListRequest>(req);
    // The list can be long: it is spooled to a file, not built in memory.
    auto spool = s.blobs_->NewSpool();
    if (!spool.ok()) return ServerError(spool.error());
    int64_t size = 0;
    std::string buf;
    // Empties the buffer into the spool and counts what went out; that count becomes the length of
    // the reply. A failed write leaves size and buffer as they were and ends the listing.
    auto flush = [&]() -> base::Error {
      if (auto err = WriteAll(spool->get(), buf)) return err;
      size += static_cast<int64_t>(buf.size());
      buf.clear();
      return {};
    };
    base::Error err = s.store_.Changes(lr.GroupID, lr.DirsTS, lr.FilesTS, [&](const FileRecord& r) {
      buf += RecordToText(r);
      buf += '\n';
      // The buffer is written out once it passes 65536 bytes, so it holds at most about that much
      // plus one record, however long the list is.
      return buf.size() > (1 << 16) ? flush() : base::Error();
    });
    // Writes the rest that never reached the threshold; without it a short list would come out
    // empty.
    if (!err) err = flush();
    if (err) return ServerError(err);
    Reply r;
    r.headers.push_back({"Content-Type", "application/x-ndjson"});
    // The spool was written from its start, so the descriptor's position is now at its end; the
    // reply has to name the offset to read from.
    r.offset = 0;
    r.length = size;
    // An empty list is a reply of length 0 without a file; the unused spool closes on return.
    if (size > 0) r.file = std::move(*spool);
    return r;
  }

  static Reply Download(Service& s, const RequestHead& head, const std::string& user,
                        const std::string& rest) {
    // For "7/docs/a%20b.txt" the group is 7 and the path "docs/a b.txt". The split comes before
    // the decoding, so an escaped slash in the path cannot move the border between the two.
    size_t slash = rest.find('/');
    auto groupID = ParseInt64(std::string_view(rest).substr(0, slash));
    if (!groupID || slash == std::string::npos) return StatusReply(404);
    // Membership is settled before the path is looked up, so a user outside the group gets 403
    // whether or not the file exists.
    if (auto refused = CheckGroup(s, user, *groupID)) return std::move(*refused);
    auto path = PercentDecode(std::string_view(rest).substr(slash + 1));
    if (!path.ok()) return StatusReply(422, "bad escape in the path");
    // Has to follow the decoding: dots and slashes written as escapes only show up in the decoded
    // path.
    if (std::string why = CheckRelativePath(*path); !why.empty()) return StatusReply(422, why);
    auto entry = s.store_.GetEntry(*groupID, *path);
    if (!entry.ok()) return ServerError(entry.error());
    // A path never seen, a deleted entry and a folder give the same 404, since none of them has
    // content to send.
    if (!entry->has_value() || (*entry)->Deleted || (*entry)->IsDir)
      return StatusReply(404, "no such file");
    const FileRecord& e = **entry;
    // No blob is looked up for an empty file; Put, for one, installs none when the content is
    // empty.
    if (e.Size == 0) return ServeContent(UniqueFd(), 0, head.Get("Range"));
    auto fd = s.blobs_->OpenBlob(ContentKey(e));
    if (!fd.ok()) return ServerError(fd.error());
    // The content as it is: a record's declared size (a test control can
    // make it another) does not change what is sent.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return ServerError(base::Error::Errno(errno, "fstat"));
    return ServeContent(std::move(*fd), static_cast<int64_t>(st.st_size), head.Get("Range"));
  }

  static Reply Asset(Service& s, const RequestHead& head, bool beta, const std::string& rest) {
    constexpr std::string_view kPrefix = "mervox-";
    if (rest.substr(0, kPrefix.size()) != kPrefix) return StatusReply(404);
    std::string platform = rest.substr(kPrefix.size());
    if (!ValidPlatform(platform)) return StatusReply(404);
    // Both channels live in one table, the beta ones under a "beta-" prefix. Publishing for
    // platform "beta-x" is therefore what fills the beta channel for "x".
    auto pub = s.store_.GetPublished(beta ? "beta-" + platform : platform);
    if (!pub.ok()) return ServerError(pub.error());
    if (!pub->has_value()) return StatusReply(404, "no executable published for " + platform);
    if ((*pub)->size == 0) return ServeContent(UniqueFd(), 0, head.Get("Range"));
    auto fd = s.blobs_->OpenBlob((*pub)->sha256);
    if (!fd.ok()) return ServerError(fd.error());
    return ServeContent(std::move(*fd), (*pub)->size, head.Get("Range"));
  }

  // The app's update feed: the newest build as JSON, each build's archive
  // and a small page about it. Addresses in the feed are absolute, on the
  // address the service listens on.
  static Reply AppAsset(Service& s, const RequestHead& head, const std::string& rest) {
    // Both addresses of the feed are this base, the build number and an ending: build 12 gives
    // ".../tarnwick-12.tar.gz" for the archive and the same with ".html" for the page.
    const std::string base = s.PublicBase() + std::string(kReleases) + "/tarnwick-";
    if (rest == "tarnwick.json") {
      auto r = s.store_.NewestApp();
      if (!r.ok()) return ServerError(r.error());
      if (!r->has_value()) return StatusReply(404, "no build of the app is published");
      const AppRelease& a = **r;
      OJson j = OJson::object();
      j["version"] = a.version;
      j["build"] = a.build;
      j["url"] = base + std::to_string(a.build) + ".tar.gz";
      j["length"] = a.size;
      j["sha256"] = a.sha256;
      j["signature"] = a.signature;
      j["notes"] = a.notes;
      j["page"] = base + std::to_string(a.build) + ".html";
      return JsonReply(j);
    }
    constexpr std::string_view kPrefix = "tarnwick-";
    if (rest.rfind(kPrefix, 0) != 0) return StatusReply(404);
    std::string_view name = std::string_view(rest).substr(kPrefix.size());
    bool page = false;
    // Strips the ending and keeps only the build number: "12.tar.gz" loses 7 characters, "12.html"
    // loses 5, and both leave "12".
    if (name.ends_with(".tar.gz")) {
      name.remove_suffix(7);
    } else if (name.ends_with(".html")) {
      name.remove_suffix(5);
      page = true;
    } else {
      return StatusReply(404);
    }
    auto build = ParseInt64(name);
    // The first character must be a digit, so a signed number such as "-12" is no second name for
    // a build. Testing for an empty name comes before name[0] is read.
    if (!build || name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
      return StatusReply(404);
    auto r = s.store_.GetApp(*build);
    if (!r.ok()) return ServerError(r.error());
    if (!r->has_value()) return StatusReply(404, "no such build of the app");
    const AppRelease& a = **r;
    if (page) {
      // The page links to the archive by its bare name, which works because the two share a
      // folder; this needs no public address, unlike the feed.
      const std::string archive = "tarnwick-" + std::to_string(a.build) + ".tar.gz";
      return HtmlReply("tarnwick " + a.version + " (build " + std::to_string(a.build) + ")",
                       "<p>" + HtmlEscape(a.notes) + "</p>\n<p><a href=\"" + archive + "\">" +
                           archive + "</a></p>\n");
    }
    if (a.size == 0) return ServeContent(UniqueFd(), 0, head.Get("Range"));
    auto fd = s.blobs_->OpenBlob(a.sha256);
    if (!fd.ok()) return ServerError(fd.error());
    return ServeContent(std::move(*fd), a.size, head.Get("Range"));
  }

  static Reply ListPage(Service& s, const std::string& user, const std::string& rest) {
    auto groupID = ParseInt64(rest);
    if (!groupID) return StatusReply(404);
    if (auto refused = CheckGroup(s, user, *groupID)) return std::move(*refused);
    auto group = s.store_.GetGroup(*groupID);
    if (!group.ok()) return ServerError(group.error());
    std::string items = "<ul>\n";
    // Two zero times ask for the changes since the beginning, so the page lists the whole group.
    // Deletions are part of the changes and are skipped here.
    base::Error err =
        s.store_.Changes(*groupID, base::Time(), base::Time(), [&](const FileRecord& r) {
          if (!r.Deleted) items += "<li>" + HtmlEscape(r.Path) + (r.IsDir ? "/" : "") + "</li>\n";
          return base::Error();
        });
    if (err) return ServerError(err);
    items += "</ul>\n";
    // A group without an entry is shown by its number. The name needs no escaping at this point,
    // because HtmlReply escapes the title.
    std::string name = group->has_value() ? (*group)->Name : std::to_string(*groupID);
    return HtmlReply("Group " + name, items);
  }

  static bool ValidPlatform(std::string_view p) {
    // Allows 1 to 64 letters, digits, "-", "_" and ".". With "/" excluded and "." and ".." refused
    // at the end, the name is a single path element.
    if (p.empty() || p.size() > 64) return false;
    for (char c : p)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
        return false;
    return p != "." && p != "..";
  }

  // ---- upload ----

  struct Upload : Ex::FileSink {
    // One upload request. Begin shares this object between the file hook and the completion
    // callback: OnFilePart decides whether the content is needed, Write and End take its bytes,
    // and Finish decides again and stores the record. All decisions rest on the one record that
    // ReadRecord has taken from the form.
    Service& svc;
    std::string user;
    std::string tokenSha256;  // the uploading device
    bool read = false;
    // Why the upload is refused with 422. Empty after ReadRecord means that rec passed all checks;
    // before that it says nothing.
    std::string invalid;
    FileRecord rec;
    bool forcedConflict = false;
    // Set only when content is really wanted, and at most once in a request. A non-null writer
    // therefore also tells OnFilePart that an earlier file part has been taken.
    std::unique_ptr<BlobWriter> writer;
    bool spooling = false;  // the current file part goes to writer
    int64_t partBytes = 0;  // of the current file part
    // True only once a spooled part has ended and the writer has closed without error, so a part
    // cut short never counts as content.
    bool complete = false;
    // A failure to create the writer has to wait here, because OnFilePart returns a sink and
    // cannot return an error; Finish turns it into 500.
    base::Error writeErr;

    Upload(Service& s, std::string u, std::string t)
        : svc(s), user(std::move(u)), tokenSha256(std::move(t)) {}

    // What this device has not seen at the record's path. The record's
    // ServerUpdatedAt names the version its change was made on: being told
    // of a version (served a list) is not having it, so only what the device
    // says it had counts.
    base::Result<Unseen> UnseenOf(Store::Tx& tx) {
      Unseen u;
      auto entry = tx.Unseen(rec.GroupID, rec.Path, tokenSha256, rec.ServerUpdatedAt);
      if (!entry.ok()) return entry.error();
      u.entry = *entry;
      // Deleting a folder also removes what lies in it, so entries below that this device has not
      // seen count as well, not just the folder's own.
      if (rec.IsDir && rec.Deleted) {
        auto below = tx.UnseenBelow(rec.GroupID, rec.Path, tokenSha256);
        if (!below.ok()) return below.error();
        u.below = *below;
      }
      return u;
    }

    // Reads and checks the record from the form's fields, once.
    void ReadRecord(Ex& ex) {
      // Needed by both OnFilePart and Finish. A second run would take a forced conflict twice and
      // could give the two decisions different answers.
      if (read) return;
      read = true;
      const std::string* json = ex.Field("json");
      if (!json) {
        invalid = "missing form field json";
        return;
      }
      auto r = RecordFromText(*json);
      if (!r.ok()) {
        invalid = "invalid record: " + r.error().Text();
        return;
      }
      rec = std::move(*r);
      if (std::string why = CheckUploadRecord(rec); !why.empty()) {
        invalid = "invalid record: " + why;
        return;
      }
      // The form repeats the name in a field that depends on the kind of record, "dirname" for a
      // folder and "filename" for a file, and it has to agree with the record.
      const char* nameField = rec.IsDir ? "dirname" : "filename";
      const std::string* name = ex.Field(nameField);
      if (!name) {
        invalid = std::string("missing form field ") + nameField;
        return;
      }
      if (*name != rec.Name) {
        invalid = std::string("form field ") + nameField + " does not match the record's name";
        return;
      }
      auto member = svc.store_.IsMember(user, rec.GroupID);
      if (!member.ok() || !*member) {
        invalid = "invalid record: group " + std::to_string(rec.GroupID) +
                  " is not one of the user's groups";
        return;
      }
      if (svc.faults_.IsRefused(rec.GroupID, rec.Path)) {
        invalid = "upload refused by the test control: " + rec.Path;
        return;
      }
      // Taken last, after all refusals, so that an upload that is turned down anyway does not use
      // up a conflict set for the next one. The answer is kept for both decisions.
      forcedConflict = svc.faults_.TakeConflict(rec.GroupID, rec.Path);
    }

    // At the start of a file part: spool it only when the content is wanted,
    // and never read more of it than the record's size (and one byte, which
    // shows that there is more).
    FileSink* OnFilePart(Ex& ex) {
      partBytes = 0;
      spooling = false;
      // The record's size and hash decide whether the bytes are wanted and how many may come, so a
      // file part ahead of it cannot be handled. Marking the record as read keeps Finish from
      // replacing this reason.
      if (!read && !ex.Field("json")) {
        read = true;
        invalid = "the file part comes before form field json";
        return this;
      }
      ReadRecord(ex);
      // Folders, deletions, refused records and a second file part need no content. The sink is
      // still returned, so that their bytes are counted and Write can stop the request.
      if (!invalid.empty() || rec.IsDir || rec.Deleted || writer) return this;
      std::string key = ContentKey(rec);
      UploadAction a = UploadAction::kKeep;
      // The transaction changes nothing: it only gives the decision one consistent view of the
      // entry and of what the device has seen.
      base::Error derr = svc.store_.Update([&](Store::Tx& tx) -> base::Error {
        auto e = tx.Get(rec.GroupID, rec.Path);
        if (!e.ok()) return e.error();
        auto unseen = UnseenOf(tx);
        if (!unseen.ok()) return unseen.error();
        a = DecideUpload(rec, *e, svc.blobs_->Has(key, rec.Size), forcedConflict, *unseen);
        return {};
      });
      // An error is not reported here. Finish asks the store again and returns that result, so a
      // problem that has passed does no harm.
      if (derr || a != UploadAction::kNeedContent) return this;
      auto w = svc.blobs_->NewWriter();
      if (!w.ok()) {
        writeErr = w.error();
        return this;
      }
      writer = std::move(*w);
      spooling = true;
      return this;
    }

    base::Error Write(std::string_view bytes) override {
      // The request fails anyway: stop at once.
      if (!invalid.empty()) return base::Error(base::ErrorKind::Data, invalid);
      partBytes += static_cast<int64_t>(bytes.size());
      // With a size of 12 the piece that brings the 13th byte fails. A negative size allows no
      // bytes at all. This holds for discarded content too, so a part nobody wants cannot run on
      // without end.
      if (partBytes > std::max<int64_t>(rec.Size, 0))
        return base::Error(base::ErrorKind::Data, "the file part is larger than the record's size");
      if (!spooling) return {};
      return writer->Write(bytes);
    }
    base::Error End() override {
      if (!spooling) return {};
      // Reset before closing, so that a later file part of the same request does not write to a
      // closed writer.
      spooling = false;
      if (auto err = writer->Close()) return err;
      complete = true;
      return {};
    }

    Reply Finish(Ex& ex) {
      if (ex.failed()) return ex.FailureReply();
      if (writeErr) return ServerError(writeErr);
      // Does nothing if a file part came; an upload without one, such as a folder or a deletion,
      // has its record read only here.
      ReadRecord(ex);
      if (!invalid.empty()) return StatusReply(422, invalid);
      bool haveContent = false;
      if (writer && complete) {
        auto h = ParseHashText(rec.Hash);
        const Digests& d = writer->digests();
        // The spooled bytes must agree with the record in size, SHA-256 and MD5. Nothing has been
        // installed yet, so a mismatch leaves neither blob nor record behind.
        if (!h.ok() || d.Size() != rec.Size || d.Sha256() != h->sha256 || d.Md5() != h->md5)
          return StatusReply(422, "content does not match the record's size and hash");
        haveContent = true;
      }
      std::string key = ContentKey(rec);
      const char* type = "uploaded";
      bool changed = false;
      base::Error err = svc.store_.Update([&](Store::Tx& tx) -> base::Error {
        // Other requests may have changed the entry while the content was arriving, so the
        // decision of OnFilePart is not reused. It is made afresh in the same transaction that
        // writes the record.
        auto e = tx.Get(rec.GroupID, rec.Path);
        if (!e.ok()) return e.error();
        bool stored = haveContent || svc.blobs_->Has(key, rec.Size);
        auto unseen = UnseenOf(tx);
        if (!unseen.ok()) return unseen.error();
        // kKeep leaves the entry as it is but still answers "uploaded". "conflict" and "upload"
        // change nothing either; the latter tells the device that the content is needed, for
        // example when a record came without its file part.
        switch (DecideUpload(rec, *e, stored, forcedConflict, *unseen)) {
          case UploadAction::kKeep:
            return {};
          case UploadAction::kConflict:
            type = "conflict";
            return {};
          case UploadAction::kNeedContent:
            type = "upload";
            return {};
          case UploadAction::kStore:
            break;
        }
        // The same content may have been stored since the spooling began, in which case the
        // spooled copy is not needed. Installing comes before Put, so the record is not written if
        // its content could not be stored.
        if (haveContent && !svc.blobs_->Has(key, rec.Size))
          if (auto ierr = writer->Install()) return ierr;
        auto put = tx.Put(rec, tokenSha256);
        if (!put.ok()) return put.error();
        changed = true;
        return {};
      });
      if (err) return ServerError(err);
      // Only after the transaction has succeeded: listeners that fetch the list at once must find
      // the new record, and an unchanged group is not announced.
      if (changed) Notify(svc, rec.GroupID);
      OJson j = OJson::object();
      j["Err"] = nullptr;
      j["Type"] = type;
      return JsonReply(j);
    }
  };

  // ---- test controls ----

  static Reply Control(Service& s, const std::string& name, Ex& ex) {
    if (name == "log") return JsonReply(s.journal_.ToJSON());
    if (name == "state") {
      auto all = s.store_.AllEntries();
      if (!all.ok()) return ServerError(all.error());
      OJson arr = OJson::array();
      for (const FileRecord& r : *all) arr.push_back(RecordToJSON(r));
      return JsonReply(arr);
    }
    // A control sent without a body is read as an empty object, so its keys are simply missing and
    // take their fallbacks.
    auto body = ParseObject(ex.raw().empty() ? std::string_view("{}") : std::string_view(ex.raw()));
    if (!body.ok()) return ControlError(body.error().Text());
    const OJson& b = *body;
    // The helpers below report bad input by throwing. This is the one place where that is caught,
    // so Must, RouteOf, GroupOf and PathOf may be used only in functions called from here.
    try {
      if (name == "fail") return Fail(s, b);
      if (name == "stall") return ReplyFaultControl(s, b, ReplyFault::kStall);
      if (name == "close") return ReplyFaultControl(s, b, ReplyFault::kClose);
      if (name == "put") return Put(s, b);
      if (name == "conflict") return Conflict(s, b);
      if (name == "refuse") return Refuse(s, b);
      if (name == "push") return PushControl(s, b);
      if (name == "kick") return Kick(s, b);
      if (name == "groups") return Groups(s, b);
      if (name == "publish") return PublishControl(s, b);
      if (name == "publish-app") return PublishAppControl(s, b);
      if (name == "skew") return Skew(s, b);
    } catch (const std::exception& e) {
      return ControlError(e.what());
    }
    return StatusReply(404, "no such control");
  }

  // Throws the reader's error as text; the caller turns it into 422.
  template <typename T>
  static T Must(base::Result<T> r) {
    if (!r.ok()) throw std::runtime_error(r.error().Text());
    return std::move(r).value();
  }

  static std::string RouteOf(const OJson& b) {
    std::string route = Must(GetString(b, "route"));
    auto r = NormalizeRoute(route);
    if (!r) throw std::runtime_error("unknown route \"" + route + "\"");
    return std::string(*r);
  }

  static int64_t GroupOf(Service& s, const OJson& b) {
    // Asked for separately because GetInt would quietly turn a missing key into group 0.
    if (!FindKey(b, "group")) throw std::runtime_error("missing group");
    int64_t g = Must(GetInt(b, "group", 0));
    if (!Must(s.store_.GroupExists(g))) throw std::runtime_error("no group " + std::to_string(g));
    return g;
  }

  static std::string PathOf(const OJson& b) {
    std::string path = Must(GetString(b, "path"));
    if (std::string why = CheckRelativePath(path); !why.empty()) throw std::runtime_error(why);
    return path;
  }

  static Reply Fail(Service& s, const OJson& b) {
    std::string route = RouteOf(b);
    int64_t status = Must(GetInt(b, "status", 0));
    int64_t count = Must(GetInt(b, "count", 1));
    if (status < 200 || status > 599 || ReasonPhrase(static_cast<int>(status)).empty())
      return ControlError("status must be a known code from 200 to 599");
    // The count is capped at 1 << 30 before it becomes an int, so a huge number means "practically
    // forever" instead of wrapping around.
    s.faults_.SetFail(route, static_cast<int>(status),
                      static_cast<int>(std::min<int64_t>(count, 1 << 30)));
    return ControlOK();
  }

  static Reply ReplyFaultControl(Service& s, const OJson& b, ReplyFault::Kind kind) {
    std::string route = RouteOf(b);
    if (route == kPush) return ControlError("the push channel has no reply body");
    int64_t after = Must(GetInt(b, "afterBytes", 0));
    if (after < 0) return ControlError("afterBytes is negative");
    s.faults_.SetReplyFault(route, ReplyFault{kind, after});
    return ControlOK();
  }

  // {"group", "path"}: the next upload of the path answers "conflict";
  // {"group", "every": true}: every upload of the group does, until
  // {"group", "every": false}.
  static Reply Conflict(Service& s, const OJson& b) {
    int64_t g = GroupOf(s, b);
    // "every" takes precedence: when it is present the path is not read at all, and the setting
    // applies to the whole group.
    if (FindKey(b, "every")) {
      s.faults_.SetConflictEvery(g, Must(GetBool(b, "every", false)));
      return ControlOK();
    }
    s.faults_.SetConflict(g, PathOf(b));
    return ControlOK();
  }

  // {"group", "path", "lift": false}: refuse every upload of the path with
  // 422 (or, with "lift": true, no longer).
  static Reply Refuse(Service& s, const OJson& b) {
    int64_t g = GroupOf(s, b);
    bool lift = Must(GetBool(b, "lift", false));
    s.faults_.SetRefused(g, PathOf(b), !lift);
    return ControlOK();
  }

  static Reply PushControl(Service& s, const OJson& b) {
    int64_t g = GroupOf(s, b);
    std::string message = PushHub::ChangedMessage(g);
    // A missing or null message sends the usual change notice. A string goes out as it is, without
    // quotes, so a test can send text that is not JSON; any other value is sent as its JSON text.
    if (const OJson* m = FindKey(b, "message"); m && !m->is_null())
      message = m->is_string() ? m->get<std::string>() : Dump(*m);
    OJson extra = OJson::object();
    extra["Sent"] = s.hub_.Publish(g, message);
    return ControlOK(extra);
  }

  static Reply Kick(Service& s, const OJson& b) {
    int64_t g = GroupOf(s, b);
    OJson extra = OJson::object();
    extra["Closed"] = s.hub_.Kick(g);
    return ControlOK(extra);
  }

  static Reply Groups(Service& s, const OJson& b) {
    std::string email = Must(GetString(b, "email"));
    if (!Must(s.store_.UserExists(email))) return ControlError("no user " + email);
    const OJson* list = FindKey(b, "groups");
    std::vector<Group> groups;
    // Without a list, or with null, the user ends up with no groups. The whole list is checked
    // before the store is touched, so a bad item leaves the old groups in place.
    if (list && !list->is_null()) {
      if (!list->is_array()) return ControlError("groups is not a list");
      for (const OJson& item : *list) {
        if (!item.is_object()) return ControlError("a group is not an object");
        if (!FindKey(item, "GroupID")) return ControlError("a group has no GroupID");
        Group g{Must(GetInt(item, "GroupID", 0)), Must(GetString(item, "Name"))};
        for (const Group& other : groups)
          if (other.GroupID == g.GroupID) return ControlError("group listed twice");
        groups.push_back(std::move(g));
      }
    }
    if (auto err = s.store_.ReplaceUserGroups(email, groups)) return ServerError(err);
    return ControlOK();
  }

  // The executable comes in the request ("content", base64) or from a file
  // inside the data folder ("file"): the control has no bearer, so it must
  // not publish (and so serve) just any file the service can read.
  static Reply PublishControl(Service& s, const OJson& b) {
    std::string platform = Must(GetString(b, "platform"));
    std::string file = Must(GetString(b, "file"));
    std::string given = Must(GetString(b, "hash"));
    const OJson* content = FindKey(b, "content");
    if (content && !content->is_null() && !content->is_string())
      return ControlError("content is not a string");
    const bool haveContent = content && content->is_string();
    // Refuses both and neither: the two sides are equal exactly when both sources are given or
    // both are missing. An empty content string counts as given and publishes an empty executable.
    if (haveContent == !file.empty()) return ControlError("publish takes one of content and file");
    base::Result<std::string> hash = std::string();
    if (haveContent) {
      auto bytes = base::Base64Decode(content->get<std::string>());
      if (!bytes.ok()) return ControlError("content is not base64: " + bytes.error().Text());
      hash = s.PublishBytes(platform, *bytes, given);
    } else {
      hash = s.PublishDataFile(platform, file, given);
    }
    if (!hash.ok()) return ControlError(hash.error().Text());
    OJson extra = OJson::object();
    extra["Hash"] = *hash;
    return ControlOK(extra);
  }

  // A build of the app for the update feed. The signature is stored as it
  // comes (only its base64 is checked): the tests publish bad ones on purpose.
  static Reply PublishAppControl(Service& s, const OJson& b) {
    std::string version = Must(GetString(b, "version"));
    if (version.empty() || version.size() > 64)
      return ControlError("version must be 1 to 64 bytes");
    if (!FindKey(b, "build")) return ControlError("missing build");
    int64_t build = Must(GetInt(b, "build", 0));
    if (build < 1) return ControlError("build must be a positive number");
    std::string notes = Must(GetString(b, "notes"));
    std::string signature = Must(GetString(b, "signature"));
    if (signature.empty()) return ControlError("missing signature");
    if (auto sig = base::Base64Decode(signature); !sig.ok())
      return ControlError("signature is not base64: " + sig.error().Text());
    const OJson* archive = FindKey(b, "archive");
    if (!archive || !archive->is_string()) return ControlError("archive must be a base64 string");
    auto bytes = base::Base64Decode(archive->get_ref<const std::string&>());
    if (!bytes.ok()) return ControlError("archive is not base64: " + bytes.error().Text());
    // All fields have been checked by now, so a refused request never writes a blob.
    auto w = s.blobs_->NewWriter();
    if (!w.ok()) return ServerError(w.error());
    if (auto err = (*w)->Write(*bytes)) return ServerError(err);
    if (auto err = (*w)->Close()) return ServerError(err);
    AppRelease r{build,     version, (*w)->digests().Sha256(), (*w)->digests().Size(),
                 signature, notes};
    // An archive that is already stored is not installed again, and an empty one needs no blob.
    // The release is recorded only afterwards, so the feed does not name an archive that failed to
    // install.
    if (r.size > 0 && !s.blobs_->Has(r.sha256, r.size))
      if (auto err = (*w)->Install()) return ServerError(err);
    if (auto err = s.store_.PublishApp(r)) return ServerError(err);
    OJson extra = OJson::object();
    extra["sha256"] = r.sha256;
    extra["length"] = r.size;
    return ControlOK(extra);
  }

  static Reply Skew(Service& s, const OJson& b) {
    int64_t g = GroupOf(s, b);
    s.faults_.AddSkew(g, Must(GetInt(b, "items", 0)));
    return ControlOK();
  }

  // A hash text given with a control instead of the one we would make: it
  // must name the same content.
  static std::string GivenHash(const OJson& b, const Digests& d, std::string made) {
    // Digests and size must all agree, but the text is returned exactly as given, so a test can
    // choose its other details. Without one, the text made here is used.
    std::string given = Must(GetString(b, "hash"));
    if (given.empty()) return made;
    auto h = ParseHashText(given);
    if (!h.ok() || h->sha256 != d.Sha256() || h->md5 != d.Md5() || h->size != d.Size())
      throw std::runtime_error("hash does not match the content");
    return given;
  }

  static FileRecord FolderRecord(int64_t g, const std::string& path, uint32_t mode, base::Time t) {
    FileRecord r;
    r.GroupID = g;
    r.IsDir = true;
    r.Path = path;
    r.Name = std::string(BaseName(path));
    r.Dir = std::string(DirName(path));
    // The folder bit is added to the permission bits: 0755 becomes 0x800001ED. Callers pass the
    // permissions alone.
    r.Mode = kModeDir | mode;
    r.ModTime = r.ChangeTime = t;
    r.LocalUpdatedAt = base::Time::SystemNow();
    return r;
  }

  // A change made by another device: a file with content, a folder, or a
  // deletion (of a folder: with everything below it).
  static Reply Put(Service& s, const OJson& b) {
    int64_t g = GroupOf(s, b);
    std::string path = PathOf(b);
    bool deleted = Must(GetBool(b, "deleted", false));
    bool isDir = Must(GetBool(b, "isDir", false));
    const OJson* content = FindKey(b, "content");
    if (content && !content->is_null() && !content->is_string())
      return ControlError("content is not a string");
    if (deleted && content && !content->is_null())
      return ControlError("content and deleted together");
    if (isDir && content && !content->is_null()) return ControlError("a folder has no content");
    // -1 means that no mode was given; files then get 0644 and folders 0755. Any other negative
    // number is treated the same way, which is why only the upper end is checked.
    int64_t mode = Must(GetInt(b, "mode", -1));
    if (mode > 0xFFFFFFFFll) return ControlError("mode out of range");
    const base::Time now = base::Time::SystemNow();
    base::Time modTime = Must(GetTime(b, "modTime", now));

    FileRecord rec;
    std::unique_ptr<BlobWriter> writer;
    if (!deleted && !isDir) {
      auto w = s.blobs_->NewWriter();
      if (!w.ok()) return ServerError(w.error());
      writer = std::move(*w);
      if (content && !content->is_null())
        if (auto err = writer->Write(content->get_ref<const std::string&>()))
          return ServerError(err);
      if (auto err = writer->Close()) return ServerError(err);
      // Made from the real content, before a declared size replaces rec.Size below; the hash
      // therefore keeps describing the bytes that are stored.
      rec.Hash = GivenHash(b, writer->digests(),
                           MakeHashText(writer->digests(), writer->head(), BaseName(path)));
      rec.Size = writer->digests().Size();
      // Installed before the transaction starts, so that the record never precedes its content.
      if (rec.Size > 0 && !s.blobs_->Has(writer->digests().Sha256(), rec.Size))
        if (auto err = writer->Install()) return ServerError(err);
      // A declared size other than the content's, as a faulty device might
      // send it (negative, or far above the content).
      if (const OJson* size = FindKey(b, "size"); size && !size->is_null()) {
        if (!size->is_number_integer()) return ControlError("size is not an integer");
        if (rec.Size == 0) return ControlError("a declared size needs content");
        // Only the record changes. The blob was checked and installed under its true size, which
        // is why Download takes the length from the stored file.
        rec.Size = size->get<int64_t>();
      }
    }

    FileRecord stored;
    base::Error err = s.store_.Update([&](Store::Tx& tx) -> base::Error {
      auto e = tx.Get(g, path);
      if (!e.ok()) return e.error();
      if (deleted) {
        FileRecord d;
        if (e->has_value()) {
          // A deletion keeps the known entry's type, hash and times and just marks it as deleted.
          // The request's isDir matters only when the path has no entry yet.
          d = **e;
        } else {
          d = isDir ? FolderRecord(g, path, 0755, modTime) : FileRecord();
          d.GroupID = g;
          d.Path = path;
          d.Name = std::string(BaseName(path));
          d.Dir = std::string(DirName(path));
          if (!isDir) d.Mode = 0644;
        }
        d.Deleted = true;
        d.LocalUpdatedAt = now;
        // Put is called without a device's token hash, unlike in an upload: a change made by this
        // control belongs to no device that could count it as seen.
        auto put = tx.Put(d);
        if (!put.ok()) return put.error();
        stored = *put;
        // The record's own type decides, not the request's, so deleting a known folder takes its
        // contents along even if isDir was left out.
        if (d.IsDir) {
          auto below = tx.LiveBelow(g, path);
          if (!below.ok()) return below.error();
          for (FileRecord c : *below) {
            c.Deleted = true;
            c.LocalUpdatedAt = now;
            if (auto p = tx.Put(c); !p.ok()) return p.error();
          }
        }
        return {};
      }
      // Parents first, as a device that syncs them would have sent them.
      std::string_view parents = DirName(path);
      // Visits each ancestor from the top. For "a/b/c.txt" the parents are "a/b": i = 1 stops at
      // the slash and gives "a", i = 3 is the end and gives "a/b". A path without a folder skips
      // the loop.
      for (size_t i = 0; !parents.empty() && i <= parents.size(); ++i) {
        if (i < parents.size() && parents[i] != '/') continue;
        std::string p(parents.substr(0, i));
        auto pe = tx.Get(g, p);
        if (!pe.ok()) return pe.error();
        // An ancestor that is missing, deleted or a plain file is replaced with a live folder; one
        // that is already a live folder is left alone, so it does not appear as changed.
        if (!pe->has_value() || (*pe)->Deleted || !(*pe)->IsDir)
          if (auto put = tx.Put(FolderRecord(g, p, 0755, now)); !put.ok()) return put.error();
      }
      if (isDir) {
        rec = FolderRecord(g, path, mode >= 0 ? static_cast<uint32_t>(mode) : 0755, modTime);
      } else {
        rec.GroupID = g;
        rec.Path = path;
        rec.Name = std::string(BaseName(path));
        rec.Dir = std::string(DirName(path));
        rec.Mode = mode >= 0 ? static_cast<uint32_t>(mode) : 0644;
        rec.ModTime = rec.ChangeTime = modTime;
        rec.LocalUpdatedAt = now;
      }
      auto put = tx.Put(rec);
      if (!put.ok()) return put.error();
      stored = *put;
      return {};
    });
    if (err) return ServerError(err);
    Notify(s, g);
    OJson extra = OJson::object();
    // The record as Put returned it, so the test sees what was stored and not merely what it asked
    // for.
    extra["Record"] = RecordToJSON(stored);
    return ControlOK(extra);
  }
};

// ---- Service --------------------------------------------------------------------

Service::Service(Store& store, Config config, std::unique_ptr<BlobStore> blobs)
    : store_(store),
      config_(std::move(config)),
      blobs_(std::move(blobs)),
      journal_(config_.testControls) {}

// Opening the blob folder can fail, which a constructor could report only by throwing, so it
// happens here first. It must also come before config is moved into the service, since it reads
// dataDir. The store is held by reference and has to outlive the service.
base::Result<std::unique_ptr<Service>> Service::Create(Store& store, Config config) {
  auto blobs = BlobStore::Open(config.dataDir + "/blobs");
  if (!blobs.ok()) return blobs.error();
  return std::unique_ptr<Service>(new Service(store, std::move(config), std::move(*blobs)));
}

void Service::SetPublicAddress(std::string hostPort) {
  // Shares its lock with PublicBase, so a request that builds the update feed never reads the
  // address while it is being replaced.
  std::lock_guard lock(addressMu_);
  publicAddress_ = std::move(hostPort);
}

std::string Service::PublicBase() {
  std::lock_guard lock(addressMu_);
  return "http://" + publicAddress_;
}

// Looks at the route alone; method, token and group are left to AdmitPush.
bool Service::IsPushTarget(std::string_view target) {
  RouteMatch m = MatchRoute(target);
  return m.def && m.def->name == kPush;
}

// Decides in a fixed order: known route, method, controls, planned failure, open routes, then the
// user. The callbacks run later, in Finish, so they capture copies of what they need from the
// head. They also capture this, so the service must outlive its exchanges.
std::unique_ptr<Exchange> Service::Begin(const RequestHead& head) {
  using Ex = Impl::RequestExchange;
  // The archive of a publish-app control comes as base64 in the JSON body.
  constexpr size_t kMaxAppControlBody = 96 << 20;
  constexpr size_t kMaxGroupsControlBody = 48 << 20;
  RouteMatch m = MatchRoute(head.target);
  bool dev = m.def && m.def->name == kDev;
  // With the controls switched off their paths answer 404 like any unknown one. The flag dev stays
  // true, so these requests still do not enter the journal.
  if (dev && !config_.testControls) m.def = nullptr;
  auto ex = std::make_unique<Ex>(*this, head, m, !dev);
  if (!m.def) {
    ex->SetComplete([](Ex&) { return StatusReply(404); });
    return ex;
  }
  std::string_view method = m.def->method;
  // The two controls that only report are read with GET; all others change something and need
  // POST. An unknown control name passes as POST and gets its 404 from Control.
  if (dev) method = (m.rest == "log" || m.rest == "state") ? "GET" : "POST";
  if (head.method != method) {
    std::string allow(method);
    ex->SetComplete([allow](Ex&) {
      Reply r = StatusReply(405);
      r.headers.push_back({"Allow", allow});
      return r;
    });
    return ex;
  }
  // Controls leave before the planned failures and the bearer check, so they need no token and
  // keep working whatever has been set up for the other routes.
  if (dev) {
    if (m.rest == "publish-app") ex->SetRawLimit(kMaxAppControlBody);
    // A user may be in more groups than a megabyte of names.
    if (m.rest == "groups") ex->SetRawLimit(kMaxGroupsControlBody);
    ex->SetComplete([this, name = m.rest](Ex& e) {
      if (e.failed()) return e.FailureReply();
      return Impl::Control(*this, name, e);
    });
    return ex;
  }
  // Comes after the method check, so a request with the wrong method does not use up a planned
  // failure. It comes before authentication, so the failure shows even without a token, and the
  // endpoint does not run at all.
  if (auto status = faults_.TakeFail(std::string(m.def->name))) {
    ex->SetComplete(
        [status = *status](Ex&) { return StatusReply(status, "failure set by a test control"); });
    return ex;
  }
  std::string_view route = m.def->name;
  // Has to come before the bearer check: this is the route where a device gets its token in the
  // first place.
  if (route == kVerify) {
    ex->SetComplete([this, rest = m.rest](Ex&) { return Impl::Verify(*this, rest); });
    return ex;
  }
  // The released executables and the app's files share one folder and are told apart by the prefix
  // of the name. They are all served without a token.
  if (route == kReleases && !m.rest.starts_with("mervox-")) {
    ex->SetComplete([this, head, rest = m.rest](Ex&) { return Impl::AppAsset(*this, head, rest); });
    return ex;
  }
  if (route == kReleases || route == kBetas) {
    ex->SetComplete([this, head, beta = route == kBetas, rest = m.rest](Ex&) {
      return Impl::Asset(*this, head, beta, rest);
    });
    return ex;
  }
  auto user = Impl::User(*this, head);
  // The device a request comes from: its service token, kept only as a hash.
  const std::string tokenSha256 = user ? Sha256Hex(*BearerToken(head)) : std::string();
  if (!user) {
    ex->SetComplete([](Ex&) { return Unauthorized(); });
    return ex;
  }
  if (route == kListGroups) {
    ex->SetComplete(
        [this, u = *user, rest = m.rest](Ex&) { return Impl::ListGroups(*this, u, rest); });
  } else if (route == kStats || route == kStatsMeta) {
    ex->SetComplete([this, u = *user](Ex& e) { return Impl::Stats(*this, e, u); });
  } else if (route == kDownloadList) {
    ex->SetComplete([this, u = *user](Ex& e) { return Impl::DownloadList(*this, e, u); });
  } else if (route == kUpload) {
    // Shared ownership, because the hook and the completion callback work on the same upload and
    // either may be the last to be destroyed. A unique_ptr would not do either: std::function
    // needs callables that can be copied.
    auto up = std::make_shared<Impl::Upload>(*this, *user, tokenSha256);
    ex->SetFileHook([up](Ex& e, const PartHeader&) { return up->OnFilePart(e); });
    ex->SetComplete([up](Ex& e) { return up->Finish(e); });
  } else if (route == kDownload) {
    ex->SetComplete([this, head, u = *user, rest = m.rest](Ex&) {
      return Impl::Download(*this, head, u, rest);
    });
  } else if (route == kList) {
    ex->SetComplete(
        [this, u = *user, rest = m.rest](Ex&) { return Impl::ListPage(*this, u, rest); });
  } else if (route == kLogout) {
    ex->SetComplete([](Ex&) { return HtmlReply("Logged out", "<p>You are logged out.</p>\n"); });
  } else {
    // The push channel without an upgrade.
    ex->SetComplete([](Ex&) { return StatusReply(426, "a WebSocket handshake is expected"); });
  }
  return ex;
}

// Journals the attempt itself, since no exchange is made for a push channel. An admitted one is
// recorded at once with status 101, before the channel carries anything.
PushAdmission Service::AdmitPush(const RequestHead& head) {
  RouteMatch m = MatchRoute(head.target);
  JournalEntry entry;
  entry.time = base::Time::SystemNow();
  entry.method = head.method;
  entry.path = m.path;
  entry.route = std::string(kPush);
  entry.bearer = BearerToken(head).has_value();
  PushAdmission a;
  // Moves both the entry and the result away, so every use has to be returned at once; touching a
  // or entry afterwards would read moved-from values.
  auto refuse = [&](Reply r) {
    a.refusal = std::move(r);
    entry.status = a.refusal.status;
    journal_.Add(std::move(entry));
    return std::move(a);
  };
  if (!m.def || m.def->name != kPush) return refuse(StatusReply(404));
  if (head.method != "GET") return refuse(StatusReply(405));
  if (auto status = faults_.TakeFail(std::string(kPush)))
    return refuse(StatusReply(*status, "failure set by a test control"));
  auto user = Impl::User(*this, head);
  if (!user) return refuse(Unauthorized());
  auto groupID = ParseInt64(m.rest);
  if (!groupID) return refuse(StatusReply(404));
  if (auto refused = Impl::CheckGroup(*this, *user, *groupID)) return refuse(std::move(*refused));
  a.ok = true;
  a.groupID = *groupID;
  entry.status = 101;
  journal_.Add(std::move(entry));
  return a;
}

base::Result<std::string> Service::PublishFile(const std::string& platform, const std::string& path,
                                               const std::string& givenHash) {
  if (path.empty() || path[0] != '/')
    return base::Error(base::ErrorKind::Invalid, "the executable's path must be absolute");
  // O_NONBLOCK matters if the path names a pipe: the open returns at once instead of waiting for a
  // writer, and PublishFd then refuses it as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Error::Errno(errno, "open", path);
  return PublishFd(platform, UniqueFd(fd), path, givenHash);
}

base::Result<std::string> Service::PublishDataFile(const std::string& platform,
                                                   const std::string& path,
                                                   const std::string& givenHash) {
  std::string rel = path;
  const std::string prefix = config_.dataDir + "/";
  // An absolute path into the data folder is accepted too: with the folder "/srv/d",
  // "/srv/d/bin/x" becomes "bin/x". Any other absolute path keeps its leading slash and goes to
  // the check below.
  if (rel.rfind(prefix, 0) == 0) rel = rel.substr(prefix.size());
  if (!CheckRelativePath(rel).empty())
    return base::Error(base::ErrorKind::Invalid,
                       "the executable's path must name a file inside the data folder");
  const std::string first = rel.substr(0, rel.find('/'));
  // Compared by prefix, so that companions of the database such as "service.db-wal" are refused
  // along with it. The blob folder is compared as a whole name.
  if (first.rfind("service.db", 0) == 0 || first == "blobs")
    return base::Error(base::ErrorKind::Invalid,
                       "the service's own state cannot be published: " + base::Quote(rel));
  // Step by step beneath the data folder, following no symbolic link.
  int dir = ::open(config_.dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::Error::Errno(errno, "open", config_.dataDir);
  UniqueFd at(dir);
  size_t start = 0;
  // O_NOFOLLOW covers only the last element of a path, so each folder is opened on its own,
  // relative to the one before. For "bin/v2/x" the loop opens "bin" and "v2", and the file "x"
  // follows after it. The data folder itself may be reached through a link.
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string elem = rel.substr(start, slash - start);
    int next = ::openat(at.get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::Error::Errno(errno, "open", rel);
    at = UniqueFd(next);
  }
  int fd =
      ::openat(at.get(), rel.substr(start).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Error::Errno(errno, "open", rel);
  return PublishFd(platform, UniqueFd(fd), rel, givenHash);
}

// Checks the platform before a writer is made, so a bad name leaves nothing behind. Hashing and
// storing then follow the same path as for a file.
base::Result<std::string> Service::PublishBytes(const std::string& platform, std::string_view bytes,
                                                const std::string& givenHash) {
  if (platform.empty() || !Impl::ValidPlatform(platform))
    return base::Error(base::ErrorKind::Invalid, "bad platform \"" + platform + "\"");
  auto w = blobs_->NewWriter();
  if (!w.ok()) return w.error();
  if (auto err = (*w)->Write(bytes)) return err;
  return Install(platform, std::move(*w), givenHash);
}

base::Result<std::string> Service::PublishFd(const std::string& platform, UniqueFd src,
                                             const std::string& name,
                                             const std::string& givenHash) {
  if (platform.empty() || !Impl::ValidPlatform(platform))
    return base::Error(base::ErrorKind::Invalid, "bad platform \"" + platform + "\"");
  const int fd = src.get();
  struct stat st;
  // Asks the open descriptor and not the path, so the file that is checked is the very one that is
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::Error::Errno(errno, "stat", name);
  if (!S_ISREG(st.st_mode))
    return base::Error(base::ErrorKind::Invalid, name + " is not a regular file");
  auto w = blobs_->NewWriter();
  if (!w.ok()) return w.error();
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal may interrupt the read before any data came; that is no error and the read is
      // repeated.
      if (errno == EINTR) continue;
      return base::Error::Errno(errno, "read", name);
    }
    if (n == 0) break;
    if (auto err = (*w)->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
  return Install(platform, std::move(*w), givenHash);
}

base::Result<std::string> Service::Install(const std::string& platform,
                                           std::unique_ptr<BlobWriter> w,
                                           const std::string& givenHash) {
  // The digests are read only after closing, when all bytes have been counted.
  if (auto err = w->Close()) return err;
  // The agent hashes its download under the name "mervox": no extension.
  std::string hash = MakeHashText(w->digests(), w->head(), "mervox");
  // A given hash text must name exactly this content but may be written differently from ours; it
  // is then kept and returned as given, so that the published text is the one the caller chose.
  if (!givenHash.empty()) {
    auto h = ParseHashText(givenHash);
    const Digests& d = w->digests();
    if (!h.ok() || h->sha256 != d.Sha256() || h->md5 != d.Md5() || h->size != d.Size())
      return base::Error(base::ErrorKind::Invalid, "hash does not match the executable");
    hash = givenHash;
  }
  int64_t size = w->digests().Size();
  std::string sha = w->digests().Sha256();
  // Content that is already there is not installed twice, and an empty executable has no blob,
  // which Asset allows for. Publishing comes last, so a failed install leaves the previous
  // executable in place.
  if (size > 0 && !blobs_->Has(sha, size))
    if (auto err = w->Install()) return err;
  if (auto err = store_.Publish(Published{platform, hash, sha, size})) return err;
  return hash;
}

}  // namespace devservice
