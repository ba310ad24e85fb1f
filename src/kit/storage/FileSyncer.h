#pragma once

#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace kestrovalen {

// Makes written files durable, each on its own (fdatasync), on a few threads
// of its own while the caller goes on writing the next ones. A sync waits for
// the disk, and the disk takes several at once in about the time of one, so
// many small files synced one after another would each cost a whole wait;
// syncing the whole file system instead would also wait for everything every
// other program has written. The names of new files are not durable before
// their folder is synced too (PrivateFile::syncFolder).
class FileSyncer {
public:
    // At most this many syncs at once.
    explicit FileSyncer(int threads = 32);
    // Waits for the syncs under way; files still queued stay unsynced.
    ~FileSyncer();
    FileSyncer(const FileSyncer&) = delete;
    FileSyncer& operator=(const FileSyncer&) = delete;

    // What becomes of a file's pages in the cache once it is synced: a large
    // file that nobody reads soon should not push out what others use.
    enum class Cached { keep, drop };
    // Queues a file whose writing is finished. From any thread.
    void add(QString path, Cached cached = Cached::keep);

    // A file that could not be made durable, with the system's error.
    using Failure = std::pair<QString, int>;
    // Returns once every file queued so far is synced or has failed; the
    // failures since the last call of this or takeDone().
    [[nodiscard]] std::vector<Failure> wait();
    // Without waiting for the syncs under way: the files synced since the
    // last call, and the failures since the last call of this or wait().
    // Files are synced a few at a time, so the last few added may wait for
    // more or for wait().
    struct Done {
        std::vector<QString> synced;
        std::vector<Failure> failures;
    };
    [[nodiscard]] Done takeDone();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace kestrovalen
