// SPDX-License-Identifier: MIT
// A client socket on loopback for tests that speak HTTP by hand: it sends
// what it is given and receives for as long as it is told.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "loopback_client.h"

namespace orbitshade::testing {

// A client socket from a loopback address of its own choosing.
class Socket {
public:
  // With `small`, the connection's segments and the receive buffer are
  // small, so that the server's socket holds little of an answer unread.
  Socket(int port, const char *from = "127.0.0.1", bool small = false) : fd_(ConnectLoopback(port, from, small)) {
    EXPECT_GE(fd_, 0) << from;
  }
  ~Socket() { close(fd_); }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  void Send(const std::string &text) {
    EXPECT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // What comes within `wait`, or until the server closes; at most `most`.
  std::string Receive(std::chrono::milliseconds wait, std::size_t most = std::size_t{64} << 20) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + wait;
    char buffer[65536];
    while (got.size() < most) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        break;
      const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, most - got.size()), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the server has closed its end within `wait`.
  bool Closed(std::chrono::milliseconds wait) {
    Receive(wait);
    return closed_;
  }
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  bool closed_ = false;
};

// The status of an answer's first line, or 0.
inline int Status(const std::string &answer) {
  return answer.size() > 12 && answer.rfind("HTTP/1.", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

} // namespace orbitshade::testing
