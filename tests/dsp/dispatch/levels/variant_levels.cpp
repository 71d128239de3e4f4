// Prints the primitives' variant levels the suite's variant tests run on this processor (lowered by
// DSP_TEST_MAX_VARIANT as they are), so a run of the suite can say what it covered: under an
// emulator the processor is the emulator's model, not the machine's.
#include <cstdio>

#include "support/dsp_test_support.h"

int main()
{
    const uint32_t top = dsp::test::testMaxVariant();
    std::printf("variants 0 to %u (generic", top);
    for (uint32_t v = 1; v <= top; ++v)
        std::printf(", %s", dsp::test::variantFeature(v));
    std::printf(") of 0 to %u\n", dsp::dispatch::kVariantCount - 1);
    return 0;
}
