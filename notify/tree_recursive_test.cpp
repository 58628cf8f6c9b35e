/*
 * Checks that the tree keeps one backend stream over nested subscriptions, takes back its
 * bookkeeping when the backend fails, and delivers events to the right queues. A table of watch
 * and stop steps is replayed against a fake backend, whose recorded calls and remaining streams
 * are compared with the expected ones. Other tests send events by hand into the tree's input queue
 * and read the subscriber queues, one of them while a second thread floods that input. The last
 * two tests cover the path functions, which resolve links and recognise the trailing dots that ask
 * for a subtree.
 */
#include "notify/tree_recursive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "notify/testing.hpp"

namespace notify {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using testing::FakeBackend;
using ::testing::UnorderedElementsAreArray;

// One call on the tree. The defaults let a row name only what matters to it: {'W', "D"} is a watch
// by queue 1 for All that must succeed. A stop uses only the queue number, as Stop removes a queue
// from every path.
struct Step {
  char op;           // 'W' watch, 'S' stop
  std::string path;  // relative to the temporary folder; "" is the folder itself
  // Steps with the same number share one queue, so a later step can add to or stop what an earlier
  // one registered.
  int q = 1;         // which subscriber queue
  Event e = All;
  std::string fail{};  // a backend call that fails during this step
  bool wantErr = false;
};

// A list of steps with the backend calls they must cause, failed calls included, and the streams
// that must be left after the last step.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> want;
  // Maps a folder to its event bits and to 1 for a recursive stream or 0 for a plain one. Left out
  // or empty, it demands that no stream remains.
  std::map<std::string, std::pair<Event, int>> watched{};
  // Set to false where one step ends several streams, because the order of those calls follows the
  // walk over the nodes.
  bool ordered = true;
};

class RecursiveTreeTest : public ::testing::Test {
 protected:
  // The scenarios share these folders and change nothing on disk, so one set serves them all. They
  // must exist before a watch is asked for, as a missing path is refused.
  RecursiveTreeTest() {
    for (const char* p : {"D/a/b", "D/b/c", "D/c"}) fs::create_directories(dir_.Path(p));
  }
  std::string P(const std::string& rel) const { return rel.empty() ? dir_.Path() : dir_.Path(rel); }
  testing::TempDir dir_;
};

