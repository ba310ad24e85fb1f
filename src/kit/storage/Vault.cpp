#include "kit/storage/Vault.h"

#include "kit/core/JsonCoding_p.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/EnvelopePieces.h"
#include "kit/crypto/Hkdf.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/Sha256.h"
#include "kit/model/DocumentCoder.h"
#include "kit/model/DocumentJson_p.h"
#include "kit/model/DocumentMerge.h"
#include "kit/network/RemoteItem.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/storage/AccountMovedError.h"
#include "kit/storage/ArchiveFormat_p.h"
#include "kit/storage/FileChangedError.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/SignedOutError.h"
#include "kit/storage/Vault_p.h"

#include <QDir>
#include <QScopeGuard>
#include <QStandardPaths>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>

namespace kestrovalen {

using namespace JsonCoding;
using namespace vaultdetail;

namespace {

QDateTime sortDate(const Document& document)
{
    return document.date ? *document.date : document.createdAt;
}

QString stateContext()
{
    return QString::fromLatin1(labels::localState);
}

} // namespace

// LocalState JSON

namespace {

constexpr std::array<std::pair<std::string_view, Vault::Op::Kind>, 4> opNames { {
    { "upload", Vault::Op::Kind::upload },
    { "update", Vault::Op::Kind::update },
    { "delete", Vault::Op::Kind::remove },
    { "replace", Vault::Op::Kind::replace },
} };

std::string opName(Vault::Op::Kind kind)
{
    for (const auto& [name, value] : opNames) {
        if (value == kind)
            return std::string(name);
    }
    return {};
}

std::string key(const QString& text)
{
    return text.toStdString();
}

// As the shared coder writes: compact, invalid text replaced, never thrown.
std::string compact(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The same, into wiped storage: an entry's text holds its file key.
WipedString compactWiped(const Json& value)
{
    WipedString out;
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, WipedString>(out), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return out;
}

WipedString encodeEntry(const Vault::Entry& entry)
{
    Json value = Json::object();
    value["doc"] = DocumentJson::fromDocument(entry.doc);
    value["revision"] = entry.revision;
    if (entry.blobHash)
        value["blobHash"] = fromString(*entry.blobHash);
    value["dirty"] = entry.dirty;
    if (entry.fileBase)
        value["fileBase"] = fromString(*entry.fileBase);
    if (entry.asImported)
        value["asImported"] = true;
    if (entry.fromInbox)
        value["fromInbox"] = true;
    if (entry.replacedOver)
        value["replacedOver"] = fromString(*entry.replacedOver);
    if (entry.base)
        value["base"] = DocumentJson::fromDocument(*entry.base);
    if (entry.madeAt != 0)
        value["madeAt"] = entry.madeAt;
    if (entry.restoredOffline)
        value["restoredOffline"] = true;
    if (entry.heldForRestore)
        value["heldForRestore"] = true;
    return compactWiped(value);
}

// An id as JSON text, as the coder writes it: a UUID's text needs no escapes.
std::string quotedKey(const QUuid& id)
{
    return '"' + key(upperUuid(id)) + '"';
}

} // namespace

// The entries are nearly all of the state and are written on every change,
// so their texts are joined here rather than built into one JSON tree: an
// unchanged entry costs a comparison instead of an encoding.
QByteArray Vault::LocalState::toJson(EncodedEntries* encoded) const
{
    EncodedEntries fresh;
    // Each entry's key as JSON text, and its text.
    std::vector<std::pair<std::string, const WipedString*>> texts;
    texts.reserve(entries.size());
    for (const auto& [id, entry] : entries) {
        // In the entries' order, so each goes in at the end of fresh. A text
        // reused moves over with its node, not copied.
        EncodedEntries::iterator slot;
        const auto found = encoded ? encoded->find(id) : EncodedEntries::iterator();
        if (encoded && found != encoded->end() && found->second.first == entry)
            slot = fresh.insert(fresh.end(), encoded->extract(found));
        else
            // emplace, not operator[]: a default Entry would draw a random file key.
            slot = fresh.emplace_hint(fresh.end(), id, std::pair<Entry, WipedString> { entry, encodeEntry(entry) });
        texts.emplace_back(quotedKey(id), &slot->second.second);
    }
    // All keys are quoted texts of one length: sorting the quoted keys sorts the keys.
    std::sort(texts.begin(), texts.end());

    // Written as the JSON coder would, without a tree of small objects per
    // queued operation: an import queues thousands.
    std::string ops = "[";
    for (const Op& op : outbox) {
        if (ops.size() > 1)
            ops += ',';
        ops += "{\"" + opName(op.kind) + "\":{\"_0\":" + quotedKey(op.id) + "}}";
    }
    ops += ']';
    const std::string head = "{\"cursor\":" + std::to_string(cursor) + ",\"entries\":{";
    std::string tail = "}";
    if (lastSync)
        tail += ",\"lastSync\":" + compact(fromDate(*lastSync));
    tail += ",\"learned\":" + compact(Archive::learnedJson(learned)) + ",\"outbox\":" + ops;
    if (serverOffset)
        tail += ",\"serverOffset\":" + std::to_string(*serverOffset);
    if (stampSeen)
        tail += ",\"stampSeen\":" + compact(fromDate(*stampSeen));
    const auto putIds = [&tail](const char* name, const std::set<QUuid>& ids) {
        if (ids.empty())
            return;
        tail += ",\"" + std::string(name) + "\":[";
        for (const QUuid& id : ids)
            tail += (tail.back() == '[' ? "" : ",") + quotedKey(id);
        tail += ']';
    };
    putIds("unlisted", unlisted);
    putIds("withdrawn", withdrawn);
    tail += '}';

    // Built in place at its exact length: the text is the caller's, and a
    // buffer that grew would leave an unwiped copy behind, as would a copy
    // out of wiped storage held beside it.
    qsizetype length = qsizetype(head.size() + tail.size());
    for (size_t index = 0; index < texts.size(); ++index)
        length += (index > 0 ? 1 : 0) + qsizetype(texts[index].first.size()) + 1 + qsizetype(texts[index].second->size());
    QByteArray out;
    out.reserve(length);
    const auto put = [&](std::string_view piece) {
        Q_ASSERT(out.size() + qsizetype(piece.size()) <= length);
        out.append(piece.data(), qsizetype(piece.size()));
    };
    put(head);
    for (size_t index = 0; index < texts.size(); ++index) {
        if (index > 0)
            put(",");
        put(texts[index].first);
        put(":");
        put(*texts[index].second);
    }
    put(tail);
    if (encoded)
        *encoded = std::move(fresh);
    return out;
}

namespace {

// Decodes the entries as they come. The tree decoder met the entries in
// key order, stopped at the first fault, and of keys naming the same id
// (in another case) kept the last in that order; the same outcome comes
// from keeping every fault by key and the greatest key per id.
class EntryDecoder {
public:
    explicit EntryDecoder(std::map<QUuid, Vault::Entry>& entries, const Path& entriesPath)
        : m_entries(entries)
        , m_path(entriesPath)
    {
    }

