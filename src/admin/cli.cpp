/*
 * Turns an operator's command line into an exit status in two stages. First the flags, option
 * values and operands of the subcommand are checked and packed into an action, a closure that
 * holds the parsed values and waits for a database. Then the thresholds and pool settings are
 * loaded, the store handle is opened and the action runs on it. A malformed command line is thus
 * reported before settings are read or the handle exists. Failures travel as Outcome values, which
 * test true when something went wrong, and one function turns them into the error line and the
 * exit status.
 */
#include "admin/cli.hpp"

#include "admin/accounts.hpp"
#include "admin/devices.hpp"
#include "admin/prune.hpp"
#include "admin/reopen.hpp"
#include "admin/report.hpp"
#include "admin/state.hpp"
#include "admin/status.hpp"
#include "login/attempt.hpp"
#include "login/rules.hpp"
#include "login_db/db_settings.hpp"
#include "text/decimal.hpp"
#include "text/hex.hpp"

#include <functional>
#include <map>
#include <set>

namespace qiro::admin {

const char *const Usage =
    "usage: qiro-admin <command> [arguments]\n"
    "\n"
    "  user add LOGIN [--password-stdin]     add an account (password typed twice, or one\n"
    "                                        line on standard input)\n"
    "  user list                             list the accounts\n"
    "  user passwd LOGIN [--password-stdin]  give an account a new password\n"
    "  status ADDRESS | --login LOGIN        failures since the latest success, threshold,\n"
    "                                        state, latest success and recent attempts\n"
    "  unban ADDRESS | --all [--yes]         re-open a banned client address\n"
    "  unlock LOGIN | --id ID | --all        re-open a locked account, also one whose\n"
    "         [--yes]                        users row is gone\n"
    "  devices LOGIN | --id ID               the devices trusted for an account\n"
    "  revoke-device LOGIN | --id ID         stop trusting one device of the account (its\n"
    "                DEVICE | --all [--yes]  id, 32 hexadecimal digits) or every one\n"
    "  report [--table]                      the banned addresses and locked logins\n"
    "  prune --keep-days N [--dry-run]       remove old log rows no rule needs any more\n"
    "        [--batch-size N]\n"
    "  state check | rebuild                 compare the login state with the log, or\n"
    "                                        recompute it from the log\n"
    "\n"
    "With --hex, status, unban, unlock, devices and revoke-device read ADDRESS or LOGIN as\n"
    "hexadecimal digits, two a byte; \"--\" ends the options, so that an operand may begin\n"
    "with \"-\".\n"
    "\n"
    "Settings: QIRO_DB_USER, QIRO_DB_PASSWORD, QIRO_DB_HOST, QIRO_DB_PORT, QIRO_DB_NAME,\n"
    "QIRO_DB_MAX_OPEN, QIRO_DB_MAX_IDLE, QIRO_DB_WAIT_MS, QIRO_DB_REUSE_STATEMENTS,\n"
    "QIRO_USER_LOCK_THRESHOLD, QIRO_IP_BAN_THRESHOLD, QIRO_BAN_COOLOFF, QIRO_LOCK_COOLOFF,\n"
    "QIRO_TRUSTED_DEVICES, QIRO_BAN_IPV6_PREFIX, QIRO_TRUSTED_ADDRESSES, as for qiro-web.\n"
    "Exit status: 0 done, 1 refused, 2 bad input or database failure.\n";

namespace {

// The arguments of one subcommand after parsing: flags given, option values, operands.
struct Parsed {
    std::set<std::string> Flags;
    // Keyed by the option with its dashes, such as "--id". An option given twice keeps its last
    // value.
    std::map<std::string, std::string> Values;
    // In command-line order, which the commands with two operands rely on.
    std::vector<std::string> Operands;
    bool has(const std::string &flag) const { return Flags.count(flag) != 0; }
};

// Splits \p args[from...] into known flags, options with a value and operands; "--" ends
// the options, so an operand may begin with "-".
Outcome parse(const std::vector<std::string> &args, std::size_t from, const std::string &command,
              const std::set<std::string> &flags, const std::set<std::string> &valued,
              Parsed &out) {
    // Cleared by the first "--"; a second one is then an ordinary operand.
    bool options = true;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (options && a == "--") {
            options = false;
            continue;
        }
        // An empty argument and a lone "-" count as operands, since neither can name an option.
        if (!options || a.size() < 2 || a[0] != '-') {
            out.Operands.push_back(a);
            continue;
        }
        if (flags.count(a)) {
            out.Flags.insert(a);
            continue;
        }
        if (!valued.count(a))
            return failure(Errc::BadInput, command + ": unknown option " + printable(a));
        // The next argument is taken as the value whatever it looks like: "--login --hex" reads
        // "--hex" as the login and does not set the flag.
        if (i + 1 >= args.size())
            return failure(Errc::BadInput, command + ": " + a + " needs a value");
        out.Values[a] = args[++i];
    }
    return {};
}

// Exactly one operand, named \p what in the message when it is missing or repeated.
Outcome oneOperand(const Parsed &p, const std::string &command, const std::string &what) {
    if (p.Operands.empty())
        return failure(Errc::BadInput, command + ": missing " + what);
    // The message names the second operand, the first one that is too many.
    if (p.Operands.size() > 1)
        return failure(Errc::BadInput,
                       command + ": unexpected argument " + printable(p.Operands[1]));
    return {};
}

Outcome noOperand(const Parsed &p, const std::string &command) {
    if (!p.Operands.empty())
        return failure(Errc::BadInput,
                       command + ": unexpected argument " + printable(p.Operands[0]));
    return {};
}

// A whole number of at most \p max written in decimal digits only.
bool parseCount(const std::string &text, std::int64_t max, std::int64_t &out) {
    // Eighteen digits stay below the largest signed 64-bit value, about 9.2e18, so the cast at the
    // end cannot overflow. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 18)
        return false;
    std::uint64_t v = 0;
    // A negative maximum is turned away before the cast, which would make it a huge unsigned
    // bound.
    if (max < 0 || !text::parseDigits(text, static_cast<std::uint64_t>(max), v))
        return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

// \p text, the value of an operand given with --hex, as the bytes it spells.
Outcome fromHex(const std::string &command, const std::string &text, std::string &out) {
    std::string bytes;
    // Stops at the first pair that is not hexadecimal and leaves an odd last digit unread. Either
    // way the bytes come out too few for the size check below: "4a6" gives one byte, and 2 is not
    // 3. Empty text passes as zero bytes.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = text::hexValue(text[i]), lo = text::hexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    if (bytes.size() * 2 != text.size())
        return failure(Errc::BadInput, command +
                                           ": --hex needs hexadecimal digits, two a byte, "
                                           "not \"" +
                                           printable(text) + "\"");
    // Assigned last and only on success, because the caller may pass the same string as text and
    // out, as operandBytes does; writing earlier would destroy the input and the text of the
    // message.
    out = std::move(bytes);
    return {};
}

// The operand, or \p value of an option, as the command reads it: spelled in hexadecimal
// after --hex.
Outcome operandBytes(const Parsed &p, const std::string &command, std::string &value) {
    if (!p.has("--hex"))
        return {};
    return fromHex(command, value, value);
}

// A failure when both \p a and \p b are given.
Outcome apart(const Parsed &p, const std::string &command, const std::string &a,
              const std::string &b) {
    // An option is stored among the flags or among the values depending on whether it takes one,
    // so both places are searched.
    auto given = [&](const std::string &o) { return p.has(o) || p.Values.count(o) != 0; };
    if (given(a) && given(b))
        return failure(Errc::BadInput, command + ": " + a + " and " + b + " do not go together");
    return {};
}

// The account id that --id gives: decimal digits, not zero.
Outcome accountId(const Parsed &p, const std::string &command, std::int64_t &id) {
    // at() throws when the option is absent, so callers first make sure that --id was given.
    const std::string &text = p.Values.at("--id");
    // The bound is eighteen nines, the largest number parseCount can take. Zero is tested after
    // parsing, so "000" is rejected like "0".
    if (!parseCount(text, 999999999999999999, id) || id == 0)
        return failure(Errc::BadInput, command +
                                           ": --id needs an account id (decimal digits), "
                                           "not \"" +
                                           printable(text) + "\"");
    return {};
}

using Action = std::function<Outcome(const Database &)>;

// Parses the subcommand at args[0] (and args[1] for "user") into the action that runs it.
Outcome plan(const std::vector<std::string> &args, const Console &console, Action &action) {
    // Needs at least one argument; run handles the empty command line before it calls this.
    const std::string &command = args[0];
    Parsed p;
    if (command == "user") {
        if (args.size() < 2)
            return failure(Errc::BadInput, "user: missing subcommand (add, list or passwd)");
        const std::string &sub = args[1];
        std::string name = "user " + sub;
        if (sub == "list") {
            // The second check runs only when parsing succeeded, and o then holds whichever
            // failure came first. The other commands chain their checks in the same way.
            if (Outcome o = parse(args, 2, name, {}, {}, p); o || (o = noOperand(p, name)))
                return o;
            // The action runs after this function has returned, so it holds the console by
            // reference, which the caller keeps alive, and parsed values by copy. A reference to a
            // local here would dangle.
            action = [&console](const Database &db) { return listUsers(console, db); };
            return {};
        }
        if (sub != "add" && sub != "passwd")
            return failure(Errc::BadInput, "user: unknown subcommand " + printable(sub));
        if (Outcome o = parse(args, 2, name, {"--password-stdin"}, {}, p);
            o || (o = oneOperand(p, name, "LOGIN")))
            return o;
        // Only the choice of source is recorded here; the password itself is read when the action
        // runs, after the settings have loaded.
        bool fromStdin = p.has("--password-stdin");
        std::string login = p.Operands[0];
        if (sub == "add")
            action = [&console, login, fromStdin](const Database &db) { return addUser(console, db, login, fromStdin); };
        else
            action = [&console, login, fromStdin](const Database &db) {
                return changePassword(console, db, login, fromStdin);
            };
        return {};
    }
    if (command == "status") {
        if (Outcome o = parse(args, 1, command, {"--hex"}, {"--login"}, p))
            return o;
        // With --login the name is the option's value, so an operand beside it is an error, and
        // --hex applies to that value instead of to an address.
        if (auto it = p.Values.find("--login"); it != p.Values.end()) {
            std::string login = it->second;
            if (Outcome o = noOperand(p, command); o || (o = operandBytes(p, command, login)))
                return o;
            action = [&console, login](const Database &db) { return loginStatus(console, db, login); };
            return {};
        }
        if (Outcome o = oneOperand(p, command, "ADDRESS (or --login LOGIN)"))
            return o;
        std::string ip = p.Operands[0];
        if (Outcome o = operandBytes(p, command, ip))
            return o;
        action = [&console, ip](const Database &db) { return addressStatus(console, db, ip); };
        return {};
    }
    if (command == "unban" || command == "unlock") {
        bool unbanning = command == "unban";
        std::set<std::string> valued;
        // For unban, --id stays out of the known options, so parse reports it as unknown.
        if (!unbanning)
            valued.insert("--id");
        // Each pair is refused because the two would contradict: --all and --id each choose the
        // target without an operand, which leaves --hex nothing to decode.
        if (Outcome o = parse(args, 1, command, {"--all", "--yes", "--hex"}, valued, p);
            o || (o = apart(p, command, "--all", "--hex")) ||
            (o = apart(p, command, "--all", "--id")) || (o = apart(p, command, "--id", "--hex")))
            return o;
        if (p.Values.count("--id")) {
            std::int64_t id = 0;
            if (Outcome o = noOperand(p, command); o || (o = accountId(p, command, id)))
                return o;
            action = [&console, id](const Database &db) { return unlockId(console, db, id); };
            return {};
        }
        if (p.has("--all")) {
            if (Outcome o = noOperand(p, command))
                return o;
            // Passed on to the action, because the question it answers is asked only once the
            // database is open.
            bool yes = p.has("--yes");
            action = [&console, yes, unbanning](const Database &db) {
                return unbanning ? unbanAll(console, db, yes) : unlockAll(console, db, yes);
            };
            return {};
        }
        if (Outcome o =
                oneOperand(p, command, unbanning ? "ADDRESS (or --all)" : "LOGIN (or --all)"))
            return o;
        // An address for unban and a login for unlock; both are decoded alike, and the flag
        // captured below decides which function receives it.
        std::string key = p.Operands[0];
        if (Outcome o = operandBytes(p, command, key))
            return o;
        action = [&console, key, unbanning](const Database &db) {
            return unbanning ? unban(console, db, key) : unlock(console, db, key);
        };
        return {};
    }
    if (command == "devices" || command == "revoke-device") {
        bool revoking = command == "revoke-device";
        std::set<std::string> flags{"--hex"};
        // Plain "devices" only reads, so it knows neither flag and reports them as unknown
        // options.
        if (revoking)
            flags.insert({"--all", "--yes"});
        if (Outcome o = parse(args, 1, command, flags, {"--id"}, p);
            o || (o = apart(p, command, "--id", "--hex")))
            return o;
        // LOGIN unless --id names the account, then DEVICE unless --all.
        bool byId = p.Values.count("--id") != 0;
        bool all = p.has("--all");
        // The number of operands the given options leave to be named: "revoke-device LOGIN DEVICE"
        // wants 2, "revoke-device --id 7 DEVICE" and "devices LOGIN" want 1, "revoke-device --id 7
        // --all" wants 0.
        std::size_t wanted = (byId ? 0 : 1) + (revoking && !all ? 1 : 0);
        // A single operand where two are wanted is taken as the LOGIN, so the message then asks
        // for the DEVICE.
        if (p.Operands.size() < wanted)
            return failure(Errc::BadInput, command + ": missing " +
                                               (!byId && p.Operands.empty() ? "LOGIN (or --id ID)"
                                                                            : "DEVICE (or --all)"));
        if (p.Operands.size() > wanted)
            return failure(Errc::BadInput,
                           command + ": unexpected argument " + printable(p.Operands[wanted]));
        std::int64_t id = 0;
        // Operands[0] exists here, because without --id at least one operand was wanted and the
        // count has been checked.
        std::string login = byId ? "" : p.Operands[0];
        if (Outcome o = byId ? accountId(p, command, id) : operandBytes(p, command, login))
            return o;
        std::string device;
        if (revoking && !all) {
            // The device is the last operand whether or not a LOGIN stands before it. It is read
            // as hexadecimal with or without --hex, which concerns the LOGIN alone.
            const std::string &hex = p.Operands.back();
            // The length is tested first, since fromHex accepts any even number of digits. Its own
            // message, which speaks of --hex, is dropped for one about DEVICE.
            if (hex.size() != 2 * login::DeviceIdBytes || fromHex(command, hex, device))
                return failure(Errc::BadInput, command + ": DEVICE needs " +
                                                   std::to_string(2 * login::DeviceIdBytes) +
                                                   " hexadecimal digits, not \"" + printable(hex) +
                                                   "\"");
        }
        bool yes = p.has("--yes");
        // The account is looked up inside the action, as that needs the open database; both ways
        // of naming it end in the same NamedAccount, so the device functions need not know which
        // was used.
        action = [&console, byId, id, login, revoking, device, all, yes](const Database &db) {
            NamedAccount account;
            login::User user;
            if (byId) {
                if (Outcome o = accountById(db, id, account))
                    return o;
            } else {
                if (Outcome o = findAccount(db, login, user))
                    return o;
                // Takes the login as the database row spells it, which may differ in letter case
                // from what was typed.
                account = {user.ID, user.Login, false};
            }
            return revoking ? revokeDevices(console, db, account, device, all, yes)
                            : listDevices(console, db, account);
        };
        return {};
    }
    if (command == "report") {
        if (Outcome o = parse(args, 1, command, {"--table"}, {}, p);
            o || (o = noOperand(p, command)))
            return o;
        bool table = p.has("--table");
        action = [&console, table](const Database &db) { return printReport(console, db, table); };
        return {};
    }
    if (command == "state") {
        if (args.size() < 2)
            return failure(Errc::BadInput, "state: missing subcommand (check or rebuild)");
        const std::string &sub = args[1];
        if (sub != "check" && sub != "rebuild")
            return failure(Errc::BadInput, "state: unknown subcommand " + printable(sub));
        std::string name = "state " + sub;
        if (Outcome o = parse(args, 2, name, {}, {}, p); o || (o = noOperand(p, name)))
            return o;
        bool check = sub == "check";
        action = [&console, check](const Database &db) {
            return check ? checkLoginState(console, db) : rebuildLoginState(console, db);
        };
        return {};
    }
    if (command == "prune") {
        if (Outcome o = parse(args, 1, command, {"--dry-run"}, {"--keep-days", "--batch-size"}, p);
            o || (o = noOperand(p, command)))
            return o;
        PruneOptions options;
        options.DryRun = p.has("--dry-run");
        auto days = p.Values.find("--keep-days");
        // There is no default for how much to keep; the operator has to state it, even for a dry
        // run.
        if (days == p.Values.end())
            return failure(Errc::BadInput, "prune: missing --keep-days N");
        // 100000 days keep the cut-off within the clock's range.
        if (!parseCount(days->second, 100000, options.KeepDays))
            return failure(Errc::BadInput, "prune: --keep-days needs a whole number of days "
                                           "from 0 to 100000, not \"" +
                                               printable(days->second) + "\"");
        // Without the option, BatchIds keeps the value PruneOptions starts with. Zero is refused
        // here but allowed for --keep-days.
        if (auto batch = p.Values.find("--batch-size"); batch != p.Values.end())
            if (!parseCount(batch->second, 1000000, options.BatchIds) || options.BatchIds == 0)
                return failure(Errc::BadInput, "prune: --batch-size needs a whole number from 1 "
                                               "to 1000000, not \"" +
                                                   printable(batch->second) + "\"");
        action = [&console, options](const Database &db) { return prune(console, db, options); };
        return {};
    }
    return failure(Errc::BadInput, "unknown command " + printable(command) +
                                       " (qiro-admin --help lists the commands)");
}

int exitStatus(const Console &console, const Outcome &o) {
    if (!o)
        return 0;
    std::string line = "qiro-admin: " + o.Line + "\n";
    // Output still in the buffer goes out first, so that the error line follows it when both
    // streams lead to the same terminal.
    std::fflush(console.Out);
    std::fputs(line.c_str(), console.Err);
    std::fflush(console.Err);
    // Refused alone gives 1; bad input and store failures share 2.
    return o.Code == Errc::Refused ? 1 : 2;
}

} // namespace

int run(const std::vector<std::string> &args, const Console &console) {
    if (args.empty()) {
        std::fputs(Usage, console.Err);
        return 2;
    }
    // Recognised only as the first argument, and answered before settings are read, so help works
    // on a host that has none.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        console.print(Usage);
        return 0;
    }
    Action action;
    // Planning comes before the settings, so a mistyped command is reported as such even when the
    // environment is also wrong.
    if (Outcome o = plan(args, console, action))
        return exitStatus(console, o);
    login::Thresholds limits;
    if (std::string error; !login::loadThresholds(limits, error))
        return exitStatus(console, failure(Errc::BadInput, error));
    // Adds to the same limits object that loadThresholds filled, and the action receives both
    // parts in one Database.
    if (std::string error; !login::loadRuleOptions(limits, error))
        return exitStatus(console, failure(Errc::BadInput, error));
    store::Config config = login_db::configFromEnv();
    if (std::string error; !login_db::loadPoolSettings(config, error))
        return exitStatus(console, failure(Errc::BadInput, error));
    // Declared outside the block so that the result outlives the store handle.
    Outcome o;
    {
        // The handle closes its connections before the final line is written.
        store::Db store(std::move(config));
        // Database holds a reference to the store, so it must not be kept beyond this block.
        o = action(Database{store, limits});
        std::fflush(console.Out);
    }
    return exitStatus(console, o);
}

} // namespace qiro::admin
