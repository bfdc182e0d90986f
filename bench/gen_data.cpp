// Writes the benchmark data set as tab-separated files for LOAD DATA: the accounts, and a
// login log that follows the ban and lock rules, so its states are the ones the service would
// have produced: most addresses with a few failures, some banned, some accounts locked.

#include "mix.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qiro::bench;

struct Options {
    std::string Out = ".";
    long Rows = 1000000;
    int Active = 0; ///< accounts that appear in the log; 0 means all
    bool EveryAddressSucceeds = false;
    long Chunk = 100000;
    int BanThreshold = 10;
    int LockThreshold = 3;
    std::uint64_t Seed = 1;
    Mix Population;
};

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "gen_data: %s\nusage: gen_data --out DIR [--rows N] [--accounts N] [--active N]\n"
                 "  [--addresses N] [--every-address-succeeds] [--chunk N] [--seed N]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--every-address-succeeds") {
            o.EveryAddressSucceeds = true;
            continue;
        }
        if (i + 1 >= argc)
            usage(("missing value for " + arg).c_str());
        std::string value = argv[++i];
        if (arg == "--out")
            o.Out = value;
        else if (arg == "--rows")
            o.Rows = std::stol(value);
        else if (arg == "--accounts")
            o.Population.Accounts = std::stoi(value);
        else if (arg == "--active")
            o.Active = std::stoi(value);
        else if (arg == "--addresses")
            o.Population.Addresses = std::stoi(value);
        else if (arg == "--chunk")
            o.Chunk = std::stol(value);
        else if (arg == "--seed")
            o.Seed = std::stoull(value);
        else
            usage(("unknown option " + arg).c_str());
    }
    if (o.Active <= 0 || o.Active > o.Population.Accounts)
        o.Active = o.Population.Accounts;
    return o;
}

FILE *openFile(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    return f;
}

void writeUsers(const Options &o) {
    FILE *f = openFile(o.Out + "/users.tsv");
    for (int u = 1; u <= o.Population.Accounts; ++u) {
        std::string salt = saltOf(u);
        std::fprintf(f, "%d\t%s\t%s\t%s\n", u, loginName(u).c_str(),
                     passHash(passwordOf(u), salt).c_str(), salt.c_str());
    }
    std::fclose(f);
}

/// Appends rows in id order, applying the rules so each row's outcome is the one the
/// service would have logged, and splits the output into chunks for a progress line.
class LogWriter {
  public:
    explicit LogWriter(const Options &o)
        : o_(o), addressFailures_(o.Population.Addresses, 0),
          addressSucceeded_(o.Population.Addresses, false),
          accountFailures_(o.Population.Accounts + 1, 0) {
        // A month of history ending now, in the local wall clock the service writes.
        start_ = std::time(nullptr) - 30L * 24 * 3600;
        step_ = 30.0 * 24 * 3600 / static_cast<double>(o.Rows > 0 ? o.Rows : 1);
    }

    ~LogWriter() {
        if (file_)
            std::fclose(file_);
    }

    bool full() const { return id_ >= o_.Rows; }

    /// Logs one attempt; the outcome follows the ban test, then the lock test, then the
    /// existence and password checks.
    void attempt(const Attempt &a) {
        if (full())
            return;
        bool known = a.What != Kind::Unknown;
        bool banned = addressFailures_[a.Address] >= o_.BanThreshold;
        bool locked = known && accountFailures_[a.Account] >= o_.LockThreshold;
        bool ok = !banned && !locked && a.What == Kind::Ok;
        if (ok) {
            addressFailures_[a.Address] = 0;
            accountFailures_[a.Account] = 0;
            addressSucceeded_[a.Address] = true;
        } else {
            ++addressFailures_[a.Address];
            if (known)
                ++accountFailures_[a.Account];
        }
        write(a, known, ok);
    }

    /// Closes the last chunk and ends the progress line.
    void finish() {
        if (file_)
            std::fclose(file_);
        file_ = nullptr;
        std::fprintf(stderr, "\rgenerating login_log: %ld/%ld rows\n", id_, o_.Rows);
    }

    long rows() const { return id_; }
    long chunks() const { return chunk_; }

