// SPDX-License-Identifier: MIT
// The explorer's HTTP layer against what attack tools and other web pages
// send, over raw loopback sockets: ranges that would multiply an answer,
// readers that never read, heads that are lax, long or binary, the longest
// requests the documented limits allow, foreign hosts, other sites' pages,
// and remote use without the token; and the command's --listen forms,
// --max-size and token.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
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

// One request on a connection of its own, and its whole answer.
std::string Ask(int port, const std::string &request, std::chrono::milliseconds wait = 20s) {
  // Every caller in this file that expects a complete answer sends "Connection: close", except in
  // the Host and Origin cases, where the loop adds it. The 20 seconds are there for slow builds
  // and are not a measured limit.
  Socket s(port);
  s.Send(request);
  return s.Receive(wait);
}

// An answer whose headers never end gives an empty body. Without that check npos + 4 would wrap
// round to 3, and the head itself would be returned from its fourth byte on.
std::string Body(const std::string &answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The line break before the name keeps it from matching the tail of a longer name, and a match
// beyond the blank line is part of the body and does not count. The name must match in case, with
// one space after its colon. The value starts name.size() + 4 bytes on, past the line break and ":
// ": for "Location" that is 12. An absent header and an empty one both give an empty string.
std::string Header(const std::string &answer, const std::string &name) {
  const std::size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > answer.find("\r\n\r\n"))
    return {};
  const std::size_t from = at + name.size() + 4;
  return answer.substr(from, answer.find("\r\n", from) - from);
}

// Bytes the kernel holds to send on the server's side of `port`'s
// connections, orphans included.
std::size_t KernelBytes(int port) {
  // Reads Linux's own socket tables, where a row's local address ends in ':' and the port in
  // hexadecimal, and its fifth field is the send queue, ':' and the receive queue, also in
  // hexadecimal. A row of "0100007F:1F90" with queues "00000A00:00000000" adds 2560 bytes for port
  // 8080. Matching the local port counts the server's end of a connection and leaves out the
  // client's, which has the port as its remote one.
  std::size_t total = 0;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds column titles, which std::stoi could not read. A table
    // that cannot be opened adds nothing.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) == port && state != "0A") // not the listener
        total += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  return total;
}

// Built on first use and shared by the tests that need no options of their own, so its counters
// carry over from one test to the next and can only be checked as lower bounds. It is never
// deleted, so its destructor, which stops the server and joins the thread, does not run.
LiveServer &Live() {
  static LiveServer *live = new LiveServer();
  return *live;
}

TEST(ServeHttp, OneRangeOfTheFilesAtMostAndNoneOfTheApi) {
  const int port = Live().port();
  const std::string whole = Body(Ask(port, GetRequest("/leaflet/leaflet.js", "Connection: close\r\n")));
  ASSERT_GT(whole.size(), 100000u);
  const std::string last = std::to_string(whole.size() - 1);
  // One range of the whole file and 899 more like it: answered as asked, this one request would
  // bring back the file 900 times over.
  std::string many = "0-" + last;
  for (int i = 0; i < 899; ++i)
    many += ",0-" + last;
  struct Case {
    const char *what;
    std::string path, range;
    int status;
    // The expected length of the body, or npos for a refusal, whose body is not compared.
    std::size_t size;
  } cases[] = {
      {"one range", "/leaflet/leaflet.js", "bytes=0-99", 206, 100},
      {"the last bytes", "/leaflet/leaflet.js", "bytes=-10", 206, 10},
      {"900 overlapping ranges", "/leaflet/leaflet.js", "bytes=" + many, 200, whole.size()},
      {"two ranges", "/leaflet/leaflet.js", "bytes=0-9,20-29", 200, whole.size()},
      {"none of it", "/leaflet/leaflet.js", "bytes=-0", 200, whole.size()},
      {"past its end", "/leaflet/leaflet.js", "bytes=" + std::to_string(whole.size()) + "-", 416, std::string::npos},
      {"beyond its end", "/leaflet/leaflet.js", "bytes=200000-300000", 416, std::string::npos},
      // Never more than the body: the library would read past it.
      {"past its end from within", "/leaflet/leaflet.js", "bytes=0-300000", 206, whole.size()},
      {"its tail past its end", "/leaflet/leaflet.js", "bytes=" + last + "-300000", 206, 1},
  };
  // A range is either served as the single part it names or ignored in favour of the whole file,
  // so no answer is longer than the file. Range ends are inclusive and count from 0: "0-99" is 100
  // bytes, and from the last index, size - 1, to 300000 there is just 1 byte left.
  for (const Case &c : cases) {
    const std::string answer = Ask(port, GetRequest(c.path, "Range: " + c.range + "\r\nConnection: close\r\n"));
    EXPECT_EQ(Status(answer), c.status) << c.what;
    if (c.size != std::string::npos) {
      EXPECT_EQ(Body(answer).size(), c.size) << c.what;
    }
    // Length alone would not tell the plain file from several parts put together, so a 200 is
    // compared byte for byte.
    if (c.status == 200) {
      EXPECT_EQ(Body(answer), whole) << c.what;
    }
  }
  // API answers are whole, whatever the range.
  const std::string tile = "/api/tile/0/0/0.png?plugin=trapshade&method=1&maxiter=30&range=0,1";
  // Both a triple and a single range must come back as 200 with no partial answer; the triple's
  // body is also compared with that of the same request without a range.
  for (const std::string &path : {std::string("/api/plugins"), tile}) {
    const std::string plain = Body(Ask(port, GetRequest(path, "Connection: close\r\n")));
    const std::string ranged = Ask(port, GetRequest(path, "Range: bytes=0-9,0-9,0-9\r\nConnection: close\r\n"));
    EXPECT_EQ(Status(ranged), 200) << path;
    EXPECT_EQ(Body(ranged), plain) << path;
    EXPECT_EQ(Status(Ask(port, GetRequest(path, "Range: bytes=0-9\r\nConnection: close\r\n"))), 200) << path;
  }
}

