/*
 * Parses a form body as a state machine over one buffer, pending_, that holds the bytes not yet
 * consumed. Feed appends a piece and repeats Step while the state moves on, so one call may finish
 * several parts or none. For each accepted part the handler gets a begin, then zero or more data
 * calls, then an end. The caller feeds the pieces in order and then calls Finish, which alone
 * detects a body that stops early. An error from the parser or the handler goes through Fail and
 * is final.
 */
#include "devservice/multipart.hpp"

#include <vector>

#include "base/strings.hpp"

namespace devservice {

namespace {

base::Error BadPart(std::string text) {
  return base::Error(base::ErrorKind::Data, "multipart: " + std::move(text));
}

// Splits "a; b=c; d=\"e;f\"" into its parameters, reading quoted strings with
// backslash escapes.
struct Param {
  std::string name, value;
};

// Puts the trimmed text before the first ';' in first and appends the parameters in order,
// duplicates included. Names are lowercased, a parameter without '=' gets an empty value, and one
// without a name is dropped. Returns false only for an unclosed quote or for text between a
// closing quote and the next ';'. For example, form-data; Name="a;b" gives first "form-data" and
// name "a;b".
bool ParseParams(std::string_view s, std::string& first, std::vector<Param>& params) {
  size_t i = 0;
  auto skipWS = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipWS();
  size_t start = i;
  while (i < s.size() && s[i] != ';') ++i;
  first = std::string(base::TrimSpace(s.substr(start, i - start)));
  while (i < s.size()) {
    ++i;  // the ';'
    skipWS();
    if (i >= s.size()) break;
    size_t nameStart = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    Param p;
    p.name = base::ToLower(base::TrimSpace(s.substr(nameStart, i - nameStart)));
    if (i < s.size() && s[i] == '=') {
      ++i;
      skipWS();
      if (i < s.size() && s[i] == '"') {
        ++i;
        bool closed = false;
        while (i < s.size()) {
          char c = s[i++];
          // The escaped character is taken as it is, so \" does not end the value. A backslash
          // that ends the input is kept, but the quote is then unclosed and the parse fails.
          if (c == '\\' && i < s.size()) {
            p.value += s[i++];
          } else if (c == '"') {
            closed = true;
            break;
          } else {
            p.value += c;
          }
        }
        if (!closed) return false;
        skipWS();
        if (i < s.size() && s[i] != ';') return false;
      } else {
        size_t vStart = i;
        while (i < s.size() && s[i] != ';') ++i;
        p.value = std::string(base::TrimSpace(s.substr(vStart, i - vStart)));
      }
    }
    if (!p.name.empty()) params.push_back(std::move(p));
  }
  return true;
}

}  // namespace

base::Result<std::string> BoundaryFromContentType(std::string_view contentType) {
  std::string type;
  std::vector<Param> params;
  if (!ParseParams(contentType, type, params) || !base::EqualFold(type, "multipart/form-data"))
    return BadPart("request is not multipart/form-data");
  // The first boundary parameter decides, whether its value is accepted or refused; later ones are
  // not looked at.
  for (const Param& p : params) {
    if (p.name != "boundary") continue;
    // RFC 2046: 1 to 70 characters.
    if (p.value.empty() || p.value.size() > 70) return BadPart("bad boundary");
    return p.value;
  }
  return BadPart("no boundary");
}

// Only a reference to the handler is kept, so the handler must outlive the reader.
MultipartReader::MultipartReader(std::string boundary, PartHandler& handler)
    : delimiter_("\r\n--" + boundary), handler_(handler) {
  // The first delimiter may open the body without a line break before it;
  // a virtual one lets one search find both forms.
  pending_ = "\r\n";
}

base::Error MultipartReader::Fail(base::Error e) {
  state_ = State::kFailed;
  pending_.clear();
  return e;
}

base::Error MultipartReader::Feed(std::string_view bytes) {
  if (state_ == State::kFailed) return BadPart("reader already failed");
  if (state_ == State::kEpilogue) return {};  // what follows the close is ignored
  pending_.append(bytes.data(), bytes.size());
  while (true) {
    // Step sets this when it has changed state and the rest of the buffer may hold more to parse.
    // False means it needs more bytes or has reached the closing boundary.
    bool progressed = false;
    if (auto err = Step(progressed)) return Fail(err);
    if (!progressed) return {};
  }
}

base::Error MultipartReader::Step(bool& progressed) {
  switch (state_) {
    case State::kPreamble: {
      size_t pos = pending_.find(delimiter_);
      if (pos == std::string::npos) {
        // Keep only what could still begin a delimiter.
        if (pending_.size() >= delimiter_.size())
          pending_.erase(0, pending_.size() - (delimiter_.size() - 1));
        if (pending_.size() > kMaxHeaderBytes) return BadPart("no boundary found");
        return {};
      }
      pending_.erase(0, pos + delimiter_.size());
      state_ = State::kAfterBoundary;
      progressed = true;
      return {};
    }
    case State::kAfterBoundary: {
      size_t i = 0;
      // Transport padding: blanks before the line end.
      while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
      // Two bytes are needed to tell the closing "--" from a line end, so a shorter rest waits for
      // the next piece. The padding limit applies during that wait and keeps endless blanks from
      // growing the buffer.
      if (pending_.size() - i < 2) {
        if (i > 1024) return BadPart("bad boundary line");
        return {};
      }
      if (pending_.compare(i, 2, "--") == 0) {
        pending_.clear();
        state_ = State::kEpilogue;
        progressed = false;
        return {};
      }
      if (pending_.compare(i, 2, "\r\n") != 0) return BadPart("bad boundary line");
      pending_.erase(0, i + 2);
      state_ = State::kHeaders;
      progressed = true;
      return {};
    }
    case State::kHeaders: {
      size_t end;
      size_t skip;
      // Without this case the search below would run past the empty header block and take part
      // data for headers. ParseHeaders then refuses the empty block, as it has no
      // Content-Disposition.
      if (pending_.compare(0, 2, "\r\n") == 0) {
        end = 0;  // a part with no header lines
        skip = 2;
      } else {
        end = pending_.find("\r\n\r\n");
        skip = 4;
        if (end == std::string::npos) {
          if (pending_.size() > kMaxHeaderBytes) return BadPart("part header too large");
          return {};
        }
      }
      // Checked again because a complete but oversized block can arrive in one piece and never
      // reach the check above.
      if (end > kMaxHeaderBytes) return BadPart("part header too large");
      // Counted before the handler is called, so part 65 is refused without an OnPartBegin.
      if (++parts_ > kMaxParts) return BadPart("too many parts");
      PartHeader h;
      if (auto err = ParseHeaders(std::string_view(pending_).substr(0, end), h)) return err;
      // The header's strings are copies, so the block they came from can be erased before the
      // handler sees them.
      pending_.erase(0, end + skip);
      if (auto err = handler_.OnPartBegin(h)) return err;
      state_ = State::kBody;
      progressed = true;
      return {};
    }
    case State::kBody: {
      size_t pos = pending_.find(delimiter_);
      if (pos == std::string::npos) {
        // Holds back a possible split delimiter as the preamble does. Here n is at least 1, so the
        // handler never gets an empty piece.
        if (pending_.size() >= delimiter_.size()) {
          size_t n = pending_.size() - (delimiter_.size() - 1);
          if (auto err = handler_.OnPartData(std::string_view(pending_).substr(0, n))) return err;
          pending_.erase(0, n);
        }
        return {};
      }
      // At pos 0 nothing is left to hand on; an empty part gets a begin and an end with no data
      // call.
      if (pos > 0)
        if (auto err = handler_.OnPartData(std::string_view(pending_).substr(0, pos))) return err;
      if (auto err = handler_.OnPartEnd()) return err;
      pending_.erase(0, pos + delimiter_.size());
      state_ = State::kAfterBoundary;
      progressed = true;
      return {};
    }
    case State::kEpilogue:
    case State::kFailed:
      return {};
  }
  return {};
}

// Takes the header lines without the blank line that ends them. Content-Disposition must be
// present, be form-data and carry a name; names other than it and Content-Type are ignored, though
// each line needs a colon. If a field repeats, the later value replaces the earlier one.
base::Error MultipartReader::ParseHeaders(std::string_view block, PartHeader& out) {
  bool haveDisposition = false;
  size_t start = 0;
  while (start < block.size()) {
    size_t eol = block.find("\r\n", start);
    std::string_view line =
        block.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    // The last line has no line break, because Step cut the block before it; moving start to the
    // end finishes the loop.
    start = eol == std::string_view::npos ? block.size() : eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return BadPart("bad part header line");
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (base::EqualFold(name, "Content-Disposition")) {
      std::string kind;
      std::vector<Param> params;
      if (!ParseParams(value, kind, params) || !base::EqualFold(kind, "form-data"))
        return BadPart("part is not form-data");
      haveDisposition = true;
      bool haveName = false;
      for (Param& p : params) {
        if (p.name == "name") {
          out.name = std::move(p.value);
          haveName = true;
        } else if (p.name == "filename") {
          // An empty filename="" still sets fileName, so the part counts as a file part.
          out.fileName = std::move(p.value);
        }
      }
      if (!haveName) return BadPart("part has no name");
    } else if (base::EqualFold(name, "Content-Type")) {
      out.contentType = std::string(value);
    }
  }
  if (!haveDisposition) return BadPart("part has no Content-Disposition");
  return {};
}

// Calls no handler method: a part cut short has had its OnPartBegin and perhaps data, but gets no
// OnPartEnd.
base::Error MultipartReader::Finish() {
  if (state_ == State::kFailed) return BadPart("reader already failed");
  if (state_ != State::kEpilogue) return BadPart("body ended before the closing boundary");
  return {};
}

}  // namespace devservice
