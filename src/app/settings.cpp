#include "app/settings.hpp"

#include "text/setting.hpp"

namespace qiro::app {

bool loadFormMaxBytes(std::size_t &out, std::string &error) {
    std::uint64_t most = 0;
    if (!text::readCount("QIRO_FORM_MAX_BYTES", "10485760", 1, 10485760, most, error))
        return false;
    out = static_cast<std::size_t>(most);
    return true;
}

} // namespace qiro::app
