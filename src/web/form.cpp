#include "web/form.hpp"

namespace qiro::web {

std::string formField(http::Request &, std::string_view) { return {}; }

} // namespace qiro::web
