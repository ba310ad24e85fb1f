/*
 * Packs files and an optional note into one byte string, encrypts it, and takes the result apart
 * again. The sealing side hands the output of bundle to the envelope and returns the key beside it
 * as text; open goes the other way and checks the announced lengths before it slices. Both
 * directions share the same field lists, so names written and names read stay in step.
 */
#include "kit/crypto/Share.h"

#include "kit/core/Base64.h"
#include "kit/core/JsonCoding_p.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/ProtocolLabels.h"

#include <QtEndian>

namespace kestrovalen::Share {

namespace {

const QString use = QString::fromLatin1(labels::shareContext);

[[noreturn]] void malformed()
{
    throw CryptoError(CryptoError::Case::malformed);
}

// Writing passes a const Header and reading a mutable one; H deduces to either, so one list serves
// both.
template <typename F, typename H>
void headerFields(F&& f, H& header)
{
    f("v", header.v);
    f("note", header.note);
    f("files", header.files);
}

// Compact JSON with "/" written as "\/", as the recipient's reader expects
// of every header; outside strings JSON has no "/" to confuse.
QByteArray headerJson(const Header& header)
{
    Json json = Json::object();
    headerFields(answer::Writer { json }, header);
    return QByteArray::fromStdString(json.dump()).replace("/", "\\/");
}

Header readHeader(QByteArrayView bytes)
{
    const Json json = answer::parse(bytes);
    answer::requireObject(json);
    Header header;
    headerFields(answer::Reader { json }, header);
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
    // The prefix must count the JSON after its slashes were escaped, as those are the bytes that
    // follow it.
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

template <typename F, typename E>
void entryFields(F&& f, E& entry)
{
    f("name", entry.name);
    f("type", entry.type);
    f("size", entry.size);
}

void from_json(const Json& json, Header::Entry& entry)
{
    answer::requireObject(json);
    entryFields(answer::Reader { json }, entry);
}

void to_json(Json& json, const Header::Entry& entry)
{
    json = Json::object();
    entryFields(answer::Writer { json }, entry);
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
    // Held in 64 bits, so a prefix above 2147483647 stays positive in the check and the offset
    // below.
    const qint64 headerSize = qFromBigEndian<quint32>(plain.constData());
    if (plain.size() - 4 < headerSize)
        malformed();
    const Header header = readHeader(QByteArrayView(plain).sliced(4, headerSize));

    Opened opened { header.note, {} };
    qint64 offset = 4 + headerSize;
    for (const Header::Entry& entry : header.files) {
        // Compares with what is left instead of adding size to offset, so a huge announced size
        // cannot overflow. With 100 plain bytes and a 46-byte header, offset starts at 50; an
        // entry of 30 moves it to 80, and a next one of 25 exceeds the 20 left and throws.
        if (entry.size < 0 || entry.size > plain.size() - offset)
            malformed();
        opened.files.push_back({ entry.name, entry.type, plain.sliced(offset, entry.size) });
        offset += entry.size;
    }
    return opened;
}

} // namespace kestrovalen::Share
