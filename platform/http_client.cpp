/*
 * Sends single HTTP requests through libcurl and reports each as a response or a failure. An
 * exchange first readies the libraries and cross-checks the address, then builds the headers and
 * options on a new easy handle, and collect_body gathers the reply while the transfer runs.
 * Connections and TLS sessions outlive an exchange only through an HttpConnectionShare, whose
 * mutex guards them between threads.
 */
#include "platform/http_client.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "platform/crypto.hpp"
#include "platform/http_client_detail.hpp"
#include "platform/url.hpp"

namespace selka {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void global_init_once() {
    static std::once_flag once;
    // Concurrent first callers wait for one run. If the lambda throws, the flag stays unset and
    // the next caller tries again. The crypto library goes first so that libcurl finds it already
    // set up.
    std::call_once(once, [] {
        init_crypto_library();
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl is unavailable");
    });
}

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;

tl::unexpected<HttpFailure> refused_address(std::string_view why) {
    // The address itself is never repeated: it may carry what looks like a password.
    return tl::make_unexpected(HttpFailure{"refused request address: " + std::string(why)});
}

// nullopt stands for an absent part as well as a failed read, so comparing the result with an
// expected value fails in both cases.
std::optional<std::string> curl_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
    // libcurl allocated the text, so curl_free has to release it, even if making the copy throws.
    std::unique_ptr<char, CurlTextDeleter> owned(text);
    return std::string(text);
}

// The address handed to libcurl is never the caller's text: it is what our own parser
// read, serialised again, and libcurl (with scheme guessing off) must read the same
// scheme, host and port from it. A text such as "https:5" or "https:@host" would
// otherwise be guessed into a cleartext request, or its user part sent as a login.
tl::expected<CurlUrl, HttpFailure> checked_request_url(std::string_view text, bool https_only) {
    auto parsed = parse_url(text);
    if (!parsed) return refused_address(parsed.error().message);
    if (parsed->scheme != "http" && parsed->scheme != "https") return refused_address("not http or https");
    if (https_only && parsed->scheme != "https") return refused_address("not https");
    if (!parsed->username.empty() || !parsed->password.empty()) return refused_address("credentials in it");
    if (parsed->fragment) return refused_address("a fragment in it");
    std::string serialized = serialize_url(*parsed);
    // libcurl reads a C string: a NUL would end the address early, out of our sight.
    if (std::any_of(serialized.begin(), serialized.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return refused_address("a control character or blank in it");

    CurlUrl url(curl_url());
    if (!url) return tl::make_unexpected(HttpFailure{"out of memory"});
    if (curl_url_set(url.get(), CURLUPART_URL, serialized.c_str(), 0) != CURLUE_OK)
        return refused_address("the transport reads it differently");
    // Ports are compared in full form: an https address that names none counts as 443 here, and
    // CURLU_DEFAULT_PORT makes libcurl fill in its own default likewise.
    unsigned default_port = parsed->scheme == "https" ? 443 : 80;
    std::string port = std::to_string(parsed->port.value_or(default_port));
    std::string host = parsed->host;
    if (curl_part(url.get(), CURLUPART_SCHEME) != parsed->scheme ||
        curl_part(url.get(), CURLUPART_HOST) != host ||
        curl_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) != port ||
        curl_part(url.get(), CURLUPART_USER) || curl_part(url.get(), CURLUPART_PASSWORD))
        return refused_address("the transport reads it differently");
    return url;
}

// Reaches collect_body through libcurl's untyped user pointer. `over` lets curl_exchange tell a
// stop at the bound from any other write error.
struct BodySink {
    std::string* body;
    std::uint64_t bound;
    bool over = false;
};

// Stops the transfer (by answering a short count) as soon as the reply passes its bound,
// so an endless body never grows memory.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t bytes = size * count;
    // Tested before appending, so the body never passes the bound: with a bound of 100 and 90
    // bytes held, a chunk of 10 fits and a chunk of 11 stops the transfer.
    if (sink->body->size() + bytes > sink->bound) {
        sink->over = true;
        return 0;
    }
    sink->body->append(data, bytes);
    return bytes;
}

} // namespace