TEST(ServeHttp, WhatIsNotAStrictHeadIsRefusedAtOnce) {
  serve::ServerOptions options = LiveServer::Options();
  options.connections.head = 60s; // nothing here is answered by it
  LiveServer live(std::move(options));
  struct Case {
    const char *what;
    std::string sent;
    int status;
  } cases[] = {
      {"bare LF", "GET /api/plugins HTTP/1.1\nHost: localhost\n\n", 400},
      {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400},
      {"a NUL", std::string("GET /api/plugins HTTP/1.1\r\nHost: local\0host\r\n\r\n", 46), 400},
      {"a bare CR", "GET /api/plugins HTTP/1.1\r\nHost: localhost\rX: y\r\n\r\n", 400},
      {"no colon", GetRequest("/api/plugins", "Just words\r\n"), 400},
      {"folded", GetRequest("/api/plugins", "X-A: a\r\n  b\r\n"), 400},
      {"a space before the colon", GetRequest("/api/plugins", "X-A : a\r\n"), 400},
      {"no Host", "GET /api/plugins HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2", "GET /api/plugins HTTP/2.0\r\nHost: localhost\r\n\r\n", 505},
      // A slow body's request is refused on its head: its body is never waited for.
      {"a POST", "POST /api/plugins HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4096\r\n\r\nab", 405},
      {"a header line of 15 KB", GetRequest("/api/plugins", "X-Long: " + std::string(15000, 'x') + "\r\n"), 431},
      {"headers of 20 KB", GetRequest("/api/plugins", [] {
         // Each line is 2,007 bytes with its line break, far shorter than the 15 KB line of the
         // case before, so it is their sum of 20,070 that has to be refused.
         std::string lines;
         for (int i = 0; i < 10; ++i)
           lines += "X-" + std::to_string(i) + ": " + std::string(2000, 'x') + "\r\n";
         return lines;
       }()),
       431},
      {"a request line past 128 KiB", GetRequest("/api/command?plugin=trapshade&x=" + std::string(130 << 10, '1')), 414},
      {"a path past any route's", GetRequest("/" + std::string(5000, 'a')), 414},
  };
  // Each is answered long before its head's deadline could answer it.
  for (const Case &c : cases) {
    Socket s(live.port());
    s.Send(c.sent);
    const std::string answer = s.Receive(20s);
    EXPECT_EQ(Status(answer), c.status) << c.what << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << c.what;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
  }
  // Every refusal ends its connection at once, and so does any answer to a
  // request that asks to close.
  for (const std::string &request :
       {GetRequest("/no-such-path", "Connection: close\r\n"), GetRequest("/api/plugins?plugin=x", "Connection: close\r\n"),
        GetRequest("/api/tile/0/0/0.png?plugin=nothing", "Connection: close\r\n"),
        GetRequest("/api/plugins?" + std::string(20000, 'q'), "Connection: close\r\n"),
        GetRequest("/api/plugins", "Host: evil.example.com\r\n")}) {
    // Only the closing is checked here, not the status. The last request does not ask to close and
    // carries a second Host beside the one GetRequest writes, so its connection must end because
    // of the refusal itself.
    Socket s(live.port());
    s.Send(request);
    EXPECT_TRUE(s.Closed(30s)) << request.substr(0, 80);
  }
}

