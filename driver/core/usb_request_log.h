// How the driver's log names a control request: one line per request that failed (the USB device
// layer's) or whose answer came cut short of the length it gives itself (the readers that take such an
// answer as far as it came), in one form, so that a start that fails can be traced to its request.
#pragma once

#include <ntkernel.h>
#include <usb_urb.h>

// A control request's setup packet as the device sees it.
struct UsbRequestSetup
{
    UCHAR Type;      // 0 standard, 1 class, 2 vendor
    UCHAR Recipient; // 0 device, 1 interface, 2 endpoint, 3 other
    bool In;
    UCHAR Request;
    USHORT Value, Index;
};

// "SubmitUrb request <name> wValue 0x%04X wIndex 0x%04X <what>\n": the request by the name the class of
// its interface in `config` gives it (GET_MAX, GET_RANGE, vendor GET_CUR, GET_REPORT, GET_DESCRIPTOR),
// else by its type and code. PASSIVE_LEVEL, as the synchronous requests; takes no lock.
VOID UsbLogRequest(PUSB_CONFIGURATION_DESCRIPTOR config, const UsbRequestSetup &setup, PCSTR what);

// The line for an answer taken as far as it came although it is shorter than the length it gives
// itself (a descriptor's bLength or wTotalLength, a table's count): "cut short: N of its M bytes came".
VOID UsbLogCutAnswer(PUSB_CONFIGURATION_DESCRIPTOR config, const UsbRequestSetup &setup, ULONG came,
                     ULONG whole);
