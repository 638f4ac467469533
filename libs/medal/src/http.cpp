#include "galvony/medal/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "galvony/platform/error.h"
#include "galvony/platform/one_line.h"

namespace galvony::medal {

constexpr std::size_t k_piece_bytes = 262'144;
constexpr std::uint64_t k_max_body = 4'294'967'295ULL;
constexpr long k_tls_12_13 =
    static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
constexpr long k_tls_12 = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlMulti = std::unique_ptr<CURLM, MultiDeleter>;

// One easy handle per session, driven through a multi handle of its own: libcurl keeps the TLS
// session cache in the first and the open connections in the second across requests, which is what
// a session is for. Declared so that the multi handle goes first.
struct HttpSession::Impl {
    // Records of data its TLS connections have taken in (on_tls_message); one thread at a time touches it.
    // Declared first: a connection closed as the multi handle goes may still read a last record.
    std::uint64_t tls_data_records_in = 0;
    CurlHandle handle;
    CurlMulti multi;
    std::string user_agent;
    HttpOptions options;
    long tls_versions = CURL_SSLVERSION_DEFAULT;
};

HttpSession::HttpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;
HttpSession::~HttpSession() = default;

namespace {

std::string trimmed(std::string_view text) {
    auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string curl_text(CURLcode code, const char* detail) {
    // The detail may quote the server (the names its certificate holds).
    const std::string text = detail && *detail ? one_line(detail) : curl_easy_strerror(code);
    return ErrorReport::from_code(text, static_cast<std::uint32_t>(code)).text();
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one exchange share with the requesting thread.
struct Exchange {
    HttpResponse response;
    std::uint64_t max_response = 0;
    // Bytes of the answer as libcurl hands them on, decrypted: whole head lines and the body. What
    // TLS wraps around them does not count, so a sender cannot pass the floor rate on record framing.
    std::uint64_t received = 0;
    std::optional<MedalError> failure;  // why a callback stopped the transfer

    const StreamBody* stream = nullptr;
    std::vector<char> piece;
    std::size_t piece_length = 0;
    std::size_t piece_offset = 0;
    std::uint64_t sent = 0;
};

// Holds one exchange to its time-out as the caller reads it (TimeLimit), from the bytes moved so far.
// Asked between slices of the transfer, so it also fires while the server keeps silent.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    Watchdog(std::chrono::milliseconds limit, TimeLimit kind, std::uint64_t upload_total)
        : limit_(limit), kind_(kind), upload_total_(upload_total) {}

    // `received`: the answer's bytes handed on so far; `answering`: its first byte has arrived.
    bool expired(Clock::time_point now, std::uint64_t sent, std::uint64_t received, bool answering) {
        if (limit_.count() <= 0) {
            return false;
        }
        if (kind_ == TimeLimit::whole_exchange) {
            return now - start_ >= limit_;
        }
        const std::uint64_t moved = sent + received;
        if (moved != last_moved_) {
            last_moved_ = moved;
            last_activity_ = now;
        }
        // The answer is judged on its own from its first byte, which is a sign of life too: the body just
        // sent would carry a crawl over the floor for a whole time-out, had the window begun with it.
        if (!answer_seen_ && (answering || received > 0)) {
            answer_seen_ = true;
            last_activity_ = now;
            window_start_ = now;
            window_base_ = sent;
        }
        if (now - last_activity_ >= limit_) {
            return true;
        }
        // Connecting, and waiting for the answer once every byte has gone, move nothing by nature: only
        // the stall above bounds them. The rate is judged while bytes flow, over whole time-outs.
        const bool flowing = (sent > 0 && sent < upload_total_) || answering || received > 0;
        if (!flowing || now - window_start_ < limit_) {
            if (!flowing) {
                window_start_ = now;
                window_base_ = moved;
            }
            return false;
        }
        const double seconds = std::chrono::duration<double>(now - window_start_).count();
        if (static_cast<double>(moved - window_base_) < seconds * static_cast<double>(k_floor_bytes_per_second)) {
            return true;
        }
        window_start_ = now;
        window_base_ = moved;
        return false;
    }

private:
    std::chrono::milliseconds limit_;
    TimeLimit kind_;
    std::uint64_t upload_total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_activity_ = start_;
    Clock::time_point window_start_ = start_;
    std::uint64_t last_moved_ = 0;
    std::uint64_t window_base_ = 0;
    bool answer_seen_ = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    exchange.received += line.size();
    // A status line starts a new response (after a 100 Continue, for one); only the last counts.
    if (line.starts_with("HTTP/")) {
        exchange.response.headers.clear();
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        exchange.response.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    exchange.received += length;
    if (exchange.response.body.size() + length > exchange.max_response) {
        exchange.failure = MedalError::network("response too large");
        return CURL_WRITEFUNC_ERROR;
    }
    exchange.response.body.append(data, length);
    return length;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const StreamBody& stream = *exchange.stream;
    if (exchange.piece_offset == exchange.piece_length) {
        if (exchange.sent >= stream.total) {
            return 0;
        }
        if (stream.keep_going && !stream.keep_going(exchange.sent)) {
            exchange.failure = MedalError(MedalError::Cancelled{});
            return CURL_READFUNC_ABORT;
        }
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(stream.total - exchange.sent, k_piece_bytes));
        if (!stream.read) {
            exchange.failure = MedalError::io(IoError{0, "no body reader"});
            return CURL_READFUNC_ABORT;
        }
        auto filled = stream.read(std::span<char>(exchange.piece.data(), length));
        if (!filled) {
            exchange.failure = MedalError::io(std::move(filled.error()));
            return CURL_READFUNC_ABORT;
        }
        exchange.piece_length = length;
        exchange.piece_offset = 0;
    }
    const size_t n = std::min(size * count, exchange.piece_length - exchange.piece_offset);
    std::memcpy(buffer, exchange.piece.data() + exchange.piece_offset, n);
    exchange.piece_offset += n;
    if (exchange.piece_offset == exchange.piece_length) {
        exchange.sent += exchange.piece_length;
        if (exchange.sent == stream.total && stream.keep_going && !stream.keep_going(exchange.sent)) {
            exchange.failure = MedalError(MedalError::Cancelled{});
            return CURL_READFUNC_ABORT;
        }
    }
    return n;
}

// The connections stay out of the programs this one starts (the browser, for one).
curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Counts the records of data that the session's TLS connections take in. Nothing else the server sends
// counts: TLS 1.3 session tickets, for one, come when they will, also after a request's body. Runs on the
// requesting thread, inside libcurl's reads.
void on_tls_message(int writing, int, int content_type, const void* message, size_t length, SSL* ssl, void* user) {
    if (writing != 0 || length < 1) {
        return;
    }
    const int type = *static_cast<const unsigned char*>(message);
    // TLS 1.3 hides a record's type inside it; TLS 1.2 shows it in the record's header.
    const int seen = SSL_version(ssl) == TLS1_3_VERSION ? SSL3_RT_INNER_CONTENT_TYPE : SSL3_RT_HEADER;
    if (content_type == seen && type == SSL3_RT_APPLICATION_DATA) {
        ++static_cast<HttpSession::Impl*>(user)->tls_data_records_in;
    }
}

CURLcode on_tls_context(CURL*, void* context, void* user) {
    SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(context), on_tls_message);
    SSL_CTX_set_msg_callback_arg(static_cast<SSL_CTX*>(context), user);
    return CURLE_OK;
}

// Tells when the answer's first byte has come, even a part of a head line that libcurl hands on only once
// whole. libcurl marks the start of the transfer: for a request without a body, that is the answer's first
// byte; for one with a body, it is set as soon as the body has gone, so from then on the first record of data
// that TLS takes in tells. Over plain HTTP, or where TLS cannot be watched, the mark has to do. One per
// transfer.
class AnswerStart {
public:
    // `records_in`: the session's count of TLS data records taken in, or none when it is not kept.
    AnswerStart(bool with_body, const std::uint64_t* records_in) : with_body_(with_body), records_in_(records_in) {}

