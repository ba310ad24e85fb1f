#pragma once

// How the application starts and ends reader processes. A reader is forked
// from a prepared template of its program, which has loaded the libraries,
// fonts and recognition engine every file needs but reads nothing itself;
// where no template can serve, the reader program starts on its own. Either
// way the reader gets the application's limits before it reads, and has never
// seen another file.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace kestrovalen::detail::reader {

// The argument that starts the reader program as a template.
inline constexpr char kTemplateArgument[] = "--template";

// The hard limits of one reader (see spawn()): its own memory and its
// processor time.
struct LaunchLimits {
    qint64 memoryBytes = 0;
    qint64 processorSeconds = 0;
};

class ReaderTemplate;

// A reader process and the application's ends of its pipes.
struct Launched {
    pid_t pid = -1;
    int ended = -1; // a descriptor of the process, readable once it has ended
    int input = -1; // its standard input
    int output = -1; // its standard output
    // The template it was forked from, whose child it is and which tells
    // how it ended; none when it is the application's own child.
    std::shared_ptr<ReaderTemplate> origin;
};

// How a reader process ended.
struct Ending {
    int status = 0;
    std::chrono::microseconds processorTime {0};
    // It ended with the template it was forked from, which told nothing of it.
    bool withTemplate = false;
};

// A reader of `program`: forked from its template where `prepared` and one
// serves (started first when none runs), else the program started on its
// own. None when it could not be started.
[[nodiscard]] std::optional<Launched> launch(const QString& program, const LaunchLimits& limits, bool prepared);

// Ends the reader, and whatever it started, and tells how it ended.
Ending end(Launched& reader);

// Ends the reader without waiting for it: it is reaped in the background.
void discard(Launched& reader);

// Whether the reader has ended; it is not waited for.
[[nodiscard]] bool gone(const Launched& reader);

// Starts the template of `program` unless one runs, without waiting for it.
void prepare(const QString& program);

// Ends the templates; the next reader starts one again.
void endTemplates();

// The process number of the template of `program`; -1 when none runs.
[[nodiscard]] pid_t templateOf(const QString& program);

// What the application and a template say over their socket (one message a
// datagram). The application asks for a reader with the reader's standard
// input and output attached; the template answers with the reader's process
// number and a descriptor of it attached, or -1, and tells of each reader
// that ended.
struct ForkRequest {
    quint64 id = 0;
    quint64 dataBytes = 0; // 0: the template's own limit
    quint64 spaceBytes = 0;
    quint64 processorSeconds = 0;
};

struct TemplateNote {
    enum Kind : quint32 { forked = 1, ended = 2 };
    quint32 kind = forked;
    qint32 pid = -1;
    quint64 id = 0; // forked: the request's
    qint32 status = 0; // ended: as wait4() gives it
    qint64 processorMicroseconds = 0; // ended
};

} // namespace kestrovalen::detail::reader
