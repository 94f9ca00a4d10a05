// SPDX-License-Identifier: MIT
// The explorer under load: 64 clients send 2,000 tile requests, some of
// which they abandon before the answer. Every answer is 200 or 503, the
// server answers at once afterwards, nothing is left running, and neither
// its caches, its sockets nor its memory grow past their bounds. And what a
// viewer waits for is answered while large pictures are being saved.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>

#include "serve_fixture.h"

namespace orbitshade {
namespace {

using namespace std::chrono_literals;

int OpenFiles() {
  int n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return 0;
}

struct Counts {
  std::atomic<int> ok{0}, busy{0}, abandoned{0}, other{0};
};

// A view past what doubles resolve: its tiles need reference orbits.
const std::string kDeep = "&view-width=1e-30&center=-0.2281554936539618192145720140991260067374,"
                          "1.1151425080399373597457646363150140681888";

// `requests` tile requests from `clients` threads; every fourth is given up
// after 2 ms, as a tile that scrolled away, and every sixteenth is deep.
void Load(testing::LiveServer &live, int clients, int requests, Counts &counts) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c));
      httplib::Client patient = live.Client();
      httplib::Client hasty = live.Client();
      hasty.set_read_timeout(0, 2000);
      for (int i; (i = next++) < requests;) {
        const int z = 2 + static_cast<int>(random() % 4);
        const int side = 1 << z;
        const std::string path = "/api/tile/" + std::to_string(z) + "/" + std::to_string(random() % side) +
                                 "/" + std::to_string(random() % side) +
                                 ".png?plugin=trapshade&method=" + std::to_string(1 + i % 8) +
                                 "&maxiter=" + std::to_string(200 + random() % 4) + "&supersample=1&range=0,2" +
                                 (i % 16 == 1 ? kDeep : "");
        const bool cancel = i % 4 == 0;
        const auto res = (cancel ? hasty : patient).Get(path);
        if (!res && !cancel)
          ADD_FAILURE() << path << ": " << httplib::to_string(res.error());
        if (!res)
          (cancel ? counts.abandoned : counts.other)++;
        else if (res->status == 200)
          counts.ok++;
        else if (res->status == 503 && res->get_header_value("Retry-After") == "1")
          counts.busy++;
        else {
          counts.other++;
          ADD_FAILURE() << path << ": " << res->status << " " << res->body;
        }
      }
    });
  for (std::thread &t : threads)
    t.join();
}

// Waits until nothing runs or waits and the open files stop changing.
int Settled(testing::LiveServer &live) {
  int files = OpenFiles();
  for (int i = 0; i < 400; ++i) {
    std::this_thread::sleep_for(10ms);
    const serve::ServerStats s = live.server().Stats();
    const int now = OpenFiles();
    if (s.running == 0 && s.waiting == 0 && now == files && i > 20)
      break;
    files = now;
  }
  return files;
}

