// The INI settings file's line grammar: how bytes are cut into lines, value lines, the number
// parser, the device map line and device section headers. Every function on a line works on its
// bytes without its CR LF and never reads past the given length.
#pragma once

#include <ntkernel.h>

#define INI_MAX_LINE 4096       // bytes of one line, without its CR LF
#define INI_MAX_TOKEN 79        // characters of one value token
#define INI_MAX_VALUE_DATA 1024 // bytes of one value's data
#define INI_MAX_VALUE_NAME 255  // characters of one value name
#define INI_MAX_SECTION_NAME 49 // characters of a device's section name
#define INI_MAX_SUBKEY_NAME 79  // characters of a section's sub-key name

// One parsed value line. The data buffer is zeroed before every parse, so a short value read as
// a 32-bit number has its upper bytes at zero.
struct IniValue
{
    CHAR Name[INI_MAX_VALUE_NAME + 1]; // terminated
    ULONG NameLength;
    ULONG Type; // REG_SZ when the last token is a string, else REG_BINARY
    UCHAR Data[INI_MAX_VALUE_DATA];
    ULONG DataLength;
};

// Cuts a byte stream into lines as the reader takes them: CR LF, LF or CR ends a line (an LF right
// after a CR is the second half of its CR LF), a line longer than INI_MAX_LINE is dropped up to its
// line end, and the last line may lack its line end. The caller stores the bytes.
enum INI_CUT
{
    IniCutByte,     // the line's next byte: the caller stores it at Length() - 1
    IniCutNone,     // nothing to store: the LF of a CR LF, or a byte of an over-long line
    IniCutLine,     // the line of Length() bytes ended
    IniCutOverLong, // an over-long line ended: dropped
    IniCutEnd,      // from Finish only: no line is left
};

class IniLineCutter
{
public:
    IniLineCutter() : m_Length(0), m_OverLong(FALSE), m_AfterCr(FALSE) {}

    void Restart() { *this = IniLineCutter(); } // a new file
    void NextLine()                             // before the first byte of every line
    {
        m_Length = 0;
        m_OverLong = FALSE;
    }
    INI_CUT Feed(CHAR Byte);
    // At the end of the input: the unended last line, or IniCutEnd.
    INI_CUT Finish() const;
    ULONG Length() const { return m_Length; }

private:
    ULONG m_Length;
    BOOLEAN m_OverLong;
    BOOLEAN m_AfterCr; // an LF next belongs to the CR that ended the last line
};

enum INI_LINE_KIND
{
    IniLineSkip,    // empty or comment
    IniLineInvalid, // not a value line, too long a token, too much data
    IniLineValue,
};

// Decimal, or hexadecimal after "0x"/"0X"; wraps at 32 bits. A hexadecimal character that is not
// a digit or "a".."f" counts as an upper-case letter (its code minus 55); without the prefix every
// character counts as a decimal digit, and a first character that is not one gives 0.
ULONG IniParseNumber(const CHAR *Token, ULONG Length);

// name [blanks] "=" [blanks] token {separator token} [";" comment]. Tokens: exactly four characters
// beginning "0x" give one byte, a first character that is not a digit gives a string (UTF-16, no
// terminator; with NumbersOnly the number 0 instead), anything else a 32-bit little-endian number.
// All tokens share one write position, in order.
INI_LINE_KIND IniParseValueLine(const CHAR *Line, ULONG Length, BOOLEAN NumbersOnly, IniValue *Value);

// The first 32-bit number of a value's data, little-endian as it is stored (a shorter value's upper
// bytes are zero).
ULONG IniValueNumber(const IniValue *Value);

// TRUE when the line begins with Header (Length bytes, compared exactly).
BOOLEAN IniLineStartsWith(const CHAR *Line, ULONG Length, const CHAR *Header, ULONG HeaderLength);

// A device map line: the device key (upper case; the line compares without case), optional blanks
// or tabs, "=", optional blanks or tabs, the section name up to a blank, tab or ";". On a match the
// name (1..INI_MAX_SECTION_NAME characters) is stored terminated in SectionName.
BOOLEAN IniMatchDeviceLine(const CHAR *Line, ULONG Length, const CHAR *DeviceKey, ULONG DeviceKeyLength,
                           CHAR (&SectionName)[INI_MAX_SECTION_NAME + 1]);

enum INI_SECTION_MATCH
{
    IniSectionOther,
    IniSectionRoot,   // "[name]": values go directly into the settings key
    IniSectionSubKey, // "[name:sub]": values go into that sub-key
};

// Classifies a header line against a device's section name. For IniSectionSubKey the sub-key name
// (cut to INI_MAX_SUBKEY_NAME characters) is stored terminated in SubKey.
INI_SECTION_MATCH IniMatchDeviceSection(const CHAR *Line, ULONG Length, const CHAR *SectionName,
                                        CHAR (&SubKey)[INI_MAX_SUBKEY_NAME + 1]);
