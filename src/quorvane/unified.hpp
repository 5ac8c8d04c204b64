// The library-level client: performs the start-up and holds the historical client.
#pragma once

#include <memory>

#include "quorvane/auth/creds.hpp"
#include "quorvane/config.hpp"
#include "quorvane/direct/client.hpp"
#include "quorvane/error.hpp"

namespace quorvane::unified {

class Quorvane {
public:
    // Web login, session, historical channel and request semaphore, in that order.
    static Result<std::unique_ptr<Quorvane>> connect(const Credentials& creds, DirectConfig config);

    Quorvane(std::unique_ptr<direct::DirectClient> historical, Credentials creds)
        : historical_(std::move(historical)), creds_(std::move(creds)) {}

    const direct::DirectClient& historical() const { return *historical_; }
    const Credentials& credentials() const { return creds_; }
    // The real-time stream is not part of this client yet: nothing ever fills the slot.
    bool is_streaming() const { return false; }

private:
    std::unique_ptr<direct::DirectClient> historical_;
    Credentials creds_;
};

}  // namespace quorvane::unified