    void restart()
    {
        m_entries.clear();
        m_faults.clear();
        m_otherKeys.clear();
    }

    void add(const std::string& key, const Json& value)
    {
        try {
            const Path path = m_path.child(key);
            const QUuid id = uuid(Json(key), path);
            const Json& object = JsonCoding::object(value, path);
            Vault::Entry entry { DocumentJson::toDocument(member(object, "doc", path), path.child("doc")),
                int64(member(object, "revision", path), path.child("revision")), std::nullopt,
                boolean(member(object, "dirty", path), path.child("dirty")) };
            if (const Json* hash = optionalMember(object, "blobHash"))
                entry.blobHash = string(*hash, path.child("blobHash"));
            if (const Json* base = optionalMember(object, "fileBase"))
                entry.fileBase = string(*base, path.child("fileBase"));
            if (const Json* imported = optionalMember(object, "asImported"))
                entry.asImported = boolean(*imported, path.child("asImported"));
            if (const Json* filed = optionalMember(object, "fromInbox"))
                entry.fromInbox = boolean(*filed, path.child("fromInbox"));
            if (const Json* over = optionalMember(object, "replacedOver"))
                entry.replacedOver = string(*over, path.child("replacedOver"));
            if (const Json* base = optionalMember(object, "base"))
                entry.base = DocumentJson::toDocument(*base, path.child("base"));
            if (const Json* made = optionalMember(object, "madeAt"))
                entry.madeAt = int64(*made, path.child("madeAt"));
            if (const Json* restored = optionalMember(object, "restoredOffline"))
                entry.restoredOffline = boolean(*restored, path.child("restoredOffline"));
            if (const Json* held = optionalMember(object, "heldForRestore"))
                entry.heldForRestore = boolean(*held, path.child("heldForRestore"));
            m_faults.erase(key);
            place(key, id, std::move(entry));
        } catch (...) {
            m_faults.insert_or_assign(key, std::current_exception());
        }
    }

    // Raises the fault the tree decoder would have met first.
    void check() const
    {
        if (!m_faults.empty())
            std::rethrow_exception(m_faults.begin()->second);
    }

private:
    void place(const std::string& key, const QUuid& id, Vault::Entry&& entry)
    {
        // Keys are nearly always the canonical form; only others are kept.
        const std::string canonical = upperUuid(id).toStdString();
        const auto held = m_entries.find(id);
        if (held != m_entries.end()) {
            const auto other = m_otherKeys.find(id);
            const std::string& heldKey = other != m_otherKeys.end() ? other->second : canonical;
            if (key < heldKey)
                return;
        }
        m_entries.insert_or_assign(id, std::move(entry));
        if (key == canonical)
            m_otherKeys.erase(id);
        else
            m_otherKeys.insert_or_assign(id, key);
    }

    std::map<QUuid, Vault::Entry>& m_entries;
    const Path& m_path;
    std::map<std::string, std::exception_ptr> m_faults;
    std::map<QUuid, std::string> m_otherKeys;
};

// Reads the state's JSON like the tree parser would, except that the members
// of the top-level "entries" object are handed to the decoder one by one as
// each is complete and never enter the tree: a tree of every entry costs several
// times the state file, on top of the documents built from it. Syntax is
// checked by the same parser as everywhere, so what passes is exactly what
// parse() accepts.
class StateReader {
public:
    explicit StateReader(EntryDecoder& take)
        : m_take(take)
    {
    }

    Json root;

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return scalar(value); }
    bool string(std::string& value) { return scalar(value); }
    bool binary(Json::binary_t& value) { return scalar(std::move(value)); }

    bool start_object(std::size_t)
    {
        // Before place(): only an "entries" member of the top-level object is read entry by entry.
        const bool entries = m_stack.size() == 1 && m_atEntries;
        m_stack.push_back(place(Json::value_t::object));
        if (entries)
            m_streaming = true;
        return true;
    }
    bool start_array(std::size_t)
    {
        m_stack.push_back(place(Json::value_t::array));
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    bool key(std::string& name)
    {
        if (m_stack.size() == 1) {
            // The last of repeated keys wins, as in the tree: a later
            // "entries" starts the entries afresh.
            m_atEntries = name == "entries";
            if (m_atEntries)
                m_take.restart();
        }
        if (inEntries()) {
            m_entryKey = name;
            return true;
        }
        m_element = &m_stack.back()->operator[](name);
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&)
    {
        return false;
    }

private:
    // Directly inside the streamed "entries" object, whose tree stays empty.
    bool inEntries() const { return m_streaming && m_stack.size() == 2; }

    template <typename Value>
    bool scalar(Value&& value)
    {
        place(std::forward<Value>(value));
        if (inEntries())
            deliver();
        return true;
    }

    bool end()
    {
        m_stack.pop_back();
        if (m_streaming && m_stack.size() == 1)
            m_streaming = false;
        else if (inEntries())
            deliver();
        return true;
    }

    void deliver()
    {
        m_take.add(m_entryKey, m_entry);
        m_entry = Json();
    }

    template <typename Value>
    Json* place(Value&& value)
    {
        if (m_stack.empty()) {
            root = Json(std::forward<Value>(value));
            return &root;
        }
        if (inEntries()) {
            m_entry = Json(std::forward<Value>(value));
            return &m_entry;
        }
        Json& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.emplace_back(std::forward<Value>(value));
            return &parent.back();
        }
        *m_element = Json(std::forward<Value>(value));
        return m_element;
    }