TEST(ServeLoad, BoundedUnderManyClientsWithCancellations) {
  serve::ServerOptions options = testing::LiveServer::Options();
  options.running = 4;
  options.queue = 8;
  options.cache_bytes = 2u << 20;
  options.reference_bytes = 32u << 10; // four of the sixteen orbits the deep tiles need
  testing::LiveServer live(std::move(options));

  long peak_kib = 0;
  std::atomic<bool> sending{true};
  std::thread watch([&] {
    while (sending) {
      peak_kib = std::max(peak_kib, ResidentKiB());
      std::this_thread::sleep_for(20ms);
    }
  });
  // Two rounds of 1,000: the second must leave no more open than the first,
  // whose plug-in instances and idle connections are already in place.
  constexpr int kClients = 64, kRequests = 1000;
  Counts counts;
  Load(live, kClients, kRequests, counts);
  const int files_after_first = Settled(live);
  Load(live, kClients, kRequests, counts);
  const int files_after_second = Settled(live);
  sending = false;
  watch.join();

  EXPECT_EQ(counts.other, 0);
  EXPECT_EQ(counts.ok + counts.busy + counts.abandoned, 2 * kRequests);
  EXPECT_GT(counts.ok, 0);
  EXPECT_GT(counts.busy, 0) << "the queue never filled: the test did not load the server";
  EXPECT_LE(files_after_second, files_after_first) << "sockets or plug-in files left open";

  // Still answering, and nothing left running once the clients are gone.
  httplib::Client client = live.Client();
  const auto res = client.Get("/api/plugins");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const serve::ServerStats s = live.server().Stats();
  EXPECT_EQ(s.running, 0);
  EXPECT_EQ(s.waiting, 0);
  EXPECT_LE(s.cache_bytes, 2u << 20);
  EXPECT_LE(s.reference_bytes, 32u << 10);
  EXPECT_GT(s.tiles_cancelled, 0u) << "no abandoned tile was dropped or stopped";
  // Six more orbits than the cache holds, one after another: the oldest go.
  for (int maxiter = 210; maxiter < 216; ++maxiter) {
    const auto deep = client.Get("/api/tile/2/0/0.png?plugin=trapshade&range=0,2&maxiter=" +
                                 std::to_string(maxiter) + kDeep);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 200) << deep->body;
  }
  const serve::ServerStats after = live.server().Stats();
  EXPECT_EQ(after.references_computed - s.references_computed, 6u);
  EXPECT_LE(after.reference_entries, 4u);
  EXPECT_LE(after.reference_bytes, 32u << 10);
  // Tiles, queues and caches of this size stay far below this.
  EXPECT_LT(peak_kib, 512 * 1024) << "resident memory grew to " << peak_kib << " KiB";
}

// Two pictures that would each take minutes are being saved on a server of
// two workers; a range and an orbit are still answered, while both are
// saved, in neither's queue nor behind their rows on the workers. The
// deadline is the client's, far above the fraction of a second it takes.
TEST(ServeLoad, RangesAndOrbitsAreAnsweredWhilePicturesAreSaved) {
  serve::ServerOptions options = testing::LiveServer::Options();
  options.workers = 2;
  options.limits.max_iter = 20000;
  testing::LiveServer live(std::move(options));
  // Inside the main cardioid every sample runs to maxiter: 1.8e11
  // iterations, in narrow rows, as a worker finishes its row before it
  // takes another job's (a slow sanitizer build's rows take seconds).
  const std::string save = "/api/picture.png?plugin=trapshade&method=1&width=64&height=16000&supersample=3"
                           "&maxiter=20000&center=-0.2,0&view-width=0.002&range=0,1";
  std::vector<httplib::Client> savers;
  for (int i = 0; i < 2; ++i)
    savers.push_back(live.Client());
  std::vector<std::future<httplib::Result>> saved;
  for (httplib::Client &saver : savers)
    saved.push_back(std::async(std::launch::async, [&saver, &save] { return saver.Get(save); }));
  for (int i = 0; i < 2000 && live.server().Stats().pictures_running < 2; ++i)
    std::this_thread::sleep_for(10ms);
  const serve::ServerStats saving = live.server().Stats();
  ASSERT_EQ(saving.pictures_running, 2) << "the pictures never started";

  httplib::Client client = live.Client();
  client.set_read_timeout(60);
  for (const std::string path : {
           "/api/range?plugin=dimshade&method=2&maxiter=400&center=-0.75,0.1&view-width=0.5",
           "/api/orbit?plugin=trapshade&method=2&maxiter=300&center=-0.75,0.1&view-width=0.3&point=-0.7412,0.1063",
       }) {
    SCOPED_TRACE(path);
    const auto res = client.Get(path);
    ASSERT_TRUE(res) << "no answer while pictures are saved";
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(live.server().Stats().pictures_running, 2) << "answered only once a picture was done";
  }

  // The savers give up; their pictures stop.
  for (httplib::Client &saver : savers)
    saver.stop();
  for (auto &result : saved)
    EXPECT_FALSE(result.get()) << "a picture of minutes was saved";
  serve::ServerStats after;
  for (int i = 0; i < 2000; ++i) {
    after = live.server().Stats();
    if (after.pictures_running == 0 && after.tiles_cancelled == saving.tiles_cancelled + 2)
      break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(after.pictures_running, 0);
  EXPECT_EQ(after.tiles_cancelled, saving.tiles_cancelled + 2);
}

} // namespace
} // namespace orbitshade
