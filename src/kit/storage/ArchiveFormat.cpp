#include "kit/storage/ArchiveFormat_p.h"

#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/Sha256.h"
#include "kit/model/UuidText.h"
#include "kit/storage/ArchiveError.h"

#include <QFile>
#include <QtEndian>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace kestrovalen::Archive {

namespace {

using Json = nlohmann::json;

[[noreturn]] void fileFailed(int error)
{
    throw std::system_error(error, std::generic_category());
}

[[noreturn]] void decodingFailed(const char* what)
{
    throw std::runtime_error(what);
}

Json parse(QByteArrayView bytes)
{
    Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded())
        decodingFailed("The given data was not valid JSON.");
    return json;
}

const Json& member(const Json& object, const char* key)
{
    if (!object.is_object())
        decodingFailed("Expected to decode a dictionary.");
    const auto it = object.find(key);
    if (it == object.end())
        decodingFailed("A required key is missing.");
    return *it;
}

qint64 int64Member(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (value.is_number_unsigned() && value.get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        decodingFailed("Number does not fit.");
    if (!value.is_number_integer())
        decodingFailed("Expected an integer.");
    return value.get<qint64>();
}

QString stringMember(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_string())
        decodingFailed("Expected a string.");
    return QString::fromStdString(value.get_ref<const std::string&>());
}

QUuid uuidMember(const Json& object, const char* key)
{
    const auto id = parseUuid(stringMember(object, key));
    if (!id)
        decodingFailed("Attempted to decode UUID from invalid UUID string.");
    return *id;
}

QDateTime dateMember(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_number())
        decodingFailed("Expected a date.");
    const double ms = value.get<double>();
    // Far beyond any real date, and inside what QDateTime represents.
    if (!std::isfinite(ms) || std::fabs(ms) > 8.64e15)
        decodingFailed("Date out of range.");
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(ms)), Qt::UTC);
}

Json learnedJson(const LearnedTable& table)
{
    Json json = Json::object();
    for (const auto& [employer, fields] : table) {
        Json& byField = json[employer.toStdString()] = Json::object();
        for (const auto& [field, labels] : fields) {
            Json& list = byField[field.toStdString()] = Json::array();
            for (const QString& label : labels)
                list.push_back(label.toStdString());
        }
    }
    return json;
}

QByteArray dump(const Json& json)
{
    const std::string text = json.dump();
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace

Header header(const QString& path)
{
    File file = File::openForReading(path);
    return readHeader(file).header;
}

// File

File File::openForReading(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fileFailed(errno);
    return File(fd);
}

File File::createPrivate(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        fileFailed(errno);
    File file(fd);
    if (::fchmod(fd, 0600) != 0)
        fileFailed(errno);
    return file;
}

File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

File::~File()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

qsizetype File::read(char* data, qsizetype count)
{
    qsizetype done = 0;
    while (done < count) {
        const ssize_t n = ::read(m_fd, data + done, size_t(count - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fileFailed(errno);
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

void File::write(QByteArrayView first, QByteArrayView second)
{
    iovec parts[2] = {
        { const_cast<char*>(first.data()), size_t(first.size()) },
        { const_cast<char*>(second.data()), size_t(second.size()) },
    };
    int index = 0;
    while (index < 2) {
        if (parts[index].iov_len == 0) {
            ++index;
            continue;
        }
        const ssize_t n = ::writev(m_fd, parts + index, 2 - index);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fileFailed(errno);
        }
        size_t left = size_t(n);
        while (index < 2 && left >= parts[index].iov_len) {
            left -= parts[index].iov_len;
            parts[index].iov_len = 0;
            ++index;
        }
        if (index < 2) {
            parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
            parts[index].iov_len -= left;
        }
    }
}

void File::sync()
{
    if (::fsync(m_fd) != 0)
        fileFailed(errno);
}

void File::close()
{
    const int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        fileFailed(errno);
}

// Framing

HeaderRead readHeader(File& file)
{
    char start[magicSize];
    if (file.read(start, magicSize) != magicSize || QByteArrayView(start, magicSize) != QByteArrayView(magic, magicSize))
        throw ArchiveError(ArchiveError::Case::notAnArchive);
    const auto length = readLength(file);
    if (!length || *length > maxHeaderLength)
        throw ArchiveError(ArchiveError::Case::damaged);
    QByteArray bytes(qsizetype(*length), Qt::Uninitialized);
    if (file.read(bytes.data(), bytes.size()) != bytes.size())
        throw ArchiveError(ArchiveError::Case::damaged);

    const Json json = parse(bytes);
    Header header;
    header.accountID = uuidMember(json, "accountID");
    header.archiveID = uuidMember(json, "archiveID");
    header.createdAt = dateMember(json, "createdAt");
    header.documentCount = int64Member(json, "documentCount");
    header.format = int64Member(json, "format");
    header.wrappedKey = stringMember(json, "wrappedKey");
    if (header.format != currentFormat)
        throw ArchiveError(ArchiveError::Case::newerFormat);
    return { std::move(header), Sha256::hex(bytes) };
}

std::optional<quint32> readLength(File& file)
{
    char bytes[4];
    if (file.read(bytes, 4) != 4)
        return std::nullopt;
    return qFromBigEndian<quint32>(bytes);
}

std::array<char, 4> lengthBytes(quint32 length)
{
    std::array<char, 4> bytes;
    qToBigEndian(length, bytes.data());
    return bytes;
}

QString keyContext(const QUuid& archiveID)
{
    return QLatin1String(labels::archiveContext) + QLatin1Char('|') + lowerUuid(archiveID);
}

QString context(const Header& header, const QString& hash, qint64 sequence)
{
    return QLatin1String(labels::archiveRecordContext) + QLatin1Char('|') + lowerUuid(header.archiveID) + QLatin1Char('|')
        + QString::number(sequence) + QLatin1Char('|') + hash;
}

// Header and records

QByteArray encodeHeader(const Header& header)
{
    Json json = Json::object();
    json["accountID"] = upperUuid(header.accountID).toStdString();
    json["archiveID"] = upperUuid(header.archiveID).toStdString();
    json["createdAt"] = header.createdAt.toMSecsSinceEpoch();
    json["documentCount"] = header.documentCount;
    json["format"] = header.format;
    json["wrappedKey"] = header.wrappedKey.toStdString();
    return dump(json);
}

QByteArray encodeLearned(const LearnedTable& table)
{
    return dump(learnedJson(table));
}

LearnedTable decodeLearned(QByteArrayView bytes)
{
    const Json json = parse(bytes);
    if (!json.is_object())
        decodingFailed("Expected to decode a dictionary.");
    LearnedTable table;
    for (const auto& [employer, fields] : json.items()) {
        if (!fields.is_object())
            decodingFailed("Expected to decode a dictionary.");
        auto& byField = table[QString::fromStdString(employer)];
        for (const auto& [field, labels] : fields.items()) {
            if (!labels.is_array())
                decodingFailed("Expected to decode an array.");
            QStringList& list = byField[QString::fromStdString(field)];
            list.reserve(qsizetype(labels.size()));
            for (const Json& label : labels) {
                if (!label.is_string())
                    decodingFailed("Expected a string.");
                list.append(QString::fromStdString(label.get_ref<const std::string&>()));
            }
        }
    }
    return table;
}

QByteArray encodeEnd(const EndRecord& end)
{
    return dump(Json { { "documents", end.documents }, { "records", end.records } });
}

EndRecord decodeEnd(QByteArrayView bytes)
{
    const Json json = parse(bytes);
    return { int64Member(json, "records"), int64Member(json, "documents") };
}

} // namespace kestrovalen::Archive
