#pragma once

#include <chrono>

namespace kestrovalen {

class ServerClient;

// How long a transfer may take: the wait for further data, a request as a
// whole, and a request that carries a blob or a share.
struct TransferTimeouts {
    std::chrono::seconds idle{30};
    std::chrono::milliseconds request{60'000};
    std::chrono::milliseconds longRequest{300'000};
};

// Shortened time-outs let tests observe them without waiting minutes.
void setTransferTimeouts(ServerClient& client, const TransferTimeouts& timeouts);

} // namespace kestrovalen
