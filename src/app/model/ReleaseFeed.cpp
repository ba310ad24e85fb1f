/*
 * Asks for a release description over HTTP, checks its signature and streams the release itself
 * into an open file. The answer to fetch goes through decode to become a Release, and verify then
 * tests that Release against the text signedText builds. Both requests get their curl handle from
 * makeHandle and hand arriving bytes to receive, which finds its target, limit and outcome in a
 * Sink on the caller's stack. The steps are independent: decode looks at no signature and download
 * computes no checksum, so a caller has to run those checks itself.
 */
#include "app/model/ReleaseFeed.h"

#include "kit/core/Base64.h"
#include "kit/crypto/Ed25519.h"

#include <QScopeGuard>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <unistd.h>

namespace kestrovalen::ReleaseFeed {

namespace {

constexpr const char* userAgent = "Kestrovalen-Linux/0.1";
constexpr qint64 feedLimit = 64 * 1024;

void initialiseCurlOnce()
{
    // Requests may start on several threads at once; the first one initialises curl while the
    // others wait here until that is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// One easy handle per request: no cookies, no cache, no redirects.
Handle makeHandle(const QUrl& url, const QByteArray& encoded)
{
    initialiseCurlOnce();
    Handle handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle)
        return handle;
    CURL* curl = handle.get();
    Q_UNUSED(url);
    curl_easy_setopt(curl, CURLOPT_URL, encoded.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is the final answer: fetch hands a 302 back with its own status and body.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this curl may use signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    return handle;
}

// Where a body goes and how that went. With `body` set the bytes are appended in memory, otherwise
// they are written to `fd`; `limit` counts the bytes of the whole body.
struct Sink {
    QByteArray* body = nullptr;
    int fd = -1;
    qint64 limit = 0;
    qint64 written = 0;
    bool tooLong = false;
    bool failed = false;
};

// Returning anything but `length` makes curl abort the transfer with a write error; the flags in
// the sink keep the reason.
size_t receive(char* data, size_t size, size_t count, void* target)
{
    auto* sink = static_cast<Sink*>(target);
    const size_t length = size * count;
    // A body of exactly `limit` bytes passes. With a limit of 65536 and 65000 written, a piece of
    // 536 is taken and one of 537 is dropped whole.
    if (sink->written + qint64(length) > sink->limit) {
        sink->tooLong = true;
        return 0;
    }
    if (sink->body) {
        sink->body->append(data, qsizetype(length));
    } else {
        // A write may take only part of the data: of 16384 bytes perhaps 10000, then the loop
        // offers the other 6384.
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(sink->fd, data + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                sink->failed = true;
                return 0;
            }
            done += size_t(n);
        }
    }
    sink->written += qint64(length);
    return length;
}

// Called by curl at least once a second, also while nothing arrives.
int stopWhenCancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A value other than 0 aborts the transfer, so download gives its error text for a cancelled
    // load too.
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

} // namespace

std::optional<Release> decode(QByteArrayView body)
{
    // With exceptions off, malformed text yields a discarded value, which is no object and ends in
    // the next test.
    const nlohmann::json object = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    const auto version = object.find("version");
    const auto url = object.find("url");
    const auto sha256 = object.find("sha256");
    const auto size = object.find("size");
    if (version == object.end() || !version->is_string() || url == object.end() || !url->is_string()
        || sha256 == object.end() || !sha256->is_string() || size == object.end() || !size->is_number_integer())
        return std::nullopt;
    Release release;
    release.version = QString::fromStdString(version->get<std::string>());
    release.url = QUrl(QString::fromStdString(url->get<std::string>()), QUrl::StrictMode);
    if (!release.url.isValid() || release.url.isRelative())
        return std::nullopt;
    release.sha256 = QString::fromStdString(sha256->get<std::string>());
    // Numbers from 2^63 upwards fit the unsigned type but not qint64, and would change their value
    // in the conversion below.
    if (size->is_number_unsigned() && size->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    release.size = size->get<qint64>();
    const auto signature = object.find("signature");
    if (signature != object.end() && signature->is_string())
        release.signature = Base64::decode(QString::fromStdString(signature->get<std::string>())).value_or(QByteArray());
    return release;
}

QByteArray signedText(QStringView platform, const Release& release)
{
    // The bytes must match what was signed exactly: five lines in this order, each ended by a line
    // break, the size in decimal. Any change here invalidates existing signatures.
    return QByteArrayLiteral("kestrovalen-release-v1\n") + platform.toUtf8() + '\n' + release.version.toUtf8() + '\n'
        + release.sha256.toUtf8() + '\n' + QByteArray::number(release.size) + '\n';
}

bool verify(const Release& release, QByteArrayView publicKey)
{
    if (publicKey.size() != 32 || release.signature.size() != 64)
        return false;
    // The platform is fixed, so a signature made over another platform's text fails here.
    return Ed25519::verify(publicKey, signedText(u"linux", release), release.signature);
}

std::optional<Answer> fetch(const QUrl& url, std::chrono::milliseconds timeout)
{
    const QByteArray encoded = url.toEncoded();
    Handle handle = makeHandle(url, encoded);
    if (!handle)
        return std::nullopt;
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeout.count()));
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    // curl does not copy the header list; it has to live until the transfer is over.
    const auto freeHeaders = qScopeGuard([&] { curl_slist_free_all(headers); });
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    Answer answer;
    Sink sink {&answer.body, -1, feedLimit};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // A feed above feedLimit ends here as well, because receive then refuses the data.
    if (curl_easy_perform(curl) != CURLE_OK)
        return std::nullopt;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

// The descriptor stays open and belongs to the caller, and a failed load can leave part of the
// body in it. A deadline of zero or less becomes 1 ms, since curl takes 0 as no limit.
std::optional<QString> download(const QUrl& url, int fd, qint64 limit, std::chrono::milliseconds deadline,
    const std::atomic<bool>& cancelled)
{
    const QString failed = QStringLiteral("Die neue Version konnte nicht geladen werden.");
    const QByteArray encoded = url.toEncoded();
    Handle handle = makeHandle(url, encoded);
    if (!handle)
        return failed;
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // A server that trickles a byte now and then stays above any speed
    // limit; the whole download has a deadline.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(std::max<std::chrono::milliseconds::rep>(deadline.count(), 1)));
    // curl calls the progress function only when progress is switched on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &stopWhenCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
    Sink sink {nullptr, fd, limit};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // An overlong body also makes this call fail, so `tooLong` is tested before the result.
    const CURLcode result = curl_easy_perform(curl);
    // A body longer than the signed size cannot be the release: the
    // checksum will say so.
    if (sink.tooLong)
        return std::nullopt;
    // The status is not examined: a body that is not the release fails the
    // checksum.
    if (result != CURLE_OK || sink.failed)
        return failed;
    return std::nullopt;
}

} // namespace kestrovalen::ReleaseFeed
