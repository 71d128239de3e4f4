// "settings": the INI import of device start, and the settings it leaves.
#include "commands.h"
#include "machine.h"

#include <sim/usb_bus.h>

#include "driver/core/ini_grammar.h"
#include "driver/core/ini_reader.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <vector>

namespace host
{

namespace
{

constexpr char kIniName[] = "ZELKO610.INI";

// The entry named as the file the driver opens by default, found as the target's file system would:
// without case.
std::filesystem::path FindIniEntry(const std::filesystem::path &folder)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
    {
        std::string name = entry.path().filename().string();
        for (char &c : name)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        if (name == kIniName)
            return entry.path();
    }
    return {};
}

// The file's lines as the driver's reader cuts them: ended by CR LF, LF or CR, a line longer than
// the reader's buffer skipped. Read in blocks, so a file of any size holds only one line.
class IniLines
{
public:
    explicit IniLines(std::ifstream &file) : m_File(file) {}

    // The next line that fits; false at the end. Sets the first NUL byte's offset when one is met.
    bool Next(std::string *line)
    {
        line->clear();
        bool overLong = false, any = false;
        for (;;)
        {
            if (m_At == m_Have && !Fill())
            {
                if (overLong)
                    ++m_OverLong;
                if (!any || overLong)
                    return false;
                return true;
            }
            const char c = m_Block[m_At++];
            const bool afterCr = m_AfterCr;
            m_AfterCr = c == '\r';
            if (c == '\0' && m_Nul < 0)
                m_Nul = m_Offset + int64_t(m_At) - 1;
            if (c == '\n' && afterCr)
                continue;
            if (c == '\r' || c == '\n')
            {
                if (!overLong)
                    return true;
                ++m_OverLong;
                overLong = any = false;
                line->clear();
                continue;
            }
            any = true;
            if (line->size() == INI_MAX_LINE)
                overLong = true;
            else if (!overLong)
                line->push_back(c);
        }
    }
    int64_t Nul() const { return m_Nul; }
    unsigned OverLong() const { return m_OverLong; }

private:
    bool Fill()
    {
        m_Offset += int64_t(m_Have);
        m_File.read(m_Block.data(), std::streamsize(m_Block.size()));
        m_Have = size_t(m_File.gcount());
        m_At = 0;
        return m_Have > 0;
    }

    std::ifstream &m_File;
    std::vector<char> m_Block = std::vector<char>(65536);
    size_t m_Have = 0, m_At = 0;
    int64_t m_Offset = 0, m_Nul = -1;
    bool m_AfterCr = false;
    unsigned m_OverLong = 0;
};

} // namespace