    EntryDecoder& m_take;
    std::vector<Json*> m_stack;
    Json* m_element = nullptr;
    bool m_atEntries = false;
    bool m_streaming = false;
    std::string m_entryKey;
    Json m_entry;
};

// The state file opened while it is read: its plain text passes through one
// small wiped buffer on its way to the parser and never lies whole in
// memory, nor does the sealed file. What the parser gets is not yet
// authenticated: nothing built from it may leave before finish() accepted
// the tag. Throws what PrivateFile::Reader and Envelope::open() throw.
class SealedStateInput {
public:
    SealedStateInput(PrivateFile::Reader& file, const SymmetricKey& key, QStringView context)
        : m_file(file)
    {
        char head[Envelope::headSize];
        if (m_file.read(head, Envelope::headSize) != Envelope::headSize)
            throw CryptoError(CryptoError::Case::unsupportedVersion);
        m_opener = std::make_unique<Envelope::Opener>(QByteArrayView(head, Envelope::headSize), key, context);
    }
    ~SealedStateInput() { secureWipe(m_plain.data(), m_plain.size()); }
    SealedStateInput(const SealedStateInput&) = delete;
    SealedStateInput& operator=(const SealedStateInput&) = delete;

    // The plain text, one character at a time, as the parser reads it.
    struct Iterator {
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        SealedStateInput* input = nullptr; // none: the end

        reference operator*() const { return *input->m_at; }
        Iterator& operator++()
        {
            ++input->m_at;
            return *this;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.atEnd() == b.atEnd(); }

    private:
        bool atEnd() const { return !input || input->exhausted(); }
    };
    Iterator begin() { return Iterator { this }; }
    static Iterator end() { return Iterator {}; }

    // Opens what the parser left unread and checks the tag.
    void finish()
    {
        while (!exhausted())
            m_at = m_end;
        // Shorter than an envelope's overhead, as open() tells it.
        if (m_held != Envelope::tagSize)
            throw CryptoError(CryptoError::Case::unsupportedVersion);
        m_opener->finish(QByteArrayView(m_cipher.data(), m_held));
    }

private:
    static constexpr qsizetype pieceSize = 1 << 16;

    // Whether the text is at its end; opens the next piece when one is due.
    bool exhausted()
    {
        while (m_at == m_end) {
            // The last bytes read are held back: at the file's end they are the tag.
            const qsizetype got = m_file.read(m_cipher.data() + m_held, pieceSize);
            if (got == 0)
                return true;
            const qsizetype total = m_held + got;
            const qsizetype ready = std::max<qsizetype>(0, total - Envelope::tagSize);
            m_opener->update(QByteArrayView(m_cipher.data(), ready), m_plain.data());
            m_held = total - ready;
            std::memmove(m_cipher.data(), m_cipher.data() + ready, size_t(m_held));
            m_at = m_plain.data();
            m_end = m_at + ready;
        }
        return false;
    }