    int addressesWithSuccess() const {
        int n = 0;
        for (bool s : addressSucceeded_)
            n += s;
        return n;
    }
    int bannedAddresses() const { return countAtLeast(addressFailures_, o_.BanThreshold); }
    int lockedAccounts() const { return countAtLeast(accountFailures_, o_.LockThreshold); }

  private:
    static int countAtLeast(const std::vector<int> &v, int threshold) {
        int n = 0;
        for (int x : v)
            n += x >= threshold;
        return n;
    }

    void write(const Attempt &a, bool known, bool ok) {
        if (id_ % o_.Chunk == 0) {
            if (file_)
                std::fclose(file_);
            char name[64];
            std::snprintf(name, sizeof name, "/login_log.%03ld.tsv", chunk_++);
            file_ = openFile(o_.Out + name);
            std::fprintf(stderr, "\rgenerating login_log: %ld/%ld rows", id_, o_.Rows);
        }
        ++id_;
        std::time_t when = start_ + static_cast<std::time_t>(static_cast<double>(id_) * step_);
        std::tm tm{};
        localtime_r(&when, &tm);
        char at[32];
        std::strftime(at, sizeof at, "%Y-%m-%d %H:%M:%S", &tm);
        std::string login = known ? loginName(a.Account) : unknownLogin(a.Account);
        std::string user = known ? std::to_string(a.Account) : "\\N";
        std::fprintf(file_, "%ld\t%s\t%s\t%s\t%s\t%d\n", id_, at, user.c_str(), login.c_str(),
                     addressOf(a.Address).c_str(), ok ? 1 : 0);
    }

    const Options &o_;
    std::vector<int> addressFailures_;
    std::vector<bool> addressSucceeded_;
    std::vector<int> accountFailures_;
    std::time_t start_ = 0;
    double step_ = 1;
    long id_ = 0;
    long chunk_ = 0;
    FILE *file_ = nullptr;
};

void writeLog(const Options &o) {
    const Mix &p = o.Population;
    // The tails that leave some addresses banned and some accounts locked take at most a
    // tenth of the rows, so a small log keeps a mostly ordinary history.
    int banned = static_cast<int>(std::min(p.Addresses * 0.02, o.Rows * 0.05 / 12));
    int locked = static_cast<int>(std::min(o.Active * 0.03, o.Rows * 0.05 / 4));
    long tail = banned * 12L + locked * 4L;

    LogWriter log(o);
    Drawer draw(p, o.Seed);
    if (o.EveryAddressSucceeds)
        for (int a = 0; a < p.Addresses && !log.full(); ++a)
            log.attempt({a % o.Active + 1, a, Kind::Ok});
    std::bernoulli_distribution retypes(0.9);
    while (log.rows() < o.Rows - tail) {
        Attempt a = draw.next();
        a.Account = (a.Account - 1) % o.Active + 1;
        log.attempt(a);
        // Most people who mistype their password get it right at the next try; without
        // that, a long history would leave a large share of the accounts locked.
        if (a.What == Kind::Wrong && log.rows() < o.Rows - tail && retypes(draw.engine()))
            log.attempt({a.Account, a.Address, Kind::Ok});
    }
    // Guessing from a few addresses: failures until they are banned.
    for (int a = 0; a < banned; ++a)
        for (int k = 0; k < 12; ++k)
            log.attempt({draw.next().Account % o.Active + 1, a, Kind::Wrong});
    // Guessing at a few accounts from everywhere: failures until they are locked.
    for (int u = o.Active - locked + 1; u <= o.Active; ++u)
        for (int k = 0; k < 4; ++k)
            log.attempt({u, banned + draw.next().Address % (p.Addresses - banned), Kind::Wrong});
    log.finish();
    std::printf("rows=%ld chunks=%ld addresses_with_success=%d banned_addresses=%d "
                "locked_accounts=%d\n",
                log.rows(), log.chunks(), log.addressesWithSuccess(), log.bannedAddresses(),
                log.lockedAccounts());
}

} // namespace

int main(int argc, char **argv) {
    try {
        Options o = parse(argc, argv);
        writeUsers(o);
        writeLog(o);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "gen_data: %s\n", e.what());
        return 1;
    }
}
