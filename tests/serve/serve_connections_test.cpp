// SPDX-License-Identifier: MIT
// The explorer's connections under careless and hostile clients, over raw
// loopback sockets: held connections tie up no thread, the bounds per
// address and in total make room or turn away, heads that are too slow,
// too large or of no length are refused, and an answer no one reads holds
// memory until its deadline but no handler.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_socket.h"
#include "serve_fixture.h"

namespace orbitshade {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::GetRequest;
using testing::LiveServer;
using testing::Socket;
using testing::Status;

const std::string kHalfOpen = "GET /api/plugins HTTP/1.1\r\nHost: localhost\r\n";

TEST(ServeConnections, HeldConnectionsTieUpNoThread) {
  serve::ServerOptions options = LiveServer::Options();
  options.connections.head = 60s; // held for the length of the test
  LiveServer live(std::move(options));
  ASSERT_TRUE(Eventually(live, [](const auto &c) { return c.open == 0; })); // the fixture's own has gone
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(std::make_unique<Socket>(live.port()));
    if (i % 2 == 0) // a request line and no end of headers, or nothing at all
      held.back()->Send(kHalfOpen);
  }
  ASSERT_TRUE(Eventually(live, [&](const auto &c) { return c.reading == 1000; }));

  // Answered while every one of them is still held, by more handlers than
  // the 1,000 would leave if each took one.
  httplib::Client client = live.Client();
  for (const char *path : {"/api/plugins", "/api/tile/0/0/0.png?plugin=trapshade&maxiter=50&range=0,1"}) {
    const auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  const serve::ConnectionStats during = live.server().Stats().connections;
  EXPECT_GE(during.reading, 1000);
  EXPECT_EQ(during.timed_out, 0u);
  EXPECT_EQ(during.made_room, 0u);

  held.clear();
  EXPECT_TRUE(Eventually(live, [&](const auto &c) { return c.open <= 1; }))
      << live.server().Stats().connections.open << " still open";
}

TEST(ServeConnections, BoundsPerAddressAndInTotalMakeRoom) {
  serve::ServerOptions options = LiveServer::Options();
  options.connections.total = 10;
  options.connections.per_address = 4;
  options.connections.head = 60s;
  LiveServer live(std::move(options));
  ASSERT_TRUE(Eventually(live, [](const auto &c) { return c.open == 0; })); // the fixture's own has gone
  const std::uint64_t accepted = live.server().Stats().connections.accepted;

  // Four from one address: a fifth takes the place of the first, which
  // has waited longest, and is answered.
  std::vector<std::unique_ptr<Socket>> a;
  for (int i = 0; i < 4; ++i) {
    a.push_back(std::make_unique<Socket>(live.port(), "127.0.0.2"));
    a.back()->Send(kHalfOpen);
    ASSERT_TRUE(Eventually(live, [&](const auto &c) { return c.open == i + 1; }));
  }
  {
    Socket fifth(live.port(), "127.0.0.2");
    fifth.Send(GetRequest("/api/plugins", "Connection: close\r\n"));
    EXPECT_EQ(Status(fifth.Receive(60s)), 200);
  }
  EXPECT_TRUE(a[0]->Closed(30s)) << "the longest waiting made room";
  for (int i = 1; i < 4; ++i)
    EXPECT_FALSE(a[i]->Closed(0ms)) << i;

  // The fifth's close reaches the server in its own time; until it has,
  // the fifth still counts, and would make the room below twice.
  ASSERT_TRUE(Eventually(live, [](const auto &c) { return c.open == 3; }))
      << live.server().Stats().connections.open << " open";

  // Another address is not held to the first one's bound; the total is:
  // past it, the longest waiting of all makes room.
  std::vector<std::unique_ptr<Socket>> others;
  for (int i = 0; i < 8; ++i)
    others.push_back(std::make_unique<Socket>(live.port(), i < 4 ? "127.0.0.3" : "127.0.0.4"));
  ASSERT_TRUE(Eventually(live, [&](const auto &c) { return c.accepted == accepted + 13 && c.open == 10; }))
      << live.server().Stats().connections.accepted - accepted << " accepted, "
      << live.server().Stats().connections.open << " open";
  EXPECT_TRUE(a[1]->Closed(30s));
  EXPECT_FALSE(a[2]->Closed(0ms));
  EXPECT_EQ(live.server().Stats().connections.made_room, 2u);
  EXPECT_EQ(live.server().Stats().connections.refused, 0u);
}

TEST(ServeConnections, TurnedAwayOnlyWhenEveryPlaceIsAnswering) {
  serve::ServerOptions options = LiveServer::Options();
  options.connections.total = 2;
  LiveServer live(std::move(options));
  ASSERT_TRUE(Eventually(live, [](const auto &c) { return c.open == 0; }));
  // Inside the main cardioid every sample runs to maxiter: seconds of work.
  const std::string slow = "/api/tile/0/0/0.png?plugin=trapshade&method=1&maxiter=2000&supersample=3"
                           "&center=-0.2,0&view-width=0.2&range=0,1&epsilon=";
  Socket one(live.port()), two(live.port());
  one.Send(GetRequest(slow + "0.1"));
  two.Send(GetRequest(slow + "0.2"));
  ASSERT_TRUE(Eventually(live, [](const auto &c) { return c.handling == 2; }));
  Socket third(live.port());
  const std::string answer = third.Receive(60s);
  EXPECT_EQ(Status(answer), 503) << answer;
  EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
  EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << answer;
  EXPECT_TRUE(third.Closed(30s));
  EXPECT_EQ(live.server().Stats().connections.refused, 1u);
}

TEST(ServeConnections, HeadsTooSlowTooLargeOrOfNoLengthAreRefused) {
  serve::ServerOptions options = LiveServer::Options();
  options.connections.head = 300ms;
  options.connections.idle = 300ms;
  LiveServer live(std::move(options));
  struct Case {
    const char *what;
    std::string sent;
    int status;
  } cases[] = {
      {"a head that never ends", kHalfOpen, 408},
      {"a head past its bound", GetRequest("/api/plugins", "X-Filler: " + std::string(20000, 'x') + "\r\n"), 431},
      {"a line past its bound", kHalfOpen + std::string(20000, 'x'), 431},
      {"a body past its bound", GetRequest("/api/plugins", "Content-Length: 100000\r\n"), 413},
      {"a body of no stated length", GetRequest("/api/plugins", "Transfer-Encoding: chunked\r\n"), 411},
      {"a length that is not a number", GetRequest("/api/plugins", "Content-Length: 12a\r\n"), 400},
      {"two lengths", GetRequest("/api/plugins", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab", 400},
      {"a request line past its bound", GetRequest("/api/plugins?" + std::string(130 << 10, 'q')), 414},
      {"not HTTP", "hello\r\n\r\n", 400},
  };
  for (const Case &c : cases) {
    Socket s(live.port());
    s.Send(c.sent);
    const std::string answer = s.Receive(60s);
    EXPECT_EQ(Status(answer), c.status) << c.what << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << c.what;
    EXPECT_TRUE(s.Closed(30s)) << c.what;
  }

  // Two requests in one write are two answers, in order; a kept connection
  // closes once idle.
  {
    Socket s(live.port());
    s.Send(GetRequest("/api/plugins") + GetRequest("/no-such-path"));
    std::string answers;
    for (int i = 0; i < 100 && answers.find("HTTP/1.1 404") == std::string::npos; ++i)
      answers += s.Receive(100ms);
    EXPECT_EQ(Status(answers), 200);
    EXPECT_LT(answers.find("HTTP/1.1 200"), answers.find("HTTP/1.1 404"));
    EXPECT_TRUE(s.Closed(30s)) << "an idle connection stays open";
  }
  // A body where no route takes one is read past, and the connection ends
  // after its answer.
  {
    Socket s(live.port());
    s.Send(GetRequest("/api/plugins", "Content-Length: 5\r\n") + "abcde");
    EXPECT_EQ(Status(s.Receive(60s)), 200);
    EXPECT_TRUE(s.Closed(30s));
  }
}

TEST(ServeConnections, AnAnswerNoOneReadsHoldsNoHandler) {
  serve::ServerOptions options = LiveServer::Options();
  options.connections.stall = 3s;
  LiveServer live(std::move(options));
  // Noisy, so that its PNG stays large.
  const std::string picture = "/api/picture.png?plugin=trapshade&method=6&maxiter=12&cycles=40&range=0.95,1.17"
                              "&width=400&height=400";
  httplib::Client client = live.Client();
  const auto whole = client.Get(picture);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  ASSERT_GT(whole->body.size(), std::size_t{256} << 10);

  // Readers that read a little and stop: the rest waits in the server's
  // memory, not in a handler. One then reads slowly, and gets the
  // picture's bytes; the other is closed at its deadline, and what it held
  // is let go.
  Socket slow(live.port(), "127.0.0.1", true), gone(live.port(), "127.0.0.1", true);
  slow.Send(GetRequest(picture));
  gone.Send(GetRequest(picture));
  std::string got = slow.Receive(60s, 1000);
  ASSERT_EQ(Status(got), 200);
  ASSERT_EQ(Status(gone.Receive(60s, 1000)), 200);
  ASSERT_TRUE(Eventually(live, [](const auto &c) { return c.sending == 2 && c.handling == 0; }))
      << live.server().Stats().connections.sending << " sending";
  EXPECT_GT(live.server().Stats().connections.held_bytes, whole->body.size());
  const auto other = client.Get("/api/plugins");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  while (got.size() < whole->body.size() && !slow.Closed(0ms))
    got += slow.Receive(20ms, 256 << 10);
  got += slow.Receive(1s);
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == whole->body);
  EXPECT_TRUE(gone.Closed(30s));
  EXPECT_TRUE(Eventually(live, [](const auto &c) { return c.sending == 0 && c.held_bytes == 0; }));
}

} // namespace
} // namespace orbitshade
