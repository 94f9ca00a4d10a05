// SPDX-License-Identifier: MIT
// The explorer's connections, apart from what their requests ask. One
// thread waits on every open socket at once until a request's head (and
// its body, if short) has come whole, and only then hands the connection
// to a handler thread; an answer the socket cannot take at once is sent
// from that thread too. A client that sends or reads slowly, or not at
// all, so holds a little memory but no thread. Connections are bounded in
// total and per address: a new one takes the place of the one that has
// waited longest for its next request, and only when every place is
// answering is it turned away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_head.h"

namespace httplib {
class Stream;
}

namespace orbitshade::serve {

struct ConnectionLimits {
  int total = 2048;      // open at once, and fewer if the process may not open that many files
  int per_address = 0;   // open at once from one address (IPv6: one /64); 0: only the total
  int handlers = 16;     // threads that answer requests
  int requests = 5;      // answered on one connection before it closes
  // A new connection has this long to send its first request's line and
  // headers; a kept one has this long from its next request's first byte.
  std::chrono::milliseconds head{3000};
  std::chrono::milliseconds idle{2000};  // a kept connection between requests
  std::chrono::milliseconds stall{5000}; // an answer that no one reads
  // An ended connection waits this long for its client to close after the
  // last answer (and reads what it still sends), so that no unread request
  // resets the connection before the answer is read.
  std::chrono::milliseconds linger{1000};
  HeadLimits head_sizes;                 // a request's line and headers
  std::size_t path_bytes = 2048;         // the target's path: no route has a long one
  std::size_t body_bytes = 16 << 10;     // a request's body: no route takes one
  // Answers held in memory for slow readers, all together; past it a
  // handler thread waits on its reader.
  std::size_t held_bytes = std::size_t{128} << 20;
  // Every connection may hold a head of `small_head` bytes; longer ones (a
  // deep view's centre) take room from this, all together, and past it
  // are turned away with 503.
  std::size_t small_head = 16 << 10;
  std::size_t long_heads = std::size_t{32} << 20;
  // The kernel's send buffers, all together: each socket's is this over
  // `total`, within 16 KiB and 4 MiB.
  std::size_t kernel_bytes = std::size_t{32} << 20;
};

// What the server makes of a request's head before it is answered: go on,
// perhaps without its range or with another query, or an answer of this
// layer's own (a refusal, a redirect) that ends the connection.
struct Screening {
  int status = 0; // 0: answer it
  const char *reason = "";
  std::string message;
  std::vector<std::string> headers; // lines for that answer, "Name: value"
  // The size of the answer's body, when one byte range of it may be
  // served: only whole bodies in memory (the page's files) have one.
  std::optional<std::uint64_t> ranged;
  std::optional<std::string> query; // in place of the target's
};

// The side of a connection a request came in on.
struct Local {
  std::string address; // as inet_ntop writes it
  int port = 0;
};

struct ConnectionStats {
  int open = 0;
  int reading = 0;  // waiting for a request
  int ready = 0;    // a whole request, waiting for a handler thread
  int handling = 0; // being answered
  int sending = 0;  // an answer going out to a slow reader
  std::size_t held_bytes = 0;
  std::uint64_t accepted = 0;
  std::uint64_t made_room = 0; // closed while waiting, for a new connection
  std::uint64_t refused = 0;   // turned away: every place was answering
  std::uint64_t timed_out = 0; // a head, an idle connection or a reader too slow
  std::uint64_t malformed = 0; // a head or body too large, or a length that is not one
  std::uint64_t screened = 0;  // answered by the screen (refused, redirected)
  std::uint64_t reset = 0;     // closed with an answer unsent: reset, so the kernel lets it go
  int closing = 0;             // ended, their last answer still in the kernel or their client not yet gone
  std::size_t long_head_bytes = 0;
};

class Connections {
public:
  // Answers the one request at the front of `stream`, as
  // httplib::Server::process_request does: false when the connection
  // cannot go on; sets `connection_closed` when the request asks to close.
  using Answer = std::function<bool(httplib::Stream &stream, bool close_connection, bool &connection_closed)>;
  // Called on the connections' own thread for each whole head, parsed:
  // quick, and safe to call from that thread.
  using Screen = std::function<Screening(const RequestHead &head, const Local &local)>;

  Connections(ConnectionLimits limits, Answer answer, Screen screen = {});
  ~Connections();
  Connections(const Connections &) = delete;
  Connections &operator=(const Connections &) = delete;

  // A socket just accepted: never blocks.
  void Adopt(int fd);
  // From any thread: no request is taken from here on.
  void StopTaking();
  // Closes every connection once the requests being answered are done.
  void Stop();

  ConnectionStats Stats() const;

  // The socket of the request this thread is answering, or -1.
  static int CurrentSocket();
  // The query of the request this thread is answering (without its '?'),
  // which the library's head leaves out; null outside a request.
  static const std::string *CurrentQuery();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace orbitshade::serve
