/*
 * Checks the watch-point tree from the bottom up: path helpers, then building, finding, walking
 * and pruning nodes, then the bit arithmetic and delivery of a single watch point. Each test makes
 * its own roots, queues and watch points, so tests share no state, but steps inside a test build
 * on the ones before. Callbacks record the names they are given, which shows both which nodes a
 * walk reaches and where it stops. An Error converts to true when it holds an error, so
 * EXPECT_FALSE around a call means it succeeded. The AddDir test alone works on real folders.
 */
#include "notify/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "notify/testing.hpp"

namespace notify {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(PathHelpers, Table) {
  EXPECT_EQ(indexrel("", "/a"), 1);
  EXPECT_EQ(indexrel("/a", "/a/b"), 3);
  // A match must end at a separator: "/a" is a prefix of "/ab" as text, but the next character is
  // "b", so the name is not below the root. For "/a/b" the result 3 is where "b" starts.
  EXPECT_EQ(indexrel("/a", "/ab"), -1);
  EXPECT_EQ(indexrel("/a", "/a"), -1);
  EXPECT_EQ(indexrel("/a/b", "/a"), -1);
  EXPECT_EQ(indexSep("ab/c/d"), 2);
  EXPECT_EQ(indexSep("abc"), -1);
  EXPECT_EQ(lastIndexSep("ab/c/d"), 4);
  EXPECT_EQ(base("/a/b"), "b");
  EXPECT_EQ(base("ab"), "ab");
  EXPECT_EQ(split("/a/b"), (std::pair<std::string, std::string>{"/a", "b"}));
  EXPECT_EQ(split("ab"), (std::pair<std::string, std::string>{"", "ab"}));
  // A name directly below the root gives an empty parent, the same as a name with no separator at
  // all; the root node's own Name is empty too.
  EXPECT_EQ(split("/a"), (std::pair<std::string, std::string>{"", "a"}));
  EXPECT_EQ(errnotexist("/a/b").Text(), "Node /a/b: file does not exist");
}

TEST(Node, AddCreatesEveryNodeOnTheWay) {
  root r;
  node* c = r.Add("/a/b/c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name, "/a/b/c");
  ASSERT_TRUE(r.nd.Child.count("a"));
  node& a = *r.nd.Child["a"];
  EXPECT_EQ(a.Name, "/a");
  EXPECT_EQ(a.Child["b"]->Name, "/a/b");
  EXPECT_EQ(a.Child["b"]->Child["c"].get(), c);
  EXPECT_EQ(r.Add("/a/b/c"), c);    // the same node again
  EXPECT_EQ(a.Add("/a"), nullptr);  // the start's own name: the empty node
  EXPECT_EQ(a.Add("/b/x"), nullptr);
  // The two refused names left nothing behind: "b" is still the only child.
  EXPECT_EQ(a.Child.size(), 1u);
}

TEST(Node, GetFindsOrNamesTheWholePath) {
  root r;
  r.Add("/a/b");
  auto b = r.Get("/a/b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->Name, "/a/b");
  EXPECT_EQ(*r.Get(""), &r.nd);
  // Get names the whole path asked for, although "x" is already missing. WalkPath and Del instead
  // name the first missing node.
  EXPECT_EQ(r.Get("/a/x/y").error().Text(), "Node /a/x/y: file does not exist");
  EXPECT_EQ(r.Get("/a/b/c").error().Text(), "Node /a/b/c: file does not exist");
}

TEST(Node, WalkPathVisitsTheWayAndTheNodeLast) {
  root r;
  r.Add("/a/b/c");
  std::vector<std::pair<std::string, bool>> seen;
  auto fn = [&](node& n, bool last) -> base::Error {
    seen.emplace_back(n.Name, last);
    return {};
  };
  EXPECT_FALSE(r.WalkPath("/a/b/c", fn));
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, bool>{"", false},
                                std::pair<std::string, bool>{"/a", false},
                                std::pair<std::string, bool>{"/a/b", false},
                                std::pair<std::string, bool>{"/a/b/c", true}));

  root only;
  only.Add("/a");
  seen.clear();
  // The callback runs before the next component is looked up, so the root and "/a" have been
  // visited by the time "/a/b" turns out to be missing. A callback that changes nodes must allow
  // for such a partial walk.
  base::Error err = only.WalkPath("/a/b/c", fn);
  EXPECT_EQ(err.Text(), "Node /a/b: file does not exist");
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, bool>{"", false},
                                std::pair<std::string, bool>{"/a", false}));

  // errSkip ends the walk without an error; another error ends it with it.
  seen.clear();
  EXPECT_FALSE(r.WalkPath("/a/b/c", [&](node& n, bool last) -> base::Error {
    seen.emplace_back(n.Name, last);
    return n.Name == "/a" ? errSkip() : base::Error();
  }));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(r.WalkPath("/a/b/c", [](node&, bool) { return base::Error::New("boom"); }).Text(),
            "boom");
}

