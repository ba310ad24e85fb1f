#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace kestrovalen {

// One running application per user: the first start listens on a local
// socket in a folder only this user can enter; a later start hands its
// arguments over and ends. The arguments carry invitation tokens and paths,
// so they go only to a listener of our own user, and without a private
// folder each start runs on its own. What arrives is sorted into files to
// import and "kestrovalen:" links; everything else is dropped.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // What a list of arguments asks for, after dropping what does not fit.
    struct Request {
        QStringList files; // absolute paths of existing regular files
        QList<QUrl> urls;  // well-formed links of our own scheme
    };

    // `socketPath` defaults to "kestrovalen.socket" in privateFolder(); an
    // empty path (no private folder) means no single instance.
    explicit SingleInstance(std::optional<QString> socketPath = std::nullopt, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process goes on as the application: it listens, or it
    // runs on its own (no private folder, or listening failed, which is
    // logged; isListening() tells which). False only when another instance of
    // our user answered and took `arguments`: the caller then exits.
    [[nodiscard]] bool claim(const QStringList& arguments);
    // Stops listening and removes the socket, so that a program started next
    // becomes the instance.
    void release();

    [[nodiscard]] bool isListening() const;
    [[nodiscard]] QString socketPath() const { return m_socketPath; }

    // $XDG_RUNTIME_DIR when it is a folder of ours that nobody else may
    // enter, else "kestrovalen" in the user's cache folder, made 0700 and
    // checked the same way; nothing when neither holds.
    [[nodiscard]] static std::optional<QString> privateFolder();
    // Whether `path` is a real folder (no link) owned by us with no access
    // for group or others.
    [[nodiscard]] static bool isPrivateFolder(const QString& path);

    // Turns command-line arguments (paths relative to `workingDirectory`,
    // file: URLs, links) into a message's entries. Used by the sender, so
    // the receiver, in another folder, gets absolute paths.
    [[nodiscard]] static QStringList entries(const QStringList& arguments, const QString& workingDirectory);
    // Sorts entries into files and links; the receiver's only filter.
    [[nodiscard]] static Request classify(const QStringList& entries);

    // The wire format: a magic word, a count, then each entry as a 32-bit
    // big-endian byte length and UTF-8. Nothing on failure.
    [[nodiscard]] static QByteArray encode(const QStringList& entries);
    [[nodiscard]] static std::optional<QStringList> decode(const QByteArray& message);

    static constexpr qsizetype maximumMessage = 64 * 1024;
    static constexpr int maximumEntries = 256;

Q_SIGNALS:
    void filesOpened(const QStringList& files);
    void urlOpened(const QUrl& url);

private:
    bool send(const QStringList& entries);
    void listen();
    void accept();
    void read(QLocalSocket* socket);
    void deliver(const QByteArray& message);

    QString m_socketPath;
    QLocalServer* m_server = nullptr;
};

} // namespace kestrovalen
