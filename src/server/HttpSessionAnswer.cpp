// A connection's answers: written a piece at a time, files sent straight
// from the disk, and the connection's end once the last is out.
#include "server/HttpSession.h"

#include <sys/socket.h>

#include <algorithm>

namespace kestrovalen::server::engine {

// Runs once per answer: the body or file becomes a list of segments, the head is built as text in
// front of them, and writeNext sends the list from its start. fileSegments has to come before the
// head is written, as it may change both status and headers.
template <class Stream>
void Session<Stream>::answer(Response response, bool keepAlive)
{
    enter(Phase::Answer);
    ++m_served;
    // The count has already gone up, so the answer numbered maxRequestsPerConnection is itself the
    // one that closes. A body left unread also closes, since its bytes would otherwise be taken
    // for the next request's head.
    const bool closes = !keepAlive || unreadBody() > 0 || response.header("Connection") == "close"
        || m_served >= maxRequestsPerConnection || m_core->stopping;
    // The route's own Connection header only feeds the decision above; the one line the client
    // gets is written at the end of the head.
    response.headers.erase("Connection");
    m_segments.clear();
    std::string head;
    int64_t length = int64_t(response.body.size());
    if (response.file) {
        length = fileSegments(response);
    } else if (!response.body.empty()) {
        m_segments.push_back(Segment {std::move(response.body)});
    }
    // Taken only after fileSegments, which drops the file when the range cannot be met.
    m_file = response.file;
    head = "HTTP/1.1 " + std::to_string(response.status) + ' '
        + std::string(http::obsolete_reason(http::int_to_status(unsigned(response.status)))) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        // The length counted here is the one sent, so a route's own is skipped, in whatever case
        // it is spelt.
        if (!beast::iequals(name, "Content-Length"))
            head += name + ": " + value + "\r\n";
    }
    // No answer is ever to be read as a type other than the one it names.
    head += "X-Content-Type-Options: nosniff\r\n";
    if (isTls)
        head += "Strict-Transport-Security: max-age=31536000\r\n";
    if (response.status != 204 && response.status != 304)
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += closes ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    // Dropped only after the length was counted: a HEAD answer names the size of the body a GET
    // would have, and sends none of it.
    if (m_isHead)
        m_segments.clear();
    // A body held in memory goes out in one write with its head.
    if (!m_segments.empty() && m_segments.front().length < 0) {
        head += m_segments.front().text;
        m_segments.front().text = std::move(head);
    } else {
        // Here the first segment is a stretch of a file, or there is none at all, so the head
        // becomes a text segment of its own.
        m_segments.insert(m_segments.begin(), Segment {std::move(head)});
    }
    m_closeAfter = closes;
    m_segment = 0;
    m_offset = 0;
    recount();
    writeNext();
}

