// Query texts reach the action log; passwords written inside them must not.
#pragma once

#include <string>
#include <string_view>

namespace vornik::db {

// The text with the secrets it carries replaced by "***": the literal after SQL
// PASSWORD / IDENTIFIED BY (also "IDENTIFIED WITH plugin BY"), and the Redis
// passwords of AUTH, HELLO … AUTH user pass, CONFIG SET requirepass / masterauth and
// ACL SETUSER ">pass" tokens, and the MongoDB strings after a pwd or password key
// (createUser, updateUser) and the password of changeUserPassword(user, password).
// Everything else stays byte for byte.
std::string mask_query_secrets(std::string_view text);

}  // namespace vornik::db
