#pragma once

// Settings as the environment carries them: one syntax for every layer's setting, and one
// form of the line that names a setting whose text is not valid.

#include <chrono>
#include <cstdint>
#include <string>

namespace qiro::text {

/// The value of environment variable \p key when it is set and non-empty, else \p def.
std::string getEnv(const std::string &key, const std::string &def);

/// Reads the count setting \p name (\p def when unset or empty): decimal digits only, from
/// \p least to \p most. False, with \p error saying "NAME: invalid value "TEXT" (a whole
/// number from LEAST to MOST)" and \p out untouched, for anything else.
bool readCount(const char *name, const char *def, std::uint64_t least, std::uint64_t most,
               std::uint64_t &out, std::string &error);

/// Reads the duration setting \p name: unset, empty or "0" for none, else a whole number
/// followed by one of s, m, h, d, at most a year. False, with \p error naming the setting,
/// its text and what it takes, and \p out untouched, for anything else.
bool readDuration(const char *name, std::chrono::microseconds &out, std::string &error);

} // namespace qiro::text
