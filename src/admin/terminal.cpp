#include "admin/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

namespace qiro::admin {

namespace {
// One line of \p in without its line end; false at the end of input before any byte.
bool readLine(std::FILE *in, std::string &line) {
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

// The terminal settings to put back when a signal ends the tool while echo is off.
int hiddenFd = -1;
termios hiddenSaved{};
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the terminal back, then lets the signal do what it would have done: an operator
// who presses Ctrl-C at the password prompt must not be left with a terminal that no
// longer echoes. Only async-signal-safe calls here.
extern "C" void restoreAndResignal(int sig) {
    if (hiddenFd >= 0)
        ::tcsetattr(hiddenFd, TCSANOW, &hiddenSaved);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// Reads one line from the terminal with echo turned off, restoring the terminal after,
// also when a signal ends the tool meanwhile.
bool readHidden(const Console &console, const char *prompt, std::string &line) {
    int fd = ::fileno(console.In);
    termios saved{};
    bool restore = ::tcgetattr(fd, &saved) == 0;
    struct sigaction previous[std::size(EndingSignals)]{};
    if (restore) {
        hiddenSaved = saved;
        hiddenFd = fd;
        struct sigaction handler {};
        handler.sa_handler = restoreAndResignal;
        ::sigemptyset(&handler.sa_mask);
        for (std::size_t i = 0; i < std::size(EndingSignals); ++i)
            ::sigaction(EndingSignals[i], &handler, &previous[i]);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    // The prompt only once echo is off: what is typed right after it stays hidden.
    std::fputs(prompt, console.Err);
    std::fflush(console.Err);
    bool got = readLine(console.In, line);
    if (restore) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        for (std::size_t i = 0; i < std::size(EndingSignals); ++i)
            ::sigaction(EndingSignals[i], &previous[i], nullptr);
        hiddenFd = -1;
    }
    return got;
}
} // namespace

Outcome readPassword(const Console &console, const std::string &login, bool fromStdin,
                     std::string &password) {
    if (fromStdin) {
        if (!readLine(console.In, password))
            return failure(Errc::BadInput, "no password on standard input");
    } else {
        if (!console.inTerminal())
            return failure(Errc::BadInput, "standard input is not a terminal: give the password "
                                           "on standard input with --password-stdin");
        std::string again;
        std::string name = printable(login);
        if (!readHidden(console, ("New password for \"" + name + "\": ").c_str(), password) ||
            !readHidden(console, ("Repeat the new password for \"" + name + "\": ").c_str(),
                        again))
            return failure(Errc::BadInput, "no password typed");
        if (password != again)
            return failure(Errc::Refused, "the two passwords differ: nothing changed");
    }
    if (password.empty())
        return failure(Errc::BadInput, "the password is empty");
    return {};
}

Outcome confirm(const Console &console, const std::string &question, bool assumeYes) {
    if (assumeYes)
        return {};
    if (!console.inTerminal())
        return failure(Errc::BadInput, "standard input is not a terminal: confirm with --yes");
    std::fputs((question + " [y/N] ").c_str(), console.Err);
    std::fflush(console.Err);
    std::string answer;
    readLine(console.In, answer);
    if (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES")
        return {};
    return failure(Errc::Refused, "not confirmed: nothing changed");
}

} // namespace qiro::admin
