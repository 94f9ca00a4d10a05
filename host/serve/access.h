// SPDX-License-Identifier: MIT
// Who may use the explorer, decided from a request's head before anything
// is done for it:
// - the Host it names must be this server's: an address it was reached
//   at, a loopback name when it was reached on loopback, or a name it was
//   given. Otherwise a page that has rebound its own name to this machine
//   would read the answers as its own (421).
// - work (any /api/ request) is done only for this server's own page or a
//   client that is no page at all: one from another site's page, by its
//   Sec-Fetch-Site or its Origin, is refused (403), so that no page can
//   make a visitor's machine render.
// - with a token, work is done only for a client that shows it: as the
//   cookie the server sets when its address is opened with ?token=, or as
//   Authorization: Bearer. Compared in constant time.
// The page and its scripts are the program's own, and sent to anyone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connections.h"

namespace orbitshade::serve {

struct AccessOptions {
  std::vector<std::string> names; // of this server beyond its addresses (lower case)
  std::string token;              // empty: none is asked
};

class Access {
public:
  explicit Access(AccessOptions options);
  Screening Screen(const RequestHead &head, const Local &local) const;

private:
  bool Shown(std::string_view given) const;
  AccessOptions options_;
};

// The name a Host header (or an absolute target's authority) gives,
// without its port: lower case, an address as inet_ntop writes it; empty
// when it is not one.
std::string HostName(std::string_view host);

// A new token: 24 random bytes, as hex.
std::string NewToken();
// Why `token` cannot be one (empty when it can): 16 to 256 characters,
// letters, digits and - . _ ~, which a URL and a cookie carry as they are.
std::string TokenProblem(std::string_view token);

// The cookie that carries the token of the server on `port`: one per port,
// as a browser keeps cookies by host name alone.
std::string TokenCookie(int port);

} // namespace orbitshade::serve
