#include "kit/crypto/Share.h"

#include "kit/crypto/Base64.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/network/ServerJson_p.h"

#include <QtEndian>

namespace kestrovalen::Share {

namespace {

const QString use = QString::fromLatin1(labels::shareContext);

[[noreturn]] void malformed()
{
    throw CryptoError(CryptoError::Case::malformed);
}

// Compact JSON with "/" written as "\/", as the recipient's reader expects
// of every header; outside strings JSON has no "/" to confuse.
QByteArray headerJson(const Header& header)
{
    Json files = Json::array();
    for (const Header::Entry& entry : header.files)
        files.push_back({ { "name", answer::utf8(entry.name) }, { "type", answer::utf8(entry.type) }, { "size", entry.size } });
    Json json { { "v", header.v }, { "files", std::move(files) } };
    answer::put(json, "note", header.note);
    return QByteArray::fromStdString(json.dump()).replace("/", "\\/");
}

Header readHeader(QByteArrayView bytes)
{
    const Json json = answer::parse(bytes);
    answer::requireObject(json);
    Header header;
    header.v = answer::integer(json, "v");
    header.note = answer::optionalText(json, "note");
    const Json& files = answer::member(json, "files");
    if (!files.is_array())
        throw AnswerDecodingError(AnswerDecodingError::Case::typeMismatch, QStringLiteral("key \"files\": expected an array"));
    for (const Json& file : files)
        header.files.push_back({ answer::text(file, "name"), answer::text(file, "type"), answer::integer(file, "size") });
    return header;
}

} // namespace

QByteArray bundle(const std::vector<File>& files, const std::optional<QString>& note)
{
    Header header;
    if (note && !note->isEmpty())
        header.note = note;
    qsizetype total = 0;
    for (const File& file : files) {
        header.files.push_back({ file.name, file.type, qint64(file.data.size()) });
        total += file.data.size();
    }
    const QByteArray json = headerJson(header);
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian(quint32(json.size()), out.data());
    out.reserve(4 + json.size() + total);
    out += json;
    for (const File& file : files)
        out += file.data;
    return out;
}

Sealed seal(const std::vector<File>& files, const std::optional<QString>& note, const SymmetricKey& key)
{
    return { Envelope::seal(bundle(files, note), key, use), Base64URL::encode(key.view()) };
}

Opened open(QByteArrayView ciphertext, QStringView keyText)
{
    SymmetricKey key;
    const auto raw = Base64URL::decode(keyText);
    if (!raw || !SymmetricKey::fromBytes(*raw, &key))
        malformed();
    const QByteArray plain = Envelope::open(ciphertext, key, use);
    if (plain.size() < 4)
        malformed();
    const qint64 headerSize = qFromBigEndian<quint32>(plain.constData());
    if (plain.size() - 4 < headerSize)
        malformed();
    const Header header = readHeader(QByteArrayView(plain).sliced(4, headerSize));

    Opened opened { header.note, {} };
    qint64 offset = 4 + headerSize;
    for (const Header::Entry& entry : header.files) {
        if (entry.size < 0 || entry.size > plain.size() - offset)
            malformed();
        opened.files.push_back({ entry.name, entry.type, plain.sliced(offset, entry.size) });
        offset += entry.size;
    }
    return opened;
}

} // namespace kestrovalen::Share
