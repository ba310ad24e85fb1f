#include "server/DescriptionBody.h"
#include "server/ServerContext.h"


namespace kestrovalen::server {

namespace {

// A page of changes holds at most this many items, and ends once it holds
// this much text: a page of descriptions of 8 MiB each would otherwise be
// gigabytes.
constexpr int64_t pageSize = 500;
constexpr size_t pageBytes = 8 * 1024 * 1024;

struct ItemRow {
    int64_t revision = 0;
    // Whether the item has a description, and its length: the description
    // itself, up to 8 MiB, is read only to be sent.
    bool hasMeta = false;
    int64_t metaSize = 0;
    std::optional<std::string> blobFile;
    int64_t blobSize = 0;
    std::optional<std::string> blobHash;
    bool deleted = false;
    int64_t updatedAt = 0;
    // A new file for a described item, waiting for a description based on
    // its upload (pendingRevision) while the item is still at pendingBase.
    std::optional<std::string> pendingFile;
    int64_t pendingSize = 0;
    std::optional<std::string> pendingHash;
    int64_t pendingRevision = 0;
    int64_t pendingBase = 0;
    int64_t pendingAt = 0; // when it arrived; one waiting too long is dropped
};

// The columns of a row; a query may name the description after them
// (column 15).
constexpr char itemColumns[] = "id, revision, meta_size IS NOT NULL, COALESCE(meta_size, 0), blob_file, blob_size, "
                               "blob_hash, deleted, updated_at, pending_blob_file, pending_blob_size, pending_blob_hash, "
                               "pending_revision, pending_base, pending_at";
constexpr int metaColumn = 15;

ItemRow rowOf(const Statement& query)
{
    return ItemRow {query.integer(1),        query.integer(2) != 0, query.integer(3),      query.optionalText(4),
                    query.integer(5),        query.optionalText(6), query.integer(7) != 0, query.integer(8),
                    query.optionalText(9),   query.integer(10),     query.optionalText(11), query.integer(12),
                    query.integer(13),       query.integer(14)};
}

// Drops the waiting file from the row; returns it, to be removed once the
// change has committed.
std::optional<std::string> dropPending(ItemRow& row)
{
    std::optional<std::string> file = std::move(row.pendingFile);
    row.pendingFile.reset();
    row.pendingSize = 0;
    row.pendingHash.reset();
    row.pendingRevision = 0;
    row.pendingBase = 0;
    row.pendingAt = 0;
    return file;
}

// The item as the API shows it, written straight into its text: a
// description goes into it once, as it is copied from the request or the
// database, and no more.
void appendItem(std::string& out, const std::string& id, const ItemRow& row, std::optional<std::string_view> meta)
{
    out += "{\"id\":";
    appendJsonString(out, id);
    out += ",\"revision\":" + std::to_string(row.revision);
    if (meta) {
        out += ",\"meta\":";
        appendJsonString(out, *meta);
    }
    out += ",\"blobSize\":" + std::to_string(row.blobSize);
    if (row.blobHash) {
        out += ",\"blobHash\":";
        appendJsonString(out, *row.blobHash);
    }
    out += row.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
    out += ",\"updatedAt\":" + std::to_string(row.updatedAt) + '}';
}

void answerItem(Response& response, const std::string& id, const ItemRow& row, std::optional<std::string_view> meta)
{
    std::string text;
    appendItem(text, id, row, meta);
    response.status = 200;
    response.setContent(std::move(text), "application/json");
}

std::optional<ItemRow> findItem(ServerContext& context, const std::string& accountId, const std::string& id)
{
    Statement query(context.db, std::string("SELECT ") + itemColumns + " FROM items WHERE account_id = ? AND id = ?");
    query.bind(1, accountId).bind(2, id);
    if (!query.next())
        return std::nullopt;
    return rowOf(query);
}

// Answers with the item as it is stored, its description read from the
// database straight into the answer. Caller holds the lock.
void answerStoredItem(ServerContext& context, Response& response, const std::string& accountId, const std::string& id,
                      const ItemRow& row)
{
    if (!row.hasMeta)
        return answerItem(response, id, row, std::nullopt);
    Statement query(context.db, "SELECT meta FROM descriptions WHERE account_id = ? AND id = ?");
    query.bind(1, accountId).bind(2, id);
    if (!query.next())
        throw HttpError {404, messages::notFound};
    answerItem(response, id, row, query.textInPlace(0));
}

// Stores the row; its description's text goes with storeMeta.
void storeItem(ServerContext& context, const std::string& accountId, const std::string& id, const ItemRow& row)
{
    Statement statement(context.db,
              "INSERT INTO items (account_id, id, revision, blob_file, blob_size, blob_hash, deleted, updated_at, "
              "pending_blob_file, pending_blob_size, pending_blob_hash, pending_revision, pending_base, pending_at, meta_size) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (account_id, id) DO UPDATE SET "
              "revision = excluded.revision, blob_file = excluded.blob_file, meta_size = excluded.meta_size, "
              "blob_size = excluded.blob_size, blob_hash = excluded.blob_hash, deleted = excluded.deleted, "
              "updated_at = excluded.updated_at, pending_blob_file = excluded.pending_blob_file, "
              "pending_blob_size = excluded.pending_blob_size, pending_blob_hash = excluded.pending_blob_hash, "
              "pending_revision = excluded.pending_revision, pending_base = excluded.pending_base, "
              "pending_at = excluded.pending_at");
    statement.bind(1, accountId)
        .bind(2, id)
        .bind(3, row.revision)
        .bind(4, row.blobFile)
        .bind(5, row.blobSize)
        .bind(6, row.blobHash)
        .bind(7, int64_t(row.deleted))
        .bind(8, row.updatedAt)
        .bind(9, row.pendingFile)
        .bind(10, row.pendingSize)
        .bind(11, row.pendingHash)
        .bind(12, row.pendingRevision)
        .bind(13, row.pendingBase)
        .bind(14, row.pendingAt);
    if (row.hasMeta)
        statement.bind(15, row.metaSize);
    else
        statement.bindNull(15);
    statement.run();
}

// Replaces the stored item's description (none: removes it), bound where
// it stands in the request. The item is stored first.
void storeMeta(ServerContext& context, const std::string& accountId, const std::string& id,
               std::optional<std::string_view> meta)
{
    if (!meta) {
        Statement(context.db, "DELETE FROM descriptions WHERE account_id = ? AND id = ?").bind(1, accountId).bind(2, id).run();
        return;
    }
    Statement(context.db, "INSERT OR REPLACE INTO descriptions (account_id, id, meta) VALUES (?, ?, ?)")
        .bind(1, accountId)
        .bind(2, id)
        .bindInPlace(3, *meta)
        .run();
}

bool isLowerHex64(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// A new file for an item that has a description, or a file another device
// sent first, waits beside that one, in place of the file that waited
// before; any other item's replaces its file.
bool newFileWaits(const ItemRow& row)
{
    return row.hasMeta || row.blobFile;
}

int64_t replacedByUpload(const ItemRow& row)
{
    return newFileWaits(row) ? row.pendingSize : row.blobSize;
}

} // namespace

int64_t bytesAnUploadReplaces(ServerContext& context, const std::string& accountId, const std::string& itemId)
{
    const auto row = findItem(context, accountId, itemId);
    return row ? replacedByUpload(*row) : 0;
}

namespace {

void uploadBlob(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    const std::string declared = request.header("X-Kestrovalen-Blob-SHA256");
    if (!isLowerHex64(declared))
        throw HttpError {400, messages::hashMismatch};
    {
        // Refuse strangers, and an account that moved away, before anything
        // touches the disk.
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        requireStaying(context, requireSession(context, request).accountId);
        transaction.commit();
    }
    if (bodySha256(request) != declared)
        throw HttpError {400, messages::hashMismatch};

    const BlobStore::Stored stored = storeBody(context, request);
    std::optional<std::string> replaced;
    try {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Session session = requireSession(context, request);
        requireStaying(context, session.accountId);
        ItemRow row = findItem(context, session.accountId, id).value_or(ItemRow {});
        if (row.deleted)
            throw HttpError {410, messages::gone};
        // A described item keeps its file and description as every device
        // sees them: the new file waits until a description based on this
        // upload takes it. A crash or a lost answer in between leaves the
        // item whole. The answer shows the item as it stands, file and hash
        // included (a client that took the new file's hash for the server's
        // would later take its own replacement for a change made elsewhere),
        // with the revision that such a description is based on. A file that
        // another device sent first and is yet to describe (the same
        // document, under an id every device derives alike) is kept so too:
        // whichever description comes first takes its own file.
        const bool described = newFileWaits(row);
        requireRoom(context, request, session.accountId, stored.size - replacedByUpload(row));
        if (described) {
            replaced = dropPending(row);
            row.pendingFile = stored.name;
            row.pendingSize = stored.size;
            row.pendingHash = stored.sha256;
            row.pendingRevision = nextRevision(context, session.accountId);
            row.pendingBase = row.revision;
            row.pendingAt = nowMs();
            storeItem(context, session.accountId, id, row);
            ItemRow shown = row;
            shown.revision = row.pendingRevision;
            answerStoredItem(context, response, session.accountId, id, shown);
            transaction.commit();
        } else {
            replaced = row.blobFile;
            row.revision = nextRevision(context, session.accountId);
            row.blobFile = stored.name;
            row.blobSize = stored.size;
            row.blobHash = stored.sha256;
            row.updatedAt = nowMs();
            storeItem(context, session.accountId, id, row);
            answerStoredItem(context, response, session.accountId, id, row);
            transaction.commit();
        }
    } catch (...) {
        context.blobs.remove(stored.name);
        throw;
    }
    removeReplacedBlobs(context, {replaced});
}

void downloadBlob(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    std::shared_ptr<BlobStore::Reader> reader;
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Session session = requireSession(context, request);
        const auto row = findItem(context, session.accountId, id);
        if (!row)
            throw HttpError {404, messages::notFound};
        if (row->deleted)
            throw HttpError {410, messages::gone};
        if (!row->blobFile)
            throw HttpError {404, messages::notFound};
        // Opened under the lock: a replacement may unlink the file right
        // after, and the open file stays readable.
        reader = context.blobs.open(*row->blobFile);
        transaction.commit();
    }
    if (!reader)
        throw HttpError {404, messages::notFound};
    answerFile(response, reader, true);
}

// One item as the change pages show it; 404 for an id the account never
// used. A tombstone answers too: a device that is about to store a document
// under an id derived alike on every computer learns that it was deleted.
void getItem(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const Session session = requireSession(context, request);
    const auto row = findItem(context, session.accountId, id);
    if (!row)
        throw HttpError {404, messages::notFound};
    answerStoredItem(context, response, session.accountId, id, *row);
    transaction.commit();
}

void putMeta(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    // Read where it stands: the description is the request's own bytes.
    const DescriptionBody body = readDescription(request.body);
    if (body.fault == DescriptionBody::Fault::NotJson)
        throw HttpError {400, messages::badJson};
    if (body.fault != DescriptionBody::Fault::None || body.meta.size() > jsonBodyLimit)
        throw HttpError {400, messages::badRequest};
    const int64_t baseRevision = body.baseRevision;

    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const Session session = requireSession(context, request);
    requireStaying(context, session.accountId);
    auto existing = findItem(context, session.accountId, id);
    ItemRow row = existing.value_or(ItemRow {});
    if (row.deleted)
        throw HttpError {410, messages::gone};
    // A description based on the upload of the waiting file takes that
    // file, as long as nothing changed the item since the upload.
    const bool takesWaiting = existing && row.pendingFile && baseRevision == row.pendingRevision
        && row.pendingBase == row.revision;
    // The revision last handed out for the item is current; 0 also fits an
    // item that has its blob but no description yet (an account moving in).
    const bool current = takesWaiting
        || (existing ? (baseRevision == row.revision || (baseRevision == 0 && !row.hasMeta)) : baseRevision == 0);
    if (!current)
        throw HttpError {409, messages::conflict};
    // Taking the waiting file frees the one it replaces; a description based
    // on anything else leaves the waiting file stale, and it goes.
    const int64_t freed = takesWaiting ? row.blobSize : row.pendingSize;
    requireRoom(context, request, session.accountId, int64_t(body.meta.size()) - row.metaSize - freed);
    std::optional<std::string> dropped;
    if (takesWaiting) {
        dropped = row.blobFile;
        row.blobFile = row.pendingFile;
        row.blobSize = row.pendingSize;
        row.blobHash = row.pendingHash;
        (void)dropPending(row);
    } else {
        dropped = dropPending(row);
    }
    row.revision = nextRevision(context, session.accountId);
    row.hasMeta = true;
    row.metaSize = int64_t(body.meta.size());
    row.updatedAt = nowMs();
    storeItem(context, session.accountId, id, row);
    storeMeta(context, session.accountId, id, body.meta);
    transaction.commit();
    lock.unlock();
    removeReplacedBlobs(context, {dropped});
    answerItem(response, id, row, body.meta);
}

void deleteItem(ServerContext& context, const Request& request, Response& response)
{
    const std::string id = pathId(request);
    std::optional<std::string> file;
    std::optional<std::string> waiting;
    {
        auto lock = context.db.lock();
        Database::Transaction transaction(context.db);
        const Session session = requireSession(context, request);
        requireStaying(context, session.accountId);
        // An id never used is deleted too: a document deleted before its
        // first send may have an id that another computer derives alike,
        // and that computer's copy must meet the deletion here.
        const auto row = findItem(context, session.accountId, id).value_or(ItemRow {});
        if (row.deleted)
            throw HttpError {410, messages::gone};
        // The tombstone is kept for good, and counts against the quota.
        requireRoom(context, request, session.accountId, tombstoneBytes - row.blobSize - row.pendingSize - row.metaSize);
        file = row.blobFile;
        waiting = row.pendingFile;
        ItemRow tombstone;
        tombstone.revision = nextRevision(context, session.accountId);
        tombstone.deleted = true;
        tombstone.updatedAt = nowMs();
        storeItem(context, session.accountId, id, tombstone);
        storeMeta(context, session.accountId, id, std::nullopt);
        transaction.commit();
        answerItem(response, id, tombstone, std::nullopt);
    }
    removeReplacedBlobs(context, {file, waiting});
}

void changes(ServerContext& context, const Request& request, Response& response)
{
    auto lock = context.db.lock();
    Database::Transaction transaction(context.db);
    const Session session = requireSession(context, request);
    // Where every sync begins: the account's computers learn here that it
    // moved away, and send nothing more. The computer that moved it still
    // reads what came in before its word did, as any computer may still
    // fetch the files.
    if (request.param("departed") != "1")
        requireStaying(context, session.accountId);
    bool ok = false;
    const qlonglong since = QString::fromStdString(request.param("since")).toLongLong(&ok);
    if (!request.hasParam("since") || !ok)
        throw HttpError {400, messages::badRequest};
    // Written as the rows come, each description once; a page ends after
    // pageSize items, or once it holds pageBytes, after at least one.
    std::string page = "{\"items\":[";
    bool hasMore = false;
    {
        Statement query(context.db, std::string("SELECT ") + itemColumns
                                        + ", (SELECT meta FROM descriptions WHERE descriptions.account_id = items.account_id "
                                          "AND descriptions.id = items.id) FROM items WHERE account_id = ? AND revision > ? "
                                          "ORDER BY revision LIMIT ?");
        query.bind(1, session.accountId).bind(2, int64_t(since)).bind(3, pageSize + 1);
        for (int64_t count = 0; query.next(); ++count) {
            if (count == pageSize || (count > 0 && page.size() >= pageBytes)) {
                hasMore = true;
                break;
            }
            const ItemRow row = rowOf(query);
            if (count > 0)
                page += ',';
            appendItem(page, query.text(0), row,
                       row.hasMeta ? std::optional<std::string_view>(query.textInPlace(metaColumn)) : std::nullopt);
        }
    }
    int64_t latest = 0;
    {
        Statement query(context.db, "SELECT revision FROM accounts WHERE id = ?");
        query.bind(1, session.accountId);
        if (query.next())
            latest = query.integer(0);
    }
    transaction.commit();
    // The server's clock, which the account's computers stamp their changes
    // by, whatever their own clocks say.
    page += "],\"latest\":" + std::to_string(latest) + (hasMore ? ",\"hasMore\":true" : ",\"hasMore\":false")
        + ",\"serverTime\":" + std::to_string(nowMs()) + '}';
    response.status = 200;
    response.setContent(std::move(page), "application/json");
}

} // namespace

void addItemRoutes(Router& http, ServerContext& context)
{
    http.route("GET", "/api/v1/items", Credential::Session, guarded(context, changes));
    http.route("PUT", "/api/v1/items/*/blob", Credential::Session, guarded(context, uploadBlob));
    http.route("GET", "/api/v1/items/*/blob", Credential::Session, guarded(context, downloadBlob));
    http.route("GET", "/api/v1/items/*", Credential::Session, guarded(context, getItem));
    http.route("PUT", "/api/v1/items/*", Credential::Session, guarded(context, putMeta));
    http.route("DELETE", "/api/v1/items/*", Credential::Session, guarded(context, deleteItem));
}

} // namespace kestrovalen::server
