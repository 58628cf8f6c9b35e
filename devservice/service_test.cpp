// The development service over HTTP, against the real program: every endpoint,
// the upload decisions, ranges, the test controls, restarts and the rules on
// 401, 403 and 422.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "devservice/devservice.hpp"
#include "devservice/testclient.hpp"
#include "tests/support/raw_socket.hpp"

namespace devservice::testing {
namespace {

// The two times fill LocalUpdatedAt. The upload table uses both to show that the device's clock
// does not settle a conflict: p6.txt with kOld and p6c.txt with kFuture end in the same
// "conflict", while p7.txt with kOld replaces newer content because it names the version it was
// made on.
const std::string kOld = "2000-01-01T00:00:00Z";     // before any service time
const std::string kFuture = "2999-01-01T00:00:00Z";  // after every service time

// A record in the agent's JSON form, written here by hand.
Json Rec(int64_t group, const std::string& path, const std::string& content,
         const std::string& localUpdatedAt = kFuture, uint32_t mode = 0644) {
  // Name and Dir come from the last slash: "a/b/c.txt" gives Name "c.txt" and Dir "a/b", and
  // "b.txt" gives Name "b.txt" and an empty Dir. The service refuses a record in which either
  // disagrees with Path, so a test that wants a mismatch changes the field afterwards.
  size_t slash = path.rfind('/');
  Json j = Json::object();
  // The record has 21 keys, the number ListPaths expects in a record that the service sends. A key
  // added here belongs in that check too.
  j["ID"] = 0;
  j["FileID"] = 0;
  j["Current"] = false;
  j["GroupID"] = group;
  j["IsDir"] = false;
  j["Path"] = path;
  // Hash and Size are both worked out from content, and the service compares them with each other
  // and with the file part. A test that sends other bytes than those given here gets a 422.
  j["Hash"] = TextHash(content, path);
  j["Name"] = slash == std::string::npos ? path : path.substr(slash + 1);
  j["Dir"] = slash == std::string::npos ? "" : path.substr(0, slash);
  j["Size"] = content.size();
  j["MetadataVersion"] = 0;
  j["Metadata"] = "";
  j["ModTime"] = "2024-01-02T03:04:05.5Z";
  j["ChangeTime"] = "2024-01-02T03:04:05.5Z";
  j["Mode"] = mode;
  j["Deleted"] = false;
  j["LocalUpdated"] = false;
  // The year 1 time says that the record was made on no earlier version. A test that claims a base
  // version overwrites this with the ServerUpdatedAt of an entry it has read.
  j["ServerUpdatedAt"] = "0001-01-01T00:00:00Z";
  j["LocalUpdatedAt"] = localUpdatedAt;
  j["CreatedAt"] = "0001-01-01T00:00:00Z";
  j["UpdatedAt"] = "0001-01-01T00:00:00Z";
  return j;
}

// Built on a file record with empty content, so Size is 0 and Hash is that of no bytes. The high
// mode bit on top of 0755 is what PutControl also finds on a folder the service made itself.
Json DirRec(int64_t group, const std::string& path) {
  Json j = Rec(group, path, "");
  j["IsDir"] = true;
  j["Mode"] = 0x80000000u | 0755;
  return j;
}

// Hash and Size describe the text "gone", not the content the entry really had. The table's
// deletions over content "x" are still stored when the version matches, so the verdict does not
// hang on the hash.
Json DeletedRec(int64_t group, const std::string& path, const std::string& localUpdatedAt) {
  Json j = Rec(group, path, "gone", localUpdatedAt);
  j["Deleted"] = true;
  return j;
}

// Runs one service process per test on a fresh folder, with ann and bob logged in. Ann is in
// groups 7 and 9, bob in 8 and 9 and cid in none, which makes 8 the foreign group for ann and 9
// the shared one. The helpers speak plain HTTP, so a test can stop and start proc_ and go on with
// the same tokens and data.
class DevServiceTest : public ::testing::Test {
 protected:
  // The service must end cleanly: exit status 0 and no sanitizer report.
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so proc_ is null when the
    // temporary folder could not be made.
    if (!proc_) return;
    // The output is read after the stop, so that a report printed while the process ends is part
    // of it. Tests that stop the service themselves check the exit status where they do so, hence
    // the test on st below.
    auto st = proc_->Stop();
    std::string out = proc_->Output();
    if (st) {
      EXPECT_TRUE(st->Exited(0)) << testsupport::Describe(*st) << "\n" << out;
    }
    // The exit status alone is not enough: the undefined behaviour sanitizer by default prints a
    // "runtime error:" line and lets the program go on to exit with 0.
    for (const char* report : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(out.find(report), std::string::npos) << out;
  }

