// The web login: one HTTPS POST of the credentials to the login service, one JSON reply.
#pragma once

#include "quorvane/auth/creds.hpp"
#include "quorvane/auth/login_types.hpp"
#include "quorvane/base/error.hpp"

namespace quorvane::ostrel {

// Logs in at the login URL setting with the terminal key setting. Every failure is Error::Auth;
// on success the reply's session id has passed the UUID text check.
Result<AuthResponse> authenticate(const Credentials& creds);

}  // namespace quorvane::ostrel