// Digits('0', '7') is "0.777..." with 9,999 sevens. The point is not a digit, so the text is
// 10,001 characters long, and one more digit appended takes it past the limit.
std::string Digits(char first, char digit) {
  std::string text = {first, '.'};
  text.append(9999, digit); // 10,000 digits with the one before the point
  return text;
}

// Commas are written as "%2C", which makes each colour after the first 9 bytes long: 4,096 colours
// take 7 + 6 + 4095 * 9 = 36,868 bytes of the request line.
std::string EncodedPalette(int colours) {
  std::string palette = "inline:";
  for (int i = 0; i < colours; ++i) {
    char colour[8];
    // The unsigned product wraps, and as the multiplier is odd its low 24 bits differ for every
    // index below 2^24, so no colour repeats. Index 0 gives 000000 and index 1 gives 3779b1. Six
    // digits and the terminator fit in the 8 bytes.
    std::snprintf(colour, sizeof colour, "%06x", (i * 2654435761u) & 0xffffff);
    palette += (i ? "%2C" : "") + std::string(colour);
  }
  return palette;
}

TEST(ServeHttp, RequestsUpToTheDocumentedLimitsAreRead) {
  const int port = Live().port();
  const std::string re = "-" + Digits('0', '7'), im = Digits('0', '3');
  const std::string centre = re + "," + im;
  // A 10,000-digit coordinate is read digit for digit.
  const std::string command = Ask(port, GetRequest("/api/command?plugin=trapshade&center=" + centre, "Connection: close\r\n"));
  EXPECT_EQ(Status(command), 200) << command.substr(0, 300);
  // The digits are compared as text, so a coordinate that had passed through a double on its way
  // would fail here.
  EXPECT_NE(command.find("--center " + re + " " + im), std::string::npos);
  // A 10,001st is refused by the parameter, not the connection.
  const std::string past = Ask(port, GetRequest("/api/command?plugin=trapshade&center=" + re + "7," + im,
                                                "Connection: close\r\n"));
  // The message matters as much as the status: it names the digit limit, which shows that the long
  // head was read and the value then judged.
  EXPECT_EQ(Status(past), 400);
  EXPECT_NE(past.find("more than 10000 digits"), std::string::npos) << past.substr(0, 300);

  // A palette of 4,096 colours, a centre and a point of 10,000 digits each,
  // all in one request.
  const std::string palette = EncodedPalette(4096);
  const std::string tile = "/api/tile/0/0/0.png?plugin=trapshade&method=1&maxiter=20&range=0,1&center=" + centre +
                           "&palette=" + palette;
  const std::string png = Ask(port, GetRequest(tile, "Connection: close\r\n"));
  EXPECT_EQ(Status(png), 200) << png.substr(0, 300);
  EXPECT_EQ(Header(png, "Content-Type"), "image/png");
  const std::string orbit = "/api/orbit?plugin=trapshade&method=1&maxiter=20&center=" + centre + "&point=" + centre +
                            "&palette=" + palette;
  // Guards the test itself. Two points of 20,004 characters and a palette of 36,868 make 76,876
  // before the rest of the query, so a helper that began to write shorter text would be noticed
  // here.
  ASSERT_GT(orbit.size(), 75000u);
  const std::string points = Ask(port, GetRequest(orbit, "Connection: close\r\n"));
  EXPECT_EQ(Status(points), 200) << points.substr(0, 300);
  EXPECT_NE(points.find("{\"points\":[["), std::string::npos);
  // A 4,097th colour is the palette's to refuse.
  EXPECT_EQ(Status(Ask(port, GetRequest("/api/command?plugin=trapshade&palette=" + EncodedPalette(4097),
                                        "Connection: close\r\n"))),
            400);
}

