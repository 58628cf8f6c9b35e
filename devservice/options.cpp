/*
 * Turns an argument list into an Options value, or into an Invalid error for the first argument
 * that does not fit. One loop walks the list from left to right; a flag's value is either the text
 * after its first "=" or the next element. A repeated --listen or --data overwrites the earlier
 * one, while --user, --group and --agent-binary append. Required flags are checked only after the
 * loop, so a malformed argument is reported before a missing one.
 */
#include "devservice/options.hpp"

#include "base/strings.hpp"
#include "devservice/paths.hpp"

namespace devservice {

namespace {

base::Error BadOption(std::string text) { return base::Error(base::ErrorKind::Invalid, std::move(text)); }

}  // namespace

std::string Usage() {
  return "usage: devservice --listen HOST:PORT --data DIR [--user EMAIL:PASSWORD]... "
         "[--group ID:NAME:EMAIL[,EMAIL...]]... [--agent-binary PLATFORM=FILE]... "
         "[--test-controls]";
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool haveListen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    // Only the first "=" splits, so --agent-binary=beta-linux-amd64=/bin/false leaves
    // beta-linux-amd64=/bin/false as the value.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    // Moves i on when it takes the next element, so that the loop does not read the value as a
    // flag; call it at most once per flag.
    auto next = [&]() -> base::Result<std::string> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return BadOption(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--test-controls") {
      if (inlineValue) return BadOption("--test-controls takes no value");
      o.testControls = true;
    } else if (arg == "--listen") {
      auto v = next();
      if (!v.ok()) return v.error();
      // The last colon splits, so a host may hold colons: [::1]:80 gives host [::1] and port 80.
      size_t colon = v->rfind(':');
      if (colon == std::string::npos) return BadOption("--listen wants HOST:PORT");
      // An empty port is refused here too, as ParseInt64 takes no empty text. 0 passes.
      auto port = ParseInt64(std::string_view(*v).substr(colon + 1));
      if (!port || *port < 0 || *port > 65535) return BadOption("--listen: bad port in " + *v);
      o.host = v->substr(0, colon);
      o.port = static_cast<uint16_t>(*port);
      if (o.host.empty()) return BadOption("--listen: no host in " + *v);
      haveListen = true;
    } else if (arg == "--data") {
      auto v = next();
      if (!v.ok()) return v.error();
      if (v->empty()) return BadOption("--data needs a folder");
      o.dataDir = *v;
    } else if (arg == "--user") {
      auto v = next();
      if (!v.ok()) return v.error();
      // The e-mail address holds no ":"; the password may.
      size_t colon = v->find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v->size())
        return BadOption("--user wants EMAIL:PASSWORD");
      o.users.push_back({v->substr(0, colon), v->substr(colon + 1)});
    } else if (arg == "--group") {
      auto v = next();
      if (!v.ok()) return v.error();
      // The name lies between the first and the last colon and may hold colons itself. With a
      // single colon both positions are equal and the value is refused.
      size_t first = v->find(':'), last = v->rfind(':');
      if (first == std::string::npos || first == last)
        return BadOption("--group wants ID:NAME:EMAIL[,EMAIL...]");
      auto id = ParseInt64(std::string_view(*v).substr(0, first));
      if (!id) return BadOption("--group: bad group id in " + *v);
      GroupSpec g;
      g.id = *id;
      g.name = v->substr(first + 1, last - first - 1);
      for (const std::string& m : base::Split(std::string_view(*v).substr(last + 1), ",")) {
        std::string email(base::TrimSpace(m));
        if (email.empty()) return BadOption("--group: empty e-mail address in " + *v);
        g.members.push_back(std::move(email));
      }
      o.groups.push_back(std::move(g));
    } else if (arg == "--agent-binary") {
      auto v = next();
      if (!v.ok()) return v.error();
      size_t eq = v->find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v->size())
        return BadOption("--agent-binary wants PLATFORM=FILE");
      o.agentBinaries.push_back({v->substr(0, eq), v->substr(eq + 1)});
    } else {
      return BadOption("unknown argument " + arg);
    }
  }
  if (!haveListen) return BadOption("--listen is required");
  // The loop has already refused an empty value, so an empty folder here means that the flag was
  // not given.
  if (o.dataDir.empty()) return BadOption("--data is required");
  return o;
}

}  // namespace devservice
