// SPDX-License-Identifier: MIT
#include "connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

namespace orbitshade::serve {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int tl_socket = -1;

// Files the process needs besides its connections: plug-ins, pictures,
// the engine's and this layer's own descriptors.
constexpr int kOtherFiles = 128;

enum class State {
  kReading,  // waiting for a request: in the poll set, on the waiting lists
  kReady,    // a whole request, queued for a handler
  kHandling, // a handler thread owns it
  kSending,  // an answer going out: in the poll set for writing
  kClosed,
};

struct Connection;
using Timers = std::multimap<Clock::time_point, Connection *>;
using Waiting = std::list<Connection *>;

struct Address {
  int open = 0;
  Waiting waiting; // its connections in the order they began to wait
};

struct Connection {
  int fd = -1;
  std::string address, local_address;
  std::string client; // what the bound per address counts by
  int port = 0, local_port = 0;
  Address *from = nullptr; // its entry in the reactor's table, which stays where it is
  State state = State::kReady; // until the reactor takes it in
  std::string in;          // read and not yet answered
  std::size_t scanned = 0; // of `in`, searched for the end of a head
  std::size_t request = 0; // bytes of the whole request at the front of `in`; 0 until its head has come
  bool peer_done = false;  // the client sends no more
  std::string out;         // the answer; `sent` of it has gone
  std::size_t sent = 0;
  bool close_after = false;
  int answered = 0;
  Timers::iterator timer;
  bool timed = false;
  Waiting::iterator in_all, in_address;
  bool listed = false;
  bool polled = false;
};

// Fixed answers sent from the connection layer, as the server's other errors
// look, and the connection closed after them.
std::string Refusal(int status, const char *reason, const char *message) {
  const std::string body = std::string("{\"error\":\"") + message + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         (status == 503 ? "\r\nRetry-After: 1" : "") + "\r\nConnection: close\r\n\r\n" + body;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A socket's address and port, and for the peer the client it counts
// against: its IPv4 address, or its IPv6 address's /64 network, which one
// client commonly holds whole.
void Name(int fd, bool peer, std::string &address, int &port, std::string *client = nullptr) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  const int got = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&a), &size)
                       : getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
  char text[INET6_ADDRSTRLEN] = "";
  std::string key;
  if (got == 0 && a.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
    key = text;
  } else if (got == 0 && a.ss_family == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
    in6_addr network = v6.sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&network)) {
      key = text;
    } else {
      std::memset(network.s6_addr + 8, 0, 8);
      char prefix[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, &network, prefix, sizeof prefix);
      key = std::string(prefix) + "/64";
    }
  }
  address = text;
  if (client != nullptr)
    *client = std::move(key);
}

// Sends what the socket takes now; false when the connection is gone.
bool SendSome(int fd, const char *data, std::size_t size, std::size_t &sent) {
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

} // namespace

