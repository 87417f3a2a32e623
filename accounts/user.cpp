/*
 * Puts the account commands and the login guard into service. user_init hands the whole table to
 * the dispatcher under menu entry 26 and then sets up the guard. Only the login, tag 25, also
 * accepts remote connections that have not logged in; the other rows ask for CONN_LOGGED_IN.
 */
#include "accounts/user.h"

#include <iterator>

#include "accounts/login_guard.h"
#include "accounts/umngr_auth.h"
#include "accounts/umngr_user.h"
#include "protocol/handler.h"

namespace accounts {

namespace {

using core::CONN_LOGGED_IN;
using core::CONN_REMOTE;

// In the menu's order; the user and group commands (240-248) follow the login.
protocol::CommandEntry User_Commands[] = {
    {251, umngr_proxy_change_password, CONN_LOGGED_IN, 0},
    {25, umngr_proxy_login, CONN_REMOTE | CONN_LOGGED_IN, 0},
    {240, umngr_user_add, CONN_LOGGED_IN, 0},
    {241, umngr_user_delete, CONN_LOGGED_IN, 0},
    {242, umngr_user_list, CONN_LOGGED_IN, 0},
    {245, umngr_group_assign, CONN_LOGGED_IN, 0},
    {246, umngr_group_add, CONN_LOGGED_IN, 0},
    {247, umngr_group_delete, CONN_LOGGED_IN, 0},
    {248, umngr_group_list, CONN_LOGGED_IN, 0},
};

}  // namespace

void user_init() {
    // std::size takes the count from the table, so a new row is registered without a second edit.
    protocol::tcp_handlers_add(26, "Controls/User Management", User_Commands,
                               static_cast<int>(std::size(User_Commands)), login_guard_reset);
    login_guard_init();
}

}  // namespace accounts