    PrivateFile::Reader& m_file;
    std::unique_ptr<Envelope::Opener> m_opener;
    std::array<char, pieceSize + Envelope::tagSize> m_cipher;
    qsizetype m_held = 0;
    std::array<char, pieceSize> m_plain;
    const char* m_at = nullptr;
    const char* m_end = nullptr;
};

// The state from the JSON text that parse feeds to the reader; parse
// gives whether the text was valid JSON.
Vault::LocalState decodeState(const std::function<bool(StateReader& reader)>& parse)
{
    const Path top;
    const Path entriesPath = top.child("entries");
    Vault::LocalState state;
    EntryDecoder entries(state.entries, entriesPath);
    StateReader reader(entries);
    if (!parse(reader))
        fail(DecodingError::Case::dataCorrupted, {}, QStringLiteral("The given data was not valid JSON."));
    const Json& root = reader.root;
    object(root, top);
    object(member(root, "entries", top), entriesPath);
    entries.check();

    state.cursor = int64(member(root, "cursor", top), top.child("cursor"));

    const Path outboxPath = top.child("outbox");
    const Json& ops = array(member(root, "outbox", top), outboxPath);
    for (size_t index = 0; index < ops.size(); ++index) {
        const Path path = outboxPath.at(qsizetype(index));
        const Json& op = object(ops[index], path);
        if (op.size() != 1)
            fail(DecodingError::Case::dataCorrupted, path, QStringLiteral("Invalid number of keys found, expected one."));
        const std::string& name = op.begin().key();
        const auto known = std::find_if(opNames.begin(), opNames.end(), [&](const auto& pair) { return pair.first == name; });
        if (known == opNames.end())
            fail(DecodingError::Case::dataCorrupted, path,
                QStringLiteral("Cannot initialize Op from invalid String value %1").arg(QString::fromStdString(name)));
        const Path casePath = path.child(name);
        const QUuid id = uuid(member(object(op.begin().value(), casePath), "_0", casePath), casePath.child("_0"));
        state.outbox.push_back(Vault::Op { known->second, id, 0 });
    }

    state.learned = Archive::learnedTable(member(root, "learned", top), top.child("learned"));

    if (const Json* last = optionalMember(root, "lastSync"))
        state.lastSync = date(*last, top.child("lastSync"));
    if (const Json* seen = optionalMember(root, "stampSeen"))
        state.stampSeen = date(*seen, top.child("stampSeen"));
    if (const Json* offset = optionalMember(root, "serverOffset"))
        state.serverOffset = storableMilliseconds(int64(*offset, top.child("serverOffset")));
    const auto readIds = [&](const char* name, std::set<QUuid>& into) {
        const Json* listed = optionalMember(root, name);
        if (!listed)
            return;
        const Path path = top.child(name);
        const Json& ids = array(*listed, path);
        for (size_t index = 0; index < ids.size(); ++index)
            into.insert(uuid(ids[index], path.at(qsizetype(index))));
    };
    readIds("unlisted", state.unlisted);
    readIds("withdrawn", state.withdrawn);
    return state;
}

} // namespace

Vault::LocalState Vault::LocalState::fromJson(QByteArrayView bytes)
{
    return decodeState([&](StateReader& reader) { return Json::sax_parse(bytes.begin(), bytes.end(), &reader); });
}

// Construction and the local store

Vault::Vault(AccountRecord record, AccountKeys keys, MasterKey master, const std::optional<QString>& token,
    const QString& root)
    : m_record(std::move(record))
    , m_keys(std::move(keys))
    , m_master(std::move(master))
    , m_client(std::make_unique<ServerClient>(m_record.server.url, token))
    , m_dir(root + QLatin1Char('/') + lowerUuid(m_record.accountID))
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
    , m_pause(sleepingPause())
{
    PrivateFile::makeFolder(m_dir + QStringLiteral("/blobs"));
    // An unreadable state file fails the opening: starting empty would let
    // the next save replace documents that are only unreadable for now.
    if (const auto file = PrivateFile::Reader::open(m_dir + QStringLiteral("/state.kestrovalen"))) {
        // Opened and parsed piece by piece: at no time does memory hold the
        // whole file, sealed or plain, beside the documents built from it.
        const SymmetricKey key = m_master.localStateKey();
        const auto input = std::make_unique<SealedStateInput>(*file, key, stateContext());
        m_state = decodeState([&](StateReader& reader) {
            const bool parsed = Json::sax_parse(input->begin(), input->end(), &reader);
            // A damaged or foreign file is a crypto failure, whatever it parsed to.
            input->finish();
            return parsed;
        });
        for (Op& op : m_state.outbox)
            op.serial = m_nextSerial++;
    }
    seeHeldStamps();
    settleStagedBlobs();
}

// At opening, a staged file that the saved state names is moved into place
// (the crash came between the save and the move) and any other is dropped
// (before the save, or after a save that left it behind), as are temporary
// files that a crash left in the middle of a write. A staged file of a
// document the state names may be its only copy: one that cannot be read
// fails the opening, as an unreadable state file does, and only one read
// and found to hold another blob goes.
void Vault::settleStagedBlobs()
{
    const QString staged = QStringLiteral("*") + stagedSuffix();
    const QString temporary = QStringLiteral("*") + PrivateFile::temporaryInfix() + QStringLiteral("*");
    for (const QString& name : QDir(m_dir).entryList({ temporary }, QDir::Files | QDir::Hidden))
        removeQuietly(m_dir + QLatin1Char('/') + name);
    const QDir blobs(m_dir + QStringLiteral("/blobs"));
    for (const QString& name : blobs.entryList({ staged, temporary }, QDir::Files | QDir::Hidden)) {
        const QString path = blobs.filePath(name);
        if (!name.endsWith(stagedSuffix())) {
            removeQuietly(path);
            continue;
        }
        const auto id = parseUuid(QStringView(name).chopped(stagedSuffix().size()));
        const auto entry = id ? m_state.entries.find(*id) : m_state.entries.end();
        if (entry == m_state.entries.end()) {
            removeQuietly(path);
            continue;
        }
        const std::optional<QByteArray> bytes = PrivateFile::read(path);
        if (!bytes)
            continue;
        if (entry->second.blobHash != Sha256::hex(*bytes)) {
            removeQuietly(path);
            continue;
        }
        try {
            PrivateFile::move(path, blobPath(*id));
        } catch (const FileError&) {
            // Read from where it is until a later save moves it.
            m_staged.insert(*id);
        }
    }
}

QString Vault::stagedSuffix()
{
    return QStringLiteral(".staged");
}

QString Vault::stagedPath(const QUuid& id) const
{
    return blobPath(id) + stagedSuffix();
}

QString Vault::heldBlobPath(const QUuid& id) const
{
    return m_staged.contains(id) ? stagedPath(id) : blobPath(id);
}

void Vault::stageBlob(const QUuid& id, const QByteArray& sealed)
{
    // Its name is made durable by the save that comes next, before the
    // state that names it.
    PrivateFile::write(stagedPath(id), sealed, PrivateFile::Folder::leave);
    m_blobNamesUnsynced = true;
    m_staged.insert(id);
    m_retired.erase(stagedPath(id));
    m_retired.erase(blobPath(id));
}

void Vault::retireBlob(const QUuid& id)
{
    if (m_staged.erase(id) > 0)
        m_retired.insert(stagedPath(id));
    m_retired.insert(blobPath(id));
}

void Vault::retireStaleBlob(const QUuid& id)
{
    if (m_staged.erase(id) > 0)
        m_retired.insert(stagedPath(id));
    // Staged, it goes at the next opening unless the saved state still
    // names it, which a save that fails leaves so.
    try {
        PrivateFile::move(blobPath(id), stagedPath(id), PrivateFile::Folder::leave);
    } catch (const FileError& error) {
        if (error.systemError() != ENOENT)
            throw;
        return;
    }
    m_blobNamesUnsynced = true;
    m_retired.insert(stagedPath(id));
}

// The state that names the staged files is durable now, and so is each
// staged file, so a move that fails here loses nothing: the file is read
// where it is until a later save or the next opening moves it. Likewise a
// retired file that stays is settled at the next opening or never read.
void Vault::settleAfterSave()
{
    for (const QString& path : std::exchange(m_retired, {}))
        removeQuietly(path);
    bool moved = false;
    for (auto id = m_staged.begin(); id != m_staged.end();) {
        try {
            PrivateFile::move(stagedPath(*id), blobPath(*id), PrivateFile::Folder::leave);
            moved = true;
            id = m_staged.erase(id);
        } catch (const FileError&) {
            ++id;
        }
    }
    if (!moved)
        return;
    try {
        PrivateFile::syncFolder(m_dir + QStringLiteral("/blobs"));
    } catch (const FileError&) {
    }
}

Vault::~Vault() = default;

void Vault::setClock(Clock clock)
{
    Lock lock(m_mutex);
    m_clock = std::move(clock);
}

void Vault::setPause(Pause pause)
{
    Lock lock(m_mutex);
    m_client->setPause(pause);
    m_pause = std::move(pause);
}

QString Vault::defaultRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Kestrovalen/accounts");
}

QString Vault::blobPath(const QUuid& id) const
{
    return m_dir + QStringLiteral("/blobs/") + lowerUuid(id);
}

void Vault::save()
{
    refuseWhenHandedOver();
    const auto start = std::chrono::steady_clock::now();
    // Until the state file is replaced, it is behind the state in memory.
    m_unsaved = true;
    if (m_blobNamesUnsynced) {
        PrivateFile::syncFolder(m_dir + QStringLiteral("/blobs"));
        m_blobNamesUnsynced = false;
    }
    // Sealed in the buffer that holds the plain text, so that a save holds
    // the state's text once beside the cache of entry texts, not twice.
    Envelope::Sealer sealer(m_master.localStateKey(), stateContext());
    QByteArray text = m_state.toJson(&m_encoded);
    char* const buffer = text.data();
    try {
        sealer.update(QByteArrayView(buffer, text.size()), buffer);
    } catch (...) {
        secureWipe(text);
        throw;
    }
    char tag[Envelope::tagSize];
    sealer.finish(tag);
    PrivateFile::write(m_dir + QStringLiteral("/state.kestrovalen"),
        { sealer.head(), text, QByteArrayView(tag, Envelope::tagSize) }, PrivateFile::Folder::leave);
    m_unsaved = false;
    // The new state is in place. Should its name not be durable, a crash
    // may bring back the state before, which names the files as they lie:
    // they stay so until a save that is durable.
    try {
        PrivateFile::syncFolder(m_dir);
        m_stateNameUnsynced = false;
    } catch (const FileError&) {
        m_stateNameUnsynced = true;
    }
    if (!m_stateNameUnsynced)
        settleAfterSave();
    m_savedAt = std::chrono::steady_clock::now();
    m_saveCost = m_savedAt - start;
}

