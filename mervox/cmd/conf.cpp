#include "mervox/cmd/conf.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>

namespace mervox::cmd {
namespace {

base::Error YAMLError(const std::string& what) {
  return base::Error(base::ErrorKind::Data, "yaml: " + what);
}

base::Error YAMLError(const YAML::Mark& mark, const std::string& what) {
  if (mark.is_null()) return YAMLError(what);
  return YAMLError(fmt::format("line {}: {}", mark.line + 1, what));
}

// A scalar read as text; null reads as the empty text.
base::Result<std::string> Text(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar())
    return YAMLError(n.Mark(), fmt::format("cannot read a {} as the text of \"{}\"",
                                           n.IsSequence() ? "list" : "mapping", key));
  return n.Scalar();
}

base::Result<int64_t> Int(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return int64_t{0};
  if (!n.IsScalar())
    return YAMLError(n.Mark(), fmt::format("cannot read a {} as the number of \"{}\"",
                                           n.IsSequence() ? "list" : "mapping", key));
  // Strict: only a decimal whole number with an optional sign.
  const std::string& s = n.Scalar();
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  bool digits = i < s.size();
  for (size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
  int64_t v = 0;
  if (!digits || !YAML::convert<int64_t>::decode(n, v))
    return YAMLError(n.Mark(), fmt::format("cannot read \"{}\" as the number of \"{}\"", s, key));
  return v;
}

// The value of key in a mapping; keys match exactly, the last one wins.
YAML::Node Field(const YAML::Node& map, std::string_view key) {
  YAML::Node found;
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) found = kv.second;
  }
  return found;
}

base::Result<Group> ReadGroup(const YAML::Node& n) {
  Group g;
  if (!n || n.IsNull()) return g;
  if (!n.IsMap()) return YAMLError(n.Mark(), "a group must be a mapping");
  auto id = Int(Field(n, "groupid"), "groupid");
  if (!id.ok()) return id.error();
  g.GroupID = *id;
  auto name = Text(Field(n, "name"), "name");
  if (!name.ok()) return name.error();
  g.Name = std::move(*name);
  YAML::Node paths = Field(n, "walkpaths");
  if (paths && !paths.IsNull()) {
    if (!paths.IsSequence()) return YAMLError(paths.Mark(), "\"walkpaths\" must be a list");
    g.WalkPaths.emplace();
    for (const auto& p : paths) {
      auto t = Text(p, "walkpaths");
      if (!t.ok()) return t.error();
      g.WalkPaths->push_back(std::move(*t));
    }
  }
  return g;
}

}  // namespace

base::Result<Conf> ParseConf(std::string_view text) {
  Conf c;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return YAMLError(e.mark, e.msg);
  } catch (const std::exception& e) {
    return YAMLError(e.what());
  }
  try {
    if (!root || root.IsNull()) return c;
    if (!root.IsMap()) return YAMLError(root.Mark(), "the configuration must be a mapping");
    auto email = Text(Field(root, "email"), "email");
    if (!email.ok()) return email.error();
    c.Email = std::move(*email);
    auto token = Text(Field(root, "token"), "token");
    if (!token.ok()) return token.error();
    c.Token = std::move(*token);
    YAML::Node groups = Field(root, "groups");
    if (groups && !groups.IsNull()) {
      if (!groups.IsSequence()) return YAMLError(groups.Mark(), "\"groups\" must be a list");
      for (const auto& gn : groups) {
        auto g = ReadGroup(gn);
        if (!g.ok()) return g.error();
        c.Groups.push_back(std::move(*g));
      }
    }
  } catch (const YAML::Exception& e) {
    return YAMLError(e.mark, e.msg);
  }
  return c;
}

base::Result<Conf> ReadConf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Conf{};
    return base::Error::Errno(errno, "open", path);
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Error::Errno(err, "read", path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseConf(text);
}

base::Result<bool> LocalConfHasCredentials(const std::string& path) {
  auto c = ReadConf(path);
  if (!c.ok()) return c.error();
  return c->HasCredentials();
}

OrderedJson GroupToJson(const Group& g) {
  OrderedJson j = OrderedJson::object();
  j["GroupID"] = g.GroupID;
  j["Name"] = g.Name;
  if (g.WalkPaths) {
    j["WalkPaths"] = *g.WalkPaths;
  } else {
    j["WalkPaths"] = nullptr;
  }
  return j;
}

OrderedJson GroupsToJson(const std::vector<Group>& groups) {
  OrderedJson j = OrderedJson::array();
  for (const auto& g : groups) j.push_back(GroupToJson(g));
  return j;
}

}  // namespace mervox::cmd