TEST(ServeHttp, LongHeadsShareABoundedRoom) {
  serve::ServerOptions options = LiveServer::Options();
  // This is 307,200 bytes. Each request line below is 36 + 102,400 = 102,436 bytes, so two take
  // 204,872 and three would take 307,308, just over the bound.
  options.connections.long_heads = 300 << 10;
  options.connections.head = 60s;
  LiveServer live(std::move(options));
  // Each a request line of 100 KB not yet ended: two fit, the rest are busy.
  std::vector<std::unique_ptr<Socket>> long_ones;
  int busy = 0;
  for (int i = 0; i < 4; ++i) {
    long_ones.push_back(std::make_unique<Socket>(live.port()));
    long_ones.back()->Send("GET /api/command?plugin=trapshade&x=" + std::string(100 << 10, '1'));
    // A head that fits gets no answer, since it never ends and its deadline is 60 seconds away, so
    // the wait runs out and the status is not 503. The sockets stay in the vector, so the first
    // two still hold their room when the later ones ask.
    const std::string answer = long_ones.back()->Receive(300ms);
    if (Status(answer) == 503)
      ++busy;
    EXPECT_LE(live.server().Stats().connections.long_head_bytes, std::size_t{300} << 10);
  }
  EXPECT_EQ(busy, 2);
  EXPECT_EQ(live.Client().Get("/api/plugins")->status, 200) << "a short head is not held to it";
  // Closing the clients must give the room back, although none of their heads was ever completed.
  long_ones.clear();
  EXPECT_TRUE(Eventually(live, [](const auto &c) { return c.long_head_bytes == 0 && c.open <= 1; }));
}

TEST(ServeHttp, ReadersThatNeverReadLeaveNothingInTheKernel) {
  serve::ServerOptions options = LiveServer::Options();
  options.connections.stall = 1s;
  LiveServer live(std::move(options));
  // The fixture's constructor made a request of its own; once that connection has gone, the counts
  // below are those of this test's readers.
  ASSERT_TRUE(Eventually(live, [](const auto &c) { return c.open == 0; }));
  // Answers of 140 KB, five asked at once on each connection, none read.
  std::string five;
  for (int i = 0; i < 5; ++i)
    five += GetRequest("/leaflet/leaflet.js");
  // Being constexpr, it can be used in the lambdas below without a capture.
  constexpr int kReaders = 40;
  std::vector<std::unique_ptr<Socket>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Socket>(live.port(), "127.0.0.1", true));
    readers.back()->Send(five);
  }
  ASSERT_TRUE(Eventually(live, [](const auto &c) { return c.sending == kReaders; }))
      << live.server().Stats().connections.sending << " sending";
  // The kernel holds a small send buffer of each, not their answers.
  EXPECT_LE(KernelBytes(live.port()), std::size_t{kReaders} * (64 << 10));
  const auto res = live.Client().Get("/api/plugins");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // At their deadline they are reset: no socket is left with an answer to send.
  ASSERT_TRUE(Eventually(live, [](const auto &c) { return c.open <= 1 && c.sending == 0; }));
  // A lower bound, as each reader must have been reset rather than closed in the ordinary way,
  // which would leave its unsent bytes with the kernel.
  EXPECT_GE(live.server().Stats().connections.reset, std::uint64_t{kReaders});
  std::size_t left = KernelBytes(live.port());
  // The server's counts can reach zero before the kernel's tables do, so the sockets get about a
  // second more to vanish.
  for (int i = 0; i < 100 && left > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    left = KernelBytes(live.port());
  }
  EXPECT_EQ(left, 0u);
}