IniCheck CheckIniFile(const std::filesystem::path &folder, const std::string &hardwareId)
{
    const std::filesystem::path path = FindIniEntry(folder);
    if (path.empty())
        return {"no " + std::string(kIniName) + " in " + folder.string(), true};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return {path.string() + " is " +
                    (std::filesystem::is_directory(path, ec) ? "a folder" : "no regular file") +
                    ", not an INI file",
                true};
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {path.string() + " cannot be read", true};
    unsigned char mark[3] = {};
    file.read(reinterpret_cast<char *>(mark), 3);
    // A UTF-8 mark passes as ANSI bytes, but stands before the first line's header.
    const bool utf8Mark = file.gcount() == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF;
    if (file.gcount() >= 2 && ((mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF)))
        return {path.string() +
                    " is not ANSI text: it begins with a UTF-16 byte-order mark (save it as ANSI)",
                true};
    file.clear();
    file.seekg(0);

    // The driver's key: the first hardware identifier in upper case, cut as its buffer cuts it.
    std::string key = hardwareId.substr(0, INI_DEVICE_KEY_BYTES - 1);
    for (char &c : key)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    enum
    {
        Before,
        Version,
        Map,
        Other
    } in = Before;
    bool versionSection = false, mapSection = false, mapLine = false;
    ULONG version = 0;
    IniLines lines(file);
    IniValue value;
    CHAR section[INI_MAX_SECTION_NAME + 1];
    for (std::string line; lines.Next(&line);)
    {
        const ULONG length = ULONG(line.size());
        if (length && line[0] == '[')
        {
            // The driver takes the first [VERSION] and the first [SALVIN] it meets.
            if (!versionSection && IniLineStartsWith(line.data(), length, "[VERSION]", 9))
                in = (versionSection = true, Version);
            else if (IniLineStartsWith(line.data(), length, "[SALVIN]", 8))
                in = mapSection ? Other : (mapSection = true, Map);
            else
                in = Other;
        }
        else if (in == Version && IniParseValueLine(line.data(), length, TRUE, &value) == IniLineValue)
        {
            version = ULONG(value.Data[0]) | ULONG(value.Data[1]) << 8 | ULONG(value.Data[2]) << 16 |
                      ULONG(value.Data[3]) << 24;
            in = Other;
        }
        else if (in == Map && !mapLine &&
                 IniMatchDeviceLine(line.data(), length, key.data(), ULONG(key.size()), section))
            mapLine = true;
    }
    if (file.bad())
        return {path.string() + " cannot be read", true};
    if (lines.Nul() >= 0)
        return {path.string() + " is not ANSI text: a NUL byte at offset " + std::to_string(lines.Nul()),
                true};
    const std::string skipped = lines.OverLong() ? "; " + std::to_string(lines.OverLong()) + " line" +
                                                       (lines.OverLong() > 1 ? "s" : "") + " longer than " +
                                                       std::to_string(INI_MAX_LINE) + " bytes skipped"
                                                 : "";
    if (!versionSection)
        return {path.string() + " has no [VERSION] section: nothing imported" + skipped +
                    (utf8Mark
                         ? " (a UTF-8 byte-order mark hides the header on its first line: save it as ANSI)"
                         : ""),
                true};
    if (version == 0)
        return {path.string() + " has no version above 0 in its [VERSION] section: nothing imported" +
                    skipped,
                true};
    if (!mapLine)
        return {path.string() + " has no [SALVIN] line for this headset's hardware identifier " + key +
                    ": nothing imported" + skipped,
                false, true};
    if (!skipped.empty())
        return {path.string() + skipped.substr(1), false};
    return {};
}

int RunSettings(const Options &options)
{
    const auto headset = BuildHeadset(options.device);
    if (!headset)
    {
        std::fprintf(stderr, "zelko-host: settings: no headset '%s'\n", options.device.c_str());
        return 2;
    }
    SimulatedMachine machine(options.examples, sim::ClockMode::Real);
    PDEVICE_OBJECT device =
        machine.PlugHeadset(headset->VendorId(), headset->ProductId(), headset->BcdDevice());
    // A file the driver cannot take is the user's to mend: said before anything is imported.
    const IniCheck check = CheckIniFile(options.examples, machine.Headset().hardwareIds[0]);
    if (check.mistake)
    {
        std::fprintf(stderr, "zelko-host: settings: %s\n", OneLine(check.line).c_str());
        return 2;
    }
    const NTSTATUS status = IniImportSettings(device);

    std::printf("Device     --device %s  %s (instance %s)\n", options.device.c_str(),
                machine.Headset().hardwareIds[0].c_str(), machine.Headset().instanceName.c_str());
    const std::filesystem::path iniFile = FindIniEntry(options.examples);
    std::printf("INI file   \\SystemRoot\\%s  (%s)\n", iniFile.filename().string().c_str(),
                iniFile.string().c_str());
    std::printf("Import     %s\n", StatusText(status).c_str());
    if (!check.line.empty())
        std::printf("INI check  %s\n", OneLine(check.line).c_str());
    std::printf("Settings   %s\n", machine.SettingsKey().c_str());
    const std::string dump = sim::registry::Dump(machine.SettingsKey());
    std::fputs(dump.empty() ? "  (no values)\n" : dump.c_str(), stdout);
    PrintDriverLog(); // why an import stopped
    // A file that maps no section to this headset holds nothing for it: the driver's import stops at
    // the map, which is no fault of the run.
    const bool nothingForIt = status == STATUS_UNSUCCESSFUL && check.nothingForHeadset;
    return NT_SUCCESS(status) || nothingForIt ? 0 : 1;
}

} // namespace host
