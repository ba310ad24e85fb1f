/*
 * Answers two GET routes from the configured release folder: a small JSON description, parsed
 * before it is sent on, and the release files by name, streamed from an open descriptor. A missing
 * folder setting, an unfit name and an unusable file all end in the same 404, thrown as HttpError
 * for the guarded() wrapper to answer.
 */
#include "server/ServerContext.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovalen::server {

namespace {

constexpr int64_t feedLimit = 64 * 1024;

// Only plain names of files directly in the release folder: no paths, no
// hidden files, no links.
bool isReleaseName(const std::string& name)
{
    auto plain = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The rule for the first character rules out ".." as well: "app-1.2.zip" passes, ".app" and
    // "a/b" do not.
    return !name.empty() && name.size() <= 128 && plain(name.front())
        && std::all_of(name.begin(), name.end(), [&](char c) { return plain(c) || c == '.' || c == '_' || c == '-'; });
}

void feed(ServerContext& context, const Request&, Response& response)
{
    QFile file(QDir(context.options.releasesDir).filePath(QStringLiteral("linux.json")));
    // The empty setting has to be refused, since QDir takes an empty path for the working
    // directory. The size is checked before readAll() brings the file into memory.
    if (context.options.releasesDir.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > feedLimit)
        throw HttpError {404, messages::notFound};
    // With exceptions off, malformed text gives a discarded value, which is no object and so ends
    // in the 404 below.
    const json release = json::parse(file.readAll().toStdString(), nullptr, false);
    if (!release.is_object())
        throw HttpError {404, messages::notFound};
    response.setHeader("Cache-Control", "no-cache");
    answerJson(response, 200, release);
}

void download(ServerContext& context, const Request& request, Response& response)
{
    const std::string name = request.matches.size() > 1 ? std::string(request.matches[1]) : std::string();
    if (context.options.releasesDir.isEmpty() || !isReleaseName(name))
        throw HttpError {404, messages::notFound};
    const std::string path = QDir(context.options.releasesDir).filePath(QString::fromStdString(name)).toStdString();
    // The type and size are asked of the descriptor, not the path, so they belong to the very file
    // that is streamed even if the name is given to another meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // A directory opens for reading and fails only the type check, so its descriptor must be
        // closed here.
        if (fd >= 0)
            ::close(fd);
        throw HttpError {404, messages::notFound};
    }
    answerFile(response, std::make_shared<BlobStore::Reader>(fd, int64_t(info.st_size)));
}

} // namespace

void addReleaseRoutes(Router& http, ServerContext& context)
{
    http.route("GET", "/api/v1/apps/linux", Credential::None, guarded(context, feed));
    http.route("GET", "/releases/*", Credential::None, guarded(context, download));
}

} // namespace kestrovalen::server
