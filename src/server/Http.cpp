/*
 * Matches requests to routes and parses the text inside them: percent escapes, query or form
 * fields, and Range headers. Patterns are split into segments by the same function that later
 * splits a request's path, so the router compares two lists of strings. A route has to be
 * registered before its body rule can be set, and registration should be over before lookups
 * start, because a lookup returns a pointer into the route vector. Malformed input is reported
 * through return values or left as literal text.
 */
#include "server/Http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kestrovalen::server {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

// Strips only spaces and tabs, and returns a view into the caller's text, so that text must
// outlive the result.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::optional<int64_t> decimal(std::string_view text)
{
    int64_t value = 0;
    // Eighteen digits at most reach 999,999,999,999,999,999, which fits an int64_t, so a longer
    // number is refused before it is parsed.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character it can't use, so "12x" is caught by
    // comparing the end pointer. It also accepts a minus sign, hence the check for negatives.
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// The segments after each "/" of a path that starts with one.
std::vector<std::string> pathSegments(std::string_view path)
{
    std::vector<std::string> segments;
    // The path must not be empty here: removing a prefix from an empty view is undefined. Empty
    // segments are kept, so "/" gives one empty segment and "/a/" gives "a" and "".
    path.remove_prefix(1);
    while (true) {
        const size_t slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return segments;
        path.remove_prefix(slash + 1);
    }
}

} // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Both sides are folded, which makes "Content-Type" and "content-type" the same key. The
        // casts matter because tolower is undefined for negative char values.
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

