#include "app/user.hpp"

#include "app/db.hpp"
#include "app/store_diagnostics.hpp"

namespace qiro::app {

const qiro::app::LastLogin *User::getLastLogin() {
    store::Error err;
    store::Rows rows = db->query("SELECT login, ip, created_at FROM login_log WHERE succeeded = 1 "
                                 "AND user_id = ? ORDER BY id DESC LIMIT 2",
                                 {ID}, err);
    if (err) {
        noteStoreFailure("user page", err);
        return nullptr;
    }
    // Each row overwrites the previous one, so the older of the two newest wins.
    while (rows.next()) {
        LastLogin.emplace();
        if (rows.scan({&LastLogin->Login, &LastLogin->IP, &LastLogin->CreatedAt})) {
            LastLogin.reset();
            rows.close();
            return nullptr;
        }
    }
    rows.close();
    return LastLogin ? &*LastLogin : nullptr;
}

} // namespace qiro::app
