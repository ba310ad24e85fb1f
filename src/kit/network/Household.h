#pragma once

#include <cstddef>

namespace kestrovalen {

// A home is one address to a server (its router's), and a household's
// computers sync together: what one computer sends its server at once and
// what the server keeps for one address or one account are sized from the
// same figures here, so that neither is changed without the other.
//
// The requests one computer's sync sends at once, each over a kept-alive
// connection of its own.
constexpr size_t requestsAtOnce = 8;
// The computers of one home, of one account or of several, that the server
// takes at once without turning one away.
constexpr size_t householdComputers = 8;

} // namespace kestrovalen
