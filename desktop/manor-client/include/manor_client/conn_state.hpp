#pragma once

#include <string_view>

#include "manor_client/errors.hpp"

namespace selka {

struct Store;

// The connection state that hub replies report under "conn".
enum class ManorConnState {
    Unpaired,
    Pairing,
    Connected,
    Degraded,
    Offline,
    Revoked,
    RepairRequired,
    FakeManor
};

// "Unpaired", "Pairing", "Connected", ...
std::string_view conn_state_text(ManorConnState state) noexcept;

// The standing state read off the record: revoked, else a credential, else a pairing
// in progress, else unpaired.
ManorConnState conn_state_of(const Store& store) noexcept;

// The state a failed hub operation reports.
ManorConnState conn_state_of(const ManorError& error) noexcept;

} // namespace selka