bool Vault::saveDue(std::chrono::steady_clock::time_point since) const
{
    // A batch lasts twenty times as long as the last save took, so saving
    // stays a small share of the work at any size of the state, and what a
    // crash makes the next sync repeat stays a few seconds' worth.
    const auto wait = std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250), 20 * m_saveCost);
    return std::chrono::steady_clock::now() - std::max(m_savedAt, since) >= wait;
}

void Vault::saveBatched()
{
    m_unsaved = true;
    if (saveDue())
        save();
}

void Vault::saveIfUnsaved()
{
    if (m_unsaved)
        save();
}

void Vault::saveChange(const QUuid& id, const std::function<void()>& change)
{
    saveChange(std::vector<QUuid> { id }, change);
}

void Vault::saveChange(const std::vector<QUuid>& ids, const std::function<void()>& change)
{
    std::map<QUuid, std::optional<Entry>> entries;
    for (const QUuid& id : ids) {
        const auto found = m_state.entries.find(id);
        entries.emplace(id, found != m_state.entries.end() ? std::optional(found->second) : std::nullopt);
    }
    const std::vector<Op> outbox = m_state.outbox;
    const std::set<QUuid> withdrawn = m_state.withdrawn;
    const auto stampSeen = m_state.stampSeen;
    const std::set<QUuid> staged = m_staged;
    const std::set<QString> retired = m_retired;
    const bool unsaved = m_unsaved;
    try {
        change();
        save();
    } catch (...) {
        for (const auto& [id, entry] : entries) {
            if (entry)
                m_state.entries.insert_or_assign(id, *entry);
            else
                m_state.entries.erase(id);
            // No saved state names a file that this change staged.
            if (m_staged.contains(id) && !staged.contains(id))
                removeQuietly(stagedPath(id));
        }
        m_state.outbox = outbox;
        m_state.withdrawn = withdrawn;
        m_state.stampSeen = stampSeen;
        m_staged = staged;
        m_retired = retired;
        m_unsaved = unsaved;
        throw;
    }
}

void Vault::clearStagedPath(const QUuid& id)
{
    const auto pending = [&] { return m_staged.contains(id) || m_retired.contains(stagedPath(id)); };
    if (!pending())
        return;
    // What lies there is settled against the state on the disk.
    saveIfUnsaved();
    if (m_stateNameUnsynced) {
        PrivateFile::syncFolder(m_dir);
        m_stateNameUnsynced = false;
        settleAfterSave();
    }
    if (!pending())
        return;
    if (m_staged.contains(id)) {
        PrivateFile::move(stagedPath(id), blobPath(id), PrivateFile::Folder::leave);
        m_blobNamesUnsynced = true;
        m_staged.erase(id);
    } else {
        PrivateFile::remove(stagedPath(id));
        m_retired.erase(stagedPath(id));
    }
}

QList<Document> Vault::sortedDocuments(bool (*before)(const Document&, const Document&)) const
{
    Lock lock(m_mutex);
    QList<Document> list;
    list.reserve(qsizetype(m_state.entries.size()));
    for (const auto& [id, entry] : m_state.entries)
        list.append(entry.doc);
    std::stable_sort(list.begin(), list.end(), before);
    return list;
}

QList<Document> Vault::documents() const
{
    return sortedDocuments([](const Document& a, const Document& b) { return sortDate(a) > sortDate(b); });
}

bool Vault::holds(const QUuid& id) const
{
    Lock lock(m_mutex);
    return m_state.entries.contains(id);
}

bool Vault::holdsFile(const QString& contentHash) const
{
    Lock lock(m_mutex);
    return std::any_of(m_state.entries.begin(), m_state.entries.end(),
        [&](const auto& held) { return held.second.doc.contentHash == contentHash; });
}

bool Vault::deleting(const QUuid& id) const
{
    Lock lock(m_mutex);
    return removeQueued(id) || m_state.withdrawn.contains(id);
}

qint64 Vault::pendingChanges() const
{
    Lock lock(m_mutex);
    return qint64(m_state.outbox.size());
}

bool Vault::Unsent::within(const Unsent& agreed) const
{
    return std::includes(agreed.documents.begin(), agreed.documents.end(), documents.begin(), documents.end())
        && std::includes(agreed.changes.begin(), agreed.changes.end(), changes.begin(), changes.end());
}

Vault::Unsent Vault::unsent() const
{
    Lock lock(m_mutex);
    return unsentHeld();
}

Vault::Unsent Vault::unsentHeld() const
{
    Unsent unsent;
    for (const Op& op : m_state.outbox) {
        const auto found = m_state.entries.find(op.id);
        if (op.kind == Op::Kind::upload && found != m_state.entries.end() && found->second.revision == 0)
            unsent.documents.insert(op.id);
    }
    for (const Op& op : m_state.outbox) {
        if (!unsent.documents.contains(op.id))
            unsent.changes.insert(op.id);
    }
    return unsent;
}

std::optional<QDateTime> Vault::lastSync() const
{
    Lock lock(m_mutex);
    return m_state.lastSync;
}

QByteArray Vault::fetchBlob(Lock& lock, const QUuid& id, Entry* entryBefore)
{
    const auto found = m_state.entries.find(id);
    if (found == m_state.entries.end())
        throw ServerError(ServerError::Case::notFound);
    *entryBefore = found->second;
    // A blob that cannot be read is fetched again, like a missing one.
    const auto readable = [&]() -> std::optional<QByteArray> {
        try {
            return PrivateFile::read(heldBlobPath(id));
        } catch (const FileError&) {
            return std::nullopt;
        }
    };
    if (auto local = readable())
        return *local;
    std::optional<QString> expected = found->second.blobHash;
    QByteArray sealed;
    try {
        sealed = unlocked(lock, [&] { return m_client->downloadBlob(id, expected); });
    } catch (const CryptoError& error) {
        // A file of its own not yet sent is nowhere else: the server's
        // cannot stand in for it.
        const bool unsentFile = std::any_of(m_state.outbox.begin(), m_state.outbox.end(), [&](const Op& op) {
            return op.id == id && (op.kind == Op::Kind::upload || op.kind == Op::Kind::replace);
        });
        if (error.errorCase() != CryptoError::Case::authenticationFailed || !expected || unsentFile)
            throw;
        sealed = fetchCurrentBlob(lock, id, *expected, entryBefore);
        expected = entryBefore->blobHash;
    }
    // While the download ran the document may have been replaced or
    // deleted here; a late download must not overwrite the newer blob nor
    // bring back a deleted one.
    const auto now = m_state.entries.find(id);
    if (!m_handedOver && now != m_state.entries.end() && now->second.blobHash == expected && !readable())
        PrivateFile::write(blobPath(id), sealed);
    return sealed;
}