TEST(Node, WalkSkipsInactiveHolderFilteredChildrenAndSkippedSubtrees) {
  root r;
  r.Add("/a/b/c");
  r.Add("/a/skip/d");
  r.Add("/a/pruned/e");
  // Plants an inactive holder under the empty key. Its Name is empty, so entering it would put ""
  // into seen.
  r.nd.Child["a"]->Child[""] = newnode("");
  std::set<std::string> seen;
  auto filter = [](const std::string& p) { return p == "/a/skip"; };
  EXPECT_FALSE(r.Walk(
      "/a",
      [&](node& n) -> base::Error {
        seen.insert(n.Name);
        // The name is recorded before errSkip is returned, so "/a/pruned" is seen while
        // "/a/pruned/e" is not. A filtered folder such as "/a/skip" never reaches the callback at
        // all.
        return n.Name == "/a/pruned" ? errSkip() : base::Error();
      },
      filter));
  EXPECT_EQ(seen, (std::set<std::string>{"/a", "/a/b", "/a/b/c", "/a/pruned"}));
  EXPECT_EQ(r.Walk(
                 "/nope", [](node&) { return base::Error(); }, nullptr)
                .Text(),
            "Node /nope: file does not exist");
}

TEST(Node, AddDirReadsFoldersOnlyAndHonoursTheFilter) {
  testing::TempDir d;
  fs::create_directories(d.Path("x/keep/deep"));
  fs::create_directories(d.Path("x/skip/below"));
  fs::create_directory_symlink(d.Path("x/keep"), d.Path("x/link"));
  testing::WriteFile(d.Path("x/file"), "f");
  root r;
  std::vector<std::string> visited;
  std::vector<std::string> filtered;
  EXPECT_FALSE(r.AddDir(
      d.Path("x"),
      [&](node& n) -> base::Error {
        visited.push_back(n.Name);
        return {};
      },
      [&](const std::string& p) {
        filtered.push_back(p);
        return p == d.Path("x/skip");
      }));
  // Compared without order, because directory listings come in no fixed order. The plain file and
  // the link to a folder are absent: only real folders become nodes.
  EXPECT_THAT(visited, UnorderedElementsAre(d.Path("x"), d.Path("x/keep"), d.Path("x/keep/deep")));
  EXPECT_TRUE(r.Get(d.Path("x/keep/deep")).ok());
  EXPECT_FALSE(r.Get(d.Path("x/skip")).ok());
  EXPECT_FALSE(r.Get(d.Path("x/link")).ok());
  // Nothing below a filtered folder was even looked at.
  for (auto& p : filtered) EXPECT_EQ(p.find(d.Path("x/skip/")), std::string::npos) << p;

  // errSkip: the folder is not read; another error names the folder.
  root r2;
  EXPECT_FALSE(r2.AddDir(
      d.Path("x"), [](node&) { return errSkip(); }, nullptr));
  // The start folder's node is made before the callback can skip it, so it exists but has no
  // children.
  EXPECT_TRUE((*r2.Get(d.Path("x")))->Child.empty());
  base::Error err = r2.AddDir(
      d.Path("x"), [](node&) { return base::Error::New("no"); }, nullptr);
  EXPECT_EQ(err.Text(), "error while traversing " + d.Path("x") + ": no");
  root r3;
  EXPECT_THAT(r3.AddDir(
                    d.Path("gone"), [](node&) { return base::Error(); }, nullptr)
                  .Text(),
              ::testing::HasSubstr("no such file or directory"));
}

TEST(Node, DelPrunesEmptiedAncestors) {
  EventChan q(1);
  root r;
  r.Add("/a/b/c");
  EXPECT_FALSE(r.Del("/a/b/c"));
  // Removing the leaf leaves "/a/b" with no child and no subscriber, so it goes too, and then "/a"
  // for the same reason.
  EXPECT_TRUE(r.nd.Child.empty());  // /a/b and /a had nothing else

  root r2;
  r2.Add("/a/b/c");
  r2.Add("/a/other");
  // Pruning stops at the first ancestor still in use: "/a/b" goes, but "/a" stays because it holds
  // "other".
  EXPECT_FALSE(r2.Del("/a/b/c"));
  EXPECT_FALSE(r2.Get("/a/b").ok());
  EXPECT_TRUE(r2.Get("/a/other").ok());

  root r3;
  r3.Add("/a/b/c");
  r3.Get("/a/b").value()->Watch.Add(q, Create);  // a subscriber keeps /a/b
  EXPECT_FALSE(r3.Del("/a/b/c"));
  EXPECT_TRUE(r3.Get("/a/b").ok());

  EXPECT_EQ(r3.Del("/a/x/y").Text(), "Node /a/x: file does not exist");
  EXPECT_EQ(r3.Del("/a/b/zz").Text(), "Node /a/b/zz: file does not exist");
}

