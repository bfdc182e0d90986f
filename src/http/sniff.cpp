#include "http/sniff.hpp"

#include <array>
#include <cstdint>

namespace qiro::http {

namespace {

constexpr std::size_t SniffLen = 512;

// The standard's whitespace bytes: TAB, LF, FF, CR, SPACE.
bool isWhitespace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text (section "binary data byte").
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML tag pattern: compared without regard to ASCII letter case, and the byte after
// it must end a tag (space or ">"), so that "<bold" is not taken for "<b".
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
    if (data.size() < tag.size() + 1)
        return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (tag[i] >= 'A' && tag[i] <= 'Z')
            c &= 0xDF;
        if (c != static_cast<unsigned char>(tag[i]))
            return false;
    }
    char end = data[tag.size()];
    return end == ' ' || end == '>';
}

// A byte pattern: data & mask must equal the pattern over the pattern's length; an
// empty mask compares every byte exactly.
struct Signature {
    std::string_view Pattern;
    std::string_view Mask;
    const char *Type;
};

bool matches(std::string_view data, const Signature &sig) {
    if (data.size() < sig.Pattern.size())
        return false;
    for (std::size_t i = 0; i < sig.Pattern.size(); ++i) {
        auto d = static_cast<unsigned char>(data[i]);
        if (!sig.Mask.empty())
            d &= static_cast<unsigned char>(sig.Mask[i]);
        if (d != static_cast<unsigned char>(sig.Pattern[i]))
            return false;
    }
    return true;
}

using namespace std::string_view_literals;

constexpr std::array HtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

constexpr std::string_view RiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// Checked on the data as it starts (no whitespace skipped), in the standard's order:
// PDF, PostScript, byte-order marks, images, then audio and video up to mp4.
constexpr std::array<Signature, 20> EarlySigs = {{
    {"%PDF-"sv, ""sv, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"},
    {"BM"sv, ""sv, "image/bmp"},
    {"GIF87a"sv, ""sv, "image/gif"},
    {"GIF89a"sv, ""sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"},
    {".snd"sv, ""sv, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     RiffMask, "audio/aiff"},
    {"ID3"sv, ""sv, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     RiffMask, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, RiffMask, "audio/wave"},
}};

constexpr Signature WebmSig = {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"};

// Archives, the last family of byte patterns. RAR is matched by the marks RAR itself
// documents, "Rar!" then 1A 07 00 (1.5 to 4.x) or 1A 07 01 00 (5): a pattern of "Rar "
// with a blank would never meet a real archive.
constexpr std::array<Signature, 4> ArchiveSigs = {{
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"},
}};

std::uint32_t bigEndian32(std::string_view d) {
    return (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(d[3]));
}

// The mp4 rule: an "ftyp" box whose size fits the data and whose brands (the major one,
// or a compatible one; the minor version skipped) include one starting with "mp4".
bool isMp4(std::string_view data) {
    if (data.size() < 12)
        return false;
    std::uint32_t boxSize = bigEndian32(data);
    if (data.size() < boxSize || boxSize % 4 != 0)
        return false;
    if (data.substr(4, 4) != "ftyp")
        return false;
    for (std::uint32_t at = 8; at < boxSize; at += 4) {
        if (at == 12)
            continue;
        if (data.substr(at, 3) == "mp4")
            return true;
    }
    return false;
}

} // namespace

std::string sniffContentType(std::string_view data) {
    if (data.size() > SniffLen)
        data = data.substr(0, SniffLen);

    std::size_t firstNonWs = 0;
    while (firstNonWs < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWs])))
        ++firstNonWs;
    std::string_view trimmed = data.substr(firstNonWs);

    for (std::string_view tag : HtmlTags)
        if (matchesHtmlTag(trimmed, tag))
            return "text/html; charset=utf-8";
    if (trimmed.starts_with("<?xml"))
        return "text/xml; charset=utf-8";

    for (const Signature &sig : EarlySigs)
        if (matches(data, sig))
            return sig.Type;
    if (isMp4(data))
        return "video/mp4";
    if (matches(data, WebmSig))
        return WebmSig.Type;
    // Font patterns are left out on purpose: they are short or sit at an offset ("OTTO",
    // "LP" at byte 34), so ordinary text would be taken for a font; the identification of
    // an unknown type does not consult them.
    for (const Signature &sig : ArchiveSigs)
        if (matches(data, sig))
            return sig.Type;

    for (char c : trimmed)
        if (isBinaryByte(static_cast<unsigned char>(c)))
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

} // namespace qiro::http
