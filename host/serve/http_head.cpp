// SPDX-License-Identifier: MIT
#include "http_head.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orbitshade::serve {

namespace {

// RFC 9110's tchar: what a method and a header's name are made of.
bool IsTchar(unsigned char ch) {
  // The set holds no space, tab or colon, and ParseHead's checks on the method and on header names
  // lean on that.
  return std::isalnum(ch) || (ch != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) !=
                                             std::string_view::npos);
}

bool AllTchar(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return IsTchar(static_cast<unsigned char>(ch)); });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// At most 15 digits, so the number always fits 64 bits: a longer run counts as not a number at all
// rather than overflowing later.
bool Digits(std::string_view s) {
  return !s.empty() && s.size() <= 15 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A Host header's value: a name or an address, and perhaps a port.
bool HostText(std::string_view host) {
  // Without this an empty value would pass, since all_of is true of nothing.
  if (host.empty())
    return false;
  // Only the characters are checked, not their order or the port's range. A '/' or '@' fails, so
  // an authority with user information in it is refused.
  return std::all_of(host.begin(), host.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) ||
           std::string_view("-._~%!$&'()*+,;=:[]").find(ch) != std::string_view::npos;
  });
}

// The result carries the problem and an otherwise fresh head, so whatever ParseHead had filled in
// by then is dropped.
ParsedHead Refused(int status, const char *reason, const char *message) {
  ParsedHead parsed;
  parsed.problem = HeadProblem{status, reason, message};
  return parsed;
}

ParsedHead Refused(const char *message) { return Refused(400, "Bad Request", message); }

} // namespace

