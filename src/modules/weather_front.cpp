/*
 * Turns one weather request into registry steps and a message to the module's service. The request
 * is read into a WeatherRequest, which decides the path, while the original JSON is what travels
 * as the payload. handle_weather_request passes the setup gate, looks at the module's state,
 * installs or restarts it where needed, sends the message and only then moves the module to ACTIVE
 * or QUIET. The owner_enabled mark carries the earlier ACTIVE state across a restart until a
 * "state" reply confirms it. The caller holds the Modules mutex throughout.
 */
#include "modules/weather_front.hpp"

#include <algorithm>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "skyweave/lifecycle.hpp"
#include "skyweave/registry_status.hpp"
#include "weather_service/weather_rules.hpp"

namespace selka {

using namespace lifecycle;

namespace {

namespace wr = weather_request;

// Only "refresh" is sent under the network scope, together with the declared forecast host; the
// other actions go out as local.
constexpr std::string_view kLocalScope = "local";
constexpr std::string_view kNetworkScope = "network";
// The array form of "set": the action, then its five members in declared order.
constexpr std::size_t kSetArrayLength = 6;

// Held as a std::string because the owner_enabled set is keyed by that type.
const std::string kWeather(kWeatherModuleId);

// ---- reading ------------------------------------------------------------------------

std::optional<WeatherRequest> plain_action(std::string_view action) {
    if (action == "state") return wr::State{};
    if (action == "refresh") return wr::Refresh{};
    if (action == "off") return wr::Off{};
    if (action == "forget") return wr::Forget{};
    return std::nullopt;
}

// The five members of "set" from their values (null where a member is absent).
std::optional<WeatherRequest> read_set(const Json& label, const Json& latitude, const Json& longitude,
                                       const Json& units, const Json& consent) {
    // Only the kinds are judged here, and a wrong one makes the request not understood. Ranges,
    // units and a consent of false are left to is_acceptable_place, which leads to a different
    // refusal. Whole numbers pass as coordinates and become doubles.
    if (!(label.is_null() || label.is_string()) || !latitude.is_number() || !longitude.is_number() ||
        !units.is_string() || !consent.is_boolean())
        return std::nullopt;
    wr::Set set;
    if (label.is_string()) set.label = label.get<std::string>();
    set.latitude = latitude.get<double>();
    set.longitude = longitude.get<double>();
    set.units = units.get<std::string>();
    set.consent = consent.get<bool>();
    return set;
}

std::optional<WeatherRequest> read_object_form(const Json& request) {
    const std::string* action = string_member(request, "action");
    if (action == nullptr) return std::nullopt;
    if (*action != "set") return plain_action(*action);
    static constexpr std::string_view kSetMembers[] = {"action",    "label", "latitude",
                                                       "longitude", "units", "consent"};
    // One unknown member refuses the whole "set", so a misspelt optional label is not silently
    // dropped.
    for (const auto& [key, value] : request.items()) {
        (void)value;
        if (std::find(std::begin(kSetMembers), std::end(kSetMembers), key) == std::end(kSetMembers))
            return std::nullopt;
    }
    // Absent required members read as null, which their kinds refuse.
    return read_set(member_or_null(request, "label"), member_or_null(request, "latitude"),
                    member_or_null(request, "longitude"), member_or_null(request, "units"),
                    member_or_null(request, "consent"));
}

std::optional<WeatherRequest> read_array_form(const Json& request) {
    // The emptiness test must come first, since an empty array has no front element to look at.
    if (request.empty() || !request.front().is_string()) return std::nullopt;
    const std::string& action = request.front().get_ref<const std::string&>();
    if (action != "set") return plain_action(action);
    // The members are found by position, so a missing label still needs its place: null stands
    // second, and an array of five elements is refused.
    if (request.size() != kSetArrayLength) return std::nullopt;
    return read_set(request[1], request[2], request[3], request[4], request[5]);
}

// ---- answers of the front itself ----------------------------------------------------

Json setup_required_answer() {
    return Json{
        {"core_setup_required", true}, {"enabled", false}, {"module_running", false}, {"unavailable", true}};
}

Json not_running_answer() {
    return Json{{"enabled", false}, {"module_running", false}, {"unavailable", true}};
}

Json profile_retained_answer() {
    return Json{
        {"core_setup_required", true}, {"enabled", false}, {"profile_retained", true}, {"unavailable", true}};
}

tl::unexpected<std::string> refusal(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

// ---- the module's condition ---------------------------------------------------------

// The registry runs the module's service: its view shows a process id.
bool service_running(const RegistryModuleHost& host) {
    // Any non-negative integer counts as a process id; an unlisted module or a null or absent
    // member means not running.
    const Json status = skyweave::registry_status(host.registry);
    const Json* view = find_module_view(status, kWeatherModuleId);
    return view != nullptr && non_negative_integer(member_or_null(*view, "service_pid")).has_value();
}

// The forecast host the module declares: the one entry of its manifest's network hosts.
Json declared_forecast_host(const RegistryModuleHost& host) {
    // Null stands for no view, no manifest or an empty host list, and send then leaves the host
    // out. The entry is returned as a copy because the status document ends with this function.
    const Json status = skyweave::registry_status(host.registry);
    const Json* view = find_module_view(status, kWeatherModuleId);
    if (view == nullptr) return nullptr;
    const Json& hosts = member_or_null(member_or_null(*view, "manifest"), "network_hosts");
    if (!hosts.is_array() || hosts.empty()) return nullptr;
    return hosts.front();
}

HostResult<void> bind_weather(RegistryModuleHost& host) {
    return verify_module_permissions(host.registry, host.gate, host.core_dir, kWeatherModuleId);
}

HostResult<void> restart(RegistryModuleHost& host) {
    TRY(registry_step(skyweave::activate_module(host.registry, kWeatherModuleId)));
    return {};
}

HostResult<void> move_to(RegistryModuleHost& host, std::string_view target) {
    TRY(registry_step(skyweave::apply_module_transition(host.registry, kWeatherModuleId, target)));
    return {};
}

// Before "set" is sent: the module installed, bound and running.
HostResult<void> prepare_for_set(RegistryModuleHost& host, std::string_view state, bool running) {
    // DISCONNECTED never arrives here, as handle_weather_request refuses it earlier. A READY or
    // ACTIVE module whose service runs falls through to the end and needs no step.
    if (state == kAvailable) {
        TRY(registry_step(skyweave::install_module(host.registry, kWeatherModuleId)));
        return bind_weather(host);
    }
    if (state == kPermissions || state == kBound) return bind_weather(host);
    // Installed but never moved on to its permissions (that step failed after the
    // install): moved on here, since nothing else could bring it back.
    if (state == kVerified) {
        TRY(move_to(host, kPermissions));
        return bind_weather(host);
    }
    // No owner mark is set for an ACTIVE module here, because a successful "set" leads to ACTIVE
    // by itself.
    if ((state == kReady || state == kActive) && !running) return restart(host);
    if (state == kQuiet) return restart(host);
    return {};
}

HostResult<Json> send(RegistryModuleHost& host, const Json& request, std::string_view scope,
                      Json forecast_host) {
    // A request {"action": "refresh"} becomes operation "refresh" with scope "network" and the
    // whole object as payload, plus the host when the manifest declares one.
    Json module_request{
        {"operation", member_or_null(request, "action")}, {"scope", scope}, {"payload", request}};
    if (!forecast_host.is_null()) module_request["host"] = std::move(forecast_host);
    return registry_step(skyweave::dispatch_module_request(host.registry, kWeatherModuleId, module_request,
                                                           host.request_limits));
}

// `off` or `forget` while setup is not complete: the service is asked if it can be, and
// the module leaves the registry either way.
HostResult<Json> local_clean_up(RegistryModuleHost& host, const Json& request) {
    // Sent first, while a service may still be there to ask. The result is held without TRY so
    // that a failure to reach the service does not stop the removal; a failed removal does end the
    // call with its own error.
    auto kept = send(host, request, kLocalScope, nullptr);
    TRY(remove_host_module(host, kWeatherModuleId));
    host.owner_enabled.erase(kWeather);
    if (kept) return std::move(*kept);
    return profile_retained_answer();
}

} // namespace

std::optional<WeatherRequest> read_weather_request(const Json& request) {
    if (request.is_object()) return read_object_form(request);
    if (request.is_array()) return read_array_form(request);
    return std::nullopt;
}

bool is_acceptable_place(const wr::Set& set) {
    // Consent has to be true, not merely present. A request without a label passes, but a given
    // label must be valid.
    return weather::is_valid_place(set.latitude, set.longitude) && set.consent &&
           weather::is_valid_units(set.units) && (!set.label || weather::is_valid_label(*set.label));
}

HostResult<Json> handle_weather_request(RegistryModuleHost& host, const Json& request) {
    const std::optional<WeatherRequest> read = read_weather_request(request);
    if (!read) return refusal(kWeatherRequestNotUnderstood);
    const bool is_state = std::holds_alternative<wr::State>(*read);
    const bool is_refresh = std::holds_alternative<wr::Refresh>(*read);
    const bool is_set = std::holds_alternative<wr::Set>(*read);
    const bool is_stop = std::holds_alternative<wr::Off>(*read) || std::holds_alternative<wr::Forget>(*read);
    // Refused before the gate and the registry are touched, so a bad place changes nothing.
    if (is_set && !is_acceptable_place(std::get<wr::Set>(*read))) return refusal(kWeatherPlaceRefused);

    // The gate; a failing setup store counts as setup not complete where it is asked.
    if (is_state || is_stop) {
        const auto complete = host.gate.is_complete(host.core_dir);
        const bool done = complete && *complete;
        if (!done)
            return is_state ? HostResult<Json>(setup_required_answer()) : local_clean_up(host, request);
    }
    // Stops skip this check, so a module that no longer matches what setup accepted can still be
    // turned off or forgotten.
    if (!is_stop) TRY(require_known_module(host, kWeatherModuleId));

    const std::string state = module_state_of(host.registry, kWeatherModuleId);
    if (state == kDisconnected) return refusal(kWeatherModuleUnavailable);
    const bool running = service_running(host);
    // A QUIET module without a process answers "state" with not running and refuses "refresh", and
    // is not started by either. An ACTIVE one without a process passes on to the restart below.
    if ((is_state || is_refresh) && state != kActive && !running)
        return is_state ? HostResult<Json>(not_running_answer()) : refusal(kWeatherModuleUnavailable);
    if (is_set) TRY(prepare_for_set(host, state, running));
    if ((is_state || is_refresh) && state == kActive && !running) {
        // Marked before the restart, so that if the restart or the sending fails, a later "state"
        // request can still bring ACTIVE back.
        host.owner_enabled.insert(kWeather);
        TRY(restart(host));
    }

    if (!string_member(request, "action")) return refusal(kMissingWeatherAction);
    const Json reply = TRY(send(host, request, is_refresh ? kNetworkScope : kLocalScope,
                                is_refresh ? declared_forecast_host(host) : Json(nullptr)));
    // An error inside the reply ends the call before any of the lifecycle moves below.
    if (const std::string* error = string_member(reply, "error")) return tl::make_unexpected(*error);

    bool to_active = is_set;
    // The erase comes first and uses up the mark whatever the reply says. With a mark it returns 1
    // and enabled true leads to ACTIVE; with enabled false the module stays where the restart put
    // it. Without a mark it returns 0 and the module is not moved.
    if (is_state)
        to_active = host.owner_enabled.erase(kWeather) > 0 && member_or_null(reply, "enabled") == true;
    // The state is read again because the copy taken above may be out of date after a preparation
    // or restart.
    if (to_active && module_state_of(host.registry, kWeatherModuleId) != kActive) TRY(move_to(host, kActive));
    if (is_stop && module_state_of(host.registry, kWeatherModuleId) == kActive) TRY(move_to(host, kQuiet));
    return reply;
}

} // namespace selka
