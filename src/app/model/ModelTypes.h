#pragma once

#include "app/model/DraftBudget.h"
#include "app/model/PagePreviews.h"
#include "kit/extraction/PayslipExtractor.h"
#include "kit/extraction/TextLine.h"
#include "kit/model/Document.h"
#include "kit/model/DocumentKind.h"
#include "kit/core/TypedError.h"
#include "kit/storage/AccountDepartedError.h"
#include "kit/storage/Archive.h"
#include "kit/storage/Vault.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>
#include <variant>

namespace kestrovalen {

// The state of the model's synchronisation, shown by the sync indicator.
struct SyncState {
    enum class Case { idle, syncing, offline, error };
    Case which = Case::idle;
    QString message; // the error's text; empty for the other cases
    // An error where the server would not have this computer signed in, also
    // after a new sign-in with its key: signing in is what the user can try.
    bool signIn = false;

    static SyncState idle() { return {}; }
    static SyncState syncing() { return {Case::syncing, {}}; }
    static SyncState offline() { return {Case::offline, {}}; }
    static SyncState error(QString message, bool signIn = false) { return {Case::error, std::move(message), signIn}; }

    friend bool operator==(const SyncState&, const SyncState&) = default;
};

// The sidebar's selection: the overview, all documents or one kind.
struct SidebarItem {
    enum class Case { overview, all, kind };
    Case which = Case::overview;
    DocumentKind kind = DocumentKind::other; // only for Case::kind

    static SidebarItem overview() { return {}; }
    static SidebarItem all() { return {Case::all, DocumentKind::other}; }
    static SidebarItem ofKind(DocumentKind kind) { return {Case::kind, kind}; }

    friend bool operator==(const SidebarItem& a, const SidebarItem& b)
    {
        return a.which == b.which && (a.which != Case::kind || a.kind == b.kind);
    }
};

inline size_t qHash(const SidebarItem& item, size_t seed = 0)
{
    seed = ::qHash(static_cast<int>(item.which), seed);
    return item.which == SidebarItem::Case::kind ? ::qHash(item.kind.rawValue(), seed) : seed;
}

// An imported document waiting for review; lives only in memory.
struct ImportDraft {
    QUuid id = QUuid::createUuid();
    QByteArray pdf;
    QList<TextLine> lines;
    Document document;
    std::optional<PayslipExtractor::Result> extraction; // payslips only
    PagePreviews pages; // drawn when shown
    // What the user should know about how the file was read (only its
    // first pages, for instance).
    std::optional<QString> notice;
    // Its share of the imports' memory, given back when the draft goes.
    std::shared_ptr<DraftBudget::Share> memory;
    // Where its file stood among those given to import: drafts wait for
    // review in that order.
    quint64 place = 0;
};

// A file (or scanned document) of the import that a reader is reading now.
struct FileBeingRead {
    quint64 place = 0; // as ImportDraft::place
    QString name;
    friend bool operator==(const FileBeingRead&, const FileBeingRead&) = default;
};

// A sharing failure whose message is meant for the user.
class ShareFailure : public TypedError {
public:
    using TypedError::TypedError;
};

namespace model {

// An employer invitation taken from a join link.
struct JoinCode {
    QUrl server;
    QString token;
    friend bool operator==(const JoinCode&, const JoinCode&) = default;
};

// An archive of another account, waiting for that account's recovery key.
struct ForeignArchive {
    QUuid id = QUuid::createUuid();
    QString path;
    Archive::Header header;
};

// What exists only on this computer, and why it was not sent when sending
// was tried.
struct LocalOnly {
    Vault::Unsent unsent;
    std::optional<QString> reason;
    friend bool operator==(const LocalOnly&, const LocalOnly&) = default;
};

// The account's server no longer keeps it (AccountDepartedError): where it
// went, and what the user is told.
struct Departure {
    AccountDepartedError::Case which = AccountDepartedError::Case::gone;
    std::optional<ServerChoice> movedTo;
    QString message;
    static Departure of(const AccountDepartedError& departed)
    {
        return {departed.errorCase(), departed.movedTo(), departed.message()};
    }
    friend bool operator==(const Departure&, const Departure&) = default;
};

// Progress of the one long task that may run at a time.
struct ArchiveProgress {
    QString title;
    qint64 done = 0;
    qint64 total = 0;
    friend bool operator==(const ArchiveProgress&, const ArchiveProgress&) = default;
};

} // namespace model
} // namespace kestrovalen