    bool begun(CURL* handle) {
        if (begun_) {
            return true;
        }
        curl_off_t marked_us = 0;
        if (curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &marked_us) != CURLE_OK || marked_us <= 0) {
            return false;
        }
        if (!with_body_ || !records_in_) {
            return begun_ = true;
        }
        if (!body_gone_) {
            body_gone_ = true;
            records_at_mark_ = *records_in_;
            return false;
        }
        return begun_ = *records_in_ > records_at_mark_;
    }

private:
    bool with_body_;
    const std::uint64_t* records_in_;
    bool begun_ = false;
    bool body_gone_ = false;
    std::uint64_t records_at_mark_ = 0;
};

bool header_is_clean(std::string_view name, std::string_view value) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return !name.empty() && name.find(':') == std::string_view::npos && std::none_of(name.begin(), name.end(), bad) &&
           std::none_of(value.begin(), value.end(), bad);
}

// libcurl adds Accept, Expect and Content-Type of its own accord; a header that names nothing removes them.
MedalResult<CurlList> build_header_list(const HeaderList& headers) {
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            return false;
        }
        list = grown;
        return true;
    };
    CurlList owned;
    for (const auto& [name, value] : headers) {
        if (!header_is_clean(name, value)) {
            curl_slist_free_all(list);
            return MedalError::network("bad header: " + std::string(name));
        }
        // "Name;" is how libcurl is told to send a header with an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) {
            curl_slist_free_all(list);
            return MedalError::network("open request: out of memory");
        }
    }
    for (const char* suppressed : {"Accept", "Expect", "Content-Type", "Transfer-Encoding"}) {
        const bool given = std::any_of(headers.begin(), headers.end(),
                                       [&](const auto& header) { return iequals(header.first, suppressed); });
        if (!given && !append(std::string(suppressed) + ":")) {
            curl_slist_free_all(list);
            return MedalError::network("open request: out of memory");
        }
    }
    owned.reset(list);
    return owned;
}

