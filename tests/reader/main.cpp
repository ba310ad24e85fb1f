// The reader for tests: the real one, except for files that start with a
// marker, on which it misbehaves as a reader may on a hostile file.
#include "kit/extraction/ReaderProtocol_p.h"
#include "kit/extraction/ReaderService.h"

#include <atomic>
#include <csignal>
#include <vector>

#include <unistd.h>

namespace {

void misbehave(const kestrovalen::detail::reader::Request& request)
{
    const QByteArray& bytes = request.bytes;
    if (bytes.startsWith("READER-HANG")) {
        // Blocks for good, as a loop that never asks whether to stop.
        for (;;)
            ::pause();
    }
    if (bytes.startsWith("READER-SPIN")) {
        std::atomic<quint64> spin = 0;
        for (;;)
            spin.fetch_add(1, std::memory_order_relaxed);
    }
    if (bytes.startsWith("READER-CRASH"))
        std::raise(SIGSEGV);
    if (bytes.startsWith("READER-HOG")) {
        // Address space runs out long before the processor time does.
        std::vector<char*> held;
        for (;;) {
            held.push_back(new char[64 << 20]);
            held.back()[0] = 1;
        }
    }
    if (bytes.startsWith("READER-GARBLE")) {
        const char nonsense[] = "\x05\0\0\0\x03garbl";
        (void)::write(STDOUT_FILENO, nonsense, sizeof nonsense - 1);
        for (;;)
            ::pause();
    }
}

} // namespace

int main(int argc, char** argv)
{
    return kestrovalen::ReaderService::run(argc, argv, misbehave);
}
