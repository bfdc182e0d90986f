#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qiro::static_files {

/// File-name extension (leading "." included) to content type.
using ExtensionTable = std::unordered_map<std::string, std::string>;

/// The content type for \p ext, such as ".css", compared exactly (letter case included).
/// The first call fills the table, once for the whole process, from the built-in entries
/// and the system MIME type files. Returns the empty text when there is no entry.
const std::string &typeByExtension(std::string_view ext);

/// Adds the entries of mime.types text \p text to \p table: each line is a type followed
/// by its extensions (without "."), "#" starts a comment; a later entry replaces an
/// earlier one, and a "text/" type without a charset gets "; charset=utf-8". Lines
/// that are not of that form are skipped.
void addMimeTypes(std::string_view text, ExtensionTable &table);

/// The extension of the last element of \p path: from its last "." on, or empty.
std::string_view extensionOf(std::string_view path);

} // namespace qiro::static_files
