#include "format.h"

#include <cstdio>

namespace tool {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::string to_hex(std::span<const uint8_t> octets)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(octets.size() * 2);
    for (uint8_t octet : octets) {
        text.push_back(digits[octet >> 4]);
        text.push_back(digits[octet & 0x0f]);
    }
    return text;
}

bool from_hex(std::string_view text, std::vector<uint8_t> &octets, std::string &why)
{
    octets.clear();
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (is_space(c)) {
            if (high >= 0) {
                why = "a lone hex digit before the space at character " + std::to_string(i + 1);
                return false;
            }
            continue;
        }
        int digit = hex_digit(c);
        if (digit < 0) {
            why = "character " + std::to_string(i + 1) + " (" + quoted(text.substr(i, 1)) + ") is not a hex digit";
            return false;
        }
        if (high < 0) {
            high = digit;
        } else {
            octets.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        why = "an odd number of hex digits: the last octet has one digit";
        return false;
    }
    return true;
}

std::string quoted(std::span<const uint8_t> octets)
{
    std::string text = "\"";
    for (uint8_t octet : octets) {
        switch (octet) {
        case '\n':
            text += "\\n";
            break;
        case '\t':
            text += "\\t";
            break;
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        default:
            if (octet >= 0x20 && octet < 0x7f) {
                text.push_back(static_cast<char>(octet));
            } else {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02x", octet);
                text += escape;
            }
        }
    }
    return text + "\"";
}

std::string quoted(std::string_view text)
{
    return quoted(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

bool is_printable(std::span<const uint8_t> octets)
{
    if (octets.empty())
        return false;
    for (uint8_t octet : octets)
        if (octet < 0x20 || octet >= 0x7f)
            return false;
    return true;
}

std::string milliseconds(std::chrono::steady_clock::duration elapsed)
{
    double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", ms);
    return text;
}

} // namespace tool