std::string Request::header(const std::string& name) const
{
    const auto it = headers.find(name);
    // A missing header and an empty one look alike here; hasHeader tells them apart.
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::param(const std::string& name) const
{
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

int64_t Request::bodySize() const
{
    return upload ? upload->size() : int64_t(body.size());
}

void Response::setHeader(const std::string& name, const std::string& value)
{
    // A value is never allowed to start another line of the answer.
    if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n: ") != std::string::npos)
        return;
    // The map is a multimap, so the old values are erased first, whatever their case, to leave
    // just one. A refused value returns above this and leaves the earlier one in place.
    headers.erase(name);
    headers.emplace(name, value);
}

std::string Response::header(const std::string& name) const
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

void Response::setContent(std::string content, const std::string& type)
{
    body = std::move(content);
    // Content and file replace each other: setting one drops the other, so the later call decides
    // what the answer carries.
    file.reset();
    setHeader("Content-Type", type);
}

void Response::setFile(std::shared_ptr<BlobStore::Reader> reader, const std::string& type, bool mayBeRanged)
{
    body.clear();
    file = std::move(reader);
    rangeable = mayBeRanged;
    setHeader("Content-Type", type);
}

void Router::route(const char* method, const std::string& pattern, Credential credential, Handler handler)
{
    m_routes.push_back(Route {method, pathSegments(pattern), std::move(handler), credential, {}});
}

bool Router::takeBody(const char* method, const std::string& pattern, BodyRule body)
{
    const std::vector<std::string> segments = pathSegments(pattern);
    for (Route& route : m_routes) {
        // The pattern is compared as text, so "*" here equals only a literal "*" and not whatever
        // it would match in a request.
        if (route.method == method && route.segments == segments) {
            route.body = body;
            return true;
        }
    }
    return false;
}

const Router::Route* Router::find(Request& request) const
{
    if (request.path.empty() || request.path.front() != '/')
        return nullptr;
    const std::string& method = request.method == "HEAD" ? std::string("GET") : request.method;
    const std::vector<std::string> segments = pathSegments(request.path);
    for (const Route& route : m_routes) {
        // Comparing segment counts first keeps the indexing below in range, and means a "*" can't
        // stretch over several segments.
        if (route.method != method || route.segments.size() != segments.size())
            continue;
        std::vector<std::string> matches {request.path};
        bool fits = true;
        for (size_t i = 0; i < segments.size() && fits; ++i) {
            if (route.segments[i] == "*")
                fits = !segments[i].empty();
            else
                fits = route.segments[i] == segments[i];
            if (fits && route.segments[i] == "*")
                matches.push_back(segments[i]);
        }
        if (fits) {
            // Stored only once the whole pattern fits, so a failed lookup leaves the request's
            // matches as they were. The first fitting route in registration order wins.
            request.matches = std::move(matches);
            return &route;
        }
    }
    return nullptr;
}

std::string percentDecoded(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An incomplete or invalid escape is copied through literally: "%4" and "%zz" stay as they
        // are, while "%41" becomes "A" (4 * 16 + 1 = 65).
        if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += char(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool addParams(std::string_view text, std::multimap<std::string, std::string>& params, size_t most)
{
    // Counted before any is decoded: a form of a million fields costs no
    // more than its bytes.
    size_t fields = 0;
    for (size_t at = 0; at <= text.size() && most != std::numeric_limits<size_t>::max();) {
        const size_t end = std::min(text.find('&', at), text.size());
        // Empty fields, as in "a=1&&b=2", are not counted, matching the loop below that skips
        // them.
        fields += end > at ? 1 : 0;
        if (fields > most)
            return false;
        at = end + 1;
    }
    while (!text.empty()) {
        const size_t end = std::min(text.find('&'), text.size());
        const std::string_view pair = text.substr(0, end);
        // The last field has no "&" after it, so the removal is capped at what is left.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (pair.empty())
            continue;
        // Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or
        // value. Only the first "=" separates: "a=b=c" gives "a" the value "b=c".
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            params.emplace(percentDecoded(pair, true), std::string());
        else
            params.emplace(percentDecoded(pair.substr(0, equals), true), percentDecoded(pair.substr(equals + 1), true));
    }
    return true;
}

std::optional<std::vector<ByteRange>> requestedRanges(std::string_view header, int64_t size)
{
    std::vector<ByteRange> ranges;
    header = trimmed(header);
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit)
        return ranges;
    header.remove_prefix(unit.size());
    bool anyAsked = false;
    while (!header.empty()) {
        const size_t end = std::min(header.find(','), header.size());
        const std::string_view part = trimmed(header.substr(0, end));
        header.remove_prefix(std::min(end + 1, header.size()));
        if (part.empty())
            continue;
        // Past this many the client gets the whole file.
        if (anyAsked && ranges.size() >= maximumRanges)
            return std::vector<ByteRange> {};
        anyAsked = true;
        const size_t dash = part.find('-');
        if (dash == std::string_view::npos)
            return std::vector<ByteRange> {};
        const std::string_view from = part.substr(0, dash);
        const std::string_view to = part.substr(dash + 1);
        ByteRange range;
        if (from.empty()) {
            const auto suffix = decimal(to);
            if (!suffix)
                return std::vector<ByteRange> {};
            // A zero-length suffix, or any suffix of an empty file, is well formed but can't be
            // satisfied. It is skipped, though it still counts as asked.
            if (*suffix == 0 || size == 0)
                continue;
            // A suffix counts back from the end: "-200" of 1000 bytes is 800 to 999, and "-5000"
            // is cut to 0 to 999.
            range = {size - std::min(*suffix, size), size - 1};
        } else {
            const auto first = decimal(from);
            const auto last = to.empty() ? std::optional<int64_t>(std::max<int64_t>(size - 1, 0)) : decimal(to);
            // The order is checked only when an end was given. "2000-" on a 1000-byte file is
            // therefore unsatisfiable rather than malformed.
            if (!first || !last || (!to.empty() && *last < *first))
                return std::vector<ByteRange> {};
            if (*first >= size)
                continue;
            range = {*first, std::min(*last, size - 1)};
        }
        ranges.push_back(range);
    }
    // Tells "bytes=" with no parts, which gets the whole file, from parts that all lie outside it,
    // which give nullopt.
    if (!anyAsked)
        return std::vector<ByteRange> {};
    if (ranges.empty())
        return std::nullopt;
    // Overlaps are looked for in a sorted copy, so the ranges go back in the order the client
    // asked. Since ends are inclusive, 0-99 and 100-199 pass, but 0-99 and 99-150 overlap.
    std::vector<ByteRange> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].first <= sorted[i - 1].last)
            return std::vector<ByteRange> {};
    }
    return ranges;
}

} // namespace kestrovalen::server
