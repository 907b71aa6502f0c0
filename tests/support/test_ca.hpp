#pragma once

// Test certificate authorities for the HTTPS stand-ins (standins.test_ca) and the
// control requests a test sends to such a stand-in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_full.hpp"

namespace selka::test {

// How a stand-in's TLS relates to the CA its clients trust.
enum class PeerTls {
    Trusted,   // a certificate for the peer's hosts and 127.0.0.1 from the trusted CA
    OtherCa,   // the same names, from a CA the client does not trust
    OtherName, // the trusted CA, for another host name
    Plain,     // no TLS at all
};

// Makes a new CA and a server certificate for `names` in `dir` (ca.pem, server.pem,
// server.key). Throws when the generator fails.
void make_test_ca(const std::filesystem::path& dir, const std::vector<std::string>& names);

// A control request to a stand-in on 127.0.0.1:`port` (POST with a JSON body, or GET
// without); the answer's JSON. Over HTTPS trusting `ca_file` when one is given (the CA
// that signed the certificate the stand-in presents), else plain HTTP. Throws unless
// the stand-in answers 200.
Json standin_control(std::uint16_t port, const std::optional<std::filesystem::path>& ca_file,
                     std::string_view method, std::string_view action, const std::optional<Json>& body);

} // namespace selka::test
