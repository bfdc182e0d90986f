// qiro-admin: the operator's tool beside qiro-web, on the same database and settings.

#include "admin/cli.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return qiro::admin::run(args, qiro::admin::Console{});
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qiro-admin: %s\n", e.what());
        return 2;
    }
}
