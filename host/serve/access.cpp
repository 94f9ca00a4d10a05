// SPDX-License-Identifier: MIT
#include "access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "server.h"

namespace orbitshade::serve {

namespace {

// Decides from a request's parsed head whether it may go on, and makes and checks the token that
// may be asked for. Screen runs its tests in a fixed order: the Host, reduced to a plain name by
// HostName, then signs of another site on /api/ paths, then the token. An empty Screening lets the
// request pass; one with a status, from Refused or the sign-in redirect, is sent by the connection
// layer as the final answer. Host and local address both go through Address, so that equal
// addresses compare as equal text.
bool Digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An address as inet_ntop writes it, IPv4 for an IPv4-mapped one; empty
// for anything else.
std::string Address(std::string_view text) {
  // inet_pton needs a terminated string, which a view into the head does not promise.
  const std::string s(text);
  char out[INET6_ADDRSTRLEN] = "";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, out, sizeof out);
  } else if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, v6.s6_addr + 12, 4);
      inet_ntop(AF_INET, &v4, out, sizeof out);
    } else {
      inet_ntop(AF_INET6, &v6, out, sizeof out);
    }
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view end) {
  // The size test comes first because the subtraction would wrap for a shorter `s`.
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

Screening Refused(int status, const char *reason, std::string message) {
  Screening s;
  s.status = status;
  s.reason = reason;
  s.message = std::move(message);
  return s;
}

} // namespace

std::string HostName(std::string_view host) {
  std::string name;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos)
      return {};
    const std::string_view rest = host.substr(close + 1);
    // After the bracket comes nothing or a port: "[::1]:8080" leaves ":8080", while "[::1]x" is
    // refused.
    if (!rest.empty() && (rest.front() != ':' || !Digits(rest.substr(1))))
      return {};
    const std::string_view inside = host.substr(1, close - 1);
    return inside.find(':') != std::string_view::npos ? Address(inside) : std::string();
  }
  const std::size_t colon = host.find(':');
  // The first colon must begin the port, so a bare "::1" fails here: what follows its first colon
  // is ":1".
  if (colon != std::string_view::npos && !Digits(host.substr(colon + 1)))
    return {};
  name = host.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!name.empty() && name.back() == '.')
    name.pop_back(); // the root's dot: the same name
  if (const std::string address = Address(name); !address.empty())
    return address.find(':') == std::string::npos ? address : std::string(); // IPv6 goes in brackets
  return name;
}

Access::Access(AccessOptions options) : options_(std::move(options)) {}

bool Access::Shown(std::string_view given) const {
  // As long whatever is given, so that the time taken tells nothing.
  const std::string &token = options_.token;
  // Starts nonzero when the lengths differ, so a prefix of the token, or the token with more
  // behind it, cannot match.
  unsigned difference = given.size() != token.size();
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(token[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
  return difference == 0;
}

Screening Access::Screen(const RequestHead &head, const Local &local) const {
  const std::string name = HostName(head.host);
  const std::string here = Address(local.address);
  // The empty test matters: a malformed Host and an unreadable local address both come out empty,
  // and would otherwise match each other.
  const bool own = !name.empty() &&
                   (name == here ||
                    (IsLoopback(here) && (name == "localhost" || EndsWith(name, ".localhost") || IsLoopback(name))) ||
                    std::find(options_.names.begin(), options_.names.end(), name) != options_.names.end());
  if (!own)
    return Refused(421, "Misdirected Request",
                   "this server answers only for its own addresses and names, not the Host this request gives");

  const bool work = head.path.substr(0, 5) == "/api/";
  if (work) {
    // A page's own requests say same-origin; a typed address, a bookmark
    // or a client that is no browser, none or nothing.
    if (const auto site = head.Field("Sec-Fetch-Site"); site && *site != "same-origin" && *site != "none")
      return Refused(403, "Forbidden", "a page of another site may not use this server");
    if (const auto origin = head.Field("Origin")) {
      // The Host has passed the test above, so it can stand for this server; its port counts too,
      // and a page on another port of the same host is refused.
      const std::string ours = "http://" + std::string(head.host);
      if (!SameName(*origin, ours))
        return Refused(403, "Forbidden", "a page of another site may not use this server");
    }
  }
  if (options_.token.empty())
    return {};

  // The address opened with its token: the cookie, and the address without it.
  std::string rest;
  std::optional<std::string_view> given;
  // Splits at each '&' and keeps the order: "a=1&token=T&b=2" gives the token "T" and the rest
  // "a=1&b=2". Only the first token is taken out.
  for (std::string_view query = head.query; !query.empty();) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (item.substr(0, 6) == "token=" && !given) {
      given = item.substr(6);
    } else if (!item.empty()) {
      rest += (rest.empty() ? "" : "&") + std::string(item);
    }
  }
  if (given) {
    // A wrong token in the address is refused even when the request also carries a good cookie.
    if (!Shown(*given))
      return Refused(403, "Forbidden", "that is not this server's token; open the address it printed");
    Screening s;
    s.status = 303;
    s.reason = "See Other";
    s.message = "signed in";
    s.headers = {"Location: " + std::string(head.path) + (rest.empty() ? "" : "?" + rest),
                 "Set-Cookie: " + TokenCookie(local.port) + "=" + options_.token + "; Path=/; HttpOnly; SameSite=Strict",
                 "Cache-Control: no-store"};
    return s;
  }
  if (!work)
    return {};
  // One good credential among the cookies and Authorization fields is enough; a stale one beside
  // it does no harm.
  bool shown = false;
  const std::string cookie = TokenCookie(local.port);
  for (const HeadField &f : head.fields) {
    if (SameName(f.name, "Cookie")) {
      if (const auto value = CookieValue(f.value, cookie))
        shown |= Shown(*value);
    } else if (SameName(f.name, "Authorization") && f.value.size() > 7 && SameName(f.value.substr(0, 7), "Bearer ")) {
      shown |= Shown(f.value.substr(7));
    }
  }
  if (!shown)
    return Refused(403, "Forbidden",
                   "this server asks for its token: open the address it printed (ending in ?token=...), "
                   "or send Authorization: Bearer TOKEN");
  return {};
}

std::string NewToken() {
  unsigned char bytes[24];
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // from what it has.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      throw std::runtime_error("no random bytes for a token");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  // High half first: the byte 0xa7 becomes "a7", and 24 bytes make 48 characters, within
  // TokenProblem's bounds.
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

std::string TokenProblem(std::string_view token) {
  if (token.size() < 16 || token.size() > 256)
    return "a token has 16 to 256 characters, not " + std::to_string(token.size());
  // Characters such as '&' and ';' must stay out, as Screen splits the query at '&' and writes the
  // token unescaped into Set-Cookie.
  if (!std::all_of(token.begin(), token.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
      }))
    return "a token has only letters, digits and - . _ ~";
  return {};
}

std::string TokenCookie(int port) { return "orbitshade-token-" + std::to_string(port); }

} // namespace orbitshade::serve
