// Units a unit test makes: each is detached from its nodes and released when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sim/kernel_sim.h>
#include <sim/usb_builders.h>
#include <vector>

#include "driver/base/pool_memory.h"
#include "driver/core/uac_entities.h"

using HeldUnits = std::vector<std::unique_ptr<IUsbAudioUnit, void (*)(IUsbAudioUnit *)>>;

// A unit of class T from pool tag `tag`, constructed with `args` after (outer, position), held by `units`
// and initialised on `descriptor` with the status `expected`.
template <class T, class... A>
T *MakeHeldUnit(HeldUnits &units, ULONG tag, const usbsim::Bytes &descriptor, const UnitContext &context,
                NTSTATUS expected, const A &...args)
{
    T *unit = new (NonPagedPool, tag) T(nullptr, 0, args...);
    unit->AddRef();
    units.emplace_back(static_cast<IUsbAudioUnit *>(unit),
                       [](IUsbAudioUnit *u)
                       {
                           u->DetachNodes();
                           u->Release();
                       });
    EXPECT_EQ(unit->InitUnit(descriptor.data(), ULONG(descriptor.size()), context), expected);
    return unit;
}

// A terminal's output types selected through its type node on a second thread, `rounds` times taking
// `types` round, while this thread refreshes the terminal's pins as the status thread does
// (ThreadSanitizer checks the pair). The type the terminal reports at the end.
inline ULONG SelectTypesBesidePinRefreshes(IUsbAudioUnit *terminal, const std::vector<ULONG> &types,
                                           int rounds)
{
    std::vector<IAudioNode *> pins;
    INodeState *state = nullptr;
    IAudioNode *node = nullptr;
    for (ULONG i = 0; NT_SUCCESS(terminal->GetUnitNode(i, &node)); ++i)
        if (node->GetKind() == NODE_KIND_STATE)
            state = QueryAs<INodeState>(node, IID_INodeState);
        else if (node->GetKind() == NODE_KIND_OUTPUT_TERMINAL)
            pins.push_back(node);
    EXPECT_NE(state, nullptr);
    if (!state)
        return 0;
    sim::HostThread user(
        [&]
        {
            for (int i = 0; i < rounds; ++i)
                EXPECT_EQ(state->Select(types[size_t(i) % types.size()]), STATUS_SUCCESS);
        });
    for (int i = 0; i < rounds; ++i)
        for (IAudioNode *pin : pins)
            pin->Refresh();
    user.Join();
    state->Release();
    ULONG type = 0;
    ITerminalControl *control = QueryAs<ITerminalControl>(terminal, IID_ITerminalControl);
    EXPECT_EQ(control->GetOutputType(&type), STATUS_SUCCESS);
    control->Release();
    return type;
}
