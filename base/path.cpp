/*
 * Cleans, joins and splits slash-separated paths by their text. Nothing looks at the file system
 * except AbsPath, which asks for the working folder, so symbolic links are not followed: "a/../b"
 * becomes "b" even where a is a link. JoinPath, DirName and AbsPath finish with a clean path,
 * while BaseName just cuts one element out.
 */
#include "base/path.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace base {

namespace {

// True when p is its own clean form: no empty element (but a leading "/"),
// no "." or "..", no trailing "/". Most paths the agent builds are; they are
// then taken as they are, without taking them apart.
bool AlreadyClean(std::string_view p) {
  // The root would show an empty element below and be refused, so it is answered first. p must not
  // be empty, as front() is called on it; both callers see to that.
  if (p == "/") return true;
  size_t i = p.front() == '/' ? 1 : 0;
  for (;;) {
    const size_t j = p.find('/', i);
    const std::string_view elem = p.substr(i, j == std::string_view::npos ? p.npos : j - i);
    // A trailing slash is caught here as well: after "a/" the next element starts at the end of p
    // and is empty.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  if (AlreadyClean(p)) return std::string(p);
  const bool rooted = p.front() == '/';
  // The elements are views into p, so nothing is copied until the result is built.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the last real name. With none left it is dropped at the root and kept in a
      // relative path: "a/../.." first cancels a, then keeps "..".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  if (out.empty()) return rooted ? std::string("/") : std::string(".");
  std::string r;
  for (size_t k = 0; k < out.size(); ++k) {
    // A relative path gets no slash before its first element.
    if (rooted || k) r.push_back('/');
    r.append(out[k]);
  }
  return r;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give "", not the "." that CleanPath makes of an empty path.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  if (AlreadyClean(s)) return s;
  return CleanPath(s);
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  if (k != std::string_view::npos) p = p.substr(k + 1);
  return std::string(p);
}

std::string DirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash stays in the part handed on, so "/a" gives "/" and not "", which would become ".". A
  // trailing slash counts too: "a/b/" gives "a/b".
  return CleanPath(p.substr(0, k + 1));
}

base::Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  std::vector<char> buf(PATH_MAX);
  // Fails, for example, when the working folder was removed or its path doesn't fit the buffer;
  // the error carries errno.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return base::Error::Errno(errno, "getwd");
  return JoinPath(buf.data(), p);
}

}  // namespace base