bool SameName(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal takes b's length on trust from a's.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

HeadScanner::State HeadScanner::Bad(int status, const char *reason, const char *message) {
  problem_ = {status, reason, message};
  return State::kBad;
}

// Each call takes the buffer from the head's first byte, not just what is new: at_ and line_start_
// are offsets into it. Scanning resumes at at_, so a head that arrives in many small pieces is
// still read only once.
HeadScanner::State HeadScanner::Feed(std::string_view in) {
  for (; at_ < in.size(); ++at_) {
    const auto ch = static_cast<unsigned char>(in[at_]);
    // Looking back at the previous byte, rather than ahead, also works when the CR ended one
    // call's input and its follower comes in the next.
    if (at_ > 0 && in[at_ - 1] == '\r' && ch != '\n')
      return Bad(400, "Bad Request", "a CR in the request's head without its LF");
    if (ch == '\n') {
      if (at_ == 0 || in[at_ - 1] != '\r')
        return Bad(400, "Bad Request", "a line of the request's head ends in a bare LF, not CR LF");
      // The line without its CR LF; zero means an empty line.
      const std::size_t length = at_ - 1 - line_start_;
      if (request_line_) {
        // method_ is still set when no space has ended the method, so a line of one word is
        // refused here without waiting for the headers.
        if (length != 0 && method_)
          return Bad(400, "Bad Request", "not an HTTP request line: METHOD TARGET VERSION");
        // Empty lines before a request are let be, a few of them.
        if (length == 0 && at_ >= 8)
          return Bad(400, "Bad Request", "empty lines and no request");
        request_line_ = length == 0;
      } else if (length == 0) {
        // Counts everything through the blank line, leading empty lines included, so what follows
        // in the buffer starts at this offset.
        size_ = ++at_;
        return State::kDone;
      } else {
        // The 2 is the line's CR LF, which length leaves out but the total for all headers counts.
        fields_ += length + 2;
      }
      line_start_ = at_ + 1;
      continue;
    }
    if (ch == '\r')
      continue;
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
      return Bad(400, "Bad Request", "a control character in the request's head");
    // The method is checked byte by byte, so input that is not HTTP fails at its first odd byte. A
    // space with nothing before it is no tchar and fails too.
    if (request_line_ && method_) {
      if (ch == ' ' && at_ > line_start_)
        method_ = false;
      else if (!IsTchar(ch))
        return Bad(400, "Bad Request", "not an HTTP request line: METHOD TARGET VERSION");
    }
    // Includes the current byte, so an endless line is refused as soon as it passes its limit, not
    // when it ends. A line of exactly the limit passes.
    const std::size_t length = at_ + 1 - line_start_;
    if (request_line_ && length > limits_.line_bytes)
      return Bad(414, "URI Too Long", "the request's line is longer than this server reads");
    if (!request_line_ && (length > limits_.field_bytes || fields_ + length > limits_.fields_bytes))
      return Bad(431, "Request Header Fields Too Large", "the request's headers are too large");
  }
  return State::kMore;
}

std::optional<std::string_view> RequestHead::Field(std::string_view name) const {
  for (const HeadField &f : fields)
    if (SameName(f.name, name))
      return f.value;
  return std::nullopt;
}

int RequestHead::Count(std::string_view name) const {
  return static_cast<int>(
      std::count_if(fields.begin(), fields.end(), [&](const HeadField &f) { return SameName(f.name, name); }));
}

ParsedHead ParseHead(std::string_view text) {
  // Feed lets a few empty lines through before the request, so they are still at the front here.
  while (text.substr(0, 2) == "\r\n")
    text.remove_prefix(2);
  ParsedHead parsed;
  RequestHead &h = parsed.head;
  const std::size_t line_end = text.find("\r\n");
  if (line_end == std::string_view::npos)
    return Refused("not an HTTP request line: METHOD TARGET VERSION");
  const std::string_view line = text.substr(0, line_end);
  // With no first space, sp1 + 1 wraps to 0 and the second search also finds nothing; the test
  // below catches both. For "GET /a HTTP/1.1" the spaces are at 3 and 6.
  const std::size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Refused("not an HTTP request line: METHOD TARGET VERSION");
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h.version = line.substr(sp2 + 1);
  if (!AllTchar(h.method) || h.target.empty())
    return Refused("not an HTTP request line: METHOD TARGET VERSION");
  if (h.version != "HTTP/1.1" && h.version != "HTTP/1.0") {
    // A well-formed version such as "HTTP/2.0" gets 505; anything else, such as "HTTP/11", is a
    // plain 400.
    const std::string_view v = h.version;
    if (v.size() == 8 && v.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
        std::isdigit(static_cast<unsigned char>(v[7])))
      return Refused(505, "HTTP Version Not Supported", "this server speaks HTTP/1.1 and HTTP/1.0");
    return Refused("not an HTTP request line: METHOD TARGET VERSION");
  }
  // URL text only: a client encodes everything else.
  if (!std::all_of(h.target.begin(), h.target.end(), [](char ch) { return ch > 0x20 && ch < 0x7f && ch != '#'; }))
    return Refused("the request's target holds a byte that is not URL text");
  std::string_view path_and_query = h.target;
  std::string_view authority;
  if (h.target.front() == '/') {
  } else if (h.target == "*" && h.method == "OPTIONS") {
  } else if (h.target.size() > 7 && SameName(h.target.substr(0, 7), "http://")) {
    // The absolute form: its authority stands for the Host header.
    const std::string_view rest = h.target.substr(7);
    const std::size_t end = std::min(rest.find('/'), rest.find('?'));
    authority = rest.substr(0, end);
    path_and_query = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (path_and_query.front() == '?')
      return Refused("the request's target is not a path");
  } else {
    return Refused("the request's target is not a path");
  }
  // Only the first '?' divides: "/v?a=1?b" has the query "a=1?b". "/v" and "/v?" both end with an
  // empty one.
  const std::size_t mark = path_and_query.find('?');
  h.path = path_and_query.substr(0, mark);
  h.query = mark == std::string_view::npos ? std::string_view() : path_and_query.substr(mark + 1);

  std::string_view lines = text.substr(line_end + 2);
  // The blank line that ends the head is the last two bytes, so the loop stops when only it is
  // left.
  while (lines.size() > 2) {
    const std::size_t eol = lines.find("\r\n");
    const std::string_view field = lines.substr(0, eol);
    if (eol == std::string_view::npos || field.empty())
      break;
    lines.remove_prefix(eol + 2);
    if (field.front() == ' ' || field.front() == '\t')
      return Refused("a folded header line: each header is one line");
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos)
      return Refused("a header line without a colon");
    const std::string_view name = field.substr(0, colon);
    // A space is no tchar, so "Host : a" is refused, as is an empty name.
    if (!AllTchar(name))
      return Refused("a header's name is not a token (no space before the colon)");
    h.fields.push_back({name, TrimSpace(field.substr(colon + 1))});
  }

  // Required of HTTP/1.0 and of absolute targets too, and it means the Field call below has a
  // value to dereference.
  if (h.Count("Host") != 1)
    return Refused("a request names its Host once");
  h.host = authority.empty() ? *h.Field("Host") : authority;
  if (!HostText(h.host))
    return Refused("the request's Host is not a host name");
  // Refusing this outright leaves Content-Length as the one thing that says where the body ends.
  if (h.Count("Transfer-Encoding") != 0)
    return Refused(411, "Length Required", "a request's body must have a Content-Length");
  bool length_given = false;
  for (const HeadField &f : h.fields) {
    if (!SameName(f.name, "Content-Length"))
      continue;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), length);
    // Repeats are let be if they agree: 5 and 5 pass, 5 and 6 do not. One line reading "5, 5"
    // fails, as a comma is no digit.
    if (!Digits(f.value) || error != std::errc() || end != f.value.data() + f.value.size() ||
        (length_given && length != h.body))
      return Refused("the request's Content-Length is not one number");
    h.body = length;
    length_given = true;
  }
  bool keep_alive = false;
  for (const HeadField &f : h.fields) {
    if (!SameName(f.name, "Connection"))
      continue;
    std::string_view list = f.value;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view option = TrimSpace(list.substr(0, comma));
      // Without a comma the whole rest is dropped, which ends the loop.
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      h.close |= SameName(option, "close");
      keep_alive |= SameName(option, "keep-alive");
    }
  }
  // HTTP/1.0 closes unless asked to stay, HTTP/1.1 the reverse. If both options are given, close
  // wins, since keep-alive never clears it.
  if (h.version == "HTTP/1.0" && !keep_alive)
    h.close = true;
  return parsed;
}

