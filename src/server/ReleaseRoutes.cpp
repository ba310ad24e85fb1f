#include "server/ServerContext.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

namespace kestrovalen::server {

namespace {

constexpr int64_t feedLimit = 64 * 1024;

// Only plain names of files directly in the release folder: no paths, no
// hidden files, no links.
bool isReleaseName(const std::string& name)
{
    static const std::regex plain("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
    return std::regex_match(name, plain);
}

void feed(ServerContext& context, const Request&, Response& response)
{
    QFile file(QDir(context.options.releasesDir).filePath(QStringLiteral("linux.json")));
    if (context.options.releasesDir.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > feedLimit)
        throw HttpError {404, messages::notFound};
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        throw HttpError {404, messages::notFound};
    }
    answerFile(response, std::make_shared<BlobStore::Reader>(fd, int64_t(info.st_size)));
}

} // namespace

void addReleaseRoutes(Router& http, ServerContext& context)
{
    http.route("GET", "/api/v1/apps/linux", guarded(context, feed));
    http.route("GET", R"(/releases/([^/]+))", guarded(context, download));
}

} // namespace kestrovalen::server
