/*
 * Merges two changed copies of a document against their common base, field by field. Stamps are
 * first limited by believedStamp, then theirsIsLater settles once which side wins wherever both
 * changed the same thing. Form values are merged by key with the same rule, so a removal counts as
 * a change.
 */
#include "kit/model/DocumentMerge.h"

#include "kit/model/DocumentCoder.h"

#include <QSet>

namespace kestrovalen {

namespace {

// The description alone, for telling two apart: each computer holds its own
// file key for a document imported on both.
QByteArray descriptionText(const Document& document)
{
    // Gives every description the same file part, so size, hash and key cannot tip the comparison.
    // Made once, on first use.
    static const Document noFile = [] {
        Document none;
        none.fileKey = FileKey(QByteArray(32, '\0'));
        return none;
    }();
    return DocumentCoder::encode(withFileOf(document, noFile));
}

// Whether theirs wins a field that both sides changed. The same two
// documents decide alike whichever computer merges them.
bool theirsIsLater(const QDateTime& mineStamp, const QDateTime& theirsStamp, const Document& mine, const Document& theirs)
{
    // On equal stamps the greater encoded bytes win. Swapping mine and theirs swaps the answer, so
    // both computers keep the same document's values.
    if (mineStamp != theirsStamp)
        return theirsStamp > mineStamp;
    return descriptionText(theirs) > descriptionText(mine);
}

} // namespace

// The leeway itself still counts as believed: a stamp 90 seconds ahead of now stays, one three
// minutes ahead becomes now.
QDateTime believedStamp(const QDateTime& stamp, const QDateTime& now)
{
    return stamp > now.addMSecs(stampLeeway) ? now : stamp;
}

Document mergedDescription(const Document& base, const Document& mine, const Document& theirs, const QDateTime& now)
{
    const QDateTime mineStamp = believedStamp(mine.modifiedAt, now);
    const QDateTime theirsStamp = believedStamp(theirs.modifiedAt, now);
    const bool theirsLater = theirsIsLater(mineStamp, theirsStamp, mine, theirs);
    // With was "A", here "A" and there "B" the result is "B"; with "A", "C" and "B" the later side
    // wins. Two sides that made the same change do not conflict.
    const auto pick = [&](const auto& was, const auto& here, const auto& there) {
        if (here == was)
            return there;
        if (there == was || here == there)
            return here;
        return theirsLater ? there : here;
    };
    // Starting from mine keeps its id and file members, which are not picked below.
    Document merged = mine;
    merged.kind = pick(base.kind, mine.kind, theirs.kind);
    merged.title = pick(base.title, mine.title, theirs.title);
    merged.date = pick(base.date, mine.date, theirs.date);
    merged.issuer = pick(base.issuer, mine.issuer, theirs.issuer);
    merged.tags = pick(base.tags, mine.tags, theirs.tags);
    merged.notes = pick(base.notes, mine.notes, theirs.notes);
    merged.text = pick(base.text, mine.text, theirs.text);
    merged.pageCount = pick(base.pageCount, mine.pageCount, theirs.pageCount);
    merged.fileType = pick(base.fileType, mine.fileType, theirs.fileType);
    merged.createdAt = pick(base.createdAt, mine.createdAt, theirs.createdAt);
    merged.modifiedAt = pick(base.modifiedAt, mine.modifiedAt, theirs.modifiedAt);
    if (mine.modifiedAt != base.modifiedAt && theirs.modifiedAt != base.modifiedAt)
        merged.modifiedAt = std::max(mineStamp, theirsStamp);

    // A value of the form, absent on a side, is that side's change too.
    QSet<QString> keys;
    // Keys of all three are needed: one found only in theirs is an addition, one missing there may
    // be a removal.
    for (const Document* side : { &base, &mine, &theirs }) {
        for (auto it = side->fields.cbegin(); it != side->fields.cend(); ++it)
            keys.insert(it.key());
    }
    // Without this, a value that theirs removed would remain from the copy of mine.
    merged.fields.clear();
    for (const QString& key : keys) {
        const auto valueIn = [&](const Document& side) {
            const auto found = side.fields.constFind(key);
            return found == side.fields.cend() ? std::optional<Field>() : std::optional<Field>(*found);
        };
        // An empty result means that the winning side has no such value, so nothing is inserted.
        if (const std::optional<Field> value = pick(valueIn(base), valueIn(mine), valueIn(theirs)))
            merged.fields.insert(key, *value);
    }
    return merged;
}

Document withFileOf(Document description, const Document& file)
{
    description.fileSize = file.fileSize;
    description.contentHash = file.contentHash;
    description.fileKey = file.fileKey;
    return description;
}

} // namespace kestrovalen
