#pragma once

#include "server/BlobStore.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovalen::server {

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// The value of one hexadecimal digit, either case; -1 for any other byte.
[[nodiscard]] int hexDigit(char c);

// A request as the engine parsed it, whole: routes never see the wire.
struct Request {
    std::string method;
    std::string path; // percent-decoded, without the query
    Headers headers;
    std::multimap<std::string, std::string> params; // query, and a form route's fields
    // The body when it is held in memory; an upload arrives in `upload`
    // instead and stays on disk. Its route may decode it in place, as
    // nothing reads it after the route.
    mutable std::string body;
    std::shared_ptr<BlobStore::Incoming> upload;
    // The whole path, then the segments its route left open.
    std::vector<std::string> matches;
    std::string remoteAddr; // the client, behind a trusted proxy too
    // What the application holds for the request until its route has run,
    // or until it is dropped: the storage its upload reserved when its
    // credential was checked.
    mutable std::shared_ptr<void> held;

    [[nodiscard]] bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
    // The first value, or empty.
    [[nodiscard]] std::string header(const std::string& name) const;
    [[nodiscard]] bool hasParam(const std::string& name) const { return params.count(name) > 0; }
    [[nodiscard]] std::string param(const std::string& name) const;
    [[nodiscard]] int64_t bodySize() const;
};

class Deferred;

struct Response {
    int status = -1;
    Headers headers;
    std::string body;
    // An answer sent from a file in pieces instead of `body`; with
    // `rangeable`, a Range header may ask for parts of it.
    std::shared_ptr<BlobStore::Reader> file;
    bool rangeable = false;
    // Set by a route that answers later, instead of an answer: the worker
    // is free at once, and `later` gets the request's Deferred, through
    // which the answer comes from any thread. The request stays as it is
    // until then, and waits where it can be pushed out like any wait.
    std::function<void(const std::shared_ptr<Deferred>& answer)> later;

    void setHeader(const std::string& name, const std::string& value);
    [[nodiscard]] std::string header(const std::string& name) const;
    void setContent(std::string content, const std::string& type);
    void setFile(std::shared_ptr<BlobStore::Reader> reader, const std::string& type, bool mayBeRanged);
};

// A request whose route answers later (Response::later).
class Deferred {
public:
    virtual ~Deferred() = default;
    // Takes the request for its answer, as a worker would: from now on it
    // is no longer pushed out, and `send` ends it. False once it was pushed
    // out: nothing of the request may then be touched.
    [[nodiscard]] virtual bool take() = 0;
    // The answer of a request taken.
    virtual void send(Response answer) = 0;
    // Calls `withdraw` once when the request is pushed out before it was
    // taken (at once when it was already), so that what it waits for can
    // forget it. Not called for a request taken.
    virtual void whenPushedOut(std::function<void()> withdraw) = 0;
};

using Handler = std::function<void(const Request&, Response&)>;

// What a route's requests must show: a device's session (Authorization), an
// account-service user (X-Kestrovalen-User), either of the two, or an
// employer's inbox link (X-Kestrovalen-Inbox). A request with a body has it
// checked before any of the body is read, and before it hears anything of
// the route's limits; one to such a route without a body, before its
// handler runs. A handler checks its credential before anything else.
enum class Credential { None, Session, User, SessionOrUser, Inbox };

// What a route's requests may carry. A route takes no body unless it says
// so; the engine reads a body only once its route is known, within that
// route's limit, and after the route's credential was checked.
struct BodyRule {
    enum class Kind { None, Json, Form, Upload };
    Kind kind = Kind::None;
    uint64_t limit = 0;
    // A form's most fields.
    size_t fields = 0;
};

// Routes by method and a pattern that must match the whole decoded path,
// compared segment by segment: a "*" segment takes any one non-empty
// segment. No pattern language runs over the path, so its length costs only
// a linear scan.
class Router {
public:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
        Credential credential = Credential::None;
        BodyRule body;
    };

    // Every route says which credential its handler requires.
    void route(const char* method, const std::string& pattern, Credential credential, Handler handler);
    // Lets the route of exactly this method and pattern take a body; false
    // when there is no such route.
    bool takeBody(const char* method, const std::string& pattern, BodyRule body);
    // The route for the request, the segments its "*" took stored in the
    // request; absent when no pattern matches. HEAD finds the GET routes.
    [[nodiscard]] const Route* find(Request& request) const;
    [[nodiscard]] const std::vector<Route>& routes() const { return m_routes; }

private:
    std::vector<Route> m_routes;
};

// "%XX" decoded; with `plusIsSpace`, "+" too (queries and forms).
[[nodiscard]] std::string percentDecoded(std::string_view text, bool plusIsSpace);
// Adds "a=b&c=d" to the parameters; false, adding none, when there are more
// than `most` of them.
bool addParams(std::string_view text, std::multimap<std::string, std::string>& params,
               size_t most = std::numeric_limits<size_t>::max());

// One satisfiable byte range of a file, both ends included.
struct ByteRange {
    int64_t first = 0;
    int64_t last = 0;
};
// The ranges a Range header asks of a file of `size` bytes: empty to send
// the whole file (no header, a malformed one, too many parts or parts that
// overlap), nullopt when none of them can be satisfied (416).
[[nodiscard]] std::optional<std::vector<ByteRange>> requestedRanges(std::string_view header, int64_t size);
inline constexpr size_t maximumRanges = 8;

} // namespace kestrovalen::server