QByteArray Vault::fetchCurrentBlob(Lock& lock, const QUuid& id, const QString& mismatched, Entry* describing)
{
    const RemoteItem record = unlocked(lock, [&] { return m_client->item(id); });
    if (record.deleted)
        throw ServerError(ServerError::Case::gone);
    // The server's own record names the file that did not match: that is
    // tampering, or a server that lost track of its files.
    if (!record.blobHash || *record.blobHash == mismatched || !record.meta)
        throw CryptoError(CryptoError::Case::authenticationFailed);
    QByteArray sealed = unlocked(lock, [&] { return m_client->downloadBlob(id, record.blobHash); });
    const Document current = DocumentCoder::decode(m_master.openMeta(*record.meta, id));
    if (current.id != id)
        throw CryptoError(CryptoError::Case::authenticationFailed);
    describing->doc = current;
    describing->revision = record.revision;
    describing->blobHash = record.blobHash;
    // The entry takes the record as a pull would, unless it changed here
    // meanwhile or a sync is under way, whose pull brings it in its turn.
    const auto found = m_state.entries.find(id);
    if (m_syncing || m_handedOver || found == m_state.entries.end() || found->second.blobHash != mismatched
        || found->second.revision > record.revision)
        return sealed;
    apply(record);
    m_unsaved = true;
    try {
        save();
    } catch (const std::exception&) {
        // Taken in memory; the next save writes it.
    }
    if (const auto taken = m_state.entries.find(id); taken != m_state.entries.end() && taken->second.blobHash == record.blobHash)
        *describing = taken->second;
    return sealed;
}

QByteArray Vault::file(const QUuid& id)
{
    Lock lock(m_mutex);
    Entry before;
    const QByteArray sealed = fetchBlob(lock, id, &before);
    QByteArray plain = before.doc.fileKey.open(sealed, id);
    mendRecord(before.doc, plain.size(), Sha256::hex(plain));
    return plain;
}

