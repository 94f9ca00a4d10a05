// SPDX-License-Identifier: MIT
// A real explorer server on a free loopback port, for the length of a test
// program, and a client of it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "plugins.h"
#include "server.h"

namespace orbitshade::testing {

class LiveServer {
public:
  explicit LiveServer(serve::ServerOptions options = Options()) : server_(std::move(options)) {
    port_ = server_.Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_.Run(); });
    // Serving once a request is answered.
    httplib::Client client = Client();
    for (int i = 0; i < 200 && !client.Get("/api/plugins"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~LiveServer() {
    server_.Stop();
    thread_.join();
  }

  // The build's plug-ins, a few workers and small limits.
  static serve::ServerOptions Options() {
    serve::ServerOptions o;
    for (PluginEntry &entry : ListPlugins({PluginDirectory()}))
      if (entry.name == "trapshade" || entry.name == "dimshade")
        o.plugins.push_back(std::move(entry));
    o.workers = 4;
    o.limits = {2000, 1024 * 1024, 3};
    return o;
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20);
    return client;
  }
  int port() const { return port_; }
  serve::Server &server() { return server_; }

private:
  serve::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Polls the server's connection counts until `ready` holds or a minute passes: far above
// the expected time, since sanitizer builds on a loaded machine take seconds.
inline bool Eventually(LiveServer &live, const std::function<bool(const serve::ConnectionStats &)> &ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready(live.server().Stats().connections))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready(live.server().Stats().connections);
}

} // namespace orbitshade::testing