TEST(ServeHttp, AnswersNoOneReadsMakeRoomRatherThanHoldAHandler) {
  serve::ServerOptions options = LiveServer::Options();
  options.connections.held_bytes = 1 << 20; // seven answers of 140 KB
  LiveServer live(std::move(options));
  std::vector<std::unique_ptr<Socket>> readers;
  for (int i = 0; i < 30; ++i) {
    readers.push_back(std::make_unique<Socket>(live.port(), "127.0.0.1", true));
    readers.back()->Send(GetRequest("/leaflet/leaflet.js"));
  }
  // Each answer past the room resets the reader that has left its own
  // longest: no handler waits on a reader.
  ASSERT_TRUE(Eventually(live, [](const auto &c) { return c.accepted >= 31 && c.handling == 0 && c.ready == 0; }));
  // One copy, so that the checks below look at the same moment rather than at counts that are
  // still moving.
  const serve::ConnectionStats s = live.server().Stats().connections;
  EXPECT_LE(s.held_bytes, std::size_t{1} << 20);
  // Of 30 readers about seven fit in the megabyte, so some 23 have to go; 20 and the 8 below leave
  // slack for what the kernel has already taken from an answer.
  EXPECT_GE(s.made_room, 20u);
  EXPECT_LE(s.sending, 8);
  // After all that, a client that does read still gets its answer, though the room was filled by
  // readers that do not.
  const std::string answer = Ask(live.port(), GetRequest("/leaflet/leaflet.js", "Connection: close\r\n"));
  EXPECT_EQ(Status(answer), 200);
}

TEST(ServeHttp, AConnectionsLastAnswersAreReadBeforeItCloses) {
  const int port = Live().port();
  const std::string whole = Body(Ask(port, GetRequest("/leaflet/leaflet.js", "Connection: close\r\n")));
  // Six asked at once where a connection answers five: the sixth is never
  // answered, and the five arrive whole although the client reads late.
  std::string six;
  for (int i = 0; i < 6; ++i)
    six += GetRequest("/leaflet/leaflet.js");
  Socket s(port, "127.0.0.1", true);
  s.Send(six);
  // The pause lets the server take in the six requests and stop reading before the next one is
  // sent. Without it the late request could arrive along with the others and test nothing new.
  std::this_thread::sleep_for(300ms);
  // More comes after the server has stopped reading: it is read and
  // dropped, not answered by a reset that would lose what is unread.
  s.Send(GetRequest("/api/plugins"));
  std::this_thread::sleep_for(100ms);
  const std::string got = s.Receive(20s);
  std::size_t answers = 0;
  // Searching on from at + 1 finds each status line once. The exact count also shows that neither
  // the sixth request nor the late one was answered with a 200.
  for (std::size_t at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1))
    ++answers;
  EXPECT_EQ(answers, 5u);
  EXPECT_GE(got.size(), 5 * whole.size());
  // The size is compared first because the subtraction would otherwise wrap. That the stream ends
  // in the whole file shows both that the fifth answer is complete and that nothing follows it.
  EXPECT_TRUE(got.size() >= whole.size() && got.substr(got.size() - whole.size()) == whole)
      << "the last answer was cut: " << got.size() << " bytes";
}