  // The order matters: the folder comes first, then the executable inside it, then the process
  // whose arguments name both, and last the logins that need the running process.
  void SetUp() override {
    auto d = testsupport::TempDir::Make("tw-devservice-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    binary_ = dir_->path() + "/agent-bin";
    // The literal is split after \x7f because the E of ELF is a hex digit and would be read into
    // the escape. The length is given because the text holds a zero byte; 15 is the 14 written
    // bytes and the literal's closing zero. The unnamed stream closes at the end of the statement,
    // so the file is complete before the service reads it.
    std::ofstream(binary_, std::ios::binary) << std::string(
        "\x7f"
        "ELF\x02\x01\x01\x00 agent",
        15);
    proc_ = std::make_unique<ServiceProcess>(Args());
    ASSERT_TRUE(proc_->Start()) << proc_->error();
    // Login gives an empty string on failure, and Get sends no bearer for an empty token. Without
    // the check on ann_ below, a failed login would show up later as puzzling 401 replies.
    ann_ = Login("PW-ann");
    bob_ = Login("PW-bob");
    ASSERT_FALSE(ann_.empty());
  }

  // The value of --group is the number, the name and the members' addresses, parted by colons, and
  // the members must be users named with --user. TokenExchangeDecodesOneSegment appends to this
  // list and starts the service again on the same data folder.
  std::vector<std::string> Args() {
    return {"--data",         dir_->path() + "/data",
            "--user",         "ann@example.com:PW-ann",
            "--user",         "bob@example.com:PW-bob",
            "--user",         "cid@example.com:PW-cid",
            "--group",        "7:Docs:ann@example.com",
            "--group",        "8:Bob's:bob@example.com",
            "--group",        "9:Shared:ann@example.com,bob@example.com",
            "--agent-binary", "linux-amd64=" + binary_,
            "--test-controls"};
  }

  // The base address is asked for on each call, not kept, because a restarted service may listen
  // on another port.
  std::string Url(const std::string& path) { return proc_->Base() + path; }

  // An empty token leaves the Authorization header out altogether, which is how the tests ask for
  // the 401 of a missing bearer. A test of another scheme passes its own header instead.
  HttpReply Get(const std::string& path, const std::string& token = "",
                std::vector<std::string> headers = {}) {
    HttpRequest r;
    r.url = Url(path);
    r.headers = std::move(headers);
    if (!token.empty()) r.headers.push_back("Authorization: Bearer " + token);
    return Send(r);
  }

  HttpReply PostForm(const std::string& path, const Form& form, const std::string& token) {
    HttpRequest r;
    r.method = "POST";
    r.url = Url(path);
    // The header has to come from the same form as the body, since it names the boundary that
    // parts the body's fields.
    r.headers = {"Content-Type: " + form.ContentType()};
    if (!token.empty()) r.headers.push_back("Authorization: Bearer " + token);
    r.body = form.Body();
    r.hasBody = true;
    return Send(r);
  }

  // The controls need no bearer, so none is sent. The name is put into the path as it stands,
  // which lets PutControl ask for a control that does not exist.
  HttpReply Control(const std::string& name, const Json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = Url("/_dev/" + name);
    r.headers = {"Content-Type: application/json"};
    r.body = body.dump();
    r.hasBody = true;
    return Send(r);
  }

  // The password goes into the path unescaped, so a caller whose password holds a slash, a blank
  // or a percent sign must escape it first. An unknown password is answered with status 200 and an
  // empty token, so it gives the same empty string as a failed request.
  std::string Login(const std::string& password) {
    HttpReply r = Get("/api/v1/users/verifylong/" + password);
    if (r.status != 200) return {};
    Json j = r.JSON();
    return j["token"].is_string() ? j["token"].get<std::string>() : std::string();
  }

  // One upload request: the record, its name field and, when given, the file part.
  HttpReply Upload(const std::string& token, const Json& rec,
                   const std::optional<std::string>& content = std::nullopt) {
    // The order of the parts counts: the record must come before the file, because a file part
    // that arrives first is refused. A folder's name goes in the field dirname and a file's in
    // filename, and the wrong one of the two is a 422.
    Form f;
    f.Field("json", rec.dump());
    f.Field(rec["IsDir"].get<bool>() ? "dirname" : "filename", rec["Name"].get<std::string>());
    if (content) f.File("file", rec["Name"].get<std::string>(), *content);
    return PostForm("/api/v1/files/upload", f, token);
  }

  // For another status than 200 the result is a text such as "status 422: reason", which equals
  // none of the decision words. A comparison with "uploaded" then fails and shows the service's
  // reason.
  std::string UploadType(const HttpReply& r) {
    if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body;
    Json j = r.JSON();
    EXPECT_TRUE(j["Err"].is_null());
    return j["Type"].get<std::string>();
  }

  // Both steps, as the agent makes them.
  void UploadFile(int64_t group, const std::string& path, const std::string& content,
                  const std::string& lua = kFuture, uint32_t mode = 0644) {
    // The first request carries the record alone. The answer "upload" asks for the content, which
    // the second request adds to the same record; for an empty file or content the service already
    // holds, the first answer is "uploaded" and the second step is left out.
    Json rec = Rec(group, path, content, lua, mode);
    std::string t = UploadType(Upload(ann_, rec));
    if (t == "upload") t = UploadType(Upload(ann_, rec, content));
    ASSERT_EQ(t, "uploaded") << path;
  }

  // The result is the stored record, whose ServerUpdatedAt the tests use as a cursor or as a
  // version. After a failed control it is a null value.
  Json Put(const Json& body) {
    HttpReply r = Control("put", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.JSON()["Record"] : Json();
  }

  // Reads the whole state through the control and gives a copy of the entry, so a test can hold
  // one from before a request and compare it with one from after. Deleted entries are found too,
  // with Deleted set.
  std::optional<Json> Entry(int64_t group, const std::string& path) {
    for (const Json& e : Get("/_dev/state").JSON())
      if (e["GroupID"] == group && e["Path"] == path) return e;
    return std::nullopt;
  }

  Json Journal() { return Get("/_dev/log").JSON(); }

  // The json field is taken as text, not as a Json value, so that tests can send broken JSON
  // through the same path.
  HttpReply ListForm(const std::string& route, const std::string& json, const std::string& token) {
    Form f;
    f.Field("json", json);
    return PostForm(route, f, token);
  }

  std::vector<std::string> ListPaths(int64_t group, const std::string& dirsTS,
                                     const std::string& filesTS) {
    // The request is made with ann's token, so it also has an effect: her device has now been told
    // of what the reply lists. The "listed" cases of the upload table call this for that effect
    // alone.
    HttpReply r =
        ListForm("/api/v1/files/downloadlist",
                 Json{{"GroupID", group}, {"DirsTS", dirsTS}, {"FilesTS", filesTS}}.dump(), ann_);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> paths;
    size_t start = 0;
    // The body is one JSON record per line. The walk relies on the last record ending in a newline
    // as well, which DownloadListOrderAndCursors checks on the raw reply.
    while (start < r.body.size()) {
      size_t nl = r.body.find('\n', start);
      Json rec = Json::parse(r.body.substr(start, nl - start));
      EXPECT_EQ(rec.size(), 21u);
      paths.push_back(rec["Path"].get<std::string>() +
                      (rec["Deleted"].get<bool>() ? " (deleted)" : ""));
      start = nl + 1;
    }
    return paths;
  }

  // Members are destroyed in reverse order, so proc_ goes before dir_, the folder that holds its
  // data. The folder is optional because it is made in SetUp, where a failure can be reported.
  std::optional<testsupport::TempDir> dir_;
  std::string binary_;
  std::unique_ptr<ServiceProcess> proc_;
  // A token stands for one device as well as for one user: the service judges conflicts by what
  // the device behind the token had. A test that needs a second device of ann logs in again.
  std::string ann_, bob_;
};

// ---- login and groups --------------------------------------------------------

TEST_F(DevServiceTest, TokenExchange) {
  HttpReply r = Get("/api/v1/users/verifylong/PW-ann");
  ASSERT_EQ(r.status, 200);
  Json j = r.JSON();
  EXPECT_TRUE(j["error"].is_null());
  ASSERT_TRUE(j["token"].is_string());
  EXPECT_EQ(j["token"].get<std::string>().size(), 64u);
  EXPECT_NE(j["token"], ann_) << "each exchange gives a new token";
  EXPECT_EQ(Get("/listgroups/ann@example.com", j["token"]).status, 200);

  // A wrong password is no 401 here: the reply is 200 with the error in the JSON, and the client
  // has to read the body to tell the two cases apart.
  HttpReply bad = Get("/api/v1/users/verifylong/wrong");
  ASSERT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, R"({"error":"invalid token","token":""})");
  EXPECT_EQ(Get("/api/v1/users/verifylong/").body, bad.body) << "an empty token is unknown";

  // The journal shows the exchange without a bearer and never the password.
  bool seen = false;
  // The password is part of the request path, so the journal gives as Route only the part in front
  // of it. The search covers the whole text of the record, not just that field.
  for (const Json& e : Journal()) {
    EXPECT_EQ(e.dump().find("PW-ann"), std::string::npos);
    if (e["Route"] == "/api/v1/users/verifylong") {
      seen = true;
      EXPECT_FALSE(e["Bearer"].get<bool>());
    }
  }
  // Without this the loop would also pass on an empty journal or one that names the route
  // differently.
  EXPECT_TRUE(seen);
}

TEST_F(DevServiceTest, TokenExchangeDecodesOneSegment) {
  // The service is started again on the same folder with two more users, whose passwords hold
  // characters that mean something in a path.
  proc_->Stop();
  std::vector<std::string> args = Args();
  args.insert(args.end(), {"--user", "dan@example.com:p w/+%x", "--user", "eve@example.com:a+b"});
  proc_ = std::make_unique<ServiceProcess>(args);
  ASSERT_TRUE(proc_->Start()) << proc_->error();
  // The segment decodes to "p w/+%x": %20 is the blank, %2F the slash, %2B the plus and %25 the
  // percent sign. The path must be split at its slashes before it is decoded, or the password's
  // own slash would cut it in two.
  std::string dan = Login("p%20w%2F%2B%25x");
  ASSERT_FALSE(dan.empty());
  EXPECT_EQ(Get("/listgroups/dan%40example.com", dan).body, "[]");
  EXPECT_FALSE(Login("a+b").empty()) << "\"+\" is no blank in a path";
  EXPECT_TRUE(Login("a%20b").empty());
  EXPECT_TRUE(Login("p%zzw").empty()) << "a bad escape is an unknown token";
}

TEST_F(DevServiceTest, GroupList) {
  HttpReply r = Get("/listgroups/ann%40example.com", ann_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"([{"GroupID":7,"Name":"Docs"},{"GroupID":9,"Name":"Shared"}])");
  EXPECT_EQ(Get("/listgroups/ANN@Example.com", ann_).status, 200) << "addresses ignore case";
  EXPECT_EQ(Get("/listgroups/cid@example.com", Login("PW-cid")).body, "[]");

  // A valid bearer that asks for another user's groups gets 403. The cases after it have no usable
  // bearer and get 401: no header, an unknown token and a scheme other than Bearer.
  HttpReply other = Get("/listgroups/bob@example.com", ann_);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.statusLine, "HTTP/1.1 403 Forbidden");
  HttpReply none = Get("/listgroups/ann@example.com");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.statusLine, "HTTP/1.1 401 Unauthorized");
  // The made-up token has the 64 characters of a real one, so the refusal cannot rest on its
  // length.
  EXPECT_EQ(Get("/listgroups/ann@example.com", std::string(64, 'a')).status, 401);
  EXPECT_EQ(Get("/listgroups/ann@example.com", "", {"Authorization: Basic abc"}).status, 401);
}

TEST_F(DevServiceTest, GroupsControlRenamesDropsAndAdds) {
  // The control replaces ann's whole list. Group 7 is not in it, so she leaves it; 9 is known and
  // gets a new name; 12 is unknown and is created.
  HttpReply r = Control("groups", Json::parse(R"({"email":"ann@example.com","groups":[
      {"GroupID":9,"Name":"Shared renamed"},{"GroupID":12,"Name":"New"}]})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Get("/listgroups/ann@example.com", ann_).body,
            R"([{"GroupID":9,"Name":"Shared renamed"},{"GroupID":12,"Name":"New"}])");
  EXPECT_EQ(Get("/listgroups/bob@example.com", bob_).body,
            R"([{"GroupID":8,"Name":"Bob's"},{"GroupID":9,"Name":"Shared renamed"}])")
      << "a rename is the group's, for every member";
  // Dropped from 7: its requests are now refused.
  EXPECT_EQ(ListForm("/api/v1/files/stats", R"({"GroupID":7})", ann_).status, 403);
  // An unknown address and a list that names the same group twice are refused. An empty list,
  // tried after them, is valid and takes ann out of her groups.
  EXPECT_EQ(
      Control("groups", Json{{"email", "nobody@example.com"}, {"groups", Json::array()}}).status,
      422);
  EXPECT_EQ(Control("groups", Json::parse(R"({"email":"ann@example.com","groups":[
      {"GroupID":1,"Name":"a"},{"GroupID":1,"Name":"b"}]})"))
                .status,
            422);
  ASSERT_EQ(Control("groups", Json{{"email", "ann@example.com"}, {"groups", Json::array()}}).status,
            200);
  EXPECT_EQ(Get("/listgroups/ann@example.com", ann_).body, "[]");
}

// ---- statistics and the download list ------------------------------------------

TEST_F(DevServiceTest, Statistics) {
  Put({{"group", 7}, {"path", "d/a.txt"}, {"content", "12345"}});  // makes folder d
  Put({{"group", 7}, {"path", "b.txt"}, {"content", "123"}});
  Put({{"group", 7}, {"path", "gone.txt"}, {"content", "xx"}});
  Put({{"group", 7}, {"path", "gone.txt"}, {"deleted", true}});
  // This is the last change in group 7, so the statistics must show its time as ServerUpdatedAt.
  // The put that follows is later but belongs to group 9 and must not move it.
  Json newestLive = Put({{"group", 7}, {"path", "e"}, {"isDir", true}});
  Put({{"group", 9}, {"path", "other.txt"}, {"content", "elsewhere"}});

  for (const char* route : {"/api/v1/files/stats", "/api/v1/files/statsmetadata"}) {
    HttpReply r = ListForm(
        route, R"({"GroupID":7,"DirsTS":"0001-01-01T00:00:00Z","FilesTS":"0001-01-01T00:00:00Z"})",
        ann_);
    ASSERT_EQ(r.status, 200) << route << r.body;
    Json j = r.JSON();
    // The keys are compared in the order of the reply, not as a set. This needs a Json type that
    // keeps the order of insertion; a sorting one would fail here.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ItemsCount", "DirsCount", "ItemsSizeSum",
                                              "ServerUpdatedAt", "LastUpdated", "Metadata"}));
    // The deleted gone.txt counts nowhere, and folders count as items: two folders and two files
    // make 4. The size sum is 5 bytes of d/a.txt and 3 of b.txt.
    EXPECT_EQ(j["ItemsCount"], 4) << "d, d/a.txt, b.txt, e";
    EXPECT_EQ(j["DirsCount"], 2);
    EXPECT_EQ(j["ItemsSizeSum"], 8);
    EXPECT_EQ(j["ServerUpdatedAt"], newestLive["ServerUpdatedAt"]);
    EXPECT_TRUE(j["LastUpdated"].get<std::string>().ends_with("Z"));
    EXPECT_TRUE(j["Metadata"].contains("linux-amd64")) << route;
  }
  EXPECT_EQ(ListForm("/api/v1/files/stats", R"({"GroupID":9})", bob_).JSON()["ItemsCount"], 1);

  // The skew is added to the true count, 4 + 3 = 7, in both statistics routes, and stays for more
  // than one request. Group 9 still reports its real single item.
  ASSERT_EQ(Control("skew", {{"group", 7}, {"items", 3}}).status, 200);
  EXPECT_EQ(ListForm("/api/v1/files/stats", R"({"GroupID":7})", ann_).JSON()["ItemsCount"], 7);
  EXPECT_EQ(ListForm("/api/v1/files/statsmetadata", R"({"GroupID":7})", ann_).JSON()["ItemsCount"],
            7);
  EXPECT_EQ(ListForm("/api/v1/files/stats", R"({"GroupID":9})", ann_).JSON()["ItemsCount"], 1);
}

TEST_F(DevServiceTest, StatisticsOfAnEmptyGroup) {
  // With no entries there is no newest change, so the time is the year 1 value that clients send
  // as their first cursor.
  Json j = ListForm("/api/v1/files/stats", R"({"GroupID":9})", ann_).JSON();
  EXPECT_EQ(j["ItemsCount"], 0);
  EXPECT_EQ(j["ItemsSizeSum"], 0);
  EXPECT_EQ(j["ServerUpdatedAt"], "0001-01-01T00:00:00Z");
}

