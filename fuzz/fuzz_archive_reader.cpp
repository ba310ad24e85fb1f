// Reading any file as an archive must end in items or one of the typed
// errors, never in a crash, a hang or another exception.
//
// The first input byte picks what the rest is:
//   0: the archive file itself (framing, header, lengths, sealing);
//   1: plaintext records, each a kind byte, a 2-byte big-endian length and
//      the payload, sealed here into a genuine archive so that the record
//      decoders and the document/chunk sequencing get exercised too.
#include "kit/core/Base64.h"
#include "kit/core/DecodingError.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/storage/ArchiveError.h"
#include "kit/storage/ArchiveFormat_p.h"
#include "kit/storage/ArchiveReader.h"
#include "kit/storage/ArchiveWriter.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

using namespace kestrovalen;

namespace {

const AccountKeys& keys()
{
    static const AccountKeys keys { RecoveryKey(QByteArray(32, '\x2a')) };
    return keys;
}

// The header of one archive written with the fixed keys, and its file key.
struct Template {
    QByteArray prefix;
    Archive::Header header;
    QString hash;
    SymmetricKey key;
};

const Template& archiveTemplate()
{
    static const Template made = [] {
        const QString path = QDir::tempPath() + QStringLiteral("/fuzz-archive-template-") + QString::number(::getpid());
        {
            ArchiveWriter writer(path, keys(), 1);
            writer.finish();
        }
        Template t;
        Archive::File file = Archive::File::openForReading(path);
        auto read = Archive::readHeader(file);
        t.header = read.header;
        t.hash = read.hash;
        QFile whole(path);
        (void)whole.open(QIODevice::ReadOnly);
        t.prefix = whole.read(12 + qFromBigEndian<quint32>(whole.peek(12).constData() + 8));
        QFile::remove(path);
        const QByteArray raw = Envelope::open(*Base64::decode(t.header.wrappedKey), keys().archiveKey(),
            Archive::keyContext(t.header.archiveID));
        (void)SymmetricKey::fromBytes(raw, &t.key);
        return t;
    }();
    return made;
}

QByteArray sealRecords(QByteArrayView input)
{
    const Template& t = archiveTemplate();
    QByteArray file = t.prefix;
    qint64 sequence = 0;
    for (qsizetype at = 0; at + 3 <= input.size();) {
        const quint8 kind = quint8(input[at]);
        const qsizetype length = qFromBigEndian<quint16>(input.data() + at + 1);
        const QByteArrayView payload = input.sliced(at + 3, std::min(length, input.size() - at - 3));
        at += 3 + payload.size();
        QByteArray plain(1, char(kind));
        plain.append(payload);
        const QByteArray sealed = Envelope::seal(plain, t.key, Archive::context(t.header, t.hash, sequence++));
        const auto length32 = Archive::lengthBytes(quint32(sealed.size()));
        file.append(length32.data(), 4).append(sealed);
    }
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView input(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const QByteArray file = data[0] == 1 ? sealRecords(input) : input.toByteArray();

    // An anonymous in-memory file, reached through its /proc path.
    const int fd = ::memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, file.constData(), size_t(file.size())) != file.size())
        abort();
    const QString path = QStringLiteral("/proc/self/fd/") + QString::number(fd);
    try {
        (void)Archive::header(path);
        ArchiveReader reader(path, keys());
        while (reader.next()) {
        }
    } catch (const ArchiveError&) {
    } catch (const DecodingError&) {
    } catch (const CryptoError&) {
    }
    ::close(fd);
    return 0;
}