TEST(Watchpoint, AddDelTotalsAndDifferences) {
  EventChan q1(1), q2(1);
  watchpoint wp;
  EXPECT_EQ(wp.Add(q1, Create), (eventDiff{0, Create}));
  EXPECT_EQ(wp.Add(q1, Create), none);
  EXPECT_EQ(wp.entries(), 2u);  // the queue and the total
  // The recursive bit is stored but left out of the difference: before is Create, after is Create
  // | Write, so Event() gives just Write.
  EXPECT_EQ(wp.Add(q2, Write | recursive), (eventDiff{Create, Create | Write}));
  EXPECT_TRUE(wp.IsRecursive());
  EXPECT_EQ(wp.Total(), Create | Write);
  EXPECT_EQ(wp.Add(q1, omit), none);  // internal bits never make a difference
  // The total is what the remaining queues still ask for. With q2 gone only q1's Create is left,
  // and the recursive bit, which q2 alone had set, goes as well.
  EXPECT_EQ(wp.Del(q2, all), (eventDiff{Create | Write, Create}));
  EXPECT_FALSE(wp.IsRecursive());
  EXPECT_EQ(wp.Del(q2, all), none);  // not in the watch point
  EXPECT_EQ(wp.entries(), 2u);
  // The last queue takes the total entry with it; otherwise entries() would stay at 1 and the node
  // would not count as empty.
  EXPECT_EQ(wp.Del(q1, all), (eventDiff{Create, 0}));
  EXPECT_TRUE(wp.empty());
  EXPECT_EQ(wp.Del(q1, all), none);
  EXPECT_TRUE(wp.empty());
}

TEST(Watchpoint, DryAddChangesNothing) {
  EventChan q(1);
  watchpoint wp;
  wp.Add(q, Create | recursive);
  EXPECT_EQ(wp.dryAdd(q, Create), none);
  EXPECT_EQ(wp.dryAdd(q, Create | omit), none);
  EXPECT_EQ(wp.dryAdd(q, Write), (eventDiff{Create, Create | Write}));
  EXPECT_EQ(wp.Get(q), Create | recursive);
  EventChan other(1);
  // The difference is taken against the queue's own bits, not the total: the total already holds
  // Create, yet before is 0 for a queue without an entry.
  EXPECT_EQ(wp.dryAdd(other, Write), (eventDiff{0, Write}));
  EXPECT_FALSE(wp.Get(other).has_value());
}

TEST(Watchpoint, DispatchMatchesRecursiveAndOmitAndDropsWhenFull) {
  EventChan rec(4), plain(4), omitted(4), small(1);
  watchpoint wp;
  wp.Add(rec, Create | recursive);
  wp.Add(plain, Create);
  wp.Add(omitted, Create | omit);
  auto ev = std::make_shared<event>(FSEvent{"/a/x", 1, 0x100}, Create);
  // With recursive as the extra bit, a queue needs both Create and recursive, which only rec has.
  // The omitted queue fails because its omit bit differs from the event's.
  wp.Dispatch(ev, recursive);  // an event below the node
  EXPECT_EQ(rec.Len(), 1u);
  EXPECT_EQ(plain.Len(), 0u);
  EXPECT_EQ(omitted.Len(), 0u);
  wp.Dispatch(ev, 0);  // an event at the node or a direct entry
  EXPECT_EQ(rec.Len(), 2u);
  EXPECT_EQ(plain.Len(), 1u);
  EXPECT_EQ(omitted.Len(), 0u);
  auto w = std::make_shared<event>(FSEvent{"/a/x", 2, 0x1000}, Write);
  wp.Dispatch(w, 0);  // no one asked for Write
  // Still 2 + 1 from the Create events, so the Write reached neither queue.
  EXPECT_EQ(rec.Len() + plain.Len(), 3u);

  watchpoint one;
  one.Add(small, Create);
  one.Dispatch(ev, 0);
  one.Dispatch(ev, 0);  // the queue is full: dropped, never waited for
  EXPECT_EQ(small.Len(), 1u);
}

}  // namespace
}  // namespace notify