TEST(ServeHttp, OnlyItsOwnHostAndItsOwnPagesStartWork) {
  const int port = Live().port();
  const std::string picture = "/api/picture.png?plugin=trapshade&width=64&height=64";
  struct Case {
    std::string path, headers;
    int status;
  } cases[] = {
      {"/api/plugins", "", 200},
      {"/api/plugins", "Host: evil.example.com\r\n", 421}, // a page that rebound its name here
      {"/", "Host: evil.example.com:" + std::to_string(port) + "\r\n", 421},
      {"/api/plugins", "Host: 127.0.0.1:" + std::to_string(port) + "\r\n", 200},
      {"/api/plugins", "Host: [::1]\r\n", 200},
      {picture, "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n", 403}, // another site's <img>
      {picture, "Sec-Fetch-Site: same-site\r\n", 403},
      {picture, "Sec-Fetch-Site: same-origin\r\n", 200},
      {picture, "Origin: http://evil.example.com\r\n", 403},
      {picture, "Origin: http://localhost\r\n", 200},
      {"/", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", 200}, // a link to the explorer
  };
  for (const Case &c : cases) {
    // GetRequest's own Host is localhost; a case's replaces it.
    std::string request = GetRequest(c.path, c.headers + "Connection: close\r\n");
    // The 17 bytes are "Host: localhost" and its line break. Left in, they would make two Host
    // lines, and the case would no longer test the one it names.
    if (c.headers.rfind("Host: ", 0) == 0)
      request.erase(request.find("Host: localhost\r\n"), 17);
    const std::string answer = Ask(port, request);
    EXPECT_EQ(Status(answer), c.status) << c.path << " " << c.headers << answer.substr(0, 300);
  }
  // Two of the cases expect 421 and three expect 403, which makes five. The server is shared with
  // other tests, so the count may be higher.
  EXPECT_GE(Live().server().Stats().connections.screened, 5u);
}

TEST(ServeHttp, WithATokenTheApiAsksForIt) {
  serve::ServerOptions options = LiveServer::Options();
  const std::string token = "b3b1d3c4e5f60718293a4b5c6d7e8f90";
  options.access.token = token;
  LiveServer live(std::move(options));
  // Browsers do not keep cookies apart by port, so the port is part of the name: two explorers on
  // one host would otherwise overwrite each other's token.
  const std::string cookie_name = "orbitshade-token-" + std::to_string(live.port());
  EXPECT_EQ(Status(Ask(live.port(), GetRequest("/api/plugins", "Connection: close\r\n"))), 403);
  EXPECT_EQ(Status(Ask(live.port(), GetRequest("/", "Connection: close\r\n"))), 200) << "the page is not secret";
  const std::string signed_in = Ask(live.port(), GetRequest("/?center=0,1&token=" + token, "Connection: close\r\n"));
  EXPECT_EQ(Status(signed_in), 303);
  // The redirect drops the token from the address and keeps the rest of the query, so the view
  // survives signing in.
  EXPECT_EQ(Header(signed_in, "Location"), "/?center=0,1");
  const std::string cookie = Header(signed_in, "Set-Cookie");
  EXPECT_EQ(cookie, cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(Status(Ask(live.port(), GetRequest("/api/plugins", "Cookie: " + cookie_name + "=" + token +
                                                                    "\r\nConnection: close\r\n"))),
            200);
  EXPECT_EQ(Status(Ask(live.port(),
                       GetRequest("/api/plugins", "Authorization: Bearer " + token + "\r\nConnection: close\r\n"))),
            200);
  // Dropping the first character and adding one at the end keeps the length right, so the refusal
  // has to come from comparing the contents.
  EXPECT_EQ(Status(Ask(live.port(), GetRequest("/api/plugins", "Authorization: Bearer " + token.substr(1) +
                                                                    "x\r\nConnection: close\r\n"))),
            403);
  EXPECT_EQ(Status(Ask(live.port(), GetRequest("/?token=" + token.substr(1), "Connection: close\r\n"))), 403);
}

// `orbitshade serve ARGS` until the test ends, and the address it printed.
class Serving {
public:
  // Puts "serve -j 1" before the given arguments and polls for up to about ten seconds until a
  // whole first line of output is there, so that half an address is never taken. If none comes,
  // url() stays empty and port() and rest() throw.
  explicit Serving(std::vector<std::string> args) {
    args.insert(args.begin(), {"serve", "-j", "1"});
    command_ = std::make_unique<testing::RunningCommand>(testing::OrbitshadeCommand(), args);
    for (int i = 0; i < 1000 && url_.empty(); ++i) {
      const std::string out = command_->OutputSoFar();
      if (out.find('\n') != std::string::npos)
        url_ = out.substr(0, out.find('\n'));
      else
        std::this_thread::sleep_for(10ms);
    }
  }
  // The server runs until it is told to stop, so the signal has to come before the wait.
  ~Serving() {
    kill(command_->pid(), SIGTERM);
    command_->Wait();
  }
  const std::string &url() const { return url_; }
  std::string err() const { return command_->ErrorSoFar(); }
  // The port of the address, and what follows its '/'.
  int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }
  std::string rest() const { return url_.substr(url_.find('/', 8)); }

private:
  std::unique_ptr<testing::RunningCommand> command_;
  std::string url_;
};

TEST(ServeCommand, ListensOnEveryFormOfLoopback) {
  for (const char *host : {"[::1]", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "127.255.0.1"})
    EXPECT_TRUE(serve::IsLoopback(host)) << host;
  for (const char *host : {"[::]", "::ffff:10.0.0.1", "[192.168.0.1]"})
    EXPECT_FALSE(serve::IsLoopback(host)) << host;
  {
    // Port 0 lets the system pick a free one, which is then read back from the printed address.
    const Serving v6({"--listen", "[::1]:0"});
    ASSERT_EQ(v6.url().rfind("http://[::1]:", 0), 0u) << v6.url() << v6.err();
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(v6.port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string request = "GET /api/plugins HTTP/1.1\r\nHost: [::1]:" + std::to_string(v6.port()) +
                                "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char answer[13] = "";
    // "HTTP/1.1 200" is 12 characters, and MSG_WAITALL waits for them all even if they arrive in
    // pieces. The 13th byte of the array stays zero and ends the string for the comparison.
    ASSERT_EQ(recv(fd, answer, 12, MSG_WAITALL), 12);
    close(fd);
    EXPECT_STREQ(answer, "HTTP/1.1 200");
  }
  const testing::CommandResult empty = testing::RunCommand(testing::OrbitshadeCommand(), {"serve", "--listen", ":0"});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_NE(empty.err.find("names no host"), std::string::npos) << empty.err;
  // In turn: an IPv6 address without brackets, no colon after the bracket, no port at all, and a
  // negative port.
  for (const char *listen : {"::1:0", "[::1]0", "[::1]", "[::1]:-1"})
    EXPECT_NE(testing::RunCommand(testing::OrbitshadeCommand(), {"serve", "--listen", listen}).exit_code, 0) << listen;
}

TEST(ServeCommand, MaxSizeIsASideInPixelsWithoutOverflow) {
  const Serving large({"--listen", "127.0.0.1:0", "--max-size", "50000"});
  httplib::Client client("127.0.0.1", large.port());
  const auto plugins = client.Get("/api/plugins");
  ASSERT_TRUE(plugins);
  // 50,000 squared is 2,500,000,000, more than a signed 32-bit integer can hold (2,147,483,647).
  // The comma in the text searched for keeps a longer number from matching.
  EXPECT_NE(plugins->body.find("\"pixels\":2500000000,"), std::string::npos);
  const auto picture = client.Get("/api/picture.png?plugin=trapshade&width=64&height=64&maxiter=20");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200) << picture->body;
  const testing::CommandResult past =
      testing::RunCommand(testing::OrbitshadeCommand(), {"serve", "--max-size", std::to_string(kMaxDimension + 1)});
  EXPECT_NE(past.exit_code, 0);
  EXPECT_NE(past.err.find("max-size"), std::string::npos) << past.err;
  const testing::CommandResult help = testing::RunCommand(testing::OrbitshadeCommand(), {"serve", "--help"});
  EXPECT_NE(help.out.find("N x N pixels, in any shape"), std::string::npos) << help.out;
}

TEST(ServeCommand, RemoteUseAsksForAToken) {
  {
    const Serving remote({"--listen", "127.0.0.1:0", "--allow-remote"});
    const std::string rest = remote.rest();
    ASSERT_EQ(rest.rfind("/?token=", 0), 0u) << remote.url();
    // "/?token=" is 8 characters, so what is left is the token alone.
    const std::string token = rest.substr(8);
    EXPECT_EQ(token.size(), 48u);
    httplib::Client client("127.0.0.1", remote.port());
    EXPECT_EQ(client.Get("/api/plugins")->status, 403);
    EXPECT_EQ(client.Get("/api/plugins", {{"Authorization", "Bearer " + token}})->status, 200);
    // The printed address is itself the way to sign in, and httplib does not follow redirects
    // unless told to, so the 303 is seen as it is.
    EXPECT_EQ(client.Get(rest)->status, 303);
  }
  const std::filesystem::path file = testing::ScratchDirectory("serve-token") / "token";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the command starts. The line break is not part of the token, as the address checked below
  // shows.
  std::ofstream(file) << "a-token-of-my-own-choosing\n";
  {
    const Serving kept({"--listen", "127.0.0.1:0", "--allow-remote", "--token-file", file.string()});
    EXPECT_EQ(kept.rest(), "/?token=a-token-of-my-own-choosing") << kept.url() << kept.err();
  }
  // Opening the file again replaces its contents. Five characters are below the minimum of 16, and
  // the command must stop with an error rather than serve with such a token.
  std::ofstream(file) << "short\n";
  const testing::CommandResult bad = testing::RunCommand(
      testing::OrbitshadeCommand(), {"serve", "--listen", "127.0.0.1:0", "--allow-remote", "--token-file", file.string()});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.err.find("16 to 256 characters"), std::string::npos) << bad.err;
}

} // namespace
} // namespace orbitshade