// Owns a libcurl share handle that lets separate easy handles reuse connections and TLS sessions.
// libcurl keeps `this` for the lock callbacks, so the object must stay at one address; deleting
// the copy operations rules out moves too.
class HttpConnectionShare {
public:
    HttpConnectionShare() : handle_(curl_share_init()) {
        // An object without a handle is still usable: curl_exchange sees the null and sends
        // without sharing.
        if (handle_ == nullptr) return;
        curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    HttpConnectionShare(const HttpConnectionShare&) = delete;
    HttpConnectionShare& operator=(const HttpConnectionShare&) = delete;
    ~HttpConnectionShare() {
        // mutex_ still exists while this body runs, so the lock callbacks can be called during the
        // cleanup. libcurl will not free a share that an easy handle still uses, so those handles
        // must be gone first.
        if (handle_ != nullptr) curl_share_cleanup(handle_);
    }
    CURLSH* handle() const { return handle_; }

private:
    // One lock for every kind of shared data: the requests of a share run one at a time.
    static void lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
        static_cast<HttpConnectionShare*>(self)->mutex_.lock();
    }
    static void unlock(CURL*, curl_lock_data, void* self) {
        static_cast<HttpConnectionShare*>(self)->mutex_.unlock();
    }

    CURLSH* handle_;
    std::mutex mutex_;
};

namespace {

class CurlTransport final : public HttpTransport {
public:
    tl::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) override {
        return detail::curl_exchange(request, nullptr);
    }
};

} // namespace

std::shared_ptr<HttpConnectionShare> make_http_connection_share() {
    // The constructor below already calls libcurl, so the global set-up has to come before it.
    global_init_once();
    return std::make_shared<HttpConnectionShare>();
}

namespace detail {

tl::expected<HttpResponse, HttpFailure> curl_exchange(const HttpRequest& request, const CurlTuning* tuning) {
    global_init_once();
    auto url = checked_request_url(request.url, request.https_only);
    if (!url) return tl::make_unexpected(url.error());
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return tl::make_unexpected(HttpFailure{"could not start an HTTP request"});
    CURL* h = easy.get();

    HttpResponse response;
    // collect_body keeps to the same bound, so a reserved body never reallocates and leaves no
    // partial copies in freed memory.
    if (request.reserve_body) response.body.reserve(request.max_body_bytes);
    BodySink sink{&response.body, request.max_body_bytes};
    char error_text[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        // On failure this returns null and the old list stays intact, still owned by `headers`. On
        // success the old owner must let go before the reset, which would otherwise free the list
        // that was just extended.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        // A header may carry a credential; libcurl keeps its own copy (not ours to wipe).
        wipe_text_storage(line);
        if (grown == nullptr) return tl::make_unexpected(HttpFailure{"out of memory"});
        (void)headers.release();
        headers.reset(grown);
    }
    // No "Expect: 100-continue" round trip: peers answer whole requests.
    if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:"); grown != nullptr) {
        (void)headers.release();
        headers.reset(grown);
    }

    // libcurl uses this URL handle without copying it, so `url` must live until the transfer ends.
    curl_easy_setopt(h, CURLOPT_CURLU, url->get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    // A redirect comes back as an ordinary response; following it would request an address that
    // checked_request_url never saw.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.low_speed_time.count() > 0) {
        // Gives up when the transfer averages less than one byte per second for the given time; a
        // time of zero leaves this check off.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate match the host name, which the peer check alone
    // does not cover.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    if (request.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (request.connection_share && request.connection_share->handle() != nullptr)
        curl_easy_setopt(h, CURLOPT_SHARE, request.connection_share->handle());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl reads the caller's buffer in place, so the request must stay unchanged during
        // the transfer. The size is passed separately, which lets a body contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.has_body ? request.body.data() : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.has_body ? request.body.size() : 0));
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Comes after the options above, so the hook can override them; answering false gives up
    // before anything is sent.
    if (tuning != nullptr && !(*tuning)(h))
        return tl::make_unexpected(HttpFailure{"could not set up the request"});

    CURLcode code = curl_easy_perform(h);
    // A write error alone does not prove that the bound was hit, so `over` must confirm it. The
    // caller still gets the status, and the partial body is wiped before clear(), which by itself
    // would leave the bytes in the buffer.
    if (code == CURLE_WRITE_ERROR && sink.over) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        secure_zero(response.body);
        response.body.clear();
        response.body_over_bound = true;
        return response;
    }
    if (code != CURLE_OK && request.report_broken_body) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // Zero means no status line arrived, so a failed connection falls through to the plain
        // failure below.
        if (status != 0) {
            // The peer answered a status line, then the body did not arrive whole.
            secure_zero(response.body);
            response.body.clear();
            response.status = status;
            response.body_broken = true;
            return response;
        }
    }
    if (code != CURLE_OK) {
        // libcurl does not fill the buffer for every error; when it is still empty, the general
        // text for the code is used.
        std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return tl::make_unexpected(HttpFailure{std::move(message)});
    }
    // Any status counts as success here, 404 and 500 included; judging it is left to the caller.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

} // namespace detail

std::shared_ptr<HttpTransport> make_curl_transport() {
    // Creating a transport starts nothing in libcurl; the first send does the global set-up.
    return std::make_shared<CurlTransport>();
}

} // namespace selka
