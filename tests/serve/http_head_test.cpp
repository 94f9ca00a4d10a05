// SPDX-License-Identifier: MIT
// Request heads read as RFC 9112 has them, and who may use the server,
// without a server: the scanner refuses what cannot become a head as soon
// as it comes, the parser refuses what the HTTP library would let by, and
// the screen refuses foreign hosts, other sites' pages and clients without
// the token.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "access.h"
#include "http_head.h"

namespace orbitshade::serve {
namespace {

// What the scanner makes of `text` fed whole, and of it fed a byte at a time.
HeadScanner::State Scan(const std::string &text, int *status = nullptr, const HeadLimits &limits = {}) {
  HeadScanner whole(limits), bytewise(limits);
  // Fed once, this scanner sees the text in one piece, including anything past the point where it
  // could already decide.
  const HeadScanner::State state = whole.Feed(text);
  HeadScanner::State step = HeadScanner::State::kMore;
  // Each step passes the whole prefix so far, not just the new byte, because Feed is given a
  // growing buffer. The loop ends at the first verdict, so a refusal that came early must match
  // the one for the full text. With empty text it never runs and the step stays kMore.
  for (std::size_t n = 1; n <= text.size() && step == HeadScanner::State::kMore; ++n)
    step = bytewise.Feed(std::string_view(text).substr(0, n));
  EXPECT_EQ(state, step) << text;
  if (state == HeadScanner::State::kBad) {
    // The statuses are compared only for kBad, so that both scanners must refuse for the same
    // reason and not merely both refuse.
    EXPECT_EQ(whole.problem().status, bytewise.problem().status);
  }
  if (status != nullptr)
    *status = state == HeadScanner::State::kBad ? whole.problem().status : 0;
  return state;
}

TEST(HttpHead, WhatCannotBecomeAHeadIsRefusedAsItComes) {
  using State = HeadScanner::State;
  EXPECT_EQ(Scan("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), State::kDone);
  EXPECT_EQ(Scan("\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"), State::kDone) << "an empty line before the request";
  // The header line is finished but the empty line that ends the head has not come, so the scanner
  // still waits.
  EXPECT_EQ(Scan("GET / HTTP/1.1\r\nHost: a\r\n"), State::kMore);
  // A CR as the last byte is undecided, since its LF may be next. The bare CR case below differs
  // only in that another byte follows, and that settles it.
  EXPECT_EQ(Scan("GET / HTTP/1.1\r"), State::kMore);
  struct Case {
    const char *what;
    // A std::string made from a plain literal ends at the first NUL, so the NUL case gives its
    // length: 25 characters written out and the literal's own terminator make 26.
    std::string text;
    int status;
  } cases[] = {
      {"a bare LF", "GET / HTTP/1.1\nHost: a\n\n", 400},
      {"a bare LF in the headers", "GET / HTTP/1.1\r\nHost: a\n", 400},
      {"a bare CR", "GET / HTTP/1.1\rHost: a", 400},
      {"a NUL", std::string("GET / HTTP/1.1\r\nHost: a\0b", 26), 400},
      {"a control character", "GET / HTTP/1.1\r\nX: \x01", 400},
      {"binary", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400},
      {"not a method", "{\"json\": 1}", 400},
      {"a line with no space", "hello\r\n", 400},
      {"empty lines and nothing else", "\r\n\r\n\r\n\r\n\r\n", 400},
      {"a request line too long", "GET /" + std::string(200, 'a'), 414},
      {"a header line too long", "GET / HTTP/1.1\r\nX: " + std::string(100, 'a'), 431},
      {"headers too long together", "GET / HTTP/1.1\r\n" + std::string(10, 'X') + ": a\r\n" +
                                         std::string(10, 'Y') + ": b\r\n" + std::string(10, 'Z') + ": c\r\n",
       431},
  };
  // The limits are low enough for short texts to pass them, yet the malformed cases stay under
  // them and so get 400 for their form. A request line of 205 bytes passes 100 and gives 414; a
  // header line of 103 passes 50 and gives 431.
  HeadLimits small;
  small.line_bytes = 100;
  small.field_bytes = 50;
  // The three headers that are too long together take 15 bytes each with their CRLF: two make 30,
  // three make 45, which passes 40 though no line comes near 50. Without the line ends they would
  // be 39 and would fit.
  small.fields_bytes = 40;
  for (const Case &c : cases) {
    int status = 0;
    EXPECT_EQ(Scan(c.text, &status, small), State::kBad) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
}

// The head's parts name its text, which is kept for the test's length.
ParsedHead Parse(const std::string &given) {
  // A deque leaves its elements where they are when it grows at the end, so views into earlier
  // texts stay valid. A vector would move the strings, and the short ones hold their characters
  // inside themselves.
  static std::deque<std::string> kept;
  const std::string &text = kept.emplace_back(given);
  HeadScanner scanner({});
  // Every text given here must satisfy the scanner, malformed or not, so that a refusal in the
  // result can only be the parser's.
  EXPECT_EQ(scanner.Feed(text), HeadScanner::State::kDone) << text;
  // The parser gets exactly the bytes the scanner counted as the head, and nothing that might
  // follow it.
  return ParseHead(std::string_view(text).substr(0, scanner.size()));
}

TEST(HttpHead, ALaxHeadIsRefused) {
  struct Case {
    const char *what;
    std::string text;
    // A malformed head gives 400. A version that is well formed but not spoken gives 505, and a
    // body sent in chunks, with no length stated, gives 411.
    int status;
  } cases[] = {
      {"a folded header", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", 400},
      {"a line without a colon", "GET / HTTP/1.1\r\nHost: a\r\nnothing here\r\n\r\n", 400},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"an empty name", "GET / HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\nX: a\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a Host that is no name", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"no version", "GET /\r\nHost: a\r\n\r\n", 400},
      {"another protocol", "GET / FTP/1.0\r\nHost: a\r\n\r\n", 400},
      {"HTTP/2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"a target that is not a path", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"a byte that is not URL text", "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"a chunked body", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"a length that is not a number", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", 400},
      {"two lengths", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
  };
  for (const Case &c : cases) {
    const ParsedHead parsed = Parse(c.text);
    // This must be an ASSERT, since the next line reads through the optional. It ends the whole
    // test, so later cases do not run after a failure here.
    ASSERT_TRUE(parsed.problem) << c.what;
    EXPECT_EQ(parsed.problem->status, c.status) << c.what;
  }
}

TEST(HttpHead, AHeadIsReadIntoItsParts) {
  const ParsedHead parsed = Parse("GET /api/tile/0/0/0.png?plugin=trapshade&center=1,2 HTTP/1.1\r\n"
                                  "Host: LocalHost:8080\r\nX-Empty:\r\nConnection: keep-alive, Close\r\n"
                                  "Content-Length: 3\r\nAccept-Encoding: \t gzip \t\r\n\r\n");
  // The message is read only when the assertion fails, which is just when there is a problem to
  // read it from.
  ASSERT_FALSE(parsed.problem) << parsed.problem->message;
  const RequestHead &h = parsed.head;
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.path, "/api/tile/0/0/0.png");
  EXPECT_EQ(h.query, "plugin=trapshade&center=1,2");
  // The host stays as it was sent, with its capitals and port; HostName is what lowers the one and
  // drops the other.
  EXPECT_EQ(h.host, "LocalHost:8080");
  EXPECT_EQ(h.body, 3u);
  // Connection is read as a list without regard to case, and one "Close" in it outweighs the
  // keep-alive before it.
  EXPECT_TRUE(h.close);
  EXPECT_EQ(h.Field("accept-encoding"), "gzip");
  // A header sent with no value gives an empty string, while one that was not sent, like Range
  // below, gives no value at all.
  EXPECT_EQ(h.Field("X-Empty"), "");
  EXPECT_FALSE(h.Field("Range"));

  // The absolute form's authority is its host; HTTP/1.0 closes unless kept.
  const ParsedHead absolute = Parse("GET http://127.0.0.1:9/x?y=1 HTTP/1.0\r\nHost: elsewhere\r\n\r\n");
  ASSERT_FALSE(absolute.problem);
  EXPECT_EQ(absolute.head.host, "127.0.0.1:9");
  EXPECT_EQ(absolute.head.path, "/x");
  EXPECT_EQ(absolute.head.query, "y=1");
  EXPECT_TRUE(absolute.head.close);
  EXPECT_FALSE(Parse("GET / HTTP/1.0\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n").head.close);
}

TEST(HttpHead, OnlyOneByteRangeWithinTheBodyIsServed) {
  using Kind = ByteRange::Kind;
  struct Case {
    const char *value;
    Kind kind;
    // Both ends are inclusive offsets into a body of 1000 bytes, so the highest is 999: "bytes=-1"
    // asks for the last byte and gives 999 to 999. They are compared only for kPart.
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=0-99", Kind::kPart, 0, 99},
      {"BYTES=0-0", Kind::kPart, 0, 0},
      {"bytes= 7-9", Kind::kPart, 7, 9},
      {"bytes=5-", Kind::kPart, 5, 999},
      {"bytes=-1", Kind::kPart, 999, 999},
      {"bytes=0-5000", Kind::kPart, 0, 999}, // past the end: to the end, never beyond
      {"bytes=990-5000", Kind::kPart, 990, 999},
      {"bytes=1000-", Kind::kNone, 0, 0},
      {"bytes=2000-3000", Kind::kNone, 0, 0},
      {"bytes=-1000", Kind::kWhole, 0, 0},
      {"bytes=-5000", Kind::kWhole, 0, 0},
      {"bytes=-0", Kind::kWhole, 0, 0},
      {"bytes=0-1,2-3", Kind::kWhole, 0, 0},
      {"bytes=0-999,0-999", Kind::kWhole, 0, 0},
      {"bytes=-", Kind::kWhole, 0, 0},
      {"bytes=5-1", Kind::kWhole, 0, 0},
      {"bytes=a-b", Kind::kWhole, 0, 0},
      {"items=0-1", Kind::kWhole, 0, 0},
      {"bytes=", Kind::kWhole, 0, 0},
      {"bytes=1", Kind::kWhole, 0, 0},
      {"bytes=99999999999999999999-", Kind::kWhole, 0, 0},
  };
  for (const Case &c : cases) {
    // A start at or past the end is kNone: 1000 is one beyond the last offset. What is malformed,
    // has several ranges, or asks for a suffix of the full length or more is kWhole, and so is a
    // start of twenty nines, which does not fit in 64 bits.
    const ByteRange r = RangeOf(c.value, 1000);
    EXPECT_EQ(r.kind, c.kind) << c.value;
    if (c.kind == Kind::kPart) {
      EXPECT_EQ(r.first, c.first) << c.value;
      EXPECT_EQ(r.last, c.last) << c.value;
    }
  }
  // An empty body has no byte 0, so even the range that starts there cannot be met.
  EXPECT_EQ(RangeOf("bytes=0-", 0).kind, Kind::kNone);
}

TEST(HttpHead, ACookieIsFoundByName) {
  EXPECT_EQ(CookieValue("a=1; orbitshade-token-80=xyz; b=2", "orbitshade-token-80"), "xyz");
  EXPECT_EQ(CookieValue("a=1", "a"), "1");
  // The name must match in full, so "xa" does not answer for "a", and an "a" with no equals sign
  // is not a cookie.
  EXPECT_FALSE(CookieValue("xa=1; a", "a"));
}

TEST(Access, HostNamesAreReadWithoutTheirPort) {
  EXPECT_EQ(HostName("LOCALHOST:8080"), "localhost");
  EXPECT_EQ(HostName("localhost."), "localhost");
  EXPECT_EQ(HostName("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(HostName("[::1]:80"), "::1");
  // Addresses are brought to one spelling, and an IPv4 address mapped into IPv6 to its plain form,
  // so that later comparisons can be made on text.
  EXPECT_EQ(HostName("[0:0:0:0:0:0:0:1]"), "::1");
  EXPECT_EQ(HostName("[::ffff:127.0.0.1]"), "127.0.0.1");
  // An empty result means the text is no host: a port that is not a number or has six digits, a
  // bracket left open or followed by text, a name in brackets, or an IPv6 address without them.
  for (const char *bad : {"a:b", "[::1", "[::1]x", "[example.org]", "::1", "a:123456"})
    EXPECT_EQ(HostName(bad), "") << bad;
}

RequestHead Head(std::string_view path, std::string_view host, std::vector<HeadField> fields = {}) {
  RequestHead h;
  h.method = "GET";
  const std::size_t mark = path.find('?');
  h.path = path.substr(0, mark);
  // Without a question mark, mark + 1 would wrap round to 0 and the query would become the whole
  // path, hence the separate case.
  h.query = mark == std::string_view::npos ? std::string_view() : path.substr(mark + 1);
  h.target = path;
  h.version = "HTTP/1.1";
  h.host = host;
  h.fields = std::move(fields);
  return h;
}

TEST(Access, OnlyItsOwnHostsAreAnswered) {
  // One extra host name is configured and no token, so the host decides each result here.
  const Access access({{"box.example.org"}, {}});
  const Local loopback{"127.0.0.1", 8080}, lan{"192.168.1.5", 8080}, v6{"::1", 8080}, mapped{"::ffff:10.0.0.2", 80};
  // Over loopback, localhost, names under it and other 127 addresses pass, and the port is not
  // compared: 9000 is accepted on 8080.
  for (const char *host : {"127.0.0.1:8080", "localhost:9000", "LOCALHOST", "app.localhost", "127.0.0.2", "[::1]",
                           "box.example.org:8080"})
    EXPECT_EQ(access.Screen(Head("/api/plugins", host), loopback).status, 0) << host;
  // "localhost" must end the name, not begin it, and an address must be the one the connection
  // reached, so the LAN address fails here but passes on `lan` below.
  for (const char *host : {"evil.example.com", "localhost.evil.example.com", "192.168.1.5", "10.0.0.1:8080"})
    EXPECT_EQ(access.Screen(Head("/api/plugins", host), loopback).status, 421) << host;
  EXPECT_EQ(access.Screen(Head("/", "192.168.1.5:8080"), lan).status, 0);
  EXPECT_EQ(access.Screen(Head("/", "box.example.org"), lan).status, 0);
  EXPECT_EQ(access.Screen(Head("/", "localhost"), lan).status, 421) << "not reached on loopback";
  EXPECT_EQ(access.Screen(Head("/", "[::1]:8080"), v6).status, 0);
  EXPECT_EQ(access.Screen(Head("/", "10.0.0.2"), mapped).status, 0);
  EXPECT_EQ(access.Screen(Head("/", "evil.example.com"), lan).status, 421) << "the page too";
}

TEST(Access, OtherSitesPagesStartNoWork) {
  // With neither hosts nor a token set, a 403 can come only from the request's origin headers.
  const Access access({{}, {}});
  const Local local{"127.0.0.1", 8080};
  const std::string host = "127.0.0.1:8080";
  struct Case {
    std::string path;
    std::vector<HeadField> fields;
    int status;
  } cases[] = {
      {"/api/picture.png?width=4000", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"/api/tile/0/0/0.png", {{"Sec-Fetch-Site", "same-site"}}, 403}, // another port of the same host
      {"/api/tile/0/0/0.png", {{"Sec-Fetch-Site", "same-origin"}}, 0},
      {"/api/picture.png", {{"Sec-Fetch-Site", "none"}}, 0}, // typed, or a bookmark
      {"/api/plugins", {{"Origin", "http://evil.example.com"}}, 403},
      {"/api/plugins", {{"Origin", "null"}}, 403},
      {"/api/plugins", {{"Origin", "http://127.0.0.1:8080"}}, 0},
      {"/api/plugins", {{"Origin", "http://127.0.0.1:8081"}}, 403},
      {"/api/plugins", {}, 0}, // no browser
      {"/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 0}, // a link to the explorer
      {"/leaflet/leaflet.js", {{"Sec-Fetch-Site", "cross-site"}}, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(access.Screen(Head(c.path, host, c.fields), local).status, c.status) << c.path;
}

TEST(Access, TheTokenIsAskedOfWorkAndKeptInACookie) {
  const std::string token = "0123456789abcdef0123";
  const Access access({{}, token});
  const Local local{"127.0.0.1", 8080};
  const std::string host = "localhost:8080";
  EXPECT_EQ(access.Screen(Head("/api/plugins", host), local).status, 403);
  EXPECT_EQ(access.Screen(Head("/api/plugins", host, {{"Authorization", "Bearer " + token}}), local).status, 0);
  // The token must match in its full length: this one is a character too long and the next a
  // character too short.
  EXPECT_EQ(access.Screen(Head("/api/plugins", host, {{"Authorization", "Bearer " + token + "0"}}), local).status, 403);
  EXPECT_EQ(access.Screen(Head("/api/plugins", host, {{"Authorization", "Bearer 0123456789abcdef012"}}), local).status,
            403);
  // Browsers share a host's cookies between its ports, so the port in the name keeps two servers
  // on one machine from overwriting each other's token.
  const std::string cookie = "a=b; orbitshade-token-8080=" + token;
  EXPECT_EQ(access.Screen(Head("/api/plugins", host, {{"Cookie", cookie}}), local).status, 0);
  EXPECT_EQ(access.Screen(Head("/api/plugins", host, {{"Cookie", "orbitshade-token-8081=" + token}}), local).status,
            403) << "another server's";
  EXPECT_EQ(access.Screen(Head("/", host), local).status, 0) << "the page is the program's own";
  EXPECT_EQ(access.Screen(Head("/explorer.js", host), local).status, 0);

  // Opened with the token: a cookie only this server's requests carry, and
  // the same address without it.
  const std::string opened = "/?center=1,2&token=" + token + "&maxiter=5";
  const Screening s = access.Screen(Head(opened, host), local);
  EXPECT_EQ(s.status, 303);
  // The entries are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(s.headers.size(), 3u);
  // Only the token's item goes, with one ampersand, and the items on both sides keep their order.
  EXPECT_EQ(s.headers[0], "Location: /?center=1,2&maxiter=5");
  EXPECT_EQ(s.headers[1], "Set-Cookie: orbitshade-token-8080=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  // The page needs no token, but a wrong one is refused, not ignored.
  EXPECT_EQ(access.Screen(Head("/?token=nottheone", host), local).status, 403);
  // The host is still checked first.
  EXPECT_EQ(access.Screen(Head("/?token=" + token, "evil.example.com"), local).status, 421);
}

TEST(Access, TokensAreUnguessableAndCarriedAsTheyAre) {
  const std::string a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, b);
  EXPECT_EQ(TokenProblem(a), "");
  EXPECT_NE(TokenProblem("short"), "");
  // This text and the next are longer than the token accepted last, so their characters and not
  // their length are what is refused.
  EXPECT_NE(TokenProblem("has a space in it, and more"), "");
  EXPECT_NE(TokenProblem("semicolon;semicolon;semicolon"), "");
  EXPECT_EQ(TokenProblem("A-b.c_d~0123456789"), "");
}

} // namespace
} // namespace orbitshade::serve
