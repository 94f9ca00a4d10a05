// SPDX-License-Identifier: MIT
// Raw client sockets to a server on loopback, for tests that send what no
// HTTP client would: half a head, too much of one, or nothing at all, and
// that read as slowly as they like.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace orbitshade::testing {

// A socket connected to `port` on 127.0.0.1, from the loopback address
// `from` (the system's choice when null), or -1. With `small`, the
// connection's segments and the receive buffer are small, so that the
// server's socket holds little of an answer unread.
inline int ConnectLoopback(int port, const char *from = nullptr, bool small = false) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (small) {
    const int segment = 1024, buffer = 16384;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  bool bound = true;
  if (from != nullptr) {
    inet_pton(AF_INET, from, &address.sin_addr);
    bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!bound || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A GET of `path` with the header lines `more` and no body.
inline std::string GetRequest(const std::string &path, const std::string &more = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + more + "\r\n";
}

} // namespace orbitshade::testing
