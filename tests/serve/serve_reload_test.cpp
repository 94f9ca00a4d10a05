// SPDX-License-Identifier: MIT
// A plug-in rebuilt while the explorer serves it: new requests get the new
// version, byte for byte what a server started on it serves; a request in
// flight finishes on one version; the old version's instances and tiles
// go; a replacement that cannot be loaded leaves the old one serving, and
// says why.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "command.h"
#include "serve_fixture.h"

namespace orbitshade {
namespace {

namespace fs = std::filesystem;
using testing::LiveServer;

// The clean fixture and the same table colouring otherwise, both served
// as "shade".
const std::string kTile = "/api/tile/0/0/0.png?plugin=shade&method=1&maxiter=200&range=-1,1";
// Long enough that a reload may land while it renders.
const std::string kSlowTile =
    "/api/tile/1/1/0.png?plugin=shade&method=1&maxiter=1000&supersample=2&range=-1,1&center=-0.5,0";

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> Taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

serve::ServerOptions Options(const fs::path &folder, Lines *lines = nullptr) {
  serve::ServerOptions o = LiveServer::Options();
  o.plugins = ListPlugins({folder});
  o.workers = 2;
  o.reload.interval = std::chrono::milliseconds(20);
  o.reload.settle = std::chrono::milliseconds(40);
  if (lines != nullptr)
    o.report = [lines](const std::string &line) {
      std::lock_guard lock(lines->mutex);
      lines->lines.push_back(line);
    };
  return o;
}

// A folder holding `fixture` as shade.so.
fs::path Folder(const std::string &name, const std::string &fixture) {
  const fs::path folder = testing::ScratchDirectory(name);
  fs::copy_file(testing::PluginPath(fixture), folder / "shade.so", fs::copy_options::overwrite_existing);
  return folder;
}

// As a build or `cp` leaves it: a new file renamed over the old one.
void Replace(const fs::path &file, const std::string &bytes) {
  const fs::path next = file.string() + ".next";
  std::ofstream(next, std::ios::binary) << bytes;
  fs::rename(next, file);
}

std::string Get(LiveServer &live, const std::string &path, int *status = nullptr) {
  httplib::Client client = live.Client();
  const auto res = client.Get(path);
  if (!res)
    return "(no answer)";
  if (status != nullptr)
    *status = res->status;
  return res->body;
}

// The /api/generation answer once `ready` holds of it, within ten seconds.
std::string Await(LiveServer &live, const std::function<bool(const std::string &)> &ready) {
  std::string body;
  for (int i = 0; i < 1000; ++i) {
    body = Get(live, "/api/generation");
    if (ready(body))
      return body;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "still " << body;
  return body;
}
auto AtGeneration(int n) {
  return [n](const std::string &body) { return body.rfind("{\"generation\":" + std::to_string(n) + ",", 0) == 0; };
}

// The private instances of shade.so this process has loaded: their copies
// in memory, one each.
std::size_t LoadedInstances() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> inodes;
  for (std::string line; std::getline(maps, line);)
    if (line.find("memfd:orbitshade:shade.so") != std::string::npos) {
      std::istringstream fields(line);
      std::string range, mode, offset, device, inode;
      fields >> range >> mode >> offset >> device >> inode;
      inodes.insert(inode);
    }
  return inodes.size();
}

// What a server started on one version serves.
struct Served {
  std::string tile, slow;
};
Served ServedBy(const std::string &fixture) {
  LiveServer live(Options(Folder("serve-reload-" + fixture, fixture)));
  return {Get(live, kTile), Get(live, kSlowTile)};
}

TEST(ServeReload, NewRequestsGetTheRebuiltPluginAndTheOldOneGoes) {
  const Served before = ServedBy("fault-none"), after = ServedBy("recoloured");
  ASSERT_NE(before.tile, after.tile) << "the fixtures must colour differently";
  ASSERT_EQ(LoadedInstances(), 0u);

  const fs::path folder = Folder("serve-reload", "fault-none");
  Lines lines;
  LiveServer live(Options(folder, &lines));
  EXPECT_NE(Get(live, "/api/plugins").find("{\"generation\":1,"), std::string::npos);
  EXPECT_EQ(Get(live, "/api/generation"), "{\"generation\":1,\"problems\":[]}");
  EXPECT_EQ(Get(live, kTile), before.tile);
  const std::size_t instances = LoadedInstances();
  EXPECT_GT(instances, 0u);

  std::string slow;
  std::thread in_flight([&] { slow = Get(live, kSlowTile); });
  Replace(folder / "shade.so", testing::ReadFile(testing::PluginPath("recoloured")));
  Await(live, AtGeneration(2));
  in_flight.join();
  EXPECT_TRUE(slow == before.slow || slow == after.slow) << "a tile of neither version: a mix";

  EXPECT_EQ(Get(live, kTile), after.tile);
  EXPECT_EQ(Get(live, kTile + "&generation=2"), after.tile);
  int status = 0;
  EXPECT_NE(Get(live, kTile + "&generation=1", &status).find("reloaded"), std::string::npos);
  EXPECT_EQ(status, 409);
  EXPECT_NE(Get(live, "/api/plugins").find("{\"generation\":2,"), std::string::npos);
  // The first version's tiles are gone; its instances close as the
  // workers next wake.
  EXPECT_EQ(live.server().Stats().cache_entries, slow == after.slow ? 2u : 1u);
  for (int i = 0; i < 1000 && LoadedInstances() > instances; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LoadedInstances(), instances);
  EXPECT_EQ(lines.Taken(), std::vector<std::string>{"reloaded " + (folder / "shade.so").string() + " (generation 2)"});

  // A rebuild that changes the method table: the page is offered the new one.
  Replace(folder / "shade.so", testing::ReadFile(testing::PluginPath("nearshade")));
  Await(live, AtGeneration(3));
  EXPECT_NE(Get(live, "/api/plugins").find("\"title\":\"mean distance, nearest distance \""), std::string::npos);
}

TEST(ServeReload, ABadReplacementKeepsTheOldVersionAndSaysWhy) {
  const std::string good = testing::ReadFile(testing::PluginPath("fault-none"));
  const fs::path folder = Folder("serve-reload-bad", "fault-none");
  const fs::path library = folder / "shade.so";
  Lines lines;
  LiveServer live(Options(folder, &lines));
  const std::string tile = Get(live, kTile);
  struct Case {
    const char *name;
    std::function<void()> replace;
    const char *said;
  } cases[] = {
      {"not a library", [&] { Replace(library, "not a library\n"); }, "not a loadable library"},
      {"cut off as it is written",
       [&] { std::ofstream(library, std::ios::binary | std::ios::trunc) << good.substr(0, good.size() / 2); },
       "bytes its headers describe (still being written?)"},
      {"a broken table", [&] { Replace(library, testing::ReadFile(testing::PluginPath("fault-null-word"))); },
       "row"},
      {"bad declarations",
       [&] { std::ofstream(folder / "shade.json") << testing::ReadFile(fs::path(ORBITSHADE_TEST_FIXTURES_DIR) / "declarations" / "not-json.json"); },
       "not JSON"},
      {"gone", [&] { fs::remove(library); }, "is gone"},
  };
  int generation = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.replace();
    const std::string body = Await(live, [](const std::string &b) { return b.find("\"problems\":[]") == std::string::npos; });
    EXPECT_EQ(body.find("{\"generation\":" + std::to_string(generation) + ","), 0u) << body;
    EXPECT_NE(body.find("shade: "), std::string::npos) << body;
    EXPECT_NE(body.find(c.said), std::string::npos) << body;
    EXPECT_NE(body.find("the version loaded before keeps serving"), std::string::npos) << body;
    ASSERT_FALSE(lines.Taken().empty());
    EXPECT_NE(lines.Taken().back().find(c.said), std::string::npos) << lines.Taken().back();
    EXPECT_EQ(Get(live, kTile), tile);
    // Mended: taken again, and nothing is wrong any more.
    fs::remove(folder / "shade.json");
    Replace(library, good);
    Await(live, AtGeneration(++generation));
    EXPECT_EQ(Get(live, "/api/generation"), "{\"generation\":" + std::to_string(generation) + ",\"problems\":[]}");
    EXPECT_EQ(Get(live, kTile), tile);
  }
}

} // namespace
} // namespace orbitshade