// Failed steps are judged by what follows them. Stopping the failed queue must cause no call, and
// where the watch is then repeated, the same call must be sent again, as with the two Rewatch
// calls from 0x100 to 0x1100. A bit left behind by the failure would make the repeated request
// look already served.
TEST_F(RecursiveTreeTest, BackendCallsAndUndoPaths) {
  // Two results are easy to misread. When the last queue stops, even a recursive stream ends with
  // Unwatch, because Stop asks watchIsRecursive after the queue has been deleted. And a stream can
  // outlast the subscriber of its own folder: when queue 2 leaves D, queue 1 from D/a still counts
  // in D's inactive watch point, so no call is made, and the later watch on the whole temporary
  // folder moves the stream from T/D to T with 0x1b00 on both sides.
  const Scenario scenarios[] = {
      {"two subscribers share one stream",
       {{'W', "D/..."}, {'W', "D/...", 2}},
       {"RecursiveWatch T/D 0x1b00"},
       {{"T/D", {All, 1}}}},
      {"a recursive watch inside a watched folder rides on its stream",
       {{'W', "D/..."}, {'W', "D/a/...", 2, Create}},
       {"RecursiveWatch T/D 0x1b00"},
       {{"T/D", {All, 1}}}},
      {"bits the outer stream lacks are added to it",
       {{'W', "D/...", 1, Create}, {'W', "D/a/...", 2, Write}},
       {"RecursiveWatch T/D 0x100", "RecursiveRewatch T/D T/D 0x100 0x1100"},
       {{"T/D", {Create | Write, 1}}}},
      {"a watch above a watched folder moves its stream up",
       {{'W', "D/a/..."}, {'W', "D/...", 2}},
       {"RecursiveWatch T/D/a 0x1b00", "RecursiveRewatch T/D/a T/D 0x1b00 0x1b00"},
       {{"T/D", {All, 1}}}},
      {"a watch above two watched folders takes both over",
       {{'W', "D/a/..."}, {'W', "D/b", 2, Create}, {'W', "D/...", 3, Write}},
       {"RecursiveWatch T/D/a 0x1b00", "Watch T/D/b 0x100", "RecursiveWatch T/D 0x1b00",
        "RecursiveUnwatch T/D/a", "Unwatch T/D/b"},
       {{"T/D", {All, 1}}},
       false},
      {"stopping the last queue stops the stream",
       {{'W', "D/..."}, {'S', "", 1}},
       {"RecursiveWatch T/D 0x1b00", "Unwatch T/D"},
       {}},
      {"stopping one of two queues narrows the stream",
       {{'W', "D/...", 1, Create}, {'W', "D/...", 2, Write}, {'S', "", 2}},
       {"RecursiveWatch T/D 0x100", "RecursiveRewatch T/D T/D 0x100 0x1100",
        "RecursiveRewatch T/D T/D 0x1100 0x100"},
       {{"T/D", {Create, 1}}}},
      {"stopping a queue that was never registered changes nothing",
       {{'W', "D/..."}, {'S', "", 9}},
       {"RecursiveWatch T/D 0x1b00"},
       {{"T/D", {All, 1}}}},
      {"a plain watch widened by a second queue",
       {{'W', "D", 1, Create}, {'W', "D", 2, Write}},
       {"Watch T/D 0x100", "Rewatch T/D 0x100 0x1100"},
       {{"T/D", {Create | Write, 0}}}},
      // The stream's bits stay the same, but it must now cover the subtree.
      {"a recursive request on a plain stream with the same bits",
       {{'W', "D"}, {'W', "D/...", 2}},
       {"Watch T/D 0x1b00", "RecursiveRewatch T/D T/D 0x1b00 0x1b00"},
       {{"T/D", {All, 1}}}},
      {"a subscription two levels below a plain stream",
       {{'W', "D"}, {'W', "D/a/b", 2}},
       {"Watch T/D 0x1b00", "RecursiveRewatch T/D T/D 0x1b00 0x1b00"},
       {{"T/D", {All, 1}}}},
      {"a subscription below a plain stream with new bits",
       {{'W', "D", 1, Create}, {'W', "D/a", 2, Write}},
       {"Watch T/D 0x100", "RecursiveRewatch T/D T/D 0x100 0x1100"},
       {{"T/D", {Create | Write, 1}}}},
      {"a stream kept only for subscribers below it is taken over from above",
       {{'W', "D/a/..."}, {'W', "D/...", 2}, {'S', "", 2}, {'W', "...", 3}},
       {"RecursiveWatch T/D/a 0x1b00", "RecursiveRewatch T/D/a T/D 0x1b00 0x1b00",
        "RecursiveRewatch T/D T 0x1b00 0x1b00"},
       {{"T", {All, 1}}}},
      {"a failed watch is taken back",
       {{'W', "D", 1, All, "Watch", true}, {'S', "", 1}, {'W', "D"}},
       {"Watch T/D 0x1b00", "Watch T/D 0x1b00"},
       {{"T/D", {All, 0}}}},
      {"a failed rewatch is taken back",
       {{'W', "D", 1, Create},
        {'W', "D", 2, Write, "Rewatch", true},
        {'S', "", 2},
        {'W', "D", 2, Write}},
       {"Watch T/D 0x100", "Rewatch T/D 0x100 0x1100", "Rewatch T/D 0x100 0x1100"},
       {{"T/D", {Create | Write, 0}}}},
      {"a failed move of a stream up is taken back",
       {{'W', "D/a/..."},
        {'W', "D/...", 2, All, "RecursiveRewatch", true},
        {'S', "", 2},
        {'W', "D/...", 2}},
       {"RecursiveWatch T/D/a 0x1b00", "RecursiveRewatch T/D/a T/D 0x1b00 0x1b00",
        "RecursiveRewatch T/D/a T/D 0x1b00 0x1b00"},
       {{"T/D", {All, 1}}}},
      {"a failed take-over of two streams is taken back",
       {{'W', "D/a/..."},
        {'W', "D/b/...", 2},
        {'W', "D/...", 3, All, "RecursiveWatch", true},
        {'S', "", 3}},
       {"RecursiveWatch T/D/a 0x1b00", "RecursiveWatch T/D/b 0x1b00", "RecursiveWatch T/D 0x1b00"},
       {{"T/D/a", {All, 1}}, {"T/D/b", {All, 1}}}},
      {"a failed switch to recursive is taken back",
       {{'W', "D"},
        {'W', "D/...", 2, All, "RecursiveRewatch", true},
        {'S', "", 2},
        {'W', "D/...", 2}},
       {"Watch T/D 0x1b00", "RecursiveRewatch T/D T/D 0x1b00 0x1b00",
        "RecursiveRewatch T/D T/D 0x1b00 0x1b00"},
       {{"T/D", {All, 1}}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // A new backend and tree for each scenario keep calls and nodes of one from showing up in the
    // next.
    auto backend = std::make_shared<FakeBackend>(dir_.Path());
    auto t = newRecursiveTree(backend, EventChan(buffer));
    std::map<int, EventChan> queues;
    for (const auto& st : sc.steps) {
      // An existing queue is kept and the new one dropped. A number first seen in a stop step,
      // such as 9, gets a queue the tree has never met.
      auto [it, _] = queues.try_emplace(st.q, EventChan(16));
      // Must come before the operation, since it arms the failure of the next backend call of that
      // name.
      if (!st.fail.empty()) backend->FailNext(st.fail);
      if (st.op == 'W') {
        // A bare "..." asks for the temporary folder itself with everything below it.
        std::string path = st.path == "..." ? dir_.Path() + "/..." : P(st.path);
        base::Error err = t->Watch(path, it->second, nullptr, {st.e});
        EXPECT_EQ(static_cast<bool>(err), st.wantErr) << st.path << ": " << err.Text();
      } else {
        t->Stop(it->second);
      }
    }
    if (sc.ordered) {
      EXPECT_THAT(backend->Calls(), ElementsAreArray(sc.want));
    } else {
      EXPECT_THAT(backend->Calls(), UnorderedElementsAreArray(sc.want));
    }
    // Compared while the tree is still alive, because its destructor closes the backend.
    EXPECT_EQ(backend->Watched(), sc.watched);
  }
}

TEST_F(RecursiveTreeTest, EventSetsAndPathErrors) {
  auto backend = std::make_shared<FakeBackend>(dir_.Path());
  auto t = newRecursiveTree(backend, EventChan(buffer));
  EventChan q(4);
  // Watch returns success on an empty event list before it resolves the path, so even a missing
  // folder gives no error.
  EXPECT_FALSE(t->Watch(P("nothing/here"), q, nullptr, {}));  // no events: not even examined
  EXPECT_TRUE(t->Watch(P("D"), q, nullptr, {0}).Is(errInvalidEventSet()));
  // These bits only steer the tree. Once they are masked out nothing is left to watch for, the
  // same as with 0.
  EXPECT_TRUE(t->Watch(P("D/..."), q, nullptr, {recursive | omit}).Is(errInvalidEventSet()));
  EXPECT_THAT(t->Watch(P("nothing"), q, nullptr, {All}).Text(),
              ::testing::HasSubstr("lstat " + P("nothing") + ": no such file or directory"));
  // Each request so far ended before the backend was asked.
  EXPECT_TRUE(backend->Calls().empty());
  // Several values are joined.
  EXPECT_FALSE(t->Watch(P("D"), q, nullptr, {Create, Write}));
  EXPECT_THAT(backend->Calls(), ElementsAreArray({"Watch T/D 0x1100"}));
}

TEST_F(RecursiveTreeTest, DispatchReachesSubscribersByFolderAndSubtree) {
  auto backend = std::make_shared<FakeBackend>(dir_.Path());
  EventChan c(buffer);
  // The test keeps its own handle on c, and what it sends there reaches the tree as if the backend
  // had reported it.
  auto t = newRecursiveTree(backend, c);
  EventChan outer(16), inner(16), item(16);
  ASSERT_FALSE(t->Watch(P("D/..."), outer, nullptr, {All}));
  // This and the next watch ride on the stream of D. They are plain, so they hear of the item
  // itself and of its direct entries only.
  ASSERT_FALSE(t->Watch(P("D/a"), inner, nullptr, {Write, Remove}));
  ASSERT_FALSE(t->Watch(P("D/c"), item, nullptr, {Remove}));
  auto send = [&](const std::string& rel, Event bit) {
    c.Send(std::make_shared<event>(FSEvent{P(rel), 1, bit}, bit));
  };
  send("D/a/f", Write);    // an entry of both folders
  // No node exists for D/a/b, so the walk ends early. D is served on the way because its watch is
  // recursive, while D/a is passed over.
  send("D/a/b/f", Write);  // below the inner folder's entries
  // The parent D is served as the event's folder, and then the child node named "a" is looked up,
  // which is how inner hears of its own folder.
  send("D/a", Remove);     // the inner folder itself
  send("D/c", Remove);     // a watched item itself
  send("D/x", Create);
  // Lies beside D, where nobody subscribed, so it must reach no queue.
  send("elsewhere", Create);
  // What each queue is due, then nothing more.
  auto gotOuter = testing::Take(outer, 5);
  auto gotInner = testing::Take(inner, 2);
  auto gotItem = testing::Take(item, 1);
  for (const EventChan* q : {&outer, &inner, &item})
    EXPECT_TRUE(testing::Drain(*q, std::chrono::milliseconds(100)).empty());
  using E = std::pair<std::string, Event>;
  // Order is left open because events are dispatched on a pool of workers and may overtake one
  // another.
  EXPECT_THAT(gotOuter, ::testing::UnorderedElementsAre(E{P("D/a/f"), Write},
                                                        E{P("D/a/b/f"), Write}, E{P("D/a"), Remove},
                                                        E{P("D/c"), Remove}, E{P("D/x"), Create}));
  EXPECT_THAT(gotInner, ::testing::UnorderedElementsAre(E{P("D/a/f"), Write}, E{P("D/a"), Remove}));
  EXPECT_THAT(gotItem, ::testing::ElementsAre(E{P("D/c"), Remove}));

  // After Stop the queue gets nothing more; the others still do.
  t->Stop(inner);
  send("D/a/g", Write);
  // The arrival at outer proves that the event was dispatched, so the silence of inner is not just
  // a delay.
  EXPECT_TRUE(testing::WaitFor(outer, P("D/a/g"), Write));
  EXPECT_TRUE(testing::Drain(inner, std::chrono::milliseconds(100)).empty());
}

TEST_F(RecursiveTreeTest, WatchAndStopAreNotStarvedByADispatchStorm) {
  auto backend = std::make_shared<FakeBackend>(dir_.Path());
  EventChan c(buffer);
  auto t = newRecursiveTree(backend, c);
  // Nobody reads this queue and it holds one event, so the test also relies on delivery to a full
  // queue not blocking. A worker stuck there under the read lock would keep Watch from ever
  // getting the write lock.
  EventChan q(1);
  ASSERT_FALSE(t->Watch(P("D/..."), q, nullptr, {All}));
  std::atomic<bool> stop{false};
  // The storm lasts until the watches are done: starved ones would never be.
  std::thread storm([&] {
    while (!stop) c.Send(std::make_shared<event>(FSEvent{P("D/a/f"), 1, Write}, Write));
  });
  // Each round needs the write lock twice, once for Watch and once for Stop, while workers keep
  // taking the read lock. Write is already among the bits of D's stream, so no backend call is
  // involved.
  for (int i = 0; i < 20; i++) {
    EventChan other(1);
    ASSERT_FALSE(t->Watch(P("D/b/..."), other, nullptr, {Write}));
    t->Stop(other);
  }
  stop = true;
  storm.join();
}

TEST(Canonical, ResolvesLinksChainsAndCycles) {
  testing::TempDir d;
  fs::create_directories(d.Path("real/sub"));
  // The first argument is the link's target, stored as written. A relative target counts from the
  // folder that holds the link, not from the working directory.
  fs::create_directory_symlink("real", d.Path("rel"));          // relative target
  fs::create_directory_symlink("rel", d.Path("chain"));         // a link to a link
  fs::create_directory_symlink(d.Path("real"), d.Path("abs"));  // absolute target
  fs::create_directory_symlink("../real", d.Path("real/up"));   // relative, with ".."
  // A link may be made before its target exists, which allows the loop c1 to c2 and back to c1.
  fs::create_symlink("c2", d.Path("c1"));
  fs::create_symlink("c1", d.Path("c2"));
  struct Case {
    std::string in, want;
  };
  // For example, chain/sub goes through rel to real and ends as real/sub, and real/up/sub steps
  // out of real and back in. The results can only match if the temporary folder's own path
  // contains no links.
  const Case cases[] = {
      {d.Path("real/sub"), d.Path("real/sub")},    {d.Path("rel/sub"), d.Path("real/sub")},
      {d.Path("chain/sub"), d.Path("real/sub")},   {d.Path("abs/sub"), d.Path("real/sub")},
      {d.Path("real/up/sub"), d.Path("real/sub")}, {d.Path("real//sub/./"), d.Path("real/sub")},
      {d.Path("real/sub/.."), d.Path("real")},
  };
  for (const auto& c : cases) {
    auto got = canonical(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The lookup never gets as far as x, so the error must be the depth limit and not a missing
  // file.
  auto cycle = canonical(d.Path("c1/x"));
  ASSERT_FALSE(cycle.ok());
  EXPECT_TRUE(cycle.error().Is(errDepth()));
  EXPECT_THAT(cycle.error().Text(), ::testing::StartsWith("canonical " + d.Path("")));
  EXPECT_THAT(cycle.error().Text(),
              ::testing::EndsWith(": exceeded allowed iteration count (circular symlink?)"));
  EXPECT_THAT(canonical(d.Path("missing/x")).error().Text(),
              ::testing::HasSubstr("no such file or directory"));
}

TEST(Cleanpath, TrailingDotsAskForTheSubtree) {
  testing::TempDir d;
  fs::create_directories(d.Path("a"));
  auto r = cleanpath(d.Path("a/..."));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, d.Path("a"));
  EXPECT_TRUE(r->isrec);
  auto plain = cleanpath(d.Path("a"));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->isrec);

  // The working directory belongs to the whole process, so it is saved here to be put back.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(d.Path("a").c_str()), 0);
  auto here = cleanpath("...");
  auto rel = cleanpath("./.");
  // Restored before the results are checked, because a failing ASSERT leaves the test at once and
  // would strand later tests in the temporary folder.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(here->path, d.Path("a"));
  EXPECT_TRUE(here->isrec);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->path, d.Path("a"));
}

}  // namespace
}  // namespace notify
