// The simulated machine of the host program.
#include "machine.h"

#include <sim/files_sim.h>
#include <sim/kernel_sim.h>
#include <sim/pnp_sim.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace host
{

SimulatedMachine::SimulatedMachine(const std::filesystem::path &systemRoot, sim::ClockMode clock)
{
    sim::ResetAll();
    sim::SetClockMode(clock);
    sim::files::SetSystemRoot(systemRoot);
}

SimulatedMachine::~SimulatedMachine()
{
    if (!m_Finished)
    {
        const std::string leftOver = Finish();
        if (!leftOver.empty())
            std::fprintf(stderr, "zelko-host: the system left kernel state behind:\n%s", leftOver.c_str());
    }
    sim::ResetAll();
}

std::string SimulatedMachine::Finish()
{
    m_Finished = true;
    return sim::EndOfTestChecks();
}

PDEVICE_OBJECT SimulatedMachine::PlugHeadset(uint16_t vendorId, uint16_t productId, uint16_t revision)
{
    char compatible[32], hardware[48];
    std::snprintf(compatible, sizeof compatible, "USB\\VID_%04X&PID_%04X", vendorId, productId);
    std::snprintf(hardware, sizeof hardware, "%s&REV_%04X", compatible, revision);
    m_Headset = sim::registry::CreateDeviceInstance({{hardware, compatible}, kHeadsetInstance, ""});
    auto *device = reinterpret_cast<PDEVICE_OBJECT>(m_DeviceObject);
    sim::registry::BindDevice(device, m_Headset);
    return device;
}

std::string StatusText(NTSTATUS status)
{
    static const struct
    {
        NTSTATUS status;
        const char *name;
    } names[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
        {STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
        {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
        {STATUS_NO_MATCH, "STATUS_NO_MATCH"},
        {STATUS_IMPLEMENTATION_LIMIT, "STATUS_IMPLEMENTATION_LIMIT"},
        {STATUS_CANCELLED, "STATUS_CANCELLED"},
        {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
    };
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", uint32_t(status));
    for (const auto &n : names)
        if (n.status == status)
            return status == STATUS_SUCCESS ? n.name : std::string(n.name) + " (" + code + ")";
    return code;
}

void PrintDriverLog()
{
    const std::vector<std::string> messages = sim::DebugLog();
    if (messages.empty())
        return;
    std::printf("Driver log\n");
    for (const std::string &line : messages)
        std::printf("  %s", line.c_str());
}

std::string StartLine()
{
    for (const std::string &line : sim::pnp::Log())
        if (line.rfind("START_DEVICE", 0) == 0)
            return line;
    return "no START_DEVICE";
}

namespace
{

// A driver line that says a start step failed ("<routine> step <step> failed 0x%08X<more>") or a
// control request did ("SubmitUrb request <request> failed 0x%08X<more>"), as "<routine> step <step>
// failed with <status><more>" or "<request> failed with <status><more>"; a request whose answer came
// cut short ("SubmitUrb request <request> cut short: <more>") as it stands; "" for any other.
std::string FailureOf(const std::string &line, bool step)
{
    const size_t space = line.find(' ');
    if (space == std::string::npos)
        return "";
    const std::string first = line.substr(0, space);
    const std::string kind = step ? " step " : " request ";
    if (line.compare(space, kind.size(), kind) != 0 || (!step && first != "SubmitUrb"))
        return "";
    const size_t from = step ? 0 : space + kind.size();
    std::string text = line;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!step && text.find(" cut short: ", from) != std::string::npos)
        return text.substr(from);
    const std::string failed = " failed 0x";
    const size_t at = text.rfind(failed);
    if (at == std::string::npos || at < from || text.size() < at + failed.size() + 8)
        return "";
    const std::string code = text.substr(at + failed.size(), 8);
    if (code.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return "";
    const NTSTATUS status = NTSTATUS(std::stoul(code, nullptr, 16));
    return text.substr(from, at - from) + " failed with " + StatusText(status) +
           text.substr(at + failed.size() + 8);
}

} // namespace

std::string AfterFailedRequests(size_t from, size_t to, const std::vector<std::string> &refused)
{
    static const std::string kPrefix = "SubmitUrb request ";
    const std::vector<std::string> log = sim::DebugLog();
    std::vector<std::string> requests;
    for (size_t i = from; i < to && i < log.size(); ++i)
    {
        const std::string failed = FailureOf(log[i], false);
        if (failed.empty())
            continue;
        std::string logged = log[i].substr(kPrefix.size());
        while (!logged.empty() && logged.back() == '\n')
            logged.pop_back();
        if (std::find(refused.begin(), refused.end(), logged) == refused.end())
            requests.push_back(failed);
    }
    if (requests.size() <= 1)
        return requests.empty() ? "" : " after request " + requests[0];
    // The first is where the headset began to fail, the last the nearest to what failed after it.
    return " after " + std::to_string(requests.size()) + " failed requests, the first " + requests.front() +
           ", the last " + requests.back();
}

std::string NotStartedLine(const std::vector<std::string> &refused)
{
    const std::vector<std::string> log = sim::DebugLog();
    std::string line = "the headset did not start (" + StartLine() + ")";
    // The first step that failed is where the start failed: the routines above it do not log.
    for (size_t i = 0; i < log.size(); ++i)
        if (const std::string step = FailureOf(log[i], true); !step.empty())
            return line + ": " + step + AfterFailedRequests(0, i, refused);
    return line + AfterFailedRequests(0, log.size(), refused);
}

} // namespace host