bool Vault::mendRecord(const Document& readWith, qint64 size, const QString& contentHash)
{
    if (readWith.fileSize == size && (!readWith.contentHash || *readWith.contentHash == contentHash))
        return true;
    const QUuid id = readWith.id;
    const auto found = m_state.entries.find(id);
    if (found == m_state.entries.end() || !(found->second.doc == readWith))
        return true; // changed meanwhile: the record read next is another one
    try {
        saveChange(id, [&] {
            Entry& entry = found->second;
            beginChange(entry);
            entry.doc.fileSize = size;
            entry.doc.contentHash = contentHash;
            if (!queuedIdle(id, { Op::Kind::upload, Op::Kind::update, Op::Kind::replace }))
                enqueue(Op::Kind::update, id);
        });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

QByteArray Vault::encryptedFile(const QUuid& id, Document* describedBy)
{
    Lock lock(m_mutex);
    Entry before;
    QByteArray sealed = fetchBlob(lock, id, &before);
    if (describedBy)
        *describedBy = before.doc;
    return sealed;
}

void Vault::beginChange(Entry& entry)
{
    if (!entry.dirty)
        entry.base = entry.doc;
    entry.dirty = true;
}

namespace {

// a + b, within the dates the stored forms hold.
qint64 storableSum(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? lastMilliseconds : -lastMilliseconds;
    return storableMilliseconds(sum);
}

QDateTime dateOf(qint64 milliseconds)
{
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
}

} // namespace

QDateTime Vault::serverNow() const
{
    return dateOf(storableSum(storableMilliseconds(m_clock().toMSecsSinceEpoch()), m_state.serverOffset.value_or(0)));
}

QDateTime Vault::stampReach() const
{
    return dateOf(storableSum(serverNow().toMSecsSinceEpoch(), stampLeeway));
}

QDateTime Vault::serverTime() const
{
    Lock lock(m_mutex);
    return serverNow();
}

void Vault::learnServerTime(const std::optional<qint64>& serverTime, const QDateTime& asked, const QDateTime& answered)
{
    if (!serverTime || *serverTime != storableMilliseconds(*serverTime))
        return;
    const qint64 sent = storableMilliseconds(asked.toMSecsSinceEpoch());
    const qint64 received = storableMilliseconds(answered.toMSecsSinceEpoch());
    if (received < sent)
        return; // this clock was set back meanwhile
    // The offset lies between these two: a clock that may be right is taken
    // as right, and one that cannot be is set off by as little as it takes.
    const qint64 least = storableSum(*serverTime, -received);
    const qint64 most = storableSum(*serverTime, -sent);
    m_state.serverOffset = std::clamp<qint64>(0, least, most);
    m_unsaved = true;
}

QDateTime Vault::nextStamp()
{
    const QDateTime now = serverNow();
    QDateTime stamp = now;
    if (m_state.stampSeen && *m_state.stampSeen >= now && *m_state.stampSeen < stampReach())
        stamp = m_state.stampSeen->addMSecs(1);
    m_state.stampSeen = stamp;
    return stamp;
}

void Vault::sawStamp(const QDateTime& stamp)
{
    if (!stamp.isValid())
        return;
    const QDateTime reach = stampReach();
    if (stamp > reach)
        return;
    if (!m_state.stampSeen || stamp > *m_state.stampSeen || *m_state.stampSeen > reach)
        m_state.stampSeen = stamp;
}

void Vault::seeHeldStamps()
{
    for (const auto& [id, entry] : m_state.entries) {
        sawStamp(entry.doc.modifiedAt);
        if (entry.base)
            sawStamp(entry.base->modifiedAt);
    }
}

void Vault::enqueue(Op::Kind kind, const QUuid& id)
{
    m_state.outbox.push_back(Op { kind, id, m_nextSerial++ });
}

bool Vault::queuedIdle(const QUuid& id, std::initializer_list<Op::Kind> kinds) const
{
    // An operation on its way to the server no longer covers a change made
    // now: it sends what it read when it started.
    return std::any_of(m_state.outbox.begin(), m_state.outbox.end(), [&](const Op& op) {
        return op.id == id && std::find(kinds.begin(), kinds.end(), op.kind) != kinds.end()
            && !m_inFlight.contains(op.serial);
    });
}

void Vault::removeOps(const std::function<bool(const Op&)>& which)
{
    m_state.outbox.erase(std::remove_if(m_state.outbox.begin(), m_state.outbox.end(), which), m_state.outbox.end());
}

Document Vault::add(const Document& document, const QByteArray& file)
{
    Lock lock(m_mutex);
    refuseWhenHandedOver();
    return store(document, file, false);
}

std::optional<Document> Vault::addFiled(const Document& document, const QByteArray& file)
{
    Lock lock(m_mutex);
    refuseWhenHandedOver();
    // Stored again, it would come back under its next id once the deletion
    // reaches the server.
    if (removeQueued(document.id) || m_state.withdrawn.contains(document.id))
        return std::nullopt;
    return store(document, file, true);
}

Document Vault::store(const Document& document, const QByteArray& file, bool fromInbox)
{
    // Checked under the lock that the change takes: a document filed twice
    // (an inbox item, a draft saved twice) must not overwrite the first.
    if (const auto held = m_state.entries.find(document.id); held != m_state.entries.end())
        return held->second.doc;
    Document stored = document;
    // A new document's stamp is its first change's: one made by a clock far
    // ahead is not carried to the other computers.
    const bool aheadOfReach = stored.modifiedAt > stampReach();
    stored.fileSize = file.size();
    stored.contentHash = Sha256::hex(file);
    const QByteArray sealed = stored.fileKey.seal(file, stored.id);
    clearStagedPath(stored.id);
    saveChange(stored.id, [&] {
        stageBlob(stored.id, sealed);
        if (aheadOfReach)
            stored.modifiedAt = nextStamp();
        sawStamp(stored.modifiedAt);
        Entry entry { stored, 0, Sha256::hex(sealed), true };
        entry.fromInbox = fromInbox;
        entry.base = stored;
        entry.madeAt = m_state.cursor;
        m_state.entries.insert_or_assign(stored.id, std::move(entry));
        enqueue(Op::Kind::upload, stored.id);
    });
    return stored;
}

void Vault::replaceFile(const QUuid& id, const QByteArray& data, const QString& readHash)
{
    Lock lock(m_mutex);
    refuseWhenHandedOver();
    const auto found = m_state.entries.find(id);
    if (found == m_state.entries.end())
        return;
    if (!holdsContent(found->second, readHash))
        throw FileChangedError(FileChangedError::Case::changed, found->second.doc.title);
    Document changed = found->second.doc;
    changed.fileSize = data.size();
    changed.contentHash = Sha256::hex(data);
    const QByteArray sealed = changed.fileKey.seal(data, id);
    clearStagedPath(id);
    saveChange(id, [&] {
        stageBlob(id, sealed);
        changed.modifiedAt = nextStamp();
        Entry& entry = found->second;
        if (!queuedIdle(id, { Op::Kind::upload })) {
            removeOps([&](const Op& op) { return op.id == id && (op.kind == Op::Kind::update || op.kind == Op::Kind::replace); });
            enqueue(Op::Kind::replace, id);
            if (!entry.fileBase)
                entry.fileBase = entry.blobHash;
        } else if (entry.revision == 0 && !entry.replacedOver) {
            entry.replacedOver = entry.doc.contentHash;
        }
        beginChange(entry);
        entry.doc = std::move(changed);
        entry.blobHash = Sha256::hex(sealed);
        entry.asImported = false;
    });
}

QUuid Vault::derivedID(QByteArrayView info) const
{
    QByteArray bytes = Hkdf::sha256(m_master.raw().view(), labels::protocol, info, 16);
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    return QUuid::fromRfc4122(bytes);
}

QUuid Vault::archivedID(const Document& archived) const
{
    return derivedID(QByteArray(labels::archiveDocument) + '|' + lowerUuid(archived.id).toLatin1() + '|'
        + archived.contentHash.value_or(QString()).toLatin1());
}

QUuid Vault::nextID(const QUuid& id) const
{
    return derivedID(QByteArray(labels::documentAgain) + '|' + lowerUuid(id).toLatin1());
}

bool Vault::removeQueued(const QUuid& id) const
{
    return std::any_of(m_state.outbox.begin(), m_state.outbox.end(),
        [&](const Op& op) { return op.id == id && op.kind == Op::Kind::remove; });
}

void Vault::moveNeverSent(const QUuid& id, std::optional<QUuid> to)
{
    const auto found = m_state.entries.find(id);
    if (found == m_state.entries.end())
        return;
    QUuid next = to ? *to : nextID(id);
    while (removeQueued(next))
        next = nextID(next);
    std::optional<Entry> moved;
    QByteArray sealed;
    if (!m_state.entries.contains(next)) {
        const QString path = heldBlobPath(id);
        const auto blob = PrivateFile::read(path);
        if (!blob)
            throw FileError(path, ENOENT);
        const QByteArray plain = found->second.doc.fileKey.open(*blob, id);
        moved = found->second;
        moved->doc.id = next;
        moved->doc.fileKey = FileKey();
        sealed = moved->doc.fileKey.seal(plain, next);
        moved->revision = 0;
        moved->blobHash = Sha256::hex(sealed);
        moved->dirty = true;
        moved->fileBase.reset();
        moved->madeAt = m_state.cursor;
        moved->heldForRestore = false;
        if (found->second.revision > 0) {
            // Sent before, under the id it leaves: here it is a restore,
            // new to the server, described as it is held.
            moved->base = moved->doc;
            moved->asImported = true;
            moved->fromInbox = false;
            moved->replacedOver.reset();
        }
        clearStagedPath(next);
    }
    m_state.entries.erase(found);
    removeOps([&](const Op& op) { return op.id == id; });
    retireBlob(id);
    if (moved) {
        stageBlob(next, sealed);
        m_state.entries.insert_or_assign(next, std::move(*moved));
        enqueue(Op::Kind::upload, next);
    }
    m_unsaved = true;
}

void Vault::settleNeverSent(const QUuid& id, std::optional<qint64> deletedAt)
{
    const auto found = m_state.entries.find(id);
    if (found == m_state.entries.end())
        return;
    const bool deletedSince = deletedAt && *deletedAt > found->second.madeAt;
    if (!found->second.fromInbox && !deletedSince) {
        moveNeverSent(id);
        return;
    }
    m_state.entries.erase(found);
    removeOps([&](const Op& op) { return op.id == id; });
    retireBlob(id);
    m_unsaved = true;
}

bool Vault::holdsContent(const Entry& entry, const QString& contentHash) const
{
    if (entry.doc.contentHash == contentHash)
        return true;
    // A description that does not name its file's hash is checked against
    // the file held here.
    try {
        const auto sealed = PrivateFile::read(heldBlobPath(entry.doc.id));
        return sealed && Sha256::hex(entry.doc.fileKey.open(*sealed, entry.doc.id)) == contentHash;
    } catch (const FileError&) {
    } catch (const CryptoError&) {
    }
    return false;
}

void Vault::update(const Document& document)
{
    Lock lock(m_mutex);
    refuseWhenHandedOver();
    const auto found = m_state.entries.find(document.id);
    if (found == m_state.entries.end())
        return;
    Document changed = document;
    // The copy may have been taken before the file was replaced: what
    // describes the file is the vault's.
    changed.fileKey = found->second.doc.fileKey;
    changed.fileSize = found->second.doc.fileSize;
    changed.contentHash = found->second.doc.contentHash;
    Document unchanged = found->second.doc;
    unchanged.modifiedAt = changed.modifiedAt;
    const bool edited = !(unchanged == changed);
    saveChange(document.id, [&] {
        changed.modifiedAt = nextStamp();
        if (edited)
            found->second.asImported = false;
        beginChange(found->second);
        found->second.doc = std::move(changed);
        if (!queuedIdle(document.id, { Op::Kind::upload, Op::Kind::update, Op::Kind::replace }))
            enqueue(Op::Kind::update, document.id);
    });
}

void Vault::remove(const QUuid& id)
{
    Lock lock(m_mutex);
    refuseWhenHandedOver();
    saveChange(id, [&] {
        const auto found = m_state.entries.find(id);
        if (found == m_state.entries.end())
            return;
        const bool reachedServer = found->second.revision > 0;
        if (found->second.fromInbox && !reachedServer)
            m_state.withdrawn.insert(id);
        m_state.entries.erase(found);
        removeOps([&](const Op& op) { return op.id == id; });
        // Also when it was never sent: its id may be one that every computer
        // derives alike (an archived document, an inbox payslip), and
        // another computer's copy must meet the deletion there.
        enqueue(Op::Kind::remove, id);
        // The blob goes only once the saved state no longer names it: a crash in
        // between must not leave an entry, perhaps with its upload queued, whose
        // file is gone.
        retireBlob(id);
    });
}

void Vault::wipeLocal()
{
    Lock lock(m_mutex);
    PrivateFile::removeFolder(m_dir);
    m_staged.clear();
    m_retired.clear();
}

void Vault::edit(const std::function<void(LocalState& state)>& change)
{
    Lock lock(m_mutex);
    refuseWhenHandedOver();
    change(m_state);
    for (Op& op : m_state.outbox) {
        if (op.serial == 0)
            op.serial = m_nextSerial++;
    }
    save();
}

Vault::LocalState Vault::snapshot() const
{
    Lock lock(m_mutex);
    return m_state;
}

// Moving the account

QList<Document> Vault::documentsToMove() const
{
    return sortedDocuments([](const Document& a, const Document& b) { return a.createdAt < b.createdAt; });
}

QString Vault::sealedMeta(const Document& document) const
{
    return m_master.sealMeta(DocumentCoder::encode(document), document.id);
}

Vault::SyncResult Vault::sendPending()
{
    {
        Lock lock(m_mutex);
        m_syncEnded.wait(lock, [this] { return !m_syncing; });
    }
    return sync();
}

void Vault::rebase()
{
    Lock lock(m_mutex);
    refuseWhenHandedOver();
    m_state.cursor = 0;
    m_state.lastSync.reset();
    // Made when this computer knew of the deletions of another server: here
    // none of them is known to it, and its own documents stay. The others
    // were on a server, which may not be this one.
    for (auto& [id, entry] : m_state.entries) {
        if (entry.revision == 0)
            entry.madeAt = std::numeric_limits<qint64>::max();
        else
            m_state.unlisted.insert(id);
    }
    save();
}

void Vault::resetSyncState()
{
    Lock lock(m_mutex);
    m_state.entries.clear();
    m_state.cursor = 0;
    m_state.outbox.clear();
    m_state.lastSync.reset();
    m_state.unlisted.clear();
    save();
}

void Vault::handOver(const std::function<void(const std::map<QUuid, Entry>& entries, const SealedFile& sealedFile)>& switchOver)
{
    Lock lock(m_mutex);
    refuseWhenHandedOver();
    // A sync under way would go on with the old server and save into the
    // folder that the moved account opens: it ends first, early.
    const auto resume = qScopeGuard([this] { m_handingOver = false; });
    holdSyncs(lock);
    refuseWhenHandedOver();
    // Every change so far is in the state file that the moved account opens.
    if (m_unsaved)
        save();
    // Read with the lock held throughout: a file not held here is fetched
    // from the old server without letting any change in.
    const SealedFile sealedFile = [this](const QUuid& id) {
        const auto found = m_state.entries.find(id);
        if (found == m_state.entries.end())
            throw ServerError(ServerError::Case::notFound);
        std::optional<QByteArray> local;
        try {
            local = PrivateFile::read(heldBlobPath(id));
        } catch (const FileError&) {
        }
        return local ? *local : m_client->downloadBlob(id, found->second.blobHash);
    };
    switchOver(m_state.entries, sealedFile);
    m_handedOver = true;
}

void Vault::holdSyncs(Lock& lock)
{
    m_handingOver = true;
    m_syncEnded.wait(lock, [this] { return !m_syncing; });
}

bool Vault::close(const Unsent& agreed, Unsent* kept)
{
    Lock lock(m_mutex);
    refuseWhenHandedOver();
    // A sync that went on would change what is only here, and save into a
    // folder about to go.
    const auto resume = qScopeGuard([this] { m_handingOver = false; });
    holdSyncs(lock);
    refuseWhenHandedOver();
    Unsent now = unsentHeld();
    if (!now.within(agreed)) {
        if (kept)
            *kept = std::move(now);
        return false;
    }
    m_handedOver = true;
    m_signedOut = true;
    return true;
}

void Vault::reopen()
{
    Lock lock(m_mutex);
    if (m_signedOut) {
        m_handedOver = false;
        m_signedOut = false;
    }
}

bool Vault::handingOver() const
{
    Lock lock(m_mutex);
    return m_handingOver;
}

void Vault::refuseWhenHandedOver() const
{
    if (!m_handedOver)
        return;
    if (m_signedOut)
        throw SignedOutError();
    throw AccountMovedError();
}

} // namespace kestrovalen