struct Connections::Impl {
  Impl(ConnectionLimits l, Answer a) : limits(l), answer(std::move(a)) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
      limits.total = static_cast<int>(
          std::min<rlim_t>(static_cast<rlim_t>(limits.total),
                           std::max<rlim_t>(files.rlim_cur, kOtherFiles + 16) - kOtherFiles));
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    for (int i = 0; i < limits.handlers; ++i)
      handlers.emplace_back([this] { Handle(); });
    reactor = std::thread([this] { Loop(); });
  }
  ~Impl() {
    Stop();
    close(wake);
    close(epoll);
  }

  void StopTaking() {
    {
      std::lock_guard lock(queue_mutex);
      stopping = true;
    }
    ready_changed.notify_all();
    Wake();
  }

  void Stop() {
    // A second caller returns once the first has stopped everything.
    std::lock_guard stop(stop_mutex);
    if (stopped)
      return;
    StopTaking();
    for (std::thread &t : handlers)
      t.join();
    Wake();
    reactor.join();
    stopped = true;
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake, &one, sizeof one);
  }

  // --- the reactor thread -------------------------------------------------

  void Loop() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), Timeout());
      const Clock::time_point now = Clock::now();
      for (int i = 0; i < n; ++i) {
        auto *c = static_cast<Connection *>(events[i].data.ptr);
        if (c == nullptr) {
          std::uint64_t count = 0;
          [[maybe_unused]] const ssize_t read_bytes = read(wake, &count, sizeof count);
          if (!TakeInbox(now))
            return CloseAll();
        } else if (c->state == State::kReading) {
          Read(*c, now);
        } else if (c->state == State::kSending) {
          Send(*c, now);
        }
      }
      Expire(now);
      closed.clear();
    }
  }

  int Timeout() const {
    if (timers.empty())
      return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
  }

  // New sockets and connections handlers are done with. False once
  // stopping and no handler holds a connection.
  bool TakeInbox(Clock::time_point now) {
    std::vector<int> fds;
    std::vector<Connection *> back;
    bool stop = false;
    {
      std::lock_guard lock(queue_mutex);
      fds.swap(adopted);
      back.swap(returned);
      stop = stopping && handling == 0;
    }
    for (const int fd : fds)
      Open(fd, now);
    for (Connection *c : back)
      Returned(*c, now);
    return !stop;
  }

  void Open(int fd, Clock::time_point now) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      close(fd);
      return;
    }
    std::string address, client;
    int port = 0;
    Name(fd, true, address, port, &client);
    // Room for it: the longest waiting of its client, or of all.
    const auto crowded = [&] {
      const auto here = addresses.find(client);
      return limits.per_address > 0 && here != addresses.end() && here->second.open >= limits.per_address;
    };
    if (crowded()) {
      Connection *idlest = Idlest(addresses.find(client)->second.waiting, now);
      if (crowded()) {
        if (idlest == nullptr)
          return Refuse(fd);
        ++made_room;
        Close(*idlest);
      }
    }
    if (open >= limits.total) {
      Connection *idlest = Idlest(waiting, now);
      if (open >= limits.total) {
        if (idlest == nullptr)
          return Refuse(fd);
        ++made_room;
        Close(*idlest);
      }
    }
    auto owned = std::make_unique<Connection>();
    Connection &c = *owned;
    c.fd = fd;
    c.address = std::move(address);
    c.client = std::move(client);
    c.port = port;
    Name(fd, false, c.local_address, c.local_port);
    c.from = &addresses.try_emplace(c.client).first->second;
    ++c.from->open;
    ++open;
    ++accepted;
    connections.emplace(&c, std::move(owned));
    Wait(c, now + limits.head);
  }

  // The longest waiting of `list` with nothing more to read. New sockets
  // are taken before the round's reads, so a request may have come on one
  // that looks idle: it is read (and handed on, or closed) instead of lost.
  // Reading may leave `list` at its address or take it away.
  Connection *Idlest(Waiting &list, Clock::time_point now) {
    for (std::size_t tries = list.size(); tries > 0 && !list.empty(); --tries) {
      Connection &c = *list.front();
      int pending = 0;
      if (ioctl(c.fd, FIONREAD, &pending) != 0 || pending <= 0)
        return &c;
      Read(c, now);
      if (c.state == State::kClosed)
        return nullptr; // room made, and `list` may be gone with its address
    }
    return list.empty() ? nullptr : list.front();
  }

  void Refuse(int fd) {
    ++refused;
    static const std::string busy = Refusal(503, "Service Unavailable", "the server is busy; try again");
    std::size_t sent = 0;
    SendSome(fd, busy.data(), busy.size(), sent);
    close(fd);
  }

  // Waits for the connection's next request until `deadline`.
  void Wait(Connection &c, Clock::time_point deadline) {
    Enter(c, State::kReading);
    List(c);
    Poll(c, EPOLLIN | EPOLLRDHUP);
    Time(c, deadline);
    if (!c.in.empty() || c.peer_done)
      Scan(c); // a request that came behind the last one
  }

  void List(Connection &c) {
    if (c.listed)
      return;
    c.in_all = waiting.insert(waiting.end(), &c);
    c.in_address = c.from->waiting.insert(c.from->waiting.end(), &c);
    c.listed = true;
  }
  void Unlist(Connection &c) {
    if (!c.listed)
      return;
    waiting.erase(c.in_all);
    c.from->waiting.erase(c.in_address);
    c.listed = false;
  }

  void Poll(Connection &c, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    epoll_ctl(epoll, c.polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event);
    c.polled = true;
  }
  void Unpoll(Connection &c) {
    if (c.polled)
      epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    c.polled = false;
  }

  void Time(Connection &c, Clock::time_point deadline) {
    Untime(c);
    c.timer = timers.emplace(deadline, &c);
    c.timed = true;
  }
  void Untime(Connection &c) {
    if (c.timed)
      timers.erase(c.timer);
    c.timed = false;
  }

  void Read(Connection &c, Clock::time_point now) {
    const bool first = c.in.empty();
    char buffer[16384];
    // No more than a request may hold, and the byte past it that tells.
    const std::size_t most = limits.head_bytes + limits.body_bytes + 1;
    while (c.in.size() < most) {
      const ssize_t n = recv(c.fd, buffer, std::min(sizeof buffer, most - c.in.size()), 0);
      if (n > 0) {
        c.in.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        c.peer_done = true;
        break;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        return Close(c);
      }
    }
    // A kept connection's head is timed from its first byte.
    if (first && !c.in.empty() && c.answered > 0)
      Time(c, now + limits.head);
    Scan(c);
  }

  // Hands on a whole request, refuses a malformed one, or waits for more.
  void Scan(Connection &c) {
    if (c.request == 0) {
      const std::size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
      const std::size_t end = c.in.find("\r\n\r\n", from);
      c.scanned = c.in.size();
      if (end == std::string::npos) {
        if (c.in.size() > limits.head_bytes)
          return Malformed(c, 431, "Request Header Fields Too Large", "the request's headers are too large");
        if (c.peer_done)
          return Close(c);
        return;
      }
      const std::size_t head = end + 4;
      if (head > limits.head_bytes)
        return Malformed(c, 431, "Request Header Fields Too Large", "the request's headers are too large");
      // Its body's length: the head must say it, as a number, once.
      std::size_t body = 0;
      bool length_given = false;
      std::string_view lines(c.in.data(), end + 2);
      lines.remove_prefix(std::min(lines.size(), lines.find("\r\n") + 2));
      while (!lines.empty()) {
        const std::size_t eol = lines.find("\r\n");
        const std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(std::min(lines.size(), eol + 2));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
          continue;
        const std::string_view name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
        if (SameName(name, "Transfer-Encoding"))
          return Malformed(c, 411, "Length Required", "a request's body must have a Content-Length");
        if (SameName(name, "Content-Length")) {
          std::size_t length = 0;
          const auto [ptr, error] = std::from_chars(value.data(), value.data() + value.size(), length);
          if (value.empty() || error != std::errc() || ptr != value.data() + value.size() ||
              (length_given && length != body))
            return Malformed(c, 400, "Bad Request", "the request's Content-Length is not one number");
          body = length;
          length_given = true;
        }
      }
      if (body > limits.body_bytes)
        return Malformed(c, 413, "Payload Too Large", "the request's body is too large");
      c.request = head + body;
    }
    if (c.in.size() >= c.request)
      return Ready(c);
    if (c.peer_done)
      Close(c);
  }

  void Malformed(Connection &c, int status, const char *reason, const char *message) {
    ++malformed;
    Last(c, status, reason, message);
  }

  // A fixed answer, as far as the socket takes it, and the end.
  void Last(Connection &c, int status, const char *reason, const char *message) {
    const std::string answer = Refusal(status, reason, message);
    std::size_t sent = 0;
    SendSome(c.fd, answer.data(), answer.size(), sent);
    Close(c);
  }

  void Ready(Connection &c) {
    Unlist(c);
    Untime(c);
    Unpoll(c);
    Enter(c, State::kReady);
    {
      std::lock_guard lock(queue_mutex);
      ready.push_back(&c);
    }
    ready_changed.notify_one();
  }

  // Back from a handler: the rest of its answer to send, or the next request.
  void Returned(Connection &c, Clock::time_point now) {
    if (c.sent < c.out.size()) {
      Enter(c, State::kSending);
      Poll(c, EPOLLOUT);
      return Time(c, now + limits.stall);
    }
    Next(c, now);
  }

  void Send(Connection &c, Clock::time_point now) {
    const std::size_t before = c.sent;
    if (!SendSome(c.fd, c.out.data(), c.out.size(), c.sent))
      return Close(c);
    if (c.sent > before)
      Time(c, now + limits.stall);
    if (c.sent < c.out.size())
      return;
    Release(c);
    Next(c, now);
  }

  // An answer wholly sent: the connection's next request, or its end.
  void Next(Connection &c, Clock::time_point now) {
    if (c.close_after)
      return Close(c);
    Wait(c, c.in.empty() ? now + limits.idle : now + limits.head);
  }

  void Expire(Clock::time_point now) {
    while (!timers.empty() && timers.begin()->first <= now) {
      Connection &c = *timers.begin()->second;
      ++timed_out;
      if (c.state == State::kReading && !c.in.empty())
        Last(c, 408, "Request Timeout", "the request's headers came too slowly");
      else
        Close(c);
    }
  }

  void Release(Connection &c) {
    held -= c.out.size();
    std::string().swap(c.out);
    c.sent = 0;
  }

  // The reactor's change of a connection's state, and of the counts.
  void Enter(Connection &c, State state) {
    if (c.state == State::kReading)
      --reading;
    if (c.state == State::kSending)
      --sending;
    c.state = state;
    if (state == State::kReading)
      ++reading;
    if (state == State::kSending)
      ++sending;
  }

  void Close(Connection &c) {
    Unlist(c);
    Untime(c);
    Unpoll(c);
    Release(c);
    close(c.fd);
    Enter(c, State::kClosed);
    if (--c.from->open == 0)
      addresses.erase(c.client);
    --open;
    // Freed once this round's events are handled: one may still name it.
    auto owned = connections.find(&c);
    closed.push_back(std::move(owned->second));
    connections.erase(owned);
  }

  void CloseAll() {
    std::vector<Connection *> all;
    {
      std::lock_guard lock(queue_mutex);
      for (Connection *c : ready)
        all.push_back(c);
      ready.clear();
      for (Connection *c : returned)
        all.push_back(c);
      returned.clear();
      for (const int fd : adopted)
        close(fd);
      adopted.clear();
    }
    for (Connection *c : all)
      c->state = State::kHandling; // neither reading nor sending any more
    while (!connections.empty())
      Close(*connections.begin()->second);
    closed.clear();
  }

  // --- handler threads ----------------------------------------------------

  void Handle() {
    for (;;) {
      Connection *c = nullptr;
      {
        std::unique_lock lock(queue_mutex);
        ready_changed.wait(lock, [this] { return !ready.empty() || stopping; });
        if (stopping)
          return;
        c = ready.front();
        ready.pop_front();
        ++handling;
      }
      c->state = State::kHandling;
      AnswerOne(*c);
      {
        std::lock_guard lock(queue_mutex);
        --handling;
        returned.push_back(c);
      }
      Wake();
    }
  }

  // The request at the front of a connection, seen by the HTTP library as
  // a stream that ends with it; what it writes is held and sent in one go.
  class RequestStream final : public httplib::Stream {
  public:
    RequestStream(Impl &impl, Connection &c) : impl_(impl), c_(c) {}
    bool is_readable() const override { return at_ < c_.request; }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override {
      const std::size_t n = std::min(size, c_.request - at_);
      std::memcpy(ptr, c_.in.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
      return impl_.Hold(c_, ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
      ip = c_.address;
      port = c_.port;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
      ip = c_.local_address;
      port = c_.local_port;
    }
    int socket() const override { return c_.fd; }
    std::size_t read_bytes() const { return at_; }

  private:
    Impl &impl_;
    Connection &c_;
    std::size_t at_ = 0;
  };

  void AnswerOne(Connection &c) {
    tl_socket = c.fd;
    const bool last = stopping || ++c.answered >= limits.requests || c.peer_done;
    bool closed_by_request = false;
    bool kept = false;
    std::size_t read_bytes = 0;
    {
      RequestStream stream(*this, c);
      try {
        kept = answer(stream, last, closed_by_request);
      } catch (...) {
        kept = false;
      }
      read_bytes = stream.read_bytes();
    }
    // A request the library read otherwise than its head says leaves the
    // next one's start unknown: the connection ends with this answer.
    c.close_after = !kept || last || closed_by_request || read_bytes != c.request;
    c.in.erase(0, c.request);
    c.request = 0;
    c.scanned = 0;
    if (!SendSome(c.fd, c.out.data(), c.out.size(), c.sent)) {
      Release(c);
      c.close_after = true;
    } else if (c.sent == c.out.size()) {
      Release(c);
    }
    tl_socket = -1;
  }

  // Holds what the library writes, within the budget of held answers; past
  // it, sends what is held and this at once, waiting on the reader.
  bool Hold(Connection &c, const char *data, std::size_t size) {
    std::size_t now = held.load();
    while (now + size <= limits.held_bytes && !held.compare_exchange_weak(now, now + size)) {
    }
    if (now + size <= limits.held_bytes) {
      c.out.append(data, size);
      return true;
    }
    return SendWaiting(c.fd, c.out.data() + c.sent, c.out.size() - c.sent) && (Release(c), true) &&
           SendWaiting(c.fd, data, size);
  }

  bool SendWaiting(int fd, const char *data, std::size_t size) {
    std::size_t sent = 0;
    while (SendSome(fd, data, size, sent)) {
      if (sent == size)
        return true;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(limits.stall.count())) <= 0 || stopping)
        return false;
    }
    return false;
  }

  ConnectionLimits limits;
  Answer answer;
  int epoll = -1;
  int wake = -1;

  // The reactor's own.
  std::unordered_map<Connection *, std::unique_ptr<Connection>> connections;
  std::vector<std::unique_ptr<Connection>> closed;
  std::unordered_map<std::string, Address> addresses;
  Waiting waiting;
  Timers timers;

  // Between threads, under queue_mutex.
  std::mutex queue_mutex;
  std::condition_variable ready_changed;
  std::deque<Connection *> ready;
  std::vector<int> adopted;
  std::vector<Connection *> returned;
  int handling = 0;
  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  bool stopped = false;

  std::atomic<std::size_t> held{0};
  std::atomic<int> open{0}, reading{0}, sending{0};
  std::atomic<std::uint64_t> accepted{0}, made_room{0}, refused{0}, timed_out{0}, malformed{0};

  std::vector<std::thread> handlers;
  std::thread reactor;
};

Connections::Connections(ConnectionLimits limits, Answer answer)
    : impl_(std::make_unique<Impl>(limits, std::move(answer))) {}

Connections::~Connections() = default;

void Connections::Adopt(int fd) {
  {
    std::lock_guard lock(impl_->queue_mutex);
    if (!impl_->stopping) {
      impl_->adopted.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0)
    close(fd);
  else
    impl_->Wake();
}

void Connections::StopTaking() { impl_->StopTaking(); }

void Connections::Stop() { impl_->Stop(); }

ConnectionStats Connections::Stats() const {
  ConnectionStats s;
  {
    std::lock_guard lock(impl_->queue_mutex);
    s.ready = static_cast<int>(impl_->ready.size());
    s.handling = impl_->handling;
  }
  s.open = impl_->open;
  s.reading = impl_->reading;
  s.sending = impl_->sending;
  s.held_bytes = impl_->held;
  s.accepted = impl_->accepted;
  s.made_room = impl_->made_room;
  s.refused = impl_->refused;
  s.timed_out = impl_->timed_out;
  s.malformed = impl_->malformed;
  return s;
}

int Connections::CurrentSocket() { return tl_socket; }

} // namespace orbitshade::serve
