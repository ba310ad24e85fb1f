#include "server/ServerOptions.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    const auto options = kestrovalen::server::ServerOptions::parse(app.arguments(), &error);
    if (!options) {
        std::fprintf(stderr, "%s\n%s", qPrintable(error), qPrintable(kestrovalen::server::ServerOptions::usage()));
        return 2;
    }
    std::fputs(qPrintable(kestrovalen::server::ServerOptions::usage()), options->help ? stdout : stderr);
    return options->help ? 0 : 1;
}
