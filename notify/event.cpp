/*
 * Turns event bits into readable names and holds the package's fixed errors. Each error is built
 * on first use, once even with several threads, and is never freed, so a reference to it stays
 * valid to the end of the process. pathError puts an operation and a path before an error's text
 * while Is still matches the cause.
 */
#include "notify/event.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/strings.hpp"

namespace notify {

// Event names come first, then platform flags: 0x20100 gives notify.Create|notify.FSEventsIsDir.
// Bits without a name are dropped, so 0 and 0x80000000 both give an empty text.
std::string String(Event e) {
  std::string out;
  auto add = [&](const std::vector<std::pair<Event, std::string>>& table) {
    for (const auto& [bits, name] : table) {
      // A pattern counts only when all its bits are set.
      if ((e & bits) != bits) continue;
      if (!out.empty()) out += '|';
      out += name;
    }
  };
  add(estr());
  add(osestr());
  return out;
}

std::string event::String() const { return notify::String(event_) + ": " + base::Quote(fse.Path); }

namespace {

const base::Error& Fixed(const base::Error* e) { return *e; }

}  // namespace

const base::Error& errSkip() {
  static const auto* e = new base::Error(base::Error::New("notify: skip"));
  return Fixed(e);
}
const base::Error& errDepth() {
  static const auto* e =
      new base::Error(base::Error::New("exceeded allowed iteration count (circular symlink?)"));
  return Fixed(e);
}
const base::Error& errAlreadyWatched() {
  static const auto* e = new base::Error(base::Error::New("path is already watched"));
  return Fixed(e);
}
const base::Error& errNotWatched() {
  static const auto* e = new base::Error(base::Error::New("path is not being watched"));
  return Fixed(e);
}
const base::Error& errInvalidEventSet() {
  static const auto* e = new base::Error(base::Error::New("invalid event set provided"));
  return Fixed(e);
}
const base::Error& errCreate() {
  static const auto* e = new base::Error(base::Error::New("FSEventStreamCreate: NULL"));
  return Fixed(e);
}
const base::Error& errStart() {
  static const auto* e = new base::Error(base::Error::New("FSEventStreamStart: false"));
  return Fixed(e);
}

base::Error pathError(std::string_view op, std::string_view path, const base::Error& cause) {
  return cause.Wrap(fmt::format("{} {}: {}", op, path, cause.Text()));
}

void panicf(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace notify