std::string curl_url(const UrlParts& parts) {
    const bool literal6 = parts.host.find(':') != std::string::npos;
    return std::string(parts.secure ? "https://" : "http://") + (literal6 ? "[" + parts.host + "]" : parts.host) + ":" +
           std::to_string(parts.port) + parts.path;
}

// Runs the transfer in slices of at most this long, looking at the cancel flag and the clock between
// them: both are heard even while the server keeps silent and no callback of ours runs.
constexpr int k_cancel_slice_ms = 100;

MedalResult<CURLcode> perform(CURLM* multi, CURL* handle, const std::atomic<bool>* cancel, Watchdog& watchdog,
                              Exchange& exchange, AnswerStart& answer) {
    if (cancel && cancel->load(std::memory_order_relaxed)) {
        return MedalError(MedalError::Cancelled{});
    }
    if (const CURLMcode added = curl_multi_add_handle(multi, handle); added != CURLM_OK) {
        return MedalError::network(std::string("open request: ") + curl_multi_strerror(added));
    }
    MedalResult<CURLcode> result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode step = curl_multi_perform(multi, &running);
        bool done = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) {
            break;
        }
        if (step == CURLM_OK && running == 0) {
            result = CURLE_GOT_NOTHING;
            break;
        }
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            result = MedalError(MedalError::Cancelled{});
            break;
        }
        curl_off_t uploaded = 0;
        curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        const auto sent = static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0));
        if (watchdog.expired(Watchdog::Clock::now(), sent, exchange.received, answer.begun(handle))) {
            result = MedalError::network(curl_text(CURLE_OPERATION_TIMEDOUT, nullptr));
            break;
        }
        if (step == CURLM_OK) {
            step = curl_multi_poll(multi, nullptr, 0, k_cancel_slice_ms, nullptr);
        }
        if (step != CURLM_OK) {
            result = MedalError::network(std::string("transfer: ") + curl_multi_strerror(step));
            break;
        }
    }
    // Taken off the multi handle half-way, the transfer ends and its connection is closed.
    curl_multi_remove_handle(multi, handle);
    return result;
}

long timeout_ms(std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0) {
        return 0;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return static_cast<long>(std::min<std::int64_t>(ms, INT_MAX));
}

}  // namespace

MedalResult<HttpSession> winhttp_session_open(std::string_view user_agent, const HttpOptions& options) {
    global_init();
    auto impl = std::make_unique<HttpSession::Impl>();
    impl->handle.reset(curl_easy_init());
    impl->multi.reset(curl_multi_init());
    if (!impl->handle || !impl->multi) {
        return MedalError::network("WinHttpOpen: " + curl_text(CURLE_FAILED_INIT, nullptr));
    }
    impl->user_agent = std::string(user_agent);
    impl->options = options;
    // TLS 1.2 and 1.3; TLS 1.2 alone where the library refuses that; else what it offers.
    CURL* handle = impl->handle.get();
    for (long versions : {k_tls_12_13, k_tls_12}) {
        if (curl_easy_setopt(handle, CURLOPT_SSLVERSION, versions) == CURLE_OK) {
            impl->tls_versions = versions;
            break;
        }
    }
    return HttpSession(std::move(impl));
}

