// The computer name: the user-facing PRETTY_HOSTNAME of /etc/machine-info when set (what
// hostnamectl shows as the pretty name), else the kernel host name. Stateless; any thread.

#include "Brimwell.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

namespace
{
constexpr const char* machineInfoPath = "/etc/machine-info";
constexpr std::streamsize machineInfoLimit = 64 * 1024;

bool isBlank (char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The value part of an environment-file assignment: quotes group, backslash takes the next
// character literally (inside single quotes it is literal itself), unquoted trailing blanks go.
std::string unquote (const std::string& raw)
{
    std::string value;
    size_t keep = 0; // length of value without unquoted trailing blanks
    char quote = 0;

    for (size_t i = 0; i < raw.size(); ++i)
    {
        const char c = raw[i];
        if (quote == '\'')
        {
            if (c == '\'')
                quote = 0;
            else
                value += c;
            keep = value.size();
        }
        else if (c == '\\' && i + 1 < raw.size())
        {
            value += raw[++i];
            keep = value.size();
        }
        else if (quote == '"')
        {
            if (c == '"')
                quote = 0;
            else
                value += c;
            keep = value.size();
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
            keep = value.size();
        }
        else
        {
            value += c;
            if (! isBlank (c))
                keep = value.size();
        }
    }

    value.resize (keep);
    return value;
}

std::string prettyHostname()
{
    std::ifstream file (machineInfoPath);
    if (! file)
        return {};

    std::string pretty, line;
    std::streamsize consumed = 0;

    while (consumed < machineInfoLimit && std::getline (file, line))
    {
        consumed += std::streamsize (line.size()) + 1;

        size_t start = 0;
        while (start < line.size() && isBlank (line[start]))
            ++start;
        if (start == line.size() || line[start] == '#' || line[start] == ';')
            continue;

        const size_t equals = line.find ('=', start);
        if (equals == std::string::npos)
            continue;

        size_t keyEnd = equals;
        while (keyEnd > start && isBlank (line[keyEnd - 1]))
            --keyEnd;
        if (line.compare (start, keyEnd - start, "PRETTY_HOSTNAME") != 0)
            continue;

        size_t valueStart = equals + 1;
        while (valueStart < line.size() && isBlank (line[valueStart]))
            ++valueStart;
        pretty = unquote (line.substr (valueStart)); // the last assignment wins
    }

    return pretty;
}

std::string kernelHostname()
{
    char name[HOST_NAME_MAX + 1] {};
    if (gethostname (name, sizeof name - 1) != 0)
        return {};
    return name;
}

// Longest prefix of text within limit bytes that does not split a UTF-8 sequence.
size_t utf8Prefix (const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text.size();

    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char> (text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}
} // namespace

std::string ComputerInfo::computerName()
{
    std::string name = prettyHostname();
    if (name.empty())
        name = kernelHostname();
    return name;
}

extern "C" char* get_computer_name (char* out)
{
    if (out == nullptr)
        return nullptr;

    std::string name = ComputerInfo::computerName();
    if (name.empty())
        name = "not set";

    const size_t length = utf8Prefix (name, BRIMWELL_COMPUTER_NAME_SIZE - 1);
    std::memcpy (out, name.data(), length);
    out[length] = '\0';
    return out;
}