// A range that cannot be read is ignored, not refused: the caller gets the default ByteRange.
// Several ranges, as in "bytes=0-1,5-6", end up there too, because "1,5-6" is not all digits.
ByteRange RangeOf(std::string_view value, std::uint64_t size) {
  ByteRange whole;
  if (value.size() < 6 || !SameName(value.substr(0, 6), "bytes="))
    return whole;
  const std::string_view bounds = TrimSpace(value.substr(6));
  const std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos)
    return whole;
  const std::string_view first_text = bounds.substr(0, dash), last_text = bounds.substr(dash + 1);
  if ((!first_text.empty() && !Digits(first_text)) || (!last_text.empty() && !Digits(last_text)))
    return whole;
  std::uint64_t first = 0, last = 0;
  // An empty bound leaves its number at 0, so the code below asks the text, not the number,
  // whether a bound was given.
  std::from_chars(first_text.data(), first_text.data() + first_text.size(), first);
  std::from_chars(last_text.data(), last_text.data() + last_text.size(), last);
  if (first_text.empty()) { // the last N bytes
    if (last_text.empty() || last == 0 || last >= size)
      return whole;
    // Of 1000 bytes, "bytes=-200" gives 800 to 999.
    return {ByteRange::Kind::kPart, size - last, size - 1};
  }
  // Comes before the size test, so a backwards range beyond the end is ignored rather than
  // answered with kNone.
  if (!last_text.empty() && last < first)
    return whole;
  // An empty body always stops here, so size - 1 below cannot wrap.
  if (first >= size)
    return {ByteRange::Kind::kNone, 0, 0};
  // Both ends are inclusive. Of 1000 bytes, "bytes=900-2000" is cut to 900 to 999.
  return {ByteRange::Kind::kPart, first, last_text.empty() ? size - 1 : std::min(last, size - 1)};
}

// The first cookie of that name wins, and case matters, unlike in header names. The result is a
// view into `header`, so it lasts only as long as that text.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semicolon = header.find(';');
    const std::string_view pair = TrimSpace(header.substr(0, semicolon));
    header.remove_prefix(semicolon == std::string_view::npos ? header.size() : semicolon + 1);
    const std::size_t equals = pair.find('=');
    // Splits at the first '=', so "a=x=y" has the value "x=y". "a=" gives an empty value, not
    // nullopt, and a pair without '=' is passed over.
    if (equals != std::string_view::npos && pair.substr(0, equals) == name)
      return pair.substr(equals + 1);
  }
  return std::nullopt;
}

} // namespace orbitshade::serve
