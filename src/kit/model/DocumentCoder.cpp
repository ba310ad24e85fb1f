/*
 * Turns documents into JSON bytes and back, with a JSON tree as the step between. Encoding goes
 * from document to field to field value, and each level builds the object that the one above
 * stores. Decoding runs down the same levels and passes along a Path that grows by a key or an
 * index, so an error can name the spot where it arose. Both directions spell out the same keys, so
 * a key changed in one has to change in the other. A decode returns a whole result or throws.
 */
#include "kit/model/DocumentCoder.h"

#include "kit/model/DocumentJson_p.h"

namespace kestrovalen {

namespace DocumentJson {

using namespace JsonCoding;

namespace {

// In the order of FieldValue::Case: encoding indexes this table with the case, and toFieldValue
// switches on the index it finds. Reordering the names alone would store amounts under the wrong
// case.
constexpr std::string_view caseNames[] = { "money", "text", "date", "number" };

QString rawText(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

// Wraps the payload twice, so a text "abc" becomes {"text":{"_0":"abc"}}. Each optional is
// dereferenced only under its own case, where the accessor holds a value.
Json fromFieldValue(const FieldValue& value)
{
    Json payload;
    switch (value.valueCase()) {
    case FieldValue::Case::money:
        payload = *value.cents();
        break;
    case FieldValue::Case::text:
        payload = fromString(*value.text());
        break;
    case FieldValue::Case::date:
        payload = fromDate(*value.dateValue());
        break;
    case FieldValue::Case::number:
        payload = *value.numberValue();
        break;
    }
    Json inner = Json::object();
    inner["_0"] = std::move(payload);
    Json outer = Json::object();
    outer[std::string(caseNames[int(value.valueCase())])] = std::move(inner);
    return outer;
}

// Looks for the four known case names instead of reading the first key, so an unknown key beside a
// known one is ignored, while two known ones are an error.
FieldValue toFieldValue(const Json& value, const Path& path)
{
    const Json& o = object(value, path);
    int found = -1;
    int count = 0;
    // The bound is the length of caseNames and grows with it, as does the switch below.
    for (int i = 0; i < 4; ++i) {
        if (o.contains(caseNames[i])) {
            found = i;
            ++count;
        }
    }
    // Past this check found is 0 to 3, so it can index the table. An empty object stops here with
    // a count of 0.
    if (count != 1)
        fail(DecodingError::Case::dataCorrupted, path, QStringLiteral("Invalid number of keys found, expected one."));
    // Path::text() follows parent pointers, so casePath is a named local that outlives the use of
    // payloadPath.
    const Path casePath = path.child(caseNames[found]);
    const Json& inner = object(o.at(std::string(caseNames[found])), casePath);
    const Json& payload = member(inner, "_0", casePath);
    const Path payloadPath = casePath.child("_0");
    // A payload of the wrong type throws here: {"money":{"_0":"12"}} fails in int64 with a path
    // that ends in "money._0".
    switch (found) {
    case 0:
        return FieldValue::money(int64(payload, payloadPath));
    case 1:
        return FieldValue::text(string(payload, payloadPath));
    case 2:
        return FieldValue::date(date(payload, payloadPath));
    default:
        return FieldValue::number(number(payload, payloadPath));
    }
}

Json fromField(const Field& field)
{
    Json o = Json::object();
    o["value"] = fromFieldValue(field.value);
    o["source"] = fromString(field.source.rawValue());
    if (field.evidence)
        o["evidence"] = fromString(*field.evidence);
    return o;
}

// An unknown source text is an error rather than a default. Evidence that is missing or null
// leaves the optional empty.
Field toField(const Json& value, const Path& path)
{
    const Json& o = object(value, path);
    Field field;
    field.value = toFieldValue(member(o, "value", path), path.child("value"));
    const QString source = string(member(o, "source", path), path.child("source"));
    const std::optional<FieldSource> parsed = FieldSource::fromRawValue(source);
    if (!parsed)
        fail(DecodingError::Case::dataCorrupted, path.child("source"),
             QStringLiteral("Cannot initialize FieldSource from invalid String value %1").arg(source));
    field.source = *parsed;
    if (const Json* evidence = optionalMember(o, "evidence"))
        field.evidence = string(*evidence, path.child("evidence"));
    return field;
}

Json fromDocument(const Document& d)
{
    Json o = Json::object();
    if (d.contentHash)
        o["contentHash"] = fromString(*d.contentHash);
    o["createdAt"] = fromDate(d.createdAt);
    if (d.date)
        o["date"] = fromDate(*d.date);
    Json fields = Json::object();
    for (auto it = d.fields.cbegin(); it != d.fields.cend(); ++it)
        fields[it.key().toStdString()] = fromField(it.value());
    o["fields"] = std::move(fields);
    o["fileKey"] = fromString(d.fileKey.base64());
    o["fileSize"] = d.fileSize;
    o["fileType"] = fromString(d.fileType);
    o["id"] = fromUuid(d.id);
    if (d.issuer)
        o["issuer"] = fromString(*d.issuer);
    o["kind"] = fromString(d.kind.rawValue());
    o["modifiedAt"] = fromDate(d.modifiedAt);
    o["notes"] = fromString(d.notes);
    o["pageCount"] = d.pageCount;
    Json tags = Json::array();
    for (const QString& tag : d.tags)
        tags.push_back(fromString(tag));
    o["tags"] = std::move(tags);
    o["text"] = fromString(d.text);
    o["title"] = fromString(d.title);
    return o;
}

// Checks the members one after another, so the first bad one decides the error. Keys that it does
// not ask for are ignored.
Document toDocument(const Json& value, const Path& path)
{
    const Json& o = object(value, path);
    // Fails for a null as well as for a missing key, so the converters below never see a null from
    // a required member.
    auto required = [&](std::string_view key) -> const Json& { return member(o, key, path); };

    const QUuid id = uuid(required("id"), path.child("id"));
    const QString kindText = string(required("kind"), path.child("kind"));
    const std::optional<DocumentKind> kind = DocumentKind::fromRawValue(kindText);
    if (!kind)
        fail(DecodingError::Case::dataCorrupted, path.child("kind"),
             QStringLiteral("Cannot initialize DocumentKind from invalid String value %1").arg(kindText));

    std::optional<QDateTime> documentDate;
    if (const Json* d = optionalMember(o, "date"))
        documentDate = date(*d, path.child("date"));
    std::optional<QString> issuer;
    if (const Json* i = optionalMember(o, "issuer"))
        issuer = string(*i, path.child("issuer"));

    // Each tag gets its index in the path, so a number in third place is reported at "tags.2".
    const Path tagsPath = path.child("tags");
    const Json& tagArray = array(required("tags"), tagsPath);
    QStringList tags;
    tags.reserve(qsizetype(tagArray.size()));
    for (size_t i = 0; i < tagArray.size(); ++i)
        tags.append(string(tagArray[i], tagsPath.at(qsizetype(i))));

    // Field keys are free text taken over as they are; a bad value under "year" is reported below
    // "fields.year".
    const Path fieldsPath = path.child("fields");
    const Json& fieldObject = object(required("fields"), fieldsPath);
    QMap<QString, Field> fields;
    for (auto it = fieldObject.begin(); it != fieldObject.end(); ++it)
        fields.insert(rawText(it.key()), toField(it.value(), fieldsPath.child(it.key())));

    // This only undoes the Base64. The length of the key is a matter for FileKey, constructed
    // further down.
    const QByteArray rawKey = bytes(required("fileKey"), path.child("fileKey"));
    std::optional<QString> contentHash;
    if (const Json* h = optionalMember(o, "contentHash"))
        contentHash = string(*h, path.child("contentHash"));

    // Designated initializers have to follow the order in which Document declares its members, and
    // they are evaluated in that order. The remaining required members are therefore checked here,
    // after those above.
    return Document {
        .id = id,
        .kind = *kind,
        .title = string(required("title"), path.child("title")),
        .date = std::move(documentDate),
        .issuer = std::move(issuer),
        .tags = std::move(tags),
        .notes = string(required("notes"), path.child("notes")),
        .fields = std::move(fields),
        .text = string(required("text"), path.child("text")),
        .pageCount = int64(required("pageCount"), path.child("pageCount")),
        .fileType = string(required("fileType"), path.child("fileType")),
        .fileSize = int64(required("fileSize"), path.child("fileSize")),
        .fileKey = FileKey(rawKey),
        .contentHash = std::move(contentHash),
        .createdAt = date(required("createdAt"), path.child("createdAt")),
        .modifiedAt = date(required("modifiedAt"), path.child("modifiedAt")),
    };
}

} // namespace DocumentJson

namespace DocumentCoder {

QByteArray encode(const Document& document)
{
    return JsonCoding::dump(DocumentJson::fromDocument(document));
}

Document decode(QByteArrayView json)
{
    return DocumentJson::toDocument(JsonCoding::parse(json), {});
}

// An empty list gives an empty array, which decodeList accepts.
QByteArray encodeList(const QList<Document>& documents)
{
    JsonCoding::Json list = JsonCoding::Json::array();
    for (const Document& document : documents)
        list.push_back(DocumentJson::fromDocument(document));
    return JsonCoding::dump(list);
}

// One bad element fails the whole list. Its index leads the error path, as in "3.title" for the
// fourth document.
QList<Document> decodeList(QByteArrayView json)
{
    // Has to stay a named local: list below is a reference into it.
    const JsonCoding::Json value = JsonCoding::parse(json);
    const JsonCoding::Path root;
    const JsonCoding::Json& list = JsonCoding::array(value, root);
    QList<Document> documents;
    documents.reserve(qsizetype(list.size()));
    for (size_t i = 0; i < list.size(); ++i)
        documents.append(DocumentJson::toDocument(list[i], root.at(qsizetype(i))));
    return documents;
}

} // namespace DocumentCoder

} // namespace kestrovalen
