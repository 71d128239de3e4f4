// "settings": the INI import of device start, and the settings it leaves.
#include "commands.h"
#include "machine.h"

#include <sim/usb_bus.h>

#include "driver/core/ini_grammar.h"
#include "driver/core/ini_reader.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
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

    // The next line that fits; false at the end. LineNul() is the offset of its first NUL byte, or -1.
    bool Next(std::string *line)
    {
        for (;;)
        {
            line->clear();
            m_Nul = -1;
            m_Cutter.NextLine();
            INI_CUT cut = IniCutNone;
            while (cut == IniCutByte || cut == IniCutNone)
            {
                if (m_At == m_Have && !Fill())
                    cut = m_Cutter.Finish();
                else if (const char c = m_Block[m_At++]; (cut = m_Cutter.Feed(c)) == IniCutByte)
                {
                    if (c == '\0' && m_Nul < 0)
                        m_Nul = m_Offset + int64_t(m_At) - 1;
                    line->push_back(c);
                }
            }
            if (cut != IniCutOverLong)
                return cut == IniCutLine;
            ++m_OverLong;
        }
    }
    int64_t LineNul() const { return m_Nul; }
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
    IniLineCutter m_Cutter;
    unsigned m_OverLong = 0;
};

// What the driver takes from the lines in its order: the first [VERSION] section's version, the
// first [SALVIN] section's line for this headset, then the sections that line names.
class IniReading
{
public:
    explicit IniReading(const std::string &key) : m_Key(key) {}

    // Takes the next line; true when it lies in one of the headset's sections, its header included.
    bool Feed(const std::string &line)
    {
        const ULONG length = ULONG(line.size());
        if (length && line[0] == '[')
        {
            CHAR subKey[INI_MAX_SUBKEY_NAME + 1];
            m_InDevice =
                mapLine && IniMatchDeviceSection(line.data(), length, m_Section, subKey) != IniSectionOther;
            deviceSection = deviceSection || m_InDevice;
            if (!versionSection && IniLineStartsWith(line.data(), length, "[VERSION]", 9))
                m_In = (versionSection = true, Version);
            else if (IniLineStartsWith(line.data(), length, "[SALVIN]", 8))
                m_In = mapSection ? Other : (mapSection = true, Map);
            else
                m_In = Other;
        }
        else if (m_In == Version && IniParseValueLine(line.data(), length, TRUE, &m_Value) == IniLineValue)
        {
            version = IniValueNumber(&m_Value);
            m_In = Other;
        }
        else if (m_In == Map && !mapLine &&
                 IniMatchDeviceLine(line.data(), length, m_Key.data(), ULONG(m_Key.size()), m_Section))
            mapLine = true;
        return m_InDevice;
    }

    // The section the headset's map line names: the driver reads it, and its sub-key sections, only
    // below that line.
    std::string Section() const { return m_Section; }

    bool versionSection = false, mapSection = false, mapLine = false, deviceSection = false;
    ULONG version = 0;

private:
    const std::string &m_Key;
    enum
    {
        Before,
        Version,
        Map,
        Other
    } m_In = Before;
    bool m_InDevice = false;
    CHAR m_Section[INI_MAX_SECTION_NAME + 1] = {};
    IniValue m_Value;
};

// True when the driver reads both lines alike: the same header name, or the same value line.
bool SameReading(const std::string &a, const std::string &b)
{
    const bool headerA = !a.empty() && a[0] == '[', headerB = !b.empty() && b[0] == '[';
    if (headerA || headerB)
        return headerA == headerB && a.substr(0, a.find(']')) == b.substr(0, b.find(']'));
    auto x = std::make_unique<IniValue>(), y = std::make_unique<IniValue>();
    // A line that is no value line gives nothing, whether blank, a comment or unreadable.
    const bool value = IniParseValueLine(a.data(), ULONG(a.size()), FALSE, x.get()) == IniLineValue;
    if (value != (IniParseValueLine(b.data(), ULONG(b.size()), FALSE, y.get()) == IniLineValue))
        return false;
    return !value || (x->NameLength == y->NameLength && x->Type == y->Type &&
                      x->DataLength == y->DataLength && std::memcmp(x->Name, y->Name, x->NameLength) == 0 &&
                      std::memcmp(x->Data, y->Data, x->DataLength) == 0);
}