TEST_F(DevServiceTest, FormRequestsRefuseBadInput) {
  for (const char* route :
       {"/api/v1/files/stats", "/api/v1/files/statsmetadata", "/api/v1/files/downloadlist"}) {
    // Group 8 exists without ann and group 77 does not exist, yet both give the same 403, so the
    // reply does not tell a user which groups there are.
    EXPECT_EQ(ListForm(route, R"({"GroupID":8})", ann_).status, 403) << route;
    EXPECT_EQ(ListForm(route, R"({"GroupID":77})", ann_).status, 403) << route;
    EXPECT_EQ(ListForm(route, R"({"GroupID":7})", "").status, 401) << route;
    // The group number as a string is refused, not converted. The user is a member of 7, so the
    // 422 comes from the type and not from the membership check.
    EXPECT_EQ(ListForm(route, R"({"GroupID":"7"})", ann_).status, 422) << route;
    EXPECT_EQ(ListForm(route, R"({"GroupID":7,"DirsTS":"soon"})", ann_).status, 422) << route;
    EXPECT_EQ(ListForm(route, "not json", ann_).status, 422) << route;
    HttpReply missing = PostForm(route, Form().Field("other", "x"), ann_);
    EXPECT_EQ(missing.status, 422) << route;
    EXPECT_EQ(missing.statusLine, "HTTP/1.1 422 Unprocessable Entity");
    EXPECT_NE(missing.body.find("json"), std::string::npos) << "the reason names the field";
    // Not a form at all, or a form cut short.
    HttpRequest raw;
    raw.method = "POST";
    raw.url = Url(route);
    raw.headers = {"Authorization: Bearer " + ann_, "Content-Type: application/json"};
    raw.body = R"({"GroupID":7})";
    EXPECT_EQ(Send(raw).status, 422) << route;
    // Entry 1 is the content type set above. The body below is written by hand and must open with
    // the boundary that Form names here; if the two differ, the request is refused for another
    // reason and the form without a closing boundary is no longer tested.
    raw.headers[1] = "Content-Type: " + Form().ContentType();
    raw.body =
        "--tEsTbOuNdArY0123456789abcdefABCDEF\r\nContent-Disposition: form-data; "
        "name=\"json\"\r\n\r\n{}";
    EXPECT_EQ(Send(raw).status, 422) << route;
  }
}