// Without a usable Range the whole file is one segment; one range gives a 206 with a single
// stretch; several give a multipart body in which text segments and stretches alternate. The
// length returned covers the part headers too, as it becomes the Content-Length.
template <class Stream>
int64_t Session<Stream>::fileSegments(Response& response)
{
    const int64_t size = response.file->size();
    std::vector<ByteRange> ranges;
    if (response.rangeable && response.status == 200 && m_request.hasHeader("Range")) {
        // No value means a range that cannot be met, answered 416 with no segments and length 0; a
        // value holding no ranges falls through to the whole file.
        const auto asked = requestedRanges(m_request.header("Range"), size);
        if (!asked) {
            response.status = 416;
            response.file.reset();
            response.setHeader("Content-Range", "bytes */" + std::to_string(size));
            response.headers.erase("Content-Type");
            return 0;
        }
        ranges = *asked;
    }
    if (response.rangeable)
        response.setHeader("Accept-Ranges", "bytes");
    // The last byte is inclusive: first 0 and last 499 of 1000 bytes give "bytes 0-499/1000", a
    // stretch of 499 - 0 + 1 = 500.
    auto contentRange = [size](const ByteRange& r) {
        return "bytes " + std::to_string(r.first) + '-' + std::to_string(r.last) + '/' + std::to_string(size);
    };
    if (ranges.empty()) {
        m_segments.push_back(Segment {{}, 0, size});
        return size;
    }
    response.status = 206;
    if (ranges.size() == 1) {
        response.setHeader("Content-Range", contentRange(ranges[0]));
        m_segments.push_back(Segment {{}, ranges[0].first, ranges[0].last - ranges[0].first + 1});
        return ranges[0].last - ranges[0].first + 1;
    }
    const std::string boundary = "kestrovalen-" + std::to_string(steadyMs()) + '-' + std::to_string(size);
    // Read before the header is overwritten, since every part repeats the file's own type.
    const std::string type = response.header("Content-Type");
    response.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    int64_t length = 0;
    // For 0-9 and 20-29 this makes five segments with the closing line: part header, 10 bytes,
    // part header, 10 bytes, closing. The length is 20 plus the size of the three texts.
    for (const ByteRange& r : ranges) {
        std::string part = "\r\n--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + contentRange(r) + "\r\n\r\n";
        length += int64_t(part.size()) + (r.last - r.first + 1);
        m_segments.push_back(Segment {std::move(part)});
        m_segments.push_back(Segment {{}, r.first, r.last - r.first + 1});
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    length += int64_t(closing.size());
    m_segments.push_back(Segment {std::move(closing)});
    return length;
}

// Keeps at most one write under way. m_segment and m_offset say where to go on, the offset
// counting within the segment; each handler moves it forward and calls this again, until the list
// is through and the connection is either reused or finished.
template <class Stream>
void Session<Stream>::writeNext()
{
    if (m_closed)
        return;
    while (m_segment < m_segments.size()) {
        Segment& segment = m_segments[m_segment];
        const int64_t total = segment.length < 0 ? int64_t(segment.text.size()) : segment.length;
        // Also steps over segments with nothing in them, such as the stretch of an empty file.
        if (m_offset >= total) {
            ++m_segment;
            m_offset = 0;
            continue;
        }
        if constexpr (!isTls) {
            if (segment.length >= 0) {
                // True means m_offset has reached the total, so the loop moves on to the next
                // segment; on false the continuation is already arranged or the connection closed,
                // and nothing here may be touched.
                if (!sendFile(segment.offset, total))
                    return;
                continue;
            }
        }
        net::const_buffer piece;
        if (segment.length < 0) {
            const size_t n = size_t(std::min<int64_t>(int64_t(pieceSize) * 4, total - m_offset));
            piece = net::buffer(segment.text.data() + m_offset, n);
        } else {
            const size_t n = size_t(std::min<int64_t>(int64_t(isTls ? tlsPieceSize : pieceSize), total - m_offset));
            // The head with its length has gone out by now, so a failed read can no longer become
            // an error answer; the reset shows the client that the body is incomplete.
            if (!m_file->read(segment.offset + m_offset, n, &m_piece))
                return close(true);
            recount();
            piece = net::buffer(m_piece.data(), n);
        }
        arm(writeWait());
        auto written = [self = shared()](const error_code& error, size_t n) {
            if (error)
                return self->close(true);
            // A plain async_send may take only part of the piece; the rest is sent from the new
            // offset.
            self->m_offset += int64_t(n);
            self->writeNext();
        };
        if constexpr (isTls) {
            net::async_write(m_stream, piece, std::move(written));
        } else {
            // A head before a file waits for the file's first bytes
            // instead of going out as a packet of its own.
            const bool more = m_offset + int64_t(piece.size()) < total || bytesAfter(m_segment);
            // MSG_MORE lets the kernel hold back a partly filled packet for what follows. The last
            // piece must go without it, or its end could be delayed.
            lowest().socket().async_send(piece, more ? MSG_MORE : 0, std::move(written));
        }
        return;
    }
    m_segments.clear();
    m_file.reset();
    m_piece.clear();
    m_piece.shrink_to_fit();
    m_request = Request {};
    m_fieldBytes = 0;
    if (m_closeAfter)
        return finish();
    m_buffer.shrink_to_fit();
    awaitRequest();
}

// Zero-length stretches and empty texts do not count, so a head before an empty file is sent off
// without waiting.
template <class Stream>
bool Session<Stream>::bytesAfter(size_t index) const
{
    for (size_t i = index + 1; i < m_segments.size(); ++i) {
        if (m_segments[i].length > 0 || (m_segments[i].length < 0 && !m_segments[i].text.empty()))
            return true;
    }
    return false;
}

// Progress is kept in m_offset alone, so a call that returns false is resumed by writeNext at the
// same byte. `start` is where the segment begins in the file.
template <class Stream>
bool Session<Stream>::sendFile(int64_t start, int64_t total)
{
    auto& socket = lowest().socket();
    error_code error;
    // sendTo works on the bare descriptor; were that blocking, one slow client would stall the
    // thread instead of giving EAGAIN.
    if (!socket.native_non_blocking())
        socket.native_non_blocking(true, error);
    if (error) {
        close(true);
        return false;
    }
    size_t sent = 0;
    while (m_offset < total) {
        // Others on this thread get their turn between large stretches.
        if (sent >= sendfileTurn) {
            // Checked between sends of at most 1 MiB each, so a turn can reach just under 2 MiB:
            // one byte short of the limit, then a full send.
            arm(writeWait());
            net::post(m_stream.get_executor(), [self = shared()] { self->writeNext(); });
            return false;
        }
        const ssize_t n = m_file->sendTo(socket.native_handle(), start + m_offset,
                                         size_t(std::min<int64_t>(total - m_offset, int64_t(sendfileTurn))));
        if (n > 0) {
            m_offset += n;
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            arm(writeWait());
            socket.async_wait(tcp::socket::wait_write, [self = shared()](const error_code& waited) {
                if (waited)
                    return self->close(true);
                self->writeNext();
            });
            return false;
        }
        // A failed send, or a file that ended before its size.
        close(true);
        return false;
    }
    return true;
}

// A plain connection comes back here after each read, until the client closes, an error or
// time-out ends it, or the drain limit is reached. Over TLS there is one shutdown and then the
// close.
template <class Stream>
void Session<Stream>::finish()
{
    // TLS says it is closing with close_notify, which also keeps the
    // session in the server's cache for the client's return; the peer's
    // own close_notify, its hang-up or the time-out ends the wait.
    if constexpr (isTls) {
        if (!m_handshaken || m_lingering)
            return close(false);
        m_lingering = true;
        enter(Phase::Idle);
        arm(writeWait());
        m_pending = true;
        m_stream.async_shutdown([self = shared()](const error_code&) {
            self->m_pending = false;
            self->disarm();
            self->close(false);
        });
        return;
    }
    if (!m_lingering) {
        m_lingering = true;
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        // What is already in the buffer has arrived: with 1000 bytes unread and 200 buffered, 800
        // are still to come. The min keeps the unsigned difference from wrapping when more is
        // buffered than was left, and the buffer must not be emptied first.
        m_unread = unreadBody() - std::min<uint64_t>(unreadBody(), m_buffer.size());
        m_buffer.consume(m_buffer.size());
        m_buffer.shrink_to_fit();
        enter(Phase::Idle);
    }
    // A connection pushed out or turned away gets only a short while to
    // read its answer.
    if (m_drained >= (m_leaving ? bodyPieceSize * 4 : drainLimit))
        return close(false);
    m_piece.resize(bodyPieceSize);
    recount();
    // The body's time-out holds while announced bytes are still due; after that only the client's
    // close is awaited.
    arm(m_unread > 0 && !m_leaving ? bodyTimeout() : idleTimeout());
    lowest().async_read_some(net::buffer(m_piece), [self = shared()](const error_code& error, size_t n) {
        if (error)
            return self->close(false);
        self->m_drained += n;
        self->m_unread -= std::min<uint64_t>(self->m_unread, n);
        self->finish();
    });
}

// May run more than once: the releases are repeated, and a socket already closed ends it early.
// m_closed is set first, so that a posted writeNext finds it and stops.
template <class Stream>
void Session<Stream>::close(bool hard)
{
    m_closed = true;
    m_timer.cancel();
    m_incoming.reset();
    m_body.clear();
    m_body.shrink_to_fit();
    m_bodyRoom = 0;
    m_core->releaseBody(*this);
    m_core->unregister(*this);
    auto& socket = lowest().socket();
    if (!socket.is_open())
        return;
    // OpenSSL drops a session from the cache when its connection ends
    // without our close_notify; the client may close first, or hang up,
    // and still come back to it. A fatal alert has dropped it already.
    if constexpr (isTls) {
        // SSL_set_shutdown replaces the flags, so those already set are read and kept. It only
        // marks the notify as sent; nothing goes out.
        if (m_handshaken)
            SSL_set_shutdown(m_stream.native_handle(), SSL_get_shutdown(m_stream.native_handle()) | SSL_SENT_SHUTDOWN);
    }
    error_code ignored;
    // Has to be set before the close, which is what a linger of zero seconds turns into a reset.
    if (hard)
        socket.set_option(net::socket_base::linger(true, 0), ignored);
    lowest().close();
}

// The steps above for both kinds of connection; the rest of the class is
// made with its phases.
template void Session<PlainStream>::answer(Response, bool);
template int64_t Session<PlainStream>::fileSegments(Response&);
template void Session<PlainStream>::writeNext();
template bool Session<PlainStream>::bytesAfter(size_t) const;
template bool Session<PlainStream>::sendFile(int64_t, int64_t);
template void Session<PlainStream>::finish();
template void Session<PlainStream>::close(bool);
// The header declares both classes extern, so a member defined in this file needs a line here for
// each stream or the link fails. sendFile is made for TLS as well, though writeNext calls it on
// plain connections only.
template void Session<TlsStream>::answer(Response, bool);
template int64_t Session<TlsStream>::fileSegments(Response&);
template void Session<TlsStream>::writeNext();
template bool Session<TlsStream>::bytesAfter(size_t) const;
template bool Session<TlsStream>::sendFile(int64_t, int64_t);
template void Session<TlsStream>::finish();
template void Session<TlsStream>::close(bool);

} // namespace kestrovalen::server::engine