// UTF-16 text saved without its byte-order mark: one byte of most pairs NUL, on the same side.
bool LooksLikeUtf16(const unsigned char *bytes, size_t size)
{
    size_t low = 0, high = 0;
    const size_t pairs = size / 2;
    for (size_t i = 0; i < pairs; ++i)
    {
        low += bytes[2 * i] && !bytes[2 * i + 1];
        high += !bytes[2 * i] && bytes[2 * i + 1];
    }
    return pairs >= 2 && (2 * low > pairs || 2 * high > pairs);
}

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
    unsigned char head[512] = {};
    file.read(reinterpret_cast<char *>(head), sizeof(head));
    const size_t headSize = size_t(file.gcount());
    // A UTF-8 mark passes as ANSI bytes, but stands before the first line's header.
    const bool utf8Mark = headSize >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF;
    if (headSize >= 2 && ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF)))
        return {path.string() +
                    " is not ANSI text: it begins with a UTF-16 byte-order mark (save it as ANSI)",
                true};
    if (LooksLikeUtf16(head, headSize))
        return {path.string() + " is not ANSI text: every second byte is NUL, as in UTF-16 (save it as ANSI)",
                true};
    file.clear();
    file.seekg(0);

    // The driver's key, made from the first hardware identifier as the driver makes it. An empty one
    // matches no line.
    std::u16string id;
    for (const unsigned char c : hardwareId)
        id.push_back(char16_t(c));
    CHAR keyBytes[INI_DEVICE_KEY_BYTES];
    ULONG keyLength = 0;
    IniDeviceKey(id.c_str(), keyBytes, &keyLength);
    const std::string key(keyBytes, keyLength);
    // The driver reads a NUL byte as any other, so a stray one harms only the line it stands in. The
    // file is read as it is and as it would be without its NUL bytes: a NUL is named only where the
    // two readings part.
    IniReading asIs(key), clean(key);
    int64_t lastCut = -1, versionCut = -1, mapCut = -1, sectionCut = -1, valueCut = -1;
    IniLines lines(file);
    for (std::string line; lines.Next(&line);)
    {
        asIs.Feed(line);
        if (lines.LineNul() < 0)
            clean.Feed(line);
        else
        {
            std::string cleaned = line;
            std::erase(cleaned, '\0');
            const bool device = clean.Feed(cleaned);
            if (!SameReading(line, cleaned))
            {
                lastCut = lines.LineNul();
                if (device && valueCut < 0)
                    valueCut = lastCut;
            }
        }
        if (versionCut < 0 && (asIs.versionSection != clean.versionSection || asIs.version != clean.version))
            versionCut = lastCut;
        if (mapCut < 0 && asIs.mapLine != clean.mapLine)
            mapCut = lastCut;
        if (sectionCut < 0 && asIs.deviceSection != clean.deviceSection)
            sectionCut = lastCut;
    }
    if (file.bad())
        return {path.string() + " cannot be read", true};
    const auto hiddenBy = [](int64_t at)
    { return " (a NUL byte at offset " + std::to_string(at) + " hides it: not ANSI text, save it as ANSI)"; };
    const std::string skipped = lines.OverLong() ? "; " + std::to_string(lines.OverLong()) + " line" +
                                                       (lines.OverLong() > 1 ? "s" : "") + " longer than " +
                                                       std::to_string(INI_MAX_LINE) + " bytes skipped"
                                                 : "";
    if (!asIs.versionSection)
        return {path.string() + " has no [VERSION] section: nothing imported" + skipped +
                    (clean.versionSection ? hiddenBy(versionCut)
                     : utf8Mark
                         ? " (a UTF-8 byte-order mark hides the header on its first line: save it as ANSI)"
                         : ""),
                true};
    if (asIs.version == 0)
        return {path.string() + " has no version above 0 in its [VERSION] section: nothing imported" +
                    skipped + (clean.version ? hiddenBy(versionCut) : ""),
                true};
    if (!asIs.mapLine)
    {
        const std::string line = path.string() +
                                 " has no [SALVIN] line for this headset's hardware identifier " + key +
                                 ": nothing imported" + skipped;
        // A line a NUL hides is the user's to mend; without one, the file holds nothing for this headset.
        return clean.mapLine ? IniCheck{line + hiddenBy(mapCut), true} : IniCheck{line, false, true};
    }
    // A typo in the section name imports nothing but the version, which keeps the file out once the
    // typo is mended, until its version is raised.
    if (!asIs.deviceSection)
        return {path.string() + " maps this headset's hardware identifier " + key + " to the section [" +
                    asIs.Section() + "] in [SALVIN], but has no [" + asIs.Section() +
                    "] section below that line: only its version is imported (mend the name and raise the "
                    "version)" +
                    skipped + (clean.deviceSection ? hiddenBy(sectionCut) : ""),
                false};
    if (valueCut >= 0)
        return {
            path.string() + " has a NUL byte at offset " + std::to_string(valueCut) +
                " that cuts a line of this headset's settings, which is not imported as written (not ANSI "
                "text: save it as ANSI)" +
                skipped,
            false};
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
