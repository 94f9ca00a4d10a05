// SPDX-License-Identifier: MIT
// A request's line and headers, read strictly as RFC 9112 has them, before
// the HTTP library sees them: the connection layer scans what has come as
// it comes, so that what cannot become a head (a bare LF, a control
// character, binary) is refused at once rather than at its deadline, and
// parses a whole head into its parts. No server is needed to test it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbitshade::serve {

struct HeadLimits {
  // The request line: a view's query carries up to two 10,000-digit
  // coordinates of each of a centre and a point, and an inline palette of
  // 4,096 colours, encoded.
  std::size_t line_bytes = 128 << 10;
  std::size_t field_bytes = 8 << 10;   // one header line (the HTTP library's own bound)
  std::size_t fields_bytes = 16 << 10; // every header line together
};

// Why a head is refused: the status and a message for the client.
struct HeadProblem {
  int status = 400;
  const char *reason = "Bad Request";
  const char *message = "";
};

// Reads what has come of a head, as it comes. Feed() takes the bytes
// received so far (the same buffer, grown) and looks only at the new ones.
class HeadScanner {
public:
  explicit HeadScanner(const HeadLimits &limits) : limits_(limits) {}
  enum class State { kMore, kDone, kBad };
  State Feed(std::string_view received);
  // With kDone: the head's bytes, from the buffer's start (leading empty
  // lines, which RFC 9112 lets a client send before a request, included).
  std::size_t size() const { return size_; }
  // With kBad.
  const HeadProblem &problem() const { return problem_; }
  void Reset() { *this = HeadScanner(limits_); }

private:
  State Bad(int status, const char *reason, const char *message);
  HeadLimits limits_;
  std::size_t at_ = 0;         // the next byte to look at
  std::size_t line_start_ = 0; // of the line being read
  bool request_line_ = true;   // no request line yet
  bool method_ = true;         // still in the request line's method
  std::size_t fields_ = 0;     // header bytes so far
  std::size_t size_ = 0;
  HeadProblem problem_;
};

struct HeadField {
  std::string_view name, value; // the value without the whitespace around it
};

struct RequestHead {
  std::string_view method, target, version;
  std::string_view path, query; // the target's, split at its '?': the query without it
  std::vector<HeadField> fields;
  std::string_view host;     // the Host header's value, or an absolute target's authority
  std::size_t body = 0;      // Content-Length
  bool close = false;        // Connection: close, or HTTP/1.0 without keep-alive

  // The value of the one field of that name (case-insensitive), or nothing
  // when there is none.
  std::optional<std::string_view> Field(std::string_view name) const;
  int Count(std::string_view name) const;
};

// A whole head as HeadScanner found it: its parts, or why not.
struct ParsedHead {
  RequestHead head;
  std::optional<HeadProblem> problem;
};
ParsedHead ParseHead(std::string_view head);

// Names of HTTP headers and cookies compare without case.
bool SameName(std::string_view a, std::string_view b);

// What the Range header `value` asks of a body of `size` bytes: one part
// of it, within it; nothing it has (416); or the whole, for anything but
// one range (several ranges, which could repeat the body many times over,
// a range of another unit, a suffix of no bytes or of all of them).
struct ByteRange {
  enum class Kind { kWhole, kPart, kNone } kind = Kind::kWhole;
  std::uint64_t first = 0, last = 0; // of a part, both included
};
ByteRange RangeOf(std::string_view value, std::uint64_t size);

// A cookie's value in a Cookie header's "a=b; c=d" list, or nothing.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name);

} // namespace orbitshade::serve
