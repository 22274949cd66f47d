// SPDX-License-Identifier: GPL-2.0-only
// The API against other web pages and against connections that hold it:
// requests naming another host or posted from another site, bodies over the
// limit, too many event streams and requests that stop half-sent. Each is
// sent as raw bytes, and ordinary requests must be answered meanwhile.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "webapi/webapi_fixture.h"

namespace {

using test::json;
using test::WebApi;
using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:port, closed with the object.
class Connection {
public:
    explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "cannot connect to port " << port;
    }
    ~Connection() { close(fd_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void send_text(const std::string &text)
    {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), 0), ssize_t(text.size()));
    }

    // Sends up to `total` bytes of body until the peer refuses them; the
    // bytes it took.
    size_t send_body(size_t total)
    {
        const std::string block(1 << 16, '0');
        size_t sent = 0;
        while (sent < total) {
            ssize_t n = ::send(fd_, block.data(), std::min(block.size(), total - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        return sent;
    }

    // What arrives until `enough` holds, the peer closes or `patience` passes.
    std::string read(const std::function<bool(const std::string &)> &enough,
                     std::chrono::milliseconds patience = 20s)
    {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!enough(got)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    std::string status_line()
    {
        std::string got = read([](const std::string &s) { return s.find("\r\n") != std::string::npos; });
        return got.substr(0, got.find("\r\n"));
    }
    std::string until_closed()
    {
        return read([](const std::string &) { return false; });
    }
    bool closed() const { return closed_; }
    // True while the server has sent nothing and has not closed.
    bool quiet() const
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

private:
    int fd_;
    bool closed_ = false;
};

class WebApiSafety : public WebApi {
protected:
    std::string host() const { return "127.0.0.1:" + std::to_string(api->port()); }

    // A whole request with Connection: close; the server's answer.
    std::string exchange(const std::string &head, const std::string &body = "")
    {
        Connection c(api->port());
        c.send_text(head + "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
        return c.until_closed();
    }

    // The ordinary request of a page, on its own connection.
    void expect_state_answered()
    {
        std::string answer = exchange("GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_NE(answer.find("\"server\""), std::string::npos) << answer;
    }

    std::string extension()
    {
        return json::parse(http->Get("/api/settings")->body)["settings"]["SIP_LOCAL_PHONE_NUM"];
    }
};

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Host names another server (a page that rebound its name to 127.0.0.1),
// or a state-changing request carries a foreign Origin (a page posting
// across sites, text/plain needing no preflight): 403, and nothing changes.
TEST_F(WebApiSafety, RequestsNamingAnotherHostOrPostedFromAnotherSiteAreRefused)
{
    const std::string port = std::to_string(api->port());
    const std::string change = R"({"settings":{"SIP_LOCAL_PHONE_NUM":"666"}})";
    struct Case {
        std::string method;
        std::string host;
        std::string origin;  // empty: none
        const char *status;
        const char *reason;
    };
    const Case cases[] = {
        {"POST", "127.0.0.1:" + port, "http://attacker.example", "403", "other sites"},
        {"POST", "127.0.0.1:" + port, "null", "403", "other sites"},
        {"POST", "127.0.0.1:" + port, "http://localhost:" + port, "403", "other sites"},
        {"POST", "127.0.0.1:" + port, "http://127.0.0.1:1", "403", "other sites"},
        {"POST", "attacker.example:" + port, "http://attacker.example:" + port, "403", "answers only to"},
        {"POST", "attacker.example:" + port, "", "403", "answers only to"},
        {"GET", "attacker.example:" + port, "", "403", "answers only to"},
        {"GET", "attacker.example", "", "403", "answers only to"},
        {"GET", "127.0.0.1", "", "403", "answers only to"},
        {"GET", "127.0.0.1:1", "", "403", "answers only to"},
        {"GET", "", "", "403", "answers only to"},
    };
    for (const Case &c : cases) {
        std::string head = c.method + " /api/settings HTTP/1.1\r\nContent-Type: text/plain\r\n";
        if (!c.host.empty())
            head += "Host: " + c.host + "\r\n";
        if (!c.origin.empty())
            head += "Origin: " + c.origin + "\r\n";
        std::string answer = exchange(head, c.method == "POST" ? change : "");
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << head << answer;
        EXPECT_NE(answer.find(c.reason), std::string::npos) << head << answer;
    }
    EXPECT_EQ(extension(), "2000");

    // This server's own names, with no Origin or its own, are served.
    const std::string served[][2] = {
        {"127.0.0.1:" + port, ""},
        {"localhost:" + port, ""},
        {"127.0.0.1:" + port, "http://127.0.0.1:" + port},
        {"localhost:" + port, "http://localhost:" + port},
    };
    for (const auto &[name, origin] : served) {
        std::string head = "POST /api/settings HTTP/1.1\r\nHost: " + name + "\r\n";
        if (!origin.empty())
            head += "Origin: " + origin + "\r\n";
        std::string answer = exchange(head, R"({"settings":{"SIP_LOCAL_PHONE_NUM":"4711"}})");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << head << answer;
    }
    EXPECT_EQ(extension(), "4711");
    // A read from another page's script is served (the browser keeps the
    // answer from that page); the page itself loads under either name.
    EXPECT_EQ(
        exchange("GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://attacker.example\r\n")
            .rfind("HTTP/1.1 200", 0),
        0u);
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

// A body over the limit is refused on its Content-Length, before it is
// read: the 400 MB announced never arrive, yet the answer comes, and nothing
// was set aside for them.
TEST_F(WebApiSafety, BodiesOverTheLimitAreRefusedBeforeTheyAreRead)
{
    long before = resident_kib();
    Connection huge(api->port());
    huge.send_text("POST /api/settings HTTP/1.1\r\nHost: " + host() +
                   "\r\nContent-Type: application/json\r\nContent-Length: 400000000\r\n\r\n{\"se");
    EXPECT_EQ(huge.status_line(), "HTTP/1.1 413 Payload Too Large");
    expect_state_answered();
    EXPECT_LT(resident_kib() - before, 64 * 1024) << "kB resident before: " << before;

    // Nor is the body read after the answer: the connection ends, and a
    // client that goes on sending finds it closed long before 400 MB.
    EXPECT_LT(huge.send_body(400'000'000), size_t(64) << 20);

    // Chunks would be gathered without a bound: a body needs a length.
    Connection chunked(api->port());
    chunked.send_text("POST /api/settings HTTP/1.1\r\nHost: " + host() +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n");
    chunked.send_body(16 * 0x10000);
    EXPECT_EQ(chunked.status_line(), "HTTP/1.1 411 Length Required");

    // At the limit a body is read (and judged on its content).
    std::string at_limit =
        exchange("POST /api/settings HTTP/1.1\r\nHost: " + host() + "\r\n", std::string(1 << 20, ' '));
    EXPECT_EQ(at_limit.rfind("HTTP/1.1 400", 0), 0u) << at_limit.substr(0, 200);
}

// A refused request ends its connection unread: what its body holds is
// never taken for the next request, however it was refused.
TEST_F(WebApiSafety, RefusedRequestsEndTheirConnectionWithTheirBodyUnread)
{
    const std::string port = std::to_string(api->port());
    const std::string next = "GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(next.size()) + "\r\n";
    struct Case {
        std::string head;
        const char *status;
    };
    const Case cases[] = {
        {"POST /api/settings HTTP/1.1\r\nHost: attacker.example:" + port + "\r\n" + length, "403"},
        {"POST /api/settings HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://attacker.example\r\n" +
             length,
         "403"},
        {"POST /api/settings HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 400000000\r\n", "413"},
        {"POST /api/settings HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n", "411"},
        // A client that waits for "100 Continue" is refused without it.
        {"POST /api/settings HTTP/1.1\r\nHost: " + host() + "\r\nExpect: 100-continue\r\n" +
             "Content-Length: 400000000\r\n",
         "413"},
    };
    for (const Case &c : cases) {
        Connection connection(api->port());
        connection.send_text(c.head + "\r\n" + next);
        std::string answer = connection.until_closed();
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.head << answer;
        EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << c.head << answer;
        EXPECT_TRUE(connection.closed()) << c.head;
    }
}

// A request without Content-Length has no body: it is answered at once,
// not after the library has waited for the connection to end.
TEST_F(WebApiSafety, RequestsWithoutALengthHaveNoBody)
{
    struct Case {
        const char *request_line;
        const char *status;
    };
    const Case cases[] = {
        {"POST /api/client/close", "HTTP/1.1 200 OK"},   {"POST /api/client/connect", "HTTP/1.1 200 OK"},
        {"POST /api/clock", "HTTP/1.1 400 Bad Request"},  // it needs an action
        {"POST /api/nothing", "HTTP/1.1 404 Not Found"}, {"PUT /api/settings", "HTTP/1.1 404 Not Found"},
    };
    Connection c(api->port());
    for (const Case &row : cases) {
        c.send_text(std::string(row.request_line) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        std::string answer = c.read([](const std::string &s) {
            size_t end = s.find("\r\n\r\n");
            size_t length = s.find("Content-Length: ");
            return end != std::string::npos && length < end &&
                   s.size() >= end + 4 + std::stoul(s.substr(length + 16));
        });
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), row.status) << row.request_line << ": " << answer;
    }
    EXPECT_FALSE(c.closed());
}

// Event streams beyond the bound get 503 at once and leave the pool to the
// ordinary requests; a stream that ends frees its place.
TEST_F(WebApiSafety, EventStreamsBeyondTheBoundAreRefusedAndOrdinaryRequestsAnswered)
{
    std::vector<std::unique_ptr<Connection>> streams;
    int open = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
        streams.push_back(std::make_unique<Connection>(api->port()));
        streams.back()->send_text("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        std::string status = streams.back()->status_line();
        if (status == "HTTP/1.1 200 OK")
            ++open;
        else if (status == "HTTP/1.1 503 Service Unavailable")
            ++refused;
        else
            ADD_FAILURE() << "stream " << i << ": " << status;
    }
    EXPECT_EQ(open, 16);
    EXPECT_EQ(refused, 24);
    expect_state_answered();

    // Close the open streams; each server side ends at its next write.
    streams.clear();
    auto one_more_opens = [&] {
        post("/api/clock", {{"action", "advance"}, {"ms", 0}});  // an event for every stream
        Connection c(api->port());
        c.send_text("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        return c.status_line() == "HTTP/1.1 200 OK";
    };
    EXPECT_TRUE(test::wait_until(one_more_opens, 30s));
}

// Another site's page cannot take the event streams or make the API build
// large answers: twenty <img> tags pointing at the stream leave the page
// its own, and every read that holds a stream or costs memory is refused
// to what the browser marks as another site's, as the changes are.
TEST_F(WebApiSafety, ReadsThatHoldAStreamOrCostMemoryAreRefusedToOtherSites)
{
    const std::string own = "http://" + host();
    auto status_of = [&](Connection &c, const std::string &path, const std::string &headers) {
        c.send_text("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers + "\r\n");
        return c.status_line();
    };
    std::vector<std::unique_ptr<Connection>> images;
    for (int i = 0; i < 20; ++i) {
        images.push_back(std::make_unique<Connection>(api->port()));
        EXPECT_EQ(
            status_of(*images.back(), "/api/events",
                      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"),
            "HTTP/1.1 403 Forbidden");
    }
    Connection page(api->port());
    EXPECT_EQ(status_of(page, "/api/events", "Sec-Fetch-Site: same-origin\r\n"), "HTTP/1.1 200 OK");

    const char *paths[] = {"/api/events", "/api/frame.raw", "/api/frame.png?zoom=8", "/api/log", "/api/tap"};
    const std::string refused[] = {
        "Sec-Fetch-Site: cross-site\r\n",  // <img>, no-cors fetch()
        "Sec-Fetch-Site: same-site\r\n",   // a page on another port of this machine
        "Origin: http://attacker.example\r\nSec-Fetch-Site: cross-site\r\n",
        "Origin: http://localhost:1\r\n",
    };
    const std::string served[] = {
        "",  // tools
        "Sec-Fetch-Site: same-origin\r\n",
        "Sec-Fetch-Site: none\r\n",  // an address the person typed
        "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n",
    };
    for (const char *path : paths) {
        for (const std::string &headers : refused) {
            Connection c(api->port());
            EXPECT_EQ(status_of(c, path, headers), "HTTP/1.1 403 Forbidden") << path << "\n" << headers;
        }
        for (const std::string &headers : served) {
            Connection c(api->port());
            EXPECT_EQ(status_of(c, path, headers), "HTTP/1.1 200 OK") << path << "\n" << headers;
        }
    }
    // The page itself opens from a link on another site, and small reads
    // are served (the browser keeps their answers from that site).
    for (const char *path : {"/", "/api/state"}) {
        Connection c(api->port());
        EXPECT_EQ(status_of(c, path, "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"),
                  "HTTP/1.1 200 OK")
            << path;
    }
}

// Requests that stop half-sent hold no thread the page needs, and each is
// closed after the read timeout.
TEST_F(WebApiSafety, HalfSentRequestsAreTimedOutAndOrdinaryRequestsAnswered)
{
    std::vector<std::unique_ptr<Connection>> stalled;
    for (int i = 0; i < 60; ++i) {
        stalled.push_back(std::make_unique<Connection>(api->port()));
        // Half a header block, or half a body.
        stalled.back()->send_text(i % 2 ? "GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\nAcc"
                                        : "POST /api/key HTTP/1.1\r\nHost: " + host() +
                                              "\r\nContent-Length: 20\r\n\r\n{\"key\"");
    }
    expect_state_answered();
    for (const auto &c : stalled)
        EXPECT_TRUE(c->quiet()) << "a stalled request was closed before the ordinary one was answered";
    for (size_t i = 0; i < stalled.size(); ++i) {
        std::string answer = stalled[i]->until_closed();
        EXPECT_TRUE(stalled[i]->closed()) << "request " << i << " is still open";
        EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << i << ": " << answer;
    }
}

}  // namespace
