/*
 * Checks sniffContentType against a table of byte strings, each paired with the exact content type
 * it has to yield. The rows are parameters of one test body, so a new signature is covered by
 * adding a row. Besides real signatures the table holds near misses, which have to fall back to
 * plain text or to application/octet-stream.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qiro::http::sniffContentType;
using namespace std::string_literals;

struct Case {
    const char *Label;
    // A std::string, because many signatures contain zero bytes. Such rows need the s suffix: a
    // plain literal is converted as a C string and would end at its first zero byte.
    std::string Data;
    const char *Expected;
};

// GoogleTest finds this overload through the namespace of Case and prints the label; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.Label; }

class SniffTest : public ::testing::TestWithParam<Case> {};

TEST_P(SniffTest, IdentifiesType) {
    const Case &c = GetParam();
    EXPECT_EQ(sniffContentType(c.Data), c.Expected) << c.Label;
}

// An mp4 "ftyp" box of 24 bytes: size, "ftyp", major brand, minor version, two
// compatible brands.
std::string mp4Box(std::string major, std::string compatible) {
    // Both arguments must be four characters long, or the size field is wrong: 6 fields of 4 bytes
    // make 24, which is 0x18. "abcd" is a filler brand, so a match on a compatible brand has to
    // come from the second entry.
    return "\x00\x00\x00\x18"s + "ftyp" + major + "\x00\x00\x02\x00"s + "abcd" + compatible;
}

// Some literals are split in two because a hex escape takes in all hex digits after it: "\x00"
// directly followed by "def" would be read as one escape. The window rows test both sides of the
// limit: after 512 letters the zero byte has index 512 and is ignored, after 511 it has index 511
// and counts.
const Case Cases[] = {
    // HTML: leading whitespace skipped, letter case ignored, a tag-ending byte required.
    {"doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
    {"ws then tag", " \t\r\n\x0c<HtMl>", "text/html; charset=utf-8"},
    {"b with space", "<b class=x>bold</b>", "text/html; charset=utf-8"},
    {"comment", "<!-- note -->", "text/html; charset=utf-8"},
    {"p at end of data", "<p", "text/plain; charset=utf-8"},
    {"tag not ended", "<bold>", "text/plain; charset=utf-8"},
    {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.4\n", "application/pdf"},
    {"pdf not after ws", " %PDF-1.4", "text/plain; charset=utf-8"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
    // Images.
    {"gif87", "GIF87a....", "image/gif"},
    {"gif89", "GIF89a....", "image/gif"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
    {"bmp", "BM\x10\x00"s, "image/bmp"},
    {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
    {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    // Audio and video.
    {"wave", "RIFF\x01\x02\x03\x04WAVEfmt "s, "audio/wave"},
    {"avi",
     "RIFF\x01\x02\x03\x04"
     "AVI LIST"s,
     "video/avi"},
    {"aiff",
     "FORM\x01\x02\x03\x04"
     "AIFFCOMM"s,
     "audio/aiff"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"snd", ".snd\x00\x00\x00\x18"s, "audio/basic"},
    {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
    {"mp4 major brand", mp4Box("mp42", "isom"), "video/mp4"},
    {"mp4 compatible brand", mp4Box("isom", "mp41"), "video/mp4"},
    {"ftyp without mp4 brand", mp4Box("isom", "avc1"), "application/octet-stream"},
    {"ftyp box longer than data",
     "\x00\x00\x00\x40"
     "ftypmp42\x00\x00\x00\x00"s,
     "application/octet-stream"},
    // Fonts are not part of identifying an unknown type: text that happens to begin like
    // one stays text, and font bytes are binary data.
    {"text at the embedded OpenType offset", std::string(34, 'x') + "LP notes",
     "text/plain; charset=utf-8"},
    {"text starting like OpenType", "OTTO was here", "text/plain; charset=utf-8"},
    {"text starting like WOFF", "wOFF and on", "text/plain; charset=utf-8"},
    {"ttf bytes", "\x00\x01\x00\x00\x00\x10"s, "application/octet-stream"},
    {"wasm bytes",
     "\x00"
     "asm\x01\x00\x00\x00"s,
     "application/octet-stream"},
    // Archives.
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    // Text versus binary.
    {"empty", "", "text/plain; charset=utf-8"},
    {"plain text with controls that text allows", "a\tb\nc\x0c\r\x1b[0m",
     "text/plain; charset=utf-8"},
    {"utf-8 letters", "gr\xC3\xBC\xC3\x9F dich", "text/plain; charset=utf-8"},
    {"nul byte",
     "abc\x00"
     "def"s,
     "application/octet-stream"},
    {"vertical tab", "abc\x0b", "application/octet-stream"},
    {"byte 0x1f", "abc\x1f", "application/octet-stream"},
    // Only the first 512 bytes count: a binary byte after them leaves text.
    {"binary byte after the window", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
    {"binary byte at the window's end", std::string(511, 'a') + "\x00"s,
     "application/octet-stream"},
    {"html tag beyond the window", std::string(512, ' ') + "<html>", "text/plain; charset=utf-8"},
};

// The generated test names end in the row's index, so a row inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Signatures, SniffTest, ::testing::ValuesIn(Cases));

} // namespace
