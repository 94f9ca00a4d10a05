// SPDX-License-Identifier: MIT
// The explorer under careless, hostile and well-behaved clients at once,
// for ORBITSHADE_SOAK_SECONDS (10 unless set; hours for a long run):
// clients that vanish mid-request, mid-tile and mid-save, bursts of
// invalid requests, connections held half-open and reopened, and slow
// readers of large pictures, beside clients that ask for the page's
// requests and must get an answer to every one. The server's threads,
// memory and connections stay within their bounds throughout, and once
// the clients have gone nothing is left running, open or held.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "serve_fixture.h"

namespace orbitshade {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ConnectLoopback;
using testing::GetRequest;

long ProcStatus(const char *field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0)
      return std::stol(line.substr(prefix.size()));
  return 0;
}

void Send(int fd, const std::string &text) { [[maybe_unused]] ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Reads up to `most` bytes, `step` at a time with `pause` between, until
// the server closes or `limit` passes; returns what came.
std::string ReadSlowly(int fd, std::size_t most, std::size_t step, std::chrono::milliseconds pause,
                       Clock::duration limit) {
  std::string got;
  std::vector<char> buffer(step);
  const auto end = Clock::now() + limit;
  while (got.size() < most && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    const ssize_t n = recv(fd, buffer.data(), step, 0);
    if (n <= 0)
      break;
    got.append(buffer.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
  return got;
}

std::string Tile(std::mt19937 &random, int maxiter_from) {
  const int z = static_cast<int>(random() % 4);
  const int side = 1 << z;
  return "/api/tile/" + std::to_string(z) + "/" + std::to_string(random() % side) + "/" +
         std::to_string(random() % side) + ".png?plugin=trapshade&method=" + std::to_string(1 + random() % 8) +
         "&maxiter=" + std::to_string(maxiter_from + static_cast<int>(random() % 200)) + "&supersample=1&range=0,2";
}

// Large and noisy, some megabytes. Its maxiter follows.
const std::string kPicture = "/api/picture.png?plugin=trapshade&method=6&cycles=40&range=0.95,1.17"
                             "&width=640&height=640&depth=16";

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORBITSHADE_SOAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ORBITSHADE_SOAK_ASAN)
// The sanitizer keeps freed memory in quarantine, up to 256 MiB.
constexpr long kResidentBoundKiB = 1536 * 1024;
#else
constexpr long kResidentBoundKiB = 512 * 1024;
#endif

TEST(ServeSoak, BoundedAndAnsweringUnderCarelessAndHostileClients) {
  const char *seconds_text = std::getenv("ORBITSHADE_SOAK_SECONDS");
  const auto duration = std::chrono::seconds(seconds_text ? std::atoi(seconds_text) : 10);
  serve::ServerOptions options = testing::LiveServer::Options();
  options.running = 4;
  options.queue = 8;
  options.cache_bytes = 4u << 20;
  options.reference_bytes = 4u << 20;
  options.samples_bytes = 16u << 20;
  options.connections.total = 512;
  options.connections.head = 1s;
  options.connections.idle = 1s;
  options.connections.stall = 2s;
  options.connections.held_bytes = 24u << 20;
  testing::LiveServer live(options);
  const int port = live.port();

  std::atomic<bool> running{true};
  std::atomic<int> started{0};
  std::atomic<long> answered{0}, busy{0}, slow_reads{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failures_mutex);
    if (failures.size() < 20)
      failures.push_back(std::move(what));
  };
  std::vector<std::thread> clients;
  auto client = [&](auto body) {
    clients.emplace_back([&, body, seed = static_cast<unsigned>(clients.size())] {
      std::mt19937 random(seed);
      ++started;
      while (running)
        body(random);
    });
  };

  // Well-behaved: the page's requests, each answered with its result or,
  // for renders, busy with a time to come back.
  for (int i = 0; i < 4; ++i)
    client([&](std::mt19937 &random) {
      httplib::Client http = live.Client();
      // A range waits behind every tile row (tiles go first), and the other
      // clients keep tiles coming: on a loaded machine that is more than
      // the fixture's 20 s. Answered late is still answered.
      http.set_read_timeout(90);
      std::string path;
      switch (random() % 12) {
      case 0: path = "/api/plugins"; break;
      case 1: path = "/"; break;
      case 2: path = "/api/command?plugin=trapshade&method=3&maxiter=300"; break;
      // Behind the saved pictures, in their queue.
      case 3: path = "/api/range?plugin=dimshade&method=2&maxiter=" + std::to_string(100 + random() % 100); break;
      default: path = Tile(random, 100);
      }
      const auto res = http.Get(path);
      if (!res)
        fail(path + ": no answer: " + httplib::to_string(res.error()));
      else if (res->status == 200)
        ++answered;
      else if (res->status == 503 && res->get_header_value("Retry-After") == "1")
        ++busy;
      else
        fail(path + ": " + std::to_string(res->status) + " " + res->body);
    });

  // Vanishing: part of a head, a tile or a picture asked for and given up,
  // or nothing at all.
  for (int i = 0; i < 3; ++i)
    client([&](std::mt19937 &random) {
      const int fd = ConnectLoopback(port);
      if (fd < 0)
        return;
      switch (random() % 4) {
      case 0: Send(fd, "GET /api/tile/1/0/"); break;
      case 1: Send(fd, GetRequest(Tile(random, 1000))); break;
      case 2: Send(fd, GetRequest(kPicture + "&maxiter=" + std::to_string(12 + random() % 100))); break;
      default: break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
      close(fd);
    });

  // Bursts of invalid requests, answered or not read at all.
  const std::vector<std::string> invalid = {
      "hello\r\n\r\n",
      "GET /api/plugins HTTP/1.1\r\nX-Filler: " + std::string(20000, 'x') + "\r\n\r\n",
      "GET /api/plugins HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
      "GET /api/plugins HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET /api/plugins HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      GetRequest("/api/plugins?" + std::string(9000, 'q')),
      GetRequest("/api/tile/0/0/0.png?plugin=../../etc/passwd"),
      GetRequest("/api/picture.png?plugin=trapshade&width=100000&height=100000"),
      std::string("\0\1\2\3\r\n\r\n", 8),
  };
  for (int i = 0; i < 2; ++i)
    client([&](std::mt19937 &random) {
      std::vector<int> burst;
      for (int k = 0; k < 40; ++k) {
        const int fd = ConnectLoopback(port);
        if (fd < 0)
          continue;
        Send(fd, invalid[random() % invalid.size()]);
        burst.push_back(fd);
      }
      std::this_thread::sleep_for(50ms);
      char answer[4096];
      for (const int fd : burst) {
        if (random() % 2)
          [[maybe_unused]] const ssize_t n = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
        close(fd);
      }
    });

  // Half-open connections held, and reopened as the server closes them.
  client([&](std::mt19937 &) {
    std::vector<int> held;
    for (int k = 0; k < 150; ++k)
      if (const int fd = ConnectLoopback(port); fd >= 0) {
        Send(fd, "GET /api/plugins HTTP/1.1\r\nHost: localhost\r\n");
        held.push_back(fd);
      }
    std::this_thread::sleep_for(1500ms);
    for (const int fd : held)
      close(fd);
  });

  // Slow readers of large pictures: one reads its picture whole, slowly;
  // one stops reading and keeps its connection past its deadline.
  for (int i = 0; i < 2; ++i)
    client([&, i](std::mt19937 &random) {
      const int fd = ConnectLoopback(port, nullptr, true);
      if (fd < 0)
        return;
      Send(fd, GetRequest(kPicture + "&maxiter=" + std::to_string(12 + random() % 4)));
      const std::string got = i == 0 ? ReadSlowly(fd, std::size_t{64} << 20, 64 << 10, 20ms, 60s)
                                     : ReadSlowly(fd, 1000, 1000, 0ms, 30s);
      if (i == 1)
        std::this_thread::sleep_for(2500ms);
      std::this_thread::sleep_for(300ms); // leaving saved pictures' places to others too
      if (got.rfind("HTTP/1.1 200", 0) == 0 || got.rfind("HTTP/1.1 503", 0) == 0)
        ++slow_reads;
      else if (running)
        fail("a slow reader got " + got.substr(0, 40));
      close(fd);
    });

  while (started < static_cast<int>(clients.size()))
    std::this_thread::sleep_for(1ms);
  const long threads_before = ProcStatus("Threads");
  long threads_peak = 0, resident_peak = 0;
  int open_peak = 0;
  std::size_t held_peak = 0;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    threads_peak = std::max(threads_peak, ProcStatus("Threads"));
    resident_peak = std::max(resident_peak, ProcStatus("VmRSS"));
    const serve::ConnectionStats c = live.server().Stats().connections;
    open_peak = std::max(open_peak, c.open);
    held_peak = std::max(held_peak, c.held_bytes);
    std::this_thread::sleep_for(50ms);
  }
  running = false;
  for (std::thread &t : clients)
    t.join();

  for (const std::string &f : failures)
    ADD_FAILURE() << f;
  EXPECT_GT(answered, 0);
  EXPECT_GT(slow_reads, 0);
  // Threads come and go only with a saved picture's deflating bands.
  EXPECT_LE(threads_peak, threads_before + 16) << threads_before << " threads at the start";
  EXPECT_LT(resident_peak, kResidentBoundKiB) << "resident memory grew to " << resident_peak << " KiB";
  EXPECT_LE(open_peak, 512);
  EXPECT_LE(held_peak, std::size_t{24} << 20);

  // Once the clients have gone: nothing runs, waits, stays open or is held.
  serve::ServerStats s;
  for (int i = 0; i < 500; ++i) {
    s = live.server().Stats();
    if (s.running == 0 && s.waiting == 0 && s.connections.open == 0 && s.connections.held_bytes == 0)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(s.running, 0);
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.connections.open, 0);
  EXPECT_EQ(s.connections.held_bytes, 0u);
  const auto res = live.Client().Get("/api/plugins");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::printf("soak: %lld s; %ld answered, %ld busy, %ld slow reads; %llu tiles rendered, %llu cancelled; "
              "%llu connections, %llu made room, %llu timed out, %llu malformed, %llu refused; peaks: %d open, "
              "%zu bytes held, %ld threads (%ld at the start), %ld KiB resident\n",
              static_cast<long long>(duration.count()), answered.load(), busy.load(), slow_reads.load(),
              static_cast<unsigned long long>(s.tiles_rendered), static_cast<unsigned long long>(s.tiles_cancelled),
              static_cast<unsigned long long>(s.connections.accepted),
              static_cast<unsigned long long>(s.connections.made_room),
              static_cast<unsigned long long>(s.connections.timed_out),
              static_cast<unsigned long long>(s.connections.malformed),
              static_cast<unsigned long long>(s.connections.refused), open_peak, held_peak, threads_peak,
              threads_before, resident_peak);
}

} // namespace
} // namespace orbitshade
