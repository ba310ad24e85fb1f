#pragma once

#include <httplib.h>

#include <string>

namespace kestrovalen::test {

// A plain HTTP client with time-outs of its own. httplib's defaults (5 s to
// read an answer) fail a test on a slow or busy machine although nothing is
// wrong; the test's own time limit (CTest) bounds a real hang instead.
inline void patient(httplib::Client& client)
{
    client.set_connection_timeout(300, 0);
    client.set_read_timeout(300, 0);
    client.set_write_timeout(300, 0);
}

inline httplib::Client httpClient(const std::string& host, int port)
{
    httplib::Client client(host, port);
    patient(client);
    return client;
}

} // namespace kestrovalen::test
