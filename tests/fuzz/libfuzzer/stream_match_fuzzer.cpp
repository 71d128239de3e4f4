// libFuzzer entry point: the input draws a fault script (tests/support/stream_faults.h), its first byte
// the kind of source and the rest every choice after it; the script makes a bus. With one fault, each
// figure of the line must be the script's truth or within the README's bound for its shape; with more,
// whose bounds combine, the line must still be the verdict's and its time without a packet and its
// stop exact.
#include "support/stream_faults.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace stream_faults;
    if (size == 0)
        return 0;
    const Kind kind = kKinds[data[0] % std::size(kKinds)];
    Draw draw(data + 1, size - 1);
    const std::string wrong = RunOne(kind, draw, 0, nullptr, 1);
    if (!wrong.empty())
    {
        std::fprintf(stderr, "%s\n", wrong.c_str());
        std::abort();
    }
    return 0;
}
