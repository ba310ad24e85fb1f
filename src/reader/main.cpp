// kestrovalen-reader: reads the files that come from outside for the
// application, in a process of its own that the application limits and ends.
#include "kit/reader/ReaderService.h"

int main(int argc, char** argv)
{
    return kestrovalen::ReaderService::run(argc, argv);
}
