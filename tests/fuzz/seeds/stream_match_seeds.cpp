// Writes the stream matcher fuzzer's seed corpus into the directory given: for each kind of source, a
// few inputs whose draws are a seeded script's.
#include "support/stream_faults.h"

#include "seed_writer.h"

#include <vector>

int main(int argc, char **argv)
{
    return seeds::WriteSeeds(argc, argv,
                             [](auto write)
                             {
                                 for (size_t kind = 0; kind < std::size(stream_faults::kKinds); ++kind)
                                     for (uint64_t seed = 1; seed <= 4; ++seed)
                                     {
                                         stream_faults::Draw draw(
                                             uint64_t(stream_faults::kKinds[kind]) << 32 | seed);
                                         std::vector<uint8_t> bytes{uint8_t(kind)};
                                         for (int i = 0; i < 64; ++i)
                                             for (const int shift : {24, 16, 8, 0})
                                                 bytes.push_back(uint8_t(draw.Next() >> shift));
                                         write(bytes.data(), bytes.size());
                                     }
                             });
}