TEST_F(DevServiceTest, DownloadListOrderAndCursors) {
  EXPECT_TRUE(ListPaths(7, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z").empty());
  // The changes in group 7 come in this order: z.txt, a, a/b, a/b/c.txt, m, and z.txt again as a
  // deletion. The list gives folders first and then files, both by time, and z.txt stands in it
  // once, at the time of its deletion.
  Put({{"group", 7}, {"path", "z.txt"}, {"content", "z"}});
  Put({{"group", 7}, {"path", "a/b/c.txt"}, {"content", "c"}});  // makes a and a/b first
  Json mid = Put({{"group", 7}, {"path", "m"}, {"isDir", true}});
  Json z = Put({{"group", 7}, {"path", "z.txt"}, {"deleted", true}});
  Put({{"group", 9}, {"path", "elsewhere.txt"}, {"content", "e"}});

  EXPECT_EQ(ListPaths(7, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"),
            (std::vector<std::string>{"a", "a/b", "m", "a/b/c.txt", "z.txt (deleted)"}));
  // Only what changed after the cursors; folders and files each by their own.
  std::string midTS = mid["ServerUpdatedAt"];
  // The cursors are exclusive. With m's own time as DirsTS no folder is left, since a and a/b are
  // older and m is equal; the file cursor still starts at year 1, so both files come. With m's
  // time for files too, a/b/c.txt drops out because it was stored before m.
  EXPECT_EQ(ListPaths(7, midTS, "0001-01-01T00:00:00Z"),
            (std::vector<std::string>{"a/b/c.txt", "z.txt (deleted)"}));
  EXPECT_EQ(ListPaths(7, midTS, midTS), (std::vector<std::string>{"z.txt (deleted)"}));
  EXPECT_TRUE(ListPaths(7, z["ServerUpdatedAt"], z["ServerUpdatedAt"]).empty());

  // The records carry the service's view.
  HttpReply r =
      ListForm("/api/v1/files/downloadlist",
               R"({"GroupID":7,"DirsTS":")" + midTS + R"(","FilesTS":")" + midTS + R"("})", ann_);
  Json rec = Json::parse(r.body.substr(0, r.body.find('\n')));
  EXPECT_EQ(rec["ServerUpdatedAt"], z["ServerUpdatedAt"]);
  EXPECT_EQ(rec["GroupID"], 7);
  EXPECT_TRUE(rec["Current"].get<bool>());
  EXPECT_EQ(r.body.back(), '\n');
}

TEST_F(DevServiceTest, ServiceTimesStrictlyIncrease) {
  // Two puts and one upload take turns, and the puts go to group 7 for even i and to 9 for odd i.
  // The times must therefore rise across groups and across both ways of writing, not just within
  // one. The content differs in each round, so no round is a repeat that stores nothing.
  base::Time last;
  for (int i = 0; i < 30; ++i) {
    std::string text;
    if (i % 3 == 2) {
      UploadFile(7, "u" + std::to_string(i), "upload " + std::to_string(i));
      text = (*Entry(7, "u" + std::to_string(i)))["ServerUpdatedAt"];
    } else {
      text = Put({{"group", 7 + 2 * (i % 2)},
                  {"path", "f"},
                  {"content", std::to_string(i)}})["ServerUpdatedAt"];
    }
    EXPECT_TRUE(text.ends_with("Z")) << text;
    auto t = base::Time::ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_TRUE(t->After(last)) << i << " " << text;
    EXPECT_EQ(t->Nanosecond() % 1000, 0) << "microsecond steps";
    last = *t;
  }
}

// ---- uploads -------------------------------------------------------------------

struct UploadCase {
  const char* name;
  // Brings the service into the state the case starts from. It runs right before the case's own
  // upload, inside the loop, and not when the table is built.
  std::function<void()> before;
  Json rec;
  std::optional<std::string> content;  // the file part, when sent
  std::string want;                    // "upload", "uploaded", "conflict" or "status 422"
  // What the entry must look like afterwards. kUnchanged needs an entry before the upload, since
  // it compares time and hash with that one; kLive wants the record's own values stored, and a new
  // service time if there was an entry already.
  enum { kMissing, kLive, kDeleted, kUnchanged, kFolder } after;
  // The record says it was made on the entry as it stands before the upload
  // (its ServerUpdatedAt); else on no version at all.
  bool basedOnEntry = false;
};

TEST_F(DevServiceTest, UploadDecisionTable) {
  // The helpers only build functions that are called later in the loop, so they capture their
  // arguments by value; references would be dangling by then.
  auto put = [this](Json j) { return [this, j] { Put(j); }; };
  // The upload is made with ann's token, so the stored version counts as one her device had. An
  // entry made with put does not, which is the difference between p7b.txt and p6.txt.
  auto upload = [this](std::string path, std::string content) {
    return [this, path, content] { UploadFile(7, path, content); };
  };
  auto nothing = [] {};
  // ann's device is served the whole list: it is told of everything so far,
  // which is not the same as having it.
  auto listed = [this](std::function<void()> f) {
    return [this, f] {
      f();
      (void)ListPaths(7, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z");
    };
  };
  // These records are well formed except for one field, so that a 422 can only come from the check
  // on that field.
  Json nameMismatch = Rec(7, "n1.txt", "x");
  nameMismatch["Name"] = "other.txt";
  Json dirMismatch = Rec(7, "d/n2.txt", "x");
  dirMismatch["Dir"] = "e";
  Json sizeMismatch = Rec(7, "n3.txt", "abc");
  sizeMismatch["Size"] = 4;
  Json noHash = Rec(7, "n4.txt", "abc");
  noHash["Hash"] = "";
  Json wrongType = Rec(7, "n5.txt", "abc");
  wrongType["Size"] = "3";
  Json deletedFolder = DirRec(7, "df");
  deletedFolder["Deleted"] = true;
  Json deletedFolder2 = DirRec(7, "df2");
  deletedFolder2["Deleted"] = true;

  // The cases run in order against one service and share its state, so they use paths of their
  // own. Content counts too: the service does not ask for bytes it already holds in any group, so
  // a case that expects "upload" needs content that no earlier case has stored.
  const UploadCase cases[] = {
      {"a new file asks for its content", nothing, Rec(7, "p1.txt", "hello 1"), std::nullopt,
       "upload", UploadCase::kMissing},
      {"a new file with its content", nothing, Rec(7, "p2.txt", "hello 2"), "hello 2", "uploaded",
       UploadCase::kLive},
      {"content the service holds is not sent again",
       put({{"group", 9}, {"path", "elsewhere.txt"}, {"content", "shared bytes"}}),
       Rec(7, "p3.txt", "shared bytes"), std::nullopt, "uploaded", UploadCase::kLive},
      {"the same record again stores nothing", upload("p4.txt", "four"), Rec(7, "p4.txt", "four"),
       std::nullopt, "uploaded", UploadCase::kUnchanged},
      {"a new mode is stored", upload("p5.txt", "five"), Rec(7, "p5.txt", "five", kOld, 0600),
       std::nullopt, "uploaded", UploadCase::kLive},
      {"other content in a newer entry is a conflict",
       put({{"group", 7}, {"path", "p6.txt"}, {"content", "theirs"}}),
       Rec(7, "p6.txt", "mine", kOld), std::nullopt, "conflict", UploadCase::kUnchanged},
      {"the conflict holds in the second step too",
       put({{"group", 7}, {"path", "p6b.txt"}, {"content", "theirs"}}),
       Rec(7, "p6b.txt", "mine", kOld), "mine", "conflict", UploadCase::kUnchanged},
      {"an edit noticed late still conflicts with a version the device was not told of",
       put({{"group", 7}, {"path", "p6c.txt"}, {"content", "theirs"}}),
       Rec(7, "p6c.txt", "mine", kFuture), "mine", "conflict", UploadCase::kUnchanged},
      {"other content the device had is replaced",
       put({{"group", 7}, {"path", "p7.txt"}, {"content", "theirs"}}),
       Rec(7, "p7.txt", "mine 7", kOld), "mine 7", "uploaded", UploadCase::kLive, true},
      {"other content the device was told of but did not have is a conflict",
       listed(put({{"group", 7}, {"path", "p7c.txt"}, {"content", "theirs"}})),
       Rec(7, "p7c.txt", "mine 7c", kOld), "mine 7c", "conflict", UploadCase::kUnchanged},
      {"the device's own earlier version is replaced without a list", upload("p7b.txt", "one"),
       Rec(7, "p7b.txt", "two", kOld), "two", "uploaded", UploadCase::kLive},
      {"a deletion of a version the device was not told of keeps it",
       put({{"group", 7}, {"path", "p8.txt"}, {"content", "x"}}), DeletedRec(7, "p8.txt", kFuture),
       std::nullopt, "uploaded", UploadCase::kUnchanged},
      {"a deletion of a version the device had is stored",
       put({{"group", 7}, {"path", "p9.txt"}, {"content", "x"}}), DeletedRec(7, "p9.txt", kOld),
       std::nullopt, "uploaded", UploadCase::kDeleted, true},
      {"a deletion of a version the device was told of but did not have keeps it",
       listed(put({{"group", 7}, {"path", "p9c.txt"}, {"content", "x"}})),
       DeletedRec(7, "p9c.txt", kOld), std::nullopt, "uploaded", UploadCase::kUnchanged},
      {"a deletion with no entry is stored", nothing, DeletedRec(7, "p10.txt", kOld), std::nullopt,
       "uploaded", UploadCase::kDeleted},
      {"a deletion carries no content even when sent", nothing, DeletedRec(7, "p10b.txt", kOld),
       "junk", "uploaded", UploadCase::kDeleted},
      {"a folder", nothing, DirRec(7, "d11"), std::nullopt, "uploaded", UploadCase::kFolder},
      {"a deleted folder", nothing, deletedFolder, std::nullopt, "uploaded", UploadCase::kDeleted},
      {"a deleted folder over a file the device was not told of stays",
       put({{"group", 7}, {"path", "df2/x.txt"}, {"content", "x"}}), deletedFolder2, std::nullopt,
       "uploaded", UploadCase::kFolder},
      {"an empty file needs no content", nothing, Rec(7, "p12.txt", ""), std::nullopt, "uploaded",
       UploadCase::kLive},
      {"content that does not match the hash", nothing, Rec(7, "p13.txt", "abc"), "abd",
       "status 422", UploadCase::kMissing},
      {"content of another size", nothing, Rec(7, "p14.txt", "abc"), "abcd", "status 422",
       UploadCase::kMissing},
      {"a path with ..", nothing, Rec(7, "../x.txt", "x"), std::nullopt, "status 422",
       UploadCase::kMissing},
      {"an absolute path", nothing, Rec(7, "/x.txt", "x"), std::nullopt, "status 422",
       UploadCase::kMissing},
      {"an empty element", nothing, Rec(7, "a//x.txt", "x"), std::nullopt, "status 422",
       UploadCase::kMissing},
      {"a dot element", nothing, Rec(7, "./x.txt", "x"), std::nullopt, "status 422",
       UploadCase::kMissing},
      {"a name that disagrees", nothing, nameMismatch, std::nullopt, "status 422",
       UploadCase::kMissing},
      {"a folder that disagrees", nothing, dirMismatch, std::nullopt, "status 422",
       UploadCase::kMissing},
      {"a foreign group", nothing, Rec(8, "n6.txt", "x"), std::nullopt, "status 422",
       UploadCase::kMissing},
      {"an unknown group", nothing, Rec(77, "n7.txt", "x"), std::nullopt, "status 422",
       UploadCase::kMissing},
      {"a size the hash does not name", nothing, sizeMismatch, std::nullopt, "status 422",
       UploadCase::kMissing},
      {"content without a hash", nothing, noHash, std::nullopt, "status 422", UploadCase::kMissing},
      {"a value of the wrong type", nothing, wrongType, std::nullopt, "status 422",
       UploadCase::kMissing},
  };
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup comes first, then the snapshot of the entry, then the upload. A snapshot taken
    // earlier would miss what the setup stored, and the kUnchanged and basedOnEntry cases would
    // fail on a missing entry.
    c.before();
    const std::string path = c.rec["Path"];
    const int64_t group = c.rec["GroupID"];
    std::optional<Json> before = Entry(group, path);
    Json rec = c.rec;
    // Names the stored version as the one the device had. Only this separates p7.txt, which is
    // replaced, from p6.txt, which is a conflict over the same kind of entry.
    if (c.basedOnEntry) {
      ASSERT_TRUE(before);
      rec["ServerUpdatedAt"] = (*before)["ServerUpdatedAt"];
    }
    HttpReply r = Upload(ann_, rec, c.content);
    std::string got = UploadType(r);
    if (c.want.rfind("status", 0) == 0) {
      EXPECT_EQ(r.status, 422);
      // The first newline has to be the last character: a reply of "bad\n" has size 4 and its
      // newline at 3. An empty body fails too, because nothing is found.
      EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << "a one-line reason";
    } else {
      EXPECT_EQ(got, c.want);
    }
    std::optional<Json> after = Entry(group, path);
    switch (c.after) {
      case UploadCase::kMissing:
        EXPECT_FALSE(after);
        break;
      // Service time and hash together show that nothing was stored. The request may still have
      // been answered "uploaded", as for a deletion the service does not carry out or a record it
      // already has.
      case UploadCase::kUnchanged:
        ASSERT_TRUE(before && after);
        EXPECT_EQ((*before)["ServerUpdatedAt"], (*after)["ServerUpdatedAt"]);
        EXPECT_EQ((*before)["Hash"], (*after)["Hash"]);
        break;
      case UploadCase::kLive:
        ASSERT_TRUE(after);
        EXPECT_FALSE((*after)["Deleted"].get<bool>());
        EXPECT_EQ((*after)["Hash"], c.rec["Hash"]);
        EXPECT_EQ((*after)["Mode"], c.rec["Mode"]);
        EXPECT_EQ((*after)["LocalUpdatedAt"], c.rec["LocalUpdatedAt"]);
        // A replaced entry must get a new service time, or devices that ask with the old time as
        // cursor would not hear of the change. Paths that were new have no earlier time to
        // compare.
        if (before) {
          EXPECT_NE((*before)["ServerUpdatedAt"], (*after)["ServerUpdatedAt"]);
        }
        break;
      case UploadCase::kDeleted:
        ASSERT_TRUE(after);
        EXPECT_TRUE((*after)["Deleted"].get<bool>());
        break;
      case UploadCase::kFolder:
        ASSERT_TRUE(after);
        EXPECT_TRUE((*after)["IsDir"].get<bool>());
        break;
    }
  }
}

// Two devices of one account, each with its own token. A change of times
// alone gives nobody a new version; a version the other device was only told
// of (served in a list, its download not applied) is not one it had.
TEST_F(DevServiceTest, TwoDevicesConflictOnlyOverContentTheyDidNotHave) {
  const std::string a = ann_;
  // A second exchange of the same password gives another token, and the service treats it as
  // another device of ann.
  const std::string b = Get("/api/v1/users/verifylong/PW-ann").JSON()["token"];
  ASSERT_EQ(b.size(), 64u);
  // The same two steps as UploadFile, but with a token of choice and with the decision given back,
  // so that a conflict can be expected.
  auto up = [this](const std::string& token, Json rec, const std::string& content) {
    std::string t = UploadType(Upload(token, rec));
    if (t == "upload") t = UploadType(Upload(token, rec, content));
    return t;
  };
  auto version = [this] { return (*Entry(7, "n.txt"))["ServerUpdatedAt"]; };

  ASSERT_EQ(up(a, Rec(7, "n.txt", "one", kOld), "one"), "uploaded");
  const Json one = version();
  // b has that version and changes only its times.
  Json touched = Rec(7, "n.txt", "one", kOld);
  touched["ModTime"] = "2024-05-06T07:08:09Z";
  touched["ServerUpdatedAt"] = one;
  ASSERT_EQ(up(b, touched, "one"), "uploaded");
  const Json touchedAt = version();
  ASSERT_NE(touchedAt, one) << "the new times are stored";
  EXPECT_EQ((*Entry(7, "n.txt"))["ModTime"], "2024-05-06T07:08:09Z");

  // a edits the version it had: no conflict over the other device's touch.
  Json two = Rec(7, "n.txt", "two", kOld);
  // The entry now carries touchedAt, but a names the older version. That is no conflict, because
  // the content under touchedAt is still what a had; comparing service times alone would wrongly
  // refuse this edit.
  two["ServerUpdatedAt"] = one;
  EXPECT_EQ(up(a, two, "two"), "uploaded");
  EXPECT_EQ((*Entry(7, "n.txt"))["Hash"], two["Hash"]);

  // b edits the version it had, which a's edit replaced: a conflict.
  Json three = Rec(7, "n.txt", "three", kOld);
  // The version b had held "one" and the entry now holds "two", so storing b's edit would lose
  // content that b has not seen.
  three["ServerUpdatedAt"] = touchedAt;
  EXPECT_EQ(up(b, three, "three"), "conflict");
  // Still one after b was served the whole list: being told of a's version
  // is not having it.
  HttpReply listed =
      ListForm("/api/v1/files/downloadlist",
               R"({"GroupID":7,"DirsTS":"0001-01-01T00:00:00Z","FilesTS":"0001-01-01T00:00:00Z"})",
               b);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(up(b, three, "three"), "conflict");
  Json gone = DeletedRec(7, "n.txt", kOld);
  gone["ServerUpdatedAt"] = touchedAt;
  // A refused deletion is answered "uploaded" and not "conflict", so the answer alone does not
  // tell. The entry has to be read back to see that it is still there.
  EXPECT_EQ(up(b, gone, ""), "uploaded");
  EXPECT_FALSE((*Entry(7, "n.txt"))["Deleted"].get<bool>()) << "a's version stays";
  EXPECT_EQ((*Entry(7, "n.txt"))["Hash"], two["Hash"]);

  // Once b has a's version, its edit goes in.
  three["ServerUpdatedAt"] = version();
  EXPECT_EQ(up(b, three, "three"), "uploaded");
  EXPECT_EQ((*Entry(7, "n.txt"))["Hash"], three["Hash"]);
}

TEST_F(DevServiceTest, UploadFormFieldsAndAuth) {
  Json rec = Rec(7, "f.txt", "x");
  EXPECT_EQ(Upload("", rec).status, 401);
  EXPECT_EQ(Upload(std::string(64, 'f'), rec).status, 401);
  // The forms below go wrong in one way each: no name field, a name other than the record's, a
  // file's name under dirname, no record, and a file part in front of the record.
  Form noName;
  noName.Field("json", rec.dump());
  EXPECT_EQ(PostForm("/api/v1/files/upload", noName, ann_).status, 422);
  Form wrongName;
  wrongName.Field("json", rec.dump()).Field("filename", "g.txt");
  EXPECT_EQ(PostForm("/api/v1/files/upload", wrongName, ann_).status, 422);
  Form dirField;
  dirField.Field("json", rec.dump()).Field("dirname", "f.txt");
  EXPECT_EQ(PostForm("/api/v1/files/upload", dirField, ann_).status, 422)
      << "a file goes with filename";
  Form noJson;
  noJson.Field("filename", "f.txt");
  EXPECT_EQ(PostForm("/api/v1/files/upload", noJson, ann_).status, 422);
  Form fileFirst;
  fileFirst.File("file", "f.txt", "x").Field("json", rec.dump()).Field("filename", "f.txt");
  HttpReply early = PostForm("/api/v1/files/upload", fileFirst, ann_);
  // The record has to be known when the file part arrives, because the part is measured against
  // the record's size and hash while it streams in. The reason must name the missing field.
  EXPECT_EQ(early.status, 422);
  EXPECT_NE(early.body.find("before form field json"), std::string::npos) << early.body;
  EXPECT_FALSE(Entry(7, "f.txt"));
}

// A file part longer than its record says is read no further than that size
// and one byte: the 422 comes while the caller still sends, and nothing of
// it is kept.
TEST_F(DevServiceTest, OversizedFilePartIsCutShort) {
  // The content is 12 bytes long. The wrong parts are 112 and 200000 bytes, one just past the
  // limit and one far beyond it.
  const std::string content = "twelve bytes";
  Json rec = Rec(7, "big.bin", content);
  ASSERT_EQ(UploadType(Upload(ann_, rec)), "upload");
  // (The first is a little longer than the size and one byte: the form reader
  // holds back what might be the start of the closing boundary.)
  for (const std::string& sent : {content + std::string(100, '!'), std::string(200000, 'z')}) {
    Form f;
    f.Field("json", rec.dump()).Field("filename", "big.bin").File("file", "big.bin", sent);
    std::string body = f.Body();
    // Cuts off the closing boundary that Form added, so that the part looks unfinished and the
    // service cannot take its end as the moment to judge it.
    body.resize(body.find(sent) + sent.size());  // the part goes on, as far as the caller says
    testsupport::RawSocket c(proc_->port());
    // The declared length is 1 GiB more than what is sent. A service that waited for the whole
    // body would never answer here, so a reply proves that it decided early.
    c.Send("POST /api/v1/files/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ann_ +
           "\r\nContent-Type: " + f.ContentType() +
           "\r\nContent-Length: " + std::to_string(body.size() + (1u << 30)) + "\r\n\r\n");
    // The service may answer and stop reading while the bytes are still going out, so a send that
    // does not complete is no failure of the test.
    c.TrySend(body);
    std::string got = c.ReadUntil("record's size\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 422 Unprocessable Entity\r\n")) << got;
    EXPECT_NE(got.find("the file part is larger than the record's size"), std::string::npos) << got;
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_FALSE(Entry(7, "big.bin"));
  struct stat st;
  // Content is stored under its SHA-256 digest. No file of that name may exist yet, as neither
  // oversized part was the content the record names.
  EXPECT_NE(stat((dir_->path() + "/data/blobs/" + Sha256(content)).c_str(), &st), 0);
  // The right size still goes in.
  EXPECT_EQ(UploadType(Upload(ann_, rec, content)), "uploaded");
}

TEST_F(DevServiceTest, ConcurrentUploadsAllLand) {
  // 8 threads with 6 uploads each make 48. For odd i the content is just i, the same in 8 threads;
  // for even i it is t * 100 + i, so thread 2 with i = 4 sends "content 204", which no other
  // upload has.
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> threads;
  // The threads only count what went wrong; the expectation is made after the join, when the count
  // is final.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Half the uploads share their content, so some race to store it.
        std::string content = "content " + std::to_string(i % 2 ? i : t * 100 + i);
        Json rec = Rec(7, "t" + std::to_string(t) + "/f" + std::to_string(i) + ".txt", content);
        Form f1;
        f1.Field("json", rec.dump()).Field("filename", rec["Name"].get<std::string>());
        Form f2 = f1;
        f2.File("file", rec["Name"].get<std::string>(), content);
        // The first answer may already be "uploaded" when another thread has stored the shared
        // content in the meantime. Both ways are fine, and only the final answer is judged.
        HttpReply r = PostForm("/api/v1/files/upload", f1, ann_);
        if (r.status == 200 && r.JSON()["Type"] == "upload")
          r = PostForm("/api/v1/files/upload", f2, ann_);
        if (r.status != 200 || r.JSON()["Type"] != "uploaded") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> times;
  int files = 0;
  for (const Json& e : Get("/_dev/state").JSON()) {
    ++files;
    times.insert(e["ServerUpdatedAt"].get<std::string>());
  }
  // The count is exactly the number of files: an upload makes no entries for the folders t0 to t7
  // in its paths, unlike the put control, which makes the parents.
  EXPECT_EQ(files, kThreads * kEach);
  EXPECT_EQ(times.size(), size_t(files)) << "every change has its own service time";
  EXPECT_EQ(ListForm("/api/v1/files/stats", R"({"GroupID":7})", ann_).JSON()["ItemsCount"],
            kThreads * kEach);
}

TEST_F(DevServiceTest, ConflictControlAnswersTheNextUploadOnly) {
  // The control arms one conflict for one path. The upload of other.txt goes first to show that it
  // does not use it up; then c.txt gets its conflict, and the same record again is treated
  // normally.
  ASSERT_EQ(Control("conflict", {{"group", 7}, {"path", "c.txt"}}).status, 200);
  Json rec = Rec(7, "c.txt", "x");
  EXPECT_EQ(UploadType(Upload(ann_, Rec(7, "other.txt", "y"))), "upload")
      << "another path is untouched";
  EXPECT_EQ(UploadType(Upload(ann_, rec)), "conflict");
  EXPECT_EQ(UploadType(Upload(ann_, rec)), "upload");
  EXPECT_EQ(Control("conflict", {{"group", 7}, {"path", "../c"}}).status, 422);
  EXPECT_EQ(Control("conflict", {{"group", 4242}, {"path", "c"}}).status, 422);
}

TEST_F(DevServiceTest, ConflictControlForEveryUploadOfTheGroupUntilLifted) {
  // With "every" the control needs no path and is not used up: a.txt is sent twice and conflicts
  // both times. It stays until it is set to false.
  ASSERT_EQ(Control("conflict", {{"group", 7}, {"every", true}}).status, 200);
  for (const char* path : {"a.txt", "b.txt", "a.txt"})
    EXPECT_EQ(UploadType(Upload(ann_, Rec(7, path, "x"))), "conflict") << path;
  ASSERT_EQ(Control("conflict", {{"group", 7}, {"every", false}}).status, 200);
  EXPECT_EQ(UploadType(Upload(ann_, Rec(7, "a.txt", "x"))), "upload");
}

TEST_F(DevServiceTest, RefuseControlRefusesEveryUploadOfThePathUntilLifted) {
  // Unlike the single conflict, the refusal stays for the path through repeated tries and ends
  // only with "lift". The control checks path and group itself, so a bad one is a 422 for the
  // control.
  ASSERT_EQ(Control("refuse", {{"group", 7}, {"path", "r.txt"}}).status, 200);
  Json rec = Rec(7, "r.txt", "x");
  EXPECT_EQ(UploadType(Upload(ann_, Rec(7, "other.txt", "y"))), "upload")
      << "another path is untouched";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Upload(ann_, rec).status, 422) << "try " << i;
  ASSERT_EQ(Control("refuse", {{"group", 7}, {"path", "r.txt"}, {"lift", true}}).status, 200);
  EXPECT_EQ(UploadType(Upload(ann_, rec)), "upload");
  EXPECT_EQ(Control("refuse", {{"group", 7}, {"path", "/abs"}}).status, 422);
  EXPECT_EQ(Control("refuse", {{"group", 4242}, {"path", "r"}}).status, 422);
}

TEST_F(DevServiceTest, LargeUploadStreamsAndDownloadsWhole) {
  std::string content;
  content.reserve(12 << 20);
  // The numbered lines make the content differ from place to place, so a lost or swapped piece
  // would change the digest. The loop runs past 12 MiB by part of a line and the resize trims it
  // to exactly 12582912 bytes.
  for (int i = 0; content.size() < (12u << 20); ++i) content += "line " + std::to_string(i) + "\n";
  content.resize(12 << 20);
  UploadFile(7, "big/file.log", content);
  // No temporary file is left behind.
  std::string tmp = dir_->path() + "/data/blobs/tmp";
  struct stat st;
  ASSERT_EQ(stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(stat((dir_->path() + "/data/blobs/" + Sha256(content)).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 12 << 20);
  HttpReply r = Get("/api/v1/files/download/7/big%2Ffile.log", ann_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), std::to_string(12 << 20));
  EXPECT_EQ(Sha256(r.body), Sha256(content));
  // The journal holds the parts' sizes and digests.
  const Json log = Journal();
  const Json* last = nullptr;
  for (const Json& e : log)
    if (e["Route"] == "/api/v1/files/upload") last = &e;
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["Fields"], Json::parse(R"(["json","filename","file"])"));
  // The parts are listed in the order they were sent: json is 0, filename 1 and file 2.
  EXPECT_EQ((*last)["Parts"][2]["Size"], 12 << 20);
  EXPECT_EQ((*last)["Parts"][2]["SHA256"], Sha256(content));
  EXPECT_EQ((*last)["Parts"][2]["FileName"], "file.log");
  EXPECT_TRUE((*last)["Bearer"].get<bool>());
  EXPECT_EQ((*last)["Status"], 200);
}

// ---- file downloads ------------------------------------------------------------

TEST_F(DevServiceTest, DownloadWholeAndRanges) {
  const std::string content = "0123456789abcdefghij";
  Put({{"group", 7}, {"path", "dir x/a+b c.txt"}, {"content", content}});
  // The path is one escaped segment, with %2F for the slash, %2B for the plus and %20 for the
  // blanks. A plus left as it is would not be read as a blank.
  const std::string url = "/api/v1/files/download/7/dir%20x%2Fa%2Bb%20c.txt";
  HttpReply whole = Get(url, ann_);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.Header("content-length"), "20");
  EXPECT_EQ(whole.Header("accept-ranges"), "bytes");

  // The content has 20 bytes at offsets 0 to 19. "bytes=-3" means the last three, 17 to 19, and
  // "bytes=10-99" is cut to 10-19. A range that starts at 20 or asks for the last 0 bytes covers
  // nothing and gives 416. A header the service does not take as a single valid range is ignored,
  // and the whole content comes with 200.
  struct {
    const char* range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
      {"bytes=5-9", 206, "56789", "bytes 5-9/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=10-99", 206, "abcdefghij", "bytes 10-19/20"},
      {"bytes=19-19", 206, "j", "bytes 19-19/20"},
      {"bytes=20-25", 416, "", "bytes */20"},
      {"bytes=-0", 416, "", "bytes */20"},
      {"bytes=5-2", 200, content, ""},      // malformed: the whole content
      {"bytes=0-1,3-4", 200, content, ""},  // several ranges: the whole content
      {"items=0-4", 200, content, ""},
  };
  for (const auto& c : cases) {
    HttpReply r = Get(url, ann_, {std::string("Range: ") + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    // An empty expectation means that the header must not be there: a whole reply carries no
    // Content-Range, while a 416 names the full size with a star in place of the range.
    EXPECT_EQ(r.Header("content-range"), c.contentRange) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    if (c.status == 206) {
      EXPECT_EQ(r.statusLine, "HTTP/1.1 206 Partial Content");
    }
    if (c.status == 416) {
      EXPECT_EQ(r.statusLine, "HTTP/1.1 416 Requested Range Not Satisfiable");
    }
  }
}

TEST_F(DevServiceTest, DownloadRefusals) {
  Put({{"group", 7}, {"path", "d/f.txt"}, {"content", "abc"}});
  Put({{"group", 7}, {"path", "gone.txt"}, {"content", "abc"}});
  Put({{"group", 7}, {"path", "gone.txt"}, {"deleted", true}});
  Put({{"group", 7}, {"path", "empty.txt"}, {"content", ""}});
  Put({{"group", 8}, {"path", "bobs.txt"}, {"content", "abc"}});
  EXPECT_EQ(Get("/api/v1/files/download/7/d%2Ff.txt", ann_).body, "abc");
  EXPECT_EQ(Get("/api/v1/files/download/7/d/f.txt", ann_).body, "abc")
      << "plain slashes are read too";
  // A path that never existed, a deleted file and a folder all give 404, so the caller learns only
  // that there is no content.
  EXPECT_EQ(Get("/api/v1/files/download/7/missing.txt", ann_).status, 404);
  EXPECT_EQ(Get("/api/v1/files/download/7/gone.txt", ann_).status, 404);
  EXPECT_EQ(Get("/api/v1/files/download/7/d", ann_).status, 404) << "a folder has no content";
  HttpReply empty = Get("/api/v1/files/download/7/empty.txt", ann_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("content-length"), "0");
  // Even the first byte lies beyond the end of an empty file, so a range gives 416 while the plain
  // request succeeds with length 0.
  EXPECT_EQ(Get("/api/v1/files/download/7/empty.txt", ann_, {"Range: bytes=0-0"}).status, 416);
  EXPECT_EQ(Get("/api/v1/files/download/8/bobs.txt", ann_).status, 403);
  EXPECT_EQ(Get("/api/v1/files/download/8/bobs.txt", bob_).status, 200);
  EXPECT_EQ(Get("/api/v1/files/download/7/d%2Ff.txt").status, 401);
  // The rules for paths are applied after decoding, so an escaped "..", a leading slash or a
  // doubled slash is refused just like a plain one.
  EXPECT_EQ(Get("/api/v1/files/download/7/..%2Fd%2Ff.txt", ann_).status, 422);
  EXPECT_EQ(Get("/api/v1/files/download/7/%2Fd%2Ff.txt", ann_).status, 422);
  EXPECT_EQ(Get("/api/v1/files/download/7/d%2F%2Ff.txt", ann_).status, 422);
  EXPECT_EQ(Get("/api/v1/files/download/7/d%zzf.txt", ann_).status, 422);
  // A group that is no number, or a missing path, means that the route does not match: this is 404
  // and not 422.
  EXPECT_EQ(Get("/api/v1/files/download/x/f.txt", ann_).status, 404);
  EXPECT_EQ(Get("/api/v1/files/download/7", ann_).status, 404);
}

// ---- executables -------------------------------------------------------------------

TEST_F(DevServiceTest, ExecutablesAndMetadata) {
  // The bytes are read back from the file the service was given, so the expectations below follow
  // whatever SetUp writes.
  std::ifstream in(binary_, std::ios::binary);
  std::string bin((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  HttpReply r = Get("/assets/releases/linux/mervox-linux-amd64");
  ASSERT_EQ(r.status, 200) << "no bearer needed";
  EXPECT_EQ(r.body, bin);
  EXPECT_EQ(Get("/assets/betas/linux/mervox-linux-amd64").status, 404);
  EXPECT_EQ(Get("/assets/releases/linux/mervox-linux-arm64").status, 404);
  EXPECT_EQ(Get("/assets/releases/linux/other-linux-amd64").status, 404);
  EXPECT_EQ(Get("/assets/releases/linux/mervox-..").status, 404);

  // The metadata names the executable by its content hash (binary content, no extension).
  const std::string want = "v1_sha256_" + Sha256(bin) + "_md5_" + Md5(bin) + "_" +
                           std::to_string(bin.size()) + "_application_octet-stream";
  Json meta = ListForm("/api/v1/files/statsmetadata", R"({"GroupID":7})", ann_).JSON()["Metadata"];
  EXPECT_EQ(meta, Json({{"linux-amd64", want}}));

  // The executable's bytes come with the control.
  const std::string betaBytes = "#!/bin/sh\necho beta\n";
  // The prefix "beta-" in the platform selects the folder: the file is served under /assets/betas
  // with the same name as a release. In the metadata the key keeps its prefix, so both stand side
  // by side.
  HttpReply pub = Control(
      "publish", {{"platform", "beta-linux-amd64"}, {"content", base::Base64Encode(betaBytes)}});
  ASSERT_EQ(pub.status, 200) << pub.body;
  const std::string betaHash = TextHash(betaBytes, "mervox");
  EXPECT_EQ(pub.JSON()["Hash"], betaHash);
  EXPECT_EQ(Get("/assets/betas/linux/mervox-linux-amd64").body, betaBytes);
  meta = ListForm("/api/v1/files/stats", R"({"GroupID":7})", ann_).JSON()["Metadata"];
  EXPECT_EQ(meta["beta-linux-amd64"], betaHash);
  EXPECT_EQ(meta["linux-amd64"], want);

  const std::string beta = dir_->path() + "/beta-bin";
  std::ofstream(beta) << betaBytes;
  for (const Json& bad : {
           // The bad requests are, in order: a platform with a path in it, content that is not
           // base64, content that is no string, neither content nor file, both of them at once,
           // and a hash that names other content.
           Json{{"platform", "../x"}, {"content", base::Base64Encode(betaBytes)}},
           Json{{"platform", "linux-amd64"}, {"content", "not base64!"}},
           Json{{"platform", "linux-amd64"}, {"content", 5}},
           Json{{"platform", "linux-amd64"}},
           Json{{"platform", "linux-amd64"}, {"content", ""}, {"file", "x"}},
           Json{{"platform", "linux-amd64"},
                {"content", base::Base64Encode(betaBytes)},
                {"hash", want}},
       })
    EXPECT_EQ(Control("publish", bad).status, 422) << bad.dump();
  EXPECT_EQ(meta, ListForm("/api/v1/files/stats", R"({"GroupID":7})", ann_).JSON()["Metadata"])
      << "a refused publish changes nothing";
}

// The control has no bearer: a path names a file inside the data folder or
// nothing, and never the service's own state.
TEST_F(DevServiceTest, PublishServesNoFileFromOutsideTheDataFolder) {
  const std::string data = dir_->path() + "/data";
  ASSERT_EQ(::mkdir((data + "/bin").c_str(), 0700), 0);
  std::ofstream(data + "/bin/mervox") << "inside";
  const std::string outside = dir_->path() + "/secret";
  std::ofstream(outside) << "secret";
  // The traps for the path check: link is a symbolic link to a file outside, and up is a linked
  // folder in the middle of a path. Opening a named pipe for reading normally waits for a writer,
  // so the service must refuse fifo without getting stuck on it.
  ASSERT_EQ(::symlink(outside.c_str(), (data + "/bin/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_->path().c_str(), (data + "/up").c_str()), 0);
  ASSERT_EQ(::mkfifo((data + "/bin/fifo").c_str(), 0600), 0);

  // A path relative to the data folder and an absolute one that starts with it name the same file.
  for (const std::string& path : {std::string("bin/mervox"), data + "/bin/mervox"}) {
    HttpReply r = Control("publish", {{"platform", "linux-arm64"}, {"file", path}});
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(Get("/assets/releases/linux/mervox-linux-arm64").body, "inside");
  }
  // data + "/../secret" does begin with the data folder's path but leaves it again, so a
  // comparison of prefixes alone would let it through. service.db lies inside the folder but is
  // the service's own state.
  const std::vector<std::string> refused = {
      outside,    "/etc/passwd", "../secret", "bin/../../secret",  "bin/link", "up/secret",
      "bin/fifo", "service.db",  "bin",       data + "/../secret", ""};
  for (const std::string& path : refused) {
    HttpReply r = Control("publish", {{"platform", "linux-arm64"}, {"file", path}});
    EXPECT_EQ(r.status, 422) << path << ": " << r.body;
  }
  EXPECT_EQ(Get("/assets/releases/linux/mervox-linux-arm64").body, "inside");
}

// ---- the app update feed -------------------------------------------------------------

Json AppBuild(int64_t build, const std::string& archive, const std::string& signature,
              const std::string& notes = "") {
  // Build 41 gets the version "2.41". Archive and signature travel as base64 because they may hold
  // bytes that JSON text cannot carry.
  return {{"version", "2." + std::to_string(build)},
          {"build", build},
          {"archive", base::Base64Encode(archive)},
          {"signature", base::Base64Encode(signature)},
          {"notes", notes}};
}

TEST_F(DevServiceTest, AppUpdateFeed) {
  const std::string feed = "/assets/releases/linux/tarnwick.json";
  EXPECT_EQ(Get(feed).status, 404) << "nothing published yet";

  const std::string a41 = "archive of 41";
  const std::string sig41(64, '\x41');
  HttpReply pub = Control("publish-app", AppBuild(41, a41, sig41, "Fixes <b>&</b> more"));
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_EQ(pub.JSON()["sha256"], Sha256(a41));
  EXPECT_EQ(pub.JSON()["length"], a41.size());

  HttpReply r = Get(feed);
  ASSERT_EQ(r.status, 200) << "no bearer needed";
  EXPECT_EQ(r.Header("content-type"), "application/json");
  const std::string base = proc_->Base() + "/assets/releases/linux/tarnwick-";
  // The comparison is of the exact text, so the order of the keys counts as well. The addresses
  // are made from the service's own base address and the build number, the length and digest from
  // the decoded archive.
  EXPECT_EQ(r.body, Json({{"version", "2.41"},
                          {"build", 41},
                          {"url", base + "41.tar.gz"},
                          {"length", a41.size()},
                          {"sha256", Sha256(a41)},
                          {"signature", base::Base64Encode(sig41)},
                          {"notes", "Fixes <b>&</b> more"},
                          {"page", base + "41.html"}})
                        .dump());
  EXPECT_EQ(Get("/assets/releases/linux/tarnwick-41.tar.gz").body, a41);
  HttpReply part = Get("/assets/releases/linux/tarnwick-41.tar.gz", "", {"Range: bytes=3-6"});
  EXPECT_EQ(part.status, 206);
  // Both ends of a range are included: 3-6 is four bytes, here "hive" out of "archive of 41".
  EXPECT_EQ(part.body, a41.substr(3, 4));
  HttpReply page = Get("/assets/releases/linux/tarnwick-41.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Fixes &lt;b&gt;&amp;&lt;/b&gt; more"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<b>"), std::string::npos) << "the notes are escaped";

  // The newest is the highest build, whatever the order of publishing; an
  // older build stays reachable; publishing a build again replaces it.
  const std::string a43(3 << 20, 'x');  // more than a control body may hold elsewhere
  ASSERT_EQ(Control("publish-app", AppBuild(43, a43, "sig")).status, 200);
  // 42 is published after 43, and the feed must stay at 43.
  ASSERT_EQ(Control("publish-app", AppBuild(42, "forty-two", "sig")).status, 200);
  EXPECT_EQ(Get(feed).JSON()["build"], 43);
  EXPECT_EQ(Get(feed).JSON()["length"], a43.size());
  EXPECT_EQ(Get("/assets/releases/linux/tarnwick-43.tar.gz").body.size(), a43.size());
  EXPECT_EQ(Get("/assets/releases/linux/tarnwick-42.tar.gz").body, "forty-two");
  // Publishing 43 again replaces its archive, digest and signature together. A feed that kept the
  // old digest would no longer fit the archive it points to.
  ASSERT_EQ(Control("publish-app", AppBuild(43, "smaller now", "other")).status, 200);
  Json now = Get(feed).JSON();
  EXPECT_EQ(now["sha256"], Sha256("smaller now"));
  EXPECT_EQ(now["signature"], base::Base64Encode("other"));
  EXPECT_EQ(Get("/assets/releases/linux/tarnwick-43.tar.gz").body, "smaller now");

  // "+43" and "0x2b" are other spellings of 43 that a lenient number parser could accept; the name
  // must match exactly. 44 was never published.
  for (const char* missing :
       {"tarnwick-44.tar.gz", "tarnwick-44.html", "tarnwick-+43.tar.gz", "tarnwick-43.tar",
        "tarnwick-.tar.gz", "tarnwick-43.tar.gz.sig", "other.json", "tarnwick-0x2b.tar.gz"})
    EXPECT_EQ(Get(std::string("/assets/releases/linux/") + missing).status, 404) << missing;

  // The fail control reaches the feed's route.
  ASSERT_EQ(Control("fail", {{"route", "/assets/releases/linux"}, {"status", 503}}).status, 200);
  // The control was given no count, so it holds for one request, and the next one is served again.
  EXPECT_EQ(Get(feed).status, 503);
  EXPECT_EQ(Get(feed).status, 200);
}

TEST_F(DevServiceTest, PublishAppRefusesBadBuilds) {
  // Build 5 is good, and the refused ones are variations of build 6. If one were stored under that
  // number, it would be the highest and the feed would show it.
  ASSERT_EQ(Control("publish-app", AppBuild(5, "five", "sig")).status, 200);
  Json bad = AppBuild(6, "six", "sig");
  std::vector<Json> cases;
  for (const char* key : {"version", "build", "archive", "signature"}) {
    Json j = bad;
    j.erase(key);
    cases.push_back(j);
  }
  // Wrong values for keys that are present: build must be a positive number, archive and signature
  // valid base64, the signature not empty, and the version neither empty nor 65 characters long.
  const std::pair<const char*, Json> changes[] = {
      {"build", 0},           {"build", -3},   {"build", "6"},
      {"archive", "no b64!"}, {"archive", 12}, {"signature", "no b64!"},
      {"signature", ""},      {"version", ""}, {"version", std::string(65, '1')},
      {"notes", 7},
  };
  for (const auto& [key, value] : changes) {
    Json j = bad;
    j[key] = value;
    cases.push_back(j);
  }
  for (const Json& j : cases) {
    HttpReply r = Control("publish-app", j);
    EXPECT_EQ(r.status, 422) << j.dump() << " -> " << r.body;
  }
  EXPECT_EQ(Get("/assets/releases/linux/tarnwick.json").JSON()["build"], 5)
      << "a refused publish changes nothing";
}

TEST_F(DevServiceTest, AppFeedSurvivesARestartOnItsNewAddress) {
  ASSERT_EQ(Control("publish-app", AppBuild(7, "seven", "sig", "kept")).status, 200);
  auto st = proc_->Stop();
  ASSERT_TRUE(st);
  ASSERT_TRUE(proc_->Start()) << proc_->error();
  Json j = Get("/assets/releases/linux/tarnwick.json").JSON();
  EXPECT_EQ(j["notes"], "kept");
  // The address comes from the running process, so an address stored at publishing time would
  // point to the old port after the restart. It has to be built when the feed is asked for.
  EXPECT_EQ(j["url"], proc_->Base() + "/assets/releases/linux/tarnwick-7.tar.gz");
  EXPECT_EQ(Get("/assets/releases/linux/tarnwick-7.tar.gz").body, "seven");
}

// ---- pages, routes, methods ----------------------------------------------------------

TEST_F(DevServiceTest, PagesRoutesAndMethods) {
  // The file name holds markup, so the page must show it escaped; otherwise a name chosen by one
  // member would become part of the page another one opens.
  Put({{"group", 7}, {"path", "<b>&.txt"}, {"content", "x"}});
  HttpReply list = Get("/list/7", ann_);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(list.body.find("Docs"), std::string::npos);
  EXPECT_NE(list.body.find("&lt;b&gt;&amp;.txt"), std::string::npos);
  EXPECT_EQ(list.body.find("<b>&"), std::string::npos);
  EXPECT_EQ(Get("/list/8", ann_).status, 403);
  EXPECT_EQ(Get("/list/7").status, 401);
  HttpReply logout = Get("/logout", ann_);
  EXPECT_EQ(logout.status, 200);
  EXPECT_NE(logout.body.find("<html>"), std::string::npos);

  EXPECT_EQ(Get("/nothing/here").status, 404);
  // A trailing slash makes it another path, so this is an unknown route with 404 and not the known
  // route with a wrong method.
  EXPECT_EQ(Get("/api/v1/files/upload/").status, 404);
  HttpReply notFound = Get("/api/v1/files");
  EXPECT_EQ(notFound.statusLine, "HTTP/1.1 404 Not Found");
  HttpReply wrongMethod = Get("/api/v1/files/upload", ann_);
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(wrongMethod.Header("allow"), "POST");
  HttpRequest del;
  del.method = "DELETE";
  del.url = Url("/listgroups/ann@example.com");
  // The request has no bearer and still gets 405: the method is checked before the token.
  EXPECT_EQ(Send(del).status, 405);
  EXPECT_EQ(Get("/wswithtoken/7", ann_).status, 426) << "the push path wants a WebSocket handshake";
}

// ---- test controls ---------------------------------------------------------------------

TEST_F(DevServiceTest, FailControlCountsDown) {
  ASSERT_EQ(Control("fail", {{"route", "/listgroups"}, {"status", 502}, {"count", 2}}).status, 200);
  HttpReply r = Get("/listgroups/ann@example.com", ann_);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 502 Bad Gateway");
  // The second of the two failures goes to a request without a bearer. It gets 502 and not 401,
  // and it uses up the count, so the third request is served.
  EXPECT_EQ(Get("/listgroups/ann@example.com").status, 502) << "before the bearer check";
  EXPECT_EQ(Get("/listgroups/ann@example.com", ann_).status, 200);
  // By the agent's route key, on a form route.
  ASSERT_EQ(Control("fail", {{"route", "statsURLV2"}, {"status", 401}}).status, 200);
  EXPECT_EQ(ListForm("/api/v1/files/statsmetadata", R"({"GroupID":7})", ann_).status, 200)
      << "only that route";
  // The key statsURLV2 means the stats route. The statsmetadata request in between is served and
  // does not use up the failure, which is still there for this one.
  EXPECT_EQ(ListForm("/api/v1/files/stats", R"({"GroupID":7})", ann_).status, 401);
  EXPECT_EQ(ListForm("/api/v1/files/stats", R"({"GroupID":7})", ann_).status, 200);
  // The journal records the failed requests with their status.
  int failed = 0;
  for (const Json& e : Journal())
    if (e["Status"] == 502) ++failed;
  EXPECT_EQ(failed, 2);
  // The control checks its own input: an unknown route, a status of 99, a status given as text and
  // a body that is no object are refused and arm nothing.
  EXPECT_EQ(Control("fail", {{"route", "/nowhere"}, {"status", 500}}).status, 422);
  EXPECT_EQ(Control("fail", {{"route", "/listgroups"}, {"status", 99}}).status, 422);
  EXPECT_EQ(Control("fail", {{"route", "/listgroups"}, {"status", "500"}}).status, 422);
  EXPECT_EQ(Control("fail", Json::array()).status, 422);
}

TEST_F(DevServiceTest, StallAndCloseCutTheReplyBody) {
  Put({{"group", 7}, {"path", "s.txt"}, {"content", std::string(5000, 's')}});
  ASSERT_EQ(Control("stall", {{"route", "downloadFileBaseURL"}, {"afterBytes", 1000}}).status, 200);
  HttpRequest req;
  req.url = Url("/api/v1/files/download/7/s.txt");
  req.headers = {"Authorization: Bearer " + ann_};
  // A stalled reply does not end by itself, so the short limit is what brings this request back.
  // It is raised again below, so that the full replies are not cut by it.
  req.timeoutMs = 400;
  HttpReply stalled = Send(req);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body.size(), 1000u);
  // 28 is curl's code for a timeout, while 18, expected for the close below, means that fewer
  // bytes came than declared. The codes tell an open but silent connection from a closed one.
  EXPECT_EQ(stalled.curlCode, 28) << "the connection stayed open until the client gave up";
  // The header still declares the full 5000 bytes although only 1000 follow. This is how a client
  // can notice that the reply was cut.
  EXPECT_EQ(stalled.Header("content-length"), "5000");

  req.timeoutMs = 20000;
  EXPECT_EQ(Send(req).body.size(), 5000u) << "only the next reply stalls";

  ASSERT_EQ(Control("close", {{"route", "/api/v1/files/download"}, {"afterBytes", 10}}).status,
            200);
  HttpReply closed = Send(req);
  EXPECT_EQ(closed.body.size(), 10u);
  EXPECT_EQ(closed.curlCode, 18) << "the connection closed before the declared length";
  EXPECT_EQ(Send(req).body.size(), 5000u);

  // On a JSON reply too, and from its first byte.
  ASSERT_EQ(Control("close", {{"route", "listGroupsBaseURL"}, {"afterBytes", 0}}).status, 200);
  HttpReply cut = Get("/listgroups/ann@example.com", ann_);
  EXPECT_TRUE(cut.body.empty());
  EXPECT_NE(cut.curlCode, 0);
  EXPECT_EQ(Control("stall", {{"route", "wsPath"}, {"afterBytes", 1}}).status, 422);
  EXPECT_EQ(Control("stall", {{"route", "uploadURL"}, {"afterBytes", -1}}).status, 422);
}

TEST_F(DevServiceTest, PutControl) {
  // One put of a file two folders deep. The service makes x and x/y itself, with its default
  // folder mode, while the file takes the mode and time given here.
  Json rec = Put({{"group", 7},
                  {"path", "x/y/z.txt"},
                  {"content", "hello"},
                  {"mode", 0600},
                  {"modTime", "2024-05-06T07:08:09.123Z"}});
  EXPECT_EQ(rec["Hash"], TextHash("hello", "z.txt"));
  EXPECT_EQ(rec["Mode"], 0600);
  EXPECT_EQ(rec["ModTime"], "2024-05-06T07:08:09.123Z");
  EXPECT_EQ(rec["Size"], 5);
  auto x = Entry(7, "x");
  ASSERT_TRUE(x);
  EXPECT_TRUE((*x)["IsDir"].get<bool>());
  EXPECT_EQ((*x)["Mode"], 0x80000000u | 0755);
  ASSERT_TRUE(Entry(7, "x/y"));
  EXPECT_EQ(Get("/api/v1/files/download/7/x%2Fy%2Fz.txt", ann_).body, "hello");
  // Deleting a folder deletes what lies below it.
  Put({{"group", 7}, {"path", "x"}, {"deleted", true}});
  EXPECT_TRUE((*Entry(7, "x/y/z.txt"))["Deleted"].get<bool>());
  EXPECT_TRUE((*Entry(7, "x/y"))["Deleted"].get<bool>());
  // A given hash must name the content.
  EXPECT_EQ(
      Control(
          "put",
          {{"group", 7}, {"path", "h.txt"}, {"content", "abc"}, {"hash", TextHash("abd", "h.txt")}})
          .status,
      422);
  // The hash text is built from the SHA-256, the MD5, the size 2 and the content type with the
  // extension. It names the same bytes, so it is stored as given.
  Json given = Put(
      {{"group", 7},
       {"path", "h.json"},
       {"content", "{}"},
       {"hash", "v1_sha256_" + Sha256("{}") + "_md5_" + Md5("{}") + "_2_application_json.json"}});
  EXPECT_EQ(given["Hash"],
            "v1_sha256_" + Sha256("{}") + "_md5_" + Md5("{}") + "_2_application_json.json");
  // The bad requests are a path that leaves the root, an empty path, an unknown group, no group,
  // content that is a number, content together with a deletion, and a time that cannot be parsed.
  for (const Json& bad :
       {Json{{"group", 7}, {"path", "../a"}, {"content", "x"}},
        Json{{"group", 7}, {"path", ""}, {"content", "x"}},
        Json{{"group", 4242}, {"path", "a"}, {"content", "x"}},
        Json{{"path", "a"}, {"content", "x"}}, Json{{"group", 7}, {"path", "a"}, {"content", 5}},
        Json{{"group", 7}, {"path", "a"}, {"content", "x"}, {"deleted", true}},
        Json{{"group", 7}, {"path", "a"}, {"modTime", "noon"}}})
    EXPECT_EQ(Control("put", bad).status, 422) << bad.dump();
  EXPECT_EQ(Control("nosuchcontrol", Json::object()).status, 404);
  HttpRequest notJson;
  notJson.method = "POST";
  notJson.url = Url("/_dev/put");
  notJson.body = "{";
  EXPECT_EQ(Send(notJson).status, 422);
}

TEST(DevServiceControls, AbsentWithoutTheFlag) {
  auto d = testsupport::TempDir::Make("tw-devservice-");
  ASSERT_TRUE(d.ok());
  // Started without --test-controls, with its own folder and process instead of the fixture, whose
  // arguments always turn the controls on.
  ServiceProcess p({"--data", d->path() + "/data", "--user", "ann@example.com:PW"});
  ASSERT_TRUE(p.Start()) << p.error();
  HttpRequest r;
  r.method = "POST";
  r.url = p.Base() + "/_dev/fail";
  // Both posted bodies are ones the controls would accept, so the 404 shows that the routes are
  // missing and not that the input was refused.
  r.body = R"({"route":"/listgroups","status":500})";
  EXPECT_EQ(Send(r).status, 404);
  r.url = p.Base() + "/_dev/publish-app";
  r.body = AppBuild(3, "three", "sig").dump();
  EXPECT_EQ(Send(r).status, 404);
  r.method = "GET";
  r.url = p.Base() + "/_dev/log";
  r.body.clear();
  EXPECT_EQ(Send(r).status, 404);
}

// ---- the program itself -----------------------------------------------------------------

TEST_F(DevServiceTest, StateSurvivesARestart) {
  UploadFile(7, "kept.txt", "kept content");
  Json before = *Entry(7, "kept.txt");
  ASSERT_EQ(
      Control("publish", {{"platform", "beta-linux-amd64"}, {"content", base::Base64Encode("b")}})
          .status,
      200);
  // No --group argument names cid, so group 20 can come only from stored state after the restart.
  // His token is taken before the stop and used after it.
  ASSERT_EQ(
      Control("groups",
              Json::parse(R"({"email":"cid@example.com","groups":[{"GroupID":20,"Name":"Cid"}]})"))
          .status,
      200);
  std::string cid = Login("PW-cid");

  auto st = proc_->Stop();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited(0)) << testsupport::Describe(*st);
  ASSERT_TRUE(proc_->Start()) << proc_->error();

  EXPECT_EQ(Get("/listgroups/ann@example.com", ann_).status, 200) << "tokens survive";
  EXPECT_EQ(Get("/listgroups/cid@example.com", cid).body, R"([{"GroupID":20,"Name":"Cid"}])");
  // The whole record is compared, service time included: a restart must not count as a change.
  EXPECT_EQ(*Entry(7, "kept.txt"), before);
  EXPECT_EQ(Get("/api/v1/files/download/7/kept.txt", ann_).body, "kept content");
  // Only the first step is sent. The answer "uploaded" shows that the service still finds the
  // content by its hash.
  EXPECT_EQ(UploadType(Upload(ann_, Rec(7, "again.txt", "kept content"))), "uploaded")
      << "the content is still held";
  EXPECT_EQ(Get("/assets/betas/linux/mervox-linux-amd64").status, 200);
  // Service times go on increasing after the restart.
  Put({{"group", 7}, {"path", "later.txt"}, {"content", "l"}});
  // The cursor is a time from before the restart. Had the clock of service times started lower,
  // the two new files would be missing from this list.
  EXPECT_EQ(ListPaths(7, before["ServerUpdatedAt"], before["ServerUpdatedAt"]),
            (std::vector<std::string>{"again.txt", "later.txt"}));
  // The journal is no state: it starts empty.
  for (const Json& e : Journal()) EXPECT_NE(e["Route"], "/api/v1/users/verifylong");
}

TEST_F(DevServiceTest, NoSecretInTheOutput) {
  HttpReply r = Get("/api/v1/users/verifylong/PW-bob");
  std::string token = r.JSON()["token"];
  Get("/listgroups/bob@example.com", token);
  // The process is stopped before its output and its files are read, so that nothing is still to
  // be written when the search begins.
  auto st = proc_->Stop();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited(0));
  std::string out = proc_->Output();
  // Proves that output was captured at all; the searches for secrets would also pass on an empty
  // text.
  EXPECT_NE(out.find("listening: 127.0.0.1:"), std::string::npos);
  for (const std::string& secret : {std::string("PW-ann"), std::string("PW-bob"), token, ann_})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  // The database holds no password and no token in the clear.
  std::ifstream db(dir_->path() + "/data/service.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  // SQLite may keep recent writes in the write-ahead log next to the database, so both are
  // searched. If the log is gone after a clean stop, the stream gives no bytes.
  std::ifstream wal(dir_->path() + "/data/service.db-wal", std::ios::binary);
  bytes.append((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
  for (const std::string& secret : {std::string("PW-ann"), token, ann_})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

TEST(DevServiceProgram, RefusesBadStarts) {
  auto d = testsupport::TempDir::Make("tw-devservice-");
  ASSERT_TRUE(d.ok());
  // The starts that must fail are: a listening address that is not local, a group member who is no
  // user, two users with one password, an executable that does not exist, and no data folder. A
  // password is all that names the user at login, so it must belong to one user only.
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "0.0.0.0:0", "--data", d->path()},
      {"--listen", "127.0.0.1:0", "--data", d->path(), "--group", "7:Docs:nobody@example.com"},
      {"--listen", "127.0.0.1:0", "--data", d->path(), "--user", "a@x:same", "--user", "b@x:same"},
      {"--listen", "127.0.0.1:0", "--data", d->path(), "--agent-binary",
       "linux-amd64=/nonexistent"},
      {"--listen", "127.0.0.1:0"},
  };
  for (const auto& args : bad) {
    testsupport::ChildOptions o;
    o.args = {DEVSERVICE_BIN};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto c = testsupport::Child::Start(o);
    ASSERT_TRUE(c.ok());
    auto st = (*c)->Wait(base::seconds(60));
    // An empty status means that the program did not end within the wait, as it would if it
    // accepted the arguments and began to serve.
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->Exited(0)) << args[1];
    EXPECT_NE((*c)->Stderr().find("devservice: "), std::string::npos);
  }
}

TEST(DevServiceInProcess, ServesAndStops) {
  auto d = testsupport::TempDir::Make("tw-devservice-");
  ASSERT_TRUE(d.ok());
  // Port 0 lets the system choose a free port, so the real one has to be asked from the instance
  // afterwards.
  auto opts = ParseOptions({"--listen", "127.0.0.1:0", "--data", d->path() + "/data", "--user",
                            "ann@example.com:PW", "--group", "7:Docs:ann@example.com"});
  ASSERT_TRUE(opts.ok());
  auto in = Instance::Start(*opts);
  ASSERT_TRUE(in.ok()) << in.error().Text();
  EXPECT_EQ((*in)->Address(), "127.0.0.1:" + std::to_string((*in)->Port()));
  HttpRequest r;
  r.url = "http://" + (*in)->Address() + "/api/v1/users/verifylong/PW";
  std::string token = Send(r).JSON()["token"];
  r.url = "http://" + (*in)->Address() + "/listgroups/ann@example.com";
  r.headers = {"Authorization: Bearer " + token};
  EXPECT_EQ(Send(r).body, R"([{"GroupID":7,"Name":"Docs"}])");
  {
    // The feed's addresses name the port the service listens on.
    auto opts2 = *opts;
    // The second instance runs while the first still does, so it gets its own data folder. The
    // controls are turned on because the app build is published through one.
    opts2.testControls = true;
    opts2.dataDir = d->path() + "/data2";
    auto other = Instance::Start(opts2);
    ASSERT_TRUE(other.ok()) << other.error().Text();
    HttpRequest p;
    p.method = "POST";
    p.url = "http://" + (*other)->Address() + "/_dev/publish-app";
    p.body = AppBuild(9, "nine", "sig").dump();
    p.hasBody = true;
    ASSERT_EQ(Send(p).status, 200);
    HttpRequest f;
    f.url = "http://" + (*other)->Address() + "/assets/releases/linux/tarnwick.json";
    EXPECT_EQ(Send(f).JSON()["url"],
              "http://" + (*other)->Address() + "/assets/releases/linux/tarnwick-9.tar.gz");
  }
  (*in)->Stop();
  // The request is the one that succeeded before, so a curl error here can only come from the
  // closed port.
  EXPECT_NE(Send(r).curlCode, 0) << "nothing listens after Stop";
  // The old instance is destroyed before the next one opens the same data folder.
  in->reset();
  // A second instance on the same data folder sees the same state.
  auto again = Instance::Start(*opts);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // The request still carries the token that the first instance gave out, so the 200 shows that
  // tokens are kept in the data folder and not just in memory.
  r.url = "http://" + (*again)->Address() + "/listgroups/ann@example.com";
  EXPECT_EQ(Send(r).status, 200);
}

}  // namespace
}  // namespace devservice::testing