MedalResult<HttpResponse> winhttp_request(HttpSession& session, std::string_view method, std::string_view url,
                                          const HeaderList& headers, const RequestBody& body,
                                          std::chrono::nanoseconds timeout, std::uint64_t max_response,
                                          const std::atomic<bool>* cancel, TimeLimit limit) {
    auto parts = split_url(url);
    if (!parts) {
        return std::move(parts.error());
    }

    const std::string* bytes = std::get_if<std::string>(&body);
    const StreamBody* stream = std::get_if<StreamBody>(&body);
    if (bytes && bytes->size() > k_max_body) {
        return MedalError::network("request too large");
    }
    if (stream && stream->total > k_max_body) {
        return MedalError(MedalError::TooLarge{4095});
    }
    static const std::string empty;
    if (stream && stream->total == 0) {
        // Nothing to send but the headers: one question, then an empty body.
        if (stream->keep_going && !stream->keep_going(0)) {
            return MedalError(MedalError::Cancelled{});
        }
        bytes = &empty;
        stream = nullptr;
    }

    auto header_list = build_header_list(headers);
    if (!header_list) {
        return std::move(header_list.error());
    }

    auto& impl = session.impl();
    CURL* handle = impl.handle.get();
    curl_easy_reset(handle);

    Exchange exchange;
    exchange.max_response = max_response;
    exchange.stream = stream;
    if (stream) {
        exchange.piece.assign(k_piece_bytes, 0);
    }

    char error_text[CURL_ERROR_SIZE] = {};
    const std::string target = curl_url(*parts);
    const std::string method_text(method);

    CURLcode set = CURLE_OK;
    auto option = [&set](CURLcode code) {
        if (set == CURLE_OK) {
            set = code;
        }
    };
    option(curl_easy_setopt(handle, CURLOPT_URL, target.c_str()));
    option(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    option(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    option(curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    option(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    option(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    option(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
    option(curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L));
    option(curl_easy_setopt(handle, CURLOPT_USERAGENT, impl.user_agent.c_str()));
    option(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list->get()));
    option(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text));
    option(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms(timeout)));
    option(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header));
    option(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange));
    option(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body));
    option(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange));
    option(curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, on_open_socket));
    if (impl.tls_versions != CURL_SSLVERSION_DEFAULT) {
        option(curl_easy_setopt(handle, CURLOPT_SSLVERSION, impl.tls_versions));
    }
    if (!impl.options.ca_file.empty()) {
        // Only the given authorities: the system's must not vouch for a test server, nor the reverse.
        option(curl_easy_setopt(handle, CURLOPT_CAINFO, impl.options.ca_file.c_str()));
        option(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
    }

    if (bytes) {
        option(curl_easy_setopt(handle, CURLOPT_POST, 1L));
        option(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bytes->data()));
        option(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size())));
    } else if (stream) {
        option(curl_easy_setopt(handle, CURLOPT_POST, 1L));
        option(curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_read));
        option(curl_easy_setopt(handle, CURLOPT_READDATA, &exchange));
        option(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream->total)));
    } else if (method_text == "HEAD") {
        option(curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
    } else {
        option(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
    }
    const bool default_method =
        (bytes || stream) ? method_text == "POST" : (method_text == "GET" || method_text == "HEAD");
    if (!default_method) {
        option(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_text.c_str()));
    }
    if (set != CURLE_OK) {
        return MedalError::network("open request: " + curl_text(set, nullptr));
    }
    // Only tells when an answer begins: a TLS library that cannot be watched leaves the request as it is.
    const bool watched = parts->secure &&
                         curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_tls_context) == CURLE_OK &&
                         curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &impl) == CURLE_OK;

    const std::uint64_t upload_total = bytes ? bytes->size() : stream ? stream->total : 0;
    Watchdog watchdog(std::chrono::milliseconds(timeout_ms(timeout)), limit, upload_total);
    AnswerStart answer(upload_total > 0, watched ? &impl.tls_data_records_in : nullptr);
    auto result = perform(impl.multi.get(), handle, cancel, watchdog, exchange, answer);
    // The buffer, the header list and the exchange die with this call; the handle must not point at them.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    if (exchange.failure) {
        return std::move(*exchange.failure);
    }
    if (!result) {
        return std::move(result.error());
    }
    if (*result != CURLE_OK) {
        return MedalError::network(curl_text(*result, error_text));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = static_cast<std::uint16_t>(status);
    return std::move(exchange.response);
}

}  // namespace galvony::medal
