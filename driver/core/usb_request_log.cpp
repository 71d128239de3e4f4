// How the driver's log names a control request.
#include "driver/core/usb_request_log.h"

#include <usbd_lib.h>

namespace
{

// The audio class's request names: class 2.0's three attributes, each read or written; class 1.0's
// codes, bit 7 set for a read (the chip's vendor controls use them too).
PCSTR AudioRequestName(bool in, UCHAR request, bool uac2)
{
    static const PCSTR kGet[] = {"GET_CUR", "GET_MIN", "GET_MAX", "GET_RES", "GET_MEM"};
    static const PCSTR kSet[] = {"SET_CUR", "SET_MIN", "SET_MAX", "SET_RES", "SET_MEM"};
    if (uac2)
    {
        static const PCSTR kGet2[] = {"GET_CUR", "GET_RANGE", "GET_MEM"};
        static const PCSTR kSet2[] = {"SET_CUR", "SET_RANGE", "SET_MEM"};
        return request >= 1 && request <= 3 ? (in ? kGet2 : kSet2)[request - 1] : "";
    }
    const UCHAR code = UCHAR(request & 0x7F);
    if (code < 1 || code > 5 || ((request & 0x80) != 0) != in)
        return "";
    return (in ? kGet : kSet)[code - 1];
}

// The name of the class or vendor request `request` to interface `number` ("" when unknown).
PCSTR InterfaceRequestName(PUSB_CONFIGURATION_DESCRIPTOR config, UCHAR number, bool in, UCHAR request)
{
    PUSB_INTERFACE_DESCRIPTOR iface =
        config ? USBD_ParseConfigurationDescriptorEx(config, config, number, -1, -1, -1, -1) : nullptr;
    if (!iface)
        return "";
    if (iface->bInterfaceClass == USB_DEVICE_CLASS_AUDIO)
        return AudioRequestName(in, request, iface->bInterfaceProtocol == USB_AUDIO_PROTOCOL_UAC2);
    if (iface->bInterfaceClass == USB_DEVICE_CLASS_HUMAN_INTERFACE)
        return request == 0x01 && in ? "GET_REPORT" : request == 0x09 && !in ? "SET_REPORT" : "";
    return "";
}

} // namespace

VOID UsbLogRequest(PUSB_CONFIGURATION_DESCRIPTOR config, const UsbRequestSetup &setup, PCSTR what)
{
    // Class and vendor requests to an interface are named as its class names them; a class 1.0
    // endpoint takes only the sampling frequency's SET_CUR and GET_CUR.
    PCSTR name = "";
    if (setup.Type == 0 && setup.Request == USB_REQUEST_GET_DESCRIPTOR)
        name = "GET_DESCRIPTOR";
    else if (setup.Type != 0 && setup.Recipient == 1)
        name = InterfaceRequestName(config, UCHAR(setup.Index), setup.In, setup.Request);
    else if (setup.Type == 1 && setup.Recipient == 2)
        name = AudioRequestName(setup.In, setup.Request, false);
    // A request without a name (a vendor request of the chip's, or one to an interface the
    // configuration does not describe) goes by its type and code.
    static const PCSTR kTypes[] = {"standard", "class", "vendor"};
    CHAR text[24];
    if (!*name)
        RtlStringCbPrintfA(text, sizeof text, "%s 0x%02X", kTypes[setup.Type % 3], unsigned(setup.Request));
    else
        RtlStringCbPrintfA(text, sizeof text, "%s%s", setup.Type == 2 ? "vendor " : "", name);
    DbgPrint("SubmitUrb request %s wValue 0x%04X wIndex 0x%04X %s\n", text, unsigned(setup.Value),
             unsigned(setup.Index), what);
}

VOID UsbLogCutAnswer(PUSB_CONFIGURATION_DESCRIPTOR config, const UsbRequestSetup &setup, ULONG came,
                     ULONG whole)
{
    CHAR what[48];
    RtlStringCbPrintfA(what, sizeof what, "cut short: %u of its %u bytes came", unsigned(came),
                       unsigned(whole));
    UsbLogRequest(config, setup, what);
}
