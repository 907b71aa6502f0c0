#include "platform/secret_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace selka {
namespace {

// `length` characters of the alphabet credentials are issued in (letters of both cases
// and digits), varied so no two neighbours repeat: the shape a real token has.
std::string token_tail(std::size_t length) {
    constexpr std::string_view kAlphabet = "aZ3kQ9mX7pL2vB8nR4tY6wC1hJ5dF0gS";
    std::string tail;
    for (std::size_t i = 0; i < length; ++i)
        tail.push_back(kAlphabet[(i * 7 + 3) % kAlphabet.size()]);
    return tail;
}

// A credential of each kind the markers stand for, as its issuer writes it.
const std::string kAiKey = "sk-proj-" + token_tail(48);
const std::string kSecondAiKey = "gsk_" + token_tail(52);
const std::string kPersonalToken = "ghp_" + token_tail(36);
const std::string kOAuthToken = "gho_" + token_tail(36);
const std::string kBotToken = "xoxb-2048376519-4103928475610-" + token_tail(24);
const std::string kUserToken = "xoxp-2048376519-4103928475610-5561029384756-" + token_tail(32);
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9." + token_tail(40) + "." + token_tail(43);
const std::string kPrivateKeyBlock = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + token_tail(70) + "\n" +
                                     token_tail(70) + "\n-----END OPENSSH PRIVATE KEY-----\n";
const std::string kCertificateBlock = "-----BEGIN CERTIFICATE-----\n" + token_tail(64) + "\n" +
                                      token_tail(20) + "==\n-----END CERTIFICATE-----\n";

struct TextCase {
    std::string name;
    std::string text;
    bool refused;
};

TEST(SecretText, RefusesCredentialsWhereTheyReallyOccur) {
    const TextCase cases[] = {
        {"whole text is an ai key", kAiKey, true},
        {"env file line after =", "HOME=/home/owner\nOPENAI_KEY=" + kAiKey + "\nLANG=C\n", true},
        {"json string value", "{\"service\": \"llm\", \"key\": \"" + kSecondAiKey + "\"}", true},
        {"http authorization header", "GET /v1/me HTTP/1.1\r\nAuthorization: Bearer " + kJwt + "\r\n", true},
        {"bearer in capitals at the start", "BEARER " + kJwt, true},
        {"url query value", "https://example.test/hook?token=" + kPersonalToken + "&page=2", true},
        {"quoted csv field", "name,token\nci,\"" + kOAuthToken + "\"\n", true},
        {"start of a line mid file", "notes for the week\n" + kBotToken + "\nmore notes", true},
        {"after a slash", "https://hooks.example.test/" + kUserToken, true},
        {"after a hyphen", "token-" + kBotToken, true},
        {"after a single quote", "key='" + kAiKey + "'", true},
        {"upper-case token prefix", "GHP_" + token_tail(36), true},
        {"private key block in a file", "config:\n" + kPrivateKeyBlock, true},
        {"certificate block", kCertificateBlock, true},
        {"six hyphens before the word", "------BEGIN RSA PRIVATE KEY-----", true},
        {"marker after a later word-glued miss", "task-list then sk-" + token_tail(20), true},
        {"marker after invalid utf-8", "\xff" + kAiKey, true},
        {"prefix after a letter", "risk-" + token_tail(20), false},
        {"prefix after a non-ascii letter", "\xc3\xa9sk-" + token_tail(20), false},
        {"prefix after a greek letter", "\xce\xb1ghp_" + token_tail(36), false},
        {"prefix after a digit", "7xoxb-" + token_tail(24), false},
        {"prefix after an underscore", "my_gsk_" + token_tail(20), false},
        {"armour after a letter", "x-----BEGIN CERTIFICATE", false},
        {"scheme word followed by a letter", "Bearertoken is a word", false},
        {"scheme word alone at the end", "the bearer", false},
        {"ordinary prose", "Dinner with Ana at seven; bring the risk-free plan and the task_list.", false},
        {"empty text", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refuse_token_like_text(c.text), c.refused) << c.name;
}

TEST(SecretText, MarkersAreLowerCaseAndOfTheirShapes) {
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string_view marker = kTokenMarkers[i];
        EXPECT_GE(marker.size(), 3U) << marker;
        EXPECT_LE(marker.size(), 5U) << marker;
        EXPECT_TRUE(marker.back() == '-' || marker.back() == '_') << marker;
        for (const char c : marker.substr(0, marker.size() - 1))
            EXPECT_TRUE(c >= 'a' && c <= 'z') << marker;
    }
    EXPECT_EQ(kTokenMarkers[6].size(), 7U);
    EXPECT_EQ(kTokenMarkers[7].size(), 11U);
}

struct KeyCase {
    std::string_view name;
    std::string_view key;
    bool credential;
};

constexpr KeyCase kKeyCases[] = {
    {"token", "token", true},
    {"apikey", "apikey", true},
    {"secret", "secret", true},
    {"api_key mixed case", "Api_Key", true},
    {"password with blanks", " Password ", true},
    {"credential", "credential", true},
    {"private_key", "private_key", true},
    {"credentials", "credentials", true},
    {"access_token upper case", "ACCESS_TOKEN", true},
    {"refresh_token", "refresh_token", true},
    {"authorization", "Authorization", true},
    {"password_confirm", "password_confirm", true},
    {"trimmed unicode blanks", "\xe3\x80\x80token\xc2\xa0", true},
    {"kelvin sign lowers to k",
     "TO\xe2\x84\xaa"
     "EN",
     true},
    {"plural", "passwords", false},
    {"hyphenated", "api-key", false},
    {"camel case", "accessToken", false},
    {"prefix of a longer name", "token_id", false},
    {"suffix of a longer name", "secret_note", false},
    {"empty", "", false},
};

TEST(SecretText, KnowsCredentialKeyNamesExactly) {
    for (const auto& c : kKeyCases)
        EXPECT_EQ(is_credential_key(c.key), c.credential) << c.name;
}

} // namespace
} // namespace selka
